// quillmere2.ui.tool_guides: the tool guides over the Image Editor canvas,
// drawn from one draw callback: the UV wires, the move tool's transform box,
// the gradient tool's line and the selection outline, on a small set of
// flat-colour drawing primitives in region pixels.
//
// The functions look each other up as module attributes at every call, as
// module-level Python functions find their globals, so a replaced primitive
// is the one that runs.
#include "guide_geometry.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using qm::item;
using namespace pybind11::literals;
using qm::guides::Point;

constexpr const char* kMoveTool = "quillmere.move_tool";
constexpr double kCornerHandle = 3.5;
constexpr double kMidpointHandle = 2.5;
constexpr double kRingRadius = 5.0;
constexpr int kRingDivisions = 24;
constexpr double kTau = 6.283185307179586;

py::object gesture_state() { return qm::global("gesture_state"); }

// `obj[key]` for a text key.
py::object entry(py::handle obj, const char* key) { return item(obj, py::str(key)); }

// `a != text`, as Python compares.
bool differs(py::handle a, const char* text) { return a.not_equal(py::str(text)); }

py::tuple xy(double x, double y) { return py::make_tuple(py::float_(x), py::float_(y)); }

py::tuple colour(double r, double g, double b, double a) {
    return py::make_tuple(py::float_(r), py::float_(g), py::float_(b), py::float_(a));
}

// ---------------------------------------------------------------------------
// Primitives

py::object sh() {
    // `_shader` is the cache: `fill` leaves it None, the first call builds the shader and stores
    // it, and later calls return the stored one.
    py::object shader = qm::global("_shader");
    if (shader.is_none()) {
        shader = qm::global("gpu").attr("shader").attr("from_builtin")("UNIFORM_COLOR");
        qm::set_global("_shader", shader);
    }
    return shader;
}

void draw_verts(py::object kind, py::object verts, py::object color) {
    // An empty list, which `_line` returns for a degenerate segment, ends here before the blend
    // state is touched or a shader is built.
    if (!qm::truthy(verts)) return;
    // The blend mode is left at ALPHA on return; `draw` saves the earlier mode and puts it back
    // once for all guides.
    qm::global("gpu").attr("state").attr("blend_set")("ALPHA");
    py::object shader = qm::global("_sh")();
    py::dict content;
    content["pos"] = verts;
    py::object batch = qm::global("batch_for_shader")(shader, kind, content);
    // The shader has to be bound before its colour is set, and the colour set before the batch is
    // drawn.
    shader.attr("bind")();
    shader.attr("uniform_float")("color", color);
    batch.attr("draw")(shader);
}

// A position along a canvas side in view coordinates. A side of 0 has no
// extent: every position on it lies at the canvas edge, 0.
py::object along(py::object position, py::object side) {
    // The comparison yields -1 when Python raised, so that case is split off before the result is
    // read as true or false. Without the zero test, the division below would raise for a side of
    // 0.
    const int empty = PyObject_RichCompareBool(side.ptr(), py::int_(0).ptr(), Py_EQ);
    if (empty < 0) throw py::error_already_set();
    if (empty) return py::float_(0.0);
    return position / side;
}

// Canvas pixels are first scaled to view coordinates, where the canvas spans 0 to 1: x = 50 on a
// width of 200 becomes 0.25. Clipping is off so that a point outside the visible region still gets
// its real position, and a line towards it keeps its direction.
py::object to_region(py::object region, py::object dc, py::object p) {
    py::object u = along(item(p, 0), dc.attr("width"));
    py::object v = along(item(p, 1), dc.attr("height"));
    return region.attr("view2d").attr("view_to_region")(u, v, "clip"_a = false);
}

// The corners come from Python arithmetic on the arguments. For cx = 10, cy = 20, r = 2.5 they run
// from (7.5, 17.5) to (12.5, 22.5), and both triangles share the diagonal between those two.
py::list quad(py::object cx, py::object cy, py::object r) {
    py::object x0 = cx - r, x1 = cx + r, y0 = cy - r, y1 = cy + r;
    py::list out;
    for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}})
        out.append(py::make_tuple(x, y));
    return out;
}

