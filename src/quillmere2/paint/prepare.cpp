// quillmere2.paint.prepare: before brushes paint into a layer, its pending
// transform (offset, rotation, scale, flips) is baked into new images, so
// that one image pixel covers one canvas pixel and the transform shrinks to
// an offset of whole pixels. The new images cover the canvas and the whole
// transformed layer, so nothing off the canvas is lost.
//
// Each image (the layer's image, then its mask) is baked on the GPU when the
// GPU may be used: one layer record composited into a pooled offscreen that
// stays resident as the new image's override, its pixels written into the
// image at once by a committing mark. Otherwise, or when anything in that
// attempt fails, the same bake runs as an array transform on the CPU, from
// the layer's latest pixels. The layer takes its new images and loses its
// transform in one step, after every new image is made and filled; a
// failure on the way removes what was made and hands every buffer back.
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::equal;
using qm::truthy;

constexpr long long kMaxBakeSide = 16384;  // pixels a side of a baked image may count
constexpr double kUnitTolerance = 1e-8;    // rotations and scale deviations below this are none

using qm::raise;

bool gpu_allowed() { return truthy(qm::import_name("quillmere2.core.gpu_lockout", "gpu_allowed")()); }

// One image of the layer to bake: the layer attribute it sits in, and its size.
struct Source {
    const char* slot;
    py::object image;
    long long width, height;
};

// What a bake produced: an offscreen (on the GPU) or a pixel array (on the
// CPU) of the bake rectangle's size, and the name of the image it came from.
struct Bake {
    const char* slot;
    py::object baked_name;
    py::object result;
    bool on_gpu;
};

// The bake rectangle in canvas pixels.
struct Rect {
    long long x0, y0, x1, y1;
    long long width() const { return x1 - x0; }
    long long height() const { return y1 - y0; }
};

// The layer transform as this call reads it.
struct Placement {
    double offset[2];
    double rotation;
    double scale[2];
    bool flip_horizontal, flip_vertical;
};

std::pair<long long, long long> image_size(const py::object& image, const char* what) {
    std::vector<py::object> size = qm::unpack(image.attr("size"), 2, std::string(what) + " size");
    const long long width = qm::whole_number(size[0], std::string(what) + " width", 0, qm::kMaxPixelSide);
    const long long height = qm::whole_number(size[1], std::string(what) + " height", 0, qm::kMaxPixelSide);
    if (width == 0 || height == 0) throw py::value_error(std::string(what) + " holds no pixels to paint");
    return {width, height};
}

std::array<double, 2> real_pair(const py::object& value, const char* what) {
    std::vector<py::object> items = qm::unpack(value, 2, what);
    return {qm::real_number(items[0], what), qm::real_number(items[1], what)};
}

Placement placement_of(const py::object& layer) {
    Placement p{};
    const auto offset = real_pair(layer.attr("offset"), "The layer offset");
    const auto scale = real_pair(layer.attr("scale"), "The layer scale");
    p.offset[0] = offset[0];
    p.offset[1] = offset[1];
    p.scale[0] = scale[0];
    p.scale[1] = scale[1];
    p.rotation = qm::real_number(layer.attr("rotation"), "The layer rotation");
    p.flip_horizontal = truthy(layer.attr("flip_horizontal"));
    p.flip_vertical = truthy(layer.attr("flip_vertical"));
    return p;
}

bool paints_mask(const py::object& context) {
    return equal(context.attr("scene").attr("quillmere").attr("paint_target"), py::str("MASK"));
}

// The transform record of one baked image: where it lies relative to the
// bake rectangle, as if that rectangle were the canvas. An image of another
// size than the layer image is stretched over the layer image's footprint.
py::object transform_record(const Placement& p, const double offset[2], long long layer_w, long long layer_h,
                            long long width, long long height) {
    const double sx = p.scale[0] * static_cast<double>(layer_w) / static_cast<double>(width);
    const double sy = p.scale[1] * static_cast<double>(layer_h) / static_cast<double>(height);
    return qm::import_attr("types", "SimpleNamespace")(
        "offset"_a = py::make_tuple(offset[0], offset[1]), "rotation"_a = p.rotation,
        "scale"_a = py::make_tuple(sx, sy), "flip_horizontal"_a = p.flip_horizontal,
        "flip_vertical"_a = p.flip_vertical);
}

// Calls `body`, and any error of type Exception it raises is swallowed: for
// the clean-up after a failure, which must not hide the failure itself.
template <class Body>
void quietly(Body&& body) {
    try {
        body();
    } catch (...) {
        py::error_already_set error = qm::as_python_error(std::current_exception());
        if (!error.matches(PyExc_Exception)) throw error;
    }
}

