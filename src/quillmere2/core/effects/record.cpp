// The style record of a style layer and its layer style properties.
//
// A layer keeps its style twice: scalar layer style properties that the user
// edits (`effect_size`, `effect_opacity`, ...) and the stored record text
// `effect_json`, which also holds what no property can (gradient fills,
// contours, noise, members brought in from layered files). `definition`
// merges the two into the text the renderers receive, `import_effect` stores
// a decoded record and sets the properties from it, `color_changed` writes a
// new `effect_color` into the stored record.
//
// Records are worked on as Python dicts so that members keep their insertion
// order exactly as the encoder writes them: a replaced member keeps its
// place, an added one follows the stored ones.
#include "effects.hpp"

#include "qm_py.hpp"
#include "qm_style.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>

namespace qm::effects {
namespace {

using qm::truthy;

// math.degrees / math.radians: the same constant factors, so the results are
// the same doubles.
constexpr double kPi = 3.14159265358979323846;
constexpr double kRadToDeg = 180.0 / kPi;
constexpr double kDegToRad = kPi / 180.0;

// The 27 effect blend-mode names a style's `common.blend` may hold.
constexpr const char* kEffectBlendModes[] = {
    "Normal",     "Multiply",    "Screen",       "Overlay",    "SoftLight", "HardLight",  "LinearDodge",
    "Subtract",   "Difference",  "Darken",       "Lighten",    "ColorDodge", "ColorBurn", "LinearBurn",
    "DarkerColor", "LighterColor", "VividLight", "LinearLight", "PinLight", "HardMix",    "Exclusion",
    "Hue",        "Saturation",  "Color",        "Luminosity", "Divide",    "Dissolve"};
constexpr const char* kPositions[] = {"Outside", "Inside", "Center"};
constexpr const char* kTechniques[] = {"Softer", "Precise"};
constexpr const char* kSources[] = {"Edge", "Center"};

// ---------------------------------------------------------------------------
// Dict members

bool has_member(py::handle dict, const char* key) { return static_cast<bool>(member(dict, key)); }

// Sets a member; a stored member keeps its place.
void put(py::handle dict, const char* key, py::handle value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

// Sets a member only when it is missing.
void put_default(py::handle dict, const char* key, py::handle value) {
    if (PyDict_SetDefault(dict.ptr(), py::str(key).ptr(), value.ptr()) == nullptr) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Stored text

// The stored record as a dict, or None when the text is empty, is not JSON,
// or is JSON of something other than an object. A corrupt record then counts
// as absent and its layer takes the defaults, instead of failing every
// composite and every colour edit of that layer.
py::object stored_record(py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
    PyObject* decoded = PyObject_CallOneArg(qm::global("json").attr("loads").ptr(), text.ptr());
    if (decoded == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError))
            throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object value = py::reinterpret_steal<py::object>(decoded);
    return PyDict_Check(value.ptr()) ? value : py::object(py::none());
}

// The parameter object under `kind`; a value there that is not an object is
// replaced, in its place, by an empty one.
py::dict parameter_object(py::handle record, py::handle kind) {
    PyObject* params = PyDict_GetItemWithError(record.ptr(), kind.ptr());
    if (params == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (params != nullptr && PyDict_Check(params)) return py::reinterpret_borrow<py::dict>(params);
    py::dict fresh;
    if (PyDict_SetItem(record.ptr(), kind.ptr(), fresh.ptr()) != 0) throw py::error_already_set();
    return fresh;
}

py::dict colour_fill(py::handle colour) {
    py::dict paint;
    put(paint, "Color", colour);
    return paint;
}

bool is_glow(const std::string& kind) { return kind == "OuterGlow" || kind == "InnerGlow"; }

// The colour record of a layer's `effect_color`, every channel that is not
// finite read as 0: the stored record and the definition stay ones
// `import_effect` takes.
py::object layer_colour(const py::object& color, py::handle layer) {
    return finite_colour(color(layer.attr("effect_color")));
}

// ---------------------------------------------------------------------------
// definition

py::str definition(py::object layer) {
    py::object color = qm::import_name("quillmere2.core.shapes", "color");
    py::object kind = style_types()[layer.attr("adjust_type")];
    const std::string name = kind.cast<std::string>();

    py::object record = stored_record(layer.attr("effect_json"));
    const int stored_kind = record.is_none() ? 0 : PyDict_Contains(record.ptr(), kind.ptr());
    if (stored_kind < 0) throw py::error_already_set();
    if (stored_kind == 0) {
        // A record stored for another style name, or none at all: start anew.
        record = py::dict();
        record[kind] = py::dict();
    }
    py::dict params = parameter_object(record, kind);

    py::dict common;
    py::object stored_common = member(params, "common");
    if (stored_common && PyDict_Check(stored_common.ptr())) {
        common = py::reinterpret_steal<py::dict>(PyDict_Copy(stored_common.ptr()));
        if (!common) throw py::error_already_set();
    }
    put(common, "enabled", Py_True);
    put(common, "opacity", layer.attr("effect_opacity"));
    put(common, "blend", layer.attr("mode_mixer"));
    put(params, "common", common);
    put(params, "size", layer.attr("effect_size"));

    if (name == "Stroke") {
        put(params, "position", layer.attr("effect_position"));
        py::object colour = layer_colour(color, layer);
        put_default(params, "paint", colour_fill(colour));
    } else if (is_glow(name)) {
        put(params, "spread", layer.attr("effect_spread"));
        put(params, "range", layer.attr("effect_range"));
        put(params, "technique", layer.attr("effect_technique"));
        put(params, "source", layer.attr("effect_source"));
        py::object colour = layer_colour(color, layer);
        put_default(params, "paint", colour_fill(colour));
        put_default(params, "contour", py::str("Linear"));
        put_default(params, "anti_alias", Py_True);
        put_default(params, "jitter", py::float_(0.0));
        put_default(params, "noise", py::float_(0.0));
    } else {  // the shadows
        const double radians = PyFloat_AsDouble(layer.attr("effect_angle").ptr());
        if (radians == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        put(params, "angle", py::float_(radians * kRadToDeg));
        put(params, "use_global_light", Py_False);
        put(params, "distance", layer.attr("effect_distance"));
        put(params, "spread", layer.attr("effect_spread"));
        py::object colour = layer_colour(color, layer);
        put_default(params, "color", colour);
        put_default(params, "contour", py::str("Linear"));
        put_default(params, "anti_alias", Py_True);
        put_default(params, "noise", py::float_(0.0));
        put_default(params, "knocks_out", Py_True);
    }
    return record_text(record);
}

// ---------------------------------------------------------------------------
// Checking a record brought in from a layered file

// What a JSON value is, for messages.
std::string json_kind(py::handle v) {
    if (v.is_none()) return "null";
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "true" : "false";
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return "a number";
    if (PyUnicode_Check(v.ptr())) return "text";
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) return "an array";
    if (PyDict_Check(v.ptr())) return "an object";
    return qm::type_name(v);
}

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

// A colour record's first three components of `c` and its `alpha`.
struct Colour {
    py::list c;
    py::object alpha;
};

// Checks a decoded record against the members this module knows, whatever
// the style kind: their JSON types, the members of the enumerations, finite
// numbers. Members not named here are not looked at. Failures are
// ValueError with a sentence naming the member.
class RecordCheck {
public:
    explicit RecordCheck(std::string kind) : kind_(std::move(kind)) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw py::value_error("The " + kind_ + " style record cannot be imported: " + what + ".");
    }

    py::dict object(const py::object& v, const std::string& where) const {
        if (!PyDict_Check(v.ptr())) fail(where + " must be an object, not " + json_kind(v));
        return py::reinterpret_borrow<py::dict>(v);
    }

    // A member that must be there.
    py::object required(const py::dict& owner, const char* key, const std::string& where) const {
        py::object v = member(owner, key);
        if (!v) fail(where + " needs its member " + quoted(key));
        return v;
    }

    double number(const py::object& v, const std::string& where) const {
        if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
            fail(where + " must be a number, not " + json_kind(v));
        const double x = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // an integer beyond every double
            fail(where + " must be a finite number");
        }
        if (!std::isfinite(x)) fail(where + " must be a finite number, not " + std::string(py::repr(v)));
        return x;
    }

    void flag(const py::object& v, const std::string& where) const {
        if (!PyBool_Check(v.ptr())) fail(where + " must be true or false, not " + json_kind(v));
    }

    void text(const py::object& v, const std::string& where) const {
        if (!PyUnicode_Check(v.ptr())) fail(where + " must be text, not " + json_kind(v));
    }

    template <std::size_t N>
    void choice(const py::object& v, const std::string& where, const char* const (&names)[N]) const {
        text(v, where);
        for (const char* name : names)
            if (PyUnicode_CompareWithASCIIString(v.ptr(), name) == 0) return;
        std::string list;
        for (std::size_t i = 0; i < N; ++i) list += (i ? (i + 1 == N ? " or " : ", ") : "") + std::string(names[i]);
        fail(where + " must be " + (N > 3 ? "an effect blend mode (" + list + ")" : list) + ", not " +
             std::string(py::repr(v)));
    }

    // A JSON array (a list, or a tuple, which encodes as one) of at least
    // `least` items, as a list of its items.
    py::list array(const py::object& v, const std::string& where, std::size_t least = 0) const {
        if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) fail(where + " must be an array, not " + json_kind(v));
        auto items = py::reinterpret_steal<py::list>(PySequence_List(v.ptr()));
        if (!items) throw py::error_already_set();
        if (items.size() < least)
            fail(where + " must hold at least " + std::to_string(least) + " numbers, not " +
                 std::to_string(items.size()));
        return items;
    }

