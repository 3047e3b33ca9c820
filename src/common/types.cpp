/*
 * Reproduces parts of Python's attribute machinery at the C level. class_lookup finds a name in
 * the dictionaries along a class's __mro__ without running descriptors or __getattr__.
 * bind_descriptor then applies the found value's __get__ slot, so the two together mirror ordinary
 * attribute lookup. new_bare_instance creates an object through tp_new alone, and
 * get_optional_attr reads an attribute that may be absent, returning an invalid object instead of
 * raising.
 */
#include "types.h"

#include "newer_api.h"

namespace nimbo {

nb::object class_lookup(nb::handle type, nb::handle name) {
    static PyObject *mro_name = nullptr;  // interned for the process lifetime
    if (!mro_name && !(mro_name = PyUnicode_InternFromString("__mro__"))) throw nb::python_error();

    // __mro__ is read through normal attribute lookup, but the result must still be a tuple.
    nb::object mro = nb::steal(PyObject_GetAttr(type.ptr(), mro_name));
    if (!mro.is_valid()) throw nb::python_error();
    if (!PyTuple_Check(mro.ptr())) {
        PyErr_SetString(PyExc_TypeError, "a class's __mro__ must be a tuple");
        throw nb::python_error();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro.ptr(), i);  // borrowed, held by mro
        // Entries that are not classes are skipped; the first class holding the name wins.
        if (!PyType_Check(base)) continue;
        // Static built-in classes keep one dictionary per interpreter, which
        // only PyType_GetDict reaches.
        nb::object dict = nb::steal(PyType_GetDict((PyTypeObject *) base));
        if (!dict.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        PyObject *found = PyDict_GetItemWithError(dict.ptr(), name.ptr());  // borrowed
        // The value is returned unbound. An invalid object means no class in the MRO defines the
        // name.
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return nb::object();
}

nb::object new_bare_instance(nb::handle type) {
    if (!PyType_Check(type.ptr())) {
        PyErr_SetString(PyExc_TypeError, "expected a class");
        throw nb::python_error();
    }
    auto tp_new = (newfunc) PyType_GetSlot((PyTypeObject *) type.ptr(), Py_tp_new);
    if (!tp_new) {
        if (!PyErr_Occurred()) {
            nb::object name = nb::steal(PyType_GetName((PyTypeObject *) type.ptr()));
            if (name.is_valid()) PyErr_Format(PyExc_TypeError, "cannot create '%U' instances", name.ptr());
        }
        throw nb::python_error();
    }
    static PyObject *no_args = nullptr;  // kept for the process lifetime
    if (!no_args && !(no_args = PyTuple_New(0))) throw nb::python_error();
    // tp_new receives an empty tuple and no keywords, and __init__ is not called.
    PyObject *obj = tp_new((PyTypeObject *) type.ptr(), no_args, nullptr);
    if (!obj) throw nb::python_error();
    return nb::steal(obj);
}

nb::object bind_descriptor(nb::handle value, nb::handle instance, nb::handle owner) {
    auto get = (descrgetfunc) PyType_GetSlot(Py_TYPE(value.ptr()), Py_tp_descr_get);
    // A value without a __get__ slot comes back unchanged.
    if (!get) return nb::borrow(value);
    PyObject *bound = get(value.ptr(), instance.ptr(), owner.ptr());
    if (!bound) throw nb::python_error();
    return nb::steal(bound);
}

nb::object get_optional_attr(nb::handle obj, nb::handle name) {
#if PY_VERSION_HEX >= 0x030D0000
    // On 3.13 builds with newer_api::enabled(), PyObject_GetOptionalAttr leaves value null on
    // absence without raising. Otherwise the AttributeError is cleared below.
    if (newer_api::enabled()) {
        PyObject *value = nullptr;
        if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) < 0) throw nb::python_error();
        return nb::steal(value);
    }
#endif
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

}  // namespace nimbo
