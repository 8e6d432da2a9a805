// quillmere2.gpu.offscreen: the system's RGBA32F offscreen buffers, pooled per
// window, read back and published into host image textures.
#include "offscreen.hpp"
#include "qm_module.hpp"

namespace {

namespace py = pybind11;
using namespace qm::offscreen;

void fill(py::module_& m) {
    // The host modules load with this module, so it imports only inside the host.
    py::module_::import("bpy");
    py::module_::import("gpu");
    py::module_::import("numpy");
    py::module_::import("gpu_extras.batch");

    // These handles and the module attributes set below name the same dicts, so changes made from
    // Python reach the pool; rebinding an attribute would not.
    tables.owners = qm::keep(py::dict());
    tables.pool = qm::keep(py::dict());
    tables.pairs = qm::keep(py::dict());
    m.attr("_owners") = tables.owners;
    m.attr("_offscreen_pool") = tables.pool;
    m.attr("_offscreens") = tables.pairs;
    // None in either slot makes `publish_program` build shader and batch together on its next
    // call.
    m.attr("_publish_shader") = py::none();
    m.attr("_publish_batch") = py::none();

    m.def("owner_key", &owner_key, "The owner key of the current window (0 without a window).");
    m.def("live_owners", &live_owners, "Owner keys of every open window, and 0.");
    m.def("dispose", [](py::object off) { dispose(off); }, py::arg("off"),
          "Forget a buffer's owner and free it.");
    m.def("acquire_offscreen", &acquire_offscreen, py::arg("w"), py::arg("h"),
          "Reuse an idle RGBA32F buffer of the requested size, or allocate one.");
    // The owner recorded at allocation decides the bucket, even when another window is current.
    // Idle buffers may total 256 MiB: four of 2048 x 2048 (64 MiB each) fit exactly, a fifth is
    // freed.
    m.def("release_offscreen", &release_offscreen, py::arg("off"), py::arg("w"), py::arg("h"),
          "Hand a buffer back to the pool of its window, or free it.");
    // The cache keeps the pair, so callers must not release it; a later call for another size may
    // evict and free it, though the pair just requested always survives.
    m.def("get_offscreens", &get_offscreens, py::arg("w"), py::arg("h"),
          "The current window's cached pair of buffers of this size.");
    m.def("prune_closed_windows", &prune_closed_windows, "Free the buffers of windows that have closed.");
    // Buffers still out on loan are not freed, but their owner is forgotten, so a later release
    // files them under the window then current.
    m.def("clear", &clear, "Free every idle and cached buffer.");

    m.def("read_offscreen", &read_offscreen, py::arg("off"), py::arg("w"), py::arg("h"),
          "Read an offscreen back to an (h, w, 4) float32 array.");
    m.def("_publish_program", &publish_program, "The publish shader and its quad batch, built once.");
    m.def("publish_texture", &publish_texture, py::arg("off"), py::arg("image"),
          "GPU-only transfer to the native image renderer, beneath UVs and gizmos.");
    m.def("read_premultiplied", &read_premultiplied, py::arg("off"), py::arg("w"), py::arg("h"),
          "Convert display alpha on the GPU before the required Image readback.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
