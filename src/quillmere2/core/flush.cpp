// quillmere2.core.flush: layers whose live pixels are held on the GPU, and
// their write-back into the host images.
//
// While a layer is painted or baked on the GPU, its current pixels live in an
// override buffer of `quillmere2.gpu.textures` and its host image falls
// behind. `_dirty_layers` maps such an image's name to (image, width,
// height). A mark queues the layer and, for a finished edit, writes it at
// once; the host timer `_flush_tick` writes what is queued FLUSH_DELAY
// seconds after the first scheduling mark (later while a stroke runs or the
// GPU is refused); `flush_dirty_layers` writes everything now, for callers
// about to read pixels through an image.
//
// An override is always read back at its own size. An image marked "PREMUL"
// holds premultiplied colour, so the straight pixels of an override are
// premultiplied before they are written into such an image.
#include "qm_alpha.hpp"
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::truthy;

constexpr double kFlushDelay = 0.35;
py::handle g_textures;  // quillmere2.gpu.textures: the override table and its removal

// True while the timer pass runs its flush: the timer is still registered
// then, but it ends with the pass, so a mark made meanwhile registers anew.
bool g_in_pass = false;

py::object dirty() { return qm::global("_dirty_layers"); }
bool nothing_dirty() { return py::len(dirty()) == 0; }

bool gpu_allowed() { return truthy(qm::import_name("quillmere2.core.gpu_lockout", "gpu_allowed")()); }

[[noreturn]] void raise(PyObject* type, const py::str& message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// The table key of an image: its name, which must be text.
py::object key_of(const py::object& image) {
    if (image.is_none()) throw py::type_error("mark_layer_dirty needs an image, not None");
    const std::optional<py::object> named = qm::attr_unless_freed(image, "name");
    if (!named) throw py::type_error("mark_layer_dirty needs an image, not one that has been removed");
    py::object name = *named;
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("An image name must be text, not ") + Py_TYPE(name.ptr())->tp_name);
    return name;
}

py::int_ side(py::handle value, const char* what) {
    return py::int_(qm::whole_number(value, what, 1, qm::kMaxPixelSide));
}

// The pixels of the override installed for `name`, read back at the
// override's own size, or what `read_override` answers without one (None).
// `strict`: the size given is the caller's claim about the override, and a
// buffer of another size is refused; otherwise the size given only stands
// in when there is no override.
py::object read_live(const py::object& name, py::object width, py::object height, bool strict) {
    py::object off = g_textures.attr("_layer_override").attr("get")(name);
    if (!off.is_none()) {
        py::int_ own_w = side(off.attr("width"), "The width of a layer's GPU pixels");
        py::int_ own_h = side(off.attr("height"), "The height of a layer's GPU pixels");
        if (strict && (!qm::equal(own_w, width) || !qm::equal(own_h, height)))
            raise(PyExc_ValueError, py::str("The GPU pixels of \"{}\" are {} x {} pixels, not {} x {}")
                                        .format(name, own_w, own_h, width, height));
        width = own_w;
        height = own_h;
    }
    return qm::global("read_override")(name, width, height);
}

// Writes the straight pixels of an override into the image, as its alpha
// mode says it holds colour.
void write_back(const py::object& image, const py::object& pixels) {
    qm::global("np_to_image")(image, qm::pixels_to_store(image, pixels, "The layer's GPU pixels"),
                              "keep_gpu"_a = true);
}

// ---------------------------------------------------------------------------
// The write-back timer

// Registers `_flush_tick` unless it is registered and will run again. The
// flag is set only once the host took the timer; a timer the host dropped
// (a file load, a pass that raised) is registered anew.
void arm() {
    py::object timers = qm::global("bpy").attr("app").attr("timers");
    py::object tick = qm::global("_flush_tick");
    if (!g_in_pass && truthy(timers.attr("is_registered")(tick))) {
        qm::this_module().attr("_flush_timer_armed") = true;
        return;
    }
    timers.attr("register")(tick, "first_interval"_a = qm::global("FLUSH_DELAY"));
    qm::this_module().attr("_flush_timer_armed") = true;
}

