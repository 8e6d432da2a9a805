// The pure geometry of brush input: pointer samples, pressure smoothing, path
// filtering (a rope stabiliser and a lag filter over travelled distance) and
// dab spacing by travelled distance. No host state, no GPU.
//
// The arithmetic is the interpreter's: float conversion as `float()` does it,
// Python's argument order of `max`/`min` with NaN, `round` to even, and the
// interpreter's own `math.hypot` wherever a distance feeds a result (the C
// library's hypot may differ from it in the last bit), so a stroke filtered
// here lands on the same points as one filtered by the same steps in Python.
//
// Input from a pointer can be garbage (a NaN from a driver, a jump of 1e8):
// a sample that is not finite never enters a path or a spacing, and the work
// of one call is bounded, so one bad event can neither stall nor poison the
// rest of a stroke.
#include "qm_array.hpp"
#include "qm_instance.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <cmath>
#include <cstddef>
#include <string>

namespace {

namespace py = pybind11;
using qm::py_max;
using qm::py_min;

constexpr double kPi = 3.141592653589793;
constexpr double kTiny = 1e-5;          // below this a move or a pressure change is none
constexpr double kLagStepFloor = 0.5;   // shortest step of the lag filter
constexpr double kGapFloor = 0.1;       // smallest distance between dabs
constexpr double kLandingSlack = 1e-6;  // a dab may land this far beyond a segment's end
// One call's work is bounded far above anything a real pointer event needs
// (a move across a 16384-pixel canvas takes about 46 000 steps and at most
// about 232 000 dabs), so only a bogus jump ever reaches these.
constexpr long long kMaxSteps = 1LL << 16;
constexpr long long kMaxDabs = 1LL << 18;

py::handle g_namespace;     // the module's namespace: StrokeSample is looked up there at each call
py::handle g_sample_type;   // the StrokeSample made when the module loaded
py::handle g_hypot;         // math.hypot
py::handle g_name_sample;   // "StrokeSample"

// Counts one level of nesting for the interpreter's recursion limit: every
// entry point may call back into Python (fields, spacing callables, sample
// types), which may call an entry point again.
struct Nesting : qm::RecursionGuard {
    Nesting() : qm::RecursionGuard(" in brush input geometry") {}
};

// ---------------------------------------------------------------------------
// Samples

// A sample with its three fields read as floats.
struct Sample {
    py::object obj;
    double x = 0.0, y = 0.0, p = 0.0;

    bool none() const { return !obj || obj.is_none(); }
    bool finite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(p); }
};

double number_of(PyObject* value, const char* name) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    if (PyLong_CheckExact(value)) {
        const double x = PyLong_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return x;
    }
    return qm::real_number(value, std::string("The sample's field '") + name + "'", true);
}

// Field `index` (`name`) of a sample, read by name as the interpreter would,
// straight from the tuple for the module's own sample type. A sample of that
// type made around a shorter tuple (`tuple.__new__(StrokeSample, ())`) lacks
// the field and is refused.
double field(py::handle sample, int index, const char* name) {
    if (Py_TYPE(sample.ptr()) == reinterpret_cast<PyTypeObject*>(g_sample_type.ptr())) {
        const Py_ssize_t size = PyTuple_GET_SIZE(sample.ptr());
        if (size <= index)
            throw py::type_error("A StrokeSample of " + std::to_string(size) + " items has no field '" + name +
                                 "': a sample holds x, y and pressure");
        return number_of(PyTuple_GET_ITEM(sample.ptr(), index), name);
    }
    py::object value = sample.attr(name);
    return number_of(value.ptr(), name);
}

Sample read(py::handle sample) {
    Sample s;
    s.obj = py::reinterpret_borrow<py::object>(sample);
    s.x = field(sample, 0, "x");
    s.y = field(sample, 1, "y");
    s.p = field(sample, 2, "pressure");
    return s;
}

