// The deep copy behind PluginBlock.copy(): copy.deepcopy's result, with the
// values a block holds (lists, dicts, plain instances such as variables and
// groups) copied natively instead of object by object through copy.deepcopy.
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo::plugins {

namespace nb = nanobind;

// copy.deepcopy(value, memo).  `memo` is copy.deepcopy's memo dictionary; a
// None memo starts a new one.  Lists, dicts and instances rebuilt by the
// default reduce protocol are copied here; anything else (tuples, sets,
// classes with their own __deepcopy__ or reduce hooks, copyreg entries) is
// handed to copy.deepcopy with the same memo, so sharing and cycles hold
// across both.
nb::object deep_copy(nb::handle value, nb::handle memo);

}  // namespace nimbo::plugins
