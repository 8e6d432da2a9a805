// Evaluating a compositor Viewer and keeping its output: the host evaluates
// a Viewer when its Viewer-activation operator runs in a node editor that
// shows the scene's compositor tree. A Compositor node editor of the screen
// is used for that, or another editor area is borrowed and turned into one;
// the record of everything changed lets the caller put the editor back once
// the Viewer's output has been read. The output itself becomes a Viewer
// snapshot: a packed image with a fake user, marked as a snapshot.
#include "binding.hpp"

#include "qm_alpha.hpp"
#include "qm_array.hpp"
#include "qm_py.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace qm::pass_binding {

using namespace pybind11::literals;
using qm::equal;
using qm::set_if_changed;
using qm::truthy;

namespace {

inline constexpr const char* kTreeUnavailable = "The bound compositor tree is unavailable";
inline constexpr const char* kViewerUnavailable = "The selected Viewer node is unavailable";
inline constexpr const char* kOpenCompositor = "Open a Compositor editor to evaluate the bound Viewer";
inline constexpr const char* kNotEvaluated = "Blender could not evaluate the bound Viewer";
inline constexpr const char* kNoMainRegion = "The Compositor editor has no main region to evaluate the Viewer in";

constexpr const char* kCompositorTree = "CompositorNodeTree";
constexpr const char* kNodeEditor = "NODE_EDITOR";

bool is_compositor_editor(const py::handle area) {
    return is_text(area.attr("type"), kNodeEditor) &&
           is_text(area.attr("spaces").attr("active").attr("tree_type"), kCompositorTree);
}

// The area the Viewer is evaluated in: the first Compositor node editor of
// the screen (the context's own area included), else the first other area
// that is neither a 3D viewport nor an Image Editor; none when there is
// neither.
py::object choose_area(const py::object& context) {
    py::object areas = context.attr("screen").attr("areas");
    for (py::handle area : areas)
        if (is_compositor_editor(area)) return py::reinterpret_borrow<py::object>(area);
    py::object own = context.attr("area");
    for (py::handle area : areas) {
        if (!own.is_none() && equal(area, own)) continue;
        py::object type = area.attr("type");
        if (!is_text(type, "VIEW_3D") && !is_text(type, "IMAGE_EDITOR"))
            return py::reinterpret_borrow<py::object>(area);
    }
    return py::none();
}

// (pin, (tree of each path entry, root first), show_backdrop) of a node editor.
py::tuple editor_state(const py::object& space) {
    py::list trees;
    for (py::handle entry : space.attr("path")) trees.append(entry.attr("node_tree"));
    return py::make_tuple(py::bool_(truthy(space.attr("pin"))), py::tuple(trees),
                          py::bool_(truthy(space.attr("show_backdrop"))));
}

// The first region of `area` of type "WINDOW".
py::object main_region(const py::object& area) {
    for (py::handle region : area.attr("regions"))
        if (is_text(region.attr("type"), "WINDOW")) return py::reinterpret_borrow<py::object>(region);
    throw std::runtime_error(kNoMainRegion);
}

// Text a host name can be: a str that encodes as UTF-8.
void check_name(const py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be text, not " +
                             qm::type_name(value));
}

// The host reads packed float pixels back under the image's alpha mode, and
// under "STRAIGHT" multiplies their colour by alpha on every reload. A
// snapshot so marked therefore holds premultiplied colour under "PREMUL",
// which reloads as stored; its readers straighten it again.
void keep_through_reloads(const py::object& image) {
    if (!is_text(image.attr("alpha_mode"), "STRAIGHT")) return;
    py::object utils = py::module_::import("quillmere2.core.utils");
    py::object pixels = utils.attr("image_to_np")(image);
    image.attr("alpha_mode") = "PREMUL";
    if (!pixels.is_none())
        utils.attr("np_to_image")(image, qm::premultiplied_copy(pixels, "A Viewer snapshot"), "keep_gpu"_a = true);
}

}  // namespace

