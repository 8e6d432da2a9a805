// Source data semantics: the data and packed roles of a layer source, the
// host image settings those roles need (pixel values kept), opaque and
// preview copies of data pixels, the document's HDR working flag and the
// display role of its composite image. Stored pixels are never changed by a
// preview; previews are bounded copies made for display.
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include "feed_kernels.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::equal;
using qm::truthy;
using qm::Scalar;

constexpr const char* kNonColor = "Non-Color";
constexpr const char* kStraight = "STRAIGHT";
constexpr const char* kChannelPacked = "CHANNEL_PACKED";
constexpr const char* kAlphaData = "_qm_alpha_data";
constexpr const char* kDataComposite = "_qm_data_composite";
constexpr const char* kHdrWorking = "hdr_working";

py::handle g_mapping;  // collections.abc.Mapping

// ---------------------------------------------------------------------------
// Roles

// Pass names whose values are data, compared lower-cased; "crypto" passes
// are data by prefix.
constexpr std::array<const char*, 9> kDataPasses = {"normal", "position", "vector", "uv",     "z",
                                                    "depth",  "mist",     "indexob", "indexma"};
constexpr const char* kCryptoPrefix = "crypto";

// What the roles are decided from, read out of a binding record.
struct RoleInputs {
    bool render = false;
    std::vector<std::string> channels;  // full channel names, in order
    std::string pass;                   // lower-cased
    bool data = false;
    bool alpha_is_data = false;
};

