// Layer alpha bounds: the box of the layer's visible texels, reduced on the
// GPU into a 1 x 1 texture that the gradient passes read, never read back.
#include "composer.hpp"
#include "qm_array.hpp"

namespace qm::composer {

py::object alpha_bounds(const PassRunner& pass, py::handle alpha, py::handle arena) {
    py::object surface_type = coverage_attr("Surface");
    py::object current = arena.attr("hold")("RGBA32F");
    py::dict samplers;
    samplers["image"] = alpha.attr("texture_color");
    pass("fx_bounds", current, tables.bounds, samplers, py::dict(), py::dict());
    for (;;) {
        const long long width = whole_number(current.attr("width"), "A bounds level's width", 1, 1LL << 40);
        const long long height = whole_number(current.attr("height"), "A bounds level's height", 1, 1LL << 40);
        if (width == 1 && height == 1) break;
        // Each level is made for this reduction alone; the one before is
        // released with its last reference (the first stays with the arena).
        py::object next = surface_type((width + 1) / 2, (height + 1) / 2, "RGBA32F");
        py::dict level;
        level["image"] = current.attr("texture_color");
        pass("fx_reduce", next, tables.reduce, level, py::dict(), py::dict());
        current = next;
    }
    return current.attr("texture_color");
}

void define_bounds(py::module_& m) {
    m.def(
        "_bounds", [](py::object alpha, py::object arena) { return alpha_bounds(PassRunner(), alpha, arena); },
        py::arg("alpha"), py::arg("arena"), "A 1x1 texture holding the box of the layer's visible texels.");
}

}  // namespace qm::composer
