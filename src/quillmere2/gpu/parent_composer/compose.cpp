// One layer composed with its whole style over a backdrop: the host alpha,
// every effect painted in a fixed order onto an exterior chain (from the
// backdrop) and an interior chain (from the layer's colour), the exterior
// strokes stacked, and the finish pass. Also the style applied to an image
// as a filter.
#include "composer.hpp"
#include "qm_array.hpp"
#include "qm_scopes.hpp"

#include <string>
#include <utility>

namespace qm::composer {

namespace {

// The effects in the order they are painted; the last three on the interior.
constexpr const char* kKindOrder[] = {"DropShadow", "OuterGlow", "InnerGlow", "InnerShadow", "Stroke"};
constexpr int kFirstInterior = 2;

// A texture standing where a render target is read: the layer's colour at
// the start of the interior chain.
struct TextureView : Checked {
    py::object texture_color;
};

py::int_ flag(bool value) { return py::int_(value ? 1 : 0); }

py::object or_dummy(const py::object& texture, const py::object& dummy) { return texture.is_none() ? dummy : texture; }

// Adds the inputs of a layer's mask and clip base that the host-alpha and
// filter-finish passes read: the mask under `mask_sampler`, "clip_tex" and
// "clip_mask" (the dummy texture where absent), the IVEC4 "flags" (mask
// present, mask inverted, clip present, clip mask present), the clip rows
// "clip0" and "clip1", "clip_opacity" and "clip_inverse". `fields` is a
// `Step` or a `FilterStep`.
template <class Fields>
void add_mask_and_clip(py::dict& samplers, py::dict& kinds, py::dict& values, const Fields& fields,
                       const char* mask_sampler, const py::object& dummy) {
    samplers[mask_sampler] = or_dummy(fields.mask_tex, dummy);
    samplers["clip_tex"] = or_dummy(fields.clip_tex, dummy);
    samplers["clip_mask"] = or_dummy(fields.clip_mask_tex, dummy);
    kinds["flags"] = "IVEC4";
    values["flags"] = py::make_tuple(flag(!fields.mask_tex.is_none()), flag(fields.invert_mask),
                                     flag(!fields.clip_tex.is_none()), flag(!fields.clip_mask_tex.is_none()));
    kinds["clip0"] = "VEC4";
    values["clip0"] = row_value(fields.clip_rows[0]);
    kinds["clip1"] = "VEC4";
    values["clip1"] = row_value(fields.clip_rows[1]);
    kinds["clip_opacity"] = "FLOAT";
    values["clip_opacity"] = fields.clip_opacity;
    kinds["clip_inverse"] = "INT";
    values["clip_inverse"] = flag(fields.clip_invert_mask);
}

// Whether an effect paints a shape gradient laid over the layer's own alpha
// box: any kind but the glows (whose gradients follow their coverage), with
// a gradient record whose `align` is on. Records that are not mappings fail
// when their effect is painted.
bool needs_bounds(const std::vector<Effect>& effects) {
    for (const Effect& e : effects) {
        if (contains(e.kind, "Glow")) continue;
        py::object paint = style_get(e.params, "paint", py::dict());
        if (!PyDict_Check(paint.ptr())) continue;
        py::object gradient = style_get(paint, "Gradient", py::none());
        if (!PyDict_Check(gradient.ptr())) continue;
        if (number_flag(style_get(gradient, "align", py::bool_(true)))) return true;
    }
    return false;
}

py::object position_of(const Effect& e) { return style_get(e.params, "position", py::str("Outside")); }

void host_alpha(const PassRunner& pass, py::handle alpha, const Step& step, const py::object& dummy) {
    py::dict samplers, kinds, values;
    samplers["image"] = step.tex;
    add_mask_and_clip(samplers, kinds, values, step, "host_mask", dummy);
    pass("fx_host_alpha", alpha, coverage_attr("ALPHA"), samplers, kinds, values);
}

void finish(const PassRunner& pass, py::handle source, py::handle target, py::handle alpha, py::handle interior,
            py::handle exterior, const Step& step, const py::object& dummy) {
    py::dict samplers, kinds, values;
    samplers["image"] = step.tex;
    samplers["backdrop"] = source.attr("texture_color");
    samplers["interior_tex"] = interior.attr("texture_color");
    samplers["exterior_tex"] = exterior.attr("texture_color");
    samplers["alpha_tex"] = alpha.attr("texture_color");
    samplers["output_mask"] = or_dummy(step.effect_mask_tex, dummy);
    kinds["host_mode"] = "INT";
    values["host_mode"] = py::int_(step.host_mode);
    kinds["host_opacity"] = "FLOAT";
    values["host_opacity"] = step.opacity;
    kinds["effect_opacity"] = "FLOAT";
    values["effect_opacity"] = step.effect_opacity;
    kinds["masked"] = "INT";
    values["masked"] = flag(!step.effect_mask_tex.is_none());
    kinds["inverted"] = "INT";
    values["inverted"] = flag(step.effect_invert_mask);
    pass("fx_parent_finish", target, tables.finish, samplers, kinds, values);
}

// The fields of an effect step (a record applied as a filter), checked
// before anything is drawn.
struct FilterStep {
    py::object definition;
    double opacity = 1.0;
    py::object mask_tex, clip_tex, clip_mask_tex;
    bool invert_mask = false, clip_invert_mask = false;
    Rows clip_rows{};
    double clip_opacity = 1.0;
};

FilterStep read_filter_step(py::handle draw) {
    FilterStep f;
    f.definition = draw.attr("definition");
    f.opacity = opacity_number(draw.attr("opacity"), "The effect opacity");
    f.mask_tex = draw.attr("mask_tex");
    f.invert_mask = truthy(draw.attr("invert_mask"));
    f.clip_tex = draw.attr("clip_tex");
    f.clip_mask_tex = draw.attr("clip_mask_tex");
    f.clip_rows = rows_of(draw.attr("clip_rows"), "The clip rows");
    f.clip_opacity = opacity_number(draw.attr("clip_opacity"), "The clip opacity");
    f.clip_invert_mask = truthy(draw.attr("clip_invert_mask"));
    return f;
}

}  // namespace

void compose(py::handle source, py::handle target, const Step& step, const std::vector<Effect>& effects) {
    check_target(source, target,
                 {step.tex, step.mask_tex, step.clip_tex, step.clip_mask_tex, step.effect_mask_tex});
    const bool bounded = needs_bounds(effects);

    PassRunner pass;
    py::object coverage = coverage_attr("coverage");
    py::object dummy = dummy_texture();
    py::object image = py::cast(TextureView{{}, step.tex});
    py::object arena_scope = coverage_attr("Arena")(target.attr("width"), target.attr("height"));

    ScopeStack scopes;
    py::object arena = scopes.enter(arena_scope);
    scopes.run([&] {
        py::object alpha = arena.attr("hold")();
        host_alpha(pass, alpha, step, dummy);
        py::object bounds = bounded ? alpha_bounds(pass, alpha, arena) : py::none();

        py::object exterior = py::reinterpret_borrow<py::object>(source);
        py::object interior = image;
        std::vector<py::object> exterior_buffers, interior_buffers;
        // The first buffer of a chain that is not the one it reads, or a new one.
        auto destination = [&](const py::object& current, std::vector<py::object>& buffers) {
            for (const py::object& buffer : buffers)
                if (!buffer.is(current)) return buffer;
            buffers.push_back(arena.attr("hold")("RGBA32F"));
            return buffers.back();
        };
        auto paint_effect = [&](const py::object& base, const py::object& out, const Effect& e, bool inside) {
            ScopeStack map;
            map.run([&] {
                py::object maps = map.enter(coverage(alpha, e.kind, e.params, arena));
                paint(pass, base, out, alpha, maps, e.kind, e.params, inside, bounds, false);
            });
        };

        for (int k = 0; k < 5; ++k) {
            const bool inside = k >= kFirstInterior;
            for (auto e = effects.rbegin(); e != effects.rend(); ++e) {
                if (!is_text(e->kind, kKindOrder[k])) continue;
                if (is_text(e->kind, "Stroke") && is_text(position_of(*e), "Outside")) continue;
                py::object& current = inside ? interior : exterior;
                py::object out = destination(current, inside ? interior_buffers : exterior_buffers);
                paint_effect(current, out, *e, inside);
                current = out;
            }
        }

        std::vector<const Effect*> outer;
        for (const Effect& e : effects)
            if (is_text(e.kind, "Stroke") && !is_text(position_of(e), "Inside")) outer.push_back(&e);
        if (!outer.empty()) {
            py::object out = destination(exterior, exterior_buffers);
            if (outer.size() == 1) {
                paint_effect(exterior, out, *outer[0], false);
            } else {
                std::vector<py::object> strokes;
                for (const Effect* e : outer) strokes.push_back(e->params);
                stroke_exterior(pass, exterior, out, alpha, strokes, arena, bounds);
            }
            exterior = out;
        }

        finish(pass, source, target, alpha, interior, exterior, step, dummy);
    });
}

void define_compose(py::module_& m) {
    qm::class_<TextureView>(m, "_TextureView").def_readonly("texture_color", &TextureView::texture_color);

    m.def(
        "apply",
        [](py::object source, py::object target, py::object draw) {
            // The definition is admitted before the rest of the record is read.
            const std::vector<Effect> effects = effect_list(decode(draw.attr("definition")));
            compose(source, target, read_step(draw), effects);
            return true;
        },
        py::arg("source"), py::arg("target"), py::arg("draw"),
        "Compose a layer with its layer style over the backdrop into the target.");

    m.def(
        "apply_filter",
        [](py::object source, py::object target, py::object draw, py::object /*basis*/) {
            const FilterStep f = read_filter_step(draw);
            check_target(source, target, {f.mask_tex, f.clip_tex, f.clip_mask_tex});
            const std::vector<Effect> effects = effect_list(decode(f.definition));
            // The neutral step: the source as a layer of its own, no mask or
            // clip, full opacity, the plain blend mode.
            Step host;
            host.tex = source.attr("texture_color");
            host.mask_tex = host.clip_tex = host.clip_mask_tex = host.effect_mask_tex = py::none();
            host.clip_rows = rows_of(import_name("quillmere2.gpu.transform", "IDENTITY_ROWS"), "The identity rows");
            host.host_mode =
                qm::table_int(import_name("quillmere2.gpu.mode_mixer", "HOST_IDS")["NORMAL"], "mode_mixer.HOST_IDS");

            PassRunner pass;
            ScopeStack scopes;
            py::object arena = scopes.enter(coverage_attr("Arena")(target.attr("width"), target.attr("height")));
            scopes.run([&] {
                py::object clear = arena.attr("hold")("RGBA32F");
                py::object styled = arena.attr("hold")("RGBA32F");
                pass("fx_zero", clear, coverage_attr("_ZERO"), py::dict(), py::dict(), py::dict());
                compose(clear, styled, host, effects);

                py::object dummy = dummy_texture();
                py::dict samplers, kinds, values;
                samplers["image"] = host.tex;
                samplers["styled_tex"] = styled.attr("texture_color");
                kinds["opacity"] = "FLOAT";
                values["opacity"] = f.opacity;
                add_mask_and_clip(samplers, kinds, values, f, "mask_tex", dummy);
                pass("fx_filter_finish", target, tables.filter_finish, samplers, kinds, values);
            });
        },
        py::arg("source"), py::arg("target"), py::arg("draw"), py::arg("basis") = py::none(),
        "Apply a layer style to an image and mix it back by opacity, mask and clip.");
}

}  // namespace qm::composer
