// Text that must survive being written as UTF-8.
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo {

namespace nb = nanobind;

// `text` with every lone surrogate (U+D800 to U+DFFF) replaced by U+FFFD.
// A Python str holds such code points when bytes were decoded with
// "surrogateescape" or a JSON file spelt one out ("\udcff"); no UTF-8 encoder
// accepts them, so stored forms carry the replacement character instead.
// Returns `text` itself (a new reference) when it holds none.
inline nb::object without_lone_surrogates(nb::handle text) {
    PyObject *s = text.ptr();
    int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return nb::borrow(text);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    auto surrogate = [](Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; };
    Py_ssize_t first = 0;
    while (first < n && !surrogate(PyUnicode_READ(kind, data, first))) ++first;
    if (first == n) return nb::borrow(text);

    PyObject *out = PyUnicode_New(n, kind == PyUnicode_2BYTE_KIND ? 0xFFFF : 0x10FFFF);
    if (!out) throw nb::python_error();
    int out_kind = PyUnicode_KIND(out);
    void *out_data = PyUnicode_DATA(out);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        PyUnicode_WRITE(out_kind, out_data, i, surrogate(c) ? 0xFFFD : c);
    }
    return nb::steal(out);
}

}  // namespace nimbo