    // A colour record: three numbers first in `c`; `alpha` is required of a
    // colour source, while gradient stops need only `c`.
    Colour colour(const py::object& v, const std::string& where, bool with_alpha) const {
        py::dict record = object(v, where);
        py::list c = array(required(record, "c", where), where + " member 'c'", 3);
        Colour out;
        for (std::size_t i = 0; i < 3; ++i) {
            number(c[i], where + " member 'c'");
            out.c.append(c[i]);
        }
        out.alpha = member(record, "alpha");
        if (!out.alpha && with_alpha) fail(where + " needs its member 'alpha'");
        if (out.alpha) number(out.alpha, where + " member 'alpha'");
        return out;
    }

    // An array of [location, value] pairs.
    template <class CheckValue>
    void pairs(const py::object& v, const std::string& where, CheckValue&& check_value) const {
        for (py::handle pair : array(v, where)) {
            py::list items = array(py::reinterpret_borrow<py::object>(pair), "each item of " + where);
            if (items.size() != 2) fail("each item of " + where + " must be a pair [location, value]");
            number(items[0], "the location of each item of " + where);
            check_value(py::object(items[1]));
        }
    }

    void gradient(const py::object& v) const {
        const std::string where = "'paint' member 'Gradient'";
        py::dict g = object(v, where);
        if (py::object stops = member(g, "stops"))
            pairs(stops, where + " member 'stops'",
                  [&](const py::object& c) { colour(c, "the colour of each item of " + where + " member 'stops'", false); });
        if (py::object stops = member(g, "opacity_stops"))
            pairs(stops, where + " member 'opacity_stops'", [&](const py::object& o) {
                number(o, "the opacity of each item of " + where + " member 'opacity_stops'");
            });
        for (const char* name : {"angle", "scale"})
            if (py::object x = member(g, name)) number(x, where + " member " + quoted(name));
        for (const char* name : {"reverse", "align"})
            if (py::object x = member(g, name)) flag(x, where + " member " + quoted(name));
        if (py::object offset = member(g, "offset")) {
            py::list xy = array(offset, where + " member 'offset'", 2);
            if (xy.size() != 2) fail(where + " member 'offset' must be a pair of numbers");
            number(xy[0], where + " member 'offset'");
            number(xy[1], where + " member 'offset'");
        }
        if (py::object style = member(g, "style")) text(style, where + " member 'style'");
    }