// The component of a full channel name: the text after its last ".".
std::string component(const std::string& channel) {
    const std::size_t dot = channel.rfind('.');
    return dot == std::string::npos ? channel : channel.substr(dot + 1);
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// (data, packed) of a source.
std::pair<bool, bool> decide_role(const RoleInputs& in) {
    const bool crypto = starts_with(in.pass, kCryptoPrefix);
    bool data;
    if (in.render && !in.channels.empty()) {
        std::vector<std::string> components;
        for (std::size_t i = 0; i < in.channels.size() && i < 3; ++i) components.push_back(component(in.channels[i]));
        const bool colour = components == std::vector<std::string>{"R", "G", "B"};
        bool data_pass = crypto;
        for (const char* name : kDataPasses) data_pass = data_pass || in.pass == name;
        data = !colour || data_pass;
    } else {
        data = in.data;
    }
    const bool packed = data && !in.channels.empty() && (component(in.channels.back()) == "W" || crypto);
    return {data, packed || in.alpha_is_data};
}

// The value under `key`, or None when the record has no such key.
py::object field(const py::object& record, const char* key) {
    PyObject* value = PyObject_GetItem(record.ptr(), py::str(key).ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

// The channel names of a record: a list (or tuple) of texts; any other value,
// and a list holding anything but text that encodes (a lone surrogate from a
// damaged file), is no channel list at all.
std::vector<std::string> channel_names(const py::object& value) {
    std::vector<std::string> names;
    if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) return names;
    for (py::handle entry : value) {
        std::optional<std::string> name = qm::utf8_of(entry);
        if (!name) return {};
        names.push_back(std::move(*name));
    }
    return names;
}

// Reads a binding record. The record is text parsed from a file, so a field
// of the wrong kind (a `pass` that is not text, `channels` that are not a
// list of texts, text that does not encode) and a record that is not a
// mapping count as missing and take their defaults, as a missing key does.
RoleInputs read_binding(const py::object& binding) {
    RoleInputs in;
    if (!py::isinstance(binding, g_mapping)) return in;
    in.render = equal(field(binding, "kind"), py::str("RENDER"));
    in.channels = channel_names(field(binding, "channels"));
    py::object pass = field(binding, "pass");
    if (py::isinstance<py::str>(pass)) in.pass = qm::utf8_of(pass.attr("lower")()).value_or("");
    in.data = truthy(field(binding, "data"));
    in.alpha_is_data = truthy(field(binding, "alpha_is_data"));
    return in;
}

py::tuple role(py::object binding) {
    auto [data, packed] = decide_role(read_binding(binding));
    return py::make_tuple(py::bool_(data), py::bool_(packed));
}

// ---------------------------------------------------------------------------
// Pixel buffers

constexpr std::size_t kAnyChannels = std::numeric_limits<std::size_t>::max();

// The element 1 of a type, as bytes (at most 8).
std::array<char, 8> one_of(Scalar type) {
    std::array<char, 8> bytes{};
    auto put = [&](auto value) { std::memcpy(bytes.data(), &value, sizeof value); };
    switch (type) {
        case Scalar::F32: put(1.0f); break;
        case Scalar::F64: put(1.0); break;
        case Scalar::F16: put(std::uint16_t{0x3c00}); break;
        case Scalar::I8: case Scalar::U8: case Scalar::Bool: put(std::uint8_t{1}); break;
        case Scalar::I16: case Scalar::U16: put(std::uint16_t{1}); break;
        case Scalar::I32: case Scalar::U32: put(std::uint32_t{1}); break;
        case Scalar::I64: case Scalar::U64: put(std::uint64_t{1}); break;
    }
    return bytes;
}

// Packed float32 that the kernels read in place.
bool straight(const qm::Array& a) { return a.is_float32() && a.c_contiguous() && a.aligned(); }

// A copy of a pixel array (height, width, 4 or more channels) of any real
// element type, in that type; alpha set to 1 when `opaque`.
py::object copy_pixels(const py::object& pixels, bool opaque, const char* what) {
    qm::Array src = qm::real_pixels_of(pixels, what, 4, kAnyChannels, true);
    const Scalar type = *src.type;
    py::object result = qm::new_array(src.info.shape, qm::dtype_name(type));
    char* out = qm::data_of<char>(result);
    const std::size_t count = src.shape(0) * src.shape(1);
    const std::size_t channels = src.shape(2);
    const auto itemsize = static_cast<std::size_t>(src.info.itemsize);
    if (count == 0) return result;
    const std::array<char, 8> one = one_of(type);
    const std::size_t pixel = channels * itemsize;
    {
        py::gil_scoped_release unlocked;
        if (src.c_contiguous()) {
            qm::pixel_blocks(count, [&](std::size_t first, std::size_t last) {
                const char* from = src.data() + first * pixel;
                char* to = out + first * pixel;
                if (opaque)
                    qm::feed::opaque_copy(from, to, last - first, channels, itemsize, one.data());
                else
                    std::memcpy(to, from, (last - first) * pixel);
            });
        } else {
            qm::row_blocks(src.view3(), [&](const qm::View3& rows, std::size_t first_row) {
                char* to = out + first_row * src.shape(1) * pixel;
                qm::copy_elements(rows, itemsize, to);
                if (opaque) qm::feed::fill_alpha(to, rows.pixels(), channels, itemsize, one.data());
            });
        }
    }
    return result;
}

py::object coverage_resource(py::object layer, py::object pixels) {
    if (!truthy(layer.attr("source_alpha_is_data"))) return pixels;
    return copy_pixels(pixels, true, "coverage_resource");
}

py::object preview_pixels(py::object pixels, py::object mode) {
    qm::Array src = qm::real_pixels_of(pixels, "preview_pixels", 4, kAnyChannels, true);
    py::object result = qm::new_array(src.info.shape, "float32");
    float* out = qm::data_of<float>(result);
    const bool normal = equal(mode, py::str("NORMAL"));
    const bool depth = !normal && equal(mode, py::str("DEPTH"));
    const std::size_t count = src.shape(0) * src.shape(1);
    const std::size_t channels = src.shape(2);
    if (count == 0) return result;
    {
        py::gil_scoped_release unlocked;
        const float* in = out;
        if (straight(src)) {
            in = reinterpret_cast<const float*>(src.data());
        } else {
            qm::row_blocks(src.view3(), [&](const qm::View3& rows, std::size_t first_row) {
                qm::to_float32(rows, *src.type, out + first_row * src.shape(1) * channels);
            });
        }
        if (depth) {
            qm::feed::preview_depth(in, out, count, channels);
        } else {
            qm::pixel_blocks(count, [&](std::size_t first, std::size_t last) {
                const float* from = in + first * channels;
                float* to = out + first * channels;
                if (normal)
                    qm::feed::preview_normal(from, to, last - first, channels);
                else
                    qm::feed::preview_raw(from, to, last - first, channels);
            });
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Image configuration

void configure_image(py::object image, py::object data, py::object packed) {
    if (image.is_none()) return;
    if (!truthy(data)) return;  // never turns a data image back into colour
    const bool packed_flag = truthy(packed);
    py::str alpha(packed_flag ? kChannelPacked : kStraight);

    const bool changed = !equal(image.attr("colorspace_settings").attr("name"), py::str(kNonColor)) ||
                         !equal(image.attr("alpha_mode"), alpha);
    // A change of colour space or alpha mode makes the host reinterpret the
    // stored pixels, so the current values (the live GPU override's where one
    // is installed) are taken first and written back afterwards.
    py::object copy = py::none();
    if (changed) {
        py::object size = image.attr("size");
        py::object pixels = qm::import_attr("quillmere2.gpu.textures", "read_override")(
            image.attr("name"), size[py::int_(0)], size[py::int_(1)]);
        if (pixels.is_none()) pixels = qm::import_attr("quillmere2.core.utils", "image_to_np")(image);
        if (!pixels.is_none()) copy = copy_pixels(pixels, false, "configure_image");
    }

    // Only what differs is assigned: the host reloads an image on any
    // assignment of its colour space, even of the name it already has, and a
    // generated image then loses its pixels with nothing to write them back.
    if (py::hasattr(image, "use_half_precision") && truthy(image.attr("use_half_precision")))
        image.attr("use_half_precision") = false;
    py::bool_ flag(packed_flag);
    if (image.attr("get")(kAlphaData).ptr() != flag.ptr()) image[py::str(kAlphaData)] = flag;
    qm::set_if_changed(image.attr("colorspace_settings"), "name", py::str(kNonColor));
    qm::set_if_changed(image, "alpha_mode", alpha);
    if (truthy(image.attr("use_view_as_render"))) image.attr("use_view_as_render") = false;

    if (changed && !copy.is_none()) {
        py::object utils = py::module_::import("quillmere2.core.utils");
        utils.attr("forget_image_cache")(image.attr("name"));
        utils.attr("np_to_image")(image, copy, "keep_gpu"_a = true);
    }
}

void store_role(py::object layer, py::object binding) {
    auto [data, packed] = decide_role(read_binding(binding));
    layer.attr("opaque_feed") = data;
    layer.attr("source_alpha_is_data") = packed;
    configure_image(layer.attr("image"), layer.attr("opaque_feed"), layer.attr("source_alpha_is_data"));
    layer.attr("bbox_valid") = false;
}

// ---------------------------------------------------------------------------
// HDR working flag

void initial_hdr(py::object document, py::object wanted) {
    if (truthy(wanted) && !truthy(document.attr("is_property_set")(kHdrWorking)))
        document.attr(kHdrWorking) = true;
}

void restore_hdr(py::object document, py::object value, py::object explicit_) {
    if (truthy(explicit_))
        document.attr(kHdrWorking) = value;
    else
        document.attr("property_unset")(kHdrWorking);
}

// ---------------------------------------------------------------------------
// Document display role

// Levels deeper than any document can hold: a tree this deep is made up.
constexpr std::size_t kMaxTreeDepth = 1000000;

// The visible leaves of a layer tree in walk order. A group is never a leaf;
// a hidden group hides everything under it. The walk keeps its own stack, so
// a tree of any real depth is walked without native recursion; a group whose
// children list is also one of its ancestors' (a cycle) is refused.
std::vector<py::object> visible_leaves(py::handle tree) {
    struct Level {
        py::object children;  // held while the level is walked
        py::object iterator;
        bool shown;
    };
    std::vector<Level> path;
    std::unordered_set<PyObject*> open;  // children lists on the path, alive while there
    std::vector<py::object> leaves;
    auto enter = [&](py::object children, bool shown) {
        if (!open.insert(children.ptr()).second)
            throw py::value_error("The layer tree holds a group inside itself");
        if (path.size() >= kMaxTreeDepth)
            throw py::value_error("The layer tree is nested more than " + std::to_string(kMaxTreeDepth) +
                                  " levels deep");
        py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(children.ptr()));
        if (!iterator) throw py::error_already_set();
        path.push_back(Level{std::move(children), std::move(iterator), shown});
    };
    enter(py::reinterpret_borrow<py::object>(tree), true);
    while (!path.empty()) {
        PyObject* next = PyIter_Next(path.back().iterator.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            open.erase(path.back().children.ptr());
            path.pop_back();
            continue;
        }
        py::tuple pair(py::reinterpret_steal<py::object>(next));
        if (pair.size() != 2) throw py::value_error("A layer tree node is a pair (layer, children)");
        py::object layer = pair[0];
        py::object children = pair[1];
        const bool shown = path.back().shown && truthy(layer.attr("visible"));
        if (!children.is_none())
            enter(std::move(children), shown);
        else if (shown)
            leaves.push_back(std::move(layer));
    }
    return leaves;
}

void document_display_role(py::object document) {
    py::object tree = qm::import_attr("quillmere2.core.layers", "layer_tree")(document.attr("layers"));
    std::vector<py::object> leaves = visible_leaves(tree);
    bool data_only = !leaves.empty();
    for (const py::object& leaf : leaves) {
        if (!equal(leaf.attr("layer_type"), py::str("PIXEL")) || !truthy(leaf.attr("opaque_feed"))) {
            data_only = false;
            break;
        }
    }

    py::object image = document.attr("composite");
    if (image.is_none()) return;
    if (truthy(image.attr("use_view_as_render"))) image.attr("use_view_as_render") = false;
    if (data_only) {
        qm::set_if_changed(image.attr("colorspace_settings"), "name", py::str(kNonColor));
        image[py::str(kDataComposite)] = true;
    } else if (truthy(image.attr("get")(kDataComposite))) {
        // Only a composite this operation switched to data goes back.
        py::object linear = qm::import_attr("quillmere2.gpu.display_transform", "linear_space")();
        qm::set_if_changed(image.attr("colorspace_settings"), "name", linear);
        image[py::str(kDataComposite)] = false;
    }
}

void fill(py::module_& m) {
    g_mapping = qm::keep(qm::import_attr("collections.abc", "Mapping"));
    // Loaded with the module: the override table this module reads from.
    py::module_::import("quillmere2.gpu.textures");

    m.def("role", &role, py::arg("binding"), "The (data, packed) roles of a source binding record.");
    m.def("configure_image", &configure_image, py::arg("image"), py::arg("data") = false,
          py::arg("packed") = false, "Set a data image's colour space and alpha mode, keeping its pixel values.");
    m.def("store_role", &store_role, py::arg("layer"), py::arg("binding"),
          "Store a binding's roles on the layer and set its image up for them.");
    m.def("coverage_resource", &coverage_resource, py::arg("layer"), py::arg("pixels"),
          "The pixels with alpha 1 when the layer's alpha carries data, else the pixels themselves.");
    m.def("preview_pixels", &preview_pixels, py::arg("pixels"), py::arg("mode"),
          "A displayable float32 preview copy of data pixels (NORMAL, DEPTH or RAW).");
    m.def("initial_hdr", &initial_hdr, py::arg("document"), py::arg("wanted") = true,
          "Set the document's HDR working flag when it has never been set.");
    m.def("restore_hdr", &restore_hdr, py::arg("document"), py::arg("value"), py::arg("explicit"),
          "Put back a saved HDR working flag, or unset it.");
    m.def("document_display_role", &document_display_role, py::arg("document"),
          "Show the composite as data while every visible layer holds data, and turn it back after.");
}

}  // namespace

QM_DEFINE_MODULE(fill, "Source data semantics; stored pixels are separate from bounded previews.")
