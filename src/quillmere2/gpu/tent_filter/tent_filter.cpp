// quillmere2.gpu.tent_filter: a separable tent blur (a box convolved with
// itself) of single-channel coverage on the GPU, along x and then along y.
// Narrow tents run as one direct convolution with a cached kernel texture;
// wide ones in nine passes whose cost does not grow with the width, from
// prefix sums of the source within blocks of 128 texels.
//
// The kernel textures come from quillmere2.gpu.coverage_fields, which uses
// this module in turn; each looks the other's functions up when it runs them.
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"
#include "qm_scopes.hpp"
#include "qm_style.hpp"

#include "tent_filter_glsl.hpp"
#include "tent_kernels.hpp"

#include <string>
#include <utility>

namespace {

namespace py = pybind11;

constexpr double kMaxWidth = 512.0;
constexpr int kMaxDirectRadius = 16;  // widths up to 33
constexpr Py_ssize_t kKernels = 24;
constexpr int kBlock = 128;

py::handle g_kernels;  // `_kernels`: width -> tent kernel, in insertion order
py::handle g_direct, g_prefix, g_scan, g_tent;

py::dict kernels() { return py::reinterpret_borrow<py::dict>(g_kernels); }

// The blur axis: (1, 0) along x or (0, 1) along y.
py::tuple direction_of(py::handle direction) {
    long long x = -1, y = -1;
    if (PySequence_Check(direction.ptr()) && !PyUnicode_Check(direction.ptr()) &&
        PySequence_Size(direction.ptr()) == 2) {
        py::sequence pair = py::reinterpret_borrow<py::sequence>(direction);
        x = qm::whole_number(pair[0], "The blur direction's x", 0, 1);
        y = qm::whole_number(pair[1], "The blur direction's y", 0, 1);
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (x + y != 1) throw py::value_error("The blur direction must be (1, 0) or (0, 1)");
    return py::make_tuple(x, y);
}

// The cached tent kernel of width `w`, built on first use.
py::object kernel_of(py::float_ w) {
    py::dict cache = kernels();
    if (cache.contains(w)) return cache[w];
    const std::vector<double> taps = qm::tent::tent_kernel(static_cast<double>(w));
    py::object kernel = qm::new_array({static_cast<py::ssize_t>(taps.size())});
    float* out = qm::data_of<float>(kernel);
    for (std::size_t i = 0; i < taps.size(); ++i) out[i] = static_cast<float>(taps[i]);
    cache[w] = kernel;
    while (py::len(cache) > kKernels) {
        py::object first = py::reinterpret_borrow<py::object>((*cache.begin()).first);
        cache.attr("pop")(first);
    }
    return kernel;
}

void axis(py::object source, py::object target, py::object width, py::object direction, py::object arena) {
    // Two wrappers may hold one host texture: the surfaces are the same when
    // their textures are, whatever objects carry them.
    const char* same = "The blur cannot write the surface it reads";
    if (source.is(target)) throw py::value_error(same);
    py::object image = source.attr("texture_color");
    py::object written = qm::attr_or(target, "texture_color", py::none());
    if (!written.is_none() && qm::equal(written, image)) throw py::value_error(same);
    const py::tuple dir = direction_of(direction);
    // Python's float(width), clamped so that NaN counts as 1.
    const double w = qm::py_min(kMaxWidth, qm::py_max(1.0, py::cast<double>(py::float_(width))));
    const qm::tent::Box box = qm::tent::box_of(w);
    qm::PassRunner pass;

    if (box.radius <= kMaxDirectRadius) {
        py::float_ key(w);
        py::object kernel = kernel_of(key);
        py::object lut_texture = qm::import_name("quillmere2.gpu.coverage_fields", "lut_texture");
        py::dict samplers, kinds, values;
        samplers["image"] = image;
        samplers["kernel_tex"] = lut_texture(py::make_tuple("tent", key), kernel);
        kinds["direction"] = "IVEC2";
        values["direction"] = dir;
        pass("tent_small", target, g_direct, samplers, kinds, values);
        return;
    }

    qm::ScopeStack loans;
    loans.run([&] {
        py::object first = loans.enter(arena.attr("temporary")("RG32F"));
        py::object second = loans.enter(arena.attr("temporary")("RG32F"));
        py::dict samplers, kinds, values;
        samplers["image"] = image;
        kinds["direction"] = "IVEC2";
        values["direction"] = dir;
        pass("tent_prefix", first, g_prefix, samplers, kinds, values);

        py::object read = first, write = second;
        for (int jump = 1; jump < kBlock; jump *= 2) {
            py::dict scan_samplers, scan_kinds, scan_values;
            scan_samplers["image"] = read.attr("texture_color");
            scan_kinds["direction"] = "IVEC2";
            scan_values["direction"] = dir;
            scan_kinds["jump"] = "INT";
            scan_values["jump"] = py::int_(jump);
            pass("tent_scan", write, g_scan, scan_samplers, scan_kinds, scan_values);
            std::swap(read, write);
        }

        py::dict tent_samplers, tent_kinds, tent_values;
        tent_samplers["image"] = image;
        tent_samplers["prefix_tex"] = read.attr("texture_color");
        tent_kinds["direction"] = "IVEC2";
        tent_values["direction"] = dir;
        tent_kinds["geometry"] = "VEC4";
        tent_values["geometry"] = py::make_tuple(static_cast<double>(box.radius), box.edge, 1.0 / (w * w), 0.0);
        pass("tent_large", target, g_tent, tent_samplers, tent_kinds, tent_values);
    });
}

void tent(py::object source, py::object target, py::object width, py::object arena) {
    qm::ScopeStack loans;
    loans.run([&] {
        py::object between = loans.enter(arena.attr("temporary")());
        axis(source, between, width, py::make_tuple(1, 0), arena);
        axis(between, target, width, py::make_tuple(0, 1), arena);
    });
}

void clear() { kernels().clear(); }

void fill(py::module_& m) {
    g_kernels = qm::keep(py::dict());
    m.attr("_kernels") = g_kernels;
    g_direct = qm::keep_text(m, "DIRECT", qm::glsl::direct);
    g_prefix = qm::keep_text(m, "PREFIX", qm::glsl::prefix);
    g_scan = qm::keep_text(m, "SCAN", qm::glsl::scan);
    g_tent = qm::keep_text(m, "TENT", qm::glsl::tent);

    m.def("axis", &axis, py::arg("source"), py::arg("target"), py::arg("width"), py::arg("direction"),
          py::arg("arena"), "Blur the first channel of `source` along one axis into `target`.");
    m.def("tent", &tent, py::arg("source"), py::arg("target"), py::arg("width"), py::arg("arena"),
          "Blur the first channel of `source` along x, then y, into `target`.");
    m.def("clear", &clear, "Forget the cached tent kernels.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
