// Capturing the pixels of a render result or Viewer image: the render slot
// switch, the capture budget before and after, and the three ways to the
// pixels (a temporary OpenEXR file, the image's own buffer, a GPU readback).
// Every way returns straight colour for images that hold premultiplied
// colour, so one image gives the same pixels whichever way it took.
#include "output_grab.hpp"

#include "capture_kernels.hpp"
#include "qm_array.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

namespace qm::output_grab {

using qm::equal;
using qm::truthy;

namespace {

py::object import(const char* module, const char* name) { return qm::import_name(module, name); }

// The image's declared (width, height).
std::pair<long long, long long> declared_size(const py::object& image) {
    py::object size = image.attr("size");
    return {qm::image_side(size[py::int_(0)], "The image width"),
            qm::image_side(size[py::int_(1)], "The image height")};
}

// The view file a single-layer save of `path` wrote for a render of several
// views, or a null object. Each view goes to a file of its own, with the
// owning scene's suffix of its view before the extension: the first view of
// the scene's order whose file exists is taken (enabled views first).
py::object view_file(const py::object& path, const py::object& scene) {
    py::object owner = import("quillmere2.core.scene_grab", "resolve_scene")(scene);
    py::object render = owner.attr("render");
    if (!truthy(qm::attr_or(render, "use_multiview", py::bool_(false)))) return py::object();
    py::object os_path = global("os").attr("path");
    py::tuple split = os_path.attr("splitext")(path);
    const py::object stem = split[0], extension = split[1];
    py::list enabled, others;
    for (py::handle view : render.attr("views")) (truthy(view.attr("use")) ? enabled : others).append(view);
    for (py::list* views : {&enabled, &others}) {
        for (py::handle view : *views) {
            py::object candidate = stem + py::object(view.attr("file_suffix")) + extension;
            if (truthy(os_path.attr("isfile")(candidate))) return candidate;
        }
    }
    return py::object();
}

// Saves the image to `path` (in the fresh `directory`) and returns the file
// that holds its pixels. A render of several views is written view by view:
// the host writes a file per view and then reports `path` as not saved, an
// error that stands only when no view file was written. Nothing written
// means the result was empty.
py::object save_single_layer(const py::object& save_result, const py::object& image, const py::object& path,
                             const py::object& directory, const py::object& scene) {
    try {
        save_result(image, path, scene);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        py::object written = view_file(path, scene);
        if (!written) throw;
        return written;
    }
    if (truthy(global("os").attr("path").attr("isfile")(path))) return path;
    if (py::len(global("os").attr("listdir")(directory)) == 0) refuse(kEmpty);
    py::object written = view_file(path, scene);
    if (!written) refuse(kViewFilesMissing);
    return written;
}

// The pixels of a view file, bottom-up as written. The host marks the file
// of each view as one view of a multi-view image, and loads such a file
// without pixels: it is read through the layered-file reader instead.
py::object view_file_pixels(const py::object& file) {
    py::dict spec;
    spec["part"] = py::str("");
    spec["part_index"] = py::int_(0);
    spec["channels"] = py::make_tuple("R", "G", "B", "A");
    spec["pass"] = py::str("View");  // decoded as stored: straightened like any file route
    return import("quillmere2.core.pass_binding", "decode_pass")(file, spec);
}

// Removes what a capture made, reporting instead of raising: a capture that
// got its pixels keeps them whether or not the clean-up succeeds.
void remove_quietly(const char* what, const std::function<void()>& remove) {
    try {
        remove();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        qm::report_failure(what, e);
    }
}

}  // namespace

void refuse(const char* sentence) { throw std::runtime_error(sentence); }

bool is_transient(py::handle type) { return is_text(type, "RENDER_RESULT") || is_text(type, "COMPOSITING"); }

bool holds_premultiplied(py::handle image) {
    return is_transient(image.attr("type")) || is_text(image.attr("alpha_mode"), "PREMUL");
}

namespace {

// True when `array` is a NumPy array no one else can see: the caller's
// `held` references are all it has, and every array it views (its chain of
// bases) is held by the view above alone, down to one that owns its memory.
// Changing its pixels then changes no one else's.
bool held_alone(py::handle array, Py_ssize_t held) {
    py::object ndarray = global("np").attr("ndarray");
    py::object current = py::reinterpret_borrow<py::object>(array);
    ++held;  // `current` holds one more
    for (int depth = 0; depth < 16; ++depth) {
        if (Py_REFCNT(current.ptr()) != held || !py::isinstance(current, ndarray)) return false;
        py::object base = current.attr("base");
        if (base.is_none()) return truthy(current.attr("flags").attr("owndata"));
        current = std::move(base);
        held = 2;  // the view's base pointer and `current`
    }
    return false;
}

}  // namespace

py::object pixel_copy(py::handle pixels, bool unpremultiply, bool own) {
    // Pixels the capture alone holds are straightened where they are.
    if (own && held_alone(pixels, 1) && truthy(pixels.attr("flags").attr("writeable"))) {
        qm::Array a = qm::pixels_of(pixels, "A captured result", 4, 4, /*allow_empty=*/true, /*writable=*/true);
        if (a.c_contiguous() && a.aligned()) {
            float* data = reinterpret_cast<float*>(a.data());
            const std::size_t count = a.shape(0) * a.shape(1);
            if (unpremultiply) {
                py::gil_scoped_release released;
                capture::straighten(data, count);
            }
            return py::reinterpret_borrow<py::object>(pixels);
        }
    }
    qm::Array a = qm::pixels_of(pixels, "A captured result", 4, 4, /*allow_empty=*/true);
    const std::size_t height = a.shape(0), width = a.shape(1);
    py::object out = qm::new_array({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), 4});
    float* target = qm::data_of(out);
    const capture::PixelView view{a.data(), {a.stride(0), a.stride(1), a.stride(2)}, height, width};
    {
        py::gil_scoped_release released;
        capture::copy_pixels(view, target, unpremultiply);
    }
    return out;
}

