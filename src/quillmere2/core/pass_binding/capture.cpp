// Capturing the pixels a layer's source binding stands for: the binding is
// resolved first, then the pixels are taken by its kind. A render result
// goes through result capture; a render pass through its render slot saved
// as a multilayer OpenEXR file in a fresh temporary directory, which is
// removed on every way out; a Viewer snapshot is copied from its image. A
// live Viewer is refused: it reaches a layer only as a snapshot.
#include "binding.hpp"

#include "qm_alpha.hpp"
#include "qm_array.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"


namespace qm::pass_binding {

using namespace pybind11::literals;
using qm::equal;

namespace {

constexpr const char* kRenderResultName = "Render Result";
constexpr const char* kMainView = "Main";

// The first spec of the catalog whose view layer, pass and view are those
// asked for (compared in that order), or a null object.
py::object matching_spec(const py::object& specs, const py::object& view_layer, const py::object& pass,
                         const py::object& view) {
    for (py::handle spec : specs) {
        if (equal(spec[py::str("view_layer")], view_layer) && equal(spec[py::str("pass")], pass) &&
            equal(spec[py::str("view")], view))
            return py::reinterpret_borrow<py::object>(spec);
    }
    return py::object();
}

// One render pass of a render slot, through a temporary multilayer file.
py::object capture_pass(const py::dict& record, const py::object& image, const py::object& scene) {
    // What the record names is read first: a record without it fails
    // (KeyError) before anything is written.
    py::object slot = record[py::str("slot")];
    py::object view_layer = record[py::str("view_layer")];
    py::object pass = record[py::str("pass")];
    py::object view = field(record, "view");
    if (!view) view = py::str(kMainView);

    py::object directory = global("tempfile").attr("mkdtemp")("prefix"_a = "quillmere-passes-");
    return qm::finally(
        [&] {
            py::object path = global("render_file")(image, slot, directory, scene);
            py::object spec = matching_spec(global("catalog")(path, scene), view_layer, pass, view);
            if (!spec) refuse(kPassGone);
            return global("decode_pass")(path, spec);
        },
        [&] {
            // Reported rather than raised: pixels already decoded are kept
            // whether or not the directory can go.
            try {
                py::module_::import("shutil").attr("rmtree")(directory);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                qm::report_failure("could not remove the temporary directory:", e);
            }
        });
}

// A copy of a snapshot's pixels that shares no memory with the image, in
// straight colour: a snapshot marked "PREMUL" holds premultiplied colour.
py::object snapshot_copy(const py::object& pixels, bool straighten) {
    qm::Array a = qm::pixels_of(pixels, "The bound Viewer snapshot's pixels", 4, 4, /*allow_empty=*/true);
    const std::size_t height = a.shape(0), width = a.shape(1);
    py::object out = qm::new_array({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), 4});
    float* target = qm::data_of(out);
    py::gil_scoped_release released;
    qm::copy_elements(a.view3(), sizeof(float), reinterpret_cast<char*>(target));
    if (straighten) qm::straighten_in_place(target, height * width);
    return out;
}

}  // namespace

py::object capture(py::object binding, py::object /*context*/, py::object layer) {
    py::tuple resolved = global("binding_refs")(binding, layer);
    const py::dict record = resolved[0];
    const Refs refs = unpack_refs(resolved[1]);
    py::object kind = record[py::str("kind")];

    if (is_text(kind, "RENDER") || is_text(kind, "RESULT")) {
        py::object image = global("bpy").attr("data").attr("images").attr("get")(kRenderResultName);
        if (image.is_none() || !is_text(image.attr("type"), "RENDER_RESULT")) refuse(kRenderUnavailable);
        if (is_text(kind, "RESULT"))
            return qm::import_name("quillmere2.core.output_grab", "capture_pixels")(image, record[py::str("slot")],
                                                                                   refs.scene);
        return capture_pass(record, image, refs.scene);
    }
    if (is_text(kind, "SNAPSHOT")) {
        py::object pixels = qm::import_name("quillmere2.core.utils", "image_to_np")(refs.image);
        if (pixels.is_none()) refuse(kNoSnapshotPixels);
        return snapshot_copy(pixels, qm::marked_premultiplied(refs.image));
    }
    refuse(kEvaluateViewer);
}

void define_capture(py::module_& m) {
    m.def("render_file", &render_file, py::arg("image"), py::arg("slot"), py::arg("directory"),
          py::arg("scene") = py::none(),
          "Save one render slot as a multilayer OpenEXR file in a directory; the path of the new file.");
    m.def("catalog", &catalog, py::arg("path"), py::arg("scene") = py::none(),
          "The pass specs of a multilayer OpenEXR file, named by the scene's view layers and views.");
    m.def("decode_pass", &decode_pass, py::arg("path"), py::arg("spec"),
          "The pixels of one pass of a multilayer OpenEXR file, bottom-up, placed in its display window.");
    m.def("capture", &capture, py::arg("binding"), py::arg("context") = py::none(), py::arg("layer") = py::none(),
          "The pixels a source binding stands for, captured by its kind.");
}

}  // namespace qm::pass_binding
