// Moving an offscreen's content to where it is needed: back to the CPU as a
// pixel array (as is, or premultiplied by a GPU pass), or into a host image's
// own GPU texture without any readback.
#include "offscreen.hpp"
#include "offscreen_glsl.hpp"
#include "qm_array.hpp"
#include "qm_gpu.hpp"
#include "qm_module.hpp"

#include <string>
#include <utility>

namespace qm::offscreen {

namespace {

py::object gpu_attr(const char* name) { return import_attr("gpu", name); }

// Reads the bound framebuffer's colour and returns it as a float32
// (h, w, 4) view over the host buffer, row 0 at the bottom.
py::object read_bound(py::object w, py::object h) {
    py::object framebuffer = gpu_attr("state").attr("active_framebuffer_get")();
    return framebuffer.attr("read_color")(0, 0, w, h, 4, 0, "FLOAT");
}

py::object as_pixels(py::object buffer, py::object w, py::object h) {
    buffer.attr("dimensions") = w * h * py::int_(4);
    py::object np = py::module_::import("numpy");
    return np.attr("asarray")(buffer, py::arg("dtype") = np.attr("float32")).attr("reshape")(h, w, 4);
}

// Draws `off` premultiplied over the bound framebuffer of `width` x
// `height` pixels, blending and depth test off: texel for texel at the same
// size, interpolated bilinearly at another.
void draw_premultiplied(py::handle shader, py::handle batch, py::handle off, py::handle width, py::handle height) {
    shader.attr("bind")();
    shader.attr("uniform_sampler")("source", off.attr("texture_color"));
    shader.attr("uniform_int")("target_size", py::make_tuple(width, height));
    batch.attr("draw")(shader);
}

}  // namespace

py::object read_offscreen(py::object off, py::object width, py::object height) {
    const std::pair<py::int_, py::int_> size = checked_size(width, height, "read_offscreen");
    const py::int_ w = size.first, h = size.second;
    py::object buffer = with_block(off.attr("bind")(), [&] { return read_bound(w, h); });
    return as_pixels(buffer, w, h);
}

// The program and its batch are cached together: a build that fails part way
// caches nothing, so the next call builds both again.
py::tuple publish_program() {
    py::object shader = global("_publish_shader");
    py::object batch = global("_publish_batch");
    if (shader.is_none() || batch.is_none()) {
        QuadPassInfo pass = quad_pass_info("qm_publish_uv", "result");
        pass.info.attr("sampler")(0, "FLOAT_2D", "source");
        pass.info.attr("push_constant")("IVEC2", "target_size");
        pass.info.attr("vertex_source")(glsl::publish_vert);
        pass.info.attr("fragment_source")(glsl::publish_frag);
        shader = gpu_attr("shader").attr("create_from_info")(pass.info);
        batch = quad_batch(shader);
        set_global("_publish_shader", shader);
        set_global("_publish_batch", batch);
    }
    return py::make_tuple(shader, batch);
}

void publish_texture(py::object off, py::object image) {
    py::tuple program = publish_program();
    py::object texture = gpu_attr("texture").attr("from_image")(image);
    py::object target = gpu_attr("types").attr("GPUFrameBuffer")(py::arg("color_slots") = texture);
    with_saved_gpu_state([&] {
        with_block(target.attr("bind")(), [&] {
            py::object state = gpu_attr("state");
            py::object width = texture.attr("width"), height = texture.attr("height");
            state.attr("viewport_set")(0, 0, width, height);
            state.attr("scissor_set")(0, 0, width, height);
            state.attr("blend_set")("NONE");
            state.attr("depth_test_set")("NONE");
            draw_premultiplied(program[0], program[1], off, width, height);
        });
    });
}

py::object read_premultiplied(py::object off, py::object width, py::object height) {
    const std::pair<py::int_, py::int_> size = checked_size(width, height, "read_premultiplied");
    const py::int_ w = size.first, h = size.second;
    py::tuple program = publish_program();
    py::object target = acquire_offscreen(w, h);
    py::object buffer = finally(
        [&] {
            return with_saved_gpu_state([&] {
                py::object state = gpu_attr("state");
                state.attr("blend_set")("NONE");
                state.attr("depth_test_set")("NONE");
                return with_block(target.attr("bind")(), [&] {
                    state.attr("viewport_set")(0, 0, w, h);
                    state.attr("scissor_set")(0, 0, w, h);
                    draw_premultiplied(program[0], program[1], off, w, h);
                    return read_bound(w, h);
                });
            });
        },
        [&] { release_offscreen(target, w, h); });
    // The array views the readback buffer, not the pooled offscreen, so the
    // offscreen may go back to the pool before the caller uses the pixels.
    return as_pixels(buffer, w, h);
}

}  // namespace qm::offscreen
