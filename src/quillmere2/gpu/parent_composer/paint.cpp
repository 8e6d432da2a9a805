// The effect paint pass: one effect's flat colour or gradient laid through
// its coverage map onto a base; and the gradient tables it reads.
#include "composer.hpp"
#include "gradient_kernels.hpp"
#include "qm_array.hpp"
#include "qm_json_key.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace qm::composer {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The sorted-key JSON text of a record, the key of its lookup texture.
py::str json_text(py::handle record) {
    if (std::optional<std::string> plain = plain_json_text(record.ptr())) return py::str(*plain);
    return py::reinterpret_borrow<py::object>(tables.dumps)(record, py::arg("sort_keys") = true);
}

// A colour channel of a record: 0 where it is not finite as a 32-bit float,
// the rule of every colour the style passes read.
double channel(py::handle c, Py_ssize_t i) { return finite_or(to_double(item(c, i)), 0.0); }

// The stops of a gradient record. A stop whose position or opacity is not
// finite cannot be placed on the gradient and is left out; a colour channel
// that is not finite reads as 0.
void read_stops(py::handle gradient, std::vector<ColourStop>& colours, std::vector<OpacityStop>& opacities) {
    for (py::handle stop : style_get(gradient, "stops", py::list())) {
        const double position = to_double(item(stop, 0));
        py::object c = item(stop, 1)["c"];
        ColourStop s{position, {channel(c, 0), channel(c, 1), channel(c, 2)}};
        if (std::isfinite(position)) colours.push_back(s);
    }
    for (py::handle stop : style_get(gradient, "opacity_stops", py::list())) {
        const double position = to_double(item(stop, 0));
        const double opacity = to_double(item(stop, 1));
        if (std::isfinite(position) && finite32(opacity)) opacities.push_back({position, opacity});
    }
}

// The 4096 x 4 float32 table of a gradient record: colour interpolated in
// display encoding, then made linear by `to_linear`; straight alpha.
py::object gradient_table(py::handle gradient, py::handle to_linear) {
    std::vector<ColourStop> colours;
    std::vector<OpacityStop> opacities;
    read_stops(gradient, colours, opacities);

    const auto rows = static_cast<py::ssize_t>(kGradientSamples);
    py::object table = new_array({rows, 4});
    float* values = data_of<float>(table);
    {
        py::gil_scoped_release unlocked;
        gradient_table(std::move(colours), std::move(opacities), values);
    }

    py::object colour = table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, 3, 1))];
    py::object linear = py::module_::import("numpy").attr("asarray")(to_linear(colour), py::arg("dtype") = "float32");
    Array result = array_of(linear, "The linear colour of a gradient");
    if (result.ndim() != 2 || result.shape(0) != kGradientSamples || result.shape(1) != 3)
        throw py::value_error("The linear colour of a gradient must have the shape (4096, 3), not " +
                              shape_text(result.info.shape));
    // Copied out element by element: the array NumPy hands back may be a
    // view at any strides and alignment. A value the transfer answers that
    // is not finite reads as 0.
    for (std::size_t i = 0; i < kGradientSamples; ++i)
        for (std::size_t c = 0; c < 3; ++c) {
            float value;
            std::memcpy(&value,
                        result.data() + static_cast<std::ptrdiff_t>(i) * result.stride(0) +
                            static_cast<std::ptrdiff_t>(c) * result.stride(1),
                        sizeof(float));
            values[i * 4 + c] = std::isfinite(value) ? value : 0.0f;
        }
    return table;
}