    void contour(const py::object& v) const {
        if (PyUnicode_Check(v.ptr())) return;
        py::dict shape = object(v, "'contour' (text or a custom contour)");
        py::dict custom = object(required(shape, "Custom", "a custom 'contour'"), "'contour' member 'Custom'");
        for (py::handle point : array(required(custom, "points", "'contour' member 'Custom'"), "the contour's 'points'")) {
            py::dict p = object(py::reinterpret_borrow<py::object>(point), "each of the contour's 'points'");
            for (const char* name : {"input", "output"})
                number(required(p, name, "each of the contour's 'points'"),
                       "the " + quoted(name) + " of each of the contour's 'points'");
        }
    }

private:
    std::string kind_;
};

// The value of a number member, or `fallback` when it is missing.
py::object number_or(const RecordCheck& check, const py::dict& owner, const char* key, double fallback,
                     const std::string& where) {
    py::object v = member(owner, key);
    if (!v) return py::float_(fallback);
    check.number(v, where);
    return v;
}

template <std::size_t N>
py::object choice_or(const RecordCheck& check, const py::dict& owner, const char* key,
                     const char* const (&names)[N], const char* fallback, const std::string& where) {
    py::object v = member(owner, key);
    if (!v) return py::str(fallback);
    check.choice(v, where, names);
    return v;
}

// Everything `import_effect` assigns, worked out before the first assignment.
struct Import {
    py::str adjust_type, text;
    py::object size, opacity, blend, spread, range, technique, source, position, distance, angle;
    std::optional<Colour> colour;  // the colour source, when there is one
};

Import check_record(const py::object& value) {
    if (!PyDict_Check(value.ptr()))
        throw py::value_error("A layer style record must be an object keyed by its style name, not " +
                              json_kind(value) + ".");
    Py_ssize_t pos = 0;
    PyObject *first_key = nullptr, *first_value = nullptr;
    if (!PyDict_Next(value.ptr(), &pos, &first_key, &first_value))
        throw py::value_error("A layer style record needs its style name as its first key; this one is empty.");
    auto key = py::reinterpret_borrow<py::object>(first_key);
    auto params_value = py::reinterpret_borrow<py::object>(first_value);
    const StyleKind* kind = nullptr;
    if (PyUnicode_Check(key.ptr()))
        for (const StyleKind& k : kKinds)
            if (PyUnicode_CompareWithASCIIString(key.ptr(), k.name) == 0) kind = &k;
    if (kind == nullptr)
        throw py::value_error(std::string(py::repr(key)) +
                              " is not a layer style name (Stroke, OuterGlow, InnerGlow, DropShadow or InnerShadow).");

    RecordCheck check(kind->name);
    Import out;
    out.adjust_type = py::str(kind->adjust_type);
    py::dict params = check.object(params_value, "its parameters");

    py::dict common = check.object(check.required(params, "common", "it"), "'common'");
    if (py::object enabled = member(common, "enabled")) check.flag(enabled, "'common' member 'enabled'");
    out.opacity = number_or(check, common, "opacity", 1.0, "'common' member 'opacity'");
    out.blend = choice_or(check, common, "blend", kEffectBlendModes, "Normal", "'common' member 'blend'");

    out.size = number_or(check, params, "size", 0.0, "'size'");
    out.spread = number_or(check, params, "spread", 0.0, "'spread'");
    out.range = number_or(check, params, "range", 0.5, "'range'");
    out.technique = choice_or(check, params, "technique", kTechniques, "Softer", "'technique'");
    out.source = choice_or(check, params, "source", kSources, "Edge", "'source'");
    out.position = choice_or(check, params, "position", kPositions, "Outside", "'position'");
    out.distance = number_or(check, params, "distance", 5.0, "'distance'");
    py::object angle = member(params, "angle");
    out.angle = py::float_((angle ? check.number(angle, "'angle'") : 120.0) * kDegToRad);

    for (const char* name : {"jitter", "noise"})
        if (py::object x = member(params, name)) check.number(x, quoted(name));
    for (const char* name : {"anti_alias", "use_global_light", "knocks_out"})
        if (py::object x = member(params, name)) check.flag(x, quoted(name));
    if (py::object contour = member(params, "contour")) check.contour(contour);

    // The colour source is `color` when it holds a colour, else the paint's
    // flat fill; either is checked whenever it holds something.
    py::object color = member(params, "color");
    if (color && truthy(color)) out.colour = check.colour(color, "'color'", true);
    if (py::object paint_value = member(params, "paint")) {
        py::dict paint = check.object(paint_value, "'paint'");
        py::object fill = member(paint, "Color");
        if (fill && truthy(fill)) {
            Colour flat = check.colour(fill, "'paint' member 'Color'", true);
            if (!out.colour) out.colour = flat;
        }
        if (py::object gradient = member(paint, "Gradient")) check.gradient(gradient);
    }

    try {
        out.text = record_text(value);
    } catch (py::error_already_set& e) {
        if (!qm::error_is(e, {PyExc_TypeError, PyExc_ValueError, PyExc_RecursionError})) throw;
        check.fail("it cannot be stored as JSON (" + std::string(py::str(e.value())) + ")");
    }
    return out;
}

void import_effect(py::object layer, py::object value) {
    py::object to_linear = qm::import_name("quillmere2.cpu.color", "to_linear");
    Import in = check_record(value);

    py::object colour = py::none();
    if (in.colour) {
        auto linear = py::reinterpret_steal<py::list>(PySequence_List(to_linear(in.colour->c).ptr()));
        if (!linear) throw py::error_already_set();
        linear.append(in.colour->alpha);
        colour = linear;
    }

    // One property at a time, in this order, so that their host update
    // callbacks run in this order; the record text is stored again last,
    // whatever those callbacks wrote into it.
    layer.attr("adjust_type") = in.adjust_type;
    layer.attr("effect_json") = in.text;
    layer.attr("effect_size") = in.size;
    layer.attr("effect_opacity") = in.opacity;
    layer.attr("mode_mixer") = in.blend;
    layer.attr("effect_spread") = in.spread;
    layer.attr("effect_range") = in.range;
    layer.attr("effect_technique") = in.technique;
    layer.attr("effect_source") = in.source;
    layer.attr("effect_position") = in.position;
    layer.attr("effect_distance") = in.distance;
    layer.attr("effect_angle") = in.angle;
    if (!colour.is_none()) layer.attr("effect_color") = colour;
    layer.attr("effect_json") = in.text;
}

// ---------------------------------------------------------------------------
// color_changed

void color_changed(py::object layer, py::object context) {
    py::object text = layer.attr("effect_json");
    if (truthy(text)) {
        py::object color = qm::import_name("quillmere2.core.shapes", "color");
        py::object record = stored_record(text);
        if (!record.is_none() && PyDict_Size(record.ptr()) > 0) {
            Py_ssize_t pos = 0;
            PyObject *first_key = nullptr, *unused = nullptr;
            PyDict_Next(record.ptr(), &pos, &first_key, &unused);
            auto key = py::reinterpret_borrow<py::object>(first_key);
            py::dict params = parameter_object(record, key);
            py::object colour = layer_colour(color, layer);
            // Readers take `color` before the paint's fill, so the new colour
            // goes into every place that holds one (a gradient fill is
            // replaced by the flat colour).
            const bool has_paint = has_member(params, "paint");
            const bool has_color = has_member(params, "color");
            if (has_paint) put(params, "paint", colour_fill(colour));
            if (has_color || !has_paint) put(params, "color", colour);
            layer.attr("effect_json") = record_text(record);
        }
    }
    qm::import_name("quillmere2.props.callbacks", "on_update")(layer, context);
}

}  // namespace

