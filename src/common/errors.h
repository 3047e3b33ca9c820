// Raising Python exceptions from C++ with messages built by concatenation.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "keys.h"

namespace nimbo {

namespace nb = nanobind;

// Concatenates str objects and C strings into one Python str.
class Text {
public:
    Text() : parts_(nb::list()) {}
    Text &operator<<(const char *s) {
        parts_.append(nb::str(s));
        return *this;
    }
    Text &operator<<(nb::handle s);  // str(s) for anything that is not a str
    nb::str str() const;

private:
    nb::list parts_;
};

// Sets `type(message)` as the current error and throws it to Python.
[[noreturn]] void raise(PyObject *type, nb::handle message);
[[noreturn]] inline void raise(PyObject *type, const Text &message) { raise(type, message.str()); }
[[noreturn]] inline void raise(nb::handle type, const Text &message) { raise(type.ptr(), message.str()); }

// `raise exc` for an exception instance just made: as with `raise` in Python,
// an exception being handled by the caller becomes its __context__.
[[noreturn]] void raise_instance(nb::handle exc);

// `raise type(message) from cause` inside the `except` that caught `cause`:
// the new exception gets `cause` as both __cause__ and __context__.  Where the
// cause is still a caught nb::python_error and the message a C format,
// nanobind's own nb::raise_from does the same.
[[noreturn]] void raise_from(nb::handle type, nb::handle message, nb::handle cause);
[[noreturn]] inline void raise_from(nb::handle type, const Text &message, nb::handle cause) {
    raise_from(type, message.str(), cause);
}
// Same with the exception instance already made.
[[noreturn]] void raise_instance_from(nb::handle exc, nb::handle cause);

// Raises the exception instance `exc` again, as a bare `raise exc` does.
[[noreturn]] void reraise(nb::handle exc);

// Clean-up on a path that is already failing with an error of its own, the
// one worth reporting (closing a descriptor or a file, removing a temporary
// file): calls `fn(arg)`, or `obj.<method>()`, and drops whatever it returns
// or raises, any exception alike.  An error already set when it is called is
// held aside meanwhile and set again afterwards; inside a C++ `catch` of an
// nb::python_error the indicator is clear, the error being held by the C++
// exception object.
void call_quietly(nb::handle fn, nb::handle arg);
void call_method_quietly(nb::handle obj, const Key &method);

}  // namespace nimbo
