#include "args.h"

namespace nimbo::arg {

void raise_type(const char *name, const char *expected, nb::handle value) {
    PyObject *type_name = PyType_GetName(Py_TYPE(value.ptr()));
    if (!type_name) throw nb::python_error();
    const char *got = PyUnicode_AsUTF8(type_name);
    if (!got) {
        Py_DECREF(type_name);
        throw nb::python_error();
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 got);
    Py_DECREF(type_name);
    throw nb::python_error();
}

bool truth(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object as_bool(nb::handle value) { return nb::bool_(truth(value)); }

static bool is_number(nb::handle value) {
    PyObject *o = value.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
    return PyNumber_Check(o);
}

static bool has_slot(nb::handle value, int slot) { return PyType_GetSlot(Py_TYPE(value.ptr()), slot) != nullptr; }

// A number int() can truncate: one with __int__ or __index__.  A complex
// number counts as a number but has neither, and would fail in int() with a
// message that names no argument.
static bool is_integral_number(nb::handle value) {
    return is_number(value) && (has_slot(value, Py_nb_int) || has_slot(value, Py_nb_index));
}

// A number float() converts: one with __float__ or __index__.
static bool is_real_number(nb::handle value) {
    return is_number(value) && (has_slot(value, Py_nb_float) || has_slot(value, Py_nb_index));
}

nb::object as_int(const char *name, nb::handle value) {
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    if (!is_integral_number(value)) raise_type(name, "int", value);
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object int_or_none(const char *name, nb::handle value) {
    if (value.is_none()) return nb::none();
    return as_int(name, value);
}

nb::object as_float(const char *name, nb::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
    if (!is_real_number(value)) raise_type(name, "float", value);
    PyObject *r = PyNumber_Float(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace nimbo::arg
