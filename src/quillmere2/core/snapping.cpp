// quillmere2.core.snapping: where a layer lies on the canvas, the canvas and
// layer guides a moving box can snap to, the nearest guide within a
// tolerance, and the offset that lines one box up with another.
//
// Positions keep the number types the caller and the host give them, as
// Python arithmetic would: edges pass through unchanged, centres are a sum
// times 0.5, offsets a guide minus a value. Exact floats take a direct path.
// At load the module binds `local_bounds` and `local_to_canvas` of
// quillmere2.core.bounds; they are looked up on the module when called.
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
py::handle g_directions;  // direction name -> (axis, index)

py::object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

bool exact_float(py::handle value) { return PyFloat_CheckExact(value.ptr()); }

// Python's `a + b`, `a - b`, `a * 0.5`, `abs(a)`, `a < b`, `a <= b`, `a > b`.
py::object add(py::handle a, py::handle b) {
    if (exact_float(a) && exact_float(b)) return py::float_(PyFloat_AS_DOUBLE(a.ptr()) + PyFloat_AS_DOUBLE(b.ptr()));
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}

py::object subtract(py::handle a, py::handle b) {
    if (exact_float(a) && exact_float(b)) return py::float_(PyFloat_AS_DOUBLE(a.ptr()) - PyFloat_AS_DOUBLE(b.ptr()));
    return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}

py::object half(py::handle a) {
    if (exact_float(a)) return py::float_(PyFloat_AS_DOUBLE(a.ptr()) * 0.5);
    return steal(PyNumber_Multiply(a.ptr(), py::float_(0.5).ptr()));
}

py::object magnitude(py::handle a) {
    if (exact_float(a)) return py::float_(std::fabs(PyFloat_AS_DOUBLE(a.ptr())));
    return steal(PyNumber_Absolute(a.ptr()));
}

bool compare(py::handle a, py::handle b, int op) {
    if (exact_float(a) && exact_float(b)) {
        const double x = PyFloat_AS_DOUBLE(a.ptr()), y = PyFloat_AS_DOUBLE(b.ptr());
        switch (op) {
            case Py_LT: return x < y;
            case Py_LE: return x <= y;
            default: return x > y;
        }
    }
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// ---------------------------------------------------------------------------

py::object layer_box(py::object document, py::object layer) {
    py::object image = layer.attr("image");
    if (image.is_none()) return py::none();
    py::object type = layer.attr("layer_type");
    if (qm::equal(type, py::str("GROUP")) || qm::equal(type, py::str("ADJUST"))) return py::none();
    py::object bounds = qm::global("local_bounds")(layer);
    if (bounds.is_none()) return py::none();
    std::vector<py::object> box = qm::unpack(bounds, 4, "A layer's local bounds (x0, y0, x1, y1)");
    std::vector<py::object> size = qm::unpack(image.attr("size"), 2, "An image's size (width, height)");

    py::object to_canvas = qm::global("local_to_canvas");
    constexpr std::array<std::array<int, 2>, 4> kCorners = {{{0, 1}, {2, 1}, {2, 3}, {0, 3}}};
    std::array<py::object, 4> lowest, highest;  // x0, y0 at 0 and 1; x1, y1 at 2 and 3
    bool first = true;
    for (const auto& corner : kCorners) {
        py::object point = to_canvas(document, layer, size[0], size[1], py::make_tuple(box[corner[0]], box[corner[1]]));
        for (int axis = 0; axis < 2; ++axis) {
            py::object value = point[py::int_(axis)];
            // As min() and max() keep the first of equal (or unordered) values.
            if (first || compare(value, lowest[axis], Py_LT)) lowest[axis] = value;
            if (first || compare(value, highest[axis], Py_GT)) highest[axis] = value;
        }
        first = false;
    }
    return py::make_tuple(lowest[0], lowest[1], highest[0], highest[1]);
}

py::tuple anchors(py::object box) {
    std::vector<py::object> edges = qm::unpack(box, 4, "A box (x0, y0, x1, y1)");
    return py::make_tuple(py::make_tuple(edges[0], half(add(edges[0], edges[2])), edges[2]),
                          py::make_tuple(edges[1], half(add(edges[1], edges[3])), edges[3]));
}

py::tuple targets(py::object document, py::object active, py::object include_layers, py::object exclude) {
    py::object width = document.attr("width"), height = document.attr("height");
    py::list xs, ys;
    xs.append(py::float_(0.0));
    xs.append(half(width));
    xs.append(steal(PyNumber_Float(width.ptr())));
    ys.append(py::float_(0.0));
    ys.append(half(height));
    ys.append(steal(PyNumber_Float(height.ptr())));
    if (!qm::truthy(include_layers)) return py::make_tuple(xs, ys);

    for (py::handle item : document.attr("layers")) {
        py::object layer = py::reinterpret_borrow<py::object>(item);
        py::object uid = layer.attr("uid");
        if (qm::equal(uid, active.attr("uid"))) continue;
        const int excluded = PySequence_Contains(exclude.ptr(), uid.ptr());
        if (excluded < 0) throw py::error_already_set();
        if (excluded) continue;
        if (!qm::truthy(layer.attr("visible"))) continue;
        py::object box = layer_box(document, layer);
        if (box.is_none()) continue;
        py::tuple pair = anchors(box);
        for (py::handle x : py::tuple(pair[0])) xs.append(x);
        for (py::handle y : py::tuple(pair[1])) ys.append(y);
    }
    return py::make_tuple(xs, ys);
}

// The closest (value, guide) pair so far. A pair of exact floats is kept as
// doubles, without making objects; any other pair goes through Python
// arithmetic, and the two kinds compare as Python compares a float with
// another number.
class Closest {
public:
    bool found() const { return found_; }

    bool beats_double(double distance) const {
        if (!found_) return true;
        if (plain_) return distance < distance_;
        return compare(py::float_(distance), distance_object_, Py_LT);
    }
    bool beats(const py::object& distance) const {
        if (!found_) return true;
        return compare(distance, plain_ ? py::object(py::float_(distance_)) : distance_object_, Py_LT);
    }
    void take_double(double delta, double distance, py::handle guide) {
        found_ = plain_ = true;
        delta_ = delta;
        distance_ = distance;
        guide_ = py::reinterpret_borrow<py::object>(guide);
    }
    void take(py::object delta, py::object distance, py::handle guide) {
        found_ = true;
        plain_ = false;
        delta_object_ = std::move(delta);
        distance_object_ = std::move(distance);
        guide_ = py::reinterpret_borrow<py::object>(guide);
    }
    py::tuple result() const {
        if (!found_) return py::make_tuple(0.0, py::none());
        return py::make_tuple(plain_ ? py::object(py::float_(delta_)) : delta_object_, guide_);
    }

private:
    bool found_ = false, plain_ = false;
    double delta_ = 0.0, distance_ = 0.0;
    py::object delta_object_, distance_object_, guide_;
};

// `tolerance` as a double when a float distance compares with it exactly as
// with the double: an exact float, or an int that a double holds exactly.
std::optional<double> plain_tolerance(py::handle tolerance) {
    if (exact_float(tolerance)) return PyFloat_AS_DOUBLE(tolerance.ptr());
    if (PyLong_CheckExact(tolerance.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(tolerance.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0 && n >= -(1LL << 53) && n <= (1LL << 53)) return static_cast<double>(n);
    }
    return std::nullopt;
}

// One (value, guide) pair: the guide is a candidate when it lies within the
// tolerance of the value, and it replaces the closest so far only when it is
// strictly closer.
void consider(Closest& closest, py::handle value, py::handle guide, py::handle tolerance,
              const std::optional<double>& plain) {
    if (plain && exact_float(value) && exact_float(guide)) {
        const double delta = PyFloat_AS_DOUBLE(guide.ptr()) - PyFloat_AS_DOUBLE(value.ptr());
        const double distance = std::fabs(delta);
        if (distance <= *plain && closest.beats_double(distance)) closest.take_double(delta, distance, guide);
        return;
    }
    py::object delta = subtract(guide, value);
    py::object distance = magnitude(delta);
    if (compare(distance, tolerance, Py_LE) && closest.beats(distance)) closest.take(delta, distance, guide);
}

py::tuple nearest(py::object values, py::object guides, py::object tolerance) {
    const std::optional<double> plain = plain_tolerance(tolerance);
    const bool indexed = PyList_CheckExact(guides.ptr()) || PyTuple_CheckExact(guides.ptr());
    Closest closest;
    for (py::handle value : py::iter(values)) {
        if (indexed) {
            // The length is read at every step: Python code run by the
            // arithmetic of other number types may change a list.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(guides.ptr()); ++i) {
                py::object guide = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(guides.ptr(), i));
                consider(closest, value, guide, tolerance, plain);
            }
        } else {
            for (py::handle guide : py::iter(guides)) consider(closest, value, guide, tolerance, plain);
        }
    }
    return closest.result();
}

