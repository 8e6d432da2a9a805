// Render-slot pass files: one render slot saved as a multilayer OpenEXR file
// into a directory its caller owns, and the catalog of the passes in such a
// file, named as the host knows them (view layer, pass, view).
//
// What the layered-file reader answers is outside input: the part catalog is
// checked record by record (sizes, window corners, channel names) before any
// of it is used.
#include "binding.hpp"

#include "pass_kernels.hpp"
#include "qm_array.hpp"
#include "qm_py.hpp"
#include "qm_render.hpp"

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace qm::pass_binding {

using namespace pybind11::literals;
using qm::truthy;

namespace {

// Text of a part record as UTF-8; ValueError for anything else.
std::string record_text(py::handle value, const char* what) {
    std::optional<std::string> text = qm::utf8_of(value);
    if (!text) throw py::value_error(std::string(what) + " must be text that encodes as UTF-8");
    return *text;
}

// The names of the scene's view layers and of its enabled render views, both
// longest first; none without a scene. A name that does not encode names
// nothing in a file and is left out.
struct SceneNames {
    std::vector<std::string> layers, views;
};

SceneNames scene_names(const py::object& scene) {
    SceneNames names;
    if (scene.is_none()) return names;
    // Held while walked: a range over a chain of attribute reads would
    // outlive the objects the chain made.
    const py::object layers = scene.attr("view_layers");
    const py::object views = scene.attr("render").attr("views");
    for (py::handle layer : layers)
        if (auto name = qm::utf8_of(layer.attr("name"))) names.layers.push_back(*name);
    for (py::handle view : views)
        if (truthy(view.attr("use")))
            if (auto name = qm::utf8_of(view.attr("name"))) names.views.push_back(*name);
    names.layers = passes::longest_first(std::move(names.layers));
    names.views = passes::longest_first(std::move(names.views));
    return names;
}

}  // namespace

long long pass_side(py::handle value, const char* what) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::value_error(std::string(what) + " must be a whole number, not " + type_name(value));
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return qm::kCaptureSideLimit + 1;
    if (overflow < 0 || n < 1)
        throw py::value_error(std::string(what) + " must be a whole number from 1, not " + std::string(py::str(index)));
    return n;
}

void check_pass_budget(long long width, long long height, py::handle memory_budget) {
    if (qm::over_capture_budget(width, height, memory_budget)) refuse(kPassTooLarge);
}

std::pair<long long, long long> window_pair(py::handle value, const char* what) {
    std::vector<py::object> items = qm::unpack(value, 2, what);
    return {qm::whole_number(items[0], what, INT32_MIN, INT32_MAX),
            qm::whole_number(items[1], what, INT32_MIN, INT32_MAX)};
}

py::str render_file(py::object image, py::object slot, py::object directory, py::object scene) {
    py::object save_result = qm::import_name("quillmere2.core.scene_grab", "save_result");
    // The slot goes into the file name: only a whole number, written in
    // decimal digits, so that no name can leave the directory.
    if (PyBool_Check(slot.ptr()) || !PyIndex_Check(slot.ptr()))
        throw py::type_error("A render slot must be a whole number, not " + type_name(slot));
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(slot.ptr()));
    if (!index) throw py::error_already_set();
    py::str name = py::str("slot-{}-{}.exr").format(index, global("uuid4")().attr("hex"));
    py::object os_path = global("os").attr("path");
    py::str path = py::str(os_path.attr("join")(directory, name));
    save_result(image, path, scene, index, "multilayer"_a = true);
    if (!truthy(os_path.attr("isfile")(path))) refuse(kNoRenderData);
    return path;
}

py::list catalog(py::object path, py::object scene) {
    py::object reader = qm::import_name("quillmere2.psd", "native")();
    py::object parts = global("json").attr("loads")(reader.attr("exr_catalog")(path));
    py::object memory_budget = qm::import_name("quillmere2.psd.worker", "memory_budget");
    if (!PyList_Check(parts.ptr())) throw py::value_error("The OpenEXR part catalog must be a list of part records");

    std::optional<SceneNames> names;  // read when the first group needs them
    py::list specs;
    const py::list records = parts;
    for (std::size_t part_index = 0; part_index < records.size(); ++part_index) {
        py::object item = records[part_index];
        if (!PyDict_Check(item.ptr())) throw py::value_error("An OpenEXR part record must be an object");
        const py::dict record = item;
        py::object width = record[py::str("width")];
        py::object height = record[py::str("height")];
        const long long w = pass_side(width, "An OpenEXR part's width");
        const long long h = pass_side(height, "An OpenEXR part's height");
        check_pass_budget(w, h, memory_budget);

        py::object channel_list = record[py::str("channels")];
        if (!PyList_Check(channel_list.ptr()))
            throw py::value_error("An OpenEXR part's channels must be a list of names");
        const py::tuple channels = py::tuple(channel_list);  // the names as they are now
        std::vector<std::string> channel_names;
        channel_names.reserve(channels.size());
        for (py::handle channel : channels) channel_names.push_back(record_text(channel, "An OpenEXR channel name"));
        py::object part_name = record[py::str("name")];
        const std::string part = record_text(part_name, "An OpenEXR part's name");

        // The windows as given (two whole numbers each), else the defaults.
        auto window = [&](const char* key, const char* what, long long x, long long y) {
            py::object value = field(record, key);
            return value ? window_pair(value, what) : std::make_pair(x, y);
        };
        const auto origin = window("origin", "An OpenEXR part's origin", 0, 0);
        const auto display_origin = window("display_origin", "An OpenEXR part's display origin", 0, 0);
        const auto display_size = window("display_size", "An OpenEXR part's display size",
                                         w, h);
        auto as_list = [](const std::pair<long long, long long>& pair) {
            return py::list(py::make_tuple(pair.first, pair.second));
        };

        for (const passes::ChannelGroup& group : passes::channel_groups(channel_names)) {
            if (!names) names = scene_names(scene);
            const passes::PassName named = passes::name_pass(group.prefix, part, names->layers, names->views);
            py::list selected;
            for (std::ptrdiff_t channel : passes::pass_channels(group))
                selected.append(channel < 0 ? py::object(py::str(passes::kMissing))
                                            : py::object(channels[static_cast<std::size_t>(channel)]));
            py::dict spec;
            spec["part_index"] = py::int_(part_index);
            spec["origin"] = as_list(origin);
            spec["display_origin"] = as_list(display_origin);
            spec["display_size"] = as_list(display_size);
            spec["part"] = part_name;
            spec["channels"] = selected;
            spec["view_layer"] = py::str(named.view_layer);
            spec["pass"] = py::str(named.pass);
            spec["view"] = py::str(named.view);
            spec["width"] = width;
            spec["height"] = height;
            spec["data"] = py::bool_(passes::pass_is_data(group, named.pass));
            specs.append(spec);
        }
    }
    return specs;
}

}  // namespace qm::pass_binding