// StrokeSample(x, y, pressure), with the type found in the module at the call.
Sample make(double x, double y, double p) {
    PyObject* type = PyDict_GetItemWithError(g_namespace.ptr(), g_name_sample.ptr());
    if (type == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetString(PyExc_NameError, "name 'StrokeSample' is not defined");
        throw py::error_already_set();
    }
    py::float_ fx(x), fy(y), fp(p);
    if (type == g_sample_type.ptr()) {
        // tuple.__new__(StrokeSample, (x, y, pressure)), which is what the
        // named tuple's own __new__ does.
        auto* tuple_type = reinterpret_cast<PyTypeObject*>(type);
#if PY_VERSION_HEX < 0x030E0000
        // The steps of tuple.__new__ for a subtype, without building its
        // argument tuples (before 3.14 a tuple caches nothing beside its items).
        PyObject* made = tuple_type->tp_alloc(tuple_type, 3);
        if (made == nullptr) throw py::error_already_set();
        PyTuple_SET_ITEM(made, 0, fx.release().ptr());
        PyTuple_SET_ITEM(made, 1, fy.release().ptr());
        PyTuple_SET_ITEM(made, 2, fp.release().ptr());
#else
        py::tuple args = py::make_tuple(py::make_tuple(fx, fy, fp));
        PyObject* made = PyTuple_Type.tp_new(tuple_type, args.ptr(), nullptr);
        if (made == nullptr) throw py::error_already_set();
#endif
        return Sample{py::reinterpret_steal<py::object>(made), x, y, p};
    }
    return read(py::reinterpret_borrow<py::object>(type)(fx, fy, fp));
}

// The interpreter's math.hypot.
double python_hypot(double dx, double dy) {
    py::float_ fx(dx), fy(dy);
    PyObject* args[2] = {fx.ptr(), fy.ptr()};
    PyObject* h = PyObject_Vectorcall(g_hypot.ptr(), args, 2, nullptr);
    if (h == nullptr) throw py::error_already_set();
    const double value = PyFloat_AsDouble(h);
    Py_DECREF(h);
    return value;
}

double distance(const Sample& a, const Sample& b) { return python_hypot(b.x - a.x, b.y - a.y); }

// hypot(dx, dy) < limit, as the interpreter's hypot answers it: the C
// library's value decides unless it lies next to the limit.
bool shorter_than(double dx, double dy, double limit) {
    const double h = std::hypot(dx, dy);
    if (std::fabs(h - limit) > limit * 1e-9) return h < limit;
    return python_hypot(dx, dy) < limit;
}

Sample between(const Sample& a, const Sample& b, double t) {
    return make(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.p + (b.p - a.p) * t);
}

// Appends the segment (a, b) unless one end is missing or the two ends
// neither move apart nor differ in pressure.
void line_into(py::list& out, const Sample& a, const Sample& b) {
    if (a.none() || b.none()) return;
    if (shorter_than(b.x - a.x, b.y - a.y, kTiny) && std::fabs(a.p - b.p) < kTiny) return;
    PyObject* pair = PyTuple_Pack(2, a.obj.ptr(), b.obj.ptr());
    if (pair == nullptr) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(pair));
}

py::object between_py(py::object a, py::object b, py::object t) {
    const Nesting nesting;
    const double tt = qm::real_number(t, "t", true);
    return between(read(a), read(b), tt).obj;
}

double distance_py(py::object a, py::object b) {
    const Nesting nesting;
    const double ax = field(a, 0, "x"), ay = field(a, 1, "y");
    const double bx = field(b, 0, "x"), by = field(b, 1, "y");
    return python_hypot(bx - ax, by - ay);
}

py::list line_py(py::object a, py::object b) {
    const Nesting nesting;
    py::list out;
    if (a.is_none() || b.is_none()) return out;
    // The pressures are read only when the ends do not move apart.
    Sample sa, sb;
    sa.obj = a;
    sb.obj = b;
    sa.x = field(a, 0, "x");
    sa.y = field(a, 1, "y");
    sb.x = field(b, 0, "x");
    sb.y = field(b, 1, "y");
    if (shorter_than(sb.x - sa.x, sb.y - sa.y, kTiny)) {
        sa.p = field(a, 2, "pressure");
        sb.p = field(b, 2, "pressure");
        if (std::fabs(sa.p - sb.p) < kTiny) return out;
    }
    out.append(py::make_tuple(a, b));
    return out;
}

// round(x) of the interpreter: to the nearest integer, halves to even.
double round_half_even(double x) {
    if (std::isnan(x)) throw py::value_error("cannot convert float NaN to integer");
    if (std::isinf(x)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        throw py::error_already_set();
    }
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    return r;
}

