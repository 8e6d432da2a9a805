// Decoding one pass of a multilayer OpenEXR file into pixels, and small
// previews of it.
//
// The layered-file reader gives the pass's data window top-down; the pixels
// come out bottom-up, placed in the display window when the two windows
// differ, with straight colour for the main colour passes and alpha 1 for a
// pass without alpha of its own. A preview takes every step-th pixel of the
// same result, reading only those pixels, and shows data passes through the
// source semantics' previews.
//
// The pass spec and the reader's answer are both checked before anything is
// allocated or copied: a spec names its part, four channels and its windows
// as whole numbers; the reader answers a size from 1 within the capture
// budget and a buffer of exactly that many pixels.
#include "binding.hpp"

#include "pass_kernels.hpp"
#include "qm_array.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qm::pass_binding {

namespace {

// The value under `key` of a spec (any mapping), or a null object when the
// spec has no such key; other errors of the mapping propagate.
py::object spec_item(const py::object& spec, const char* key) {
    PyObject* value = PyObject_GetItem(spec.ptr(), py::str(key).ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// Text the reader can be given: TypeError for another kind, ValueError for
// text that does not encode.
py::str reader_text(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr())) throw py::type_error(std::string(what) + " must be text, not " + type_name(value));
    if (!qm::utf8_of(value)) throw py::value_error(std::string(what) + " must be text that encodes as UTF-8");
    return py::reinterpret_borrow<py::str>(value);
}

// What decoding reads of a pass spec, checked.
struct PassSpec {
    py::str part;
    py::list channels;  // four names, handed to the reader
    py::int_ part_index;
    std::optional<std::pair<long long, long long>> display_size, origin, display_origin;
    passes::Finish finish;
    std::string pass_lower;  // the pass name lower-cased; empty when it does not encode
};

PassSpec read_spec(const py::object& spec) {
    PassSpec read;
    read.part = reader_text(spec[py::str("part")], "A pass spec's part");

    py::object channels = spec[py::str("channels")];
    if (!PyList_Check(channels.ptr()) && !PyTuple_Check(channels.ptr()))
        throw py::type_error("A pass spec's channels must be a list of four names, not " + type_name(channels));
    const py::tuple names = py::tuple(channels);
    if (names.size() != 4)
        throw py::value_error("A pass spec names exactly four channels, not " + std::to_string(names.size()));
    for (py::handle name : names) read.channels.append(reader_text(name, "A pass spec's channel name"));

    py::object index = spec_item(spec, "part_index");
    read.part_index = py::int_(index ? qm::whole_number(index, "A pass spec's part index", -1, INT32_MAX) : -1);

    if (py::object size = spec_item(spec, "display_size")) read.display_size = window_pair(size, "A pass spec's display size");
    if (py::object origin = spec_item(spec, "origin")) read.origin = window_pair(origin, "A pass spec's origin");
    if (py::object display = spec_item(spec, "display_origin"))
        read.display_origin = window_pair(display, "A pass spec's display origin");

    py::object pass = spec[py::str("pass")];
    if (!PyUnicode_Check(pass.ptr())) throw py::type_error("A pass spec's pass must be text, not " + type_name(pass));
    if (auto text = qm::utf8_of(pass)) read.pass_lower = passes::ascii_lower(*text);

    const std::string alpha = py::str(read.channels[3]);
    if (passes::begins_with(alpha, passes::kMarkerPrefix))
        read.finish = passes::Finish::Opaque;  // no alpha of its own, whatever the reader filled in
    else if (read.pass_lower == "combined" || read.pass_lower == "image")
        read.finish = passes::Finish::Straighten;
    else
        read.finish = passes::Finish::Keep;
    return read;
}

// A contiguous view of a bytes-like object, released with this holder.
class ByteView {
public:
    explicit ByteView(py::handle object) {
        if (!PyObject_CheckBuffer(object.ptr()))
            throw py::type_error("The OpenEXR reader must answer a bytes-like buffer, not " + type_name(object));
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~ByteView() { PyBuffer_Release(&view_); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    const char* data() const { return static_cast<const char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// Reads the pass through the layered-file reader and decodes it, every
// pixel, or every step-th with `limit` (the longest side of a preview).
// `read` is the spec as checked.
py::object decode(const py::object& path, const PassSpec& read, std::optional<double> limit) {
    py::object reader = qm::import_name("quillmere2.psd", "native")();
    py::object answer = reader.attr("exr_pass")(path, read.part, read.channels, read.part_index);
    std::vector<py::object> items = qm::unpack(answer, 3, "The OpenEXR reader's answer");
    py::object memory_budget = qm::import_name("quillmere2.psd.worker", "memory_budget");
    const long long w = pass_side(items[0], "The pass width the OpenEXR reader answered");
    const long long h = pass_side(items[1], "The pass height the OpenEXR reader answered");
    check_pass_budget(w, h, memory_budget);
    const ByteView raw(items[2]);
    const auto expected = static_cast<std::size_t>(w * h * 16);
    if (raw.size() != expected)
        throw py::value_error("The OpenEXR reader answered " + std::to_string(raw.size()) + " bytes for a pass of " +
                              std::to_string(w) + " x " + std::to_string(h) + " pixels, not " +
                              std::to_string(expected));

    const auto [dw, dh] = read.display_size.value_or(std::make_pair(w, h));
    const auto origin = read.origin.value_or(std::make_pair(0LL, 0LL));
    const auto display = read.display_origin.value_or(std::make_pair(0LL, 0LL));
    passes::Layout layout{static_cast<std::size_t>(w), static_cast<std::size_t>(h), 0, 0,
                          static_cast<std::size_t>(w), static_cast<std::size_t>(h)};
    if (dw != w || dh != h || origin != display) {
        if (std::min(dw, dh) <= 0 || qm::over_capture_budget(dw, dh, memory_budget)) refuse(kDisplayTooLarge);
        layout.x = origin.first - display.first;
        layout.y = origin.second - display.second;
        layout.columns = static_cast<std::size_t>(dw);
        layout.rows = static_cast<std::size_t>(dh);
    }

    std::size_t step = 1;
    if (limit) {
        const double longest = static_cast<double>(std::max(layout.rows, layout.columns));
        step = static_cast<std::size_t>(std::max(1.0, std::ceil(longest / *limit)));
    }
    const std::size_t rows = passes::sampled(layout.rows, step), columns = passes::sampled(layout.columns, step);
    py::object out = qm::new_array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns), 4});
    float* target = qm::data_of(out);
    {
        py::gil_scoped_release released;
        passes::decode(raw.data(), layout, read.finish, step, target);
    }
    return out;
}

}  // namespace

py::object decode_pass(py::object path, py::object spec) { return decode(path, read_spec(spec), std::nullopt); }

py::object decode_preview(py::object path, py::object spec, py::object limit) {
    const double longest = qm::real_number(limit, "The preview limit");
    if (!(longest >= 1.0))  // NaN too
        throw py::value_error("The preview limit must be at least 1 pixel, not " + std::string(py::repr(limit)));
    const PassSpec read = read_spec(spec);
    py::object small = decode(path, read, longest);

    py::object data = spec_item(spec, "data");
    if (!data || !qm::truthy(data)) return small;
    const std::string& pass = read.pass_lower;
    const char* mode = pass == "normal" ? "NORMAL" : (pass == "depth" || pass == "z" || pass == "mist") ? "DEPTH" : "RAW";
    return qm::import_name("quillmere2.core.feed_semantics", "preview_pixels")(small, mode);
}

void define_preview(py::module_& m) {
    m.def("decode_preview", &decode_preview, py::arg("path"), py::arg("spec"), py::arg("limit") = 512,
          "A small preview of one pass: every step-th pixel, data passes shown in visible colours.");
}

}  // namespace qm::pass_binding
