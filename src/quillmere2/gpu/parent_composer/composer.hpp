// Layer styles composed on the GPU: the parts of quillmere2.gpu.parent_composer
// shared between its source files.
#pragma once

#include "qm_instance.hpp"
#include "qm_py.hpp"
#include "qm_style.hpp"

#include <array>
#include <vector>

namespace qm::composer {

namespace py = pybind11;

// Module state, set once when the module initialises.
struct Tables {
    py::handle loads;  // json.loads
    py::handle dumps;  // json.dumps
    py::handle paint, bounds, reduce, finish, filter_finish;  // shader texts of the passes
    py::handle accumulate, cover, stroke_finish;
};
extern Tables tables;

// The one message of the style composition.
constexpr const char* kUnsupported = "Unsupported QuillMere effect definition";

// Modules and services the passes use, looked up when an operation runs.
py::object coverage_attr(const char* name);  // of quillmere2.gpu.coverage_fields
py::object dummy_texture();                  // the placeholder texture

// ---------------------------------------------------------------------------
// Style definitions (records.cpp)

// One enabled effect of a definition: its kind (the record's key) and its
// parameters (a dict).
struct Effect {
    py::object kind;
    py::object params;
};

bool supported(py::handle value);

// The enabled effects of a decoded definition, nested lists read in order;
// ValueError kUnsupported for a definition `supported` refuses.
std::vector<Effect> effect_list(py::handle value);

// The decoded definition text of a style step.
py::object decode(py::handle definition);

bool contains(py::handle text, const char* part);

// A flag the passes receive as 0.0 or 1.0: whether the number is not zero,
// the conversion's error for what is no number.
bool number_flag(py::handle value);

// A common opacity: 1.0 when missing, limited to 0..1 with NaN as 0.
double effect_opacity(py::handle params);

// Two affine rows of four numbers, as the VEC4 uniforms receive them.
using Rows = std::array<std::array<double, 4>, 2>;
Rows rows_of(py::handle value, const char* what);
py::tuple row_value(const std::array<double, 4>& row);

// The fields of a style step, read and checked before anything is drawn;
// opacities are limited to 0..1 with NaN as 0.
struct Step {
    py::object tex;
    py::object mask_tex, clip_tex, clip_mask_tex, effect_mask_tex;  // None when absent
    bool invert_mask = false, clip_invert_mask = false, effect_invert_mask = false;
    Rows clip_rows{};
    double clip_opacity = 1.0, opacity = 1.0, effect_opacity = 1.0;
    long long host_mode = 0;
};

// The fields `apply` reads besides the definition.
Step read_step(py::handle draw);

// ValueError when `target` is `source` or shares a texture with it or with
// one of `textures`: a pass would read the texture it writes.
void check_target(py::handle source, py::handle target, std::initializer_list<py::handle> textures);

void define_records(py::module_& m);

// ---------------------------------------------------------------------------
// Passes

// The lookup texture of the effect's gradient table, or None (paint.cpp).
py::object gradient_texture(py::handle params);

void paint(const PassRunner& pass, py::handle base, py::handle target, py::handle alpha, py::handle maps,
           py::handle kind, py::handle params, bool interior, py::handle bounds, bool full);

void stroke_exterior(const PassRunner& pass, py::handle base, py::handle target, py::handle alpha,
                     const std::vector<py::object>& strokes, py::handle arena, py::handle bounds);

py::object alpha_bounds(const PassRunner& pass, py::handle alpha, py::handle arena);

// One style step composed from `source` into `target` (compose.cpp).
void compose(py::handle source, py::handle target, const Step& step, const std::vector<Effect>& effects);

void define_paint(py::module_& m);
void define_strokes(py::module_& m);
void define_bounds(py::module_& m);
void define_compose(py::module_& m);

}  // namespace qm::composer
