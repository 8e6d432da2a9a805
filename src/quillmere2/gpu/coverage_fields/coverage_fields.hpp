// Scratch surfaces, their shared pool and the composition arena; lookup and
// contour textures; distance and coverage maps: the parts of
// quillmere2.gpu.coverage_fields, shared between its source files.
#pragma once

#include "qm_instance.hpp"
#include "qm_py.hpp"
#include "qm_style.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qm::coverage {

namespace py = pybind11;

// Largest side of a surface or arena the module accepts: beyond any host's
// texture limit, and small enough for exact byte counts.
constexpr long long kMaxSide = 32768;

// Module state, set once when the module initialises.
struct Tables {
    py::handle pool;      // `_pool`: (owner, width, height, format) -> idle surfaces
    py::handle luts;      // `_luts`: (owner, key) -> lookup texture, least recently used first
    py::handle dumps;     // json.dumps
    py::handle input_key, output_key;  // "input", "output" of contour points
    py::handle seed, jump, map, shape, post;  // shader texts of the passes
    py::handle zero, stroke_maps, shape_copy;
};
extern Tables tables;

// ---------------------------------------------------------------------------
// Scratch surfaces (surfaces.cpp)

struct Surface : Checked {
    long long width = 0;
    long long height = 0;
    py::object owner;
    py::str format;
    long long nbytes = 0;
    py::object texture_color;
    py::object framebuffer;
};

// The owner key of the current window: its `as_pointer()`, 0 without one.
py::object current_owner();

// A whole-number side of a surface or arena, 1 to kMaxSide.
long long side_of(py::handle value, const char* what);

// The canonical name of a surface format and its bytes per texel; KeyError
// carrying `format` for anything else.
std::pair<py::str, long long> surface_format(py::handle format);

Surface& surface_of(py::handle obj);
py::object make_surface(py::handle width, py::handle height, py::handle format);
py::object take(py::handle width, py::handle height, py::handle format);
void put(py::handle surface);

// The width and height of a render target handed out by an arena, as the
// module reads them: whole numbers 0 to kMaxSide.
long long target_side(py::handle target, const char* name);

void define_surfaces(py::module_& m);

// ---------------------------------------------------------------------------
// Lookup and contour textures (lookup.cpp)

// A table of `rows` rows of `columns` (1 to 4) values, row by row.
struct Table {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<float> values;
};

// The texture cached for (current owner, key), made from `make()` on a miss.
py::object lut_texture(py::handle key, const std::function<Table()>& make);
py::object contour_texture(py::handle contour);

void define_lookup(py::module_& m);

// ---------------------------------------------------------------------------
// Passes (distance.cpp, coverage.cpp)

// A switch as the INT parameters of the passes receive it.
inline py::int_ flag(bool value) { return py::int_(value ? 1 : 0); }

struct DistanceOptions {
    bool inside = false;
    bool precise_mode = false;
    double grow = 0.0;
    double soft = 0.0;
    bool stroke = false;
    bool boundary = false;
    bool complement = false;
};

void distance_map(const PassRunner& pass, py::handle alpha, py::handle target, const DistanceOptions& options,
                  py::handle arena);

void define_distance(py::module_& m);
void define_coverage(py::module_& m);

}  // namespace qm::coverage
