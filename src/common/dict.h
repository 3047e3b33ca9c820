// Building the dictionaries and lists of the exchange formats.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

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

// A dictionary form of fixed keys: a template with every key in its order
// (values None) is copied, then each value is stored.  Storing under a key
// the copy already has keeps its position and never resizes the table, so a
// form is one block copy of the key table plus one store per key, and its key
// order is the template's whatever order the values are stored in.
class FixedForm {
public:
    FixedForm() = default;
    // The keys, in the order of the form.
    void set_keys(std::initializer_list<const Key *> keys) {
        nb::object t = nb::steal(PyDict_New());
        if (!t.is_valid()) throw nb::python_error();
        for (const Key *k : keys)
            if (PyDict_SetItem(t.ptr(), k->ptr(), Py_None) < 0) throw nb::python_error();
        template_ = t.release().ptr();  // kept for the life of the process
    }
    void reset() { Py_CLEAR(template_); }
    nb::dict make() const {
        PyObject *d = PyDict_Copy(template_);
        if (!d) throw nb::python_error();
        return nb::steal<nb::dict>(d);
    }

private:
    PyObject *template_ = nullptr;
};

// Stores `value` under `key` in a form made by FixedForm::make(), whose keys
// hold None until filled: None itself needs no store.
inline void fill(nb::handle form, const Key &key, PyObject *value) {
    if (value != Py_None && PyDict_SetItem(form.ptr(), key.ptr(), value) < 0) throw nb::python_error();
}
inline void fill(nb::handle form, const Key &key, nb::handle value) { fill(form, key, value.ptr()); }

// Stores `value` under `key` in `dict` (an exact dict).
inline void set_item(nb::handle dict, const Key &key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}
inline void set_item(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// True when looking `name` up on the class `cls` finds `fn` itself: the class
// (or the base it inherits it from) still holds the function as registered,
// not an override.  Functions bound as methods give themselves back when
// looked up on a class.
inline bool class_holds(nb::handle cls, const Key &name, nb::handle fn) {
    PyObject *found = PyObject_GetAttr(cls.ptr(), name.ptr());
    if (!found) throw nb::python_error();
    bool same = found == fn.ptr();
    Py_DECREF(found);
    return same;
}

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
