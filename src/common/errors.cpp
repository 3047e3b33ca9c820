#include "errors.h"

namespace nimbo {

namespace {

// Runs `call` (a call of the C API: a new reference, or nullptr with an error
// set) with the error indicator clear, and leaves the indicator as it was.
template <typename Call>
void drop_errors(Call &&call) {
    PyObject *pending = PyErr_GetRaisedException();
    Py_XDECREF(call());
    PyErr_Clear();
    PyErr_SetRaisedException(pending);  // steals; nullptr leaves it clear
}

}  // namespace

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

void raise_instance(nb::handle exc) {
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

void raise_from(nb::handle type, nb::handle message, nb::handle cause) {
    nb::object exc = nb::steal(PyObject_CallOneArg(type.ptr(), message.ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    raise_instance_from(exc, cause);
}

void raise_instance_from(nb::handle exc, nb::handle cause) {
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());    // steals
    PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());  // steals
    reraise(exc);
}

void reraise(nb::handle exc) {
    PyErr_SetRaisedException(nb::borrow(exc).release().ptr());  // steals
    throw nb::python_error();
}

void call_quietly(nb::handle fn, nb::handle arg) {
    drop_errors([&] { return PyObject_CallOneArg(fn.ptr(), arg.ptr()); });
}

void call_method_quietly(nb::handle obj, const Key &method) {
    drop_errors([&] { return PyObject_CallMethodNoArgs(obj.ptr(), method.ptr()); });
}

}  // namespace nimbo
