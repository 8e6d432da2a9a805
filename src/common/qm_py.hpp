// Small helpers for module code that talks to Python objects.
#pragma once

#include <pybind11/pybind11.h>

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm {

namespace py = pybind11;

// Truth value of any object, as Python's `bool(obj)`; errors propagate.
inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `a == b` as Python compares (identity first, then rich comparison).
inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `getattr(obj, name, fallback)`: only AttributeError gives the fallback; any
// other error (such as a freed host object) propagates.
inline py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

// `hasattr(obj, name)`, with the same rule.
inline bool has_attr(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// Keeps a reference for the life of the process. Module state lives as long
// as the process (modules are initialised once and never unloaded), and a
// plain handle is safe to leave behind at interpreter shutdown, where a
// static py::object would be released after the interpreter is gone.
inline py::handle keep(py::object obj) { return obj.release(); }

// `obj.name`, or nothing when `obj` is a host object that has been removed or
// freed (its wrapper answers ReferenceError when read): such an object is
// treated as missing, as None is.
inline std::optional<py::object> attr_unless_freed(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_ReferenceError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// An entry read from a module table (a pair of a dict's items, a key the
// module made): a tuple of `count` items. Only code that changed the table
// makes anything else, which is refused with a TypeError naming the table.
inline py::tuple table_entry(py::handle entry, std::size_t count, const char* table) {
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != static_cast<Py_ssize_t>(count))
        throw py::type_error(std::string("An entry of ") + table + " must be a tuple of " + std::to_string(count) +
                             " items, not " + Py_TYPE(entry.ptr())->tp_name +
                             (PyTuple_Check(entry.ptr()) ? " of " + std::to_string(PyTuple_GET_SIZE(entry.ptr())) + " items" : std::string()));
    return py::reinterpret_borrow<py::tuple>(entry);
}

// A whole number read from a module table (an id of a table of modes): an
// int within 64 bits, else a TypeError (an OverflowError beyond) naming the table.
inline long long table_int(py::handle value, const char* table) {
    if (!PyLong_Check(value.ptr()))
        throw py::type_error(std::string("A value of ") + table + " must be an int, not " + Py_TYPE(value.ptr())->tp_name);
    const long long whole = PyLong_AsLongLong(value.ptr());
    if (whole == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Format(PyExc_OverflowError, "A value of %s is out of range", table);
        throw py::error_already_set();
    }
    return whole;
}

// `module.attr(name)` of a module imported by absolute name.
inline py::object import_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

// Any exception caught in C++ as the Python error it stands for, so that it
// can be handed to Python code (a context manager's __exit__) or rethrown.
inline py::error_already_set as_python_error(std::exception_ptr caught) {
    try {
        std::rethrow_exception(caught);
    } catch (py::error_already_set& e) {
        return e;
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return py::error_already_set();
}

// Runs `body`, then `cleanup` on every way out, as Python's try/finally: after
// a raising body the cleanup runs before the error propagates (and an error
// of the cleanup itself replaces it).
template <class Body, class Cleanup>
auto finally(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            cleanup();
        } else {
            auto result = body();
            cleanup();
            return result;
        }
    } catch (...) {
        cleanup();
        throw;
    }
}

// `from module import name`: a missing module or name raises ImportError, as
// the import statement does.
inline py::object import_name(const char* module, const char* name) {
    py::object found = py::module_::import(module);
    if (!py::hasattr(found, name))
        throw py::import_error(std::string("cannot import name '") + name + "' from '" + module + "'");
    return found.attr(name);
}

// A special method of `obj` as the interpreter finds it for `with` and the
// other protocols: looked up on the type (never on the instance) and bound to
// `obj` through its descriptor. Some host types are handed out before the
// interpreter readied them: their instances exist, but reading any attribute
// of such an instance (or of its type) fails or crashes until the type is
// readied. The type is therefore readied first, as the interpreter's own
// lookup does. A null object when the type has no such method.
inline py::object special_method(py::handle obj, const char* name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (!PyType_HasFeature(type, Py_TPFLAGS_READY) && PyType_Ready(type) < 0) throw py::error_already_set();
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!key) throw py::error_already_set();
    PyObject* found = _PyType_Lookup(type, key.ptr());  // borrowed
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (bind == nullptr) return py::reinterpret_borrow<py::object>(found);
    PyObject* bound = bind(found, obj.ptr(), reinterpret_cast<PyObject*>(type));
    if (bound == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

// Calls a context manager's `__exit__` for an error that left its block, as
// `with` does; true when `__exit__` swallows the error. An error raised by
// `__exit__` itself propagates with the first error as its context.
inline bool exit_with_error(const py::object& exit, const py::error_already_set& error) {
    try {
        // An error raised from C may carry no traceback yet: `with` passes None.
        py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
        return truthy(exit(error.type(), error.value(), trace));
    } catch (py::error_already_set& during) {
        PyObject* raised = during.value().ptr();
        bool on_chain = false;  // never make a loop of contexts
        py::object link = error.value();
        while (link && !on_chain) {
            on_chain = link.ptr() == raised;
            link = py::reinterpret_steal<py::object>(PyException_GetContext(link.ptr()));
        }
        if (raised != nullptr && !on_chain) PyException_SetContext(raised, error.value().inc_ref().ptr());
        throw;
    }
}

// Runs `body` inside a Python context manager exactly as a `with` block
// does: `__enter__` and `__exit__` are looked up on the manager's type (see
// `special_method`) before anything runs, then `__enter__` is called, and
// `__exit__` runs exactly once on every way out after that, with the error
// when `body` raised one. A true value from `__exit__` swallows the error,
// as `with` does; a body that returns a value has nothing to return then, so
// for such a body the error propagates anyway.
template <class Body>
auto with_block(py::handle manager, Body&& body) {
    // The body may take what `__enter__` returned, as `with m as x:` binds it.
    constexpr bool takes_value = std::is_invocable_v<Body&, const py::object&>;
    auto run = [&](const py::object& entered) {
        if constexpr (takes_value) return body(entered);
        else return body();
    };
    using Result = decltype(run(std::declval<const py::object&>()));
    auto unsupported = [&](const char* missing) {
        return py::type_error(std::string("'") + Py_TYPE(manager.ptr())->tp_name +
                              "' object does not support the context manager protocol (missed " + missing +
                              " method)");
    };
    py::object enter = special_method(manager, "__enter__");
    if (!enter) throw unsupported("__enter__");
    py::object exit = special_method(manager, "__exit__");
    if (!exit) throw unsupported("__exit__");
    py::object entered = enter();
    if constexpr (std::is_void_v<Result>) {
        try {
            run(entered);
        } catch (...) {
            py::error_already_set error = as_python_error(std::current_exception());
            if (exit_with_error(exit, error)) return;
            throw error;
        }
        exit(py::none(), py::none(), py::none());
    } else {
        std::optional<Result> result;
        try {
            result.emplace(run(entered));
        } catch (...) {
            py::error_already_set error = as_python_error(std::current_exception());
            exit_with_error(exit, error);
            throw error;
        }
        exit(py::none(), py::none(), py::none());
        return std::move(*result);
    }
}

// True when a Python error is one of the given exception types (or a
// subclass of one).
inline bool error_is(const py::error_already_set& e, std::initializer_list<PyObject*> types) {
    for (PyObject* t : types)
        if (e.matches(t)) return true;
    return false;
}

}  // namespace qm

namespace qm {

// The items of `entry`, which must hold exactly `count` of them, as
// unpacking `a, b = entry` takes them: TypeError when `entry` is not
// iterable, ValueError naming `what` for any other number of items.
inline std::vector<py::object> unpack(py::handle entry, std::size_t count, const std::string& what) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(entry)) {
        if (items.size() == count)
            throw py::value_error(what + " needs exactly " + std::to_string(count) + " items, not more");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() != count)
        throw py::value_error(what + " needs exactly " + std::to_string(count) + " items, not " +
                              std::to_string(items.size()));
    return items;
}

}  // namespace qm

