// Walking Python iterables from C++.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "messages.h"

namespace nimbo {

namespace nb = nanobind;

// Calls `fn(item)` for every item of `items`, holding a reference to the item
// for the whole call: `fn` may run Python code that drops the container's
// own.  Exact lists are walked by index with the length read again at every
// step, which is what a Python `for` over a list does when the body changes
// it; anything else goes through the iterator protocol.
template <typename Fn>
void for_each(nb::handle items, Fn &&fn) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            fn(item);
        }
        return;
    }
    nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *next = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(next);
        fn(item);
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// A new list of `size` Nones, at its final size: a list that map_into fills.
inline nb::list nones(Py_ssize_t size) {
    nb::list out = nb::steal<nb::list>(PyList_New(size));
    if (!out.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < size; ++i) PyList_SET_ITEM(out.ptr(), i, Py_NewRef(Py_None));
    return out;
}

// out[i] = fn(items[i]) for every item of the exact list `items`, into `out`
// made by nones(len(items)): a whole list whenever code run by `fn` could
// reach it.  If `fn` changes the length of `items`, `out` follows what was
// walked.
template <typename Fn>
void map_into(nb::handle out, nb::handle items, Fn &&fn) {
    Py_ssize_t i = 0;
    for (; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object r = fn(nb::handle(item));
        if (i < PyList_GET_SIZE(out.ptr())) {
            if (PyList_SetItem(out.ptr(), i, r.release().ptr()) < 0) throw nb::python_error();
        } else if (PyList_Append(out.ptr(), r.ptr()) < 0) {
            throw nb::python_error();
        }
    }
    if (i < PyList_GET_SIZE(out.ptr()) && PyList_SetSlice(out.ptr(), i, PyList_GET_SIZE(out.ptr()), nullptr) < 0)
        throw nb::python_error();
}

// A new list of `fn(item)` (an nb::object) for every item of `items`, walked
// as for_each walks them.  For an exact list the result is made at its final
// size at once (map_into).
template <typename Fn>
nb::list map_items(nb::handle items, Fn &&fn) {
    if (!PyList_CheckExact(items.ptr())) {
        nb::list out = nb::steal<nb::list>(PyList_New(0));
        if (!out.is_valid()) throw nb::python_error();
        for_each(items, [&](nb::handle item) {
            nb::object r = fn(item);
            if (PyList_Append(out.ptr(), r.ptr()) < 0) throw nb::python_error();
        });
        return out;
    }
    nb::list out = nones(PyList_GET_SIZE(items.ptr()));
    map_into(out, items, fn);
    return out;
}

// The first item of `items` for which `pred(item)` is true, or an invalid
// object.  Items are walked and held as for_each does.
template <typename Pred>
nb::object find_first(nb::handle items, Pred &&pred) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            if (pred(nb::handle(item))) return item;
        }
        return nb::object();
    }
    nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *next = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(next);
        if (pred(nb::handle(item))) return item;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
}

// `key, value = item`, with the interpreter's errors for a wrong count.
inline std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    nb::object parts[2];
    Py_ssize_t count = 0;
    for_each(item, [&](nb::handle part) {
        if (count == 2) message::raise_too_many_to_unpack(2);
        parts[count++] = nb::borrow(part);
    });
    if (count < 2) message::raise_not_enough_to_unpack(2, count);
    return {parts[0], parts[1]};
}

}  // namespace nimbo
