// Pixel loops here only choose between values they have computed; GCC
// vectorises such loops once it may assume that floating-point operations do
// not trap (its default assumes they might; results are the same either
// way). It must come before any include, so that every function of the file
// is compiled alike and inlines into the others.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif
// `evaluate_draws`: the walk over a draw list, bottom record first, and its
// steps (style, group, effect, adjustment, layer). Each step reads its record
// and checks every array and number first, then runs its pixel loop with the
// GIL released; outside functions (the blender, the style renderer, the LUT
// and edge functions, the Gaussian kernel) are called as Python functions.
#include "compositor_glue.hpp"
#include "qm_transfer.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

namespace qm::comp {

using namespace pybind11::literals;

namespace {

struct Records {
    py::object group, adjust, layer, effect, style;
};

Records import_records() {
    const char* module = "quillmere2.gpu.draw";
    Records r;
    r.group = qm::import_name(module, "GroupDraw");
    r.adjust = qm::import_name(module, "AdjustDraw");
    r.layer = qm::import_name(module, "LayerDraw");
    r.effect = qm::import_name(module, "EffectDraw");
    r.style = qm::import_name(module, "StyleDraw");
    return r;
}

// The colour transfer of the evaluation running on this thread: settled
// once by each call of evaluate_draws, for its own draws and every list
// nested in them (a call made again from an outside function settles its
// own, and the previous one comes back after it).
thread_local const px::Transfer* active = nullptr;

class TransferScope {
public:
    explicit TransferScope(const px::Transfer& tf) : previous_(active) { active = &tf; }
    ~TransferScope() { active = previous_; }
    TransferScope(const TransferScope&) = delete;
    TransferScope& operator=(const TransferScope&) = delete;

private:
    const px::Transfer* previous_;
};

const px::Transfer& transfer() {
    static const px::Transfer builtin;
    return active != nullptr ? *active : builtin;
}

bool is_a(py::handle obj, const py::object& cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The canvas of one evaluation: a C-contiguous, aligned, writable float32
// array (h, w, 4) that this evaluation owns. Its buffer is held while the
// evaluation runs, so no other code can resize it under the kernels.
class CanvasArray {
public:
    CanvasArray(py::object array, int width, int height) : width_(width), height_(height) {
        adopt(std::move(array), "The canvas");
    }

    // Makes `array` the canvas: taken as it is when it already has the
    // canvas's form, else copied into that form. ValueError for an array of
    // another shape.
    void adopt(py::object array, const std::string& what) {
        qm::Array a = qm::array_of(array, what);
        if (a.ndim() != 3 || a.shape(0) != static_cast<std::size_t>(height_) ||
            a.shape(1) != static_cast<std::size_t>(width_) || a.shape(2) != 4)
            throw py::value_error(what + " must be pixels of shape (" + std::to_string(height_) + ", " +
                                  std::to_string(width_) + ", 4), not an array of shape " +
                                  qm::shape_text(a.info.shape));
        if (!a.type)
            throw py::value_error(what + " must hold real numbers, not elements of format '" + a.info.format + "'");
        const bool usable = a.is_float32() && a.c_contiguous() && !a.info.readonly &&
                            reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) == 0;
        if (!usable) {
            array = numpy().attr("array")(array, "dtype"_a = "float32", "order"_a = "C");
            a = qm::array_of(array, what, true);
        }
        array_ = std::move(array);
        buffer_ = std::move(a);
        view.data = reinterpret_cast<float*>(buffer_.data());
        view.width = width_;
        view.height = height_;
    }

    const py::object& array() const { return array_; }

    // The canvas as a read-only image.
    Image image() const { return packed_image(view.data, height_, width_); }

    Canvas view;

private:
    int width_, height_;
    py::object array_;
    qm::Array buffer_;
};

// The starting canvas: a copy of `base`, or zeros filled with `background`.
py::object start_canvas(int w, int h, const py::object& background, const py::object& base) {
    py::object np = numpy();
    if (base.is_none()) {
        py::object canvas = qm::new_array({h, w, 4}, "float32", true);
        if (!background.is_none()) canvas[py::ellipsis()] = background;
        return canvas;
    }
    qm::Array a = qm::array_of(base, "The base canvas");
    if (a.ndim() != 3 || a.shape(0) != static_cast<std::size_t>(h) || a.shape(1) != static_cast<std::size_t>(w) ||
        a.shape(2) != 4)
        throw py::value_error("The base canvas must be pixels of shape (" + std::to_string(h) + ", " +
                              std::to_string(w) + ", 4), not an array of shape " + qm::shape_text(a.info.shape));
    if (!a.type)
        throw py::value_error("The base canvas must hold real numbers, not elements of format '" + a.info.format +
                              "'");
    // Always a copy: the caller's array is never written.
    return np.attr("array")(base, "dtype"_a = "float32", "order"_a = "C");
}

// Draw lists nest (styles and groups) at most this deep; every level holds
// a canvas of its own.
constexpr int kMaxNesting = 100;

py::object evaluate(py::handle draws, int w, int h, const py::object& background, const py::object& base,
                    int depth);

// The depth of the innermost evaluation running on this thread, -1 when
// none runs. An outside function that a step calls (the blender, the style
// and effect functions) may evaluate draw lists again; such an evaluation
// counts one level deeper, within the same limit as nested lists.
thread_local int t_running_depth = -1;

// Marks an evaluation of `depth` as the innermost one on this thread for as
// long as it lives.
class RunningDepth {
public:
    explicit RunningDepth(int depth) : outer_(t_running_depth) { t_running_depth = depth; }
    ~RunningDepth() { t_running_depth = outer_; }
    RunningDepth(const RunningDepth&) = delete;
    RunningDepth& operator=(const RunningDepth&) = delete;

private:
    int outer_;
};

// RecursionError once an evaluation at `depth` would go a level deeper than
// kMaxNesting allows.
void check_deeper(int depth) {
    if (depth < kMaxNesting) return;
    const std::string message = "Draw lists are nested more than " + std::to_string(kMaxNesting) +
                                " levels deep (counting evaluations started again by outside functions)";
    PyErr_SetString(PyExc_RecursionError, message.c_str());
    throw py::error_already_set();
}

// A nested list (a style's or a group's) on its own transparent canvas.
// Nesting is guarded like Python recursion, and at most kMaxNesting deep: a
// list that contains itself raises RecursionError instead of exhausting the
// stack.
py::object evaluate_nested(py::handle draws, int w, int h, int depth) {
    check_deeper(depth);
    const qm::RecursionGuard nesting(" while evaluating nested draw lists");
    return evaluate(draws, w, h, py::none(), py::none(), depth + 1);
}

// ---------------------------------------------------------------------------
// Style, group and effect steps

void style_step(CanvasArray& cv, py::handle d, int w, int h, int depth) {
    py::object pixels = evaluate_nested(d.attr("draws"), w, h, depth);
    py::object compose_style = qm::import_name("quillmere2.core.effects", "compose_style");
    py::object result = compose_style(pixels, cv.array(), d);
    cv.adopt(std::move(result), "The result of compose_style");
}

// The layer record that stands for a group: its sub-canvas with the group's
// opacity, blend mode, data flag, mask and clip, identity rows, no stroke.
py::object group_as_layer(const Records& R, py::handle d, int w, int h, int depth) {
    py::object canvas = evaluate_nested(d.attr("draws"), w, h, depth);
    py::dict fields;
    for (const char* name : {"opacity", "blend_mode", "is_data", "mask_tex", "invert_mask", "clip_tex", "clip_rows",
                             "clip_opacity", "clip_mask_tex", "clip_invert_mask"})
        fields[name] = d.attr(name);
    return R.layer(canvas, **fields);
}

Amount amount_of(py::handle d, Holder& hold) {
    Amount am;
    am.opacity = opacity_f32(d.attr("opacity"), "opacity");
    read_mask(d, "mask_tex", "invert_mask", hold, am);
    return am;
}

void effect_step(CanvasArray& cv, py::handle d) {
    const int w = cv.view.width, h = cv.view.height;
    py::object cpu_apply = qm::import_name("quillmere2.core.effects", "cpu_apply");
    py::object styled = cpu_apply(cv.array(), d.attr("definition"));
    HeldImage s = result_image(styled, "The result of cpu_apply", h, w, 4, cv.array());
    Holder hold;
    Amount am = amount_of(d, hold);
    am.clip = clip_of(d, hold);
    const Canvas canvas = cv.view;
    const px::Transfer& tf = transfer();
    const qm::UnlockedFor unlocked(tf);
    fade_canvas(canvas, s.view, am, tf);
}

// ---------------------------------------------------------------------------
// Layer step

// The colour (h, w, 3) and coverage (h, w) arrays that layer steps hand to
// the blender. One evaluation reuses them from layer to layer, so that their
// pages are not made and zeroed again for every layer; an array that anyone
// besides this evaluation still refers to after a blend is left to them and
// made anew.
class LayerPlanes {
public:
    void prepare(int w, int h) {
        keep_or_make(rgb, {h, w, 3});
        keep_or_make(cover, {h, w});
    }

