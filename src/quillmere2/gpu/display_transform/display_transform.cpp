// One-shot conversion of working pixels through a display view of the current
// OpenColorIO configuration: forward through the chosen view into display
// encoding, limited to the display range, and back to scene-linear through
// the inverse of the display's "Standard" view, alpha untouched. It runs in a
// full-screen GPU pass when the GPU may be used and on the CPU otherwise.
//
// OpenColorIO is reached through its Python binding, imported when an
// operation runs, so the module loads where the binding is missing. Nothing of
// the configuration is cached: only the GPU programs are kept (`_programs`),
// per window, configuration, display and view.
//
// The binding's API differs between releases. Where a newer call is missing
// (2.1 has no `Config.getRoleColorSpace` and no
// `GpuShaderDesc.setAllowTexture1D`), the equivalent of the older release is
// used: the role is resolved through `getColorSpace`, and 1D lookup tables
// that the shader text samples as `sampler1D` are declared and uploaded as 1D
// textures.
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_gpu.hpp"
#include "qm_py.hpp"

#include "display_kernels.hpp"
#include "display_transform_glsl.hpp"

#include <cstddef>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::truthy;

constexpr std::size_t kMaxPrograms = 8;
constexpr const char* kNone = "NONE";
constexpr const char* kStandard = "Standard";
constexpr const char* kSceneLinear = "scene_linear";
constexpr const char* kFallbackLine = "QuillMere: cached view uses CPU conversion:";

py::handle g_programs;         // `_programs`, an OrderedDict changed only in place
py::handle g_np;               // numpy
py::handle g_float32;          // numpy.float32
py::handle g_sampler_line;     // OpenColorIO's sampler declarations, one per line

py::object ocio_module() { return py::module_::import("PyOpenColorIO"); }

using qm::raise;

// Raises `kind` with the message `text` followed by str(value), composed as
// Python text, so that a name that does not encode (a lone surrogate) still
// reaches the caller in the message.
[[noreturn]] void raise_with(PyObject* kind, const char* text, py::handle value) {
    PyObject* message = PyUnicode_Concat(py::str(text).ptr(), py::str(value).ptr());
    if (message == nullptr) throw py::error_already_set();
    PyErr_SetObject(kind, message);
    Py_DECREF(message);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Configuration and processors

py::tuple configuration() {
    py::object ocio = ocio_module();
    py::object config = ocio.attr("GetCurrentConfig")();
    py::object display = config.attr("getDefaultDisplay")();
    return py::make_tuple(ocio, config, display);
}

// The binding's own error class, which is how the colour library reports a
// configuration it cannot read; the binding does not derive it from
// RuntimeError.
bool is_colour_library_error(const py::error_already_set& e) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* ocio = PyDict_GetItemString(modules, "PyOpenColorIO");  // borrowed
    if (ocio == nullptr || ocio == Py_None) return false;
    PyObject* kind = PyObject_GetAttrString(ocio, "Exception");
    if (kind == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool result = PyExceptionClass_Check(kind) && e.matches(kind);
    Py_DECREF(kind);
    return result;
}

py::tuple views() {
    try {
        py::tuple setup = configuration();
        return py::tuple(setup[1].attr("getViews")(setup[2]));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_RuntimeError) ||
            is_colour_library_error(e))
            return py::tuple();
        throw;
    }
}

// Name of the colour space of the "scene_linear" role. Releases without
// `getRoleColorSpace` resolve the role through `getColorSpace`; a role the
// configuration lacks gives the empty name there, as the newer call does.
py::object role_space(const py::object& config) {
    if (py::hasattr(config, "getRoleColorSpace"))
        return config.attr("getRoleColorSpace")(kSceneLinear);
    if (!truthy(config.attr("hasRole")(kSceneLinear))) return py::str("");
    return config.attr("getColorSpace")(kSceneLinear).attr("getName")();
}

py::object linear_space() { return role_space(configuration()[1]); }

py::tuple processors(py::object view, py::object display) {
    py::tuple setup = configuration();
    py::object ocio = setup[0];
    py::object config = setup[1];
    py::object used = truthy(display) ? display : py::object(setup[2]);
    py::tuple available(config.attr("getViews")(used));
    if (!available.contains(view))
        raise_with(PyExc_ValueError, "View transform is unavailable in this OCIO configuration: ", view);
    if (!available.contains(py::str(kStandard)))
        throw py::value_error(
            "This OCIO display needs a Standard view for cached image conversion");
    py::object source = role_space(config);
    py::object transform = ocio.attr("DisplayViewTransform");
    py::object forward = transform("src"_a = source, "display"_a = used, "view"_a = view);
    py::object inverse = transform("src"_a = source, "display"_a = used, "view"_a = kStandard,
                                   "direction"_a = ocio.attr("TRANSFORM_DIR_INVERSE"));
    py::object forward_processor = config.attr("getProcessor")(forward);
    py::object inverse_processor = config.attr("getProcessor")(inverse);
    return py::make_tuple(ocio, config, used, forward_processor, inverse_processor);
}

