// quillmere2.core.picking: the topmost visible layer under a canvas point.
//
// Layers are walked from the top of the stack down; a layer's coverage at the
// point is the product of its opacity, its alpha and mask there, the
// opacities and masks of the groups that hold it and, when it is clipped, the
// coverage of its clip base. Pixels are read one texel at a time: a flat
// colour from the flat-colour table, any other image on the GPU by a
// one-texel pass into a 1 x 1 mask surface, and only when that pass raises
// RuntimeError from the image's pixels on the CPU.
//
// At load the module binds `ALPHA_EPS` and `canvas_to_local` of
// quillmere2.core.bounds and `layer_tree` of quillmere2.core.layers; they are
// looked up on the module when used. The texture tables, the upload cache,
// the mask renderer and the pixel conversion are imported when a sample
// needs them.
#include "picking_glsl.hpp"
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Texel addressing

// A point in a frame of `width` x `height` units: an image's own pixels (the
// layer image, or the canvas for a group's mask) or normalised coordinates
// (a frame of 1 x 1).
struct Position {
    double x, y;
    double width, height;
};

// A position that names no texel: non-finite coordinates, or a frame without
// area. Such a point is outside every image.
bool nowhere(const Position& p) {
    return !std::isfinite(p.x) || !std::isfinite(p.y) || !(p.width > 0.0) || !(p.height > 0.0) ||
           !std::isfinite(p.width) || !std::isfinite(p.height);
}

// The texel of an image `size` texels long under coordinate `at` of a frame
// `frame` units long, clamped to [0, size - 1]. An image of the frame's own
// size is addressed by `at` itself, so a point on a texel boundary reads the
// texel that starts there on every path; other sizes scale the position.
// Everything is compared before it is converted, so no value is out of
// range for the conversion.
long long texel(double at, double frame, long long size) {
    const double extent = static_cast<double>(size);
    const double scaled = frame == extent ? at : at * extent / frame;
    if (!(scaled >= 0.0)) return 0;
    if (scaled >= extent) return size - 1;
    return std::min(static_cast<long long>(scaled), size - 1);
}

// ---------------------------------------------------------------------------
// One element of a pixel array, in whatever real type it holds

template <class T>
double load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<double>(value);
}

double element(const char* p, qm::Scalar type) {
    switch (type) {
        case qm::Scalar::F32: return load<float>(p);
        case qm::Scalar::F64: return load<double>(p);
        case qm::Scalar::F16: {
            std::uint16_t h;
            std::memcpy(&h, p, sizeof h);
            return qm::half_to_float(h);
        }
        case qm::Scalar::I8: return load<std::int8_t>(p);
        case qm::Scalar::U8: return load<std::uint8_t>(p);
        case qm::Scalar::I16: return load<std::int16_t>(p);
        case qm::Scalar::U16: return load<std::uint16_t>(p);
        case qm::Scalar::I32: return load<std::int32_t>(p);
        case qm::Scalar::U32: return load<std::uint32_t>(p);
        case qm::Scalar::I64: return load<std::int64_t>(p);
        case qm::Scalar::U64: return load<std::uint64_t>(p);
        case qm::Scalar::Bool: return load<std::uint8_t>(p) != 0 ? 1.0 : 0.0;
    }
    return 0.0;
}

// Channel `channel` of the texel under `at` of a pixel array (height, width,
// 4), row 0 the bottom row; 0.0 for an array without pixels.
double read_pixel(py::handle pixels, const Position& at, int channel) {
    qm::Array a = qm::real_pixels_of(pixels, "An image's pixel array", 4, 4, true, true);
    const auto h = static_cast<long long>(a.shape(0)), w = static_cast<long long>(a.shape(1));
    if (h == 0 || w == 0) return 0.0;
    const long long column = texel(at.x, at.width, w), row = texel(at.y, at.height, h);
    const char* p = a.data() + row * a.stride(0) + column * a.stride(1) + channel * a.stride(2);
    return element(p, *a.type);
}

// ---------------------------------------------------------------------------
// Point sampling

double as_double(py::handle value, const char* what) { return qm::real_number(value, what); }

// Component `channel` of a flat colour; a colour of one component stands for
// all four, as its 1 x 1 texture holds it.
double flat_component(py::handle colour, int channel) {
    py::object component;
    if (PyTuple_Check(colour.ptr()) && PyTuple_GET_SIZE(colour.ptr()) == 1)
        component = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(colour.ptr(), 0));
    else
        component = colour[py::int_(channel)];
    return as_double(component, "A flat colour's component");
}