double coordinate(py::handle value, const char* what) { return qm::real_number(value, what, true); }

// The point projected on the line through the anchor whose direction is the
// nearest multiple of 45 degrees.
py::tuple constrain_direction(py::object anchor, py::object point) {
    const Nesting nesting;
    py::object p0 = point[py::int_(0)], a0 = anchor[py::int_(0)];
    py::object dx_obj = p0 - a0;
    py::object p1 = point[py::int_(1)], a1 = anchor[py::int_(1)];
    py::object dy_obj = p1 - a1;
    const double dx = coordinate(dx_obj, "The offset x");
    const double dy = coordinate(dy_obj, "The offset y");
    const double quarter = kPi / 4;
    const double angle = round_half_even(std::atan2(dy, dx) / quarter) * quarter;
    const double ux = std::cos(angle), uy = std::sin(angle);
    const double length = dx * ux + dy * uy;
    const double ax = coordinate(a0, "The anchor's x"), ay = coordinate(a1, "The anchor's y");
    return py::make_tuple(ax + length * ux, ay + length * uy);
}

// float(value) as the interpreter converts it; errors propagate.
double python_float(py::handle value) {
    PyObject* f = PyNumber_Float(value.ptr());
    if (f == nullptr) throw py::error_already_set();
    const double x = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return x;
}

// ---------------------------------------------------------------------------
// Pressure

class PressureTracker : public qm::Checked {
public:
    explicit PressureTracker(py::object response)
        : response_(py_max(0.01, py_min(1.0, python_float(response)))) {}

    py::tuple read(py::object raw, py::object is_tablet) {
        const Nesting nesting;
        double pressure;
        PyObject* f = PyNumber_Float(raw.ptr());
        if (f != nullptr) {
            pressure = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
        } else if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            pressure = 0.0;
        } else {
            throw py::error_already_set();
        }
        if (!qm::truthy(is_tablet)) {
            has_value_ = true;
            value_ = 1.0;
            return py::make_tuple(1.0, true);
        }
        if (std::isfinite(pressure) && pressure > 0.0) {
            pressure = py_max(0.01, py_min(1.0, pressure));
            value_ = has_value_ ? value_ + response_ * (pressure - value_) : pressure;
            has_value_ = true;
            return py::make_tuple(value_, true);
        }
        return py::make_tuple(has_value_ ? value_ : 0.05, false);
    }

    double response() const { return response_; }
    py::object value() const { return has_value_ ? py::object(py::float_(value_)) : py::object(py::none()); }

private:
    double response_;
    bool has_value_ = false;
    double value_ = 0.0;
};

// ---------------------------------------------------------------------------
// Path filter

class StrokePath : public qm::Checked {
public:
    StrokePath(py::object smoothing, py::object filter_radius, py::object stabilize_radius,
               py::object stabilize_factor) {
        stabilize_radius_ = py_max(0.0, python_float(stabilize_radius));
        stabilize_factor_ = py_max(0.0, py_min(0.99, python_float(stabilize_factor)));
        const double share = py_max(0.0, py_min(1.0, python_float(smoothing)));
        // filter_radius is taken as given: whatever multiplies with a float.
        py::object product = py::float_(share) * filter_radius;
        lag_ = qm::real_number(product, "The filter radius times the smoothing", true);
    }

    void begin(py::object sample) {
        const Nesting nesting;
        Sample s = read(sample);
        if (!s.finite()) throw py::value_error("A stroke cannot begin at a sample whose x, y or pressure is not finite");
        raw_ = current_ = stable_ = s;
        finished_ = false;
    }

