// Argument checks shared by both extension modules.
//
// Parameters declared with a built-in type must be objects of exactly that
// type; subclasses are refused.  Every mismatch raises the one TypeError text
// plugin authors know from the host:
//   Argument '<name>' has incorrect type (expected <type>, got <type>)
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo::arg {

namespace nb = nanobind;

// Raises the TypeError for `value` not being `expected`.
[[noreturn]] void raise_type(const char *name, const char *expected, nb::handle value);

// Exactly `str`.
inline nb::handle exact_str(const char *name, nb::handle value) {
    if (!PyUnicode_CheckExact(value.ptr())) raise_type(name, "str", value);
    return value;
}
// Exactly `str`, or None.
inline nb::handle str_or_none(const char *name, nb::handle value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) raise_type(name, "str", value);
    return value;
}
inline nb::handle exact_list(const char *name, nb::handle value) {
    if (!PyList_CheckExact(value.ptr())) raise_type(name, "list", value);
    return value;
}
inline nb::handle list_or_none(const char *name, nb::handle value) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr())) raise_type(name, "list", value);
    return value;
}
inline nb::handle exact_dict(const char *name, nb::handle value) {
    if (!PyDict_CheckExact(value.ptr())) raise_type(name, "dict", value);
    return value;
}
inline nb::handle dict_or_none(const char *name, nb::handle value) {
    if (!value.is_none() && !PyDict_CheckExact(value.ptr())) raise_type(name, "dict", value);
    return value;
}

// `bool` parameters take the truth value of any object; errors raised by
// `__bool__` propagate.
bool truth(nb::handle value);
// Same, as the Python singleton True or False.
nb::object as_bool(nb::handle value);

// `int` parameters accept any real number and truncate it toward zero.
// Strings, complex numbers and other non-numbers raise the TypeError above
// with "int" expected.
nb::object as_int(const char *name, nb::handle value);
// `int` or None.
nb::object int_or_none(const char *name, nb::handle value);
// `float` parameters convert any real number; others raise the TypeError
// with "float" expected.
nb::object as_float(const char *name, nb::handle value);

}  // namespace nimbo::arg
