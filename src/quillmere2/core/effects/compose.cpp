// Style composition on the CPU: one style scope composed twice over its
// backdrop, plainly through the array blender and styled through the native
// style renderer, then cross-faded by the style's opacity and mask as
// premultiplied colour in display encoding, through the add-on's colour
// transfer (`cpu.color`). The masks and the clip coverage
// come from the CPU compositor, imported at each call (the compositor
// imports this module the same way, so neither needs the other to load).
//
// Its loops only choose between values they have computed; GCC vectorises
// them once it may assume that floating-point operations do not trap. The
// pragma comes before any include, so every function here is compiled alike.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif
#include "effects.hpp"

#include "qm_array.hpp"
#include "qm_pixels.hpp"
#include "qm_py.hpp"
#include "qm_transfer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qm::effects {
namespace {

using namespace pybind11::literals;

constexpr std::size_t kMaxSide = 16384;

// A pixel array (height, width, 4) of real numbers, 1 to kMaxSide pixels a
// side, as a C-contiguous float32 copy that this call owns.
struct OwnedPixels {
    py::object array;
    qm::Array buffer;
    std::size_t height = 0, width = 0;
    float* data() const { return reinterpret_cast<float*>(buffer.data()); }
};

OwnedPixels owned_copy(py::handle obj, const std::string& what) {
    qm::Array a = qm::array_of(obj, what);
    if (a.ndim() != 3 || a.shape(2) != 4)
        throw py::value_error(what + " needs pixels of shape (height, width, 4), not an array of shape " +
                              qm::shape_text(a.info.shape));
    if (!a.type)
        throw py::value_error(what + " needs pixels of real numbers, not elements of format '" + a.info.format + "'");
    if (a.shape(0) == 0 || a.shape(1) == 0 || a.shape(0) > kMaxSide || a.shape(1) > kMaxSide)
        throw py::value_error(what + " needs from 1 to " + std::to_string(kMaxSide) +
                              " pixels a side, not an array of shape " + qm::shape_text(a.info.shape));
    OwnedPixels out;
    out.height = a.shape(0);
    out.width = a.shape(1);
    out.array = numpy().attr("array")(obj, "dtype"_a = "float32", "order"_a = "C");
    out.buffer = qm::array_of(out.array, what, true);
    return out;
}

// An opacity of a record (TypeError for what is not a real number): limited
// to 0..1, NaN as 0, so that no value that is not finite reaches a mix.
double record_opacity(py::handle value, const std::string& what) {
    const double x = qm::real_number(value, what);
    return x > 0.0 ? (x < 1.0 ? x : 1.0) : 0.0;
}

// A weight plane of the canvas (height, width), read from what `_mask` or
// `_clip` answered: an array, or one number for every pixel.
struct Weights {
    py::object array;
    qm::Array buffer;
    float number = 1.0f;
    bool uniform = true;

