// quillmere2.compositor.overlay: the Image Editor draw callbacks that show a
// document's live GPU composite while it is edited, without reading pixels
// back.
//
// - `publish_native_canvas` runs before the host draws the image and copies
//   the runner's latest offscreen composite into the composite image's own
//   GPU texture; the host then draws the image as always.
// - `draw_composite_overlay` draws that offscreen itself over the editor's
//   main region, over the theme's transparency checkerboard, unless the
//   editor inspects a layer mask, which then takes the composite's place.
// - `draw_mask_inspection` draws the mask inspection alone, for editors on
//   the native path.
//
// The first failure of either composite path sets `_failed`, which switches
// both off for the rest of the session; the mask inspection keeps drawing.
// On a host whose Image Editor does not draw a published texture, the native
// path reports that once and hands the document to the overlay path.
// The callbacks find the context through the module's `bpy`, and read their
// helpers and `_failed` as module attributes at every call, as module-level
// Python functions find their globals; siblings and outside modules are
// imported inside the calls.
#include "canvas_rect.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"

#include <exception>
#include <optional>
#include <vector>

namespace {

namespace py = pybind11;
using qm::is_text;
using qm::item;
py::handle g_texture_corners;  // "texco" of the quad's corners, in drawing order

bool gpu_allowed() { return qm::truthy(qm::import_name("quillmere2.core.gpu_lockout", "gpu_allowed")()); }

bool failed() { return qm::truthy(qm::global("_failed")); }

// Runs `body`; an error of the ordinary kind (any Exception) is not raised
// further but handed to `handle`. Interrupts and exits pass unchanged.
template <class Body, class Handler>
void guarded(Body&& body, Handler&& handle) {
    try {
        body();
    } catch (...) {
        py::error_already_set error = qm::as_python_error(std::current_exception());
        if (!error.matches(PyExc_Exception)) throw error;
        handle(error);
    }
}

// The editor's main region when the context is a redraw of an Image
// Editor's "WINDOW" region, else None.
py::object editor_region(const py::object& context) {
    py::object area = context.attr("area");
    if (area.is_none() || !is_text(area.attr("type"), "IMAGE_EDITOR")) return py::none();
    py::object region = context.attr("region");
    if (region.is_none() || !is_text(region.attr("type"), "WINDOW")) return py::none();
    return region;
}

// The document whose composite image this editor shows, or None: none for
// an editor that shows no image (also when the document has no composite
// either), or one that shows a document's original render for comparison.
py::object shown_document(const py::object& context) {
    py::object dc = qm::global("qm_doc")(context);
    if (dc.is_none() || qm::truthy(dc.attr("render_compare"))) return py::none();
    py::object image = qm::attr_or(context.attr("space_data"), "image", py::none());
    if (image.is_none() || !qm::equal(image, dc.attr("composite"))) return py::none();
    return dc;
}

// What a draw callback draws over: the context, the Image Editor's region
// and the document whose composite it shows; nothing when the GPU may not
// be used now or the region shows no document's composite.
struct Shown {
    py::object context, region, dc;
};

std::optional<Shown> shown_in_editor() {
    if (!gpu_allowed()) return std::nullopt;
    py::object context = qm::global("bpy").attr("context");
    py::object region = editor_region(context);
    if (region.is_none()) return std::nullopt;
    py::object dc = shown_document(context);
    if (dc.is_none()) return std::nullopt;
    return Shown{context, region, dc};
}

// The runner's state of the document when it holds an offscreen composite,
// else None.
py::object runner_state(const py::object& context, const py::object& dc) {
    py::object states = qm::import_name("quillmere2.compositor.run", "_states");
    py::object key = qm::import_name("quillmere2.compositor.run", "_key");
    py::object st = states.attr("get")(key(context.attr("scene"), dc));
    if (!qm::truthy(st) || item(st, py::str("off")).is_none()) return py::none();
    return st;
}

// ---------------------------------------------------------------------------
// The native canvas path

// Whether the host's Image Editor draws an image from the image's own GPU
// texture, where a published composite shows. Blender 5.2's does; Blender
// 3.4's and 4.3's draw the image's pixels through textures of their own and
// never show it. The releases between those were not measured and are taken
// as not showing it: the overlay path shows the composite on every host.
bool editor_shows_published_textures() {
    py::object version = py::module_::import("bpy").attr("app").attr("version");
    return version >= py::make_tuple(5, 2, 0);
}

bool g_unshown_reported = false;  // the line for such a host is printed once

// The native path on a host that would not show it: the document's state
// no longer claims a live canvas, so the add-on draws it through the overlay
// path; `_failed` stays as it is, since that path works here.
void hand_over_to_overlay(const py::object& st) {
    if (PyObject_SetItem(st.ptr(), py::str("live_stroke").ptr(), Py_False) < 0) throw py::error_already_set();
    if (g_unshown_reported) return;
    g_unshown_reported = true;
    py::module_::import("builtins").attr("print")(
        "QuillMere: native canvas fallback: this Blender's Image Editor does not draw a published texture;"
        " the composite is drawn over the editor instead");
}

void publish_native_canvas() {
    if (!gpu_allowed()) return;
    py::object context = qm::global("bpy").attr("context");
    py::object region = editor_region(context);
    if (region.is_none() || failed()) return;
    py::object dc = shown_document(context);
    if (dc.is_none()) return;
    py::object st = runner_state(context, dc);
    if (st.is_none()) return;
    if (!editor_shows_published_textures()) {
        hand_over_to_overlay(st);
        return;
    }
    guarded(
        [&] {
            py::object publish = qm::import_name("quillmere2.gpu.offscreen", "publish_texture");
            publish(item(st, py::str("off")), dc.attr("composite"));
        },
        [&](const py::error_already_set& error) {
            qm::set_global("_failed", py::bool_(true));
            if (PyObject_SetItem(st.ptr(), py::str("live_stroke").ptr(), Py_False) < 0) throw py::error_already_set();
            qm::report_failure("native canvas fallback:", error);
        });
}

// ---------------------------------------------------------------------------
// The overlay canvas path

py::object matrix_product(const py::object& a, const py::object& b) {
    PyObject* product = PyNumber_MatrixMultiply(a.ptr(), b.ptr());
    if (product == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(product);
}

py::object first_three(const py::object& colour) {
    PyObject* part = PySequence_GetSlice(colour.ptr(), 0, 3);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

// Draws the runner's offscreen over the image's rectangle in the region with
// the display shader. A view that places the image nowhere (see
// `canvas_rect`) draws nothing and is no failure: an area being resized
// passes through such views.
void draw_composite(const py::object& context, const py::object& region, const py::object& st) {
    py::object view2d = region.attr("view2d");
    std::vector<py::object> lo = qm::unpack(view2d.attr("region_to_view")(0, 0), 2, "A view position");
    py::object width = region.attr("width"), height = region.attr("height");
    std::vector<py::object> hi = qm::unpack(view2d.attr("region_to_view")(width, height), 2, "A view position");
    qm::overlay::CanvasRect rect;
    if (!qm::overlay::canvas_rect(qm::float_of(width), qm::float_of(height), qm::float_of(lo[0]),
                                  qm::float_of(lo[1]), qm::float_of(hi[0]), qm::float_of(hi[1]), rect))
        return;

    py::object shader = qm::global("get_display_shader")();
    py::dict content;
    content["pos"] = py::make_tuple(py::make_tuple(rect.x0, rect.y0), py::make_tuple(rect.x1, rect.y0),
                                    py::make_tuple(rect.x0, rect.y1), py::make_tuple(rect.x1, rect.y1));
    content["texco"] = g_texture_corners;
    py::object batch = qm::global("batch_for_shader")(shader, "TRI_STRIP", content);

    py::object gpu = qm::global("gpu");
    py::object state = gpu.attr("state");
    state.attr("blend_set")("NONE");
    state.attr("depth_test_set")("NONE");
    shader.attr("bind")();
    py::object matrix = gpu.attr("matrix");
    shader.attr("uniform_float")("ModelViewProjectionMatrix",
                                 matrix_product(matrix.attr("get_projection_matrix")(),
                                                matrix.attr("get_model_view_matrix")()));
    shader.attr("uniform_sampler")("image", item(st, py::str("off")).attr("texture_color"));
    py::object theme = item(context.attr("preferences").attr("themes"), py::int_(0)).attr("user_interface");
    shader.attr("uniform_float")("checker_primary", first_three(theme.attr("transparent_checker_primary")));
    shader.attr("uniform_float")("checker_secondary", first_three(theme.attr("transparent_checker_secondary")));
    py::object size = py::reinterpret_steal<py::object>(PyNumber_Float(theme.attr("transparent_checker_size").ptr()));
    if (!size) throw py::error_already_set();
    // Python's max(1.0, size): squares of at least one pixel (and 1 for NaN).
    const double side = qm::float_of(size);
    shader.attr("uniform_float")("checker_size", side > 1.0 ? side : 1.0);
    batch.attr("draw")(shader);
}

void draw_composite_overlay() {
    const std::optional<Shown> shown = shown_in_editor();
    if (!shown) return;
    const py::object &context = shown->context, &region = shown->region, &dc = shown->dc;
    py::object inspector = py::module_::import("quillmere2.ui.matte_inspector");
    if (qm::truthy(inspector.attr("draw")(context, region, dc))) return;
    if (failed()) return;
    py::object st = runner_state(context, dc);
    if (st.is_none()) return;

    py::object state = qm::global("gpu").attr("state");
    py::object blend = state.attr("blend_get")();
    py::object depth = state.attr("depth_test_get")();
    qm::finally(
        [&] {
            guarded([&] { draw_composite(context, region, st); },
                    [&](const py::error_already_set& error) {
                        qm::set_global("_failed", py::bool_(true));
                        qm::report_failure("native preview fallback:", error);
                    });
        },
        [&] {
            state.attr("depth_test_set")(depth);
            state.attr("blend_set")(blend);
        });
}

// ---------------------------------------------------------------------------
// The mask inspection alone

void draw_mask_inspection() {
    const std::optional<Shown> shown = shown_in_editor();
    if (!shown) return;
    py::module_::import("quillmere2.ui.matte_inspector").attr("draw")(shown->context, shown->region, shown->dc);
}

void fill(py::module_& m) {
    m.attr("bpy") = py::module_::import("bpy");
    m.attr("gpu") = py::module_::import("gpu");
    m.attr("batch_for_shader") = qm::import_name("gpu_extras.batch", "batch_for_shader");
    m.attr("qm_doc") = qm::import_name("quillmere2.core.document", "qm_doc");
    m.attr("get_display_shader") = qm::import_name("quillmere2.gpu.shaders", "get_display_shader");
    m.attr("_failed") = py::bool_(false);
    g_texture_corners = qm::keep(py::make_tuple(py::make_tuple(0, 0), py::make_tuple(1, 0), py::make_tuple(0, 1),
                                                py::make_tuple(1, 1)));

    m.def("publish_native_canvas", &publish_native_canvas,
          "Draw callback: publish the live composite into the shown composite image's texture.");
    m.def("draw_composite_overlay", &draw_composite_overlay,
          "Draw callback: draw the live composite over the Image Editor region.");
    m.def("draw_mask_inspection", &draw_mask_inspection,
          "Draw callback: draw the mask this Image Editor inspects.");
}

}  // namespace

QM_DEFINE_MODULE(fill, "Image Editor draw callbacks that show the live GPU composite.")