py::tuple alignment_delta(py::object box, py::object reference, py::object direction) {
    // A dict lookup, as a table of names is read: only the six names, exactly.
    PyObject* row = PyDict_GetItemWithError(g_directions.ptr(), direction.ptr());  // borrowed
    if (row == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // KeyError(direction), as a dict lookup raises it (also for None or a tuple).
        py::object error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(direction);
        PyErr_SetObject(PyExc_KeyError, error.ptr());
        throw py::error_already_set();
    }
    py::tuple axis_index = py::reinterpret_borrow<py::tuple>(row);
    const int axis = axis_index[0].cast<int>(), index = axis_index[1].cast<int>();
    py::tuple to = anchors(reference);
    py::tuple from = anchors(box);
    py::object delta = subtract(py::tuple(to[axis])[index], py::tuple(from[axis])[index]);
    // Two returns, not `?:`: pybind11 3 types each make_tuple by its arguments.
    if (axis == 0) return py::make_tuple(delta, 0.0);
    return py::make_tuple(0.0, delta);
}

void fill(py::module_& m) {
    m.attr("local_bounds") = qm::import_name("quillmere2.core.bounds", "local_bounds");
    m.attr("local_to_canvas") = qm::import_name("quillmere2.core.bounds", "local_to_canvas");

    py::dict directions;
    directions["LEFT"] = py::make_tuple(0, 0);
    directions["HCENTER"] = py::make_tuple(0, 1);
    directions["RIGHT"] = py::make_tuple(0, 2);
    directions["BOTTOM"] = py::make_tuple(1, 0);
    directions["VCENTER"] = py::make_tuple(1, 1);
    directions["TOP"] = py::make_tuple(1, 2);
    g_directions = qm::keep(directions);

    m.def("layer_box", &layer_box, py::arg("document"), py::arg("layer"));
    m.def("anchors", &anchors, py::arg("box"));
    m.def("targets", &targets, py::arg("document"), py::arg("active"), py::arg("include_layers") = true,
          py::arg("exclude") = py::tuple());
    m.def("nearest", &nearest, py::arg("values"), py::arg("guides"), py::arg("tolerance"));
    m.def("alignment_delta", &alignment_delta, py::arg("box"), py::arg("reference"), py::arg("direction"));
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
