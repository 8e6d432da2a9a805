// quillmere2.core.connected: keeps the regions of a selection mask that hold
// a positive sample point. The mask is read back once, filled over its spans
// on the CPU and uploaded as a new mask surface.
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"
#include "span_fill.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::connected::Seed;

// Largest side of a mask, the system's side limit for images.
constexpr std::size_t kMaxSide = 16384;

// A mask read back from a surface: row-major, aligned float32 values, held
// (and locked against resizing) for the duration of the call.
struct Mask {
    py::object owner;
    qm::Array view;

    std::size_t h() const { return view.shape(0); }
    std::size_t w() const { return view.shape(1); }
    const float* data() const { return reinterpret_cast<const float*>(view.data()); }
};

bool straight(const qm::Array& a) {
    return a.ndim() == 2 && a.is_float32() && a.c_contiguous() &&
           reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) == 0;
}

// A packed float32 view of `values`, or nothing when it has none (or no
// buffer at all).
std::optional<qm::Array> straight_view(const py::object& values, const std::string& what) {
    if (!PyObject_CheckBuffer(values.ptr())) return std::nullopt;
    try {
        qm::Array view = qm::array_of(values, what);
        if (straight(view)) return view;
    } catch (py::error_already_set& e) {
        if (!qm::error_is(e, {PyExc_BufferError, PyExc_ValueError})) throw;
    }
    return std::nullopt;
}

// The (h, w) array a surface's `read` returned. A packed float32 array is
// read in place; real numbers of any other type or layout are cast by value
// into a packed float32 copy.
Mask mask_of(py::object values, const std::string& what) {
    std::optional<qm::Array> view = straight_view(values, what);
    if (!view) {
        py::object np = py::module_::import("numpy");
        py::object array = np.attr("asarray")(values);
        const std::string kind = py::str(array.attr("dtype").attr("kind"));
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
            throw py::type_error(what + " must hold real numbers, not elements of type " +
                                 std::string(py::str(array.attr("dtype"))));
        values = qm::with_block(np.attr("errstate")("over"_a = "ignore"), [&] {
            return np.attr("require")(array, np.attr("float32"), py::make_tuple("C", "A"));
        });
        view = qm::array_of(values, what);
    }
    if (view->ndim() != 2)
        throw py::value_error(what + " must be an array of shape (height, width), not " +
                              qm::shape_text(view->info.shape));
    Mask mask{values, std::move(*view)};
    if (mask.h() < 1 || mask.w() < 1 || mask.h() > kMaxSide || mask.w() > kMaxSide)
        throw py::value_error(what + " must be from 1 x 1 to " + std::to_string(kMaxSide) + " x " +
                              std::to_string(kMaxSide) + " pixels, not an array of shape " +
                              qm::shape_text(mask.view.info.shape));
    return mask;
}

// The pixel a normalised position falls in along a side of n pixels: the
// whole part of position * n, limited to the side.
std::int32_t pixel_of(double position, std::size_t n) {
    const double whole = std::trunc(position * static_cast<double>(n));
    if (!(whole > 0.0)) return 0;
    if (whole >= static_cast<double>(n - 1)) return static_cast<std::int32_t>(n - 1);
    return static_cast<std::int32_t>(whole);
}

// The seed pixels of the entries (ignored, (u, v), sign) whose sign is above
// 0. A point outside the mask lands on the nearest border pixel; a point
// that is not finite seeds nothing.
std::vector<Seed> seeds_of(py::handle samples, std::size_t h, std::size_t w) {
    std::vector<Seed> seeds;
    py::int_ zero(0);
    for (py::handle entry : py::iter(samples)) {
        std::vector<py::object> items = qm::unpack(entry, 3, "A sample (item, point, sign)");
        const int positive = PyObject_RichCompareBool(items[2].ptr(), zero.ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (!positive) continue;
        const py::object& point = items[1];
        const double u = qm::real_number(point[py::int_(0)], "A sample's u", true);
        const double v = qm::real_number(point[py::int_(1)], "A sample's v", true);
        if (!std::isfinite(u) || !std::isfinite(v)) continue;
        seeds.push_back({pixel_of(u, w), pixel_of(v, h)});
    }
    return seeds;
}

py::object connected_only(py::object surface, py::object samples, py::object confidence) {
    py::object Surface = qm::import_name("quillmere2.gpu.marquee_field", "Surface");
    Mask pixels = mask_of(surface.attr("read")(), "A mask read back");
    const std::size_t h = pixels.h(), w = pixels.w();

    std::optional<Mask> gate;
    if (!confidence.is_none()) {
        gate = mask_of(confidence.attr("read")(), "A confidence mask read back");
        if (gate->h() != h || gate->w() != w)
            throw py::value_error("The confidence mask is " + std::to_string(gate->w()) + " x " +
                                  std::to_string(gate->h()) + " pixels and the mask " + std::to_string(w) + " x " +
                                  std::to_string(h) + ": they must be the same size");
    }
    const std::vector<Seed> seeds = seeds_of(samples, h, w);

    py::object kept = qm::new_array({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)}, "float32", true);
    float* out = qm::data_of<float>(kept);
    {
        py::gil_scoped_release unlocked;
        if (gate)
            qm::connected::keep_seeded_regions(pixels.data(), gate->data(), h, w, seeds, out,
                                               qm::connected::AboveConfidence{});
        else
            qm::connected::keep_seeded_regions(pixels.data(), pixels.data(), h, w, seeds, out,
                                               qm::connected::AtLeastHalf{});
    }
    return Surface(py::int_(w), py::int_(h), kept);
}

// "maker, web address" from the publisher banner "product | maker | address | licence".
std::string credits() {
    const std::string banner = QM_PUBLISHER;
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
        const std::size_t bar = banner.find(" | ", from);
        parts.push_back(banner.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) break;
        from = bar + 3;
    }
    return parts.size() >= 3 ? parts[1] + ", " + parts[2] : banner;
}

void fill(py::module_& m) {
    m.attr("__credits__") = credits();
    m.attr("np") = py::module_::import("numpy");
    m.def("connected_only", &connected_only, py::arg("surface"), py::arg("samples"),
          py::arg("confidence") = py::none());
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