bool make_colour_finite(py::handle colour) {
    if (!PyDict_Check(colour.ptr())) return false;
    bool changed = false;
    py::object c = member(colour, "c");
    if (c && (PyList_Check(c.ptr()) || PyTuple_Check(c.ptr()))) {
        py::list channels;
        for (py::handle channel : c) {
            py::object value = qm::finite_channel(channel);
            changed = changed || !value.is(channel);
            channels.append(value);
        }
        if (changed) put(colour, "c", channels);
    }
    if (py::object alpha = member(colour, "alpha")) {
        py::object value = qm::finite_channel(alpha);
        if (!value.is(alpha)) {
            put(colour, "alpha", value);
            changed = true;
        }
    }
    return changed;
}

py::object finite_colour(py::handle colour) {
    if (!PyDict_Check(colour.ptr())) return py::reinterpret_borrow<py::object>(colour);
    auto copy = py::reinterpret_steal<py::dict>(PyDict_Copy(colour.ptr()));
    if (!copy) throw py::error_already_set();
    make_colour_finite(copy);
    return copy;
}

py::str record_text(py::handle value) {
    py::object text = qm::global("json").attr("dumps")(
        value, py::arg("separators") = py::make_tuple(",", ":"));
    return py::reinterpret_borrow<py::str>(text);
}

void add_record_functions(py::module_& m) {
    m.def("definition", &definition, py::arg("layer"),
          "The style record text of a style layer: its stored record merged with its style properties.");
    m.def("import_effect", &import_effect, py::arg("layer"), py::arg("value"),
          "Store a decoded style record on a layer and set its style properties from it.");
    m.def("color_changed", &color_changed, py::arg("layer"), py::arg("context"),
          "Update callback of effect_color: write the new colour into the stored record.");
}

}  // namespace qm::effects
