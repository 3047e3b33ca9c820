// Raising Python exceptions from C++ with messages built by concatenation.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace nimbo {

namespace nb = nanobind;

// Concatenates str objects and C strings into one Python str.
class Text {
public:
    Text() : parts_(nb::list()) {}
    Text &operator<<(const char *s) { parts_.append(nb::str(s)); return *this; }
    Text &operator<<(nb::handle s);  // str(s) for anything that is not a str
    nb::str str() const;

private:
    nb::list parts_;
};

// Sets `type(message)` as the current error and throws it to Python.
[[noreturn]] void raise(PyObject *type, nb::handle message);
[[noreturn]] inline void raise(PyObject *type, const Text &message) { raise(type, message.str()); }
[[noreturn]] inline void raise(nb::handle type, const Text &message) { raise(type.ptr(), message.str()); }

// Same, chaining the exception currently being handled (`cause`) as __cause__.
[[noreturn]] void raise_from(PyObject *type, nb::handle message, nb::python_error &cause);

}  // namespace nimbo