    py::object rgb, cover;

private:
    static void keep_or_make(py::object& array, const std::vector<py::ssize_t>& shape) {
        if (array && array.ref_count() == 1) {
            const qm::Array a = qm::array_of(array, "A layer plane");
            if (a.is_float32() && a.c_contiguous() && !a.info.readonly && a.info.shape == shape) return;
        }
        array = new_f32(shape);
    }
};

void layer_step(CanvasArray& cv, py::handle d, LayerPlanes& planes) {
    const int w = cv.view.width, h = cv.view.height;
    py::object tex = d.attr("tex");
    if (tex.is_none()) return;
    Holder hold;
    Layer L;
    L.tex = hold_image(hold, tex, "A layer record's tex", 4);
    L.rows = rows_of(d.attr("rows"), "rows");
    const bool vector = qm::truthy(qm::attr_or(d, "is_vector", py::bool_(false)));
    L.premultiplied = vector && !qm::truthy(d.attr("is_data"));
    py::object stroke = d.attr("stroke_tex");
    if (!stroke.is_none()) {
        L.stroke.active = true;
        L.stroke.tex = hold_image(hold, stroke, "A layer record's stroke_tex", 4);
        L.stroke.opacity = opacity_f32(d.attr("stroke_opacity"), "stroke_opacity");
        L.stroke.on_mask = qm::truthy(d.attr("stroke_on_mask"));
        if (!L.stroke.on_mask) L.stroke.erase = qm::truthy(d.attr("stroke_erase"));
    }
    L.opacity = opacity_f32(d.attr("opacity"), "opacity");
    py::object mask = d.attr("mask_tex");
    if (!mask.is_none()) {
        L.has_mask = true;
        L.mask = hold_image(hold, mask, "A layer record's mask_tex", 4);
        L.invert_mask = qm::truthy(d.attr("invert_mask"));
    }
    L.clip = clip_of(d, hold);
    py::object blend_mode = d.attr("blend_mode");
    const bool data = qm::truthy(d.attr("is_data"));

    planes.prepare(w, h);
    const py::object& rgb = planes.rgb;
    const py::object& cover = planes.cover;
    float* rgb_data = qm::data_of(rgb);
    float* cover_data = qm::data_of(cover);
    {
        const px::Transfer& tf = transfer();
        const qm::UnlockedFor unlocked(tf);
        layer_pass(L, w, h, rgb_data, cover_data, tf);
    }
    py::object blend = data ? qm::import_name("quillmere2.cpu.blend", "_composite_over_encoded")
                            : qm::global("composite_over");
    blend(cv.array(), rgb, cover, blend_mode);
}

// ---------------------------------------------------------------------------
// Adjustment step

enum class Mode { PsdLut, PsdCube, Exposure, Hsv, Vibrance, Vignette, FindEdges, GaussianBlur, MotionBlur, Table };

// The first mode whose name equals `mode`; any other value is the table mode.
Mode mode_of(py::handle mode) {
    static const std::pair<const char*, Mode> kModes[] = {
        {"PSD_LUT", Mode::PsdLut},       {"PSD_CUBE", Mode::PsdCube},   {"HDR_EXPOSURE", Mode::Exposure},
        {"HSV", Mode::Hsv},              {"VIBRANCE", Mode::Vibrance},  {"VIGNETTE", Mode::Vignette},
        {"FIND_EDGES", Mode::FindEdges}, {"GAUSSIAN_BLUR", Mode::GaussianBlur},
        {"MOTION_BLUR", Mode::MotionBlur}};
    for (const auto& [name, value] : kModes)
        if (qm::equal(mode, py::str(name))) return value;
    return Mode::Table;
}

// The canvas colour clipped to 0..1, as a new (h, w, 3) array.
py::object clipped_colour(const Canvas& cv) {
    py::object c = new_f32({cv.height, cv.width, 3});
    float* out = qm::data_of(c);
    py::gil_scoped_release unlocked;
    const std::size_t n = cv.count();
    for (std::size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < 3; ++ch) out[3 * i + ch] = clip(cv.data[4 * i + ch], 0.0f, 1.0f);
    return c;
}

// The curves table of the table mode: a two-dimensional array of at least
// 256 entries and three channels.
HeldImage curve_table(py::handle lut) {
    if (lut.is_none()) throw py::type_error("The curves adjustment needs a lookup table, and lut_tex is None");
    qm::Array a = qm::array_of(lut, "The curves table");
    if (a.ndim() != 2 || a.shape(0) < 256 || a.shape(1) < 3)
        throw py::value_error("The curves table must be an array of shape (256 or more entries, 3 or more channels), "
                              "not an array of shape " + qm::shape_text(a.info.shape));
    if (!a.type)
        throw py::value_error("The curves table must hold real numbers, not elements of format '" + a.info.format +
                              "'");
    // Seen as an image one entry high, so that the float32 conversion is shared.
    py::object as_image = numpy().attr("asarray")(lut)[py::make_tuple(py::none(), py::ellipsis())];
    return image_of(as_image, "The curves table", 3);
}

void adjust_step(CanvasArray& cv, py::handle d) {
    const int w = cv.view.width, h = cv.view.height;
    const Mode mode = mode_of(d.attr("mode"));
    const bool blur = mode == Mode::GaussianBlur || mode == Mode::MotionBlur;

    // The mode's own inputs, and the results of the outside functions.
    HeldImage adjusted;  // apply_cpu, find_edges
    Floats blurred;
    EncodedBlur encoded;  // the blur modes with the built-in transfer
    Exposure exposure{};
    Vignette vignette{};
    HeldPlane turn, sat_factor, value_factor;
    float vibrance = 0.0f;
    HeldImage curve;
    switch (mode) {
        case Mode::PsdLut:
        case Mode::PsdCube: {
            py::object params = d.attr("params");
            py::object c = clipped_colour(cv.view);
            py::object size = py::reinterpret_steal<py::object>(PyNumber_Long(item(params, 0).ptr()));
            if (!size) throw py::error_already_set();
            const bool cube = mode == Mode::PsdCube;
            py::dict spec;
            spec["size"] = size;
            spec["cube"] = py::bool_(cube);
            spec["data"] = cube ? d.attr("cube_tex") : d.attr("lut_tex");
            spec["dither"] = item(params, 3);
            spec["height"] = item(params, 2);
            py::object result = qm::import_name("quillmere2.psd.compat", "apply_cpu")(c, spec);
            adjusted = result_image(result, "The result of apply_cpu", h, w, 3, cv.array());
            break;
        }
        case Mode::Exposure: {
            py::object params = d.attr("params");
            // A parameter that is not finite takes its neutral value: no
            // stops, no offset, a gamma of 1.
            double stops = qm::real_number(item(params, 0), "The exposure");
            const float offset = parameter_f32(item(params, 1), "The exposure offset", 0.0f);
            double gamma = qm::real_number(item(params, 2), "The exposure gamma");
            if (!std::isfinite(stops)) stops = 0.0;
            if (!std::isfinite(gamma)) gamma = 1.0;
            exposure = {px::to_f32(std::exp2(stops)), offset, px::to_f32(1.0 / qm::py_max(gamma, 0.001))};
            break;
        }
        case Mode::Hsv: {
            py::object shift = d.attr("hsv");
            turn = plane_of(item(shift, 0), "The hue shift", h, w, 0.0f);
            sat_factor = plane_of(item(shift, 1), "The saturation factor", h, w, 1.0f);
            value_factor = plane_of(item(shift, 2), "The value factor", h, w, 1.0f);
            break;
        }
        case Mode::Vibrance:
            vibrance = parameter_f32(item(d.attr("params"), 0), "The vibrance", 0.0f);
            break;
        case Mode::Vignette: {
            std::vector<py::object> p = qm::unpack_exactly(d.attr("params"), 4);
            vignette.amount = number_f32(p[0], "The vignette amount");
            vignette.midpoint = number_f32(p[1], "The vignette midpoint");
            vignette.feather = px::to_f32(qm::py_max(qm::real_number(p[2], "The vignette feather"), 0.001));
            // A parameter that is not finite makes the vignette neutral.
            if (!std::isfinite(vignette.amount) || !std::isfinite(vignette.midpoint) ||
                !std::isfinite(vignette.feather))
                vignette = {0.0f, 0.0f, 1.0f};
            break;
        }
        case Mode::FindEdges: {
            py::object params = d.attr("params");
            py::object strength = item(params, 0), radius = item(params, 1);
            py::object invert =
                py::reinterpret_steal<py::object>(PyObject_RichCompare(item(params, 2).ptr(), py::float_(0.5).ptr(), Py_GT));
            if (!invert) throw py::error_already_set();
            py::object result = qm::import_name("quillmere2.cpu.edges", "find_edges")(cv.array(), strength, radius, invert);
            adjusted = result_image(result, "The result of find_edges", h, w, 3, cv.array());
            break;
        }
        case Mode::GaussianBlur: {
            py::object radius = item(d.attr("params"), 0);
            if (transfer().builtin()) {
                encoded = blur_encoded(cv.image(), radius, {{1.0 / w, 0.0}, {0.0, 1.0 / h}}, true);
                break;
            }
            Floats across = blur_canvas(cv.image(), radius, 1.0 / w, 0.0, true, transfer());
            blurred = blur_canvas(packed_image(across.data(), h, w), radius, 0.0, 1.0 / h, true, transfer());
            break;
        }
        case Mode::MotionBlur: {
            py::object params = d.attr("params");
            py::object radius = item(params, 0);
            const double dx = qm::real_number(item(params, 1), "The motion direction");
            const double dy = qm::real_number(item(params, 2), "The motion direction");
            // A direction that is not finite blurs nothing.
            const bool along = std::isfinite(px::to_f32(dx / w)) && std::isfinite(px::to_f32(dy / h));
            py::object used = along ? radius : py::float_(0.0);
            if (transfer().builtin())
                encoded = blur_encoded(cv.image(), used, {{dx / w, dy / h}}, false);
            else
                blurred = blur_canvas(cv.image(), used, dx / w, dy / h, false, transfer());
            break;
        }
        case Mode::Table:
            curve = curve_table(d.attr("lut_tex"));
            break;
    }

    Holder hold;
    Amount am = amount_of(d, hold);
    am.clip = clip_of(d, hold);

    const Canvas canvas = cv.view;
    const px::Transfer& tf = transfer();
    const qm::UnlockedFor unlocked(tf);
    if (blur) {
        // Premultiplied mix in display encoding; spreads colour and alpha.
        if (!encoded.own.empty())
            fade_encoded(canvas, encoded.own.data(), encoded.blurred.data(), am);
        else
            fade_canvas(canvas, packed_image(blurred.data(), h, w), am, tf);
        return;
    }
    // Tonal modes: pixels below the visible alpha keep their colour.
    auto tonal = [&](auto&& mix) {
        each_pixel(canvas, am, [&](std::size_t i, int r, int c, float u, float v, float a) {
            float* p = canvas.pixel(i);
            if (!(p[3] >= kVisibleAlpha)) a = 0.0f;
            mix(p, r, c, u, v, a);
        });
    };
    const Table table{curve.view.data, curve.view.col, curve.view.chan};
    switch (mode) {
        case Mode::PsdLut:
        case Mode::PsdCube: {
            // A row at a time: the amounts and adjusted colours of the row,
            // then the mix through the transfer. A pixel where the outside
            // result is not finite is not mixed.
            const auto W = static_cast<std::size_t>(w);
            tf.rows(static_cast<std::size_t>(h), qm::grain_rows(W), [&](std::size_t first, std::size_t last) {
                std::vector<float> adj(3 * W), amounts(W), scratch(4 * W);
                for (std::size_t row = first; row < last; ++row) {
                    const int r = static_cast<int>(row);
                    const float v = centre(r, h);
                    for (int c = 0; c < w; ++c) {
                        const float* p = canvas.pixel(row * W + static_cast<std::size_t>(c));
                        float* a = adj.data() + 3 * static_cast<std::size_t>(c);
                        for (int ch = 0; ch < 3; ++ch) a[ch] = adjusted.view.value(r, c, ch);
                        const bool shown = p[3] >= kVisibleAlpha && finite_colour(a);
                        amounts[static_cast<std::size_t>(c)] = shown ? am.at(centre(c, w), v) : 0.0f;
                    }
                    mix_encoded(W, canvas.pixel(row * W), adj.data(), amounts.data(), scratch.data(), tf);
                }
            });
            break;
        }
        case Mode::FindEdges:
            tonal([&](float* p, int r, int c, float, float, float a) {
                const float adj[3] = {adjusted.view.value(r, c, 0), adjusted.view.value(r, c, 1),
                                      adjusted.view.value(r, c, 2)};
                mix_linear(p, adj, finite_colour(adj) ? a : 0.0f);
            });
            break;
        case Mode::Exposure:
            tonal([&](float* p, int, int, float, float, float a) {
                if (a == 0.0f) return;
                float adj[3];
                exposure(p, adj);
                mix_linear(p, adj, a);
            });
            break;
        case Mode::Hsv:
        case Mode::Vibrance: {
            // A row at a time: the shift of the row's clipped colours, then
            // the mix of each pixel by its amount; rows in parallel.
            qm::parallel_for(static_cast<std::size_t>(h), qm::grain_rows(static_cast<std::size_t>(w)),
                             [&](std::size_t first_row, std::size_t last_row) {
            HsvRow row(w);
            std::vector<double> adj(3 * static_cast<std::size_t>(w));
            for (int r = static_cast<int>(first_row); r < static_cast<int>(last_row); ++r) {
                const std::size_t first = static_cast<std::size_t>(r) * w;
                for (int c = 0; c < w; ++c) {
                    const float* p = canvas.pixel(first + c);
                    row.r[c] = clip(p[0], 0.0f, 1.0f);
                    row.g[c] = clip(p[1], 0.0f, 1.0f);
                    row.b[c] = clip(p[2], 0.0f, 1.0f);
                    if (mode == Mode::Hsv) {
                        row.turn[c] = turn.view.at(r, c);
                        row.sat_factor[c] = sat_factor.view.at(r, c);
                        row.value_factor[c] = value_factor.view.at(r, c);
                    } else {
                        row.turn[c] = 0.0f;
                        row.sat_factor[c] = 1.0f + vibrance * (1.0f - saturation_of(row.r[c], row.g[c], row.b[c]));
                        row.value_factor[c] = 1.0f;
                    }
                }
                row.shift(w, adj.data());
                const float v = centre(r, h);
                for (int c = 0; c < w; ++c) {
                    float* p = canvas.pixel(first + c);
                    const float a = p[3] >= kVisibleAlpha ? am.at(centre(c, w), v) : 0.0f;
                    mix_linear(p, adj.data() + 3 * c, a);
                }
            }
            });
            break;
        }
        case Mode::Vignette:
            tonal([&](float* p, int, int, float u, float v, float a) {
                if (a == 0.0f) return;
                float adj[3];
                vignette(p, u, v, adj);
                mix_linear(p, adj, a);
            });
            break;
        case Mode::Table:
            tonal([&](float* p, int, int, float, float, float a) {
                if (a == 0.0f || !finite_colour(p)) return;
                float adj[3];
                table_curve(table, p, adj);
                mix_linear(p, adj, a);
            });
            break;
        case Mode::GaussianBlur:
        case Mode::MotionBlur:
            break;
    }
}

// ---------------------------------------------------------------------------
// The walk

py::object evaluate(py::handle draws, int w, int h, const py::object& background, const py::object& base,
                    int depth) {
    const RunningDepth running(depth);
    const Records R = import_records();
    CanvasArray cv(start_canvas(w, h, background, base), w, h);
    LayerPlanes planes;
    for (py::handle entry : py::iter(draws)) {
        py::object d = py::reinterpret_borrow<py::object>(entry);
        if (is_a(d, R.style)) {
            style_step(cv, d, w, h, depth);
            continue;
        }
        if (is_a(d, R.group)) d = group_as_layer(R, d, w, h, depth);
        if (is_a(d, R.effect)) {
            effect_step(cv, d);
        } else if (is_a(d, R.adjust)) {
            adjust_step(cv, d);
        } else {
            layer_step(cv, d, planes);
        }
    }
    const Canvas canvas = cv.view;
    {
        py::gil_scoped_release unlocked;
        clip_alpha(canvas);
    }
    return cv.array();
}

}  // namespace

py::object evaluate_draws(py::object draws, py::object w, py::object h, py::object background, py::object base) {
    const int width = static_cast<int>(qm::whole_number(w, "The canvas width", 0, kMaxCanvasSide));
    const int height = static_cast<int>(qm::whole_number(h, "The canvas height", 0, kMaxCanvasSide));
    // A canvas without pixels: no step has anything to draw on, and the
    // result is the empty starting canvas of the asked shape.
    if (width == 0 || height == 0) return start_canvas(width, height, background, base);
    const qm::ColourTransfer colour(qm::global("to_srgb"), qm::global("to_linear"));
    const TransferScope scope(colour.transfer());
    if (t_running_depth < 0) return evaluate(draws, width, height, background, base, 0);
    // Called again from inside an evaluation on this thread, through an
    // outside function: one level deeper than the evaluation that called it.
    check_deeper(t_running_depth);
    const qm::RecursionGuard nesting(" while evaluating draw lists again from an outside function");
    return evaluate(draws, width, height, background, base, t_running_depth + 1);
}

}  // namespace qm::comp
