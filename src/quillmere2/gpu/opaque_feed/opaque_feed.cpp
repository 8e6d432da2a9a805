// Opaque GPU copies of layer sources whose alpha channel carries data: the
// host image's colour with alpha 1, drawn into an RGBA32F offscreen, the image
// itself untouched. Copies are cached per window, image and size in order of
// recent use and trimmed to a byte budget and an entry count on request.
// Small previews of a source are the same copy scaled down on the GPU and read
// back as a pixel array.
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_gpu.hpp"
#include "qm_py.hpp"

#include "opaque_feed_glsl.hpp"
#include "preview_size.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::import_attr;

constexpr std::int64_t kBudgetBytes = 67108864;  // 64 MiB of cached copies
constexpr Py_ssize_t kMaxEntries = 128;
constexpr std::int64_t kBytesPerTexel = 16;      // four 32-bit floats
constexpr const char* kPreviewPass = "data_preview_copy";
py::handle g_cache;  // `_cache`: (owner, session_uid, width, height) -> offscreen, least recent first

py::dict cache() { return py::reinterpret_borrow<py::dict>(g_cache); }

py::object gpu_attr(const char* name) { return import_attr("gpu", name); }

// Width and height of an image, and whether a side is zero (no pixels to
// copy: a missing file, an empty render slot).
struct Size {
    py::int_ width, height;
    std::int64_t w, h;
    bool empty;
};

// A side of the image's size: a whole number of pixels up to the most any
// image can have; a TypeError or ValueError that says so otherwise.
std::int64_t side(const py::object& value, const char* what) {
    return qm::whole_number(value, std::string("The image ") + what, 0, qm::kMaxPixelSide);
}

Size image_size(const py::object& image) {
    py::object size = image.attr("size");
    py::object width = size[py::int_(0)];
    py::object height = size[py::int_(1)];
    const std::int64_t w = side(width, "width"), h = side(height, "height");
    return {py::int_(w), py::int_(h), w, h, w == 0 || h == 0};
}

py::object owner_of_current_window() { return import_attr("quillmere2.gpu.offscreen", "owner_key")(); }

// The opaque-copy program and its quad batch, built together: a build that
// fails part way stores neither, so the next call builds both again.
std::pair<py::object, py::object> program() {
    py::object shader = qm::global("_shader");
    py::object batch = qm::global("_batch");
    if (!shader.is_none() && !batch.is_none()) return {shader, batch};
    qm::QuadPassInfo pass = qm::quad_pass_info("qm_opaque_feed", "FragColor");
    pass.info.attr("sampler")(0, "FLOAT_2D", "image");
    pass.info.attr("vertex_source")(qm::glsl::opaque_copy_vert);
    pass.info.attr("fragment_source")(qm::glsl::opaque_copy_frag);
    shader = gpu_attr("shader").attr("create_from_info")(pass.info);
    batch = qm::quad_batch(shader);
    qm::set_global("_shader", shader);
    qm::set_global("_batch", batch);
    return {shader, batch};
}

py::object opaque_resource(py::object image) {
    py::object texture_for_image = import_attr("quillmere2.gpu.upload_cache", "texture_for_image");
    Size size = image_size(image);
    if (size.empty) return py::none();
    py::tuple key = py::make_tuple(owner_of_current_window(), image.attr("session_uid"), size.width, size.height);

    // A hit reuses the buffer, not its contents; every use moves the entry to
    // the end of the order.
    py::dict table = cache();
    py::object off = table.contains(key) ? table.attr("pop")(key) : qm::new_rgba32f_offscreen(size.width, size.height);
    table[key] = off;

    auto [shader, batch] = program();
    py::object state = gpu_attr("state");
    qm::with_blend_and_depth(state, "NONE", "NONE", [&] {
        qm::with_block(off.attr("bind")(), [&] {
            shader.attr("bind")();
            shader.attr("uniform_sampler")("image", texture_for_image(image));
            batch.attr("draw")(shader);
        });
    });
    return off.attr("texture_color");
}

