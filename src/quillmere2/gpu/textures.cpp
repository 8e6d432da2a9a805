// quillmere2.gpu.textures: pixel arrays and lookup tables as GPU textures, the
// shared placeholder texture, and the three image-name tables that say where
// a layer image's GPU pixels come from: a live override buffer, one flat
// colour, or a texture uploaded from the image's own pixels.
//
// The tables are made once and only changed in place: other modules hold the
// very dict objects they took at import.
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
py::handle g_tex_cache;       // image name -> (texture, stamp)
py::handle g_solid_colors;    // image name -> flat colour tuple
py::handle g_layer_override;  // image name -> offscreen holding the live pixels
py::handle g_read_offscreen;
py::handle g_release_offscreen;

py::dict table(py::handle t) { return py::reinterpret_borrow<py::dict>(t); }
py::object numpy() { return py::module_::import("numpy"); }

// Drops `key` from `t` when present.
void discard(py::handle t, py::handle key) { table(t).attr("pop")(key, py::none()); }

// A texture of width x height RGBA32F texels from a C-contiguous float32
// array of width * height * 4 values, texel (x, y) from value (y * width + x) * 4.
py::object float_texture(py::object contiguous, py::object width, py::object height) {
    py::object types = qm::import_attr("gpu", "types");
    py::object buffer = types.attr("Buffer")("FLOAT", contiguous.attr("size"), contiguous.attr("reshape")(-1));
    return types.attr("GPUTexture")(py::make_tuple(width, height), py::arg("format") = "RGBA32F",
                                    py::arg("data") = buffer);
}

// The object whose memory a checked array views (the caller's array, or
// NumPy's conversion of what the caller gave).
py::object exporter_of(const qm::Array& a, py::handle fallback) {
    PyObject* obj = a.info.view() != nullptr ? a.info.view()->obj : nullptr;
    return py::reinterpret_borrow<py::object>(obj != nullptr ? obj : fallback.ptr());
}

py::object texture_from_np(py::object arr) {
    // Both sides at least one texel, four channels of real numbers: an array
    // of another shape would reach the host as shifted texels.
    qm::Array a = qm::real_pixels_of(arr, "texture_from_np", 4, 4, false, true);
    py::object np = numpy();
    py::object height = py::int_(a.shape(0)), width = py::int_(a.shape(1));
    // Packed float32 is uploaded as it is, anything else from a float32 copy.
    py::object contiguous = np.attr("ascontiguousarray")(exporter_of(a, arr), py::arg("dtype") = np.attr("float32"));
    return float_texture(contiguous, width, height);
}

py::object lut_texture(py::object lut) {
    qm::Array a = qm::real_array(lut, "lut_texture", true);
    if (a.ndim() != 2 || a.shape(0) != 256 || (a.shape(1) != 3 && a.shape(1) != 4))
        throw py::value_error("lut_texture needs a table of shape (256, 3) or (256, 4), not an array of shape " +
                              qm::shape_text(a.info.shape));
    // Entry i becomes texel i of one row; a table without alpha gets alpha 1.
    const std::size_t channels = a.shape(1);
    std::vector<float> values(256 * channels);
    qm::to_float32(qm::View3{a.data(), {a.stride(0), 0, a.stride(1)}, {256, 1, channels}}, *a.type, values.data());
    py::object rgba = qm::new_array({1, 256, 4});
    float* out = qm::data_of<float>(rgba);
    for (std::size_t i = 0; i < 256; ++i) {
        for (std::size_t c = 0; c < 3; ++c) out[i * 4 + c] = values[i * channels + c];
        out[i * 4 + 3] = channels == 4 ? values[i * 4 + 3] : 1.0f;
    }
    return float_texture(rgba, py::int_(256), py::int_(1));
}

py::object dummy_texture() {
    py::object dummy = qm::global("_dummy");
    if (dummy.is_none()) {
        py::object np = numpy();
        dummy = texture_from_np(np.attr("ones")(py::make_tuple(1, 1, 4), py::arg("dtype") = np.attr("float32")));
        qm::set_global("_dummy", dummy);
    }
    return dummy;
}

void invalidate(py::object image_name) {
    if (image_name.is_none()) {
        table(g_tex_cache).clear();
        table(g_solid_colors).clear();
        return;
    }
    discard(g_tex_cache, image_name);
    discard(g_solid_colors, image_name);
}

