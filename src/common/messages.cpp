/*
 * Builds the interpreter's TypeError texts for calls and type checks. Each one is set as the
 * current error and then thrown as nb::python_error.
 */
#include "messages.h"

#include "types.h"

namespace nimbo::message {

void raise_missing_arguments(const char *function, const std::vector<const char *> &names) {
    // The count and the plural come from names.size(): one name reads "argument: ", and two or
    // more read "arguments: ".
    std::string text = std::string(function) + "() missing " + std::to_string(names.size()) +
                       (names.size() == 1 ? " required positional argument: " : " required positional arguments: ");
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator depends on position. Two names are joined by " and ", and three or more by
        // ", " with ", and " before the last. For ['a','b','c'] this gives 'a', 'b', and 'c'.
        if (i > 0) text += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
        text += "'";
        text += names[i];
        text += "'";
    }
    raise_formatted(PyExc_TypeError, text.c_str());
}

void raise_unexpected_keyword(const char *function, nb::handle keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, keyword.ptr());
    throw nb::python_error();
}

void raise_multiple_values(const char *function, nb::handle keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, keyword.ptr());
    throw nb::python_error();
}

void raise_not_a_mapping(const char *function, nb::handle value) {
    nb::object got = type_name_of(value);
    PyErr_Format(PyExc_TypeError, "%s() argument after ** must be a mapping, not %U", function, got.ptr());
    throw nb::python_error();
}

void raise_expected(const char *expected, nb::handle value) {
    nb::object got = type_name_of(value);
    PyErr_Format(PyExc_TypeError, "Expected %s, got %U", expected, got.ptr());
    throw nb::python_error();
}

}  // namespace nimbo::message