py::bool_ is_result(py::object image) {
    if (image.is_none()) return py::bool_(false);
    if (is_transient(image.attr("type"))) return py::bool_(true);
    return py::bool_(is_text(image.attr("source"), "VIEWER"));
}

py::object result_source(py::object dc) {
    py::object source = dc.attr("render_source");
    if (truthy(source)) return source;
    // A name that is not text, or cannot be encoded, names no image.
    py::object name = dc.attr("render_source_name");
    if (!qm::utf8_of(name)) return py::none();
    return global("bpy").attr("data").attr("images").attr("get")(name);
}

py::object exr_pixels(py::object image, py::object scene) {
    py::object image_to_np = import("quillmere2.core.utils", "image_to_np");
    py::object save_result = import("quillmere2.core.scene_grab", "save_result");
    py::object images = global("bpy").attr("data").attr("images");
    py::object loaded = py::none();
    py::object directory = global("tempfile").attr("mkdtemp")(py::arg("prefix") = "quillmere-result-");
    return qm::finally(
        [&] {
            py::object path = global("os").attr("path").attr("join")(directory, "result.exr");
            py::object file = save_single_layer(save_result, image, path, directory, scene);
            if (!equal(file, path)) return pixel_copy(view_file_pixels(file), true, /*own=*/true);
            loaded = images.attr("load")(file, py::arg("check_existing") = false);
            // The file holds premultiplied colour; the mode is set before
            // the first read, so the host reads the values as stored.
            qm::set_if_changed(loaded, "alpha_mode", py::str("PREMUL"));
            py::object pixels = image_to_np(loaded);
            if (pixels.is_none()) refuse(kNoPixelData);
            return pixel_copy(pixels, true, /*own=*/true);
        },
        [&] {
            // The image first: a host that still holds the file open could
            // not let the directory go.
            if (!loaded.is_none())
                remove_quietly("could not remove the temporary result image:", [&] { images.attr("remove")(loaded); });
            remove_quietly("could not remove the temporary directory:",
                           [&] { global("shutil").attr("rmtree")(directory); });
        });
}

py::object capture_pixels(py::object image, py::object slot, py::object scene) {
    if (image.is_none()) refuse(kUnavailable);
    const bool render_result = is_text(image.attr("type"), "RENDER_RESULT");
    py::object slots, previous;
    if (render_result) {
        slots = image.attr("render_slots");
        previous = slots.attr("active_index");
    }
    return qm::finally(
        [&] {
            if (render_result) {
                if (!qm::render_slot_index(slot, static_cast<long long>(py::len(slots)))) refuse(kSlotUnavailable);
                slots.attr("active_index") = slot;
            }
            const auto [width, height] = declared_size(image);
            py::object memory_budget = import("quillmere2.psd.worker", "memory_budget");
            if (qm::over_capture_budget(width, height, memory_budget)) refuse(kTooLarge);

            py::object pixels;
            if (render_result) {
                pixels = global("_exr_pixels")(image, scene);
            } else if (width > 0 && height > 0 &&
                       static_cast<long long>(py::len(image.attr("pixels"))) == width * height * 4) {
                py::object own = import("quillmere2.core.utils", "image_to_np")(image);
                if (own.is_none()) refuse(kNoPixelData);
                pixels = pixel_copy(own, holds_premultiplied(image), /*own=*/true);
            } else {
                try {
                    pixels = global("_gpu_pixels")(image);
                } catch (py::error_already_set& e) {
                    if (e.matches(too_large_texture_error().ptr()) ||
                        !qm::error_is(e, {PyExc_RuntimeError, PyExc_ValueError}))
                        throw;
                    pixels = global("_exr_pixels")(image, scene);
                }
            }

            qm::Array captured = qm::pixels_of(pixels, "A captured result", 4, 4, /*allow_empty=*/true);
            const long long rows = static_cast<long long>(captured.shape(0));
            const long long columns = static_cast<long long>(captured.shape(1));
            if (std::min(rows, columns) < 4) refuse(kEmpty);
            if (qm::over_capture_budget(columns, rows, memory_budget)) refuse(kTooLarge);
            return pixels;
        },
        [&] {
            if (render_result) slots.attr("active_index") = previous;
        });
}

}  // namespace qm::output_grab
