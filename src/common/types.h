// Type tests with one rule, the names of types as messages print them, and
// lookups on classes through the public API.
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo {

namespace nb = nanobind;

// The built-in types as handles, for annotations and type tests.
inline nb::handle str_type() { return (PyObject *) &PyUnicode_Type; }
inline nb::handle bool_type() { return (PyObject *) &PyBool_Type; }
inline nb::handle int_type() { return (PyObject *) &PyLong_Type; }
inline nb::handle float_type() { return (PyObject *) &PyFloat_Type; }
inline nb::handle list_type() { return (PyObject *) &PyList_Type; }
inline nb::handle dict_type() { return (PyObject *) &PyDict_Type; }

// isinstance(obj, cls), as Python answers it: a metaclass's __instancecheck__
// and an object's __class__ count; errors they raise propagate.  An object
// whose type is `cls` or a subclass of it is answered at once.
inline bool is_instance(nb::handle obj, nb::handle cls) {
    if (PyObject_TypeCheck(obj.ptr(), (PyTypeObject *) cls.ptr())) return true;
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// True when `obj`'s type is exactly `cls`: the test for taking a native fast
// path that a subclass may have overridden.
inline bool is_exact(nb::handle obj, nb::handle cls) { return (PyObject *) Py_TYPE(obj.ptr()) == cls.ptr(); }

// The name of `obj`'s type as the interpreter's messages print it
// ("NoneType", "int", "MyBlock").
inline nb::object type_name_of(nb::handle obj) {
    PyObject *name = PyType_GetName(Py_TYPE(obj.ptr()));
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

// The object stored under `name` in the first class of type's MRO whose own
// dictionary has it (the lookup behind attribute access, before descriptors
// are bound), or an invalid object.  Public API only (the class dictionaries
// along the MRO), so the answer holds on every supported interpreter.
nb::object class_lookup(nb::handle type, nb::handle name);

// `object.__new__(type)` for a class whose __new__ is object's or another
// slot that takes no arguments: an instance on which __init__ has not run.
nb::object new_bare_instance(nb::handle type);

// `value.__get__(instance, owner)` when `value` is a descriptor, else `value`.
nb::object bind_descriptor(nb::handle value, nb::handle instance, nb::handle owner);

// `getattr(obj, name)`, or an invalid object when the attribute is missing
// (AttributeError); other errors propagate.
nb::object get_optional_attr(nb::handle obj, nb::handle name);

}  // namespace nimbo