py::list line(py::object a, py::object b, py::object t) {
    // Everything is turned into doubles here for `band`. From (0, 0) to (10, 0) with t = 2 the
    // normal is (0, 1), so the corners are (0, 1), (10, 1), (10, -1) and (0, -1).
    const Point pa{qm::float_of(item(a, 0)), qm::float_of(item(a, 1))};
    const Point pb{qm::float_of(item(b, 0)), qm::float_of(item(b, 1))};
    Point six[6];
    py::list out;
    // A segment shorter than `kShortestBand` leaves `six` unwritten, so the list goes back empty
    // and `_draw` skips it.
    if (!qm::guides::band(pa, pb, qm::float_of(t), six)) return out;
    // The band's corners a+n and b-n come twice; one tuple serves both.
    py::tuple corners[4] = {xy(six[0].x, six[0].y), xy(six[1].x, six[1].y), xy(six[2].x, six[2].y),
                            xy(six[5].x, six[5].y)};
    // This index order repeats the order `band` writes: its entries 3 and 4 are copies of 0 and 2,
    // and corner 3 here is its entry 5.
    for (int index : {0, 1, 2, 0, 2, 3}) out.append(corners[index]);
    return out;
}

// `colours` holds the under colour first and the top colour second. The wider band must be drawn
// first: with width 1 it is 3 pixels thick, and the line on top leaves 1 pixel of it showing on
// each side.
void outlined_line(py::object a, py::object b, py::object width, py::object colours) {
    qm::global("_draw")("TRIS", qm::global("_line")(a, b, width + py::int_(2)), item(colours, 0));
    qm::global("_draw")("TRIS", qm::global("_line")(a, b, width), item(colours, 1));
}

void outlined_handle(py::object cx, py::object cy, py::object radius) {
    qm::global("_draw")("TRIS", qm::global("_quad")(cx, cy, radius + py::int_(1)), py::make_tuple(0, 0, 0, 1));
    qm::global("_draw")("TRIS", qm::global("_quad")(cx, cy, radius), py::make_tuple(1, 1, 1, 1));
}

py::object active_tool_id(py::object context) {
    try {
        py::object tools = context.attr("workspace").attr("tools");
        py::object find = tools.attr("from_space_image_mode");
        py::object tool = find(context.attr("space_data").attr("mode"), "create"_a = false);
        return tool.attr("idname");
    } catch (py::error_already_set& e) {
        // Ordinary failures, such as a tool of None having no `idname`, become the fallback text;
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass on.
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("");
    }
}

// ---------------------------------------------------------------------------
// Guides

py::object midpoint(py::handle a, py::handle b) {
    // The sum is taken before halving by a float, so integer ends 3 and 4 give 3.5.
    py::object half = py::float_(0.5);
    return py::make_tuple((item(a, 0) + item(b, 0)) * half, (item(a, 1) + item(b, 1)) * half);
}

// Indexing a vector past its end is undefined in C++; the check turns it into the IndexError a
// Python list would raise.
const py::object& at(const std::vector<py::object>& points, std::size_t index) {
    if (index >= points.size()) throw py::index_error("list index out of range");
    return points[index];
}

