// quillmere2.ui.logo: the header brand mark, baked from coloured triangles
// at four-times supersampling into a cached texture of the size asked for,
// and the maker credit, drawn from ready-made raster levels through a small
// per-window table of textures. Both artworks come from the archives in the
// package's "assets" folder.
//
// The module state lives in module attributes (`_shader`, `_batch`,
// `_offscreen`, `_size`, `_studio_levels`, `_studio_textures`, ...), read
// and written at every call.
#include "credit_kernels.hpp"
#include "logo_glsl.hpp"
#include "qm_array.hpp"
#include "qm_gpu.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using qm::type_name;
using namespace pybind11::literals;

constexpr const char* kMarkArchive = "quillmere-fusion-arc.npz";
constexpr const char* kCreditArchive = "ostrevan-studio-credit.npz";
constexpr double kAspect = 5.03922080994;
constexpr double kStudioAspect = 3.7066326530612246;
constexpr long long kSupersampling = 4;
constexpr std::size_t kMaxCreditTextures = 8;
constexpr long long kMaxLevelSide = 16384;

py::object gpu() { return qm::global("gpu"); }

// An archive of the artwork folder: "assets" in the package root, beside the
// folder of this module's file (its path absolute, links resolved).
py::object artwork(const char* name) {
    py::object folder = qm::global("Path")(qm::global("__file__")).attr("resolve")().attr("parents")[py::int_(1)];
    return folder / py::str("assets") / py::str(name);
}

// Runs `body(archive)` on a NumPy archive opened without pickled objects.
// The file is opened here and handed to NumPy, so that it is closed on every
// way out, also when the archive turns out not to be one.
template <class Body>
auto with_archive(const char* name, Body&& body) -> decltype(body(std::declval<py::object>())) {
    py::object file = py::module_::import("io").attr("open")(artwork(name), "rb");
    return qm::with_block(file, [&] {
        py::object archive = qm::global("np").attr("load")(file, "allow_pickle"_a = false);
        return qm::with_block(archive, [&] { return body(archive); });
    });
}

// ---------------------------------------------------------------------------
// Sizes

// True for a number above 0 that is finite: a width or height that is not a
// finite number counts as a non-positive one. Other objects: TypeError.
bool drawable_side(py::handle value, const char* what) {
    if (PyLong_Check(value.ptr())) {
        const int above = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
        if (above < 0) throw py::error_already_set();
        return above != 0;
    }
    const double x = qm::real_number(value, what, true);
    return std::isfinite(x) && x > 0.0;
}

// The largest side of a bake: four times it must fit the GPU's texture limit
// (asked once; it does not change while the process runs).
long long bake_side_limit() {
    static long long limit = 0;
    if (limit == 0) {
        const long long largest = gpu().attr("capabilities").attr("max_texture_size_get")().cast<long long>();
        limit = std::max<long long>(1, largest / kSupersampling);
    }
    return limit;
}

// A side rounded to the nearest whole number (halves to even), at least 1 and
// at most `limit`; values that are not finite count as not positive.
long long baked_side(py::handle value, const char* what, long long limit) {
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0) return limit;
        if (overflow < 0 || n < 1) return 1;
        return std::min(n, limit);
    }
    const double x = qm::real_number(value, what, true);
    if (!std::isfinite(x)) return 1;
    const double rounded = std::nearbyint(x);
    if (rounded < 1.0) return 1;
    if (rounded >= static_cast<double>(limit)) return limit;
    return static_cast<long long>(rounded);
}

// ---------------------------------------------------------------------------
// Mark texture

// The mark's arrays must be per-vertex rows of real numbers: (n, 2)
// positions and (n, 4) colours.
void check_mark(py::handle positions, py::handle colors) {
    const qm::Array p = qm::array_of(positions, "The mark's positions");
    const qm::Array c = qm::array_of(colors, "The mark's colors");
    if (!p.type || p.ndim() != 2 || p.shape(1) != 2)
        throw py::value_error("The mark's positions must be rows of two real numbers, not an array of shape " +
                              qm::shape_text(p.info.shape));
    if (!c.type || c.ndim() != 2 || c.shape(1) != 4)
        throw py::value_error("The mark's colors must be rows of four real numbers, not an array of shape " +
                              qm::shape_text(c.info.shape));
    if (p.shape(0) != c.shape(0))
        throw py::value_error("The mark has " + std::to_string(p.shape(0)) + " positions but " +
                              std::to_string(c.shape(0)) + " colors");
}