// Whether the lookup-texture cache holds `key` for the current window.
bool cached(py::handle key) {
    py::object owner = import_name("quillmere2.gpu.offscreen", "owner_key")();
    py::object luts = coverage_attr("_luts");
    const int found = PySequence_Contains(luts.ptr(), py::make_tuple(owner, key).ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// Id of a gradient style name; 0 (linear) for any other value.
long long style_id(py::handle style) {
    static const char* const kStyles[] = {"Linear", "Radial", "Angle", "Reflected", "Diamond"};
    for (long long id = 0; id < 5; ++id)
        if (is_text(style, kStyles[id])) return id;
    return 0;
}

// Bounds margin of a stroke's gradient box: its width outside the layer,
// less one pixel.
double bounds_margin(py::handle params) {
    const double size = style_size(to_double(style_get(params, "size", py::float_(0.0))));
    py::object position = style_get(params, "position", py::none());
    const double share = is_text(position, "Center") ? 0.5 : is_text(position, "Inside") ? 0.0 : 1.0;
    return py_max(std::ceil(size * share) - 1.0, 0.0);
}

}  // namespace

py::object coverage_attr(const char* name) { return import_name("quillmere2.gpu.coverage_fields", name); }

py::object dummy_texture() { return import_name("quillmere2.gpu.textures", "_dummy_texture")(); }

py::object gradient_texture(py::handle params) {
    py::object paint = style_get(params, "paint", py::dict());
    py::object gradient = style_get(paint, "Gradient", py::none());
    if (gradient.is_none()) return py::none();
    py::object to_linear = import_name("quillmere2.cpu.color", "to_linear");
    py::tuple key = py::make_tuple("paint", json_text(gradient));
    py::object lut_texture = coverage_attr("lut_texture");
    // A cached texture is the table of an equal record: the table is made
    // only when the cache has none.
    if (cached(key)) return lut_texture(key, py::none());
    return lut_texture(key, gradient_table(gradient, to_linear));
}

void paint(const PassRunner& pass, py::handle base, py::handle target, py::handle alpha, py::handle maps,
           py::handle kind, py::handle params, bool interior, py::handle bounds, bool full) {
    py::object paint_record = style_get(params, "paint", py::dict());
    py::object gradient = style_get(paint_record, "Gradient", py::dict());
    if (gradient.is_none()) gradient = py::dict();
    py::object table = gradient_texture(params);

    py::object colour = style_get(params, "color", py::none());
    if (!truthy(colour)) colour = style_get(paint_record, "Color", py::none());
    py::tuple effect_color = py::make_tuple(0.0, 0.0, 0.0, 0.0);
    if (truthy(colour)) {
        py::object c = colour["c"];
        py::list display;
        for (Py_ssize_t i = 0; i < 3; ++i) display.append(py::float_(channel(c, i)));
        std::vector<double> linear;
        // A channel the transfer answers that is not finite reads as 0.
        for (py::handle component : import_name("quillmere2.cpu.color", "to_linear")(display))
            linear.push_back(finite_or(to_double(component), 0.0));
        if (linear.size() != 3)
            throw py::value_error("The linear form of a colour must have three components, not " +
                                  std::to_string(linear.size()));
        effect_color = py::make_tuple(linear[0], linear[1], linear[2], 1.0);
    }
    if (!table.is_none()) effect_color = py::make_tuple(1.0, 1.0, 1.0, 1.0);
    const long long paint_mode = table.is_none() ? 0 : contains(kind, "Glow") ? 1 : 2;

    const double angle = finite_or(to_double(style_get(gradient, "angle", py::float_(90.0))), 90.0) * kPi / 180.0;
    const double scale = finite_or(to_double(style_get(gradient, "scale", py::float_(1.0))), 1.0);
    const bool reverse = number_flag(style_get(gradient, "reverse", py::bool_(false)));
    py::object offset = style_get(gradient, "offset", py::make_tuple(0.0, 0.0));
    if (PyUnicode_Check(offset.ptr()) || !PySequence_Check(offset.ptr()) || PySequence_Size(offset.ptr()) != 2) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::type_error("A gradient's offset must be a pair of numbers");
    }
    double offset_x = to_double(item(offset, 0));
    double offset_y = to_double(item(offset, 1));
    if (!finite32(offset_x) || !finite32(offset_y)) offset_x = offset_y = 0.0;
    const long long style = style_id(style_get(gradient, "style", py::none()));
    const bool align = number_flag(style_get(gradient, "align", py::bool_(true)));

    const double opacity = effect_opacity(params);
    py::object common = style_get(params, "common", py::dict());
    py::object ids = import_name("quillmere2.gpu.mode_mixer", "IDS");
    const long long blend = qm::table_int(ids[style_get(common, "blend", py::str("Normal"))], "mode_mixer.IDS");
    const double range = py_max(0.01, to_double(style_get(params, "range", py::float_(1.0))));
    const double margin = bounds_margin(params);
    py::object dummy = dummy_texture();

    py::dict samplers, kinds, values;
    samplers["image"] = base.attr("texture_color");
    samplers["alpha_tex"] = alpha.attr("texture_color");
    samplers["maps_tex"] = maps.attr("texture_color");
    samplers["paint_tex"] = table.is_none() ? dummy : table;
    samplers["bounds_tex"] = bounds.is_none() ? dummy : py::reinterpret_borrow<py::object>(bounds);
    kinds["effect_color"] = "VEC4";
    values["effect_color"] = effect_color;
    kinds["geometry0"] = "VEC4";
    values["geometry0"] = py::make_tuple(std::cos(angle), std::sin(angle), scale, reverse ? 1.0 : 0.0);
    kinds["geometry1"] = "VEC4";
    values["geometry1"] = py::make_tuple(offset_x, offset_y, static_cast<double>(style), align ? 1.0 : 0.0);
    kinds["effect_params"] = "VEC4";
    values["effect_params"] = py::make_tuple(opacity, 1.0 / (range * range), margin, 0.0);
    kinds["modes"] = "IVEC4";
    values["modes"] = py::make_tuple(blend, interior ? 1 : 0, paint_mode, full ? 1 : 0);
    pass("fx_paint", target, tables.paint, samplers, kinds, values);
}

void define_paint(py::module_& m) {
    m.def("_gradient", &gradient_texture, py::arg("params"),
          "The lookup texture of an effect's gradient table, or None without a gradient.");
    m.def(
        "_paint",
        [](py::object base, py::object target, py::object alpha, py::object maps, py::object kind,
           py::object params, py::object channel, py::object bounds, py::object full) {
            const bool interior = whole_number(channel, "The paint channel", 0, 1) == 1;
            paint(PassRunner(), base, target, alpha, maps, kind, params, interior, bounds, truthy(full));
        },
        py::arg("base"), py::arg("target"), py::arg("alpha"), py::arg("maps"), py::arg("kind"),
        py::arg("params"), py::arg("channel"), py::arg("bounds"), py::arg("full") = false,
        "Paint one effect's colour or gradient through its coverage map over a base.");
}

}  // namespace qm::composer
