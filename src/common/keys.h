// Interned dictionary keys.
//
// Every key is an entry of the one table in key_table.h.  Keys are created
// (interned) together when the module initialises, so the hot dictionary
// builders never allocate or hash a key string again.
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo {

namespace nb = nanobind;

class Key {
public:
    explicit Key(const char *text);
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    // A key used before intern_all() ran interns itself.
    PyObject *ptr() const { return object_ ? object_ : intern(); }
    nb::handle handle() const { return ptr(); }
    operator nb::handle() const { return ptr(); }

    // Interns every declared key; called once from each module's init.
    static void intern_all();

private:
    PyObject *intern() const;

    const char *text_;
    mutable PyObject *object_ = nullptr;  // interned for the process lifetime
    Key *next_;
};

}  // namespace nimbo
