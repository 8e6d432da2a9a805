// May the GPU be used now? One answer for every caller that is about to touch
// the GPU, from two switches that outside code sets (a CPU-only mode of the
// current execution context and a process-wide rendering flag), the calling
// thread and the host's render-job state. The module never falls back, waits
// or retries: callers take their CPU path, retry later or draw nothing.
#include "qm_generator.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <utility>

namespace {

namespace py = pybind11;
using qm::truthy;
py::handle g_cpu_only;     // contextvars.ContextVar("quillmere_render_cpu_only")
py::handle g_bpy;          // host module
py::handle g_current_thread;
py::handle g_main_thread;

bool cpu_only_active() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(g_cpu_only.ptr(), nullptr, &value) < 0) throw py::error_already_set();
    auto held = py::reinterpret_steal<py::object>(value);
    return truthy(held);
}

// The four tests run in order and the first refusal ends the call; nothing is
// cached, so a change of any switch shows on the very next call.
bool gpu_allowed() {
    if (cpu_only_active()) return false;
    if (truthy(qm::this_module().attr("_rendering"))) return false;
    if (g_current_thread().ptr() != g_main_thread().ptr()) return false;
    return !truthy(g_bpy.attr("app").attr("is_job_running")("RENDER"));
}

void set_rendering(py::object value) {
    bool flag = truthy(value);  // a failing truth test leaves the flag unchanged
    qm::this_module().attr("_rendering") = py::bool_(flag);
}

// The one-shot generator behind `cpu_only()`: it switches the CPU-only mode on
// when first advanced and restores the previous value on every way out of the
// block (normal exit, an exception thrown in, or close).
class CpuOnlyBlock : public qm::OneShotGenerator {
public:
    CpuOnlyBlock() = default;
    CpuOnlyBlock(const CpuOnlyBlock&) = delete;
    CpuOnlyBlock& operator=(const CpuOnlyBlock&) = delete;
    CpuOnlyBlock(CpuOnlyBlock&& other) noexcept : qm::OneShotGenerator(other), token_(std::move(other.token_)) {}

    // A block entered and then dropped without being left (its manager
    // collected) restores the mode, as a generator closed by the collector
    // runs its finally clause; an error of the reset is reported as
    // unraisable, since nobody is there to receive it.
    ~CpuOnlyBlock() override {
        if (!token_) return;
        py::object token = std::move(token_);
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyContextVar_Reset(g_cpu_only.ptr(), token.ptr()) < 0) PyErr_WriteUnraisable(g_cpu_only.ptr());
        PyErr_Restore(type, value, traceback);
    }

protected:
    py::object enter() override {
        token_ = g_cpu_only.attr("set")(true);
        return py::none();
    }

    void leave() override {
        py::object token = std::move(token_);  // the mode is reset once, even if the reset fails
        g_cpu_only.attr("reset")(token);
    }

private:
    py::object token_;  // set while inside the block
};

void fill(py::module_& m) {
    g_bpy = qm::keep(py::module_::import("bpy"));
    auto threading = py::module_::import("threading");
    g_current_thread = qm::keep(threading.attr("current_thread"));
    g_main_thread = qm::keep(threading.attr("main_thread"));

    auto context_var = qm::import_attr("contextvars", "ContextVar");
    g_cpu_only = qm::keep(context_var("quillmere_render_cpu_only", py::arg("default") = false));
    m.attr("_cpu_only") = g_cpu_only;
    m.attr("_rendering") = false;

    m.def("set_rendering", &set_rendering, py::arg("value"),
          "Set the process-wide rendering flag to the truth value of `value`.");
    m.def("gpu_allowed", &gpu_allowed, "Whether GPU work may run now.");

    qm::bind_one_shot_generator<CpuOnlyBlock>(m, "_CpuOnlyBlock");
    auto block = py::cpp_function([]() { return CpuOnlyBlock(); }, py::name("cpu_only"),
                                  "Refuse the GPU for the duration of the block in this context.");
    m.attr("cpu_only") = qm::import_attr("contextlib", "contextmanager")(block);
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
