// GPU state that every pass saves before it changes it and restores after it,
// on every way out, as the host expects of add-on drawing code.
#pragma once

#include "qm_py.hpp"

#include <utility>

namespace qm {

struct SavedGpuState {
    py::object blend, depth_test, viewport, scissor;
};

// Saves blend mode, depth test, viewport and scissor box, in this order.
inline SavedGpuState save_gpu_state() {
    py::object state = import_attr("gpu", "state");
    return {state.attr("blend_get")(), state.attr("depth_test_get")(),
            state.attr("viewport_get")(), state.attr("scissor_get")()};
}

// Restores viewport, scissor box, depth test and blend mode, in this order.
inline void restore_gpu_state(const SavedGpuState& saved) {
    py::object state = import_attr("gpu", "state");
    state.attr("viewport_set")(*saved.viewport);
    state.attr("scissor_set")(*saved.scissor);
    state.attr("depth_test_set")(saved.depth_test);
    state.attr("blend_set")(saved.blend);
}

// Unbinds the host's bound shader. Called before a module drops shaders it
// made: one of them may still be bound (after a draw, or a uniform setter,
// which binds), and a host that frees a bound shader keeps using it and
// crashes at the next shader bind (Blender 5).
inline void unbind_shader() { import_attr("gpu", "shader").attr("unbind")(); }

// Runs `body` with the GPU state saved before and restored after it, also
// when `body` raises (the restore then runs before the error propagates).
template <class Body>
auto with_saved_gpu_state(Body&& body) -> decltype(body()) {
    SavedGpuState saved = save_gpu_state();
    return finally(std::forward<Body>(body), [&] { restore_gpu_state(saved); });
}

// A new host offscreen of w by h pixels in `format`, the framebuffer bound
// before (a caller's, such as the region being drawn) bound again after, with
// its viewport, scissor box, blend mode and depth test. The host binds its
// window's framebuffer whenever it makes an offscreen: the bound framebuffer
// is pushed on the host's framebuffer stack first (by entering its bind
// block), and popped and bound again by the new offscreen's unbind.
inline py::object new_offscreen(py::handle w, py::handle h, const char* format) {
    py::object gpu = py::module_::import("gpu");
    const SavedGpuState saved = save_gpu_state();
    py::object caller = gpu.attr("state").attr("active_framebuffer_get")().attr("bind")();
    py::object enter = special_method(caller, "__enter__");
    py::object exit = special_method(caller, "__exit__");
    if (!enter || !exit) throw py::type_error("A framebuffer's bind() must give a context manager");
    enter();
    py::object off;
    try {
        off = gpu.attr("types").attr("GPUOffScreen")(w, h, py::arg("format") = format);
    } catch (...) {
        try {
            exit(py::none(), py::none(), py::none());
            restore_gpu_state(saved);
        } catch (...) {
            // The offscreen's error is the one to report.
        }
        throw;
    }
    finally([&] { off.attr("unbind")(py::arg("restore") = true); }, [&] { restore_gpu_state(saved); });
    return off;
}

// A new host offscreen of w by h pixels in the format "RGBA32F", the system's
// offscreen buffer; the bound framebuffer and its state are kept.
inline py::object new_rgba32f_offscreen(py::handle w, py::handle h) { return new_offscreen(w, h, "RGBA32F"); }

// The create-info of a full-screen quad pass: vertex input VEC2 `pos` in
// slot 0, the stage interface `interface` carrying a smooth VEC2 `uv`, and one
// VEC4 fragment output `output` in slot 0. Callers add samplers and sources.
// The interface is returned too: it must outlive the program's build.
struct QuadPassInfo {
    py::object info, interface;
};

inline QuadPassInfo quad_pass_info(const char* interface, const char* output) {
    py::object types = import_attr("gpu", "types");
    py::object iface = types.attr("GPUStageInterfaceInfo")(interface);
    iface.attr("smooth")("VEC2", "uv");
    py::object info = types.attr("GPUShaderCreateInfo")();
    info.attr("vertex_in")(0, "VEC2", "pos");
    info.attr("vertex_out")(iface);
    info.attr("fragment_out")(0, "VEC4", output);
    return {info, iface};
}

// The batch of the full-screen quad for `shader`: attribute `pos` at
// (-1, -1), (1, -1), (-1, 1), (1, 1), drawn as a triangle strip, so `uv` runs
// from (0, 0) at the lower left to (1, 1) at the upper right. A batch's vertex
// format comes from its program, so every program gets its own.
inline py::object quad_batch(py::handle shader) {
    py::list corners;
    for (auto [x, y] : {std::pair{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}) corners.append(py::make_tuple(x, y));
    py::dict content;
    content["pos"] = corners;
    return import_attr("gpu_extras.batch", "batch_for_shader")(shader, "TRI_STRIP", content);
}

}  // namespace qm

namespace qm {

// Runs `body` with the blend mode and depth test of `state` (the host's
// `gpu.state`) set to `blend` and `depth_test`. The modes read before are put
// back on every way out, blend mode first, also when setting them or `body`
// raises.
template <class Body>
auto with_blend_and_depth(py::handle state, const char* blend, const char* depth_test, Body&& body)
    -> decltype(body()) {
    py::object saved_blend = state.attr("blend_get")();
    py::object saved_depth_test = state.attr("depth_test_get")();
    return finally(
        [&] {
            state.attr("blend_set")(blend);
            state.attr("depth_test_set")(depth_test);
            return body();
        },
        [&] {
            state.attr("blend_set")(saved_blend);
            state.attr("depth_test_set")(saved_depth_test);
        });
}

}  // namespace qm
