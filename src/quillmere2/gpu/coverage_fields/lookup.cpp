// Lookup textures: short tables uploaded as one-texel-high RGBA32F textures
// and cached per window and caller's key, least recently used out first; and
// the contour curves of glows and shadows as 4096-entry lookup textures.
#include "contour_kernels.hpp"
#include "coverage_fields.hpp"
#include "qm_json_key.hpp"
#include "qm_array.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace qm::coverage {

namespace {

// Lookup textures kept alive at most, over all windows and callers.
constexpr Py_ssize_t kLutEntries = 48;

py::dict luts() { return py::reinterpret_borrow<py::dict>(tables.luts); }

// The values of a caller's table, checked before anything is packed: N
// numbers, or N rows of 1 to 4 numbers, N from 1 to the host's texture limit.
Table table_of(py::handle values) {
    py::object np = py::module_::import("numpy");
    py::object array = np.attr("asarray")(values);
    py::object dtype = array.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        throw py::value_error("A lookup table must hold real numbers, not elements of type " +
                              std::string(py::str(dtype)));
    std::vector<py::ssize_t> shape;
    for (py::handle side : array.attr("shape")) shape.push_back(py::cast<py::ssize_t>(side));
    const std::string shape_text = qm::shape_text(shape);
    if (shape.size() != 1 && shape.size() != 2)
        throw py::value_error("A lookup table must be N numbers or N rows of 1 to 4 numbers, not an array of shape " +
                              shape_text);
    const py::ssize_t columns = shape.size() == 2 ? shape[1] : 1;
    if (columns < 1 || columns > 4)
        throw py::value_error("A lookup table's rows must hold 1 to 4 numbers, not an array of shape " + shape_text);
    const long long limit = py::cast<long long>(import_attr("gpu", "capabilities").attr("max_texture_size_get")());
    if (shape[0] < 1 || shape[0] > limit)
        throw py::value_error("A lookup table must have 1 to " + std::to_string(limit) +
                              " rows, not an array of shape " + shape_text);

    py::object wide = np.attr("ascontiguousarray")(array, py::arg("dtype") = np.attr("float64"));
    // Packed, but not necessarily aligned (NumPy keeps a view that starts at
    // an odd address as it is): each value is copied out, not dereferenced.
    Array data = array_of(wide, "A lookup table");
    Table table;
    table.rows = static_cast<std::size_t>(shape[0]);
    table.columns = static_cast<std::size_t>(columns);
    table.values.resize(table.rows * table.columns);
    for (std::size_t i = 0; i < table.values.size(); ++i) {
        double value;
        std::memcpy(&value, data.data() + i * sizeof(double), sizeof value);
        table.values[i] = to_float32(value);
    }
    return table;
}

// A texture of `table.rows` texels in a row, texel i holding row i (1.0 in
// the channels the row does not fill).
py::object upload(const Table& table) {
    py::object flat = new_array({static_cast<py::ssize_t>(table.rows * 4)});
    float* rgba = data_of<float>(flat);
    for (std::size_t i = 0; i < table.rows; ++i)
        for (std::size_t c = 0; c < 4; ++c)
            rgba[i * 4 + c] = c < table.columns ? table.values[i * table.columns + c] : 1.0f;
    py::object types = import_attr("gpu", "types");
    py::object buffer = types.attr("Buffer")("FLOAT", table.rows * 4, flat);
    return types.attr("GPUTexture")(py::make_tuple(table.rows, 1), py::arg("format") = "RGBA32F",
                                    py::arg("data") = buffer);
}

}  // namespace

py::object lut_texture(py::handle key, const std::function<Table()>& make) {
    py::tuple cache_key = py::make_tuple(current_owner(), key);
    py::dict cache = luts();
    // Taking the entry out and putting it back last records the use.
    py::object texture = cache.attr("pop")(cache_key, py::none());
    if (texture.is_none()) texture = upload(make());
    cache[cache_key] = texture;
    while (py::len(cache) > kLutEntries) {
        py::object oldest = py::reinterpret_borrow<py::object>((*cache.begin()).first);
        cache.attr("pop")(oldest);
    }
    return texture;
}

namespace {

// Python's `container[key]`, straight from a plain dict's table when it
// holds the key.
py::object item(py::handle container, py::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject* found = PyDict_GetItemWithError(container.ptr(), key.ptr());  // borrowed
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(container)[key];
}

}  // namespace

py::object contour_texture(py::handle contour) {
    std::optional<std::string> plain = plain_json_text(contour.ptr());
    py::object text = plain ? py::str(*plain)
                            : py::reinterpret_borrow<py::object>(tables.dumps)(contour, py::arg("sort_keys") = true);

    // Custom points, or none: the identity.
    std::vector<std::pair<double, double>> points;
    if (PyDict_Check(contour.ptr())) {
        auto record = py::reinterpret_borrow<py::dict>(contour);
        if (record.contains("Custom")) {
            py::object given = record["Custom"].attr("get")("points", py::list());
            for (py::handle point : given) {
                const double input = to_double(item(point, tables.input_key));
                const double output = to_double(item(point, tables.output_key));
                // A point that is not finite cannot be placed on the curve.
                if (std::isfinite(input) && std::isfinite(output)) points.emplace_back(input, output);
            }
        }
    }

    // The curve is sampled only when no texture of it is cached.
    return lut_texture(py::make_tuple("contour", text), [&] {
        Table table;
        table.rows = kContourSamples;
        table.columns = 1;
        table.values.resize(kContourSamples);
        py::gil_scoped_release unlocked;
        contour_curve(std::move(points), table.values.data());
        return table;
    });
}

void define_lookup(py::module_& m) {
    tables.luts = keep(py::dict());
    tables.dumps = keep(import_attr("json", "dumps"));
    tables.input_key = keep(py::str("input"));
    tables.output_key = keep(py::str("output"));
    m.attr("_luts") = tables.luts;

    m.def("lut_texture",
          [](py::object key, py::object values) { return lut_texture(key, [&] { return table_of(values); }); },
          py::arg("key"), py::arg("values"),
          "The lookup texture cached for this window and key, made from `values` when there is none.");
    m.def("contour_texture", &contour_texture, py::arg("contour"),
          "A 4096-entry lookup texture of a style's contour curve.");
}

}  // namespace qm::coverage