// The texel's channel read back through a one-texel pass; nothing when the
// image has no pixels. Errors of the GPU module propagate.
std::optional<double> sample_gpu(py::handle texture_for_image, py::handle render, py::handle image,
                                 const Position& at, int channel) {
    py::object texture = texture_for_image(image);
    if (texture.is_none()) return std::nullopt;
    const long long w = qm::whole_number(texture.attr("width"), "A texture's width", 1, qm::kMaxPixelSide);
    const long long h = qm::whole_number(texture.attr("height"), "A texture's height", 1, qm::kMaxPixelSide);
    py::list textures, parameters;
    textures.append(py::make_tuple("source", texture));
    parameters.append(py::make_tuple("INT", "column", texel(at.x, at.width, w)));
    parameters.append(py::make_tuple("INT", "row", texel(at.y, at.height, h)));
    parameters.append(py::make_tuple("INT", "channel", channel));
    py::object surface = render(1, 1, qm::glsl::sample_frag, textures, parameters);
    py::object read = surface.attr("read")();
    return as_double(read[py::make_tuple(0, 0)], "A mask surface's value");
}

// The pixels a CPU read sees: the layer's live override buffer while it holds
// strokes not yet written back to the image, else the image's own pixels.
py::object cpu_pixels(py::handle image, py::handle name) {
    py::object overrides = qm::import_name("quillmere2.gpu.textures", "_layer_override");
    py::object off = overrides.attr("get")(name);
    if (!off.is_none())
        return qm::import_name("quillmere2.gpu.textures", "read_override")(name, off.attr("width"),
                                                                          off.attr("height"));
    return qm::import_name("quillmere2.core.utils", "image_to_np")(image);
}

// A removed image is read as one without pixels: 0.
double sample(py::handle image, const Position& at, int channel) {
    if (nowhere(at)) return 0.0;
    const std::optional<py::object> named = qm::attr_unless_freed(image, "name");
    if (!named) return 0.0;
    const py::object& name = *named;
    py::object colour = qm::import_name("quillmere2.gpu.textures", "_solid_colors").attr("get")(name);
    if (!colour.is_none()) return flat_component(colour, channel);

    // Imported before the GPU is tried: a failed import is no GPU failure.
    py::object texture_for_image = qm::import_name("quillmere2.gpu.upload_cache", "texture_for_image");
    py::object render = qm::import_name("quillmere2.gpu.marquee_field", "render");
    try {
        return sample_gpu(texture_for_image, render, image, at, channel).value_or(0.0);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    py::object pixels = cpu_pixels(image, name);
    if (pixels.is_none()) return 0.0;
    return read_pixel(pixels, at, channel);
}

std::pair<double, double> pair_of(py::handle value, const std::string& what) {
    std::vector<py::object> items = qm::unpack(value, 2, what);
    return {as_double(items[0], (what + ": its first number").c_str()),
            as_double(items[1], (what + ": its second number").c_str())};
}

Position normalised(py::handle uv) {
    auto [u, v] = pair_of(uv, "A normalised position (u, v)");
    return {u, v, 1.0, 1.0};
}

double sample_entry(py::object image, py::object uv, py::object channel) {
    const int c = static_cast<int>(qm::whole_number(channel, "A channel", 0, 3));
    return sample(image, normalised(uv), c);
}

// ---------------------------------------------------------------------------
// Coverage

double mask(py::handle layer, const Position& at) {
    if (!qm::truthy(layer.attr("use_mask"))) return 1.0;
    py::object image = layer.attr("mask");
    // A removed mask image is a missing one.
    if (image.is_none() || !qm::attr_unless_freed(image, "name")) return 1.0;
    const double value = sample(image, at, 0);
    return qm::truthy(layer.attr("invert_mask")) ? 1.0 - value : value;
}

double mask_entry(py::object layer, py::object uv) { return mask(layer, normalised(uv)); }

double coverage(py::handle dc, py::handle layer, py::handle point) {
    if (!qm::truthy(layer.attr("visible"))) return 0.0;
    py::object image = layer.attr("image");
    // A removed image is a missing one.
    if (image.is_none() || !qm::attr_unless_freed(image, "name")) return 0.0;
    std::vector<py::object> size = qm::unpack(image.attr("size"), 2, "An image's size (width, height)");
    const double w = as_double(size[0], "An image's width"), h = as_double(size[1], "An image's height");
    if (w <= 0.0 || h <= 0.0) return 0.0;
    // A canvas point that is not finite lies on no layer, whatever the
    // mapping would make of it.
    auto [px, py_] = pair_of(point, "A canvas point (x, y)");
    if (!std::isfinite(px) || !std::isfinite(py_)) return 0.0;
    auto [x, y] = pair_of(qm::global("canvas_to_local")(dc, layer, size[0], size[1], point), "A layer position (x, y)");
    if (!(0.0 <= x && x < w && 0.0 <= y && y < h)) return 0.0;
    const Position at{x, y, w, h};
    const double opacity = as_double(layer.attr("opacity"), "A layer's opacity");
    const double alpha = sample(image, at, 3);
    return opacity * alpha * mask(layer, at);
}

// ---------------------------------------------------------------------------
// The walk

// A level of the tree as (layer, children, clip base) entries, bottom first.
struct Entry {
    py::object layer, children, base;
};

py::object pick_nodes(py::handle dc, py::handle nodes, py::handle point, double inherited) {
    const qm::RecursionGuard guard(" while walking the layer tree");
    const double eps = as_double(qm::global("ALPHA_EPS"), "ALPHA_EPS");

    // The clip base below a node: the nearest node under it on its level
    // that is a group or an unclipped layer.
    std::vector<Entry> entries;
    py::object base = py::none();
    for (py::handle node : py::iter(nodes)) {
        std::vector<py::object> pair = qm::unpack(node, 2, "A layer tree node (layer, children)");
        entries.push_back({pair[0], pair[1], base});
        if (!pair[1].is_none() || !qm::truthy(pair[0].attr("clip_to_below"))) base = pair[0];
    }

    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const py::object& layer = it->layer;
        if (qm::truthy(layer.attr("locked")) || !qm::truthy(layer.attr("visible"))) continue;
        if (as_double(layer.attr("opacity"), "A layer's opacity") * inherited <= eps) continue;
        double cover = inherited;
        if (qm::truthy(layer.attr("clip_to_below")) && !it->base.is_none() && !it->base.attr("image").is_none())
            cover *= coverage(dc, it->base, point);
        if (!it->children.is_none()) {
            // A group's mask lies over the canvas.
            auto [x, y] = pair_of(point, "A canvas point (x, y)");
            const Position at{x, y, as_double(dc.attr("width"), "A document's width"),
                              as_double(dc.attr("height"), "A document's height")};
            const double opacity = as_double(layer.attr("opacity"), "A layer's opacity");
            cover *= opacity * mask(layer, at);
            if (cover > eps) {
                py::object picked = pick_nodes(dc, it->children, point, cover);
                if (!picked.is_none()) return picked;
            }
            continue;
        }
        if (!qm::equal(layer.attr("layer_type"), py::str("ADJUST")) && cover * coverage(dc, layer, point) > eps)
            return layer;
    }
    return py::none();
}

