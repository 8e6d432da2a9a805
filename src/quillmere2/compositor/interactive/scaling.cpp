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

py::object times(py::handle value, const py::object& scale) {
    PyObject* product = PyNumber_Multiply(value.ptr(), scale.ptr());
    if (product == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(product);
}

bool is_instance(py::handle obj, const py::object& cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

struct Records {
    py::object effect, style, group, adjust;
};

// A style record with the "size" and "distance" of every style scaled. The
// record is one object keyed by a style name, or a list of such objects; a
// style object must name its style, and its parameters are scaled only
// where they are an object of values.
void scale_definition(py::handle record, const py::object& scale) {
    py::object json = module_attr("json");
    py::object parsed = json.attr("loads")(record.attr("definition"));
    py::list styles;
    if (PyList_Check(parsed.ptr()))
        styles = py::reinterpret_borrow<py::list>(parsed);
    else
        styles.append(parsed);
    for (py::handle style : styles) {
        if (!PyDict_Check(style.ptr()))
            throw py::value_error("A style record holds objects that map a style name to its parameters, not " +
                                  std::string(py::str(py::type::of(style).attr("__name__"))));
        PyObject* name = nullptr;
        PyObject* params = nullptr;
        Py_ssize_t position = 0;
        if (!PyDict_Next(style.ptr(), &position, &name, &params))
            throw py::value_error("A style object of a style record names no style");
        if (!PyDict_Check(params)) continue;
        auto values = py::reinterpret_borrow<py::dict>(params);
        for (const char* key : {"size", "distance"}) {
            if (!values.contains(key)) continue;
            py::object value = values[key];
            if (is_length(value)) values[key] = times(value, scale);
        }
    }
    // Replaced only once every style object is scaled.
    record.attr("definition") = json.attr("dumps")(parsed, "separators"_a = py::make_tuple(",", ":"));
}

// A blur adjustment's params as a tuple with the radius (the first number)
// scaled; params without a number first are left as they are.
void scale_blur(py::handle record, const py::object& scale) {
    py::tuple params = py::reinterpret_steal<py::tuple>(PySequence_Tuple(record.attr("params").ptr()));
    if (!params) throw py::error_already_set();
    if (params.empty() || !is_length(params[0])) return;
    py::tuple scaled(params.size());
    scaled[0] = times(params[0], scale);
    for (std::size_t i = 1; i < params.size(); ++i) scaled[i] = params[i];
    record.attr("params") = scaled;
}

void scale_list(py::handle draws, const py::object& scale, const Records& kinds) {
    for (py::handle record : py::iter(draws)) {
        if (is_instance(record, kinds.effect) || is_instance(record, kinds.style)) {
            scale_definition(record, scale);
        } else if (is_instance(record, kinds.adjust)) {
            py::object mode = record.attr("mode");
            if (qm::equal(mode, py::str("GAUSSIAN_BLUR")) || qm::equal(mode, py::str("MOTION_BLUR")))
                scale_blur(record, scale);
        }
        if (is_instance(record, kinds.group)) {
            // Groups may nest as deep as the caller made them, or in a cycle.
            if (Py_EnterRecursiveCall(" while scaling nested draw records") != 0) throw py::error_already_set();
            qm::finally([&] { scale_list(record.attr("draws"), scale, kinds); }, [] { Py_LeaveRecursiveCall(); });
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
    const Records kinds{qm::import_name(module, "EffectDraw"), qm::import_name(module, "StyleDraw"),
                        qm::import_name(module, "GroupDraw"), qm::import_name(module, "AdjustDraw")};
    scale_list(draws, py::float_(factor), kinds);
}

}  // namespace qm::live