py::tuple activate_viewer(py::object context, py::object name, py::object scene, py::object tree) {
    check_name(name, "The Viewer node name");
    if (scene.is_none()) scene = context.attr("scene");
    py::object scene_tree = global("viewer_tree")(scene);
    if (tree.is_none()) tree = scene_tree;
    if (tree.is_none() || !equal(tree, scene_tree)) refuse(kTreeUnavailable);

    // A name that cannot be encoded names no node of the host.
    py::object node = qm::utf8_of(name) ? py::object(tree.attr("nodes").attr("get")(name)) : py::none();
    if (node.is_none() || !is_text(node.attr("type"), "VIEWER")) refuse(kViewerUnavailable);

    py::object area = choose_area(context);
    if (area.is_none()) refuse(kOpenCompositor);
    py::object kind = area.attr("type");
    py::object state = is_text(kind, kNodeEditor) ? py::object(editor_state(area.attr("spaces").attr("active")))
                                             : py::object(py::none());
    py::object window = context.attr("window");
    py::object previous_scene = window.attr("scene");
    py::object previous_layer = window.attr("view_layer");
    py::tuple borrowed =
        py::make_tuple(area, kind, area.attr("ui_type"), state, window, previous_scene, previous_layer);

    py::object nodes = tree.attr("nodes");
    py::object previous = nodes.attr("active");
    py::list selected;
    for (py::handle each : nodes)
        if (truthy(each.attr("select"))) selected.append(each);

    // The Viewer alone selected and active, evaluated by the host's operator
    // inside the borrowed editor.
    auto evaluate = [&] {
        set_if_changed(window, "scene", scene);
        set_if_changed(area, "type", py::str(kNodeEditor));
        py::object space = area.attr("spaces").attr("active");
        set_if_changed(space, "tree_type", py::str(kCompositorTree));
        py::object override =
            context.attr("temp_override")("window"_a = window, "area"_a = area, "region"_a = main_region(area));
        qm::with_block(override, [&] {
            space.attr("pin") = true;
            space.attr("show_backdrop") = true;
            py::object path = space.attr("path");
            path.attr("clear")();
            path.attr("start")(tree);
            for (py::handle each : nodes) each.attr("select") = py::bool_(equal(each, node));
            nodes.attr("active") = node;
            tree.attr("update_tag")();
            py::object result = global("bpy").attr("ops").attr("node").attr("activate_viewer")();
            const int finished = PySequence_Contains(result.ptr(), py::str("FINISHED").ptr());
            if (finished < 0) throw py::error_already_set();
            if (finished == 0) refuse(kNotEvaluated);
            area.attr("tag_redraw")();
        });
    };
    // On success the editor stays borrowed; the selection and the active
    // node come back on every way out.
    qm::finally([&] { qm::undo_on_error(evaluate, [&] { global("restore_editor")(borrowed); }); },
                [&] {
                    for (py::handle each : nodes) each.attr("select") = py::bool_(contains(selected, each));
                    nodes.attr("active") = previous;
                });
    return borrowed;
}

void restore_editor(py::object borrowed) {
    if (!truthy(borrowed)) return;
    std::vector<py::object> members = qm::unpack_exactly(borrowed, 7);
    const py::object &area = members[0], &kind = members[1], &ui = members[2], &state = members[3];
    const py::object &window = members[4], &scene = members[5], &view_layer = members[6];
    try {
        if (contains(global("bpy").attr("data").attr("scenes"), scene)) {
            set_if_changed(window, "scene", scene);
            if (contains(scene.attr("view_layers"), view_layer)) set_if_changed(window, "view_layer", view_layer);
        }
        area.attr("type") = kind;
        area.attr("ui_type") = ui;
        if (!state.is_none()) {
            std::vector<py::object> recorded = qm::unpack_exactly(state, 3);
            py::object space = area.attr("spaces").attr("active");
            py::object path = space.attr("path");
            path.attr("clear")();
            bool first = true;
            for (py::handle each : recorded[1]) {
                path.attr(first ? "start" : "append")(each);
                first = false;
            }
            space.attr("pin") = recorded[0];
            space.attr("show_backdrop") = recorded[2];
        }
    } catch (py::error_already_set& e) {
        // A window, area or tree freed meanwhile ends the restoration.
        if (qm::error_is(e, {PyExc_TypeError, PyExc_ReferenceError, PyExc_RuntimeError, PyExc_AttributeError}))
            return;
        throw;
    }
}

py::object snapshot_viewer(py::object name, py::object pixels, py::object node_name, py::object binding) {
    check_name(node_name, "The Viewer node name");
    if (!qm::utf8_of(node_name)) throw py::value_error("The Viewer node name cannot be stored: it is not valid text");
    py::object image = qm::import_name("quillmere2.core.output_grab", "snapshot")(name, pixels);
    // A snapshot that could not be finished is no snapshot: the image goes,
    // with the history record it was made with.
    auto discard = [&] {
        py::object drop_history =
            qm::attr_or(py::module_::import("quillmere2.core.history"), "drop_image", py::none());
        if (!drop_history.is_none()) drop_history(image);
        global("bpy").attr("data").attr("images").attr("remove")(image);
    };
    auto finish = [&] {
        if (truthy(binding)) {
            std::vector<py::object> role =
                qm::unpack_exactly(qm::import_name("quillmere2.core.feed_semantics", "role")(binding), 2);
            qm::import_name("quillmere2.core.feed_semantics", "configure_image")(image, role[0], role[1]);
        }
        keep_through_reloads(image);
        image.attr("use_fake_user") = true;
        image.attr("pack")();
        image[py::str("_qm_viewer_snapshot")] = true;
        image[py::str("_qm_viewer_node")] = node_name;
    };
    qm::undo_on_error(finish, discard);
    return image;
}

void define_viewer(py::module_& m) {
    m.def("snapshot_viewer", &snapshot_viewer, py::arg("name"), py::arg("pixels"), py::arg("node_name") = "",
          py::arg("binding") = py::none(),
          "A packed Viewer snapshot image of a pixel array, marked with the Viewer node's name.");
    m.def("activate_viewer", &activate_viewer, py::arg("context"), py::arg("name"), py::arg("scene") = py::none(),
          py::arg("tree") = py::none(),
          "Evaluate a named Viewer in a Compositor editor of the screen; the record restore_editor takes.");
    m.def("restore_editor", &restore_editor, py::arg("borrowed"),
          "Put back the editor, window scene and view layer recorded by activate_viewer.");
}

}  // namespace qm::pass_binding
