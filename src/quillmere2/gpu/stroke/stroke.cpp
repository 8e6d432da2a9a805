// quillmere2.gpu.stroke: the stroke buffer that lives on the GPU. A stroke is
// collected as premultiplied RGBA of one brush colour in two pooled RGBA32F
// offscreens the size of the image being painted: each chunk of up to 64 dabs
// is stamped by the dab program into `back` while it reads `front`, then the
// chunk's rectangle is copied back into `front`, so both hold the stroke
// again and `front` is what consumers read.
//
// Every argument of a call is read and checked before anything is drawn, so
// a bad record, colour, hardness or selection never leaves a call
// half-stamped; the GPU state the passes change is restored on every way out.
#include "batches.hpp"
#include "qm_array.hpp"
#include "qm_brush.hpp"
#include "qm_gpu.hpp"
#include "qm_instance.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::stroke::Stamp;

constexpr long long kMaxSide = 16384;  // the side limit of images painted

using qm::raise;

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Counts one level of nesting for the interpreter's recursion limit: reading
// records and colours calls back into Python, which may call the buffer again.
constexpr const char* kNesting = " in the GPU stroke buffer";
struct Nesting : qm::RecursionGuard {
    Nesting() : qm::RecursionGuard(kNesting) {}
};

// ---------------------------------------------------------------------------
// Arguments of `dabs`

// What is the same for every dab of one call.
struct Brush {
    float rgba[4];
    float hardness;
    int falloff;
    int buildup;
};

Brush brush_of(py::handle color, py::handle hardness, py::handle falloff, py::handle buildup) {
    Brush brush{};
    qm::brush_rgba(color, brush.rgba);
    brush.hardness = qm::stroke::saturated(qm::finite_number(hardness, "hardness"));
    brush.falloff = qm::brush_falloff_id(falloff);
    brush.buildup = qm::truthy(buildup) ? 1 : 0;
    return brush;
}

// The first five values of a record; values after the fifth are not read.
std::vector<py::object> values_of(py::handle record, const std::string& which) {
    PyObject* iterator = PyObject_GetIter(record.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError,
              which + " must be a sequence of five numbers (cx, cy, radius, flow, density), not " + type_name(record));
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    std::vector<py::object> values;
    while (values.size() < qm::stroke::kRecordFloats) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, which + " has " + std::to_string(values.size()) +
                                        " values; it needs five (cx, cy, radius, flow, density)");
        }
        values.push_back(py::reinterpret_steal<py::object>(item));
    }
    return values;
}

// Every record of a call, checked, as the dab program will read it. A centre
// that is not finite in single precision, or a radius too large for it,
// cannot be placed: ValueError. A NaN or -inf radius stamps the smallest
// radius. A record whose flow or density is not finite stamps nothing and
// is left out, as on the CPU.
std::vector<Stamp> stamps_of(py::handle dabs) {
    PyObject* iterator = PyObject_GetIter(dabs.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "dabs must be a sequence of dab records, not " + type_name(dabs));
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    std::vector<Stamp> out;
    for (std::size_t index = 0;; ++index) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object record = py::reinterpret_steal<py::object>(item);
        const std::string which = "Dab record " + std::to_string(index);
        const std::vector<py::object> v = values_of(record, which);
        const double cx = qm::real_number(v[0], which + "'s cx");
        const double cy = qm::real_number(v[1], which + "'s cy");
        const double radius = qm::real_number(v[2], which + "'s radius");
        const double flow = qm::real_number(v[3], which + "'s flow");
        const double density = qm::real_number(v[4], which + "'s density");
        for (double c : {cx, cy})
            if (!std::isfinite(c) || std::fabs(c) > static_cast<double>(FLT_MAX))
                raise(PyExc_ValueError, which + " has a centre that is not a finite number (" +
                                            std::string(py::repr(py::float_(c))) + ")");
        if (radius > static_cast<double>(FLT_MAX))
            raise(PyExc_ValueError,
                  which + " has a radius too large to stamp (" + std::string(py::repr(py::float_(radius))) + ")");
        if (!std::isfinite(flow) || !std::isfinite(density)) continue;
        const float r = std::isnan(radius) ? qm::stroke::kMinRadius : qm::stroke::saturated(radius);
        out.push_back({static_cast<float>(cx), static_cast<float>(cy), qm::stroke::stamped_radius(r),
                       qm::stroke::saturated(flow), qm::stroke::saturated(density)});
    }
    return out;
}

