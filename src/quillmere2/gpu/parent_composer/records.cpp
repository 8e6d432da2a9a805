// Style definitions and style steps as the composition reads them: which
// definitions it can draw, the enabled effects of one, and the checked
// fields of a style step record.
#include "composer.hpp"
#include "qm_array.hpp"
#include "qm_nested.hpp"

#include <optional>
#include <string>
#include <utility>

namespace qm::composer {

// Turns Python style definitions and step records into checked C++ values. `supported` and
// `effect_list` walk a definition with the same `drawable` test, while `read_step` copies the
// attributes of a draw record into a `Step`, passing its numbers through range and shape checks.
// `check_target` then compares textures before a style is drawn. The shared `tables` gets its JSON
// functions in `define_records`, which must run before `decode` is called.
Tables tables;

namespace {

// The kind and parameters of a record the composition can draw (the test
// `core.effects.gpu_supported` shares); nothing for any other value.
std::optional<Effect> drawable(py::handle item) {
    auto record = drawable_style(item);
    if (!record) return std::nullopt;
    return Effect{std::move(record->first), std::move(record->second)};
}

bool supported_record(py::handle item) { return drawable(item).has_value(); }

constexpr const char* kWalk = "reading a style definition";

}  // namespace

bool supported(py::handle value) { return for_each_item(value, kWalk, supported_record); }

std::vector<Effect> effect_list(py::handle value) {
    // The whole definition is tested first, so one unsupported record rejects it even if that
    // record is disabled.
    if (!supported(value)) throw py::value_error(kUnsupported);
    std::vector<Effect> effects;
    for_each_item(value, kWalk, [&](py::handle item) {
        // Read again: a record may answer differently the second time.
        std::optional<Effect> effect = drawable(item);
        if (!effect) throw py::value_error(kUnsupported);
        // Missing keys mean enabled: without `common` the empty dict stands in, and its absent
        // `enabled` then reads as True. Only an effect that says otherwise is dropped, and the
        // rest keep the order of the walk.
        py::object common = style_get(effect->params, "common", py::dict());
        if (truthy(style_get(common, "enabled", py::bool_(true)))) effects.push_back(std::move(*effect));
        return true;
    });
    return effects;
}

py::object decode(py::handle definition) { return py::reinterpret_borrow<py::object>(tables.loads)(definition); }

bool contains(py::handle text, const char* part) {
    // For a str this is a substring test, for a list a comparison with each item. A negative
    // result means Python has already set an exception, which is passed on rather than read as
    // "not found".
    const int found = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// NaN counts as set, since it compares unequal to 0.0; -0.0 counts as unset.
bool number_flag(py::handle value) { return to_double(value) != 0.0; }

double effect_opacity(py::handle params) {
    py::object common = style_get(params, "common", py::dict());
    return unit_opacity(to_double(style_get(common, "opacity", py::float_(1.0))));
}

Rows rows_of(py::handle value, const char* what) {
    const std::string name(what);
    const std::string shape = name + " must be two rows of three or four numbers";
    auto sequence = [&](py::handle obj) {
        // Strings and bytes pass PySequence_Check, so they are refused by name; otherwise "ab"
        // would count as two rows.
        if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
            throw py::type_error(shape);
        const Py_ssize_t size = PySequence_Size(obj.ptr());
        if (size < 0) throw py::error_already_set();
        return size;
    };
    if (sequence(value) != 2) throw py::value_error(shape);
    // Zero-filled, so a row of three numbers keeps 0 as its fourth: (1, 0, 5) becomes {1, 0, 5,
    // 0}.
    Rows rows{};
    for (Py_ssize_t r = 0; r < 2; ++r) {
        py::object row = py::reinterpret_borrow<py::object>(value)[py::int_(r)];
        const Py_ssize_t size = sequence(row);
        // A value that is no sequence is a TypeError, a wrong length a ValueError. This bound also
        // keeps `c` within the four columns of a row.
        if (size < 3 || size > 4) throw py::value_error(shape);
        for (Py_ssize_t c = 0; c < size; ++c)
            rows[r][c] = shader_number(row[py::int_(c)], name + " row " + std::to_string(r) + " item " +
                                                             std::to_string(c));
    }
    return rows;
}

py::tuple row_value(const std::array<double, 4>& row) { return py::make_tuple(row[0], row[1], row[2], row[3]); }

Step read_step(py::handle draw) {
    Step step;
    step.tex = draw.attr("tex");
    // Only the layer's own texture is required here; the mask and clip textures are stored as they
    // come, None included.
    if (step.tex.is_none()) throw py::value_error("A style step needs the layer's texture");
    step.mask_tex = draw.attr("mask_tex");
    step.invert_mask = truthy(draw.attr("invert_mask"));
    step.clip_tex = draw.attr("clip_tex");
    step.clip_rows = rows_of(draw.attr("clip_rows"), "The clip rows");
    step.clip_opacity = opacity_number(draw.attr("clip_opacity"), "The clip opacity");
    step.clip_mask_tex = draw.attr("clip_mask_tex");
    step.clip_invert_mask = truthy(draw.attr("clip_invert_mask"));
    // An unknown blend mode is the table's KeyError.
    py::object host_ids = import_name("quillmere2.gpu.mode_mixer", "HOST_IDS");
    step.host_mode = qm::table_int(host_ids[draw.attr("blend_mode")], "mode_mixer.HOST_IDS");
    step.opacity = opacity_number(draw.attr("opacity"), "The layer opacity");
    step.effect_opacity = opacity_number(draw.attr("effect_opacity"), "The style opacity");
    step.effect_mask_tex = draw.attr("effect_mask_tex");
    step.effect_invert_mask = truthy(draw.attr("effect_invert_mask"));
    return step;
}

void check_target(py::handle source, py::handle target, std::initializer_list<py::handle> textures) {
    const char* message = "The style's target must not be its backdrop or one of the textures it reads";
    if (equal(target, source)) throw py::value_error(message);
    // Two different target objects can still share one colour texture, so the textures are
    // compared as well as the objects. A pass that samples the texture it is writing has undefined
    // results.
    py::object written = target.attr("texture_color");
    if (equal(written, source.attr("texture_color"))) throw py::value_error(message);
    for (py::handle texture : textures)
        if (!texture.is_none() && equal(written, texture)) throw py::value_error(message);
}

void define_records(py::module_& m) {
    // Looked up once here, so replacing `json.loads` later does not change what `decode` calls.
    tables.loads = keep(import_attr("json", "loads"));
    tables.dumps = keep(import_attr("json", "dumps"));
    py::set kinds;
    for (const char* kind : kStyleKinds) kinds.add(kind);
    m.attr("KINDS") = kinds;

    m.def(
        "supported", [](py::object value, py::object) { return supported(value); }, py::arg("value"),
        py::arg("draw") = py::none(), "Whether a decoded effect definition can be composed on the GPU.");
}

}  // namespace qm::composer
