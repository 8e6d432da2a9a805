// Applying a layer style on the CPU through the add-on's native style
// renderer, and the test whether parsed style data is drawn by the GPU path.
//
// The renderer takes and returns native pixel buffers: rows from the top of
// the image down, RGBA float32 in the machine's byte order, colour in
// display encoding, straight alpha. Pixel arrays are bottom-up and linear,
// so the colour crosses through `to_srgb` and comes back through `to_linear`
// (the add-on's transfer functions, called on whole arrays), and the rows are
// flipped on the way in and out; those are the only changes made.
#include "effects.hpp"
#include "native_buffer.hpp"

#include "qm_array.hpp"
#include "qm_nested.hpp"
#include "qm_pixels.hpp"
#include "qm_py.hpp"
#include "qm_transfer.hpp"
#include "qm_style.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::effects {
namespace {

// The side limit of images throughout the add-on.
constexpr std::size_t kMaxSide = 16384;
constexpr std::size_t kPixelBytes = 4 * sizeof(float);

// A pixel array checked at the boundary: three axes, four channels, real
// numbers, at least one and at most kMaxSide pixels a side.
struct Pixels {
    qm::Array array;
    std::size_t height = 0, width = 0;
};

Pixels checked_pixels(py::handle obj, const std::string& what) {
    qm::Array a = qm::array_of(obj, what);
    if (a.ndim() != 3 || a.shape(2) != 4)
        throw py::value_error(what + " needs pixels of shape (height, width, 4), not an array of shape " +
                              qm::shape_text(a.info.shape));
    if (!a.type || *a.type == qm::Scalar::Bool)
        throw py::value_error(what + " needs pixels of real numbers, not elements of format '" + a.info.format + "'");
    const std::size_t height = a.shape(0), width = a.shape(1);
    if (height == 0 || width == 0 || height > kMaxSide || width > kMaxSide)
        throw py::value_error(what + " needs from 1 to " + std::to_string(kMaxSide) +
                              " pixels a side, not an array of shape " + qm::shape_text(a.info.shape));
    return Pixels{std::move(a), height, width};
}

// Asks the system to back a large fresh buffer with huge pages, as NumPy
// does for its own arrays: filling hundreds of megabytes page by page
// otherwise costs more than the copy itself. Only advice; nothing changes
// where the system does not take it.
void prefer_huge_pages(char* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kPage = 4096;
    if (size < (std::size_t{1} << 22)) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// The colour channels of `array` with its rows in reverse, as a read-only
// view (the transfer functions get the caller's pixels without a copy, and
// cannot change them).
py::object flipped_colour(const py::object& array) {
    py::object view = numpy().attr("flip")(array, 0)[py::make_tuple(py::ellipsis(), py::slice(0, 3, 1))];
    view.attr("setflags")(py::arg("write") = false);
    return view;
}

// The answer of a transfer function: an array of colour triples of shape
// (height, width, 3). Real numbers other than float32 are made float32, as
// the buffer holds float32; anything else is refused before a loop runs.
qm::Array transferred(py::object& value, std::size_t height, std::size_t width, const char* function) {
    const std::string who = std::string(function) + " of the colour transfer";
    qm::Array a = qm::array_of(value, who + " must return an array; it");
    if (a.ndim() != 3 || a.shape(0) != height || a.shape(1) != width || a.shape(2) != 3)
        throw py::value_error(who + " returned an array of shape " + qm::shape_text(a.info.shape) + " for colours of shape " +
                              qm::shape_text({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), 3}));
    if (a.is_float32()) return a;
    if (!a.type || *a.type == qm::Scalar::Bool)
        throw py::value_error(who + " returned elements of format '" + a.info.format + "', not real numbers");
    value = numpy().attr("asarray")(value, py::arg("dtype") = "float32");
    return qm::array_of(value, who);
}

ColourPlane colour_plane(const qm::Array& a) {
    return {a.data(), a.stride(0), a.stride(1), a.stride(2)};
}

// float32 RGBA pixels read through byte strides (rows may run backwards).
struct View {
    const char* data;
    std::ptrdiff_t row, col, chan;
};

// `height` rows of `width` pixels from `in` into packed RGBA float32 at
// `out`, colour through the built-in to_srgb (`encode`) or to_linear, alpha
// copied; rows in parallel.
void transfer_rows(const View& in, std::size_t height, std::size_t width, bool encode, char* out) {
    qm::parallel_for(height, qm::grain_rows(width), [&](std::size_t first, std::size_t last) {
        for (std::size_t y = first; y < last; ++y) {
            const char* row = in.data + static_cast<std::ptrdiff_t>(y) * in.row;
            auto* dst = reinterpret_cast<float*>(out + y * width * kPixelBytes);
            for (std::size_t x = 0; x < width; ++x) {
                const char* p = row + static_cast<std::ptrdiff_t>(x) * in.col;
                for (std::ptrdiff_t c = 0; c < 4; ++c) dst[4 * x + c] = px::load_f32(p + c * in.chan);
            }
            if (encode) {
                for (std::size_t i = 0; i < width; ++i)
                    for (int c = 0; c < 3; ++c) dst[4 * i + c] = px::to_srgb(dst[4 * i + c]);
            } else {
                for (std::size_t i = 0; i < width; ++i)
                    for (int c = 0; c < 3; ++c) dst[4 * i + c] = px::to_linear(dst[4 * i + c]);
            }
        }
    });
}

// The layer or backdrop as a native pixel buffer: rows top-down, colour
// through `to_srgb`, alpha as it is, float32.
py::bytes encode(const Pixels& pixels, py::handle obj, py::handle to_srgb, bool builtin) {
    const std::size_t h = pixels.height, w = pixels.width;
    if (builtin && pixels.array.is_float32()) {
        // The standard curve: the rows flipped, encoded and interleaved in
        // one pass, rows in parallel.
        auto bytes = py::reinterpret_steal<py::bytes>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(h * w * kPixelBytes)));
        if (!bytes) throw py::error_already_set();
        char* out = PyBytes_AS_STRING(bytes.ptr());
        prefer_huge_pages(out, h * w * kPixelBytes);
        const qm::Array& a = pixels.array;
        const char* last_row = a.data() + static_cast<std::ptrdiff_t>(h - 1) * a.stride(0);
        const View view{last_row, -a.stride(0), a.stride(1), a.stride(2)};
        {
            py::gil_scoped_release unlocked;
            transfer_rows(view, h, w, true, out);
        }
        return bytes;
    }
    py::object array = numpy().attr("asarray")(obj);
    py::object srgb = to_srgb(flipped_colour(array));
    qm::Array colour = transferred(srgb, h, w, "to_srgb");

    // Alpha straight from the caller's buffer, last row first; other element
    // types are made float32 by NumPy first.
    py::object alpha_copy;
    std::optional<qm::Array> alpha_array;
    AlphaPlane alpha{};
    if (pixels.array.is_float32()) {
        const qm::Array& a = pixels.array;
        alpha = {a.data() + static_cast<std::ptrdiff_t>(h - 1) * a.stride(0) + 3 * a.stride(2), -a.stride(0),
                 a.stride(1)};
    } else {
        alpha_copy = numpy().attr("ascontiguousarray")(
            numpy().attr("flip")(array, 0)[py::make_tuple(py::ellipsis(), 3)], py::arg("dtype") = "float32");
        alpha_array.emplace(qm::array_of(alpha_copy, "alpha"));
        alpha = {alpha_array->data(), alpha_array->stride(0), alpha_array->stride(1)};
    }

    auto bytes = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(h * w * kPixelBytes)));
    if (!bytes) throw py::error_already_set();
    char* out = PyBytes_AS_STRING(bytes.ptr());
    prefer_huge_pages(out, h * w * kPixelBytes);
    {
        py::gil_scoped_release unlocked;
        interleave(colour_plane(colour), alpha, h, w, out);
    }
    return bytes;
}

