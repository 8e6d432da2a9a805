// Masks made from other data: a polygon tested per pixel centre on the GPU,
// and the red channel of a host image placed through two affine rows.
#include "marquee_field.hpp"

#include "marquee_field_glsl.hpp"
#include "qm_array.hpp"
#include "qm_py.hpp"

#include <string>

namespace qm::marquee {

namespace {

py::object polygon(py::object width, py::object height, py::object points) {
    const long long w = side_of(width, "A mask's width");
    const long long h = side_of(height, "A mask's height");
    py::object upload = qm::import_name("quillmere2.gpu.selection", "upload");
    py::object test = qm::import_name("quillmere2.gpu.selection", "POLYGON_GLSL");

    py::list polygons;
    polygons.append(points);
    std::vector<py::object> uploaded = qm::unpack(upload(polygons), 2, "The uploaded polygon (vertices, count)");
    const std::string glsl = text_of(test, "The polygon test");
    py::str body(glsl + "\n" + qm::glsl::polygon_main_frag);
    return run_pass(w, h, body, {{py::str("selection_tex"), uploaded[0]}},
                    {{py::str("INT"), py::str("selection_count"), uploaded[1]}});
}

// An affine row: three finite numbers.
py::tuple row_of(py::handle rows, int index) {
    py::object row = py::reinterpret_borrow<py::object>(rows)[py::int_(index)];
    const std::string what = "Row " + std::to_string(index) + " of the image placement";
    std::vector<py::object> items = qm::unpack(row, 3, what);
    py::tuple out(3);
    for (std::size_t i = 0; i < 3; ++i) out[i] = py::float_(qm::finite_number(items[i], what));
    return out;
}

// None when the image is missing or has no pixels to sample.
py::object from_image(py::object image, py::object width, py::object height, py::object rows, py::object inverted) {
    const long long w = side_of(width, "A mask's width");
    const long long h = side_of(height, "A mask's height");
    py::tuple row0 = row_of(rows, 0);
    py::tuple row1 = row_of(rows, 1);
    const int flag = qm::truthy(inverted) ? 1 : 0;

    py::object texture_for_image = qm::import_name("quillmere2.gpu.upload_cache", "texture_for_image");
    // A removed image is a missing one.
    if (!image.is_none() && !qm::attr_unless_freed(image, "name")) return py::none();
    py::object texture = texture_for_image(image);
    if (texture.is_none()) return py::none();
    return run_pass(w, h, py::str(qm::glsl::image_frag), {{py::str("a"), texture}},
                    {{py::str("VEC3"), py::str("row0"), row0},
                     {py::str("VEC3"), py::str("row1"), row1},
                     {py::str("INT"), py::str("inverted"), py::int_(flag)}});
}

}  // namespace

void define_polygon(py::module_& m) {
    m.def("polygon", &polygon, py::arg("width"), py::arg("height"), py::arg("points"));
}

void define_from_image(py::module_& m) {
    m.def("from_image", &from_image, py::arg("image"), py::arg("width"), py::arg("height"), py::arg("rows"),
          py::arg("inverted"));
}

}  // namespace qm::marquee