    py::list add(py::object incoming) {
        const Nesting nesting;
        py::list out;
        Sample sample = read(incoming);
        if (!sample.finite()) return out;  // a bad reading is skipped; the stroke goes on
        if (raw_.none()) {
            raw_ = current_ = stable_ = sample;
            finished_ = false;
            return out;
        }
        // Everything is worked out before any field changes, so a sample whose
        // move overflows leaves the path as it was.
        if (stabilize_radius_ > 0.0) {
            const double d = distance(stable_, sample);
            if (d <= stabilize_radius_) {
                sample = make(stable_.x, stable_.y, sample.p);
            } else {
                const Sample target = between(stable_, sample, 1 - stabilize_radius_ / d);
                const Sample tip = between(stable_, target, 1 - stabilize_factor_);
                sample = make(tip.x, tip.y, sample.p);
            }
            if (!sample.finite()) return out;
        }
        const Sample previous = raw_;
        const double d = distance(previous, sample);
        if (!std::isfinite(d)) return out;
        if (stabilize_radius_ > 0.0) stable_ = sample;
        raw_ = sample;

        if (d < kTiny) {
            const Sample start = current_;
            current_ = make(start.x, start.y, sample.p);
            line_into(out, start, current_);
            return out;
        }
        if (!std::isfinite(lag_) || lag_ < kTiny) {
            const Sample start = current_;
            current_ = sample;
            line_into(out, start, sample);
            return out;
        }
        // The pen's end does not depend on the number of steps, so bounding
        // them changes only how finely a huge move is cut.
        const double wanted = std::ceil(d / py_max(kLagStepFloor, lag_ * 0.25));
        const long long steps = wanted > static_cast<double>(kMaxSteps) ? kMaxSteps
                                : wanted < 1.0                          ? 1
                                                                        : static_cast<long long>(wanted);
        const double step = d / static_cast<double>(steps);
        const double decay = std::exp(-step / lag_);
        const double n = static_cast<double>(steps);
        for (long long i = 0; i < steps; ++i) {
            const double t0 = static_cast<double>(i) / n, t1 = static_cast<double>(i + 1) / n;
            const double ax = previous.x + (sample.x - previous.x) * t0;
            const double ay = previous.y + (sample.y - previous.y) * t0;
            const double ap = previous.p + (sample.p - previous.p) * t0;
            const double bx = previous.x + (sample.x - previous.x) * t1;
            const double by = previous.y + (sample.y - previous.y) * t1;
            const double bp = previous.p + (sample.p - previous.p) * t1;
            const Sample start = current_;
            current_ = make(follow(start.x, ax, bx, step, decay), follow(start.y, ay, by, step, decay),
                            follow(start.p, ap, bp, step, decay));
            line_into(out, start, current_);
        }
        return out;
    }

    py::list finish() {
        const Nesting nesting;
        py::list out;
        if (finished_) return out;
        finished_ = true;
        const Sample previous = current_;
        current_ = raw_;
        line_into(out, previous, current_);
        return out;
    }

    double stabilize_radius() const { return stabilize_radius_; }
    double stabilize_factor() const { return stabilize_factor_; }
    double lag() const { return lag_; }
    py::object stable() const { return object_of(stable_); }
    py::object raw() const { return object_of(raw_); }
    py::object current() const { return object_of(current_); }
    bool finished() const { return finished_; }

private:
    static py::object object_of(const Sample& s) { return s.none() ? py::object(py::none()) : s.obj; }

    // One component of the pen after a step from a to b: the exact solution
    // of dy/ds = (x(s) - y) / lag for x moving linearly from a to b.
    double follow(double start, double a, double b, double step, double decay) const {
        const double slope = (b - a) / step;
        const double target = b - slope * lag_;
        return target + (start - a + slope * lag_) * decay;
    }

    double stabilize_radius_ = 0.0;
    double stabilize_factor_ = 0.9;
    double lag_ = 0.0;
    Sample stable_, raw_, current_;
    bool finished_ = false;
};

// ---------------------------------------------------------------------------
// Dab spacing

double gap(py::handle sample, py::handle spacing_at) {
    PyObject* args[1] = {sample.ptr()};
    PyObject* answer = PyObject_Vectorcall(spacing_at.ptr(), args, 1, nullptr);
    if (answer == nullptr) throw py::error_already_set();
    const py::object held = py::reinterpret_steal<py::object>(answer);
    return py_max(kGapFloor, python_float(held));
}

class DabSpacing : public qm::Checked {
public:
    static double gap_py(py::object sample, py::object spacing_at) {
        const Nesting nesting;
        return gap(sample, spacing_at);
    }

    py::object begin(py::object sample, py::object spacing_at) {
        const Nesting nesting;
        begin_at(read(sample), spacing_at);
        return sample;
    }