void ensure_mark_batch() {
    if (!qm::global("_batch").is_none()) return;
    qm::set_global("_shader", gpu().attr("shader").attr("from_builtin")("SMOOTH_COLOR"));
    py::object shader = qm::global("_shader");
    py::object batch = with_archive(kMarkArchive, [&](py::object data) {
        py::object positions = data[py::str("positions")];
        py::object colors = data[py::str("colors")];
        check_mark(positions, colors);
        py::dict content;
        content["pos"] = positions;
        content["color"] = colors;
        return qm::global("batch_for_shader")(shader, "TRIS", content);
    });
    qm::set_global("_batch", batch);
}

// The resolve shader and its batch are kept together or not at all, so a
// failed batch is built again with its shader on the next bake.
void ensure_resolve() {
    if (!qm::global("_resolve_shader").is_none() && !qm::global("_resolve_batch").is_none()) return;
    py::object info = gpu().attr("types").attr("GPUShaderCreateInfo")();
    info.attr("vertex_in")(0, "VEC2", "pos");
    info.attr("fragment_out")(0, "VEC4", "result");
    info.attr("sampler")(0, "FLOAT_2D", "source");
    info.attr("vertex_source")(qm::glsl::resolve_vert);
    info.attr("fragment_source")(qm::glsl::resolve_frag);
    py::object shader = gpu().attr("shader").attr("create_from_info")(info);
    py::list corners;
    for (auto [x, y] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}})
        corners.append(py::make_tuple(x, y));
    py::dict content;
    content["pos"] = corners;
    py::object batch = qm::global("batch_for_shader")(shader, "TRIS", content);
    qm::set_global("_resolve_shader", shader);
    qm::set_global("_resolve_batch", batch);
}

// Draws the mark into `high` and resolves it into `target`.
void bake(py::object high, py::object target, long long w, long long h) {
    py::object state = gpu().attr("state");
    py::object matrix = gpu().attr("matrix");
    state.attr("blend_set")("NONE");
    state.attr("depth_test_set")("NONE");
    qm::with_block(matrix.attr("push_pop")(), [&] {
        qm::with_block(matrix.attr("push_pop_projection")(), [&] {
            matrix.attr("load_identity")();
            py::tuple rows = py::make_tuple(py::make_tuple(2, 0, 0, -1), py::make_tuple(0, 2, 0, -1),
                                            py::make_tuple(0, 0, 1, 0), py::make_tuple(0, 0, 0, 1));
            matrix.attr("load_projection_matrix")(qm::global("Matrix")(rows));
            const long long hw = kSupersampling * w, hh = kSupersampling * h;
            qm::with_block(high.attr("bind")(), [&] {
                state.attr("viewport_set")(0, 0, hw, hh);
                state.attr("scissor_set")(0, 0, hw, hh);
                state.attr("active_framebuffer_get")().attr("clear")("color"_a = py::make_tuple(0.0, 0.0, 0.0, 0.0));
                py::object shader = qm::global("_shader");
                shader.attr("bind")();
                qm::global("_batch").attr("draw")(shader);
            });
            qm::with_block(target.attr("bind")(), [&] {
                state.attr("viewport_set")(0, 0, w, h);
                state.attr("scissor_set")(0, 0, w, h);
                py::object resolve = qm::global("_resolve_shader");
                resolve.attr("bind")();
                resolve.attr("uniform_sampler")("source", high.attr("texture_color"));
                qm::global("_resolve_batch").attr("draw")(resolve);
            });
        });
    });
}