// A contiguous view of an object's bytes, released on every way out.
class ByteView {
public:
    explicit ByteView(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) == 0) return;
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error("The style renderer must answer with a buffer such as bytes, not " +
                                 qm::type_name(obj));
        }
        if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            throw py::value_error("The style renderer answered with a buffer that is not contiguous");
        }
        throw py::error_already_set();
    }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    ~ByteView() {
        if (view_.obj != nullptr) PyBuffer_Release(&view_);
    }
    const char* data() const { return static_cast<const char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// The renderer's answer back as a pixel array: rows bottom-up, colour
// through `to_linear`, alpha as the renderer gave it. The size is checked
// before anything reads it.
py::object decode(py::handle answer, std::size_t h, std::size_t w, py::handle to_linear, bool builtin) {
    ByteView bytes(answer);
    const std::size_t needed = h * w * kPixelBytes;
    if (bytes.size() != needed)
        throw py::value_error("The style renderer answered with " + std::to_string(bytes.size()) + " bytes; a " +
                              std::to_string(w) + " x " + std::to_string(h) + " image needs " +
                              std::to_string(needed) + " bytes");
    const auto row_bytes = static_cast<std::ptrdiff_t>(w * kPixelBytes);
    if (builtin) {
        // The standard curve: the rows flipped, decoded and copied in one
        // pass, rows in parallel.
        const View view{bytes.data() + static_cast<std::ptrdiff_t>(h - 1) * row_bytes, -row_bytes,
                        static_cast<std::ptrdiff_t>(kPixelBytes), static_cast<std::ptrdiff_t>(sizeof(float))};
        py::object result = qm::new_array({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w), 4});
        char* out = qm::data_of<char>(result);
        {
            py::gil_scoped_release unlocked;
            transfer_rows(view, h, w, false, out);
        }
        return result;
    }

    py::object rows = numpy()
                          .attr("frombuffer")(answer, py::arg("dtype") = "float32")
                          .attr("reshape")(static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w), 4);
    py::object linear = to_linear(flipped_colour(rows));
    qm::Array colour = transferred(linear, h, w, "to_linear");

    const AlphaPlane alpha{bytes.data() + static_cast<std::ptrdiff_t>(h - 1) * row_bytes + 3 * sizeof(float),
                           -row_bytes, static_cast<std::ptrdiff_t>(kPixelBytes)};
    py::object result = qm::new_array({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w), 4});
    char* out = qm::data_of<char>(result);
    {
        py::gil_scoped_release unlocked;
        interleave(colour_plane(colour), alpha, h, w, out);
    }
    return result;
}

