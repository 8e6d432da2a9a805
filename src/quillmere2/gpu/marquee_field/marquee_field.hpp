// Shared parts of quillmere2.gpu.marquee_field: the mask surface, the pass
// program cache and the full-screen pass runner that every operation and
// mask source is built from.
#pragma once

#include "qm_instance.hpp"
#include "qm_module.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace qm::marquee {

namespace py = pybind11;

// Largest side of a mask, the system's side limit for images.
constexpr long long kMaxSide = 16384;

// A selection mask on the GPU: an R16F texture of width x height texels
// with a framebuffer that renders into it. The sizes are checked whole
// numbers, so passes and reads trust them.
struct Surface : qm::Checked {
    py::object width, height, texture, framebuffer;
    long long w = 0, h = 0;

    py::object read() const;
};

// The module's attributes `gpu`, `np` and `batch_for_shader` are looked up
// when used (`qm::global`).
// `_programs`: (body, sampler names, (kind, name) pairs) -> (shader, batch).
extern py::handle g_programs;

// A side of a mask, a whole number from 1 to kMaxSide.
long long side_of(py::handle value, const char* what);
// Text that encodes as UTF-8 (TypeError for other objects, ValueError for
// lone surrogates).
py::str text_of(py::handle value, const std::string& what);

// A new mask surface as a Python object: undefined texels without pixels,
// else the values of `pixels` (any real array-like of width * height values,
// row-major, bottom row first).
py::object make_surface(py::handle width, py::handle height, py::handle pixels);
// The surface behind `obj`, or TypeError naming `what`.
const Surface& surface_of(py::handle obj, const char* what);

struct PassTexture {
    py::str name;
    py::object texture;
};

struct PassParameter {
    py::str kind, name;
    py::object value;
};

// The cached (shader, batch) of a body with its sampler names and its
// (kind, name) pairs, built on first use.
py::tuple cached_program(const py::str& body, const py::tuple& samplers, const py::tuple& pairs);
// One full-screen pass of `body` into a new w x h surface; the host's blend
// mode, depth test, viewport and scissor box are put back afterwards.
py::object run_pass(long long w, long long h, const py::str& body, const std::vector<PassTexture>& textures,
                    const std::vector<PassParameter>& parameters);

void define_surface(py::module_& m);
void define_passes(py::module_& m);
void define_operations(py::module_& m);
void define_polygon(py::module_& m);
void define_sample(py::module_& m);
void define_filters(py::module_& m);
void define_from_image(py::module_& m);

}  // namespace qm::marquee