py::object flush_tick() {
    bool defer = false;
    try {
        py::object allowed = qm::import_name("quillmere2.core.gpu_lockout", "gpu_allowed");
        defer = truthy(qm::global("_active_strokes")) || !truthy(allowed());
    } catch (...) {
        // The host ends a timer whose callback raises.
        py::error_already_set error = qm::as_python_error(std::current_exception());
        qm::this_module().attr("_flush_timer_armed") = false;
        throw error;
    }
    if (defer) return qm::global("FLUSH_DELAY");

    qm::this_module().attr("_flush_timer_armed") = false;
    g_in_pass = true;
    try {
        qm::global("flush_dirty_layers")();
    } catch (...) {
        g_in_pass = false;
        py::error_already_set error = qm::as_python_error(std::current_exception());
        if (!error.matches(PyExc_Exception)) throw error;
        qm::report_failure("deferred flush failed:", error);
    }
    g_in_pass = false;
    return py::none();
}

// ---------------------------------------------------------------------------
// Marks

void mark_layer_dirty(py::object image, py::object width, py::object height, py::object schedule,
                      py::object completed_edit) {
    py::object record_image = qm::import_name("quillmere2.core.history", "record_image");
    py::object name = key_of(image);
    py::int_ w = side(width, "mark_layer_dirty width");
    py::int_ h = side(height, "mark_layer_dirty height");
    const bool scheduled = truthy(schedule);
    const bool commit = completed_edit.is_none() ? scheduled : truthy(completed_edit);

    dirty()[name] = py::make_tuple(image, w, h);
    if (scheduled) arm();

    if (!gpu_allowed()) {
        if (commit) raise(PyExc_RuntimeError, py::str("Finish the render before committing QuillMere edits"));
        return;
    }
    py::object pixels = py::none();
    if (commit) {
        try {
            pixels = read_live(name, w, h, /*strict=*/true);
            if (pixels.is_none()) raise(PyExc_RuntimeError, py::str("The completed edit has no GPU snapshot"));
            write_back(image, pixels);
        } catch (...) {
            py::error_already_set error = qm::as_python_error(std::current_exception());
            record_image(image);
            throw error;
        }
    }
    record_image(image, pixels);
    if (!pixels.is_none()) dirty().attr("pop")(name, py::none());
}

void begin_paint() {
    PyObject* raised = PyNumber_Add(qm::global("_active_strokes").ptr(), py::int_(1).ptr());
    if (raised == nullptr) throw py::error_already_set();
    qm::this_module().attr("_active_strokes") = py::reinterpret_steal<py::object>(raised);
}

void end_paint() {
    PyObject* lowered = PyNumber_Subtract(qm::global("_active_strokes").ptr(), py::int_(1).ptr());
    if (lowered == nullptr) throw py::error_already_set();
    auto count = py::reinterpret_steal<py::object>(lowered);
    const int positive = PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    qm::this_module().attr("_active_strokes") = positive ? count : py::int_(0);
}

// ---------------------------------------------------------------------------
// Flush

py::object layer_for_image(py::object name) {
    py::object scene = qm::global("bpy").attr("context").attr("scene");
    py::object group = qm::attr_or(scene, "quillmere", py::none());
    if (group.is_none()) return py::none();
    py::object documents = group.attr("documents");
    for (py::handle dc : documents) {
        py::object layers = dc.attr("layers");
        for (py::handle layer : layers) {
            py::object image = layer.attr("image");
            if (!image.is_none() && qm::equal(image.attr("name"), name))
                return py::reinterpret_borrow<py::object>(layer);
        }
    }
    return py::none();
}

// Whether the image has been removed from the host (its wrapper answers
// ReferenceError).
bool removed(const py::object& image) {
    try {
        py::object name = image.attr("name");
        return false;
    } catch (py::error_already_set& e) {
        return e.matches(PyExc_ReferenceError);
    }
}

