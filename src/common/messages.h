// The interpreter's own messages that the kit reproduces, each spelled once.
//
// Where a C++ operation stands in for a line of Python (a call with keyword
// arguments, a tuple unpacking, `entry.get(...)` on None), a failure must read
// exactly as that line's would, so plugin authors and the host's logs see the
// familiar text.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace nimbo::message {

namespace nb = nanobind;

[[noreturn]] inline void raise_formatted(PyObject *type, const char *text) {
    PyErr_SetString(type, text);
    throw nb::python_error();
}

// `None.get(...)`.
[[noreturn]] inline void raise_none_has_no_get() {
    raise_formatted(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
}

// `items[i]` past the end.
[[noreturn]] inline void raise_index_out_of_range() { raise_formatted(PyExc_IndexError, "list index out of range"); }

// `a, b = item` with more than `expected` values.
[[noreturn]] inline void raise_too_many_to_unpack(int expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", expected);
    throw nb::python_error();
}

// `a, b = item` with fewer.
[[noreturn]] inline void raise_not_enough_to_unpack(int expected, Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %zd)", expected, got);
    throw nb::python_error();
}

// A dict changed size while the C++ code walked it, as `for k in d` reports.
[[noreturn]] inline void raise_dict_changed_size() {
    raise_formatted(PyExc_RuntimeError, "dictionary changed size during iteration");
}

// A generator re-entered from inside itself.
[[noreturn]] inline void raise_generator_running() { raise_formatted(PyExc_ValueError, "generator already executing"); }

// `function(**kwargs)` missing required parameters, in CPython's wording:
// "f() missing 1 required positional argument: 'a'",
// "f() missing 2 required positional arguments: 'a' and 'b'",
// "f() missing 3 required positional arguments: 'a', 'b', and 'c'".
[[noreturn]] void raise_missing_arguments(const char *function, const std::vector<const char *> &names);

// `function(**kwargs)` with a keyword it does not take.
[[noreturn]] void raise_unexpected_keyword(const char *function, nb::handle keyword);

// `function(**kwargs)` with a keyword given twice.
[[noreturn]] void raise_multiple_values(const char *function, nb::handle keyword);

// `function(**value)` with something that is not a mapping.
[[noreturn]] void raise_not_a_mapping(const char *function, nb::handle value);

// "Expected <expected>, got <type of value>": a value read back from the host
// or a stored form that is not of the type it must have.
[[noreturn]] void raise_expected(const char *expected, nb::handle value);

}  // namespace nimbo::message
