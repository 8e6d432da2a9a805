// The CPU stroke buffer: a stroke collected as premultiplied RGBA of one
// brush colour in a float32 array the size of the image being painted,
// stamped dab by dab with the GPU dab program's profile (stamp.hpp) and
// merged into a copy of a layer's or a mask's pixels (merge.hpp).
//
// Every argument is checked here, before a single pixel changes: a batch of
// dab records is read and checked whole, so a bad record never leaves a batch
// half-stamped. The pixel loops then run without the GIL.
#include "qm_array.hpp"
#include "qm_brush.hpp"
#include "qm_instance.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include "merge.hpp"
#include "stamp.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using qm::stamp::Dab;
using qm::stamp::Falloff;

constexpr long long kMaxSide = 16384;  // the side limit of images painted

// Counts one level of nesting for the interpreter's recursion limit: the
// entry points call back into Python (records, colours, the selection's
// sampling, a subclass's `dabs`), which may call them again.
constexpr const char* kNesting = " in the CPU stroke buffer";
struct Nesting : qm::RecursionGuard {
    Nesting() : qm::RecursionGuard(kNesting) {}
};

using qm::raise;

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// ---------------------------------------------------------------------------
// Arguments of `dabs`

qm::stamp::Brush brush_of(py::handle color, py::handle hardness, py::handle falloff, py::handle buildup) {
    qm::stamp::Brush brush{};
    float rgba[4];
    qm::brush_rgba(color, rgba);
    brush.rgb[0] = rgba[0];
    brush.rgb[1] = rgba[1];
    brush.rgb[2] = rgba[2];
    brush.alpha = rgba[3];
    brush.hardness = qm::finite_number(hardness, "hardness");
    // Falloff ids follow the order of `Falloff`.
    brush.falloff = static_cast<Falloff>(qm::brush_falloff_id(falloff));
    brush.buildup = qm::truthy(buildup);
    return brush;
}

// The values of one record, which must hold exactly five.
std::vector<py::object> values_of(py::handle record, std::size_t index) {
    const std::string which = "Dab record " + std::to_string(index);
    std::vector<py::object> values;
    PyObject* iterator = PyObject_GetIter(record.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, which + " must be a sequence of five numbers (cx, cy, radius, flow, density), not " +
                                   type_name(record));
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    // At most six values are taken, so a record that never ends is refused too.
    while (values.size() < 6) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        values.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (values.size() != 5)
        raise(PyExc_ValueError, which + (values.size() > 5 ? " has more than five values" :
                                         " has " + std::to_string(values.size()) + " values") +
                                    "; it needs five (cx, cy, radius, flow, density)");
    return values;
}