py::object pick_nodes_entry(py::object dc, py::object nodes, py::object point, py::object inherited) {
    return pick_nodes(dc, nodes, point, as_double(inherited, "The inherited coverage"));
}

py::object pick_layer(py::object dc, py::object point) {
    auto [x, y] = pair_of(point, "A canvas point (x, y)");
    if (!(0.0 <= x && x < as_double(dc.attr("width"), "A document's width"))) return py::none();
    if (!(0.0 <= y && y < as_double(dc.attr("height"), "A document's height"))) return py::none();
    py::object layer = pick_nodes(dc, qm::global("layer_tree")(dc.attr("layers")), point, 1.0);
    if (layer.is_none()) return py::none();
    py::object uid = layer.attr("uid");
    long long index = 0;
    for (py::handle item : dc.attr("layers")) {
        if (qm::equal(item.attr("uid"), uid)) return py::int_(index);
        ++index;
    }
    return py::none();
}

void fill(py::module_& m) {
    m.attr("ALPHA_EPS") = qm::import_name("quillmere2.core.bounds", "ALPHA_EPS");
    m.attr("canvas_to_local") = qm::import_name("quillmere2.core.bounds", "canvas_to_local");
    m.attr("layer_tree") = qm::import_name("quillmere2.core.layers", "layer_tree");

    m.def("_sample", &sample_entry, py::arg("image"), py::arg("uv"), py::arg("channel"));
    m.def("_mask", &mask_entry, py::arg("layer"), py::arg("uv"));
    m.def("_coverage", &coverage, py::arg("dc"), py::arg("layer"), py::arg("point"));
    m.def("_pick_nodes", &pick_nodes_entry, py::arg("dc"), py::arg("nodes"), py::arg("point"),
          py::arg("inherited") = 1.0);
    m.def("pick_layer", &pick_layer, py::arg("dc"), py::arg("point"),
          "Return the topmost visible image layer's index, or None on empty canvas.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
