// A generator that yields once, for context managers made with the standard
// library's `contextlib.contextmanager` from C++.
//
// The first advance runs `enter()` and yields what it returns; every way out
// of the block afterwards (the second advance, an exception thrown in, close)
// runs `leave()` exactly once, as the `finally` of a generator function does.
// An exception thrown in is raised again after `leave()`, so the manager
// re-raises it unchanged; an exception of `leave()` itself replaces it.
#pragma once

#include "qm_instance.hpp"
#include "qm_py.hpp"

#include <string>

namespace qm {

namespace py = pybind11;

class OneShotGenerator : public Checked {
public:
    virtual ~OneShotGenerator() = default;

    py::object next() {
        if (state_ == State::Created) {
            state_ = State::Done;  // an enter() that raises finishes the generator
            py::object yielded = enter();
            state_ = State::Inside;
            return yielded;
        }
        finish();
        throw py::stop_iteration();
    }

    py::object send(py::object value) {
        if (state_ == State::Created && !value.is_none())
            throw py::type_error("can't send non-None value to a just-started generator");
        return next();
    }

    // throw(value) or the older throw(type[, value[, traceback]]). Arguments
    // that name no exception are refused before the block is left, as a
    // generator refuses them; a class is instantiated from its value.
    py::object throw_(py::args args) {
        if (args.empty() || args.size() > 3)
            throw py::type_error("throw expected 1 to 3 arguments, got " + std::to_string(args.size()));
        py::object kind = args[0];
        py::object value = args.size() > 1 ? py::object(args[1]) : py::none();
        py::object traceback = args.size() > 2 ? py::object(args[2]) : py::none();
        if (!traceback.is_none() && !PyTraceBack_Check(traceback.ptr()))
            throw py::type_error("throw() third argument must be a traceback object");
        if (PyExceptionInstance_Check(kind.ptr())) {
            if (!value.is_none()) throw py::type_error("instance exception may not have a separate value");
            value = kind;
        } else if (PyExceptionClass_Check(kind.ptr())) {
            PyObject* type = kind.inc_ref().ptr();
            PyObject* instance = value.inc_ref().ptr();
            PyObject* unused_traceback = nullptr;
            PyErr_NormalizeException(&type, &instance, &unused_traceback);
            Py_XDECREF(type);
            Py_XDECREF(unused_traceback);
            if (instance == nullptr) throw py::error_already_set();
            value = py::reinterpret_steal<py::object>(instance);
        } else {
            throw py::type_error(std::string("exceptions must be classes or instances deriving from "
                                             "BaseException, not ") + Py_TYPE(kind.ptr())->tp_name);
        }
        finish();
        if (!traceback.is_none() && PyException_SetTraceback(value.ptr(), traceback.ptr()) < 0)
            throw py::error_already_set();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
        throw py::error_already_set();
    }

    void close() { finish(); }

protected:
    virtual py::object enter() = 0;
    virtual void leave() = 0;

private:
    enum class State { Created, Inside, Done };

    void finish() {
        const bool inside = state_ == State::Inside;
        state_ = State::Done;
        if (inside) leave();
    }

    State state_ = State::Created;
};

// Binds a OneShotGenerator subclass as a Python generator type named `name`.
template <class Generator>
void bind_one_shot_generator(py::module_& m, const char* name) {
    qm::class_<Generator>(m, name)
        .def("__iter__",
             [](py::object self) {
                 initialised<Generator>(self);
                 return self;
             })
        .def("__next__", &Generator::next)
        .def("send", &Generator::send)
        .def("throw", &Generator::throw_)
        .def("close", &Generator::close);
}

}  // namespace qm