// Steps of one queued layer: write its override into the image, refresh the
// layer's stored bounds, and take it off the table.
void write_entry(const py::object& name, const py::object& image, const py::object& width,
                 const py::object& height) {
    py::object bears = image.attr("name");  // a removed image raises ReferenceError before anything is read back
    py::object pixels = read_live(name, width, height, /*strict=*/false);
    if (!pixels.is_none()) {
        write_back(image, pixels);
        py::object layer = qm::global("_layer_for_image")(name);
        if (!layer.is_none()) {
            if (truthy(layer.attr("bbox_valid")))
                qm::global("store_bbox")(layer, pixels);
            else
                layer.attr("bbox_valid") = false;
        }
    }
    dirty().attr("pop")(name, py::none());
}

// A queued layer whose image has been removed can never be written: its
// entry goes, and so does its override, unless an image that lives now
// bears the name (the override is then that image's).
void drop_removed(const py::object& name) {
    dirty().attr("pop")(name, py::none());
    py::object images = qm::global("bpy").attr("data").attr("images");
    if (images.attr("get")(name).is_none()) g_textures.attr("clear_override")(name);
}

py::bool_ flush_dirty_layers() {
    if (!gpu_allowed()) return py::bool_(nothing_dirty());
    qm::import_name("quillmere2.compositor.interactive", "flush")();
    qm::import_name("quillmere2.typeset.render", "flush_text_layers")();
    if (nothing_dirty()) return py::bool_(true);

    std::vector<std::pair<py::object, py::object>> queued;
    for (py::handle item : py::iter(dirty().attr("items")())) {
        py::tuple pair = qm::table_entry(item, 2, "flush._dirty_layers's items");
        queued.emplace_back(pair[0], pair[1]);
    }
    for (const auto& [name, value] : queued) {
        std::vector<py::object> entry = qm::unpack(value, 3, "A queued layer");
        try {
            write_entry(name, entry[0], entry[1], entry[2]);
        } catch (...) {
            py::error_already_set error = qm::as_python_error(std::current_exception());
            if (!qm::error_is(error, {PyExc_RuntimeError, PyExc_ReferenceError})) throw error;
            if (error.matches(PyExc_ReferenceError) && removed(entry[0])) {
                drop_removed(name);
                qm::report_failure("dropped GPU pixels of a removed image:", error);
            } else {
                qm::report_failure("retained GPU pixels after writeback failure:", error);
            }
        }
    }
    qm::global("tag_image_editors")();
    return py::bool_(nothing_dirty());
}

void fill(py::module_& m) {
    m.attr("bpy") = py::module_::import("bpy");
    g_textures = qm::keep(py::module_::import("quillmere2.gpu.textures"));

    m.attr("FLUSH_DELAY") = kFlushDelay;
    m.attr("_dirty_layers") = py::dict();
    m.attr("_flush_timer_armed") = false;
    m.attr("_active_strokes") = 0;

    m.attr("store_bbox") = qm::import_name("quillmere2.core.bounds", "store_bbox");
    m.attr("tag_image_editors") = qm::import_name("quillmere2.core.utils", "tag_image_editors");
    m.attr("np_to_image") = qm::import_name("quillmere2.core.utils", "np_to_image");
    m.attr("read_override") = g_textures.attr("read_override");

    m.def("mark_layer_dirty", &mark_layer_dirty, py::arg("image"), py::arg("width"), py::arg("height"),
          py::kw_only(), py::arg("schedule") = true, py::arg("completed_edit") = py::none(),
          "Queue a layer whose pixels are held on the GPU; a finished edit is written back at once.");
    m.def("flush_dirty_layers", &flush_dirty_layers,
          "Write every queued layer back into its image now; True when none is left queued.");
    m.def("_flush_tick", &flush_tick, "The write-back timer.");
    m.def("begin_paint", &begin_paint, "A stroke starts: the write-back timer waits until it ends.");
    m.def("end_paint", &end_paint, "A stroke ends.");
    m.def("_layer_for_image", &layer_for_image, py::arg("name"),
          "The first layer of the current scene's documents whose image bears this name, or None.");
}

}  // namespace

QM_DEFINE_MODULE(fill, "Deferred write-back of layers whose live pixels are held on the GPU.")
