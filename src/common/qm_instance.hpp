// The C++ object behind a pybind11 instance, checked before it is used.
//
// pybind11 (2.10) gives `Type.__new__(Type)` an instance whose C++ object is
// allocated but never constructed: a method or property bound the usual way
// then runs on uninitialised memory and can take the host down. Bindings that
// take `self` as a handle and reach the object through `initialised` refuse
// such an instance (and any object of another type) with TypeError instead.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

namespace qm {

namespace py = pybind11;

template <class T>
T& initialised(py::handle self, const char* type_name) {
    if (!py::isinstance<T>(self))
        throw py::type_error(std::string("expected a ") + type_name + ", not " + Py_TYPE(self.ptr())->tp_name);
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    py::detail::value_and_holder v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
    if (!v_h || !v_h.holder_constructed())
        throw py::type_error(std::string(type_name) + ".__init__() was not called on this object");
    return *v_h.value_ptr<T>();
}

}  // namespace qm
