// quillmere2.ui.ants_outline: the selection of the document an Image Editor
// shows, outlined over the canvas by one full-screen GPU pass, and its lasso
// draft, clipped to the region and drawn as a dashed line through the
// primitives of quillmere2.ui.tool_guides.
#include "../tool_guides/guide_geometry.hpp"
#include "ants_outline_glsl.hpp"
#include "qm_array.hpp"
#include "qm_gpu.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <cmath>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using qm::item;
using namespace pybind11::literals;
using qm::guides::LassoStrokes;
using qm::guides::Point;
using qm::guides::Segment;

constexpr const char* kGuides = "quillmere2.ui.tool_guides";
constexpr double kBandWidth = 1.5;
// Regions are parts of a window, whose framebuffer is at most this large; a
// larger region could give a draft more dashes than memory holds.
constexpr double kMaxRegionSide = 16384.0;

// ---------------------------------------------------------------------------
// Selection edge

void edge_pass(py::object region, py::object mask) {
    py::object program = qm::import_name("quillmere2.gpu.marquee_field", "program");
    py::list samplers;
    samplers.append("a");
    py::list parameters;
    parameters.append(py::make_tuple("VEC4", "view_rect"));
    parameters.append(py::make_tuple("VEC2", "viewport_size"));
    parameters.append(py::make_tuple("VEC2", "origin"));
    std::vector<py::object> made = qm::unpack(program(qm::glsl::edge_frag, samplers, parameters), 2,
                                              "A pass program (shader, batch)");
    py::object shader = made[0], batch = made[1];

    py::object view2d = region.attr("view2d");
    py::object lo = view2d.attr("region_to_view")(0, 0);
    py::object hi = view2d.attr("region_to_view")(region.attr("width"), region.attr("height"));

    py::object state = qm::global("gpu").attr("state");
    qm::with_blend_and_depth(state, "ALPHA", "NONE", [&] {
        shader.attr("bind")();
        // The surface holds the texture until the pass has drawn.
        py::object surface = mask.attr("gpu")();
        shader.attr("uniform_sampler")("a", surface.attr("texture"));
        py::object lo_x = item(lo, 0), lo_y = item(lo, 1);
        py::object hi_x = item(hi, 0), hi_y = item(hi, 1);
        shader.attr("uniform_float")("view_rect", py::make_tuple(lo_x, lo_y, hi_x - lo_x, hi_y - lo_y));
        shader.attr("uniform_float")("viewport_size",
                                     py::make_tuple(region.attr("width"), region.attr("height")));
        py::object viewport = state.attr("viewport_get")();
        shader.attr("uniform_float")("origin",
                                     py::make_tuple(item(viewport, 0), item(viewport, 1)));
        batch.attr("draw")(shader);
    });
}

// ---------------------------------------------------------------------------
// Lasso draft

// True when `fn` is the function `name` of quillmere2.ui.tool_guides as that
// module defines it (not a replacement), so its work can be done here
// directly with the same numbers.
bool is_guides_function(py::handle fn, const char* name) {
    if (!PyCFunction_Check(fn.ptr())) return false;
    py::object module = qm::attr_or(fn, "__module__", py::none());
    py::object own_name = qm::attr_or(fn, "__name__", py::none());
    return qm::is_text(module, kGuides) && qm::is_text(own_name, name);
}

// Items 0 and 1 of a position, as `p[0]` and `p[1]` read them (tuples and
// lists straight from their storage).
std::pair<py::object, py::object> first_two(py::handle position) {
    PyObject* p = position.ptr();
    if ((PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) >= 2) || (PyList_CheckExact(p) && PyList_GET_SIZE(p) >= 2)) {
        PyObject** items = PyTuple_CheckExact(p) ? &PyTuple_GET_ITEM(p, 0) : &PyList_GET_ITEM(p, 0);
        return {py::reinterpret_borrow<py::object>(items[0]), py::reinterpret_borrow<py::object>(items[1])};
    }
    static py::handle zero = qm::keep(py::int_(0)), one = qm::keep(py::int_(1));
    py::object x = item(position, zero);
    return {x, item(position, one)};
}

Point region_point(py::handle position) {
    auto [x, y] = first_two(position);
    const Point p{qm::float_of(x), qm::float_of(y)};
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
        throw py::value_error("A lasso point maps to a region position that is not a finite number");
    return p;
}

// The draft's points in region pixels. With the module's own `_to_region`,
// the view mapping and the document size are looked up once for all points.
std::vector<Point> map_points(py::handle points, py::object to_region, py::object region, py::object dc) {
    std::vector<Point> screen;
    if (!is_guides_function(to_region, "_to_region")) {
        for (py::handle p : py::iter(points)) screen.push_back(region_point(to_region(region, dc, p)));
        return screen;
    }
    static py::handle clip_name = qm::keep(py::make_tuple("clip"));
    py::object width = dc.attr("width"), height = dc.attr("height");
    py::object view_to_region = region.attr("view2d").attr("view_to_region");
    for (py::handle p : py::iter(points)) {
        auto [x, y] = first_two(p);
        py::object u = x / width, v = y / height;
        PyObject* args[4] = {nullptr, u.ptr(), v.ptr(), Py_False};
        PyObject* mapped = PyObject_Vectorcall(view_to_region.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               clip_name.ptr());
        if (mapped == nullptr) throw py::error_already_set();
        screen.push_back(region_point(py::reinterpret_steal<py::object>(mapped)));
    }
    return screen;
}