// ---------------------------------------------------------------------------
// Bakes

// The GPU bake of one image, or nothing when the GPU may not be used or any
// step fails (every buffer taken is handed back then).
std::optional<py::object> bake_on_gpu(const Source& source, const py::object& record, const Rect& rect) {
    const py::int_ nw(rect.width()), nh(rect.height());
    std::vector<py::object> held;
    py::object release;
    try {
        if (!gpu_allowed()) return std::nullopt;
        py::object composite_gpu = qm::import_name("quillmere2.gpu.draw", "composite_gpu");
        py::object layer_draw = qm::import_name("quillmere2.gpu.draw", "LayerDraw");
        py::object texture_for_image = qm::import_name("quillmere2.gpu.upload_cache", "texture_for_image");
        py::object inverse_uv_rows = qm::import_name("quillmere2.gpu.transform", "inverse_uv_rows");
        py::object acquire = qm::import_name("quillmere2.gpu.offscreen", "acquire_offscreen");
        release = qm::import_name("quillmere2.gpu.offscreen", "release_offscreen");

        held.push_back(acquire(nw, nh));
        held.push_back(acquire(nw, nh));
        const py::object first = held[0], second = held[1];
        py::object texture = texture_for_image(source.image);
        if (texture.is_none()) raise(PyExc_RuntimeError, "The image has no GPU texture to bake");
        py::object rows = inverse_uv_rows(record, nw, nh, source.width, source.height);
        py::list draws;
        draws.append(layer_draw(texture, "rows"_a = rows));
        py::object result = composite_gpu(nw, nh, draws, "buffers"_a = py::make_tuple(first, second));
        if (result.ptr() != first.ptr() && result.ptr() != second.ptr())
            raise(PyExc_RuntimeError, "The GPU composite answered a buffer it was not given");
        const py::object spare = result.ptr() == first.ptr() ? second : first;
        held = {result};
        release(spare, nw, nh);
        held.clear();
        return result;
    } catch (...) {
        py::error_already_set error = qm::as_python_error(std::current_exception());
        if (release)
            for (const py::object& off : held) quietly([&] { release(off, nw, nh); });
        if (!error.matches(PyExc_Exception)) throw error;
        return std::nullopt;
    }
}

// The image's latest pixels: its override read back while it still holds
// pixels that were never written into the image, else the image's own.
py::object latest_pixels(const py::object& image) {
    py::object name = image.attr("name");
    py::object queued = qm::import_attr("quillmere2.core.flush", "_dirty_layers");
    if (queued.contains(name)) {
        py::object textures = py::module_::import("quillmere2.gpu.textures");
        py::object off = textures.attr("_layer_override").attr("get")(name);
        if (!off.is_none()) {
            if (!gpu_allowed())
                raise(PyExc_RuntimeError,
                      "Finish the render before painting this layer: its latest strokes are still on the GPU");
            return textures.attr("read_override")(
                name, qm::whole_number(off.attr("width"), "The width of a layer's GPU pixels", 1, qm::kMaxPixelSide),
                qm::whole_number(off.attr("height"), "The height of a layer's GPU pixels", 1, qm::kMaxPixelSide));
        }
    }
    py::object pixels = qm::global("image_to_np")(image);
    if (pixels.is_none()) raise(PyExc_ValueError, "An image of the layer holds no pixels to paint");
    return pixels;
}

Bake bake_on_cpu(const Source& source, const Placement& p, const double offset[2], long long layer_w,
                 long long layer_h, const Rect& rect) {
    qm::global("flush_dirty_layers")();
    py::object pixels = latest_pixels(source.image);
    qm::Array read = qm::real_pixels_of(pixels, "The pixels of a layer image", 4, 4);
    py::object record = transform_record(p, offset, layer_w, layer_h, static_cast<long long>(read.shape(1)),
                                         static_cast<long long>(read.shape(0)));
    py::object result = qm::global("transform_to_canvas")(pixels, record, rect.width(), rect.height());
    return {source.slot, source.image.attr("name"), result, false};
}

// ---------------------------------------------------------------------------
// Installation

struct Assigned {
    const char* name;
    py::object previous;
};

