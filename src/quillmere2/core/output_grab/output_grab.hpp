// Render results and their capture: which images are render output, the
// pixels of a render result or Viewer image (through a temporary OpenEXR
// file, the image's own buffer or a GPU readback), and the render-slot
// choices of a document opened from a result. Shared between the module's
// source files.
#pragma once

#include "qm_module.hpp"

#include <pybind11/pybind11.h>

namespace qm::output_grab {

namespace py = pybind11;

// The module's namespace holds the names it binds at import (bpy, os,
// tempfile, ...) and its state (_slot_cache, _shader, _batch); the
// operations look them up there when they run (`qm::global`), as module
// globals are.

// Sentences for the user.
inline constexpr const char* kUnavailable =
    "Render/Viewer result is unavailable; render or evaluate the compositor first";
inline constexpr const char* kSlotUnavailable = "The selected render slot is unavailable";
inline constexpr const char* kTooLarge = "Result is too large for the current capture memory budget";
inline constexpr const char* kEmpty =
    "Selected render slot/result is empty; finish a render or evaluate the Viewer first";
inline constexpr const char* kNoPixelData = "The selected result has no pixel data";
inline constexpr const char* kViewFilesMissing = "The saved render view files could not be found";
inline constexpr const char* kGpuRefused = "GPU result capture is unavailable during rendering";
inline constexpr const char* kGpuEmpty = "Blender returned an empty GPU result texture";

// A RuntimeError carrying one sentence for the user.
[[noreturn]] void refuse(const char* sentence);

// True for the host image types that are render output ("RENDER_RESULT",
// "COMPOSITING").
bool is_transient(py::handle type);

// True when the image holds premultiplied colour: render output, or an
// image whose alpha mode says so. Every capture path returns straight
// colour for these.
bool holds_premultiplied(py::handle image);

// A new packed float32 copy of an (h, w, 4) float32 pixel array (any
// strides), straightened when `unpremultiply`; ValueError or TypeError for
// anything else.
py::object pixel_copy(py::handle pixels, bool unpremultiply);

// Capture (capture.cpp).
py::bool_ is_result(py::object image);
py::object result_source(py::object dc);
py::object exr_pixels(py::object image, py::object scene);
py::object capture_pixels(py::object image, py::object slot, py::object scene);

// GPU readback (gpu_readback.cpp).
py::object gpu_pixels(py::object image);
// The type of the readback's refusal of a texture over the capture budget: a
// RuntimeError subclass (message kTooLarge), so that the capture does not
// answer it by writing the same oversized image to a file instead.
void make_too_large_texture_error();
py::handle too_large_texture_error();

// Opening a result as a document (open_result.cpp).
py::object snapshot(py::object name, py::object pixels);
py::tuple binding_for_result(py::object image, py::object scene);
py::object open_result(py::object context, py::object image);

// Render-slot choices (slots.cpp).
py::object slot_items(py::object self, py::object context);
py::int_ slot_get(py::object self);
void slot_set(py::object self, py::object value);

}  // namespace qm::output_grab