// A context manager's `__enter__` or `__exit__`, looked up as `with` does;
// TypeError when the object has none.
py::object special(py::handle manager, const char* name) {
    py::object method = qm::special_method(manager, name);
    if (!method)
        throw py::type_error(std::string("'") + Py_TYPE(manager.ptr())->tp_name +
                             "' object does not support the context manager protocol (missed " + name + " method)");
    return method;
}

py::object mark_texture(py::object width, py::object height) {
    const long long w = baked_side(width, "The mark's width", bake_side_limit());
    const long long h = baked_side(height, "The mark's height", bake_side_limit());
    py::tuple size = py::make_tuple(w, h);
    if (qm::equal(qm::global("_size"), size)) {
        // An offscreen freed by someone else is a missing one: baked again.
        if (std::optional<py::object> texture = qm::attr_unless_freed(qm::global("_offscreen"), "texture_color"))
            return *texture;
    }

    ensure_mark_batch();
    ensure_resolve();
    py::object types = gpu().attr("types");
    // The host binds its window's framebuffer whenever it makes an offscreen,
    // which would leave the caller's one (the region being drawn) unbound
    // for the rest of its drawing. The caller's framebuffer is pushed on the
    // host's framebuffer stack first, and bound again from there (by an
    // offscreen's unbind, which pops it) once the bake is over.
    // The viewport and scissor box belong to the bound framebuffer: they are
    // saved while the caller's one is bound.
    const qm::SavedGpuState saved = qm::save_gpu_state();
    py::object caller = gpu().attr("state").attr("active_framebuffer_get")().attr("bind")();
    special(caller, "__enter__")();
    py::object high;
    try {
        high = types.attr("GPUOffScreen")(kSupersampling * w, kSupersampling * h, "format"_a = "RGBA8");
    } catch (...) {
        try {
            special(caller, "__exit__")(py::none(), py::none(), py::none());
        } catch (...) {
            // The offscreen's error is the one to report.
        }
        throw;
    }
    py::object target = py::none();
    qm::finally(
        [&] {
            try {
                target = types.attr("GPUOffScreen")(w, h, "format"_a = "RGBA8");
                bake(high, target, w, h);
            } catch (...) {
                if (!target.is_none()) target.attr("free")();
                throw;
            }
        },
        [&] {
            qm::finally(
                [&] {
                    high.attr("unbind")("restore"_a = true);
                    qm::restore_gpu_state(saved);
                },
                [&] { high.attr("free")(); });
        });

    py::object previous = qm::global("_offscreen");
    if (!previous.is_none()) {
        try {
            previous.attr("free")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ReferenceError)) throw;  // freed already
        }
    }
    qm::set_global("_offscreen", target);
    qm::set_global("_size", size);
    return target.attr("texture_color");
}

// ---------------------------------------------------------------------------
// Drawing

py::object display_shader() {
    py::object shader = qm::global("_display_shader");
    if (shader.is_none()) {
        shader = gpu().attr("shader").attr("from_builtin")("IMAGE");
        qm::set_global("_display_shader", shader);
    }
    return shader;
}

// Whether a corner coordinate reaches the GPU as a finite 32-bit float. One
// that does not (NaN, an infinity, or a number beyond that range) lies far
// off any region: the mark there draws nothing.
bool drawable_coordinate(py::handle value) {
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return std::isfinite(x) && std::fabs(x) <= static_cast<double>(std::numeric_limits<float>::max());
}

// The batch of the mark's rectangle, or None when a corner is not drawable.
py::object quad(py::object shader, py::object x, py::object y, py::object width, py::object height) {
    py::object right = x + width, top = y + height;
    for (py::handle corner : {x, y, right, top})
        if (!drawable_coordinate(corner)) return py::none();
    py::dict content;
    content["pos"] = py::make_tuple(py::make_tuple(x, y), py::make_tuple(right, y), py::make_tuple(x, top),
                                    py::make_tuple(right, top));
    content["texCoord"] = py::make_tuple(py::make_tuple(0, 0), py::make_tuple(1, 0), py::make_tuple(0, 1),
                                         py::make_tuple(1, 1));
    return qm::global("batch_for_shader")(shader, "TRI_STRIP", content);
}