// Makes and fills a new image per bake, then gives the layer its new images
// and resets its transform. On any failure the layer gets back what it had,
// the new images are removed (with their overrides and queued write-backs)
// and results that were not installed go back to the pool.
void install(const py::object& layer, std::vector<Bake>& bakes, const Rect& rect, long long canvas_w,
             long long canvas_h) {
    const py::int_ nw(rect.width()), nh(rect.height());
    std::vector<py::object> made;
    std::vector<bool> installed(bakes.size(), false);
    std::vector<Assigned> assigned;
    try {
        for (std::size_t i = 0; i < bakes.size(); ++i) {
            Bake& bake = bakes[i];
            PyObject* joined = PyUnicode_Concat(bake.baked_name.ptr(), py::str(" Applied").ptr());
            if (joined == nullptr) throw py::error_already_set();
            made.push_back(qm::global("new_image")(py::reinterpret_steal<py::object>(joined), nw, nh));
            const py::object& image = made.back();
            if (bake.on_gpu) {
                qm::import_name("quillmere2.gpu.textures", "set_override")(image.attr("name"), bake.result, nw, nh);
                installed[i] = true;
                qm::import_name("quillmere2.core.flush", "mark_layer_dirty")(image, nw, nh);
            } else {
                qm::global("np_to_image")(image, bake.result);
            }
        }
        auto assign = [&](const char* name, py::object value, bool sequence = false) {
            py::object previous = layer.attr(name);
            assigned.push_back({name, sequence ? py::object(py::tuple(previous)) : previous});
            layer.attr(name) = value;
        };
        for (std::size_t i = 0; i < bakes.size(); ++i) assign(bakes[i].slot, made[i]);
        assign("offset",
               py::make_tuple(static_cast<double>(rect.x0 + rect.x1) * 0.5 - static_cast<double>(canvas_w) * 0.5,
                              static_cast<double>(rect.y0 + rect.y1) * 0.5 - static_cast<double>(canvas_h) * 0.5),
               true);
        assign("rotation", py::float_(0.0));
        assign("scale", py::make_tuple(1.0, 1.0), true);
        assign("flip_horizontal", py::bool_(false));
        assign("flip_vertical", py::bool_(false));
        assign("bbox_valid", py::bool_(false));
    } catch (...) {
        py::error_already_set error = qm::as_python_error(std::current_exception());
        for (auto it = assigned.rbegin(); it != assigned.rend(); ++it)
            quietly([&] { layer.attr(it->name) = it->previous; });
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            // A committed GPU bake left an undo record of the new image: no
            // undo step may reach for it once it is removed. A history
            // without the means to forget an image keeps its records.
            quietly([&] {
                py::object drop = qm::attr_or(py::module_::import("quillmere2.core.history"), "drop_image", py::none());
                if (!drop.is_none()) drop(*it);
            });
            quietly([&] {
                py::object name = it->attr("name");
                qm::import_attr("quillmere2.core.flush", "_dirty_layers").attr("pop")(name, py::none());
                qm::global("free_image")(*it);
            });
        }
        for (std::size_t i = 0; i < bakes.size(); ++i) {
            if (!bakes[i].on_gpu || installed[i]) continue;
            quietly([&] { qm::import_name("quillmere2.gpu.offscreen", "release_offscreen")(bakes[i].result, nw, nh); });
        }
        throw error;
    }
}

// Hands back the GPU results of bakes that will not be installed.
void release_results(const std::vector<Bake>& bakes, const Rect& rect) {
    for (const Bake& bake : bakes) {
        if (!bake.on_gpu) continue;
        quietly([&] {
            qm::import_name("quillmere2.gpu.offscreen", "release_offscreen")(bake.result, rect.width(), rect.height());
        });
    }
}

// ---------------------------------------------------------------------------

