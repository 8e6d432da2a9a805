// Opening a render result or the compositor's Viewer as a new document: the
// result is captured once into two ordinary images (an untouched copy and
// an editable one), and a document of its size is made with one pixel layer
// that shows the editable copy and is bound back to the result.
//
// Everything the opening makes is undone when the build fails: the
// document (with the composite image it made), both copies and the image of
// the prepared display view, together with their history records, and the
// active document is put back. Automatic compositing is held off while the
// document is built and the new document is composited once, at the end.
#include "output_grab.hpp"

#include "qm_array.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"

#include <string>
#include <vector>

namespace qm::output_grab {

using namespace pybind11::literals;
using qm::equal;
using qm::truthy;

namespace {

bool is_render_result(const py::object& image) { return is_text(image.attr("type"), "RENDER_RESULT"); }

py::object import(const char* module, const char* name) { return qm::import_name(module, name); }

// The (height, width) of a pixel array handed to a snapshot or captured for
// an opening: float32 pixels of shape (height, width, 4), each side from 1
// to the capture side limit.
std::pair<long long, long long> pixel_size(const py::handle pixels, const char* what) {
    qm::Array a = qm::pixels_of(pixels, what);
    const long long height = static_cast<long long>(a.shape(0));
    const long long width = static_cast<long long>(a.shape(1));
    if (height > qm::kCaptureSideLimit || width > qm::kCaptureSideLimit)
        throw py::value_error(std::string(what) + " is larger than " + std::to_string(qm::kCaptureSideLimit) +
                              " pixels on a side");
    return {height, width};
}

// `callable(first, *rest)`: the members of `rest` passed as positional
// arguments after `first`.
py::object call_spread(const py::object& callable, const py::object& first, const py::object& rest) {
    py::tuple members = py::reinterpret_steal<py::tuple>(PySequence_Tuple(rest.ptr()));
    if (!members) throw py::error_already_set();
    py::tuple arguments(members.size() + 1);
    arguments[0] = first;
    for (std::size_t i = 0; i < members.size(); ++i) arguments[i + 1] = members[i];
    PyObject* result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The binding and references of a result: a RESULT binding of the render
// result's `slot`, or a VIEWER binding of the scene's current Viewer.
std::pair<py::dict, py::tuple> result_binding(const py::object& image, const py::object& scene,
                                              const py::object& slot) {
    py::module_ binding = py::module_::import("quillmere2.core.pass_binding");
    if (is_render_result(image))
        return {binding.attr("make_binding")(py::dict("kind"_a = "RESULT", "slot"_a = slot), scene),
                py::make_tuple(scene, py::none(), py::none(), py::none())};
    std::vector<py::object> target = qm::unpack_exactly(binding.attr("viewer_target")(scene, "CURRENT"), 2);
    const py::object& tree = target[0];
    const py::object& node = target[1];
    return {binding.attr("make_binding")(py::dict("kind"_a = "VIEWER"), scene, tree, node),
            py::make_tuple(scene, tree, node, py::none())};
}

// The truth of a record's entry, false when it is missing.
bool entry_is_true(const py::dict& record, const char* key) {
    PyObject* value = PyDict_GetItemWithError(record.ptr(), py::str(key).ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return truthy(value);
}

}  // namespace

py::object snapshot(py::object name, py::object pixels) {
    py::object new_image = import("quillmere2.core.utils", "new_image");
    py::object np_to_image = import("quillmere2.core.utils", "np_to_image");
    py::object record_image = import("quillmere2.core.history", "record_image");
    const auto [height, width] = pixel_size(pixels, "A snapshot");

    py::object image = new_image(name, width, height);
    image.attr("use_view_as_render") = false;
    qm::undo_on_error(
        [&] {
            np_to_image(image, pixels, "keep_gpu"_a = true);
            record_image(image, pixels);
        },
        [&] { global("bpy").attr("data").attr("images").attr("remove")(image); });
    return image;
}

py::tuple binding_for_result(py::object image, py::object scene) {
    py::object slot = py::int_(0);
    if (is_render_result(image)) slot = image.attr("render_slots").attr("active_index");
    auto [binding, refs] = result_binding(image, scene, slot);
    return py::make_tuple(binding, refs);
}

py::object open_result(py::object context, py::object image) {
    py::object new_document = import("quillmere2.core.document", "new_document");
    py::object show_composite = import("quillmere2.core.document", "show_composite");
    py::object fresh_uid = import("quillmere2.core.layers", "fresh_uid");
    py::object free_image = import("quillmere2.core.utils", "free_image");
    py::object gpu_composite = import("quillmere2.compositor.run", "gpu_composite");

    const bool render_result = is_render_result(image);
    py::object slot = render_result ? py::object(image.attr("render_slots").attr("active_index")) : py::int_(0);
    py::module_::import("quillmere2.core.pass_binding");

    py::object scene = context.attr("scene");
    auto [binding, refs] = result_binding(image, scene, slot);

    // Captured once: both copies are written from this one array.
    py::object pixels = global("capture_pixels")(image, slot, scene);
    const auto [height, width] = pixel_size(pixels, "A captured result");

    py::object label = py::str("Viewer");
    if (render_result) {
        label = image.attr("render_slots")[slot].attr("name");
        if (!truthy(label)) label = py::str("Slot ") + py::str(slot + py::int_(1));
    }
    const py::object title = py::object(image.attr("name")) + py::str(" ") + label;

    py::object props = context.attr("scene").attr("quillmere");
    const py::object automatic = props.attr("auto_composite");
    const py::object active_before = props.attr("active_doc");
    if (truthy(automatic)) props.attr("auto_composite") = false;

    py::object dc, original = py::none(), editable = py::none(), prepared_view = py::none();

    // Removes what the build made, newest owner first: the document with its
    // composite, the copies and the prepared view's image, each with its
    // history records; then the active document as it was.
    auto undo = [&] {
        py::object made_composite = py::none();
        if (dc) {
            py::object uid = dc.attr("uid");
            made_composite = dc.attr("composite");
            py::object documents = props.attr("documents");
            long long index = 0;
            for (py::handle document : documents) {
                if (equal(document.attr("uid"), uid)) {
                    documents.attr("remove")(index);
                    break;
                }
                ++index;
            }
        }
        py::object prepared_image =
            prepared_view.is_none() ? py::none() : py::object(prepared_view[py::int_(1)][py::int_(1)]);
        // A history without the means to forget an image keeps its records.
        py::object drop_history =
            qm::attr_or(py::module_::import("quillmere2.core.history"), "drop_image", py::none());
        for (const py::object& made : {original, editable, prepared_image, made_composite}) {
            if (!made.is_none() && !drop_history.is_none()) drop_history(made);
            free_image(made);
        }
        qm::set_if_changed(props, "active_doc", active_before);
    };

    qm::finally(
        [&] {
            qm::undo_on_error(
                [&] {
                    original = global("snapshot")(title + py::str(" Original"), pixels);
                    editable = global("snapshot")(title + py::str(" Source"), pixels);
                    py::object prepare_scene = import("quillmere2.core.display_transform", "prepare_scene");
                    py::object assign = import("quillmere2.core.display_transform", "assign");
                    prepared_view = prepare_scene(editable, scene, binding);

                    dc = new_document(context, title, width, height);
                    global("initial_hdr")(dc, !entry_is_true(binding, "data"));
                    dc.attr("render_scene_name") = context.attr("scene").attr("name");
                    dc.attr("render_source") = image;
                    dc.attr("render_source_name") = image.attr("name");
                    dc.attr("render_original") = original;
                    dc.attr("render_slot") = slot;
                    dc.attr("composite").attr("use_view_as_render") = false;

                    py::object layer = dc.attr("layers").attr("add")();
                    layer.attr("uid") = fresh_uid();
                    layer.attr("layer_type") = "PIXEL";
                    layer.attr("name") = title;
                    layer.attr("auto_name") = false;
                    layer.attr("image") = editable;
                    layer.attr("select") = true;

                    py::module_::import("quillmere2.core.pass_binding").attr("store_binding")(layer, binding, refs);
                    if (!prepared_view.is_none()) call_spread(assign, layer, prepared_view);

                    std::vector<py::object> role =
                        qm::unpack_exactly(import("quillmere2.core.feed_semantics", "role")(binding), 2);
                    import("quillmere2.core.feed_semantics", "configure_image")(original, role[0], role[1]);
                    dc.attr("render_source_uid") = layer.attr("uid");
                    dc.attr("active_index") = 0;
                },
                undo);
        },
        [&] {
            qm::set_if_changed(props, "auto_composite", automatic);
        });

    show_composite(context, dc);
    gpu_composite(context, "document"_a = dc, "force_sync"_a = true);
    return dc;
}

}  // namespace qm::output_grab
