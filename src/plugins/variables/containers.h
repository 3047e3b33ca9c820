// VariableGroup, VariableList and CustomVariable: variables holding more than
// one plain value.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace nimbo::plugins {

namespace nb = nanobind;

// Each variable's own copy(), in a new list: what blocks and containers keep
// instead of the variables they are given.
nb::list copy_each(nb::handle variables);

// Raises UniqueVariableIDException(message(id), id) for the first variable
// whose `id` equals an earlier one's (by ==, as `in` on a list compares).
void check_unique_ids(nb::handle variables, const std::function<nb::object(nb::handle)> &message);

// isinstance checks against the module's classes.
bool is_variable_group(nb::handle variable);
bool is_variable_list(nb::handle variable);

// The bodies of VariableGroup._updateVariablesInGroup and
// VariableList._updateVariablesInList, with their argument checks
// (`values` a dict or None, `value` a list or None).
void group_update(nb::handle group, nb::handle values);
void list_update(nb::handle list, nb::handle value);

// Stores a saved value into any variable the way blocks and configuration
// loading do: a group gets _updateVariablesInGroup(value), a list
// _updateVariablesInList(value), any other variable `value = value`.  The two
// methods are called through their attributes, so Python subclasses that
// override them are honoured.
void apply_saved_value(nb::handle variable, nb::handle value);

// `variable.toDict(minimal)` computed here, for a PluginVariable,
// VariableGroup or VariableList whose class still holds the module's own
// toDict; an invalid object for anything else (subclasses and overridden
// methods included), which the caller then asks through its attribute.
nb::object native_variable_form(nb::handle variable, nb::handle minimal_arg, bool minimal);

}  // namespace nimbo::plugins