// Each component as `float(c)` makes it: a plain float, also from a float
// subclass such as NumPy's float64, which a cast would keep as it is.
void set_solid(py::object image_name, py::object color) {
    py::list components;
    for (py::handle c : color) {
        PyObject* component = PyNumber_Float(c.ptr());
        if (component == nullptr) throw py::error_already_set();
        components.append(py::reinterpret_steal<py::object>(component));
    }
    table(g_solid_colors)[image_name] = py::tuple(components);
    discard(g_tex_cache, image_name);
}

bool is_solid(py::object image_name) { return table(g_solid_colors).contains(image_name); }

// Installs `off` before the previous buffer goes back to the pool, so a
// failing hand-back never costs the new pixels; the previous buffer goes back
// under its own size, which the pool keys its buckets by.
void set_override(py::object image_name, py::object off, py::object /*width*/, py::object /*height*/) {
    auto overrides = table(g_layer_override);
    py::object old = overrides.attr("pop")(image_name, py::none());
    overrides[image_name] = off;
    discard(g_solid_colors, image_name);
    discard(g_tex_cache, image_name);
    if (!old.is_none() && old.ptr() != off.ptr())
        g_release_offscreen(old, old.attr("width"), old.attr("height"));
}

py::object read_override(py::object image_name, py::object width, py::object height) {
    py::object off = table(g_layer_override).attr("get")(image_name);
    if (off.is_none()) return py::none();
    return g_read_offscreen(off, width, height);
}

void clear_override(py::object image_name) {
    py::object off = table(g_layer_override).attr("pop")(image_name, py::none());
    if (!off.is_none()) g_release_offscreen(off, off.attr("width"), off.attr("height"));
}

bool has_override(py::object image_name) { return table(g_layer_override).contains(image_name); }

void clear_all_overrides() {
    py::list names(table(g_layer_override).attr("keys")());
    for (py::handle name : names) clear_override(py::reinterpret_borrow<py::object>(name));
}

void fill(py::module_& m) {
    py::module_::import("gpu");
    py::object offscreen = py::module_::import("quillmere2.gpu.offscreen");
    g_read_offscreen = qm::keep(offscreen.attr("read_offscreen"));
    g_release_offscreen = qm::keep(offscreen.attr("release_offscreen"));
    g_tex_cache = qm::keep(py::dict());
    g_solid_colors = qm::keep(py::dict());
    g_layer_override = qm::keep(py::dict());
    m.attr("_tex_cache") = g_tex_cache;
    m.attr("_solid_colors") = g_solid_colors;
    m.attr("_layer_override") = g_layer_override;
    m.attr("_dummy") = py::none();

    m.def("texture_from_np", &texture_from_np, py::arg("arr"),
          "Upload an (h, w, 4) float32 array as an RGBA32F texture.");
    m.def("lut_texture", &lut_texture, py::arg("lut"),
          "Upload a (256, 3) or (256, 4) float32 LUT as a 256x1 texture.");
    m.def("_dummy_texture", &dummy_texture, "A 1x1 opaque white texture for unused sampler slots.");
    m.def("invalidate", &invalidate, py::arg("image_name") = py::none(),
          "Drop the cached texture and flat colour of one image name, or of all.");
    m.def("set_solid", &set_solid, py::arg("image_name"), py::arg("color"),
          "Mark a layer as a single flat colour.");
    m.def("is_solid", &is_solid, py::arg("image_name"), "Whether the image name has a flat colour.");
    m.def("set_override", &set_override, py::arg("image_name"), py::arg("off"), py::arg("width"),
          py::arg("height"), "Install an offscreen as a layer's live pixels, freeing the previous.");
    m.def("read_override", &read_override, py::arg("image_name"), py::arg("width"), py::arg("height"),
          "Read a layer's override back to a pixel array, or None without one.");
    m.def("clear_override", &clear_override, py::arg("image_name"),
          "Remove a layer's override and hand its buffer back to the pool.");
    m.def("has_override", &has_override, py::arg("image_name"), "Whether the image name has an override.");
    m.def("clear_all_overrides", &clear_all_overrides, "Remove every override.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
