// Reading a result image straight from its GPU texture: one full-target pass
// draws the texture into a pooled float offscreen of its size, turning
// premultiplied colour into straight colour where the image holds
// premultiplied colour, and the offscreen is read back. Asked only when the
// GPU may be used; a refusal sends the capture to the OpenEXR file instead.
#include "output_grab.hpp"
#include "output_grab_glsl.hpp"

#include "qm_gpu.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"

#include <algorithm>

namespace qm::output_grab {

namespace {

py::handle g_too_large;

py::object import(const char* module, const char* name) { return qm::import_name(module, name); }

// The result-capture program and its quad, built on first use and kept. The
// shader is stored as soon as it is built; a batch that failed to build is
// built again on the next call, without building the shader again.
std::pair<py::object, py::object> capture_program(const py::object& gpu) {
    py::object shader = global("_shader");
    if (shader.is_none()) {
        qm::QuadPassInfo pass = qm::quad_pass_info("qm_result_capture", "FragColor");
        pass.info.attr("sampler")(0, "FLOAT_2D", "source");
        pass.info.attr("push_constant")("INT", "premult");
        pass.info.attr("vertex_source")(glsl::capture_vert);
        pass.info.attr("fragment_source")(glsl::capture_frag);
        shader = gpu.attr("shader").attr("create_from_info")(pass.info);
        set_global("_shader", shader);
    }
    py::object batch = global("_batch");
    if (batch.is_none()) {
        batch = qm::quad_batch(shader);
        set_global("_batch", batch);
    }
    return {shader, batch};
}

}  // namespace

void make_too_large_texture_error() {
    PyObject* type = PyErr_NewExceptionWithDoc(
        "quillmere2.core.output_grab.CaptureTooLarge",
        "A GPU result texture over the capture memory budget; not answered by another capture path.",
        PyExc_RuntimeError, nullptr);
    if (type == nullptr) throw py::error_already_set();
    g_too_large = type;  // kept for the life of the process
}

py::handle too_large_texture_error() { return g_too_large; }

py::object gpu_pixels(py::object image) {
    if (!truthy(import("quillmere2.core.gpu_lockout", "gpu_allowed")())) refuse(kGpuRefused);
    py::object gpu = py::module_::import("gpu");
    py::object acquire = import("quillmere2.gpu.offscreen", "acquire_offscreen");
    py::object read = import("quillmere2.gpu.offscreen", "read_offscreen");
    py::object release = import("quillmere2.gpu.offscreen", "release_offscreen");

    py::object texture = gpu.attr("texture").attr("from_image")(image);
    const long long width = qm::image_side(texture.attr("width"), "The GPU texture width");
    const long long height = qm::image_side(texture.attr("height"), "The GPU texture height");
    if (std::min(width, height) < 4) refuse(kGpuEmpty);
    // The texture's own size is checked before any buffer is taken: an image
    // without a loaded buffer may declare no size at all.
    if (qm::over_capture_budget(width, height, import("quillmere2.psd.worker", "memory_budget"))) {
        PyErr_SetString(g_too_large.ptr(), kTooLarge);
        throw py::error_already_set();
    }
    const auto [shader, batch] = capture_program(gpu);
    const int premult = holds_premultiplied(image) ? 1 : 0;

    const py::int_ w(width), h(height);
    py::object off = acquire(w, h);
    return qm::finally(
        [&] {
            return qm::with_saved_gpu_state([&] {
                py::object state = gpu.attr("state");
                state.attr("blend_set")("NONE");
                state.attr("depth_test_set")("NONE");
                qm::with_block(off.attr("bind")(), [&] {
                    state.attr("viewport_set")(0, 0, w, h);
                    state.attr("scissor_set")(0, 0, w, h);
                    shader.attr("bind")();
                    shader.attr("uniform_sampler")("source", texture);
                    shader.attr("uniform_int")("premult", premult);
                    batch.attr("draw")(shader);
                });
                return read(off, w, h);
            });
        },
        [&] { release(off, w, h); });
}

}  // namespace qm::output_grab
