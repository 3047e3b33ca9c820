// Log records on the standard logger named "Nimbo".
//
// No logger object is kept: the logger is looked up with logging.getLogger at
// the moment of each call, so hosts that reconfigure logging see the change.
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo::log {

namespace nb = nanobind;

// Emits `format % args` at `level` ("debug", "info", "warning", "error") on
// the "Nimbo" logger; %-style arguments are passed to the logger untouched.
// `obj.name` through an interned name: the interpreter's type attribute cache
// keeps a reference to every name it caches, so a fresh string per call would
// linger there (and never hit the cache).
inline nb::object interned_attr(nb::handle obj, const char *name) {
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key.is_valid()) throw nb::python_error();
    PyObject *value = PyObject_GetAttr(obj.ptr(), key.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

template <typename... Args>
void emit(const char *level, const char *format, Args &&...args) {
    nb::object logging = nb::module_::import_("logging");
    nb::object logger = interned_attr(logging, "getLogger")("Nimbo");
    interned_attr(logger, level)(format, std::forward<Args>(args)...);
}

template <typename... Args> void debug(const char *f, Args &&...a) { emit("debug", f, std::forward<Args>(a)...); }
template <typename... Args> void warning(const char *f, Args &&...a) { emit("warning", f, std::forward<Args>(a)...); }
template <typename... Args> void error(const char *f, Args &&...a) { emit("error", f, std::forward<Args>(a)...); }

}  // namespace nimbo::log
