// Python context managers entered and left from C++, as nested `with`
// statements do.
#pragma once

#include "qm_py.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace qm {

// The managers entered so far, left innermost first. `__enter__` and
// `__exit__` are looked up on the manager's type, as the `with` statement
// does. The managers used here never swallow exceptions, so the return value
// of `__exit__` is not looked at.
class ScopeStack {
public:
    ScopeStack() = default;
    ScopeStack(const ScopeStack&) = delete;
    ScopeStack& operator=(const ScopeStack&) = delete;

    // Enters `manager` and returns what its `__enter__` returns. A manager
    // whose `__enter__` raises is not entered.
    py::object enter(py::handle manager) {
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
        py::object enter = type.attr("__enter__");
        py::object exit = type.attr("__exit__");
        py::object value = enter(manager);
        entered_.emplace_back(std::move(exit), py::reinterpret_borrow<py::object>(manager));
        return value;
    }

    bool empty() const { return entered_.empty(); }

    // Leaves every entered manager, innermost first, each told of the error
    // (type, value, traceback), all none for a normal end. An error raised by
    // an `__exit__` is what the outer managers are told of from then on, and
    // is thrown at the end; the error passed in is not.
    void leave_with(py::object type, py::object value, py::object trace) {
        std::optional<py::error_already_set> raised;
        while (!entered_.empty()) {
            auto [exit, manager] = std::move(entered_.back());
            entered_.pop_back();
            try {
                exit(manager, type, value, trace);
            } catch (...) {
                raised = as_python_error(std::current_exception());
                type = or_none(raised->type());
                value = or_none(raised->value());
                trace = or_none(raised->trace());
            }
        }
        if (raised) throw *raised;
    }

    // Leaves every entered manager as `leave_with` does, then throws `error`
    // when one was given.
    void leave(std::optional<py::error_already_set> error = std::nullopt) {
        if (!error) {
            leave_with(py::none(), py::none(), py::none());
            return;
        }
        leave_with(or_none(error->type()), or_none(error->value()), or_none(error->trace()));
        throw *error;
    }

    // Runs `body`, then leaves every manager on every way out: after a
    // raising body the managers are told of its error, which propagates.
    template <class Body>
    auto run(Body&& body) -> decltype(body()) {
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                leave();
            } else {
                auto result = body();
                leave();
                return result;
            }
        } catch (...) {
            leave(as_python_error(std::current_exception()));
            throw;  // not reached: leave() throws the error
        }
    }

private:
    // An error without a traceback (or value) reports none for it.
    static py::object or_none(py::object part) { return part ? part : py::none(); }

    std::vector<std::pair<py::object, py::object>> entered_;  // (type's __exit__, manager)
};

}  // namespace qm
