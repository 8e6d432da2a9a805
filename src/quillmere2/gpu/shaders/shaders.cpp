// The drawing programs of the add-on: layer composite, brush dab stamp, stroke
// merge, adjustment and the checkerboard display blit. Their GLSL texts are
// module constants; every resource is declared through the host's shader
// create-info. Each program is built on first use (a GPU context must be
// active then) and kept for the life of the process.
//
// Cache rule: a program and the quad batch made for it are stored together or
// not at all. A build that fails part-way stores nothing, the host's exception
// goes to the caller unchanged, and the next call builds again.
#include "programs.hpp"
#include "qm_module.hpp"
#include "qm_gpu.hpp"
#include "qm_py.hpp"
#include "shaders_glsl.hpp"

#include <pybind11/stl.h>

#include <string>

namespace {

namespace py = pybind11;
using namespace qm::shaders;
py::handle g_gpu;                // host module `gpu`

// Declares one program through the host's create-info and builds it.
py::object build_program(const ProgramDecl& decl, py::handle vertex_source,
                         py::handle fragment_source) {
    py::object types = g_gpu.attr("types");
    py::object info = types.attr("GPUShaderCreateInfo")();
    py::object interface = py::none();  // kept alive until the program is built
    if (decl.interface != nullptr) {
        interface = types.attr("GPUStageInterfaceInfo")(decl.interface);
        interface.attr("smooth")("VEC2", "uv");
        info.attr("vertex_out")(interface);
    }
    for (const Slot& in : decl.vertex_in) info.attr("vertex_in")(in.slot, in.type, in.name);
    info.attr("fragment_out")(0, "VEC4", "FragColor");
    if (decl.stamp_block) {
        info.attr("typedef_source")(kStampTypedef);
        info.attr("uniform_buf")(0, kStampType, kStampBlock);
    }
    for (const Slot& s : decl.samplers) info.attr("sampler")(s.slot, s.type, s.name);
    for (const PushConstant& pc : decl.push_constants) info.attr("push_constant")(pc.type, pc.name);
    info.attr("vertex_source")(vertex_source);
    info.attr("fragment_source")(fragment_source);
    return g_gpu.attr("shader").attr("create_from_info")(info);
}

py::object make_composite_shader() {
    return build_program(kComposite, qm::global("_VERT"), qm::global("_FRAG_COMPOSITE"));
}

py::object make_dab_shader() {
    return build_program(kDab, py::str(qm::glsl::dab_vert), qm::global("_FRAG_DAB"));
}

py::object make_adjust_shader() {
    return build_program(kAdjust, qm::global("_VERT"), qm::global("_FRAG_ADJUST"));
}

bool any_none(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (qm::global(name).is_none()) return true;
    return false;
}

py::tuple get_adjust_shader() {
    if (any_none({"_adjust_shader", "_adjust_batch"})) {
        py::object shader = make_adjust_shader();
        py::object batch = qm::quad_batch(shader);
        qm::set_global("_adjust_shader", shader);
        qm::set_global("_adjust_batch", batch);
    }
    return py::make_tuple(qm::global("_adjust_shader"), qm::global("_adjust_batch"));
}

py::tuple get_merge_shader() {
    if (any_none({"_merge_shader", "_merge_batch"})) {
        py::object shader = build_program(kMerge, qm::global("_VERT"), qm::global("_FRAG_MERGE"));
        py::object batch = qm::quad_batch(shader);
        qm::set_global("_merge_shader", shader);
        qm::set_global("_merge_batch", batch);
    }
    return py::make_tuple(qm::global("_merge_shader"), qm::global("_merge_batch"));
}

py::tuple get_shaders() {
    if (any_none({"_composite_shader", "_dab_shader", "_quad_batch"})) {
        py::object composite = make_composite_shader();
        py::object dab = make_dab_shader();
        py::object batch = qm::quad_batch(composite);
        qm::set_global("_composite_shader", composite);
        qm::set_global("_dab_shader", dab);
        qm::set_global("_quad_batch", batch);
        // Warm the adjust and merge programs with the first build; each getter
        // stores its own pair, so a failure here is retried by that getter.
        get_adjust_shader();
        get_merge_shader();
    }
    return py::make_tuple(qm::global("_composite_shader"), qm::global("_dab_shader"), qm::global("_quad_batch"));
}

py::object get_display_shader() {
    if (qm::global("_display_shader").is_none()) {
        qm::set_global("_display_shader",
                   build_program(kDisplay, qm::global("_VERT_DISPLAY"), qm::global("_FRAG_DISPLAY")));
    }
    return qm::global("_display_shader");
}

void fill(py::module_& m) {
    g_gpu = qm::keep(py::module_::import("gpu"));
    qm::import_name("gpu_extras.batch", "batch_for_shader");
    py::object blur_function = qm::import_name("quillmere2.gpu.filters", "BLUR_FUNCTION");

    // Text constants, joined once from the values held at import.
    py::str color_space(qm::glsl::color_space);
    m.attr("_VERT") = py::str(qm::glsl::quad_vert);
    m.attr("_COLOR_SPACE") = color_space;
    m.attr("_FRAG_COMPOSITE") = color_space + py::str(qm::glsl::composite_frag);
    m.attr("_FRAG_DAB") = py::str(qm::glsl::dab_frag);
    m.attr("_FRAG_DISPLAY") = color_space + py::str(qm::glsl::display_frag);
    m.attr("_VERT_DISPLAY") = py::str(qm::glsl::display_vert);
    m.attr("_FRAG_ADJUST") = blur_function + py::str(qm::glsl::adjust_frag);
    m.attr("_FRAG_MERGE") = color_space + py::str(qm::glsl::merge_frag);

    for (const char* name : {"_composite_shader", "_dab_shader", "_quad_batch", "_display_shader",
                             "_adjust_shader", "_adjust_batch", "_merge_shader", "_merge_batch"})
        m.attr(name) = py::none();

    m.def("get_shaders", &get_shaders,
          "Build drawing shaders on first use while a GPU context is available.");
    m.def("get_display_shader", &get_display_shader, "Blit shader for the on-screen overlay.");
    m.def("get_adjust_shader", &get_adjust_shader,
          "Adjustment shader with its own quad batch: a batch's vertex format is derived from "
          "the program that built it, so batches are not safely shareable.");
    m.def("get_merge_shader", &get_merge_shader, "Stroke-merge shader with its own quad batch.");
    m.def("_make_composite_shader", &make_composite_shader,
          "Declare and build a new layer composite program.");
    m.def("_make_dab_shader", &make_dab_shader, "Declare and build a new brush dab program.");
    m.def("_make_adjust_shader", &make_adjust_shader, "Declare and build a new adjustment program.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