// The selection as the passes use it: off, or a mask texture and the two
// rows that map a pixel centre (x, y, 1) of the buffer to the mask's UV.
struct Selection {
    bool enabled = false;
    py::object texture;
    float row0[3] = {0, 0, 0}, row1[3] = {0, 0, 0};
};

Selection selection_of(py::handle selection) {
    Selection out;
    if (selection.is_none()) return out;
    const std::vector<py::object> parts = qm::unpack(selection, 3, "The selection (mask texture, row0, row1)");
    out.enabled = true;
    out.texture = parts[0];
    float* rows[2] = {out.row0, out.row1};
    for (int r = 0; r < 2; ++r) {
        const std::string what = std::string("The selection's row") + (r == 0 ? "0" : "1");
        const std::vector<py::object> row = qm::unpack(parts[1 + r], 3, what);
        for (int k = 0; k < 3; ++k) rows[r][k] = qm::finite_single(row[k], what + "'s entry " + std::to_string(k));
    }
    return out;
}

py::tuple floats(const float* values, int count) {
    py::tuple t(count);
    for (int i = 0; i < count; ++i) t[i] = py::float_(values[i]);
    return t;
}

// ---------------------------------------------------------------------------

class StrokeBuffer : public qm::Checked {
public:
    StrokeBuffer(py::object width, py::object height)
        : width_(width), height_(height), w_(qm::whole_number(width, "width", 1, kMaxSide)),
          h_(qm::whole_number(height, "height", 1, kMaxSide)) {
        shader_ = qm::global("get_shaders")()[py::int_(1)];
        py::list corners;
        for (auto [x, y] : {std::pair{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}) corners.append(py::make_tuple(x, y));
        py::dict content;
        content["pos"] = corners;
        batch_ = qm::global("batch_for_shader")(shader_, "TRI_STRIP", content);
        py::object np = qm::global("np");
        data_ = np.attr("zeros")(py::make_tuple(qm::stroke::kChunk, qm::stroke::kRowFloats),
                                 "dtype"_a = np.attr("float32"));
        ubo_ = qm::global("gpu").attr("types").attr("GPUUniformBuf")(data_);
        py::object upload = qm::import_name("quillmere2.gpu.selection", "upload");
        const std::vector<py::object> placeholder = qm::unpack(upload(py::none()), 2, "upload(None)");
        selection_texture_ = placeholder[0];
        selection_count_ = placeholder[1];
        // Pooled offscreens come back with whatever they last held: the
        // clear is what makes a new buffer empty. A failure hands back what
        // was taken before it propagates. The pool keys buffers by size: it
        // is given the sizes as ints, whatever whole numbers were passed.
        try {
            py::object acquire = qm::global("acquire_offscreen");
            front_ = acquire(py::int_(w_), py::int_(h_));
            back_ = acquire(py::int_(w_), py::int_(h_));
            clear();
        } catch (...) {
            py::error_already_set error = qm::as_python_error(std::current_exception());
            free();
            throw error;
        }
    }

    void clear() {
        py::object front = front_, back = back_;
        require_live(front, back);
        py::object state = qm::global("gpu").attr("state");
        for (const py::object& off : {front, back})
            qm::with_block(off.attr("bind")(), [&] {
                state.attr("active_framebuffer_get")().attr("clear")("color"_a = py::make_tuple(0.0, 0.0, 0.0, 0.0));
            });
    }

    py::object texture() const {
        require_live(front_, back_);
        return front_.attr("texture_color");
    }

    void dabs(py::handle dabs, py::handle color, py::handle hardness, py::handle falloff, py::handle buildup) {
        const Nesting nesting;
        const Brush brush = brush_of(color, hardness, falloff, buildup);
        const std::vector<Stamp> stamps = stamps_of(dabs);
        if (stamps.empty()) return;
        const py::object installed = selection_;  // held: reading it may run code that replaces it
        const Selection selection = selection_of(installed);
        // Reading the arguments ran Python code, which may have freed the
        // buffer: what is drawn with is taken now and held for the call.
        const Targets t{front_, back_, ubo_, batch_, shader_, selection_texture_, data_};
        require_live(t.front, t.back);
        qm::Array block = block_view(t.data);

        py::object state = qm::global("gpu").attr("state");
        qm::with_blend_and_depth(state, "NONE", "NONE", [&] {
            draw(t, brush, selection, stamps, reinterpret_cast<float*>(block.data()));
        });
    }

    // Hands both offscreens back to the pool (each once, also when handing
    // back the first fails) and drops the buffer's GPU objects; repeatable.
    void free() {
        py::object front = std::exchange(front_, py::none());
        py::object back = std::exchange(back_, py::none());
        ubo_ = py::none();
        selection_texture_ = py::none();
        batch_ = py::none();
        py::object release = qm::global("release_offscreen");
        const py::int_ w(w_), h(h_);
        qm::finally([&] { release(front, w, h); }, [&] { release(back, w, h); });
    }

    py::object width_, height_;
    long long w_, h_;
    py::object selection_ = py::none();
    py::object front_ = py::none(), back_ = py::none();
    py::object shader_ = py::none(), batch_ = py::none(), data_ = py::none(), ubo_ = py::none();
    py::object selection_texture_ = py::none(), selection_count_ = py::none();
    py::object selection_signature_ = py::none();

private:
    struct Targets {
        py::object front, back, ubo, batch, shader, placeholder, data;
    };

    static void require_live(const py::object& front, const py::object& back) {
        if (front.is_none() || back.is_none())
            raise(PyExc_RuntimeError, "The stroke buffer has been freed and has no offscreens");
    }

    // The stamp block's staging array, still the C-contiguous float32 array
    // of 64 x 8 it was made as (NumPy lets an array's shape change in place);
    // the view held keeps it from being resized during the call.
    static qm::Array block_view(const py::object& data) {
        qm::Array a = qm::array_of(data, "The stroke buffer's stamp block", true);
        if (!a.is_float32() || a.ndim() != 2 || a.shape(0) != qm::stroke::kChunk ||
            a.shape(1) != qm::stroke::kRowFloats || !a.c_contiguous())
            raise(PyExc_ValueError, "The stroke buffer's stamp block is no longer a C-contiguous float32 array of "
                                    "shape (64, 8)");
        return a;
    }

    // Binds the dab program, sets what is the same for the whole call, then
    // stamps the chunks in order; a chunk wholly off the buffer is skipped.
    void draw(const Targets& t, const Brush& brush, const Selection& selection, const std::vector<Stamp>& stamps,
              float* block) const {
        py::object shader = t.shader;
        shader.attr("bind")();
        shader.attr("uniform_block")("stamps", t.ubo);
        shader.attr("uniform_float")("brush_color", floats(brush.rgba, 4));
        shader.attr("uniform_float")("hardness", brush.hardness);
        shader.attr("uniform_int")("falloff", brush.falloff);
        shader.attr("uniform_int")("buildup", brush.buildup);
        shader.attr("uniform_sampler")("selection_tex", selection.enabled ? selection.texture : t.placeholder);
        shader.attr("uniform_int")("selection_enabled", selection.enabled ? 1 : 0);
        shader.attr("uniform_float")("selection_row0", floats(selection.row0, 3));
        shader.attr("uniform_float")("selection_row1", floats(selection.row1, 3));
        for (std::size_t offset = 0; offset < stamps.size(); offset += qm::stroke::kChunk) {
            const std::size_t count = std::min(qm::stroke::kChunk, stamps.size() - offset);
            const qm::stroke::PixelRect rect = qm::stroke::chunk_rect(stamps.data() + offset, count, w_, h_);
            if (rect.empty()) continue;
            qm::stroke::write_rows(block, stamps.data() + offset, count);
            t.ubo.attr("update")(t.data);
            const qm::stroke::NdcRect ndc = qm::stroke::ndc_of(rect, w_, h_);
            shader.attr("uniform_int")("count", static_cast<int>(count));
            shader.attr("uniform_float")("rect", py::make_tuple(ndc.x0, ndc.y0, ndc.x1, ndc.y1));
            stamp_pass(t, t.back, t.front, 0);  // the chunk over the stroke so far
            stamp_pass(t, t.front, t.back, 1);  // and its rectangle copied back
        }
    }

    static void stamp_pass(const Targets& t, const py::object& target, const py::object& source, int copy_only) {
        t.shader.attr("uniform_int")("copy_only", copy_only);
        qm::with_block(target.attr("bind")(), [&] {
            t.shader.attr("uniform_sampler")("prev_tex", source.attr("texture_color"));
            t.batch.attr("draw")(t.shader);
        });
    }
};

StrokeBuffer& buffer(py::handle self) { return qm::initialised<StrokeBuffer>(self, "StrokeBuffer"); }

// Attributes callers read, and the ones they may set.
template <py::object StrokeBuffer::*member>
py::object get(py::handle self) {
    return buffer(self).*member;
}

template <py::object StrokeBuffer::*member>
void set(py::handle self, py::object value) {
    buffer(self).*member = std::move(value);
}

void fill(py::module_& m) {
    m.attr("gpu") = py::module_::import("gpu");
    m.attr("np") = py::module_::import("numpy");
    m.attr("batch_for_shader") = qm::import_name("gpu_extras.batch", "batch_for_shader");
    m.attr("get_shaders") = qm::import_name("quillmere2.gpu.shaders", "get_shaders");
    m.attr("acquire_offscreen") = qm::import_name("quillmere2.gpu.offscreen", "acquire_offscreen");
    m.attr("release_offscreen") = qm::import_name("quillmere2.gpu.offscreen", "release_offscreen");

    qm::class_<StrokeBuffer> cls(m, "StrokeBuffer",
                                 "A stroke collected on the GPU: premultiplied RGBA of one brush colour in two "
                                 "pooled offscreens.");
    cls.attr("is_cpu") = false;
    // Read-only: the table names what the dab program draws, which it cannot change.
    py::dict ids;
    for (std::size_t id = 0; id < std::size(qm::kBrushFalloffs); ++id) ids[qm::kBrushFalloffs[id]] = id;
    cls.attr("FALLOFF_IDS") = py::module_::import("types").attr("MappingProxyType")(ids);
    cls.def(py::init<py::object, py::object>(), py::arg("width"), py::arg("height"))
        .def("clear", [](py::handle self) { buffer(self).clear(); }, "Set every pixel of both offscreens to 0.")
        .def_property_readonly(
            "texture", [](py::handle self) { return buffer(self).texture(); },
            "The colour texture of the front offscreen.");
    qm::def_single_dab<StrokeBuffer>(cls, kNesting);
    cls.def(
           "dabs",
           [](py::handle self, py::handle dabs, py::handle color, py::handle hardness, py::handle falloff,
              py::handle buildup) { buffer(self).dabs(dabs, color, hardness, falloff, buildup); },
           py::arg("dabs"), py::arg("color"), py::arg("hardness"), py::arg("falloff") = "SMOOTH",
           py::arg("buildup") = false,
           "Stamp dab records (cx, cy, radius, flow, density) in order with one colour, 64 a pass.")
        .def("free", [](py::handle self) { buffer(self).free(); },
             "Hand both offscreens back to the pool; the buffer is done.")
        .def_property_readonly("width", &get<&StrokeBuffer::width_>)
        .def_property_readonly("height", &get<&StrokeBuffer::height_>)
        .def_property("selection", &get<&StrokeBuffer::selection_>, &set<&StrokeBuffer::selection_>)
        .def_property_readonly("front", &get<&StrokeBuffer::front_>)
        .def_property_readonly("back", &get<&StrokeBuffer::back_>)
        .def_property_readonly("shader", &get<&StrokeBuffer::shader_>)
        .def_property_readonly("batch", &get<&StrokeBuffer::batch_>)
        .def_property_readonly("data", &get<&StrokeBuffer::data_>)
        .def_property_readonly("ubo", &get<&StrokeBuffer::ubo_>)
        .def_property_readonly("selection_texture", &get<&StrokeBuffer::selection_texture_>)
        .def_property("selection_count", &get<&StrokeBuffer::selection_count_>,
                      &set<&StrokeBuffer::selection_count_>)
        .def_property("_selection_signature", &get<&StrokeBuffer::selection_signature_>,
                      &set<&StrokeBuffer::selection_signature_>);
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