namespace qm {

// The items of `entry` as `a, b, c = entry` unpacks them, with the
// interpreter's errors: TypeError when `entry` is not iterable, ValueError
// "too many values to unpack (expected n)" or "not enough values to unpack
// (expected n, got k)". Nothing past the n + 1st item is read.
inline std::vector<py::object> unpack_exactly(py::handle entry, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(entry.ptr());
    if (iterator == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(entry.ptr())->tp_name +
                                 " object");
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    std::vector<py::object> items;
    while (items.size() <= count) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (items.size() > count)
        throw py::value_error("too many values to unpack (expected " + std::to_string(count) + ")");
    if (items.size() < count)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(count) + ", got " +
                              std::to_string(items.size()) + ")");
    return items;
}

}  // namespace qm

namespace qm {

// Runs `body`; when it raises an error of the ordinary exception family
// (Python's `Exception` and its subclasses, which every C++ exception
// stands for), runs `undo` and raises the same error again, as
// `try: ... except Exception: undo(); raise` does. An error outside that
// family (an interrupt) passes without `undo`; an error of `undo` itself
// replaces the first.
template <class Body, class Undo>
void undo_on_error(Body&& body, Undo&& undo) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        undo();
        throw;
    } catch (...) {
        undo();
        throw;
    }
}

}  // namespace qm

