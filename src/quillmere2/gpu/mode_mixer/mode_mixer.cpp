// quillmere2.gpu.mode_mixer: the blend-mode vocabulary of layer effects and
// the GLSL library that every style pass is compiled with. Passes never send
// a mode name to the GPU: callers look a name up in `IDS` (effect modes) or
// `HOST_IDS` (the host's layer modes) and send the id, on which `over`
// dispatches.
#include "qm_module.hpp"

#include "mode_mixer_glsl.hpp"

#include <string>

namespace {

namespace py = pybind11;

// Effect mode names; a name's position is its id in the GLSL library.
constexpr const char* kNames[] = {
    "Normal",     "Multiply",    "Screen",     "Overlay",    "SoftLight",    "HardLight", "LinearDodge",
    "Subtract",   "Difference",  "Darken",     "Lighten",    "ColorDodge",   "ColorBurn", "LinearBurn",
    "DarkerColor", "LighterColor", "VividLight", "LinearLight", "PinLight",   "HardMix",   "Exclusion",
    "Hue",        "Saturation",  "Color",      "Luminosity", "Divide",       "Dissolve",
};

// The host's layer blend modes, which share the formulas of ids 0 to 10.
constexpr const char* kHostNames[] = {
    "NORMAL", "MULTIPLY", "SCREEN", "OVERLAY", "SOFT_LIGHT", "HARD_LIGHT",
    "ADD",    "SUBTRACT", "DIFFERENCE", "DARKEN", "LIGHTEN",
};

void fill(py::module_& m) {
    constexpr std::size_t count = sizeof(kNames) / sizeof(kNames[0]);
    static_assert(count == 27, "27 effect blend modes");
    py::tuple names(count);
    py::dict ids;
    for (std::size_t i = 0; i < count; ++i) {
        names[i] = py::str(kNames[i]);
        ids[names[i]] = py::int_(i);
    }
    py::dict host_ids;
    for (std::size_t i = 0; i < sizeof(kHostNames) / sizeof(kHostNames[0]); ++i)
        host_ids[py::str(kHostNames[i])] = py::int_(i);

    m.attr("NAMES") = names;
    m.attr("IDS") = ids;
    m.attr("HOST_IDS") = host_ids;
    m.attr("GLSL") = py::str(std::string("\n") + qm::glsl::library);
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