    py::list add(py::object a_obj, py::object b_obj, py::object spacing_at) {
        const Nesting nesting;
        py::list out;
        const Sample a = read(a_obj), b = read(b_obj);
        if (!a.finite() || !b.finite()) return out;  // skipped; the stroke goes on
        const double length = distance(a, b);
        if (!std::isfinite(length)) return out;
        if (!has_carry_) {
            begin_at(a, spacing_at);
        } else if (!std::isfinite(to_next_)) {
            // The stroke began with an infinite spacing, so no gap is in force
            // yet: ask again at the start of each segment until one is.
            to_next_ = gap(a.obj, spacing_at);
        }
        if (length < kTiny) return out;
        double traveled = 0.0;
        long long placed = 0;
        while (traveled + to_next_ <= length + kLandingSlack) {
            if (placed == kMaxDabs) {
                // The rest of a bogus jump gets no dabs; the next one lies a
                // full gap beyond its end.
                return out;
            }
            traveled += to_next_;
            const Sample dab = between(a, b, py_min(1.0, traveled / length));
            out.append(dab.obj);
            ++placed;
            last_dab_ = dab;
            const double next = gap(dab.obj, spacing_at);
            // A spacing that is not finite is not taken: the gap in force stays.
            if (std::isfinite(next)) to_next_ = next;
        }
        to_next_ -= length - traveled;
        return out;
    }

    py::list finish(py::object sample_obj, py::object spacing_at) {
        const Nesting nesting;
        py::list out;
        const Sample sample = read(sample_obj);
        if (!sample.finite()) return out;
        if (last_dab_.none()) {
            out.append(sample_obj);
            return out;
        }
        const double d = distance(last_dab_, sample);
        const double threshold = py_max(0.5, 0.35 * gap(sample_obj, spacing_at));
        if (d >= threshold || sample.p > last_dab_.p + 0.15) {
            last_dab_ = sample;
            out.append(sample_obj);
        }
        return out;
    }

    py::object to_next() const { return has_carry_ ? py::object(py::float_(to_next_)) : py::object(py::none()); }
    py::object last_dab() const { return last_dab_.none() ? py::object(py::none()) : last_dab_.obj; }

private:
    void begin_at(const Sample& sample, py::handle spacing_at) {
        if (!sample.finite())
            throw py::value_error("A stroke cannot begin at a sample whose x, y or pressure is not finite");
        last_dab_ = sample;
        // An infinite spacing (the only value the gap keeps that is not
        // finite) places no dab: `to_next` stays infinite, and `add` places
        // none until a spacing asked at a segment's start is finite.
        to_next_ = gap(sample.obj, spacing_at);
        has_carry_ = true;
    }

    bool has_carry_ = false;
    double to_next_ = 0.0;
    Sample last_dab_;
};

// ---------------------------------------------------------------------------
// The two methods called for every pointer event and every path segment do
// little work per call, so they take the interpreter's vectorcall directly
// rather than pybind11's general dispatch, which would cost more than the
// work itself.

// Binds positional and keyword arguments to `names` as the interpreter does,
// with its TypeErrors.
void bind_arguments(const char* function, const char* const* names, std::size_t n, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    auto where = [&] { return std::string(function) + "()"; };
    if (nargs < 0 || static_cast<std::size_t>(nargs) > n)
        throw py::type_error(where() + " takes " + std::to_string(n) + " positional arguments but " +
                             std::to_string(nargs) + " were given");
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t j = 0;
        while (j < n && PyUnicode_CompareWithASCIIString(key, names[j]) != 0) ++j;
        if (j == n)
            throw py::type_error(where() + " got an unexpected keyword argument " + std::string(py::repr(key)));
        if (out[j]) throw py::type_error(where() + " got multiple values for argument '" + names[j] + "'");
        out[j] = args[nargs + k];
    }
    for (std::size_t j = 0; j < n; ++j)
        if (!out[j]) throw py::type_error(where() + " missing required argument '" + names[j] + "'");
}

// Runs the body of a fast-call entry point: its result as a new reference,
// or null with the exception it raised set as the Python error it stands for.
template <class Body>
PyObject* fast_call(Body&& body) {
    try {
        return body().release().ptr();
    } catch (...) {
        qm::as_python_error(std::current_exception()).restore();
    }
    return nullptr;
}

py::object borrowed(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

PyObject* path_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fast_call([&] {
        static const char* const names[] = {"sample"};
        PyObject* given[1] = {};
        bind_arguments("add", names, 1, args, nargs, kwnames, given);
        return qm::initialised<StrokePath>(self).add(borrowed(given[0]));
    });
}

