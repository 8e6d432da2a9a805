// quillmere2.ui.pointer_gate: whether a pointer event lies over the Image
// Editor's canvas, inside its main region and not over one of the control
// regions (headers, toolbar, sidebar, redo panel) shown over or beside it.
//
// Reads only the host objects it is given; imports nothing and keeps no state.
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <cstring>
#include <string>

namespace {

namespace py = pybind11;

// The control regions that lie over or beside the canvas, and the property
// of the editor space that says whether the space shows each; a region
// without a property counts as shown whenever it is larger than a pixel.
struct ControlRegion {
    const char* type;
    const char* shown_by;  // nullptr: no property
};

constexpr ControlRegion kControls[] = {
    {"HEADER", nullptr},
    {"TOOL_HEADER", "show_region_tool_header"},
    {"UI", "show_region_ui"},
    {"TOOLS", "show_region_toolbar"},
    {"HUD", nullptr},
};

// The control region entry of a region type, or nullptr for another type.
const ControlRegion* control_of(py::handle region_type) {
    for (const ControlRegion& control : kControls)
        if (qm::is_text(region_type, control.type)) return &control;
    return nullptr;
}

double coordinate(py::handle obj, const char* name, const char* what) {
    return qm::real_number(obj.attr(name), what);
}

// The pointer inside the region's rectangle: lower edges inside, upper edges
// outside (NaN anywhere is outside).
bool inside(py::handle region, double x, double y) {
    const double left = coordinate(region, "x", "A region's x");
    if (!(left <= x && x < left + coordinate(region, "width", "A region's width"))) return false;
    const double bottom = coordinate(region, "y", "A region's y");
    return bottom <= y && y < bottom + coordinate(region, "height", "A region's height");
}

bool pointer_on_canvas(py::object context, py::object event, py::object region, py::object area) {
    // An event handled in a header or side region is never a canvas event.
    py::object handled_in = qm::attr_or(context, "region", py::none());
    if (!handled_in.is_none() && !qm::is_text(handled_in.attr("type"), "WINDOW")) return false;

    if (area.is_none()) area = context.attr("area");
    if (area.is_none() || !qm::is_text(area.attr("type"), "IMAGE_EDITOR")) return false;

    if (region.is_none()) {
        for (py::handle candidate : area.attr("regions")) {
            if (qm::is_text(candidate.attr("type"), "WINDOW")) {
                region = py::reinterpret_borrow<py::object>(candidate);
                break;
            }
        }
    }
    if (region.is_none() || !qm::is_text(region.attr("type"), "WINDOW")) return false;

    const double x = qm::real_number(event.attr("mouse_x"), "An event's mouse_x");
    const double y = qm::real_number(event.attr("mouse_y"), "An event's mouse_y");
    if (!inside(region, x, y)) return false;

    py::object space = area.attr("spaces").attr("active");
    for (py::handle control : area.attr("regions")) {
        const ControlRegion* kind = control_of(control.attr("type"));
        if (kind == nullptr) continue;
        // A space without the property, or no space, shows the region.
        if (kind->shown_by != nullptr && !qm::truthy(qm::attr_or(space, kind->shown_by, py::bool_(true))))
            continue;
        if (coordinate(control, "width", "A region's width") > 1 &&
            coordinate(control, "height", "A region's height") > 1 && inside(control, x, y))
            return false;
    }
    return true;
}

void fill(py::module_& m) {
    m.def("pointer_on_canvas", &pointer_on_canvas, py::arg("context"), py::arg("event"),
          py::arg("region") = py::none(), py::arg("area") = py::none());
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
