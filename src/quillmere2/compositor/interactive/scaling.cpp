// Preview scaling: the factor by which a document is shrunk for a live
// preview, and the pixel-measured parameters of a draw list (style sizes and
// distances, blur radii) multiplied by it, so that a preview composed at the
// reduced size shows styles and blurs at the size the full composite does.
#include "interactive.hpp"

#include "qm_array.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace qm::live {

namespace {

using namespace pybind11::literals;

// A side of a document: a finite number of pixels, 0 or more.
double side(py::handle value, const std::string& what) {
    const double v = qm::real_number(value, what);
    if (!std::isfinite(v) || v < 0)
        throw py::value_error(what + " must be a finite number of pixels, 0 or more, not " +
                              std::string(py::repr(value)));
    return v;
}

// A value the scale applies to: an int or a float (any real number), never a
// flag. Other values (text, null, lists, objects) are left as they are.
bool is_length(py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return true;
    static py::handle real = qm::keep(qm::import_attr("numbers", "Real"));
    const int r = PyObject_IsInstance(value.ptr(), real.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_instance(py::handle obj, const py::object& cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// What one `scale_draws` call reads with: the record classes, looked up
// anew at each call, and the JSON reader and the compact writer.
struct Records {
    py::object effect, style, group, adjust;
    py::object loads, encode;
};

// Names used for every record, made once.
py::handle name(const char* text) { return qm::keep(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(text))); }

// A style record with the "size" and "distance" of every style scaled. The
// record is one object keyed by a style name, or a list of such objects; a
// style object must name its style, and its parameters are scaled only
// where they are an object of values.
void scale_definition(py::handle record, const py::object& scale, const Records& kinds) {
    static py::handle definition = name("definition");
    static py::handle size = name("size");
    static py::handle distance = name("distance");
    py::object parsed = kinds.loads(record.attr(definition));
    py::list styles;
    if (PyList_Check(parsed.ptr()))
        styles = py::reinterpret_borrow<py::list>(parsed);
    else
        styles.append(parsed);
    for (py::handle style : styles) {
        if (!PyDict_Check(style.ptr()))
            throw py::value_error("A style record holds objects that map a style name to its parameters, not " +
                                  qm::type_name(style));
        PyObject* name = nullptr;
        PyObject* params = nullptr;
        Py_ssize_t position = 0;
        if (!PyDict_Next(style.ptr(), &position, &name, &params))
            throw py::value_error("A style object of a style record names no style");
        if (!PyDict_Check(params)) continue;
        for (py::handle key : {size, distance}) {
            PyObject* value = PyDict_GetItemWithError(params, key.ptr());  // borrowed
            if (value == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            if (!is_length(value)) continue;
            py::object product = py::reinterpret_borrow<py::object>(value) * scale;
            if (PyDict_SetItem(params, key.ptr(), product.ptr()) < 0) throw py::error_already_set();
        }
    }
    // Replaced only once every style object is scaled.
    record.attr(definition) = kinds.encode(parsed);
}

// A blur adjustment's params as a tuple with the radius (the first number)
// scaled; params without a number first are left as they are.
void scale_blur(py::handle record, const py::object& scale) {
    static py::handle params_name = name("params");
    py::tuple params = py::reinterpret_steal<py::tuple>(PySequence_Tuple(record.attr(params_name).ptr()));
    if (!params) throw py::error_already_set();
    if (params.empty() || !is_length(params[0])) return;
    py::tuple scaled(params.size());
    scaled[0] = py::object(params[0]) * scale;
    for (std::size_t i = 1; i < params.size(); ++i) scaled[i] = params[i];
    record.attr(params_name) = scaled;
}

void scale_list(py::handle draws, const py::object& scale, const Records& kinds) {
    static py::handle mode_name = name("mode");
    static py::handle draws_name = name("draws");
    static py::handle gaussian = name("GAUSSIAN_BLUR");
    static py::handle motion = name("MOTION_BLUR");
    for (py::handle record : py::iter(draws)) {
        if (is_instance(record, kinds.effect) || is_instance(record, kinds.style)) {
            scale_definition(record, scale, kinds);
        } else if (is_instance(record, kinds.adjust)) {
            py::object mode = record.attr(mode_name);
            if (qm::equal(mode, gaussian) || qm::equal(mode, motion)) scale_blur(record, scale);
        }
        if (is_instance(record, kinds.group)) {
            // Groups may nest as deep as the caller made them, or in a cycle.
            const qm::RecursionGuard nesting(" while scaling nested draw records");
            scale_list(record.attr(draws_name), scale, kinds);
        }
    }
}

}  // namespace

py::float_ preview_scale(py::handle width, py::handle height) {
    const double w = side(width, "The document width");
    const double h = side(height, "The document height");
    // A document without pixels previews at full size.
    const double longest = std::max(w, h);
    const double edge = longest > 0 ? static_cast<double>(kMaxEdge) / longest : std::numeric_limits<double>::infinity();
    const double pixel = std::sqrt(static_cast<double>(kMaxPixels) / std::max(1.0, w * h));
    return py::float_(std::min({1.0, edge, pixel}));
}

void scale_draws(py::handle draws, py::handle scale) {
    const double factor = qm::real_number(scale, "A preview scale");
    if (!std::isfinite(factor) || factor <= 0)
        throw py::value_error("A preview scale must be a finite number above 0, not " + std::string(py::repr(scale)));
    const char* module = "quillmere2.gpu.draw";
    // One compact writer for the whole list: what json.dumps(value,
    // separators=(",", ":")) makes for each record.
    py::object json = qm::global("json");
    const Records kinds{qm::import_name(module, "EffectDraw"), qm::import_name(module, "StyleDraw"),
                        qm::import_name(module, "GroupDraw"), qm::import_name(module, "AdjustDraw"),
                        json.attr("loads"),
                        json.attr("JSONEncoder")("separators"_a = py::make_tuple(",", ":")).attr("encode")};
    scale_list(draws, py::float_(factor), kinds);
}

}  // namespace qm::live
