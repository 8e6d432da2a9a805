// A record back to live host objects, the context it is composed in, and
// one reduced preview published into the document's composite image on the
// GPU, without reading pixels back.
#include "interactive.hpp"

#include "qm_alpha.hpp"

#include <string>

namespace qm::live {

using namespace pybind11::literals;

namespace {

bool is_type(py::handle host_object, const char* type) { return qm::is_text(host_object.attr("type"), type); }

bool window_is_open(const py::object& window) {
    for (py::handle manager : py::iter(bpy().attr("data").attr("window_managers")))
        for (py::handle open : py::iter(manager.attr("windows")))
            if (qm::equal(open, window)) return true;
    return false;
}

// The Image Editor of the window that shows `image`, else the window's first
// area, or None for a screen without areas.
py::object area_for(const py::object& window, const py::object& image) {
    py::object first = py::none();
    for (py::handle area : py::iter(window.attr("screen").attr("areas"))) {
        if (first.is_none()) first = py::reinterpret_borrow<py::object>(area);
        if (!is_type(area, "IMAGE_EDITOR")) continue;
        py::object space = area.attr("spaces").attr("active");
        if (qm::equal(qm::attr_or(space, "image", py::none()), image)) return py::reinterpret_borrow<py::object>(area);
    }
    return first;
}

py::object window_region(const py::object& area) {
    for (py::handle region : py::iter(area.attr("regions")))
        if (is_type(region, "WINDOW")) return py::reinterpret_borrow<py::object>(region);
    return py::none();
}

// The composite image is about to show premultiplied texels: it is marked
// "PREMUL", and the pixels it holds are stored premultiplied, so that the
// mark and the buffer agree (the host may reinterpret or reload the buffer
// when the mark changes, so the pixels are taken before and written after).
void mark_premultiplied(const py::object& image) {
    if (qm::is_text(image.attr("alpha_mode"), "PREMUL")) return;
    py::object utils = py::module_::import("quillmere2.core.utils");
    py::object held = utils.attr("image_to_np")(image);
    image.attr("alpha_mode") = "PREMUL";
    if (!held.is_none()) utils.attr("np_to_image")(image, qm::premultiplied_copy(held, "The composite's pixels"));
}

}  // namespace

py::object resolve(py::object entry) {
    py::object scene = entry[py::str("scene")];
    py::object window = entry[py::str("window")];
    if (!window_is_open(window)) return py::none();
    if (!qm::equal(window.attr("scene"), scene)) return py::none();
    py::object group = qm::attr_or(scene, "quillmere", py::none());
    if (group.is_none() || !qm::truthy(group.attr("auto_composite"))) return py::none();

    py::object uid = entry[py::str("uid")];
    py::object document = py::none();
    for (py::handle item : py::iter(group.attr("documents"))) {
        if (qm::equal(item.attr("uid"), uid)) {
            document = py::reinterpret_borrow<py::object>(item);
            break;
        }
    }
    if (document.is_none()) return py::none();
    py::object image = document.attr("composite");
    if (image.is_none()) return py::none();

    py::object area = area_for(window, image);
    py::object region = py::none();
    if (!area.is_none()) region = window_region(area);
    return py::make_tuple(scene, document, window, area, region);
}

py::object override_context(py::object window, py::object area, py::object region) {
    py::dict members;
    members["window"] = window;
    if (!area.is_none()) members["area"] = area;
    if (!region.is_none()) members["region"] = region;
    return bpy().attr("context").attr("temp_override")(**members);
}

py::object preview(py::object scene, py::object document, py::object window) {
    py::object factor = qm::global("preview_scale")(document.attr("width"), document.attr("height"));
    py::object off = runner("gpu_composite")("scene"_a = scene, "document"_a = document, "interactive"_a = true,
                                             "preview_scale"_a = factor);
    if (!off.is_none()) {
        // A smaller preview is smoothed as it is stretched over the image.
        if (!qm::equal(off.attr("width"), document.attr("width")) ||
            !qm::equal(off.attr("height"), document.attr("height")))
            off.attr("texture_color").attr("filter_mode")(true);
        py::object image = document.attr("composite");
        mark_premultiplied(image);
        qm::import_name("quillmere2.gpu.offscreen", "publish_texture")(off, image);
        for (py::handle area : py::iter(window.attr("screen").attr("areas"))) {
            py::object type = area.attr("type");
            bool redraw = qm::is_text(type, "IMAGE_EDITOR");
            if (!redraw && qm::truthy(scene.attr("quillmere").attr("live_texture")))
                redraw = qm::is_text(type, "VIEW_3D") || qm::is_text(type, "NODE_EDITOR");
            if (redraw) area.attr("tag_redraw")();
        }
    }
    py::object state = runner("_state")(scene, document)[py::int_(1)];
    return state.attr("get")("lut_pending", false);
}

}  // namespace qm::live