void draw_textured(py::object shader, py::object batch, py::object texture, const char* blend) {
    py::object state = gpu().attr("state");
    py::object saved = state.attr("blend_get")();
    qm::finally(
        [&] {
            state.attr("blend_set")(blend);
            shader.attr("bind")();
            shader.attr("uniform_sampler")("image", texture);
            batch.attr("draw")(shader);
        },
        [&] { state.attr("blend_set")(saved); });
}

void draw_mark(py::object x, py::object y, py::object width, py::object height) {
    if (!drawable_side(width, "The logo's width") || !drawable_side(height, "The logo's height")) return;
    py::object texture = qm::global("_texture")(width, height);
    py::object shader = display_shader();
    py::object batch = quad(shader, x, y, width, height);
    if (!batch.is_none()) draw_textured(shader, batch, texture, "ALPHA_PREMULT");
}

// ---------------------------------------------------------------------------
// Credit

// A credit level as a NumPy array of rows x columns x 4 real numbers, at
// least one pixel and at most kMaxLevelSide a side; ValueError otherwise.
py::object checked_level(py::handle level) {
    py::object array = qm::global("np").attr("asarray")(level);
    const std::string kind = py::str(array.attr("dtype").attr("kind"));
    std::vector<py::ssize_t> shape;
    for (py::handle side : array.attr("shape")) shape.push_back(side.cast<py::ssize_t>());
    if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos)
        throw py::value_error("A credit level must hold real numbers, not elements of type " +
                              std::string(py::str(array.attr("dtype"))));
    if (shape.size() != 3 || shape[2] != 4)
        throw py::value_error("A credit level must have the shape (rows, columns, 4), not " + qm::shape_text(shape));
    for (int axis : {0, 1})
        if (shape[axis] < 1 || shape[axis] > kMaxLevelSide)
            throw py::value_error("A credit level must have 1 to " + std::to_string(kMaxLevelSide) +
                                  " rows and columns, not the shape " + qm::shape_text(shape));
    return array;
}

void load_levels() {
    py::list levels = with_archive(kCreditArchive, [&](py::object data) {
        std::vector<py::object> copies;
        std::vector<std::size_t> rows;
        for (py::handle name : data.attr("files")) {
            py::object copy = qm::global("np").attr("array")(data[name]);
            rows.push_back(checked_level(copy).attr("shape")[py::int_(0)].cast<std::size_t>());
            copies.push_back(copy);
        }
        std::vector<std::size_t> order(copies.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
        py::list sorted;
        for (std::size_t index : order) sorted.append(copies[index]);
        return sorted;
    });
    qm::set_global("_studio_levels", levels);
}

// A credit texture of a level: RGBA8, rows bottom-up, linear filtering.
py::object credit_texture(py::handle level) {
    py::object source = checked_level(level);
    qm::Array a = qm::array_of(source, "A credit level");
    if (a.type != qm::Scalar::U8 && a.type != qm::Scalar::F32) {
        // Other element types and byte orders go through NumPy's conversion.
        source = qm::global("np").attr("asarray")(source, "dtype"_a = "float32");
        a = qm::array_of(source, "A credit level");
    }
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    py::object pixels = qm::new_array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols), 4});
    float* out = qm::data_of(pixels);
    {
        py::gil_scoped_release unlocked;
        if (a.type == qm::Scalar::U8)
            qm::logo::level_to_texture_rows<std::uint8_t>(a.data(), rows, cols, a.stride(0), a.stride(1),
                                                          a.stride(2), out);
        else
            qm::logo::level_to_texture_rows<float>(a.data(), rows, cols, a.stride(0), a.stride(1), a.stride(2),
                                                   out);
    }
    py::object types = gpu().attr("types");
    py::object buffer = types.attr("Buffer")("FLOAT", rows * cols * 4, pixels.attr("ravel")());
    py::object texture = types.attr("GPUTexture")(py::make_tuple(cols, rows), "format"_a = "RGBA8",
                                                  "data"_a = buffer);
    texture.attr("filter_mode")(true);
    return texture;
}

