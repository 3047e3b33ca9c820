// String enumerations made through the enum machinery itself.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace nimbo {

namespace nb = nanobind;

// `class <name>(str, Enum)` with `members` ({member name, value}, in order),
// made by the functional API of `enum_base` (the module's Enum) so the
// enumeration metaclass does all the work; `__module__` and `__qualname__`
// name `module`.  Not bound in the module: callers publish it.
template <size_t N>
nb::object make_str_enum(nb::handle module, nb::handle enum_base, const char *name, const char *const (&members)[N][2],
                         const char *doc) {
    nb::list items;
    for (const auto &member : members) items.append(nb::make_tuple(member[0], member[1]));
    nb::object cls = nb::borrow(enum_base)(name, items, nb::arg("module") = module.attr("__name__"),
                                           nb::arg("qualname") = name,
                                           nb::arg("type") = nb::handle((PyObject *) &PyUnicode_Type));
    cls.attr("__doc__") = nb::str(doc);
    return cls;
}

}  // namespace nimbo
