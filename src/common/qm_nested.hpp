// Walking caller data made of nested lists (style definitions: one record, a
// list of records, lists inside lists) without recursion in C++.
#pragma once

#include "qm_py.hpp"

#include <cstddef>
#include <vector>

namespace qm {

// Calls `visit(item)` for every item of `value` that is not a list, depth
// first and in list order; a `value` that is not a list is itself the one
// item. Lists (and list subclasses) are walked with a stack of our own, so a
// deep or self-containing list cannot exhaust the native stack: nesting
// deeper than the interpreter's recursion limit raises RecursionError with
// `what` in its message. `visit` returns false to stop the walk, which then
// returns false; it returns true when every item was visited.
template <class Visit>
bool for_each_item(py::handle value, const char* what, Visit&& visit) {
    if (!PyList_Check(value.ptr())) return visit(value);
    struct Frame {
        py::object list;
        Py_ssize_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({py::reinterpret_borrow<py::object>(value), 0});
    const auto limit = static_cast<std::size_t>(Py_GetRecursionLimit());
    while (!stack.empty()) {
        Frame& top = stack.back();
        // Read the size afresh each time: `visit` may run Python code.
        if (top.next >= PyList_GET_SIZE(top.list.ptr())) {
            stack.pop_back();
            continue;
        }
        auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(top.list.ptr(), top.next));
        ++top.next;
        if (PyList_Check(item.ptr())) {
            if (stack.size() >= limit) {
                PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded while %s", what);
                throw py::error_already_set();
            }
            stack.push_back({std::move(item), 0});
        } else if (!visit(item)) {
            return false;
        }
    }
    return true;
}

}  // namespace qm
