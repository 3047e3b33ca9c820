// JSON text of the module's dictionary forms.
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo {

namespace nb = nanobind;

// `json.dumps(value, indent=4)` through `dumps`, the json.dumps the module
// state keeps: the text every __str__ of a dictionary form shows.
inline nb::object json_text(nb::handle dumps, nb::handle value) {
    return nb::borrow(dumps)(value, nb::arg("indent") = 4);
}

}  // namespace nimbo
