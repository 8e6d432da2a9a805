// Saving a render result through the scene that owns it. The scene's output
// settings are switched to uncompressed 32-bit float RGBA OpenEXR (single
// layer or multilayer) for the length of one save, a chosen render slot is
// made active, and both are put back afterwards, also when the save fails.
//
// At import the module binds the host API `bpy` and the standard library's
// context-manager decorator; it imports no other module of the package.
#include "qm_generator.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using qm::equal;
using qm::truthy;

// The image-settings fields that a save changes, in the order they are put
// back: the media type and format first, since the host brings the other
// fields into the range of a new format when those change.
constexpr std::array<const char*, 6> kFields = {"media_type", "file_format", "color_mode",
                                                "color_depth", "exr_codec", "views_format"};

constexpr const char* kImageUnavailable = "The source image is unavailable";
constexpr const char* kSlotUnavailable = "The selected render slot is unavailable";

[[noreturn]] void refuse(const char* sentence) { throw std::runtime_error(sentence); }

// "The source scene is unavailable: " and the name, kept as text the host
// can show: characters that cannot be encoded (lone surrogates) are written
// as escapes.
[[noreturn]] void refuse_scene(const py::handle& name) {
    py::object shown = py::reinterpret_borrow<py::object>(name);
    if (!qm::utf8_of(name))
        shown = name.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
    py::object message = py::str("The source scene is unavailable: ") + py::str(shown);
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

py::object resolve_scene(py::object scene) {
    if (PyUnicode_Check(scene.ptr())) {
        // A name that cannot be encoded names no scene and is never handed to
        // the host, which could not encode it either.
        py::object found = qm::utf8_of(scene) ? qm::global("bpy").attr("data").attr("scenes").attr("get")(scene)
                                              : py::object(py::none());
        if (found.is_none()) refuse_scene(scene);
        return found;
    }
    if (!scene.is_none()) return scene;
    return qm::global("bpy").attr("context").attr("scene");
}

// The body of `exr_settings`: switches the owning scene's image settings on
// entering and puts back what it read on every way out.
class ExrSettings : public qm::OneShotGenerator {
public:
    ExrSettings(py::object scene, py::object multilayer) : scene_(std::move(scene)), multilayer_(std::move(multilayer)) {}

protected:
    py::object enter() override {
        py::object owner = resolve_scene(scene_);
        py::object render = owner.attr("render");
        settings_ = render.attr("image_settings");
        for (const char* field : kFields) {
            try {
                saved_.emplace_back(field, settings_.attr(field));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // a field that cannot be read is not there
            }
        }
        try {
            const bool multilayer = truthy(multilayer_);
            if (qm::has_attr(settings_, "media_type"))
                settings_.attr("media_type") = multilayer ? "MULTI_LAYER_IMAGE" : "IMAGE";
            settings_.attr("file_format") = multilayer ? "OPEN_EXR_MULTILAYER" : "OPEN_EXR";
            settings_.attr("color_mode") = "RGBA";
            settings_.attr("color_depth") = "32";
            settings_.attr("exr_codec") = "NONE";
            if (multilayer) {
                if (truthy(render.attr("use_multiview"))) settings_.attr("views_format") = "MULTIVIEW";
            } else if (truthy(qm::attr_or(render, "use_multiview", py::bool_(false)))) {
                // A single-layer file holds one view: each view goes to a file
                // of its own rather than into an encoded stereo image.
                settings_.attr("views_format") = "INDIVIDUAL";
            }
        } catch (...) {
            leave();
            throw;
        }
        return owner;
    }

    // Puts back every field that was read, in the order of kFields. A value
    // the host refuses now (TypeError, ValueError) is reported and skipped,
    // so the other fields still come back; any other error ends the restore.
    void leave() override {
        for (const auto& [field, value] : saved_) {
            try {
                settings_.attr(field) = value;
            } catch (py::error_already_set& e) {
                if (!qm::error_is(e, {PyExc_TypeError, PyExc_ValueError})) throw;
                qm::report_failure(std::string("could not restore the output setting ") + field + ":", e);
            }
        }
    }

private:
    py::object scene_, multilayer_;
    py::object settings_;
    std::vector<std::pair<const char*, py::object>> saved_;
};

void save_result(py::object image, py::object path, py::object scene, py::object slot, py::object multilayer) {
    if (image.is_none()) refuse(kImageUnavailable);
    py::object slots;
    py::object previous = py::none();
    if (equal(image.attr("type"), py::str("RENDER_RESULT"))) {
        slots = image.attr("render_slots");
        previous = slots.attr("active_index");
    }
    qm::finally(
        [&] {
            if (!slot.is_none() && !previous.is_none()) {
                if (!qm::render_slot_index(slot, static_cast<long long>(py::len(slots)))) refuse(kSlotUnavailable);
                slots.attr("active_index") = slot;
            }
            qm::with_block(qm::global("exr_settings")(scene, multilayer), [&](const py::object& owner) {
                image.attr("save_render")(py::str(path), py::arg("scene") = owner);
            });
        },
        [&] {
            if (!previous.is_none()) slots.attr("active_index") = previous;
        });
}

void fill(py::module_& m) {
    m.attr("bpy") = py::module_::import("bpy");
    m.attr("contextmanager") = qm::import_name("contextlib", "contextmanager");
    py::tuple fields(kFields.size());
    for (std::size_t i = 0; i < kFields.size(); ++i) fields[i] = py::str(kFields[i]);
    m.attr("_FIELDS") = fields;

    m.def("resolve_scene", &resolve_scene, py::arg("scene") = py::none(),
          "The scene a save goes through: the one of that name, the one given, or the context's scene.");

    qm::bind_one_shot_generator<ExrSettings>(m, "_ExrSettings");
    auto body = py::cpp_function(
        [](py::object scene, py::object multilayer) { return ExrSettings(std::move(scene), std::move(multilayer)); },
        py::name("exr_settings"), py::arg("scene") = py::none(), py::arg("multilayer") = false,
        "Switch the owning scene's output to 32-bit float RGBA OpenEXR for the block; yield the scene.");
    m.attr("exr_settings") = qm::global("contextmanager")(body);

    m.def("save_result", &save_result, py::arg("image"), py::arg("path"), py::arg("scene") = py::none(),
          py::arg("slot") = py::none(), py::arg("multilayer") = false,
          "Save a result image as OpenEXR through its owning scene, restoring its output settings and active slot.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
