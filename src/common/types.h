// Type tests with one rule, and the names of types as messages print them.
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo {

namespace nb = nanobind;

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

}  // namespace nimbo
