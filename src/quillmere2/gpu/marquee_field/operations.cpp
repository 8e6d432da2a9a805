// Mask operations: combine, invert, grow and shrink, blur and the selection
// modify actions. Each pass renders a new surface of the first input's size;
// inputs are never written, and an operation that runs no pass returns its
// input itself.
#include "marquee_field.hpp"

#include "marquee_field_glsl.hpp"
#include "qm_array.hpp"
#include "qm_py.hpp"
#include "radius.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace qm::marquee {

namespace {

using Direction = std::pair<double, double>;

constexpr double kPi = 3.141592653589793;
// Float parameters of a pass are single precision. Beyond this deviation
// every weight a pass reads (the mask's side is at most 2^20) is 1 in single
// precision, and a sum of weights beyond the largest float leaves any sum of
// mask values below half precision's smallest step: both are taken at these
// bounds.
constexpr double kWidestSigma = 1e18;
constexpr double kLargestWeight = static_cast<double>(std::numeric_limits<float>::max());
constexpr std::array<Direction, 2> kAxes{Direction{1.0, 0.0}, Direction{0.0, 1.0}};

py::str sampled(const char* main) { return py::str(std::string(qm::glsl::sample) + main); }

py::object as_vec2(const Direction& d) { return py::make_tuple(d.first, d.second); }

// The largest radius that still changes a mask of this size: a square or a
// kernel of that radius reaches across the whole mask from every texel.
long long radius_cap(const Surface& s) { return std::max(s.w, s.h); }

// The settled radius of any real number; a whole number is taken exactly,
// also one beyond 64 bits.
long long radius_of(py::handle radius, const Surface& s) {
    if (PyLong_Check(radius.ptr()) && !PyBool_Check(radius.ptr())) {
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(radius.ptr(), &overflow);
        if (overflow != 0) return overflow > 0 ? radius_cap(s) : 0;
        if (whole == -1 && PyErr_Occurred()) throw py::error_already_set();
        return whole <= 0 ? 0 : std::min(whole, radius_cap(s));
    }
    return settle_radius(qm::real_number(radius, "A radius"), radius_cap(s));
}

// The settled radius of a blur, not capped: beyond the mask's size a wider
// window reads only zeros, but its weights still divide the sum, so the
// result keeps changing with the radius. A whole number beyond 64 bits is
// taken as the nearest double (an infinite one when it has no such double).
double blur_radius_of(py::handle radius) {
    if (PyLong_Check(radius.ptr()) && !PyBool_Check(radius.ptr())) {
        if (PyObject_RichCompareBool(radius.ptr(), py::int_(0).ptr(), Py_LE) == 1) return 0.0;
        if (PyErr_Occurred()) throw py::error_already_set();
        const double whole = PyLong_AsDouble(radius.ptr());
        if (whole == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return HUGE_VAL;
        }
        return whole;
    }
    const double real = qm::real_number(radius, "A radius");
    // As settle_radius rounds it, without its cap.
    if (!std::isfinite(real) || !(real > 0.0)) return 0.0;
    return std::nearbyint(real);
}

// The sum of the gaussian weights exp(-i^2 / (2 sigma^2)) for i = -reach ...
// reach. Summed term by term up to a reach of 2^20; beyond, the sum of a
// curve this wide differs from its integral only by the Euler-Maclaurin end
// terms (the next ones are below 1e-18 of the sum), so it is computed in
// closed form at bounded cost.
double gaussian_weight_sum(double reach, double sigma) {
    const double spread = 2.0 * sigma * sigma;
    if (reach <= static_cast<double>(1LL << 20)) {
        double sum = 0.0;
        for (long long i = static_cast<long long>(reach); i >= 1; --i) {
            const double x = static_cast<double>(i);
            sum += std::exp(-x * x / spread);
        }
        return 1.0 + 2.0 * sum;
    }
    if (std::isinf(reach)) return HUGE_VAL;
    // In units of sigma, so that no square overflows.
    const double t = reach / sigma;
    const double end = std::exp(-0.5 * t * t);
    const double slope = -t / sigma * end;
    return sigma * std::sqrt(2.0 * kPi) * std::erf(t / std::sqrt(2.0)) + end + slope / 6.0;
}

// ---------------------------------------------------------------------------
// combine, invert

// The combine body of a mode, or nothing for a mode outside the three.
std::optional<const char*> combine_body(py::handle mode) {
    const std::optional<std::string> text = qm::utf8_of(mode);
    if (!text) return std::nullopt;
    if (*text == "ADD") return qm::glsl::combine_add_frag;
    if (*text == "SUBTRACT") return qm::glsl::combine_subtract_frag;
    if (*text == "INTERSECT") return qm::glsl::combine_intersect_frag;
    return std::nullopt;
}

py::object combine(py::object a, py::object b, py::object mode) {
    const std::optional<const char*> body = combine_body(mode);
    if (!body) {
        PyErr_SetObject(PyExc_KeyError, py::make_tuple(mode).ptr());
        throw py::error_already_set();
    }
    const Surface& x = surface_of(a, "The first mask");
    const Surface& y = surface_of(b, "The second mask");
    if (x.w != y.w || x.h != y.h)
        throw py::value_error("Masks of different sizes cannot be combined: " + std::to_string(x.w) + " x " +
                              std::to_string(x.h) + " and " + std::to_string(y.w) + " x " + std::to_string(y.h));
    return run_pass(x.w, x.h, py::str(*body), {{py::str("a"), x.texture}, {py::str("b"), y.texture}}, {});
}

py::object invert(py::object a) {
    const Surface& x = surface_of(a, "The mask");
    return run_pass(x.w, x.h, py::str(qm::glsl::invert_frag), {{py::str("a"), x.texture}}, {});
}

// ---------------------------------------------------------------------------
// morphology, blur

// Grows (max) or shrinks (min) over the square of side 2r + 1, one axis at a
// time, in steps of 1, 3, 9, ... and the remainder: after a step the reach
// along the axis is `span`, and a step of at most 2 * span + 1 extends it
// with no gap.
py::object grow_or_shrink(py::object a, long long radius, bool expand) {
    if (radius <= 0) return a;
    py::str body = sampled(expand ? qm::glsl::step_max_frag : qm::glsl::step_min_frag);
    for (const Direction& axis : kAxes) {
        for (long long span = 0; span < radius;) {
            const long long step = std::min(2 * span + 1, radius - span);
            const Surface& x = a.cast<const Surface&>();
            a = run_pass(x.w, x.h, body, {{py::str("a"), x.texture}},
                         {{py::str("VEC2"), py::str("direction"), as_vec2(axis)},
                          {py::str("INT"), py::str("distance"), py::int_(step)}});
            span += step;
        }
    }
    return a;
}

// One pass per direction of the weighted mean over i = -radius ... radius.
// The work is capped, not the result: a direction of a whole step or more
// leaves the mask beyond the mask's larger side, so the pass reads no further
// than that, while the sum of every weight of the true radius (computed here)
// divides what it read. A direction that truncates to no step reads the
// texel itself at every offset, so only the weights it read divide.
py::object blur_along(py::object a, double radius, bool gaussian, const std::vector<Direction>& directions) {
    const double sigma = radius / 3.0 > 0.5 ? radius / 3.0 : 0.5;
    py::str body = sampled(qm::glsl::blur_frag);
    for (const Direction& direction : directions) {
        const Surface& x = a.cast<const Surface&>();
        const long long reach = radius < static_cast<double>(radius_cap(x)) ? static_cast<long long>(radius)
                                                                            : radius_cap(x);
        const bool steps = std::trunc(direction.first) != 0.0 || std::trunc(direction.second) != 0.0;
        const double read = steps ? radius : static_cast<double>(reach);
        const double weight = gaussian ? gaussian_weight_sum(read, sigma) : 2.0 * read + 1.0;
        a = run_pass(x.w, x.h, body, {{py::str("a"), x.texture}},
                     {{py::str("VEC2"), py::str("direction"), as_vec2(direction)},
                      {py::str("INT"), py::str("radius"), py::int_(reach)},
                      {py::str("INT"), py::str("gaussian"), py::int_(gaussian ? 1 : 0)},
                      {py::str("FLOAT"), py::str("sigma"), py::float_(std::min(sigma, kWidestSigma))},
                      {py::str("FLOAT"), py::str("weight"), py::float_(std::min(weight, kLargestWeight))}});
    }
    return a;
}

std::vector<Direction> directions_of(py::handle directions) {
    std::vector<Direction> out;
    for (py::handle entry : py::iter(directions)) {
        std::vector<py::object> pair = qm::unpack(entry, 2, "A blur direction (x, y)");
        out.emplace_back(qm::finite_number(pair[0], "A blur direction"), qm::finite_number(pair[1], "A blur direction"));
    }
    return out;
}

py::object morphology(py::object a, py::object radius, py::object expand) {
    const Surface& x = surface_of(a, "The mask");
    const bool grow = qm::truthy(expand);
    return grow_or_shrink(a, radius_of(radius, x), grow);
}

py::object blur(py::object a, py::object radius, py::object gaussian, py::object directions) {
    surface_of(a, "The mask");
    const double r = blur_radius_of(radius);
    const bool weighted = qm::truthy(gaussian);
    return blur_along(a, r, weighted, directions_of(directions));
}

// ---------------------------------------------------------------------------
// modify

py::object modify(py::object a, py::object action, py::object radius) {
    const Surface& x = surface_of(a, "The mask");
    const std::string name = qm::utf8_of(action).value_or("");
    const bool blurs = name != "EXPAND" && name != "CONTRACT" && name != "BORDER";
    const double blur_r = blurs ? blur_radius_of(radius) : 0.0;
    const long long r = blurs ? 0 : radius_of(radius, x);
    if (name == "FEATHER") {
        py::object horizontal = blur_along(a, blur_r, true, {kAxes[0]});
        py::object vertical = blur_along(a, blur_r, true, {kAxes[1]});
        return run_pass(x.w, x.h, py::str(qm::glsl::fade_frag),
                        {{py::str("a"), x.texture},
                         {py::str("h"), horizontal.cast<const Surface&>().texture},
                         {py::str("v"), vertical.cast<const Surface&>().texture}},
                        {});
    }
    if (name == "EXPAND") return grow_or_shrink(a, r, true);
    if (name == "CONTRACT") return grow_or_shrink(a, r, false);
    if (name == "BORDER") {
        py::object outer = grow_or_shrink(a, r, true);
        py::object inner = grow_or_shrink(a, r, false);
        return combine(outer, inner, py::str("SUBTRACT"));
    }
    // Any other action blurs with a box; "SMOOTH" then keeps the majority.
    py::object blurred = blur_along(a, blur_r, false, {kAxes.begin(), kAxes.end()});
    if (name != "SMOOTH") return blurred;
    const Surface& mean = blurred.cast<const Surface&>();
    return run_pass(mean.w, mean.h, py::str(qm::glsl::threshold_frag), {{py::str("a"), mean.texture}}, {});
}

}  // namespace

void define_operations(py::module_& m) {
    m.def("combine", &combine, py::arg("a"), py::arg("b"), py::arg("mode"));
    m.def("invert", &invert, py::arg("a"));
}

void define_sample(py::module_& m) { m.attr("_SAMPLE") = qm::glsl::sample; }

void define_filters(py::module_& m) {
    m.def("morphology", &morphology, py::arg("a"), py::arg("radius"), py::arg("expand"));
    py::tuple axes = py::make_tuple(as_vec2(kAxes[0]), as_vec2(kAxes[1]));
    m.def("blur", &blur, py::arg("a"), py::arg("radius"), py::arg("gaussian"), py::arg("directions") = axes);
    m.def("modify", &modify, py::arg("a"), py::arg("action"), py::arg("radius"));
}

}  // namespace qm::marquee