// Drops the textures of closed windows, then the oldest beyond the limit.
void prune_credit_textures(py::object bpy, py::dict textures) {
    py::set live;
    live.add(py::int_(0));
    py::object managers = qm::attr_or(bpy.attr("data"), "window_managers", py::tuple());
    for (py::handle manager : managers)
        for (py::handle window : manager.attr("windows")) live.add(window.attr("as_pointer")());
    py::list keys(textures.attr("keys")());
    for (py::handle key : keys) {
        py::object owner = py::reinterpret_borrow<py::object>(key)[py::int_(0)];
        if (!live.contains(owner) && PyDict_DelItem(textures.ptr(), key.ptr()) != 0) throw py::error_already_set();
    }
    while (py::len(textures) > kMaxCreditTextures) {
        py::object oldest = py::reinterpret_borrow<py::object>(*py::iter(textures));
        if (PyDict_DelItem(textures.ptr(), oldest.ptr()) != 0) throw py::error_already_set();
    }
}

void draw_studio(py::object x, py::object y, py::object width, py::object height) {
    if (!drawable_side(width, "The credit's width") || !drawable_side(height, "The credit's height")) return;
    if (qm::global("_studio_levels").is_none()) load_levels();
    py::object levels = qm::global("_studio_levels");
    py::object chosen = levels[py::int_(-1)];
    for (py::handle level : levels) {
        const int tall = PyObject_RichCompareBool(level.attr("shape")[py::int_(0)].ptr(), height.ptr(), Py_GE);
        if (tall < 0) throw py::error_already_set();
        if (tall) {
            chosen = py::reinterpret_borrow<py::object>(level);
            break;
        }
    }

    py::object bpy = py::module_::import("bpy");
    py::object window = qm::attr_or(bpy.attr("context"), "window", py::none());
    py::object owner = window.is_none() ? py::object(py::int_(0)) : window.attr("as_pointer")();
    py::tuple key = py::make_tuple(owner, chosen.attr("shape")[py::int_(0)]);

    py::object table = qm::global("_studio_textures");
    if (!PyDict_Check(table.ptr()))
        throw py::type_error("The credit's texture table must be a dict, not " + type_name(table));
    py::dict textures = py::reinterpret_borrow<py::dict>(table);
    py::object texture;
    if (textures.contains(key)) {
        texture = textures[key];
    } else {
        texture = credit_texture(chosen);
        textures[key] = texture;
    }
    prune_credit_textures(bpy, textures);

    py::object shader = display_shader();
    py::object batch = quad(shader, x, y, width, height);
    if (!batch.is_none()) draw_textured(shader, batch, texture, "ALPHA");
}

void fill(py::module_& m) {
    m.attr("Path") = qm::import_name("pathlib", "Path");
    m.attr("gpu") = py::module_::import("gpu");
    m.attr("np") = py::module_::import("numpy");
    m.attr("batch_for_shader") = qm::import_name("gpu_extras.batch", "batch_for_shader");
    m.attr("Matrix") = qm::import_name("mathutils", "Matrix");
    m.attr("ASPECT") = kAspect;
    m.attr("_shader") = py::none();
    m.attr("_batch") = py::none();
    m.attr("_resolve_shader") = py::none();
    m.attr("_resolve_batch") = py::none();
    m.attr("_display_shader") = py::none();
    m.attr("_offscreen") = py::none();
    m.attr("_size") = py::none();
    m.attr("STUDIO_ASPECT") = kStudioAspect;
    m.attr("_studio_levels") = py::none();
    m.attr("_studio_textures") = py::dict();
    m.def("_texture", &mark_texture, "Bake the mark at four-times supersampling into a cached texture.",
          py::arg("width"), py::arg("height"));
    m.def("draw", &draw_mark, "Draw the brand mark into a rectangle.", py::arg("x"), py::arg("y"),
          py::arg("width"), py::arg("height"));
    m.def("draw_studio", &draw_studio, "Approved SVG mark/wordmark, baked mip sizes; no document Image data.",
          py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"));
}

}  // namespace

QM_DEFINE_MODULE(fill, "Colored vector header logo, baked directly from the supplied SVG.")