double region_side(py::handle value, const char* what) {
    const double side = qm::finite_number(value, what, true);
    if (std::fabs(side) > kMaxRegionSide)
        throw py::value_error(std::string(what) + " must be at most " + std::to_string(int(kMaxRegionSide)) +
                              " pixels");
    return side;
}

py::tuple xy(Point p) { return py::make_tuple(py::float_(p.x), py::float_(p.y)); }

// The triangles as `_draw` draws a vertex list: "ALPHA" blending, the guides'
// flat-colour shader, one batch, drawn from an array of the vertices.
void draw_vertices(py::module_ guides, const std::vector<Point>& vertices, py::tuple colour) {
    if (vertices.empty()) return;
    guides.attr("gpu").attr("state").attr("blend_set")("ALPHA");
    py::object shader = guides.attr("_sh")();
    const py::ssize_t n = static_cast<py::ssize_t>(vertices.size());
    py::object pos = qm::new_array({n, 2});
    float* out = qm::data_of(pos);
    for (const Point& p : vertices) {
        *out++ = static_cast<float>(p.x);
        *out++ = static_cast<float>(p.y);
    }
    py::dict content;
    content["pos"] = pos;
    py::object batch = guides.attr("batch_for_shader")(shader, "TRIS", content);
    shader.attr("bind")();
    shader.attr("uniform_float")("color", colour);
    batch.attr("draw")(shader);
}

// Appends the vertices of a band to a Python vertex list, through `line`
// when it is a replacement of the module's own.
void extend(py::list& vertices, const Segment& s, py::handle line, bool own_line) {
    if (own_line) {
        Point six[6];
        if (!qm::guides::band(s.a, s.b, kBandWidth, six)) return;
        py::tuple corners[4] = {xy(six[0]), xy(six[1]), xy(six[2]), xy(six[5])};
        for (int index : {0, 1, 2, 0, 2, 3}) vertices.append(corners[index]);
        return;
    }
    py::object band = line(xy(s.a), xy(s.b), kBandWidth);
    PyObject* joined = PySequence_InPlaceConcat(vertices.ptr(), band.ptr());
    if (joined == nullptr) throw py::error_already_set();
    Py_DECREF(joined);
}

void draw_draft(py::object region, py::object dc) {
    py::object drafts = qm::import_name("quillmere2.ops.lasso_commands", "_drafts");
    py::object draft = drafts.attr("get")(dc.attr("uid"));
    if (!qm::truthy(draft)) return;
    std::vector<py::object> parts = qm::unpack(draft, 2, "A lasso draft (points, closed)");
    py::object points = parts[0], closed = parts[1];

    py::module_ guides = py::module_::import(kGuides);
    py::object to_region = qm::import_name(kGuides, "_to_region");
    py::object line = qm::import_name(kGuides, "_line");
    py::object draw = qm::import_name(kGuides, "_draw");

    std::vector<Point> screen = map_points(points, to_region, region, dc);
    if (qm::truthy(closed) && !screen.empty()) screen.push_back(screen.front());
    const double width = region_side(region.attr("width"), "The region's width");
    const double height = region_side(region.attr("height"), "The region's height");

    const py::tuple black = py::make_tuple(0, 0, 0, 1), white = py::make_tuple(1, 1, 1, 1);
    const bool own_line = is_guides_function(line, "_line");
    if (own_line && is_guides_function(draw, "_draw")) {
        std::vector<Point> dark, light;
        {
            py::gil_scoped_release unlocked;
            const LassoStrokes strokes = qm::guides::lasso_strokes(screen, width, height);
            qm::guides::bands(strokes.line, kBandWidth, dark);
            qm::guides::bands(strokes.dashes, kBandWidth, light);
        }
        draw_vertices(guides, dark, black);
        draw_vertices(guides, light, white);
        return;
    }
    const LassoStrokes strokes = qm::guides::lasso_strokes(screen, width, height);
    py::list dark, light;
    std::size_t dash = 0;
    for (std::size_t i = 0; i < strokes.line.size(); ++i) {
        extend(dark, strokes.line[i], line, own_line);
        for (; dash < strokes.dash_end[i]; ++dash) extend(light, strokes.dashes[dash], line, own_line);
    }
    draw("TRIS", dark, black);
    draw("TRIS", light, white);
}

// ---------------------------------------------------------------------------

void draw(py::object context, py::object region, py::object dc) {
    py::object draw_preview = qm::import_name("quillmere2.ops.tone_select", "draw_preview");
    if (qm::truthy(draw_preview(context, region, dc))) return;
    py::object mask = qm::global("selection").attr("get")(dc);
    if (!mask.is_none() && !mask.attr("geometry").is_none()) mask = mask.attr("geometry");
    if (!mask.is_none()) edge_pass(region, mask);
    draw_draft(region, dc);
}

void fill(py::module_& m) {
    m.attr("math") = py::module_::import("math");
    m.attr("gpu") = py::module_::import("gpu");
    m.attr("selection") = py::module_::import("quillmere2.core.selection");
    m.def("draw", &draw, "Draw the shown document's selection edge and lasso draft over the editor region.",
          py::arg("context"), py::arg("region"), py::arg("dc"));
}

}  // namespace

QM_DEFINE_MODULE(fill, "Selection boundary from the final coverage mask; open lasso draft separately.")
