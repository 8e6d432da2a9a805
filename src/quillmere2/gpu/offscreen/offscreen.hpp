// The offscreen buffer pool and the readback and publishing passes of
// quillmere2.gpu.offscreen, shared between the module's source files.
#pragma once

#include "qm_py.hpp"

#include <utility>

namespace qm::offscreen {

namespace py = pybind11;

// Module state, set once when the module initialises.
struct Tables {
    py::handle owners;  // id(buffer) -> owner key of the window that made it
    py::handle pool;    // (owner, w, h) -> idle buffers, most recently returned last
    py::handle pairs;   // (owner, w, h) -> [first, second], least recently used first
};
extern Tables tables;

// A size a buffer or readback is asked for: whole numbers of pixels from 1
// up, as ints (which key and make buffers like the numbers given); a
// TypeError or ValueError naming `function` otherwise.
std::pair<py::int_, py::int_> checked_size(py::handle w, py::handle h, const char* function);

py::int_ owner_key();
py::set live_owners();
void dispose(py::handle off);
py::object acquire_offscreen(py::object w, py::object h);
void release_offscreen(py::object off, py::object w, py::object h);
py::list get_offscreens(py::object w, py::object h);
void prune_closed_windows();
void clear();

py::object read_offscreen(py::object off, py::object w, py::object h);
py::tuple publish_program();
void publish_texture(py::object off, py::object image);
py::object read_premultiplied(py::object off, py::object w, py::object h);

}  // namespace qm::offscreen