void draw_transform(py::object context, py::object region, py::object dc) {
    py::object state = gesture_state();
    // The box shows while the move tool is active or while a transform is in progress under
    // another tool. The gesture's flag is read only when the tool differs.
    if (differs(qm::global("_active_tool_id")(context), kMoveTool) &&
        !qm::truthy(entry(state.attr("_transform"), "active")))
        return;
    py::object box = state.attr("transform_box")(context);
    if (box.is_none()) return;
    py::object map = qm::global("_to_region");
    std::vector<py::object> scr;
    // The corners keep the box's own order, which the edges, the midpoints and the rotation stem
    // below depend on.
    for (py::handle p : py::iter(box)) scr.push_back(map(region, dc, p));
    const std::size_t n = scr.size();

    std::vector<py::object> guides = qm::unpack(entry(state.attr("_transform"), "guides"), 2, "The transform's guides");
    const py::object &gx = guides[0], &gy = guides[1];
    // Each guide is a canvas coordinate or None. `gx` gives a vertical line over the full canvas
    // height, `gy` a horizontal one over the full width.
    if (!gx.is_none())
        qm::global("_outlined_line")(qm::global("_to_region")(region, dc, py::make_tuple(gx, 0)),
                                 qm::global("_to_region")(region, dc, py::make_tuple(gx, dc.attr("height"))));
    if (!gy.is_none())
        qm::global("_outlined_line")(qm::global("_to_region")(region, dc, py::make_tuple(0, gy)),
                                 qm::global("_to_region")(region, dc, py::make_tuple(dc.attr("width"), gy)));
    // The modulo closes the outline: with four corners, k = 3 joins corner 3 to corner 0. An empty
    // box never enters the loop, so there is no modulo by zero.
    for (std::size_t k = 0; k < n; ++k) qm::global("_outlined_line")(scr[k], scr[(k + 1) % n]);
    for (const py::object& p : scr) qm::global("_outlined_handle")(item(p, 0), item(p, 1), kCornerHandle);

    py::object rotation = state.attr("rotation_handle")(context);
    if (!rotation.is_none()) {
        py::object h = qm::global("_to_region")(region, dc, rotation);
        // The stem starts at the middle of the edge from corner 2 to corner 3. A box with fewer
        // than four points raises here, once its edges and corner handles are already drawn.
        py::object mid = midpoint(at(scr, 2), at(scr, 3));
        qm::global("_outlined_line")(mid, h);
        py::object hx = item(h, 0), hy = item(h, 1);
        std::vector<py::object> ring;
        // The loop bound is inclusive: 25 points make 24 segments of 15 degrees, and the last
        // point falls on the first again to close the ring. At i = 6 the angle is a quarter turn,
        // giving (hx, hy + 5) up to rounding.
        for (int i = 0; i <= kRingDivisions; ++i) {
            const double angle = i * kTau / kRingDivisions;
            ring.push_back(py::make_tuple(hx + py::float_(kRingRadius * std::cos(angle)),
                                          hy + py::float_(kRingRadius * std::sin(angle))));
        }
        // Passed by keyword to replace the default accent and orange pair, so the ring matches the
        // black and white handles.
        py::tuple ring_colours = py::make_tuple(py::make_tuple(0, 0, 0, 1), py::make_tuple(1, 1, 1, 1));
        for (int i = 0; i < kRingDivisions; ++i)
            qm::global("_outlined_line")(ring[i], ring[i + 1], "colours"_a = ring_colours);
    }
    // Drawn last so that these handles lie over the edges, and the one at k = 2 covers the start
    // of the rotation stem.
    for (std::size_t k = 0; k < n; ++k) {
        py::object m = midpoint(scr[k], scr[(k + 1) % n]);
        qm::global("_outlined_handle")(item(m, 0), item(m, 1), kMidpointHandle);
    }
}

void draw_gradient(py::object /*context*/, py::object region, py::object dc) {
    py::object g = gesture_state().attr("_gradient");
    if (!qm::truthy(entry(g, "active"))) return;
    // A gesture can be active with an end still None; nothing is drawn until both ends are set,
    // since `_to_region` needs two coordinates.
    if (entry(g, "p0").is_none()) return;
    if (entry(g, "p1").is_none()) return;
    py::object a = qm::global("_to_region")(region, dc, entry(g, "p0"));
    py::object b = qm::global("_to_region")(region, dc, entry(g, "p1"));
    qm::global("_outlined_line")(a, b);
    qm::global("_outlined_handle")(item(a, 0), item(a, 1), kCornerHandle);
    qm::global("_outlined_handle")(item(b, 0), item(b, 1), kCornerHandle);
}

// ---------------------------------------------------------------------------
// The draw callback