void prepare_layer_for_paint(py::object context, py::object dc, py::object layer) {
    py::object type = layer.attr("layer_type");
    if (equal(type, py::str("SHAPE"))) {
        if (paints_mask(context)) return;
        raise(PyExc_ValueError, "Rasterize the shape before painting its pixels");
    }
    if (equal(type, py::str("FILL"))) {
        if (paints_mask(context)) return;
        raise(PyExc_ValueError, "Rasterize the fill layer before painting its pixels");
    }
    if (equal(type, py::str("TEXT"))) raise(PyExc_ValueError, "Rasterize the text layer before painting");
    py::object image = layer.attr("image");
    if (image.is_none()) return;
    if (equal(type, py::str("GROUP")) || equal(type, py::str("ADJUST"))) return;

    const long long canvas_w = qm::whole_number(dc.attr("width"), "The document width", 1, qm::kMaxPixelSide);
    const long long canvas_h = qm::whole_number(dc.attr("height"), "The document height", 1, qm::kMaxPixelSide);
    const auto [w, h] = image_size(image, "The layer image");

    // Corners of the layer image on the canvas.
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    py::object local_to_canvas = qm::global("local_to_canvas");
    const std::array<std::pair<long long, long long>, 4> corners{{{0, 0}, {w, 0}, {w, h}, {0, h}}};
    for (std::size_t i = 0; i < corners.size(); ++i) {
        py::object point = local_to_canvas(dc, layer, w, h, py::make_tuple(corners[i].first, corners[i].second));
        const double x = qm::real_number(point[py::int_(0)], "A corner of the transformed layer");
        const double y = qm::real_number(point[py::int_(1)], "A corner of the transformed layer");
        if (!std::isfinite(x) || !std::isfinite(y))
            raise(PyExc_ValueError, "The layer transform places the layer nowhere on the canvas");
        min_x = i == 0 ? x : std::min(min_x, x);
        max_x = i == 0 ? x : std::max(max_x, x);
        min_y = i == 0 ? y : std::min(min_y, y);
        max_y = i == 0 ? y : std::max(max_y, y);
    }

    const Placement p = placement_of(layer);
    const bool untransformed = std::fabs(p.rotation) < kUnitTolerance && std::fabs(p.scale[0] - 1.0) < kUnitTolerance &&
                               std::fabs(p.scale[1] - 1.0) < kUnitTolerance;
    if (untransformed && min_x <= 0 && max_x >= static_cast<double>(canvas_w) && min_y <= 0 &&
        max_y >= static_cast<double>(canvas_h))
        return;

    // The union of the canvas and the corners' box, widened to whole pixels.
    const double x0 = std::floor(std::min(0.0, min_x)), y0 = std::floor(std::min(0.0, min_y));
    const double x1 = std::ceil(std::max(static_cast<double>(canvas_w), max_x));
    const double y1 = std::ceil(std::max(static_cast<double>(canvas_h), max_y));
    if (std::max(x1 - x0, y1 - y0) > static_cast<double>(kMaxBakeSide))
        raise(PyExc_ValueError, "Transformed paint bounds exceed 16384 pixels; reduce the transform first");
    // Within the limit every edge lies within 16384 pixels of the canvas.
    const Rect rect{static_cast<long long>(x0), static_cast<long long>(y0), static_cast<long long>(x1),
                    static_cast<long long>(y1)};
    const double offset[2] = {
        static_cast<double>(canvas_w) * 0.5 + p.offset[0] - x0 - static_cast<double>(rect.width()) * 0.5,
        static_cast<double>(canvas_h) * 0.5 + p.offset[1] - y0 - static_cast<double>(rect.height()) * 0.5};

    std::vector<Source> sources{{"image", image, w, h}};
    py::object mask = qm::attr_or(layer, "mask", py::none());
    if (!mask.is_none()) {
        const auto [mw, mh] = image_size(mask, "The layer mask");
        sources.push_back({"mask", mask, mw, mh});
    }

    std::vector<Bake> bakes;
    try {
        for (const Source& source : sources) {
            py::object record = transform_record(p, offset, w, h, source.width, source.height);
            if (std::optional<py::object> result = bake_on_gpu(source, record, rect))
                bakes.push_back({source.slot, source.image.attr("name"), *result, true});
            else
                bakes.push_back(bake_on_cpu(source, p, offset, w, h, rect));
        }
    } catch (...) {
        py::error_already_set error = qm::as_python_error(std::current_exception());
        release_results(bakes, rect);
        throw error;
    }

    // Automatic compositing is off while the layer changes.
    py::object group, remembered;
    bool switched = false;
    try {
        group = context.attr("scene").attr("quillmere");
        remembered = group.attr("auto_composite");
        switched = truthy(remembered);
        if (switched) group.attr("auto_composite") = false;
    } catch (...) {
        py::error_already_set error = qm::as_python_error(std::current_exception());
        release_results(bakes, rect);
        throw error;
    }
    qm::finally([&] { install(layer, bakes, rect, canvas_w, canvas_h); },
                [&] {
                    if (switched) group.attr("auto_composite") = remembered;
                });
}

void fill(py::module_& m) {
    m.attr("local_to_canvas") = qm::import_name("quillmere2.core.bounds", "local_to_canvas");
    m.attr("flush_dirty_layers") = qm::import_name("quillmere2.core.flush", "flush_dirty_layers");
    for (const char* name : {"image_to_np", "new_image", "np_to_image", "free_image"})
        m.attr(name) = qm::import_name("quillmere2.core.utils", name);
    m.attr("transform_to_canvas") = qm::import_name("quillmere2.cpu.transform", "transform_to_canvas");

    m.def("prepare_layer_for_paint", &prepare_layer_for_paint, py::arg("context"), py::arg("dc"), py::arg("layer"),
          "Bake a layer's pending transform into new images before painting into it.");
}

}  // namespace

QM_DEFINE_MODULE(fill, "Layer preparation for painting: pending transforms baked into new images.")