PyObject* spacing_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fast_call([&] {
        static const char* const names[] = {"a", "b", "spacing_at"};
        PyObject* given[3] = {};
        bind_arguments("add", names, 3, args, nargs, kwnames, given);
        return qm::initialised<DabSpacing>(self).add(borrowed(given[0]), borrowed(given[1]), borrowed(given[2]));
    });
}

PyMethodDef g_path_add = {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(path_add)),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef g_spacing_add = {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(spacing_add)),
                             METH_FASTCALL | METH_KEYWORDS, nullptr};

void install(py::handle cls, PyMethodDef* def) {
    PyObject* method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (method == nullptr) throw py::error_already_set();
    py::setattr(cls, def->ml_name, py::reinterpret_steal<py::object>(method));
}

// ---------------------------------------------------------------------------

void fill(py::module_& m) {
    m.attr("math") = py::module_::import("math");
    m.attr("NamedTuple") = qm::import_name("typing", "NamedTuple");
    py::list fields;
    for (const char* name : {"x", "y", "pressure"}) fields.append(py::make_tuple(name, "float"));
    py::object sample_type = m.attr("NamedTuple")("StrokeSample", fields);
    sample_type.attr("__module__") = m.attr("__name__");
    m.attr("StrokeSample") = sample_type;

    g_namespace = qm::keep(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())));
    g_sample_type = qm::keep(sample_type);
    g_hypot = qm::keep(m.attr("math").attr("hypot"));
    g_name_sample = qm::keep(py::str("StrokeSample"));

    m.def("_between", &between_py, py::arg("a"), py::arg("b"), py::arg("t"),
          "A new sample between a and b at t (not clamped).");
    m.def("_distance", &distance_py, py::arg("a"), py::arg("b"), "The planar distance of two samples.");
    m.def("_line", &line_py, py::arg("a"), py::arg("b"),
          "The segment [(a, b)], or [] when an end is missing or nothing moves.");
    m.def("constrain_direction", &constrain_direction, py::arg("anchor"), py::arg("point"),
          "Snap the direction from anchor to point to the nearest multiple of 45 degrees.");

    qm::class_<PressureTracker>(m, "PressureTracker",
                                "Keep missing tablet pressure readings from turning into full-size dabs.")
        .def(py::init<py::object>(), py::arg("response") = 0.55)
        .def("read", &PressureTracker::read, py::arg("raw"), py::arg("is_tablet") = false)
        .def_property_readonly("response", &PressureTracker::response)
        .def_property_readonly("value", &PressureTracker::value);

    qm::class_<StrokePath> path(m, "StrokePath",
                                "Distance-based pointer filtering, with no fitted curves and no lookahead.");
    path.def(py::init<py::object, py::object, py::object, py::object>(), py::arg("smoothing") = 0.65,
             py::arg("filter_radius") = 6.0, py::arg("stabilize_radius") = 0.0, py::arg("stabilize_factor") = 0.9)
        .def("begin", &StrokePath::begin, py::arg("sample"))
        .def("finish", &StrokePath::finish)
        .def_property_readonly("stabilize_radius", &StrokePath::stabilize_radius)
        .def_property_readonly("stabilize_factor", &StrokePath::stabilize_factor)
        .def_property_readonly("stable", &StrokePath::stable)
        .def_property_readonly("lag", &StrokePath::lag)
        .def_property_readonly("raw", &StrokePath::raw)
        .def_property_readonly("current", &StrokePath::current)
        .def_property_readonly("finished", &StrokePath::finished);
    install(path, &g_path_add);

    qm::class_<DabSpacing> spacing(m, "DabSpacing",
                                   "Place tip stamps by traveled distance, carrying spacing across events.");
    spacing.def(py::init<>())
        .def_static("_gap", &DabSpacing::gap_py, py::arg("sample"), py::arg("spacing_at"))
        .def("begin", &DabSpacing::begin, py::arg("sample"), py::arg("spacing_at"))
        .def("finish", &DabSpacing::finish, py::arg("sample"), py::arg("spacing_at"))
        .def_property_readonly("to_next", &DabSpacing::to_next)
        .def_property_readonly("last_dab", &DabSpacing::last_dab);
    install(spacing, &g_spacing_add);
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
