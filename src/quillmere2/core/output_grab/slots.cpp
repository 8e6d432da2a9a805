// The render-slot choice of a document opened from a render result: the
// choice items (the names of its source's render slots, or one "Current
// Result" for a Viewer or a source that is gone), and the getter and setter
// over the document's `render_slot`.
#include "output_grab.hpp"

#include "qm_array.hpp"
#include "qm_py.hpp"

#include <algorithm>
#include <climits>
#include <string>

namespace qm::output_grab {

using qm::equal;
using qm::truthy;

namespace {

// The choice items of slot names, in the host's five-member form.
py::list choice_items(const py::tuple& names) {
    py::list items;
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::object name = names[i];
        py::object shown = truthy(name) ? name : py::str("Slot " + std::to_string(i + 1));
        items.append(py::make_tuple(py::str(std::to_string(i)), shown, py::str(""), py::str("NONE"),
                                    py::int_(i)));
    }
    return items;
}

}  // namespace

py::object slot_items(py::object self, py::object context) {
    (void)context;
    py::object image = result_source(self);
    py::tuple names;
    if (!image.is_none() && equal(image.attr("type"), py::str("RENDER_RESULT"))) {
        py::list collected;
        for (py::handle slot : image.attr("render_slots")) {
            py::object name = slot.attr("name");
            if (!PyUnicode_Check(name.ptr()))
                throw py::type_error("A render slot name must be text, not " +
                                     qm::type_name(name));
            collected.append(name);
        }
        names = py::tuple(collected);
    } else {
        names = py::make_tuple("Current Result");
    }
    // The host keeps only pointers to the item texts, so every list handed
    // out stays referenced here for the life of the module, and an equal
    // document state gets the very same list.
    py::tuple key = py::make_tuple(self.attr("render_source_name"), names);
    py::object cache = global("_slot_cache");
    const int cached = PySequence_Contains(cache.ptr(), key.ptr());  // `key in cache`
    if (cached < 0) throw py::error_already_set();
    if (cached == 0) cache[key] = choice_items(names);
    return cache[key];
}

py::int_ slot_get(py::object self) {
    const long long count = static_cast<long long>(py::len(slot_items(self, py::none())));
    const long long last = count >= 2 ? count - 1 : 0;
    const long long stored = qm::whole_number(self.attr("render_slot"), "The stored render slot", LLONG_MIN, LLONG_MAX);
    // Within the items at both ends: a stored value below 0 reads as the
    // first item, one past the end as the last.
    return py::int_(std::clamp(stored, 0LL, last));
}

void slot_set(py::object self, py::object value) { self.attr("render_slot") = value; }

}  // namespace qm::output_grab