void draw() {
    // The callback takes no arguments, so region and area come from the current context on each
    // call.
    py::object context = qm::global("bpy").attr("context");
    py::object region = context.attr("region");
    py::object area = context.attr("area");
    if (region.is_none() || differs(region.attr("type"), "WINDOW") || area.is_none() ||
        differs(area.attr("type"), "IMAGE_EDITOR"))
        return;
    py::object qm_doc = qm::import_name("quillmere2.core.document", "qm_doc");
    py::object dc = qm_doc(context);
    if (dc.is_none()) return;

    py::object state = qm::global("gpu").attr("state");
    // Must be read before the next line overwrites it; the closing function below puts this value
    // back.
    py::object previous = state.attr("blend_get")();
    state.attr("blend_set")("ALPHA");
    qm::finally(
        [&] {
            // Later guides paint over earlier ones, from the UV wires up to the selection outline.
            // They share one try block, so a failure in one skips those after it for this redraw.
            try {
                py::object draw_uv = qm::import_name("quillmere2.ui.wire_layout", "draw");
                draw_uv(context, region, dc);
                qm::global("_draw_transform")(context, region, dc);
                qm::global("_draw_gradient")(context, region, dc);
                py::object draw_selection = qm::import_name("quillmere2.ui.ants_outline", "draw");
                draw_selection(context, region, dc);
            } catch (...) {
                py::error_already_set error = qm::as_python_error(std::current_exception());
                // Only errors derived from Exception are reported and swallowed; others, such as
                // KeyboardInterrupt, leave the callback.
                if (!error.matches(PyExc_Exception)) throw error;
                qm::report_failure("canvas overlay failed:", error);
            }
        },
        [&] { state.attr("blend_set")(previous); });
}

void fill(py::module_& m) {
    m.attr("math") = py::module_::import("math");
    // The drawing functions read these modules through `qm::global`, so the attribute names here
    // must match the names used there.
    m.attr("bpy") = py::module_::import("bpy");
    m.attr("gpu") = py::module_::import("gpu");
    m.attr("batch_for_shader") = qm::import_name("gpu_extras.batch", "batch_for_shader");
    m.attr("gesture_state") = py::module_::import("quillmere2.ops.gesture_state");

    // 8-bit channels scaled to 0..1; the divisor is a double, as integer division would give 0.
    py::tuple accent = colour(7 / 255.0, 123 / 255.0, 212 / 255.0, 1.0);
    py::tuple orange = colour(231 / 255.0, 116 / 255.0, 6 / 255.0, 1.0);
    m.attr("ACCENT") = accent;
    m.attr("ORANGE") = orange;
    m.attr("ACCENT_DIM") = colour(0.239, 0.639, 0.949, 0.35);
    m.attr("WHITE") = colour(1.0, 1.0, 1.0, 0.9);
    m.attr("SHADOW") = colour(0.0, 0.0, 0.0, 0.55);
    m.attr("_shader") = py::none();

    m.def("_sh", &sh, "The built-in flat-colour shader, made on first use.");
    m.def("_draw", &draw_verts, "Draw a vertex list in one flat colour, alpha blended.", py::arg("kind"),
          py::arg("verts"), py::arg("color"));
    m.def("_to_region", &to_region, "Map a canvas position to editor-region pixels.", py::arg("region"),
          py::arg("dc"), py::arg("p"));
    m.def("_quad", &quad, "Two triangles of the square of half-side r around (cx, cy).", py::arg("cx"),
          py::arg("cy"), py::arg("r"));
    m.def("_line", &line, "Two triangles of a band t pixels wide along a segment.", py::arg("a"), py::arg("b"),
          py::arg("t") = 1.5);
    // The default colours are bound to these two tuples now, so assigning another `ACCENT` or
    // `ORANGE` later does not change them. The transform box and the gradient line rely on these
    // defaults.
    m.def("_outlined_line", &outlined_line, "A line over a band two pixels wider.", py::arg("a"), py::arg("b"),
          py::arg("width") = 1.0, py::arg("colours") = py::make_tuple(accent, orange));
    m.def("_outlined_handle", &outlined_handle, "A white square handle with a black rim.", py::arg("cx"),
          py::arg("cy"), py::arg("radius"));
    m.def("_active_tool_id", &active_tool_id, "The active Image Editor tool's idname, or an empty string.",
          py::arg("context"));
    m.def("draw", &draw, "Canvas overlay draw callback of the Image Editor.");
    m.def("_draw_transform", &draw_transform, "The move tool's transform box.", py::arg("context"),
          py::arg("region"), py::arg("dc"));
    m.def("_draw_gradient", &draw_gradient, "The gradient tool's line.", py::arg("context"), py::arg("region"),
          py::arg("dc"));
}

}  // namespace

QM_DEFINE_MODULE(fill, "Tool guides drawn over the Image Editor canvas.")
