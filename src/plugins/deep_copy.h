// Deep copies for PluginBlock.copy() and PluginVariable.copy(): copy.deepcopy's
// result, with the values blocks and variables hold (lists, dicts, plain
// instances such as variables and groups) copied natively instead of object
// by object through copy.deepcopy.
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

// What copy.deepcopy does with `self` once it has found no __deepcopy__ to
// call: the __deepcopy__ of a class (PluginBlock) whose instances copy as
// though it had none.  A plain instance is rebuilt from a deep copy of its
// dictionary, any other from its reduce value (copyreg's entry first).
nb::object deep_copy_instance(nb::handle self, nb::handle memo);

// True when `obj` holds a __deepcopy__ in its own instance dictionary, which
// copy.deepcopy calls before its class's.
bool holds_deepcopy_hook(nb::handle obj);

}  // namespace nimbo::plugins