    float at(std::size_t i) const {
        return uniform ? number : reinterpret_cast<const float*>(buffer.data())[i];
    }
};

Weights weights_of(py::handle value, std::size_t height, std::size_t width, const std::string& what) {
    Weights w;
    py::object array = numpy().attr("asarray")(value);
    const std::string kind = py::str(array.attr("dtype").attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        throw py::value_error(what + " answered " + std::string(py::str(array.attr("dtype"))) +
                              " values, not weights of real numbers");
    array = array.attr("astype")("float32");
    if (py::len(array.attr("shape")) == 0) {
        w.number = array.attr("item")().cast<float>();
        return w;
    }
    try {
        array = numpy().attr("broadcast_to")(array, py::make_tuple(height, width));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error(what + " answered weights of shape " + std::string(py::str(array.attr("shape"))) +
                              " for a canvas of " + std::to_string(width) + " x " + std::to_string(height));
    }
    w.array = numpy().attr("ascontiguousarray")(array);
    w.buffer = qm::array_of(w.array, what);
    w.uniform = false;
    return w;
}

// The canvas coordinates of pixel centres, u = (column + 0.5) / width and
// v = (row + 0.5) / height, float32 of shape (height, width).
std::pair<py::object, py::object> canvas_coordinates(std::size_t height, std::size_t width) {
    const auto h = static_cast<py::ssize_t>(height), w = static_cast<py::ssize_t>(width);
    py::object u = qm::new_array({h, w}), v = qm::new_array({h, w});
    float* us = qm::data_of(u);
    float* vs = qm::data_of(v);
    {
        py::gil_scoped_release unlocked;
        for (std::size_t r = 0; r < height; ++r) {
            const float vr = (static_cast<float>(r) + 0.5f) / static_cast<float>(height);
            for (std::size_t c = 0; c < width; ++c) {
                us[r * width + c] = (static_cast<float>(c) + 0.5f) / static_cast<float>(width);
                vs[r * width + c] = vr;
            }
        }
    }
    // The pair takes its references with the GIL held.
    return {u, v};
}

// One row of `px::crossfade` through the colour transfer `tf`: with the
// built-in curves exactly that function. `scratch` holds 8 n floats.
void crossfade_row(std::size_t n, const float* a, const float* b, const float* t, float* out, float* scratch,
                   const px::Transfer& tf) {
    if (tf.builtin()) {
        px::crossfade(n, a, b, t, out);
        return;
    }
    px::crossfade_encoded(n, a, b, t, scratch, tf);
    std::memcpy(out, scratch + 4 * n, 4 * n * sizeof(float));
}

py::object compose_style(py::object pixels, py::object backdrop, py::object draw) {
    py::object mask = qm::import_name("quillmere2.cpu.compositor", "_mask");
    py::object clip = qm::import_name("quillmere2.cpu.compositor", "_clip");
    py::object composite_over = qm::import_name("quillmere2.cpu.blend", "composite_over");
    // The add-on's colour transfer, settled once for this call.
    const qm::ColourTransfer transfer(qm::import_name("quillmere2.cpu.color", "to_srgb"),
                                      qm::import_name("quillmere2.cpu.color", "to_linear"));

    OwnedPixels source = owned_copy(pixels, "compose_style pixels");
    const std::size_t h = source.height, w = source.width, n = h * w;
    {
        qm::Array back = qm::array_of(backdrop, "compose_style backdrop");
        if (back.ndim() != 3 || back.shape(0) != h || back.shape(1) != w || back.shape(2) != 4)
            throw py::value_error("compose_style backdrop of shape " + qm::shape_text(back.info.shape) +
                                  " must have the shape of the pixels, " + qm::shape_text(source.buffer.info.shape));
    }
    auto [u, v] = canvas_coordinates(h, w);

    // The scope's mask and clip limit the source itself.
    py::object mask_tex = draw.attr("mask_tex");
    if (!mask_tex.is_none()) {
        Weights m = weights_of(mask(mask_tex, u, v, draw.attr("invert_mask")), h, w, "_mask");
        for (std::size_t i = 0; i < n; ++i) source.data()[4 * i + 3] *= m.at(i);
    }
    Weights c = weights_of(clip(draw, u, v), h, w, "_clip");
    for (std::size_t i = 0; i < n; ++i) source.data()[4 * i + 3] *= c.at(i);

    // Plain composition: the source over a copy of the backdrop.
    OwnedPixels plain = owned_copy(backdrop, "compose_style backdrop");
    const double scope_opacity = record_opacity(draw.attr("opacity"), "The style scope's opacity");
    const auto opacity = static_cast<float>(scope_opacity);
    py::object coverage = qm::new_array({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
    float* k = qm::data_of(coverage);
    for (std::size_t i = 0; i < n; ++i) k[i] = source.data()[4 * i + 3] * opacity;
    py::object colour = source.array[py::make_tuple(py::ellipsis(), py::slice(0, 3, 1))];
    composite_over(plain.array, colour, coverage, draw.attr("blend_mode"));

    // Styled composition, through the native style renderer.
    py::object cpu_apply = qm::import_name("quillmere2.core.effects", "cpu_apply");
    py::object styled_answer = cpu_apply(source.array, draw.attr("definition"), backdrop, draw.attr("blend_mode"),
                                         py::float_(scope_opacity));
    OwnedPixels styled = owned_copy(styled_answer, "The styled composition");
    if (styled.height != h || styled.width != w)
        throw py::value_error("cpu_apply answered a styled composition of shape " +
                              qm::shape_text(styled.buffer.info.shape) + " for pixels of shape " +
                              qm::shape_text(source.buffer.info.shape));

    // The amount of the style: its opacity, shaped by its own mask.
    Weights amount;
    amount.number = static_cast<float>(record_opacity(draw.attr("effect_opacity"), "The style's opacity"));
    py::object effect_mask = draw.attr("effect_mask_tex");
    Weights style_mask;
    if (!effect_mask.is_none())
        style_mask = weights_of(mask(effect_mask, u, v, draw.attr("effect_invert_mask")), h, w, "_mask");

    py::object result = qm::new_array({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w), 4});
    float* out = qm::data_of(result);
    const px::Transfer& tf = transfer.transfer();
    {
        const qm::UnlockedFor unlocked(tf);
        tf.rows(h, qm::grain_rows(w), [&](std::size_t first_row, std::size_t last_row) {
            std::vector<float> t(w), scratch(tf.builtin() ? 0 : 8 * w);
            for (std::size_t r = first_row; r < last_row; ++r) {
                for (std::size_t c = 0; c < w; ++c) t[c] = amount.number * style_mask.at(r * w + c);
                const std::size_t first = 4 * r * w;
                crossfade_row(w, plain.data() + first, styled.data() + first, t.data(), out + first, scratch.data(),
                              tf);
            }
        });
    }
    return result;
}

}  // namespace

void add_compose_functions(py::module_& m) {
    m.def("compose_style", &compose_style, py::arg("pixels"), py::arg("backdrop"), py::arg("draw"),
          "Mix pre-style and finished parent compositions in premultiplied space.");
}

}  // namespace qm::effects
