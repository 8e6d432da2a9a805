// Style coverage maps: for one layer and one stroke, glow or shadow effect, a
// two-channel map of the outer (around and under the layer) and the inner
// (inside the layer) coverage, lent to the caller for one block.
#include "coverage_fields.hpp"
#include "qm_array.hpp"
#include "qm_scopes.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace qm::coverage {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Works like Python's `text in kind`, which for strings is a substring test: "InnerGlow" contains
// "Glow". A negative result means a Python exception is already set, so it is passed on instead of
// being read as true.
bool contains(py::handle kind, const char* text) {
    const int found = PySequence_Contains(kind.ptr(), py::str(text).ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// A style number that is not finite counts as 0.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// Half away from zero: 2.5 gives 3, -2.5 gives -3.
double round_pixel(double v) { return std::copysign(std::floor(std::fabs(v) + 0.5), v); }

// One shift component of a shadow: rounded to whole pixels, 0 when not
// finite, and never more than one pixel beyond the canvas (a longer shift
// moves the whole shape off it all the same).
long long shift_component(double v, long long limit) {
    // This test has to come first: a NaN would pass through the clamp, and converting it to an
    // integer is undefined. Clamping before the cast likewise keeps huge values within the integer
    // range.
    if (!std::isfinite(v)) return 0;
    const double bound = static_cast<double>(limit);
    return static_cast<long long>(std::clamp(round_pixel(v), -bound, bound));
}

// The parameters of one effect, each read once, with the kind's defaults,
// conversions and clamps.
struct Effect {
    bool stroke = false;
    double size = 0.0;
    // strokes
    double inner_width = 0.0, outer_width = 0.0;
    // glows and shadows
    bool inner = false, precise_mode = false, center = false;
    // `grow` is the part of the size that widens the shape and `soft` the part left for the
    // falloff; `range` and `noise` go unchanged to the transfer pass.
    double spread = 0.0, grow = 0.0, soft = 0.0, range = 1.0, noise = 0.0;
    long long shift_x = 0, shift_y = 0;
    // Stays a null object for strokes, whose branch in `render` never reads it.
    py::object contour;
};

Effect read_effect(py::handle kind, py::handle params, py::handle arena) {
    Effect e;
    e.stroke = is_text(kind, "Stroke");
    e.size = style_size(to_double(style_get(params, "size", py::float_(0.0))));
    if (e.stroke) {
        py::object position = style_get(params, "position", py::str("Outside"));
        // A centred stroke gives half its size to each side: size 6 becomes 3 inside and 3
        // outside. "Outside" gives 0 and 6, "Inside" 6 and 0; any other text gives the full size
        // to both sides.
        const double share = is_text(position, "Center") ? 0.5 : 1.0;
        e.inner_width = is_text(position, "Outside") ? 0.0 : e.size * share;
        e.outer_width = is_text(position, "Inside") ? 0.0 : e.size * share;
        return e;
    }
    e.inner = is_text(kind, "InnerGlow") || is_text(kind, "InnerShadow");
    const bool glow = contains(kind, "Glow");
    const bool shadow = contains(kind, "Shadow");
    e.precise_mode = glow && is_text(style_get(params, "technique", py::none()), "Precise");
    e.center = is_text(kind, "InnerGlow") && is_text(style_get(params, "source", py::str("Edge")), "Center");
    e.spread = py_max(0.0, py_min(to_double(style_get(params, "spread", py::float_(0.0))), 1.0));
    // Outside precise mode the growth is rounded to whole pixels, while `soft` uses the unrounded
    // product. Size 10 with spread 0.25 gives grow 3 and soft 7.5; in precise mode grow stays 2.5.
    e.grow = e.precise_mode ? e.size * e.spread : std::floor(e.size * e.spread + 0.5);
    e.soft = e.size - e.size * e.spread;
    if (shadow) {
        // The light's angle and distance as 32-bit floats; the shadow falls
        // away from the light, y counted upwards.
        const float angle = to_float32(to_double(style_get(params, "angle", py::float_(120.0))));
        const float distance = to_float32(finite_or_zero(to_double(style_get(params, "distance", py::float_(0.0)))));
        // The factor is narrowed to a float before the multiplication, so the whole angle
        // calculation stays in 32 bits.
        const float radians = angle * static_cast<float>(kPi / 180.0);
        const float along_x = std::cos(radians) * distance;
        const float along_y = std::sin(radians) * distance;
        // The larger side serves both axes: an 800 by 600 canvas allows shifts of up to 801 pixels
        // either way.
        const long long limit = std::max(side_of(arena.attr("width"), "Arena width"),
                                         side_of(arena.attr("height"), "Arena height")) + 1;
        // Angle 120 and distance 10 give along_x -5 and along_y about 8.66, hence a shift of (5,
        // -9). A non-finite angle makes both products NaN, which `shift_component` turns into 0.
        e.shift_x = shift_component(-static_cast<double>(along_x), limit);
        e.shift_y = -shift_component(static_cast<double>(along_y), limit);
    }
    // The lower bound keeps the range above zero: 0 becomes 0.01. Shadows keep the default of 1.
    if (glow) e.range = py_min(1.0, py_max(to_double(style_get(params, "range", py::float_(1.0))), 0.01));
    e.contour = style_get(params, "contour", py::str("Linear"));
    // The noise reaches the transfer pass as a 32-bit float: one that would
    // not be finite there counts as no noise.
    const double noise = to_double(style_get(params, "noise", py::float_(0.0)));
    e.noise = finite32(noise) ? noise : 0.0;
    return e;
}

// The scoped loan that `coverage` returns: renders the map when the scope
// opens, gives its surfaces back to the arena when it closes.
class CoverageMap : public Checked {
public:
    // Only stores the references; parameters are read and surfaces borrowed in `enter`.
    CoverageMap(py::object alpha, py::object kind, py::object params, py::object arena)
        : alpha_(std::move(alpha)), kind_(std::move(kind)), params_(std::move(params)), arena_(std::move(arena)) {}

    py::object enter() {
        if (opened_) throw std::runtime_error("This coverage map is already open");
        // Never reset, not even by `exit` or after a failed render, so each object can be entered
        // only once.
        opened_ = true;
        try {
            return render();
        } catch (...) {
            // Python does not call `__exit__` when `__enter__` raises, so surfaces borrowed before
            // the failure must be given back here. The original exception is then rethrown.
            loans_.leave(as_python_error(std::current_exception()));
            throw;
        }
    }

    void exit(py::object type, py::object value, py::object trace) { loans_.leave_with(type, value, trace); }

private:
    // Enters the arena's context manager through `loans_`, so the surface stays on loan until the
    // scope closes. A null format calls `temporary` without arguments, leaving the format to the
    // arena.
    py::object borrow(const char* format) {
        py::object manager = format ? arena_.attr("temporary")(format) : arena_.attr("temporary")();
        return loans_.enter(manager);
    }

    void run_distance(const PassRunner& pass, py::handle source, py::handle target, const DistanceOptions& o) {
        distance_map(pass, source, target, o, arena_);
    }

    py::object render() {
        PassRunner pass;
        py::object tent = import_name("quillmere2.gpu.tent_filter", "tent");
        // Read before the first `borrow`, so a parameter that raises does so while no surface is
        // on loan.
        const Effect e = read_effect(kind_, params_, arena_);

        if (e.stroke) {
            py::object outer = borrow(nullptr);
            py::object inner = borrow(nullptr);
            py::object result = borrow("RG32F");
            // Each side of the stroke gets its own distance map, the outer one first; the stroke
            // maps pass then joins both into the two-channel result.
            for (bool inside : {false, true}) {
                py::object surface = inside ? inner : outer;
                const double width = inside ? e.inner_width : e.outer_width;
                if (width > 0.0) {
                    DistanceOptions o;
                    o.inside = inside;
                    o.grow = width;
                    o.stroke = true;
                    o.boundary = inside;
                    run_distance(pass, alpha_, surface, o);
                } else {
                    // The joining pass samples both surfaces, so a side without width still has to
                    // be written.
                    pass("fx_zero", surface, tables.zero, py::dict(), py::dict(), py::dict());
                }
            }
            py::dict samplers;
            samplers["outside_tex"] = outer.attr("texture_color");
            samplers["inside_tex"] = inner.attr("texture_color");
            pass("fx_stroke_maps", result, tables.stroke_maps, samplers, py::dict(), py::dict());
            return result;
        }

        py::object shape = borrow(nullptr);
        py::object mapped = borrow(nullptr);
        py::object result = borrow("RG32F");
        py::object alpha_texture = alpha_.attr("texture_color");
        // Precise mode measures from the layer's alpha directly and needs no prepared shape.
        // Skipping the shift loses nothing there, as only glows can be precise and their shift is
        // 0.
        if (!e.precise_mode) {
            py::dict samplers, kinds, values;
            samplers["image"] = alpha_texture;
            kinds["shift"] = "IVEC2";
            values["shift"] = py::make_tuple(e.shift_x, e.shift_y);
            kinds["inverse"] = "INT";
            values["inverse"] = flag(e.inner);
            pass("fx_shape", shape, tables.shape, samplers, kinds, values);
        }
        if (e.precise_mode) {
            DistanceOptions o;
            o.inside = e.inner;
            o.precise_mode = true;
            o.grow = e.grow;
            o.soft = e.soft;
            o.boundary = e.inner;
            // Small spreads can round to no growth and take the copy branch instead: size 4 with
            // spread 0.1 gives floor(0.9), which is 0.
            run_distance(pass, alpha_, mapped, o);
        } else if (e.grow > 0.0) {
            DistanceOptions o;
            o.grow = e.grow;
            o.soft = e.soft;
            o.boundary = e.inner;
            o.complement = e.inner;
            run_distance(pass, shape, mapped, o);
        } else {
            py::dict samplers, kinds, values;
            samplers["image"] = shape.attr("texture_color");
            kinds["inverse"] = "INT";
            values["inverse"] = flag(e.inner);
            pass("fx_shape_copy", mapped, tables.shape_copy, samplers, kinds, values);
        }
        // Precise mode has already passed `soft` to the distance map, so it is not softened again.
        // By now `shape` has been consumed and can take the filter's output; the swap exchanges
        // only the handles, so `mapped` names the softened surface and both loans stay open.
        if (!e.precise_mode && e.soft > 1.0) {
            tent(mapped, shape, e.soft, arena_);
            std::swap(mapped, shape);
        }

        // Without precise mode the inner effects started from the inverse shape, so they are
        // inverted here, except for a glow from the centre. In precise mode it is the other way
        // round: only the centre glow is inverted.
        const bool invert_value = e.precise_mode ? e.center : (e.inner && !e.center);
        py::dict samplers, kinds, values;
        samplers["image"] = mapped.attr("texture_color");
        // The layer's own alpha, without the shift applied to the shape.
        samplers["alpha_tex"] = alpha_texture;
        samplers["contour_tex"] = contour_texture(e.contour);
        kinds["invert_value"] = "INT";
        values["invert_value"] = flag(invert_value);
        kinds["inner"] = "INT";
        values["inner"] = flag(e.inner);
        kinds["transfer"] = "VEC2";
        values["transfer"] = py::make_tuple(e.range, e.noise);
        pass("fx_transfer", result, tables.post, samplers, kinds, values);
        return result;
    }

    py::object alpha_, kind_, params_, arena_;
    // Holds every surface borrowed during `render`, the returned result included, so the result is
    // lent only until `exit`.
    ScopeStack loans_;
    bool opened_ = false;
};

}  // namespace

void define_coverage(py::module_& m) {
    qm::class_<CoverageMap>(m, "_CoverageMap")
        .def("__enter__", &CoverageMap::enter)
        .def("__exit__", [](CoverageMap& map, py::object type, py::object value, py::object trace) {
            // Returning false afterwards lets an exception raised in the caller's block carry on
            // once the loans are closed.
            map.exit(type, value, trace);
            return false;
        });

    m.def(
        "coverage",
        [](py::object alpha, py::object kind, py::object params, py::object arena) {
            // Nothing is rendered by this call; the work starts when the caller enters the
            // returned object with `with`.
            return std::make_unique<CoverageMap>(alpha, kind, params, arena);
        },
        py::arg("alpha"), py::arg("kind"), py::arg("params"), py::arg("arena"),
        "The coverage map of one effect, lent for the caller's block: outer coverage in the first channel, "
        "inner coverage in the second.");
}

}  // namespace qm::coverage