// The colour records of one style's parameters the renderers read: `color`,
// the paint's `Color` and the colours of its gradient's stops.
bool make_style_colours_finite(py::handle params) {
    if (!PyDict_Check(params.ptr())) return false;
    bool changed = false;
    if (py::object colour = member(params, "color")) changed = make_colour_finite(colour) || changed;
    py::object paint = member(params, "paint");
    if (!paint || !PyDict_Check(paint.ptr())) return changed;
    if (py::object fill = member(paint, "Color")) changed = make_colour_finite(fill) || changed;
    py::object gradient = member(paint, "Gradient");
    py::object stops = gradient && PyDict_Check(gradient.ptr()) ? member(gradient, "stops") : py::object();
    if (stops && PyList_Check(stops.ptr()))
        for (py::handle stop : stops)
            if (PyList_Check(stop.ptr()) && PyList_GET_SIZE(stop.ptr()) >= 2) {
                auto colour = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stop.ptr(), 1));
                changed = make_colour_finite(colour) || changed;
            }
    return changed;
}

// The definition text as the renderer receives it: every colour channel
// that is not finite reads as 0, as on the GPU path. The text itself when it
// holds none, or when it is no JSON or nested too deep to walk (the
// renderer gives its own error).
py::object finite_definition(py::handle text) {
    PyObject* decoded = PyObject_CallOneArg(qm::global("json").attr("loads").ptr(), text.ptr());
    if (decoded == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError))
            throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(text);
    }
    auto value = py::reinterpret_steal<py::object>(decoded);
    bool changed = false;
    try {
        qm::for_each_item(value, "reading a style definition", [&](py::handle item) {
            if (PyDict_Check(item.ptr())) {
                // Values are read into a list first: the walk must not hold a
                // dict's own iteration while it changes members below.
                auto values = py::reinterpret_steal<py::list>(PyDict_Values(item.ptr()));
                if (!values) throw py::error_already_set();
                for (py::handle params : values)
                    changed = make_style_colours_finite(params) || changed;
            }
            return true;
        });
    } catch (py::error_already_set& e) {
        // Nesting deeper than the walk goes (interpreters whose json reads
        // it) is no definition either: the renderer gives its own error.
        if (!e.matches(PyExc_RecursionError)) throw;
        return py::reinterpret_borrow<py::object>(text);
    }
    return changed ? py::object(record_text(value)) : py::reinterpret_borrow<py::object>(text);
}

