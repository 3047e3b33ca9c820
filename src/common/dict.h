// Building the dictionaries and lists of the exchange formats.
#pragma once

#include <nanobind/nanobind.h>

#include "keys.h"

namespace nimbo {

namespace nb = nanobind;

// A new dict filled in insertion order with interned keys.
class DictBuilder {
public:
    DictBuilder() : dict_(nb::steal<nb::dict>(PyDict_New())) {
        if (!dict_.ptr()) throw nb::python_error();
    }
    DictBuilder &set(const Key &key, nb::handle value) {
        if (PyDict_SetItem(dict_.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        return *this;
    }
    DictBuilder &set(nb::handle key, nb::handle value) {
        if (PyDict_SetItem(dict_.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        return *this;
    }
    nb::dict finish() { return std::move(dict_); }

private:
    nb::dict dict_;
};

// Attribute access by interned key; returns a new reference or throws.
inline nb::object getattr(nb::handle obj, const Key &key) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), key.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
inline void setattr(nb::handle obj, const Key &key, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

inline nb::list new_list(Py_ssize_t size = 0) {
    PyObject *l = PyList_New(size);
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}
inline void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// Python `a == b`, as a C++ bool; errors raised by __eq__ propagate.
inline bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Python `item in container`.
inline bool sequence_contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Python `str(obj)`.
inline nb::object to_str(nb::handle obj) {
    PyObject *r = PyObject_Str(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace nimbo
