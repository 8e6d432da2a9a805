// GPU state that every pass saves before it changes it and restores after it,
// on every way out, as the host expects of add-on drawing code.
#pragma once

#include "qm_py.hpp"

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

// Runs `body` with the GPU state saved before and restored after it, also
// when `body` raises (the restore then runs before the error propagates).
template <class Body>
auto with_saved_gpu_state(Body&& body) -> decltype(body()) {
    SavedGpuState saved = save_gpu_state();
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            restore_gpu_state(saved);
        } else {
            auto result = body();
            restore_gpu_state(saved);
            return result;
        }
    } catch (...) {
        restore_gpu_state(saved);
        throw;
    }
}

}  // namespace qm