py::object cpu_apply(py::object pixels, py::object data, py::object backdrop, py::object blend, py::object opacity) {
    py::object native = qm::import_name("quillmere2.psd", "native");
    py::object to_linear = qm::import_name("quillmere2.cpu.color", "to_linear");
    py::object to_srgb = qm::import_name("quillmere2.cpu.color", "to_srgb");

    // Everything the renderer is given is checked first: it is native code.
    const Pixels layer = checked_pixels(pixels, "cpu_apply pixels");
    std::optional<Pixels> back;
    if (!backdrop.is_none()) {
        back.emplace(checked_pixels(backdrop, "cpu_apply backdrop"));
        if (back->height != layer.height || back->width != layer.width)
            throw py::value_error("cpu_apply backdrop of shape " + qm::shape_text(back->array.info.shape) +
                                  " must have the height and width of the pixels, " +
                                  qm::shape_text(layer.array.info.shape));
    }
    if (!PyUnicode_Check(data.ptr()))
        throw py::type_error("cpu_apply needs the style definition as text, not " +
                             qm::type_name(data));
    if (!qm::utf8_of(data)) throw py::value_error("cpu_apply needs a style definition that encodes as UTF-8");
    py::object definition = finite_definition(data);

    // The built-in curves stand in for the transfer functions while they are
    // the standard ones.
    const bool builtin = qm::standard_transfer(to_srgb, to_linear);
    py::bytes layer_bytes = encode(layer, pixels, to_srgb, builtin);
    py::dict keywords;
    if (back) {
        py::bytes backdrop_bytes = encode(*back, backdrop, to_srgb, builtin);
        py::object reverse = qm::import_name("quillmere2.psd.sheet_codec", "REVERSE");
        keywords["backdrop"] = backdrop_bytes;
        keywords["host_blend"] = reverse.attr("get")(blend, "Normal");
        PyObject* number = PyNumber_Float(opacity.ptr());
        if (number == nullptr) throw py::error_already_set();
        keywords["host_opacity"] = py::reinterpret_steal<py::object>(number);
    }

    const auto h = static_cast<py::ssize_t>(layer.height), w = static_cast<py::ssize_t>(layer.width);
    py::object answer = native().attr("effect_pixels")(definition, w, h, layer_bytes, **keywords);
    return decode(answer, layer.height, layer.width, to_linear, builtin);
}

// ---------------------------------------------------------------------------
// gpu_supported

// Every record one the GPU style composition draws, by the test it uses
// itself, so that a definition admitted here is never refused there. Lists
// inside lists are walked without recursion (deep or self-containing lists
// raise RecursionError); the first unsupported item ends the walk.
bool gpu_supported(py::object data) {
    return qm::for_each_item(data, "checking style data",
                             [](py::handle item) { return qm::drawable_style(item).has_value(); });
}

}  // namespace

void add_apply_functions(py::module_& m) {
    m.def("cpu_apply", &cpu_apply, py::arg("pixels"), py::arg("data"), py::arg("backdrop") = py::none(),
          py::arg("blend") = "NORMAL", py::arg("opacity") = 1.0,
          "Render a layer style onto a pixel array through the native style renderer.");
    m.def("gpu_supported", &gpu_supported, py::arg("data"),
          "Whether parsed style data holds only style kinds that the GPU style path draws.");
}

}  // namespace qm::effects
