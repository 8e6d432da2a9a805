// Module definition shared by every quillmere2 extension module.
//
// Each module exports exactly one PyInit_<name> using multi-phase
// initialisation: PyInit returns the module definition and a Py_mod_exec slot
// fills the module through pybind11. The modules keep process-wide state (the
// tables other modules import by name), so a module may be executed once per
// process. An add-on reload takes the modules out of sys.modules while callers
// still hold their functions, and modules import one another at call time:
// importing a module again then finds its living module object (the create
// slot hands it back, and its execution runs nothing), so every caller keeps
// reaching the one initialised module. Executing any other module object of
// an initialised module is refused with ImportError.
//
// A module source ends with
//     QM_DEFINE_MODULE(fill, "docstring")   // or nullptr for no docstring
// where `void fill(pybind11::module_& m)` adds the module's contents.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace qm {

namespace py = pybind11;

using FillFunction = void (*)(py::module_&);

namespace detail {
// Symbols are hidden, so every extension module has its own.
inline PyObject* this_module = nullptr;
}  // namespace detail

// This extension module's object, held for the life of the process: callers
// keep its functions across an add-on reload that takes the module out of
// sys.modules, and those functions look up the names bound at load in it.
inline py::handle this_module() { return detail::this_module; }

// A name in this module's namespace (bound at load, or state kept there).
inline py::object global(const char* name) { return this_module().attr(name); }
inline void set_global(const char* name, py::handle value) { this_module().attr(name) = value; }

// The module object to execute: a new one named by the spec until the module
// has been initialised, then the living one.
inline PyObject* create_module(PyObject* spec, bool executed) {
    if (executed && detail::this_module != nullptr) {
        Py_INCREF(detail::this_module);
        return detail::this_module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

// Runs `fill` on a freshly created module object, once per process; the
// living module object, found again by a later import, is left as it is.
inline int exec_module(PyObject* module, const char* qualname, bool& executed, FillFunction fill) {
    if (executed && module == detail::this_module) return 0;
    if (executed) {
        PyErr_Format(PyExc_ImportError,
                     "%s is already initialised in this process and cannot be initialised again",
                     qualname);
        return -1;
    }
    try {
        // Docstrings are exactly the texts given, without generated signatures.
        py::options options;
        options.disable_function_signatures();
        auto m = py::reinterpret_borrow<py::module_>(module);
        detail::this_module = m.inc_ref().ptr();
        m.attr("__quillmere_publisher__") = QM_PUBLISHER;
        fill(m);
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return -1;
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_ImportError, "%s failed to initialise: %s", qualname, e.what());
        return -1;
    }
    executed = true;
    return 0;
}

}  // namespace qm

#define QM_CAT_(a, b) a##b
#define QM_CAT(a, b) QM_CAT_(a, b)

#if PY_VERSION_HEX >= 0x030D0000
#define QM_EXTRA_SLOTS                                                          \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
        {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define QM_EXTRA_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define QM_EXTRA_SLOTS
#endif

#define QM_DEFINE_MODULE(FILL, DOC)                                                  \
    namespace {                                                                      \
    bool qm_module_executed = false;                                                 \
    PyObject* qm_module_create(PyObject* spec, PyModuleDef*) {                       \
        return ::qm::create_module(spec, qm_module_executed);                        \
    }                                                                                \
    int qm_module_exec(PyObject* module) {                                           \
        return ::qm::exec_module(module, QM_MODULE_QUALNAME, qm_module_executed, FILL); \
    }                                                                                \
    PyModuleDef_Slot qm_module_slots[] = {                                           \
        {Py_mod_create, reinterpret_cast<void*>(qm_module_create)},                  \
        {Py_mod_exec, reinterpret_cast<void*>(qm_module_exec)}, QM_EXTRA_SLOTS{0, nullptr}}; \
    PyModuleDef qm_module_def = {PyModuleDef_HEAD_INIT, QM_MODULE_QUALNAME, DOC, 0, nullptr, \
                                 qm_module_slots, nullptr, nullptr, nullptr};        \
    }                                                                                \
    extern "C" PYBIND11_EXPORT PyObject* QM_CAT(PyInit_, QM_MODULE_NAME)() {         \
        return PyModuleDef_Init(&qm_module_def);                                     \
    }