namespace qm {

namespace stack_detail {

// The lowest address of the calling thread's stack and its size, or zeros
// where the platform does not tell.
struct Bounds {
    std::uintptr_t low = 0;
    std::size_t size = 0;
};

inline Bounds thread_bounds() {
    Bounds b;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0) {
            b.low = reinterpret_cast<std::uintptr_t>(low);
            b.size = size;
        }
        pthread_attr_destroy(&attr);
    }
#elif defined(_WIN32)
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    b.low = static_cast<std::uintptr_t>(low);
    b.size = static_cast<std::size_t>(high - low);
#endif
    return b;
}

// Whether the calling thread's stack has room for one more level of nesting:
// at least an eighth of it, and at least 256 KiB, left below this frame.
inline bool room_left() {
    static thread_local const Bounds bounds = thread_bounds();
    if (bounds.size == 0) return true;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::size_t margin = bounds.size / 8 > (std::size_t{256} << 10) ? bounds.size / 8 : std::size_t{256} << 10;
    return here > bounds.low && here - bounds.low > margin;
}

}  // namespace stack_detail

// Counts one level of nesting for the interpreter's recursion limit for as
// long as it lives: entry points that call back into Python, which may call
// them again, and walks over caller data hold one, so that deep nesting
// raises RecursionError ("maximum recursion depth exceeded" followed by
// `where`) instead of exhausting the stack. `where` must be a string literal.
// Since Python 3.12 the interpreter counts C nesting against a limit of its
// own, far above the recursion limit, and Python frames apart from it. The
// guards therefore also count their own nesting on this thread against the
// recursion limit, and refuse a level when the thread's stack is running out
// (large frames, as under a sanitizer, or deep Python code in between).
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (depth() >= Py_GetRecursionLimit() || !stack_detail::room_left()) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw py::error_already_set();
        }
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
        ++depth();
    }
    ~RecursionGuard() {
        --depth();
        Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
    static int& depth() {
        static thread_local int nesting = 0;
        return nesting;
    }
};

// `obj[key]`, as Python subscripts; errors propagate.
inline py::object item(py::handle obj, py::handle key) {
    PyObject* value = PyObject_GetItem(obj.ptr(), key.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// `obj[index]`, as Python subscripts with an int; errors propagate.
inline py::object item(py::handle obj, Py_ssize_t index) { return item(obj, py::int_(index)); }

// `float(value)` as a double (through `__float__` or `__index__`); errors
// propagate.
inline double float_of(py::handle value) {
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

// Raises `type` (a Python exception class) with `message`.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

}  // namespace qm

namespace qm {

// A program source as a Python text, kept for the life of the process (see
// `keep`) and, unless `name` is null, also bound as the module attribute
// `name`, where tests and callers read it.
inline py::handle keep_text(py::module_& m, const char* name, const std::string& source) {
    py::str value(source);
    if (name != nullptr) m.attr(name) = value;
    return keep(value);
}

}  // namespace qm

namespace qm {

// `value == text` as Python compares it: true for a str equal to `text` and
// for anything else that compares equal to it; errors propagate.
inline bool is_text(py::handle value, const char* text) { return equal(value, py::str(text)); }

}  // namespace qm

namespace qm {

// The name of the type of `value` (its `__name__`, without the module), as
// the interpreter's own messages name types.
inline std::string type_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")); }

}  // namespace qm

namespace qm {

// `obj.name = value`, only when `obj.name != value`: the host reloads or
// re-evaluates some properties on every assignment, even of the value they
// already hold (an image's colour space reloads the image and loses its
// generated pixels).
inline void set_if_changed(py::handle obj, const char* name, py::handle value) {
    if (!equal(obj.attr(name), value)) obj.attr(name) = value;
}

}  // namespace qm
