// The C++ object behind a pybind11 instance, checked before it is used.
//
// pybind11 (2.10) gives `Type.__new__(Type)` an instance whose C++ object is
// allocated but never constructed, and so does a Python subclass whose
// `__init__` uses `self` before (or without) calling the base `__init__`: a
// method or property bound the usual way then runs on uninitialised memory
// and can take the host down.
//
// A class bound to Python derives from `qm::Checked` and is bound with
// `qm::class_`. Every conversion of one of its instances to the C++ object
// (the `self` of its methods, properties and operators, an argument of any
// function, `py::cast<T&>`) then refuses an instance that was never
// constructed with TypeError, before pybind11 touches its memory. Bindings
// that take `self` as a handle check it with `initialised`. `qm::class_`
// also refuses pickling and copying with the interpreter's TypeError: with
// pickle protocols 0 and 1 the interpreter would otherwise instantiate
// pybind11's common base class, which aborts the process.
//
// A second `__init__` on a constructed instance is ignored by pybind11, so
// an object is constructed once or not at all. Classes stay without
// `py::dynamic_attr()`: pybind11 2.10 leaves such instances tracked by the
// cycle collector while it destroys them, and one whose release runs Python
// code can be collected twice. (Python subclasses get an instance dictionary
// too, but the interpreter stops tracking them before their destruction.)
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <typeinfo>

namespace qm {

namespace py = pybind11;

// Base of every C++ class bound to Python: its instances are checked at
// every use.
struct Checked {};

namespace instance_detail {

// The binding of T, looked up once it exists.
template <class T>
const py::detail::type_info* type_of() {
    static const py::detail::type_info* type = nullptr;
    if (type == nullptr) type = py::detail::get_type_info(typeid(T));
    return type;
}

inline bool is_instance(py::handle self, const py::detail::type_info* type) {
    return type != nullptr && PyType_IsSubtype(Py_TYPE(self.ptr()), type->type);
}

// Whether the C++ object of `self`, an instance of the class bound to
// `type`, was constructed. An instance that owns its object is constructed
// once its holder is; one that refers to an object owned elsewhere needs
// only the object.
inline void* constructed(py::handle self, const py::detail::type_info* type) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    const py::detail::value_and_holder v_h = inst->get_value_and_holder(type, false);
    if (!v_h || v_h.value_ptr() == nullptr || (inst->owned && !v_h.holder_constructed())) return nullptr;
    return v_h.value_ptr();
}

[[noreturn]] inline void not_constructed(const std::string& type_name) {
    throw py::type_error(type_name + ".__init__() was not called on this object");
}

inline std::string name_of(const py::detail::type_info* type) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(type->type)).attr("__name__"));
}

}  // namespace instance_detail

// Whether `obj` is an instance of the class bound to T or of a subclass, by
// its real type (an object that only claims the class through `__class__` is
// not).
template <class T>
bool is_instance(py::handle obj) {
    return instance_detail::is_instance(obj, instance_detail::type_of<T>());
}

template <class T>
T& initialised(py::handle self, const char* type_name) {
    const py::detail::type_info* type = instance_detail::type_of<T>();
    if (!instance_detail::is_instance(self, type))
        throw py::type_error(std::string("expected a ") + type_name + ", not " + Py_TYPE(self.ptr())->tp_name);
    void* object = instance_detail::constructed(self, type);
    if (object == nullptr) instance_detail::not_constructed(type_name);
    return *static_cast<T*>(object);
}

// The same, naming the class by its Python name (the class is bound).
template <class T>
T& initialised(py::handle self) {
    const py::detail::type_info* type = instance_detail::type_of<T>();
    if (!instance_detail::is_instance(self, type))
        throw py::type_error("expected a " + instance_detail::name_of(type) + ", not " + Py_TYPE(self.ptr())->tp_name);
    void* object = instance_detail::constructed(self, type);
    if (object == nullptr) instance_detail::not_constructed(instance_detail::name_of(type));
    return *static_cast<T*>(object);
}

// The caster of a `qm::Checked` class: pybind11's own, after the check.
template <class T>
class checked_caster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle src, bool convert) {
        const py::detail::type_info* type = instance_detail::type_of<T>();
        if (src && instance_detail::is_instance(src, type) && instance_detail::constructed(src, type) == nullptr)
            instance_detail::not_constructed(instance_detail::name_of(type));
        return py::detail::type_caster_base<T>::load(src, convert);
    }
};

// `py::class_` for a `qm::Checked` class, with pickling and copying refused
// as the interpreter refuses them for objects it cannot pickle.
template <class T, class... Options>
class class_ : public py::class_<T, Options...> {
    static_assert(std::is_base_of<Checked, T>::value, "a class bound to Python derives from qm::Checked");

public:
    template <class... Extra>
    class_(py::handle scope, const char* name, const Extra&... extra)
        : py::class_<T, Options...>(scope, name, extra...) {
        this->def("__reduce_ex__", [](py::handle self, py::handle) -> py::object {
            throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
        });
    }
};

}  // namespace qm

namespace pybind11::detail {

template <class T>
class type_caster<T, enable_if_t<std::is_base_of<qm::Checked, T>::value>> : public qm::checked_caster<T> {};

}  // namespace pybind11::detail
