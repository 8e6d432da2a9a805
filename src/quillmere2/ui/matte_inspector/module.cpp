// quillmere2.ui.matte_inspector: per Image Editor, the mask of one layer
// shown as an opaque grey image over the canvas, in place of the document.
//
// `_views` maps an editor (the address of its space) to the document and the
// layer it inspects, by their uids only: the table keeps no host object
// alive, and the layer is found again on every use. An entry that no longer
// fits its editor (another document shown, the layer or its mask gone) is
// dropped the first time it is resolved.
//
// The functions look up one another, `_views`, `gpu` and `tag_image_editors`
// as module attributes at every call, as module-level Python functions find
// their globals. The drawing's helpers are imported only once an inspection
// is found, so an editor without one costs a table look-up.
#include "matte_inspector_glsl.hpp"
#include "qm_gpu.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using qm::is_text;
using qm::item;
py::handle g_resolve;  // the module's own `resolve`, as `fill` defined it

// Names looked up on every redraw of every editor, made once.
struct Names {
    py::handle views, resolve, space_data, as_pointer;
} g_names;

py::handle name(const char* text) {
    PyObject* made = PyUnicode_InternFromString(text);
    if (made == nullptr) throw py::error_already_set();
    return made;  // kept for the life of the process
}

py::object get(py::handle obj, py::handle attribute) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), attribute.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// `space.as_pointer()`, the key of an editor's inspection.
py::object address_of(py::handle space) {
    PyObject* key = PyObject_CallMethodNoArgs(space.ptr(), g_names.as_pointer.ptr());
    if (key == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(key);
}

// ---------------------------------------------------------------------------
// The inspection table

// `views.get(key)`; a plain dict is asked directly (the common case, on
// every redraw of every editor).
py::object entry_of(const py::object& views, const py::object& key) {
    if (!PyDict_CheckExact(views.ptr())) return views.attr("get")(key);
    PyObject* entry = PyDict_GetItemWithError(views.ptr(), key.ptr());  // borrowed
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return entry == nullptr ? py::none() : py::reinterpret_borrow<py::object>(entry);
}

py::object resolve(py::object space, py::object dc) {
    py::object views = get(qm::this_module(), g_names.views);
    py::object key = address_of(space);
    py::object entry = entry_of(views, key);
    if (entry.is_none()) return py::none();
    std::vector<py::object> uids = qm::unpack(entry, 2, "An inspection (document uid, layer uid)");
    if (qm::equal(uids[0], dc.attr("uid"))) {
        for (py::handle layer : py::iter(dc.attr("layers"))) {
            if (!qm::equal(layer.attr("uid"), uids[1])) continue;
            if (!layer.attr("mask").is_none()) return py::reinterpret_borrow<py::object>(layer);
            break;
        }
    }
    views.attr("pop")(key, py::none());
    return py::none();
}

void show(py::object space, py::object dc, py::object layer) {
    py::tuple entry = py::make_tuple(dc.attr("uid"), layer.attr("uid"));
    py::object views = qm::global("_views");
    py::object key = address_of(space);
    if (PyObject_SetItem(views.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    qm::global("tag_image_editors")();
}

void hide(py::object space) {
    py::object views = qm::global("_views");
    views.attr("pop")(address_of(space), py::none());
    qm::global("tag_image_editors")();
}

void toggle(py::object space, py::object dc, py::object layer) {
    if (qm::equal(qm::global("resolve")(space, dc), layer))
        qm::global("hide")(space);
    else
        qm::global("show")(space, dc, layer);
}

void clear() { qm::global("_views").attr("clear")(); }

// ---------------------------------------------------------------------------
// Drawing

// Where the layer's image lies on the canvas: the rows that take canvas UV
// to the UV of the layer's image. Groups, adjustments and layers without an
// image lay their mask over the whole canvas.
py::object layer_rows(py::object layer, py::object dc, py::object inverse_uv_rows, py::object identity) {
    py::object image = layer.attr("image");
    if (image.is_none()) return identity;
    py::object kind = layer.attr("layer_type");
    if (is_text(kind, "GROUP") || is_text(kind, "ADJUST")) return identity;
    py::object size = image.attr("size");
    return inverse_uv_rows(layer, dc.attr("width"), dc.attr("height"), item(size, 0), item(size, 1));
}

bool draw(py::object context, py::object region, py::object dc) {
    // The module's own `resolve` runs here directly; a replacement is called.
    py::object find = get(qm::this_module(), g_names.resolve);
    py::object space = get(context, g_names.space_data);
    py::object layer = find.ptr() == g_resolve.ptr() ? resolve(space, dc) : find(space, dc);
    if (layer.is_none()) return false;

    py::object texture_for_image = qm::import_name("quillmere2.gpu.upload_cache", "texture_for_image");
    py::object program = qm::import_name("quillmere2.gpu.marquee_field", "program");
    py::object inverse_uv_rows = qm::import_name("quillmere2.gpu.transform", "inverse_uv_rows");
    py::object identity = qm::import_name("quillmere2.gpu.transform", "IDENTITY_ROWS");

    py::object texture = texture_for_image(layer.attr("mask"));
    if (texture.is_none()) return false;  // the inspection stays for the next redraw
    py::object rows = layer_rows(layer, dc, inverse_uv_rows, identity);

    py::list samplers;
    samplers.append("mask_tex");
    py::list parameters;
    for (auto [kind, name] : {std::pair{"VEC4", "row0"}, {"VEC4", "row1"}, {"VEC4", "view_rect"},
                              {"VEC2", "viewport_size"}, {"VEC2", "origin"}})
        parameters.append(py::make_tuple(kind, name));
    std::vector<py::object> made =
        qm::unpack(program(qm::glsl::mask_frag, samplers, parameters), 2, "A pass program (shader, quad)");
    py::object shader = made[0], quad = made[1];

    py::object view2d = region.attr("view2d");
    std::vector<py::object> lo = qm::unpack(view2d.attr("region_to_view")(0, 0), 2, "A view position");
    std::vector<py::object> hi = qm::unpack(
        view2d.attr("region_to_view")(region.attr("width"), region.attr("height")), 2, "A view position");

    py::object state = qm::global("gpu").attr("state");
    qm::with_blend_and_depth(state, "NONE", "NONE", [&] {
        shader.attr("bind")();
        shader.attr("uniform_sampler")("mask_tex", texture);
        shader.attr("uniform_float")("row0", item(rows, 0));
        shader.attr("uniform_float")("row1", item(rows, 1));
        shader.attr("uniform_float")("view_rect", py::make_tuple(lo[0], lo[1], hi[0] - lo[0], hi[1] - lo[1]));
        shader.attr("uniform_float")("viewport_size", py::make_tuple(region.attr("width"), region.attr("height")));
        py::object viewport = state.attr("viewport_get")();
        shader.attr("uniform_float")("origin", py::make_tuple(item(viewport, 0), item(viewport, 1)));
        quad.attr("draw")(shader);
    });
    return true;
}

void fill(py::module_& m) {
    g_names = {name("_views"), name("resolve"), name("space_data"), name("as_pointer")};
    m.attr("gpu") = py::module_::import("gpu");
    m.attr("tag_image_editors") = qm::import_name("quillmere2.core.utils", "tag_image_editors");
    m.attr("_views") = py::dict();

    m.def("resolve", &resolve, "The layer whose mask this editor inspects in the document, or None.",
          py::arg("space"), py::arg("dc"));
    g_resolve = qm::keep(m.attr("resolve"));
    m.def("show", &show, "Inspect the layer's mask in this editor.", py::arg("space"), py::arg("dc"),
          py::arg("layer"));
    m.def("hide", &hide, "End this editor's mask inspection.", py::arg("space"));
    m.def("toggle", &toggle, "Inspect the layer's mask in this editor, or end that inspection.",
          py::arg("space"), py::arg("dc"), py::arg("layer"));
    m.def("clear", &clear, "Forget every editor's mask inspection.");
    m.def("draw", &draw, "Draw the mask this editor inspects over its canvas; whether it drew.",
          py::arg("context"), py::arg("region"), py::arg("dc"));
}

}  // namespace

QM_DEFINE_MODULE(fill, "Per-editor inspection of a layer mask, drawn as grey over the canvas.")
