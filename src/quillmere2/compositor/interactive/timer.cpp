// The timer that turns records into pictures, and `flush`.
//
// A timer pass asks the GPU-use policy, polls the adjustment lookup tables
// once, and handles a snapshot of `_pending` record by record, inside a
// context override that makes the record's window current: the exact
// composite once the deadline has passed, no text of the document is being
// edited and its lookup tables are ready (the record then leaves the table,
// unless a request reached it meanwhile), else a throttled preview when the
// record changed or its last preview waited for tables that have since
// been finished.
#include "interactive.hpp"

#include "qm_module.hpp"
#include "qm_render.hpp"

#include <vector>

namespace qm::live {

using namespace pybind11::literals;

namespace {

struct Record {
    py::object key, entry;
};

std::vector<Record> snapshot() {
    std::vector<Record> records;
    for (py::handle item : py::iter(pending().attr("items")())) {
        py::tuple pair = qm::table_entry(item, 2, "interactive._pending's items");
        records.push_back({pair[0], pair[1]});
    }
    return records;
}

py::object item(const py::object& entry, const char* key) { return entry[py::str(key)]; }

// Steps of one record inside its override; `completed` says whether tables
// were finished since the previous pass.
void handle(const Record& record, bool completed) {
    py::object resolved = qm::global("_resolve")(record.entry);
    if (resolved.is_none()) {
        discard(pending(), record.key);
        return;
    }
    std::vector<py::object> live = qm::unpack(resolved, 5, "A resolved preview record");
    const py::object &scene = live[0], &document = live[1], &window = live[2];
    const py::object& entry = record.entry;
    py::object revision = item(entry, "revision");
    py::object now = monotonic();
    qm::with_block(qm::global("_override")(window, live[3], live[4]), [&] {
        if (now >= item(entry, "deadline") && !qm::truthy(qm::global("_editing_text")(scene, document)) &&
            qm::truthy(qm::global("_ready")(document))) {
            runner("gpu_composite")("scene"_a = scene, "document"_a = document, "force_sync"_a = true);
            // Only this very record, with no request since it was read,
            // is done; a newer request keeps it for another round.
            py::object table = pending();
            py::object current = table.attr("get")(record.key);
            if (current.ptr() == entry.ptr() && qm::equal(item(entry, "revision"), revision))
                discard(table, record.key);
            return;
        }
        if (now - item(entry, "last_preview") < py::float_(kInterval)) return;
        if (!qm::equal(item(entry, "drawn"), revision) || (completed && qm::truthy(item(entry, "waiting")))) {
            entry[py::str("last_preview")] = now;
            entry[py::str("waiting")] = qm::global("_preview")(scene, document, window);
            entry[py::str("drawn")] = revision;
        }
    });
}

py::object timer_result(double interval) {
    return py::len(pending()) > 0 ? py::object(py::float_(interval)) : py::object(py::none());
}

}  // namespace

bool ready(py::object document) {
    py::object luts = qm::import_name("quillmere2.psd.compat", "preview_luts")();
    py::object build = runner("_build_draw_list");
    py::object state;
    qm::with_block(luts, [&](const py::object& entered) {
        state = entered;
        build(document, document.attr("width"), document.attr("height"), py::none());
    });
    return !qm::truthy(state.attr("pending"));
}

py::object editing_text(py::object scene, py::object document) {
    py::object session = qm::import_name("quillmere2.typeset.edit", "_session");
    if (session.is_none()) return py::bool_(false);
    try {
        py::object same_scene = py::reinterpret_steal<py::object>(
            PyObject_RichCompare(session.attr("_scene").ptr(), scene.ptr(), Py_EQ));
        if (!same_scene) throw py::error_already_set();
        if (!qm::truthy(same_scene)) return same_scene;
        py::object same_document = py::reinterpret_steal<py::object>(
            PyObject_RichCompare(session.attr("_dc").ptr(), document.ptr(), Py_EQ));
        if (!same_document) throw py::error_already_set();
        return same_document;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ReferenceError)) return py::bool_(false);
        throw;
    }
}

py::object tick() {
    if (!gpu_allowed()) return timer_result(kRefusedInterval);
    const bool completed = qm::truthy(qm::import_name("quillmere2.psd.compat", "poll_luts")());
    for (const Record& record : snapshot()) {
        try {
            handle(record, completed);
        } catch (...) {
            // Any failure stops previews of this record only: it is dropped
            // and reported, and the other records are still handled.
            py::error_already_set error = qm::as_python_error(std::current_exception());
            if (!error.matches(PyExc_Exception)) throw error;
            discard(pending(), record.key);
            qm::report_failure("slider preview stopped:", error);
        }
    }
    return timer_result(kTickInterval);
}

void flush() {
    if (!gpu_allowed()) return;
    for (const Record& record : snapshot()) {
        try {
            py::object resolved = qm::global("_resolve")(record.entry);
            if (resolved.is_none()) {
                discard(pending(), record.key);
                continue;
            }
            std::vector<py::object> live = qm::unpack(resolved, 5, "A resolved preview record");
            qm::with_block(qm::global("_override")(live[2], live[3], live[4]), [&] {
                runner("gpu_composite")("scene"_a = live[0], "document"_a = live[1], "force_sync"_a = true);
            });
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ReferenceError)) throw;
            discard(pending(), record.key);
        }
    }
}

}  // namespace qm::live
