// Pixel loops here only choose between values they have computed; GCC
// vectorises such loops once it may assume that floating-point operations do
// not trap (its default assumes they might; results are the same either
// way). It must come before any include, so that every function of the file
// is compiled alike and inlines into the others.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif
// The compositor's document entry points: a whole document, some of its
// layers over a canvas, and the composite written into the document's
// composite image. The draw lists come from the add-on's draw-list builder,
// imported at each call.
#include "compositor_glue.hpp"
#include "qm_alpha.hpp"

namespace qm::comp {

using namespace pybind11::literals;

namespace {

py::object render_document(py::object dc, py::object stroke) {
    py::object build = qm::import_name("quillmere2.compositor.build", "_build_draw_list");
    py::object draws = build(dc, dc.attr("width"), dc.attr("height"), stroke, "cpu"_a = true);
    py::object background = py::none();
    if (qm::truthy(dc.attr("use_background"))) background = py::tuple(dc.attr("background_color"));
    return evaluate_draws(draws, dc.attr("width"), dc.attr("height"), background, py::none());
}

py::object blend_stack(py::object out, py::object dc, py::object layers) {
    const long long height = qm::whole_number(dc.attr("height"), "The document height", 0, kMaxCanvasSide);
    const long long width = qm::whole_number(dc.attr("width"), "The document width", 0, kMaxCanvasSide);
    {
        qm::Array target = qm::array_of(out, "blend_stack", true);
        if (target.ndim() != 3 || target.shape(0) != static_cast<std::size_t>(height) ||
            target.shape(1) != static_cast<std::size_t>(width) || target.shape(2) != 4)
            throw py::value_error("blend_stack needs pixels of the document's shape (" + std::to_string(height) +
                                  ", " + std::to_string(width) + ", 4), not an array of shape " +
                                  qm::shape_text(target.info.shape));
    }
    py::object build_level = qm::import_name("quillmere2.compositor.build", "_build_level");
    py::object layer_tree = qm::import_name("quillmere2.core.layers", "layer_tree");

    // Every layer of the document by its host address, whichever are drawn.
    py::dict indexes;
    long long position = 0;
    for (py::handle layer : py::iter(dc.attr("layers"))) indexes[layer.attr("as_pointer")()] = py::int_(position++);

    py::object draws = build_level(layer_tree(layers), dc, dc.attr("width"), dc.attr("height"), py::none(), indexes,
                                   py::bool_(true));
    // The evaluation works on a copy: `out` is only written once it is done.
    py::object result = evaluate_draws(draws, dc.attr("width"), dc.attr("height"), py::none(), out);
    out[py::ellipsis()] = result;
    return out;
}

py::object composite(py::object context, py::object base, py::object layers, py::object document,
                     py::object scene) {
    if (!qm::truthy(context)) context = qm::global("bpy").attr("context");
    if (!qm::truthy(scene)) scene = context.attr("scene");
    if (!qm::truthy(document)) document = qm::global("qm_doc")(context, scene);
    if (document.is_none() || document.attr("composite").is_none()) return py::none();

    py::object pixels;
    if (base.is_none() && layers.is_none()) {
        pixels = render_document(document, py::none());
    } else {
        py::object canvas;
        if (base.is_none())
            canvas = qm::global("base_canvas")(document);
        else
            canvas = numpy().attr("array")(base, "copy"_a = true);
        pixels = blend_stack(canvas, document, layers.is_none() ? document.attr("layers") : layers);
    }
    // The image holds colour as its alpha mode says: premultiplied once a
    // live composite was published into it. The caller gets straight pixels.
    py::object image = document.attr("composite");
    qm::global("np_to_image")(image, qm::pixels_to_store(image, pixels, "The composite"));
    qm::global("tag_image_editors")();
    return pixels;
}

}  // namespace

void define_document_entry_points(py::module_& m) {
    m.def("render_document", &render_document, py::arg("dc"), py::arg("stroke") = py::none(),
          "Composite a whole document into a new pixel array.");
    m.def("blend_stack", &blend_stack, py::arg("out"), py::arg("dc"), py::arg("layers"),
          "Composite some of a document's layers over `out`, in place; returns `out`.");
    m.def("composite", &composite, py::arg("context") = py::none(), py::arg("base") = py::none(),
          py::arg("layers") = py::none(), py::arg("document") = py::none(), py::arg("scene") = py::none(),
          "Composite the shown document into its composite image and redraw the image editors.");
}

}  // namespace qm::comp
