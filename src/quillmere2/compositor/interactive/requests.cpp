// Requests: a document shown in a window needs a new composite. A burst of
// requests keeps one record per (scene, document, window) in `_pending`,
// updated in place, whose "revision" counts the requests and whose
// "deadline" lies `_IDLE` after the latest one; the first request arms the
// module's host timer.
#include "interactive.hpp"

#include <vector>

namespace qm::live {

using namespace pybind11::literals;

void request(py::object context, py::object scene, py::object document) {
    // A refused GPU drops the request: nothing is recorded or composed.
    if (!gpu_allowed()) return;
    py::object window = qm::attr_or(context, "window", py::none());
    if (!qm::truthy(window)) window = bpy().attr("context").attr("window");
    if (window.is_none()) {
        // No window to preview in: the runner composes the document now.
        runner("gpu_composite")(context, "scene"_a = scene, "document"_a = document);
        return;
    }

    py::object uid = document.attr("uid");
    py::tuple key = py::make_tuple(scene.attr("as_pointer")(), uid, window.attr("as_pointer")());
    py::object table = pending();
    py::object entry = table.attr("get")(key);
    if (entry.is_none()) {
        py::dict made;
        made["scene"] = scene;
        made["uid"] = uid;
        made["window"] = window;
        made["revision"] = 0;
        made["drawn"] = -1;
        made["last_preview"] = 0.0;
        made["waiting"] = false;
        entry = made;
    }
    entry[py::str("revision")] = py::object(entry[py::str("revision")]) + py::int_(1);
    entry[py::str("deadline")] = monotonic() + py::float_(kIdle);
    table[key] = entry;

    // The runner's own deferred composite of this record is superseded.
    discard(runner("_pending"), key);

    py::object timers = bpy().attr("app").attr("timers");
    py::object tick = qm::global("_tick");
    if (!qm::truthy(timers.attr("is_registered")(tick))) timers.attr("register")(tick, "first_interval"_a = kFirstInterval);
}

void cancel(py::object scene, py::object document, py::object owner) {
    py::object scene_pointer = py::none(), uid = py::none();
    if (!scene.is_none()) scene_pointer = scene.attr("as_pointer")();
    if (!document.is_none()) uid = document.attr("uid");
    py::object table = pending();
    std::vector<py::object> keys;
    for (py::handle key : py::iter(table.attr("keys")())) keys.push_back(py::reinterpret_borrow<py::object>(key));
    for (const py::object& key : keys) {
        if (!scene_pointer.is_none() && !qm::equal(scene_pointer, key[py::int_(0)])) continue;
        if (!uid.is_none() && !qm::equal(uid, key[py::int_(1)])) continue;
        if (!owner.is_none() && !qm::equal(owner, key[py::int_(2)])) continue;
        discard(table, key);
    }
}

void clear() {
    pending().attr("clear")();
    py::object timers = bpy().attr("app").attr("timers");
    py::object tick = qm::global("_tick");
    if (qm::truthy(timers.attr("is_registered")(tick))) timers.attr("unregister")(tick);
}

}  // namespace qm::live
