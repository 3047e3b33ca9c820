#include "errors.h"

namespace nimbo {

Text &Text::operator<<(nb::handle s) {
    if (PyUnicode_CheckExact(s.ptr())) {
        parts_.append(s);
    } else {
        PyObject *r = PyObject_Str(s.ptr());
        if (!r) throw nb::python_error();
        parts_.append(nb::steal(r));
    }
    return *this;
}

nb::str Text::str() const {
    PyObject *r = PyUnicode_Join(nb::str("").ptr(), parts_.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

void raise_from(PyObject *type, nb::handle message, nb::python_error &cause) {
    nb::object cause_value = nb::borrow(cause.value());
    PyObject *exc = PyObject_CallOneArg(type, message.ptr());
    if (!exc) throw nb::python_error();
    PyException_SetCause(exc, cause_value.release().ptr());  // steals
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

}  // namespace nimbo