py::object preview_pixels(py::object image, py::object limit) {
    py::object texture_for_image = import_attr("quillmere2.gpu.upload_cache", "texture_for_image");
    py::object read_offscreen = import_attr("quillmere2.gpu.offscreen", "read_offscreen");
    py::object pass_draw = import_attr("quillmere2.gpu.effects", "pass_draw");

    Size size = image_size(image);
    if (size.empty) return py::none();
    const double limit_value = qm::real_number(limit, "The preview limit", true);
    auto [w, h] = qm::opaque::preview_size(size.w, size.h, limit_value);
    py::int_ width(w), height(h);

    py::object off = qm::new_rgba32f_offscreen(width, height);
    py::object state = gpu_attr("state");
    py::object blend = state.attr("blend_get")();
    return qm::finally(
        [&] {
            return qm::finally(
                [&] {
                    state.attr("blend_set")("NONE");
                    py::dict samplers;
                    samplers["image"] = texture_for_image(image);
                    pass_draw(kPreviewPass, off, qm::glsl::opaque_copy_frag, samplers, py::dict(), py::dict());
                    return read_offscreen(off, width, height);
                },
                [&] { state.attr("blend_set")(blend); });
        },
        [&] { off.attr("free")(); });
}

void prune() {
    py::object dispose = import_attr("quillmere2.gpu.offscreen", "dispose");
    py::object live = import_attr("quillmere2.gpu.offscreen", "live_owners")();
    py::set images;
    for (py::handle image : import_attr("bpy", "data").attr("images")) images.add(image.attr("session_uid"));

    py::dict table = cache();
    for (py::handle key : py::list(table.attr("keys")())) {
        py::tuple parts = qm::table_entry(key, 4, "opaque_feed's cache keys");
        if (live.contains(parts[0]) && images.contains(parts[1])) continue;
        dispose(table.attr("pop")(key));
    }

    // Least recently used first, until the copies fit the budget and count.
    // The copies were made with image sizes, so their sizes multiply without
    // overflow.
    auto bytes = [](py::handle off) {
        return qm::whole_number(off.attr("width"), "A cached copy's width", 0, qm::kMaxPixelSide) *
               qm::whole_number(off.attr("height"), "A cached copy's height", 0, qm::kMaxPixelSide) * kBytesPerTexel;
    };
    std::int64_t total = 0;
    for (auto item : table) total += bytes(item.second);
    while (total > kBudgetBytes || py::len(table) > static_cast<std::size_t>(kMaxEntries)) {
        py::object key = py::reinterpret_borrow<py::object>((*table.begin()).first);
        py::object off = table.attr("pop")(key);
        total -= bytes(off);
        dispose(off);
    }
}

void clear() {
    py::dict table = cache();
    for (auto item : table) {
        try {
            item.second.attr("free")();
        } catch (py::error_already_set& e) {
            if (!qm::error_is(e, {PyExc_RuntimeError, PyExc_ReferenceError})) throw;
        }
    }
    table.clear();
    if (!qm::global("_shader").is_none()) qm::unbind_shader();
    qm::set_global("_shader", py::none());
    qm::set_global("_batch", py::none());
}

void fill(py::module_& m) {
    py::module_::import("bpy");
    py::module_::import("gpu");
    import_attr("gpu_extras.batch", "batch_for_shader");

    g_cache = qm::keep(py::dict());
    m.attr("_cache") = g_cache;
    m.attr("_shader") = py::none();
    m.attr("_batch") = py::none();

    m.def("opaque_resource", &opaque_resource, py::arg("image"),
          "The image's colour with alpha 1 as a GPU texture, drawn afresh into a cached offscreen.");
    m.def("preview_pixels", &preview_pixels, py::arg("image"), py::arg("limit") = 512,
          "A small opaque copy of the image, its long side at most `limit`, read back as pixels.");
    m.def("prune", &prune, "Drop copies of closed windows and deleted images, then trim to the budget.");
    m.def("clear", &clear, "Free every copy and forget the copy program.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
