// Reading mappings and sequences with Python's own semantics.
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo {

namespace nb = nanobind;

// `dict.get(key, default)` on an exact dict.  The value is owned before any
// other Python code can run.
inline nb::object dict_get(nb::handle dict, nb::handle key, nb::handle default_value) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(default_value);
}

// `obj.get(key, default)`: exact dicts natively, anything else through its
// own `get`, so a non-mapping raises the AttributeError Python would.
nb::object mapping_get(nb::handle obj, nb::handle key, nb::handle default_value);

// `key in dict` on an exact dict.
inline bool dict_contains(nb::handle dict, nb::handle key) {
    int r = PyDict_Contains(dict.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// `mapping[key]`, with the KeyError of a missing key.
inline nb::object item_of(nb::handle mapping, nb::handle key) {
    PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// `mapping[key] = value`, for any mapping (a subclass's own __setitem__ runs).
inline void mapping_set(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// `sequence[index]`, with the IndexError of a short sequence.
inline nb::object item_at(nb::handle sequence, Py_ssize_t index) {
    PyObject *value = PySequence_GetItem(sequence.ptr(), index);
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

}  // namespace nimbo
