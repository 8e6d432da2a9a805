// quillmere2.gpu.upload_cache: any host image as a GPU texture to sample, by
// precedence: the layer's live override buffer, a 1 x 1 texture of its flat
// colour, or an upload of its own pixels cached under the image's name.
#include "qm_module.hpp"
#include "qm_py.hpp"

namespace {

namespace py = pybind11;

py::handle g_image_to_np;
py::handle g_layer_override;
py::handle g_solid_colors;
py::handle g_tex_cache;
py::handle g_texture_from_np;

py::dict table(py::handle t) { return py::reinterpret_borrow<py::dict>(t); }

py::object flat_texture(py::object key, py::object color) {
    auto cache = table(g_tex_cache);
    py::object entry = cache.attr("get")(key);
    if (!entry.is_none() && qm::equal(py::tuple(entry)[1], color)) return py::tuple(entry)[0];
    py::object np = py::module_::import("numpy");
    py::object pixel = np.attr("empty")(py::make_tuple(1, 1, 4), py::arg("dtype") = np.attr("float32"));
    pixel[py::ellipsis()] = color;  // four components, or NumPy's broadcasting
    py::object texture = g_texture_from_np(pixel);
    cache[key] = py::make_tuple(texture, color);
    return texture;
}

py::object texture_for_image(py::object image, py::object generation) {
    if (image.is_none()) return py::none();
    py::object key = image.attr("name");

    py::object off = table(g_layer_override).attr("get")(key);
    if (!off.is_none()) return off.attr("texture_color");

    py::object color = table(g_solid_colors).attr("get")(key);
    if (!color.is_none()) return flat_texture(key, color);

    // A cached upload serves only an image of the very size it was made
    // from: a texture of another height would be sampled as the new image.
    auto cache = table(g_tex_cache);
    py::object entry = cache.attr("get")(key);
    if (!entry.is_none()) {
        py::tuple pair(entry);
        py::object texture = pair[0];
        py::object size = image.attr("size");
        if (qm::equal(pair[1], generation) && qm::equal(texture.attr("width"), size[py::int_(0)]) &&
            qm::equal(texture.attr("height"), size[py::int_(1)]))
            return texture;
    }

    py::object pixels = g_image_to_np(image);
    if (pixels.is_none()) return py::none();
    py::object texture = g_texture_from_np(pixels);
    cache[key] = py::make_tuple(texture, generation);
    return texture;
}

void fill(py::module_& m) {
    g_image_to_np = qm::keep(qm::import_attr("quillmere2.core.utils", "image_to_np"));
    py::object textures = py::module_::import("quillmere2.gpu.textures");
    g_layer_override = qm::keep(textures.attr("_layer_override"));
    g_solid_colors = qm::keep(textures.attr("_solid_colors"));
    g_tex_cache = qm::keep(textures.attr("_tex_cache"));
    g_texture_from_np = qm::keep(textures.attr("texture_from_np"));

    m.def("texture_for_image", &texture_for_image, py::arg("image"), py::arg("generation") = 0,
          "Cached upload of a Blender Image. `generation` bumps to force a re-upload.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