// Every record of a batch, checked. A centre that is not finite (or an
// infinite radius) cannot be placed: ValueError for NaN, OverflowError for an
// infinity. A record whose flow or density is not finite stamps nothing and
// is left out; a negative density deposits nothing.
std::vector<Dab> records_of(py::handle dabs) {
    std::vector<Dab> out;
    std::size_t index = 0;
    for (py::handle record : py::iter(dabs)) {
        const std::vector<py::object> v = values_of(record, index);
        const std::string which = "Dab record " + std::to_string(index);
        Dab dab;
        dab.cx = qm::real_number(v[0], which + "'s cx");
        dab.cy = qm::real_number(v[1], which + "'s cy");
        dab.radius = qm::real_number(v[2], which + "'s radius");
        dab.flow = qm::real_number(v[3], which + "'s flow");
        dab.density = qm::real_number(v[4], which + "'s density");
        if (std::isnan(dab.cx) || std::isnan(dab.cy))
            raise(PyExc_ValueError, which + " has a centre that is not a number");
        if (std::isinf(dab.cx) || std::isinf(dab.cy))
            raise(PyExc_OverflowError, which + " has an infinite centre");
        if (dab.radius == INFINITY) raise(PyExc_OverflowError, which + " has an infinite radius");
        if (std::isfinite(dab.flow) && std::isfinite(dab.density)) out.push_back(dab);
        ++index;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Selection weights

// IEEE half precision to double, exact.
double half(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    const double sign = (bits & 0x8000) ? -1.0 : 1.0;
    if (exponent == 0x1f) return mantissa ? NAN : sign * INFINITY;
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// The answer of sample_cpu for a rectangle of rows x columns, as weights in
// [0, 1] (anything not above 0, NaN included, is 0; above 1 is 1).
std::vector<float> weights_of(py::handle answer, std::size_t rows, std::size_t columns) {
    qm::Array a = qm::array_of(answer, "The selection's sample_cpu answer");
    if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != columns)
        raise(PyExc_ValueError, "The selection's sample_cpu answered an array of shape " + qm::shape_text(a.info.shape) +
                                    " for a rectangle of shape " +
                                    qm::shape_text({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)}));
    if (!a.type)
        raise(PyExc_ValueError, "The selection's sample_cpu answered elements of format '" + a.info.format +
                                    "', not numbers");
    std::vector<float> weights(rows * columns);
    const qm::Scalar type = *a.type;
    auto read = [&](const char* p) -> double {
        switch (type) {
            case qm::Scalar::F32: { float v; std::memcpy(&v, p, 4); return v; }
            case qm::Scalar::F64: { double v; std::memcpy(&v, p, 8); return v; }
            case qm::Scalar::F16: { std::uint16_t h; std::memcpy(&h, p, 2); return half(h); }
            case qm::Scalar::I8: return static_cast<double>(*reinterpret_cast<const std::int8_t*>(p));
            case qm::Scalar::U8: return static_cast<double>(*reinterpret_cast<const std::uint8_t*>(p));
            case qm::Scalar::Bool: return *p != 0 ? 1.0 : 0.0;
            case qm::Scalar::I16: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
            case qm::Scalar::U16: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
            case qm::Scalar::I32: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
            case qm::Scalar::U32: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
            case qm::Scalar::I64: { std::int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
            case qm::Scalar::U64: { std::uint64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
        }
        return 0.0;
    };
    for (std::size_t j = 0; j < rows; ++j)
        for (std::size_t i = 0; i < columns; ++i) {
            const double w = read(a.data() + static_cast<std::ptrdiff_t>(j) * a.stride(0) +
                                  static_cast<std::ptrdiff_t>(i) * a.stride(1));
            weights[j * columns + i] = w > 0.0 ? static_cast<float>(w < 1.0 ? w : 1.0) : 0.0f;
        }
    return weights;
}

// ---------------------------------------------------------------------------

class CPUStrokeBuffer : public qm::Checked {
public:
    CPUStrokeBuffer(py::object width, py::object height)
        : width_obj_(width), height_obj_(height),
          width_(static_cast<std::size_t>(qm::whole_number(width, "width", 1, kMaxSide))),
          height_(static_cast<std::size_t>(qm::whole_number(height, "height", 1, kMaxSide))) {
        pixels_ = qm::new_array({static_cast<py::ssize_t>(height_), static_cast<py::ssize_t>(width_), 4}, "float32",
                                true);
    }

    void clear() {
        Busy busy(*this);
        qm::Array canvas = canvas_view();
        py::gil_scoped_release release;
        std::memset(canvas.data(), 0, width_ * height_ * 4 * sizeof(float));
    }

    void dabs(py::handle dabs, py::handle color, py::handle hardness, py::handle falloff, py::handle buildup) {
        const Nesting nesting;
        const qm::stamp::Brush brush = brush_of(color, hardness, falloff, buildup);
        const std::vector<Dab> records = records_of(dabs);
        Busy busy(*this);
        if (pixels_.is_none()) {
            for (const Dab& dab : records)
                if (!qm::stamp::rect_of(dab, width_, height_).empty()) freed();
            return;
        }
        qm::Array array = canvas_view();
        const qm::stamp::Canvas canvas{reinterpret_cast<float*>(array.data()), width_, height_};
        if (selection_.is_none()) {
            py::gil_scoped_release release;
            qm::stamp::stamp_dabs(canvas, records, brush);
            return;
        }
        for (const Dab& dab : records) {
            const qm::stamp::Rect rect = qm::stamp::rect_of(dab, width_, height_);
            if (rect.empty()) continue;
            const std::vector<float> weights = selection_weights(rect);
            py::gil_scoped_release release;
            qm::stamp::stamp_dab(canvas, dab, brush, weights.empty() ? nullptr : weights.data());
        }
    }

    py::object merge(py::handle base, py::handle opacity, py::handle erase, py::handle on_mask) {
        const Nesting nesting;
        Busy busy(*this);
        qm::Array stroke = canvas_view();
        qm::Array b = qm::array_of(base, "base");
        if (b.ndim() != 3 || b.shape(0) != height_ || b.shape(1) != width_ || b.shape(2) != 4)
            raise(PyExc_ValueError, "base needs pixels of the stroke buffer's shape " +
                                        qm::shape_text({static_cast<py::ssize_t>(height_),
                                                        static_cast<py::ssize_t>(width_), 4}) +
                                        ", not an array of shape " + qm::shape_text(b.info.shape));
        if (b.type != qm::Scalar::F32 && b.type != qm::Scalar::F64)
            raise(PyExc_ValueError, "base needs float32 or float64 pixels, not elements of format '" + b.info.format +
                                        "'");
        const qm::merge::Mode mode{qm::finite_single(opacity, "opacity"), qm::truthy(erase), qm::truthy(on_mask)};
        const bool wide = b.type == qm::Scalar::F64;
        py::object out = qm::new_array(b.info.shape, qm::dtype_name(*b.type));
        char* out_data = qm::data_of<char>(out);
        const float* px = reinterpret_cast<const float*>(stroke.data());
        const std::ptrdiff_t strides[3] = {b.stride(0), b.stride(1), b.stride(2)};
        py::gil_scoped_release release;
        if (wide)
            qm::merge::merge(px, qm::merge::Base<double>{b.data(), {strides[0], strides[1], strides[2]}},
                             reinterpret_cast<double*>(out_data), height_, width_, mode);
        else
            qm::merge::merge(px, qm::merge::Base<float>{b.data(), {strides[0], strides[1], strides[2]}},
                             reinterpret_cast<float*>(out_data), height_, width_, mode);
        return out;
    }

    void free() { pixels_ = py::none(); }

    py::object width() const { return width_obj_; }
    py::object height() const { return height_obj_; }
    py::object pixels() const { return pixels_; }
    py::object selection() const { return selection_; }
    void set_selection(py::object selection) { selection_ = std::move(selection); }

private:
    // Marks the buffer in use for one call: a second call that would reach
    // the pixels meanwhile (from another thread, or from the selection's
    // sampling) is refused instead of racing the first.
    struct Busy {
        explicit Busy(CPUStrokeBuffer& buffer) : buffer_(buffer) {
            if (buffer_.busy_)
                raise(PyExc_RuntimeError, "The stroke buffer is in use by another call");
            buffer_.busy_ = true;
        }
        ~Busy() { buffer_.busy_ = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        CPUStrokeBuffer& buffer_;
    };

    [[noreturn]] static void freed() {
        raise(PyExc_RuntimeError, "The stroke buffer has been freed and has no pixels");
    }

    // The pixel array, still the C-contiguous float32 (height, width, 4)
    // array it was made as (NumPy lets its shape be changed in place).
    qm::Array canvas_view() {
        if (pixels_.is_none()) freed();
        qm::Array a = qm::array_of(pixels_, "The stroke buffer's pixels", true);
        if (!a.is_float32() || a.ndim() != 3 || a.shape(0) != height_ || a.shape(1) != width_ || a.shape(2) != 4 ||
            !a.c_contiguous())
            raise(PyExc_ValueError, "The stroke buffer's pixels are no longer a C-contiguous float32 array of shape " +
                                        qm::shape_text({static_cast<py::ssize_t>(height_),
                                                        static_cast<py::ssize_t>(width_), 4}));
        return a;
    }

    // sample_cpu of the outside selection module at the pixel centres of the
    // rectangle, imported at each dab as the module may be replaced.
    std::vector<float> selection_weights(const qm::stamp::Rect& rect) {
        const auto rows = static_cast<py::ssize_t>(rect.rows()), columns = static_cast<py::ssize_t>(rect.columns());
        py::object xs = qm::new_array({rows, columns}), ys = qm::new_array({rows, columns});
        float* x = qm::data_of(xs);
        float* y = qm::data_of(ys);
        for (py::ssize_t j = 0; j < rows; ++j)
            for (py::ssize_t i = 0; i < columns; ++i) {
                x[j * columns + i] = static_cast<float>(rect.x0 + static_cast<std::size_t>(i)) + 0.5f;
                y[j * columns + i] = static_cast<float>(rect.y0 + static_cast<std::size_t>(j)) + 0.5f;
            }
        py::object sample_cpu = qm::import_name("quillmere2.core.selection", "sample_cpu");
        py::object answer = sample_cpu(selection_, xs, ys);
        return weights_of(answer, rect.rows(), rect.columns());
    }

    py::object width_obj_, height_obj_;
    std::size_t width_, height_;
    py::object selection_ = py::none();
    py::object pixels_;
    bool busy_ = false;
};

void fill(py::module_& m) {
    m.attr("math") = py::module_::import("math");
    m.attr("np") = py::module_::import("numpy");
    m.attr("to_srgb") = qm::import_name("quillmere2.cpu.color", "to_srgb");
    m.attr("to_linear") = qm::import_name("quillmere2.cpu.color", "to_linear");

    qm::class_<CPUStrokeBuffer> cls(m, "CPUStrokeBuffer",
                                    "A stroke collected on the CPU: premultiplied RGBA of one brush colour.");
    cls.attr("is_cpu") = true;
    cls.def(py::init<py::object, py::object>(), py::arg("width"), py::arg("height"))
        .def("clear", &CPUStrokeBuffer::clear, "Set every pixel of the stroke to 0, in place.");
    qm::def_single_dab<CPUStrokeBuffer>(cls, kNesting);
    cls.def("dabs", &CPUStrokeBuffer::dabs, py::arg("dabs"), py::arg("color"), py::arg("hardness"),
             py::arg("falloff") = "SMOOTH", py::arg("buildup") = false,
             "Stamp dab records (cx, cy, radius, flow, density) in order with one colour.")
        .def("merge", &CPUStrokeBuffer::merge, py::arg("base"), py::arg("opacity"), py::arg("erase"),
             py::arg("on_mask") = false, "Return base with the stroke composited in, as a new array.")
        .def("free", &CPUStrokeBuffer::free, "Drop the pixel array; the buffer is done.")
        .def_property_readonly("width", &CPUStrokeBuffer::width)
        .def_property_readonly("height", &CPUStrokeBuffer::height)
        .def_property_readonly("pixels", &CPUStrokeBuffer::pixels)
        .def_property("selection", &CPUStrokeBuffer::selection, &CPUStrokeBuffer::set_selection);
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