// ---------------------------------------------------------------------------
// CPU conversion

py::object new_float32(const std::vector<py::ssize_t>& shape) {
    py::tuple dims(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = py::int_(shape[i]);
    return py::handle(g_np).attr("empty")(dims, "dtype"_a = g_float32);
}

// The pixels a conversion reads, on either path: real numbers of shape
// (height, width, channels) with at least the three colour channels;
// anything NumPy makes such an array of is accepted.
qm::Array pixel_input(py::handle pixels) {
    return qm::real_pixels_of(pixels, "Display conversion", 3, std::numeric_limits<std::size_t>::max(), true, true);
}

bool straight(const qm::Array& a) { return a.is_float32() && a.c_contiguous() && a.aligned(); }

// Converts checked pixels through the processor pair into a new float32 array
// of their shape; the input is read, never written. An empty array is
// answered with an empty result: there is nothing for the colour library to
// convert.
py::object cpu_convert(const py::object& ocio, const qm::Array& src, const py::object& forward,
                       const py::object& inverse) {
    const std::vector<py::ssize_t> shape = src.info.shape;
    const py::ssize_t height = shape[0];
    const py::ssize_t width = shape[1];
    const std::size_t channels = src.shape(2);
    const std::size_t count = src.shape(0) * src.shape(1);
    py::object result = new_float32(shape);
    if (count == 0) return result;

    py::object working = new_float32({height, width, 3});
    float* out = qm::data_of<float>(result);
    float* rgb = qm::data_of<float>(working);
    {
        py::gil_scoped_release unlocked;
        if (straight(src)) {
            qm::display::split_rgb(reinterpret_cast<const float*>(src.data()), out, rgb, count, channels);
        } else {
            qm::to_float32(src.view3(), *src.type, out);
            qm::display::split_rgb(out, out, rgb, count, channels);
        }
    }

    py::object desc = ocio.attr("PackedImageDesc")(working, width, height, 3);
    forward.attr("getDefaultCPUProcessor")().attr("apply")(desc);
    {
        py::gil_scoped_release unlocked;
        qm::display::clamp_unit(rgb, count * 3);
    }
    inverse.attr("getDefaultCPUProcessor")().attr("apply")(desc);
    {
        py::gil_scoped_release unlocked;
        qm::display::snap_merge_rgb(rgb, out, count, channels);
    }
    return result;
}

py::object cpu(py::object pixels, py::object forward, py::object inverse) {
    py::object ocio = ocio_module();
    return cpu_convert(ocio, pixel_input(pixels), forward, inverse);
}

// ---------------------------------------------------------------------------
// GPU programs

// One lookup table of a shader description as an RGBA32F texture: 3D of
// edge^3 texels when `dimensions` is 3, 1D of `width` texels when it is 1
// (tables that OpenColorIO 2.1 samples through `sampler1D`), else 2D.
py::object texture(py::object item, py::object dimensions) {
    py::module_ gpu = py::module_::import("gpu");
    const bool cube = dimensions.equal(py::int_(3));
    const bool line = !cube && dimensions.equal(py::int_(1));
    const bool rgb = cube || std::string(py::str(item.attr("channel"))).find("RGB") != std::string::npos;
    const int channels = rgb ? 3 : 1;

    py::object values = py::handle(g_np)
                            .attr("ascontiguousarray")(item.attr("getValues")(), "dtype"_a = g_float32)
                            .attr("reshape")(-1, channels);
    py::buffer_info table = py::reinterpret_borrow<py::buffer>(values).request();
    const py::ssize_t rows = table.shape[0];
    py::object rgba = new_float32({rows, 4});
    qm::display::expand_table(static_cast<const float*>(table.ptr), static_cast<std::size_t>(rows),
                              rgb, qm::data_of<float>(rgba));

    py::object size;
    if (cube) {
        py::object edge = item.attr("edgeLen");
        size = py::make_tuple(edge, edge, edge);
    } else if (line) {
        size = item.attr("width");
    } else {
        size = py::make_tuple(item.attr("width"), item.attr("height"));
    }
    py::object types = gpu.attr("types");
    py::object data = types.attr("Buffer")("FLOAT", rows * 4, rgba.attr("ravel")());
    py::object result = types.attr("GPUTexture")(size, "format"_a = "RGBA32F", "data"_a = data);
    const bool nearest =
        std::string(py::str(item.attr("interpolation"))).find("NEAREST") != std::string::npos;
    result.attr("filter_mode")(!nearest);
    return result;
}

py::object program(py::object ocio, py::object config, py::object display, py::object view,
                   py::object forward, py::object inverse) {
    py::object owner = qm::import_attr("quillmere2.gpu.offscreen", "owner_key")();
    py::tuple key = py::make_tuple(owner, config.attr("getCacheID")(), display, view);
    py::object programs = py::reinterpret_borrow<py::object>(g_programs);
    if (programs.contains(key)) {
        programs.attr("move_to_end")(key);
        return programs[key];
    }

    py::module_ gpu = py::module_::import("gpu");
    qm::QuadPassInfo pass = qm::quad_pass_info("qm_cached_view_uv", "result");
    py::object info = pass.info;
    info.attr("sampler")(0, "FLOAT_2D", "source");

    py::list textures;
    std::string code;
    int slot = 1;
    const std::pair<const char*, py::object*> stages[] = {{"qm_selected_view", &forward},
                                                          {"qm_normal_linear", &inverse}};
    for (const auto& [function, processor] : stages) {
        py::object desc = ocio.attr("GpuShaderDesc").attr("CreateShaderDesc")(
            "language"_a = ocio.attr("GPU_LANGUAGE_GLSL_4_0"), "functionName"_a = function,
            "resourcePrefix"_a = std::string(function) + "_");
        // Where the switch exists, every 1D table arrives as a 2D texture.
        if (py::hasattr(desc, "setAllowTexture1D")) desc.attr("setAllowTexture1D")(false);
        processor->attr("getDefaultGPUProcessor")().attr("extractGpuShaderInfo")(desc);
        // Dynamic properties would need their uniforms set on every draw.
        py::iterator uniforms = py::iter(desc.attr("getUniforms")());
        if (uniforms != py::iterator::sentinel())
            raise(PyExc_RuntimeError, "Dynamic OCIO uniforms require the CPU conversion path");

        py::str text(desc.attr("getShaderText")());
        // Sampler types as the text declares them; OpenColorIO 2.1 samples
        // small 1D tables through sampler1D.
        py::dict declared;
        for (py::handle match : py::handle(g_sampler_line).attr("finditer")(text))
            declared[match.attr("group")(2)] = match.attr("group")(1);

        for (int dimension : {2, 3}) {
            py::object items = dimension == 3 ? desc.attr("get3DTextures")() : desc.attr("getTextures")();
            for (py::handle item : items) {
                py::object name = item.attr("samplerName");
                const char* type = "FLOAT_2D";
                int layout = dimension;
                if (dimension == 3) {
                    type = "FLOAT_3D";
                } else if (declared.contains(name) &&
                           py::str(declared[name]).equal(py::str("sampler1D"))) {
                    type = "FLOAT_1D";
                    layout = 1;
                }
                info.attr("sampler")(slot, type, name);
                textures.append(py::make_tuple(name, texture(py::reinterpret_borrow<py::object>(item),
                                                             py::int_(layout))));
                ++slot;
            }
        }
        if (!code.empty()) code += "\n";
        code += std::string(py::str(py::handle(g_sampler_line).attr("sub")("", text)));
    }
    info.attr("vertex_source")(qm::glsl::cached_view_vert);
    info.attr("fragment_source")(code + qm::glsl::cached_view_main_frag);
    py::object shader = gpu.attr("shader").attr("create_from_info")(info);
    py::object batch = qm::quad_batch(shader);

    py::tuple result = py::make_tuple(shader, batch, textures);
    programs[key] = result;
    if (py::len(programs) > kMaxPrograms) qm::unbind_shader();
    while (py::len(programs) > kMaxPrograms) programs.attr("popitem")("last"_a = false);
    return result;
}

// ---------------------------------------------------------------------------
// Conversion

py::object convert(py::object pixels, py::object view, py::object display) {
    if (view.equal(py::str(kNone)))
        return py::make_tuple(py::handle(g_np).attr("array")(pixels, "dtype"_a = g_float32), display,
                              "COPY");

    py::tuple chosen = processors(view, display);
    py::object ocio = chosen[0];
    py::object config = chosen[1];
    py::object used = chosen[2];
    py::object forward = chosen[3];
    py::object inverse = chosen[4];

    // Both paths accept and refuse the same pixels. The GPU pass converts
    // four channels through an RGBA texture; other channel counts and empty
    // arrays are converted on the CPU, which keeps their shape.
    qm::Array src = pixel_input(pixels);
    const bool fits_gpu = src.shape(2) == 4 && src.shape(0) > 0 && src.shape(1) > 0;

    if (fits_gpu && truthy(qm::import_attr("quillmere2.core.gpu_lockout", "gpu_allowed")())) {
        py::module_ gpu = py::module_::import("gpu");
        py::object texture_from_np = qm::import_attr("quillmere2.gpu.textures", "texture_from_np");
        py::module_ pool = py::module_::import("quillmere2.gpu.offscreen");
        py::object acquire_offscreen = pool.attr("acquire_offscreen");
        py::object read_offscreen = pool.attr("read_offscreen");
        py::object release_offscreen = pool.attr("release_offscreen");
        py::object state = gpu.attr("state");
        const py::int_ height(src.shape(0)), width(src.shape(1));
        // The array the checked view reads: the caller's, or NumPy's conversion of it.
        py::object source_array = py::reinterpret_borrow<py::object>(
            src.info.view() != nullptr && src.info.view()->obj != nullptr ? src.info.view()->obj : pixels.ptr());

        py::object off;
        std::optional<qm::SavedGpuState> saved;
        std::optional<py::tuple> answer;
        std::optional<py::error_already_set> failure;
        try {
            saved = qm::save_gpu_state();

            py::tuple built = program(ocio, config, used, view, forward, inverse);
            py::object shader = built[0];
            py::object batch = built[1];
            py::object textures = built[2];
            py::object source = texture_from_np(source_array);
            off = acquire_offscreen(width, height);
            qm::with_block(off.attr("bind")(), [&] {
                state.attr("viewport_set")(0, 0, width, height);
                state.attr("scissor_set")(0, 0, width, height);
                state.attr("blend_set")("NONE");
                state.attr("depth_test_set")("NONE");
                shader.attr("bind")();
                shader.attr("uniform_sampler")("source", source);
                for (py::handle pair : textures)
                    shader.attr("uniform_sampler")(pair[py::int_(0)], pair[py::int_(1)]);
                batch.attr("draw")(shader);
            });
            // A copy of its own: the readback may view memory of the pooled buffer.
            py::object result = py::handle(g_np).attr("array")(read_offscreen(off, width, height),
                                                              "dtype"_a = g_float32);
            answer = py::make_tuple(result, used, "GPU");
        } catch (const std::exception&) {
            failure = qm::as_python_error(std::current_exception());
        }

        auto clean_up = [&] {
            if (saved) qm::restore_gpu_state(*saved);
            if (off) release_offscreen(off, width, height);
        };
        // Ordinary errors fall back to the CPU and are reported before the
        // clean-up; interrupts and exit requests go on after it.
        const bool fallback = failure && failure->matches(PyExc_Exception);
        if (fallback)
            qm::finally([&] { py::print(kFallbackLine, failure->value()); }, clean_up);
        else
            clean_up();

        if (answer) return *answer;
        if (!fallback) throw *failure;
    }
    return py::make_tuple(cpu_convert(ocio, src, forward, inverse), used, "CPU");
}

void clear() {
    py::object programs = py::reinterpret_borrow<py::object>(g_programs);
    if (py::len(programs) > 0) qm::unbind_shader();
    programs.attr("clear")();
}

void fill(py::module_& m) {
    py::object ordered_dict = qm::import_attr("collections", "OrderedDict");
    py::module_ re = py::module_::import("re");
    py::module_ np = py::module_::import("numpy");
    g_np = qm::keep(np);
    g_float32 = qm::keep(np.attr("float32"));
    g_sampler_line = qm::keep(re.attr("compile")(R"(^\s*uniform\s+(sampler\w+)\s+(\w+)\s*;\s*$)",
                                                 re.attr("MULTILINE")));
    g_programs = qm::keep(ordered_dict());
    m.attr("_programs") = g_programs;
    m.attr("NONE") = kNone;

    m.def("configuration", &configuration,
          "The OpenColorIO binding, the current configuration and its default display.");
    m.def("views", &views, "View names of the default display, or () without a usable configuration.");
    m.def("linear_space", &linear_space, "Colour space name of the scene_linear role.");
    m.def("_processors", &processors, py::arg("view"), py::arg("display"),
          "Forward processor of the view and inverse processor of the display's Standard view.");
    m.def("_cpu", &cpu, py::arg("pixels"), py::arg("forward"), py::arg("inverse"),
          "Convert pixels through the processor pair on the CPU.");
    m.def("_texture", &texture, py::arg("item"), py::arg("dimensions"),
          "Upload one lookup table of an OpenColorIO shader description as an RGBA32F texture.");
    m.def("_program", &program, py::arg("ocio"), py::arg("config"), py::arg("display"),
          py::arg("view"), py::arg("forward"), py::arg("inverse"),
          "The cached (shader, batch, textures) of a display view for the current window.");
    m.def("convert", &convert, py::arg("pixels"), py::arg("view"), py::arg("display") = "",
          "Return straight-alpha working pixels, selected display and backend.");
    m.def("clear", &clear, "Drop every cached display-view program.");
}

}  // namespace

QM_DEFINE_MODULE(fill, "One-shot OCIO image conversion. No work is performed during canvas drawing.")
