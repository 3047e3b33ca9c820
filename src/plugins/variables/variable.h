// PluginVariable: one typed value of a block.
//
// variable.cpp    PluginVariable
// containers.cpp  CustomVariable, VariableGroup and VariableList (containers.h)

#pragma once

#include <nanobind/nanobind.h>

#include "common/attr_reader.h"

namespace nimbo::plugins {

namespace nb = nanobind;

// PluginVariable.__init__ with every check, on any instance (subclasses call
// it for their base part).  Arguments as the Python constructor receives them.
void variable_init(nb::handle self, nb::handle id, nb::handle name, nb::handle description, nb::handle type,
                   nb::handle defaultValue, nb::handle allowedValues, nb::handle category, nb::handle disabled,
                   nb::handle required, nb::handle placeholder, nb::handle showInCanvas);

// variable_init's argument checks, in its order, split where VariableGroup
// and VariableList check their own arguments in between (the members, a
// list's rows), so that each argument is checked once, with the first wrong
// one reported.
void check_variable_names(nb::handle id, nb::handle name, nb::handle description);
// The flags as the Python singletons True or False (their __bool__ runs once).
struct VariableFlags {
    nb::object disabled, required, showInCanvas;
};
VariableFlags check_variable_options(nb::handle allowedValues, nb::handle category, nb::handle disabled,
                                     nb::handle required, nb::handle placeholder, nb::handle showInCanvas);

// The rest of variable_init, on arguments the two checks above passed.
void variable_setup(nb::handle self, nb::handle id, nb::handle name, nb::handle description, nb::handle type,
                    nb::handle defaultValue, nb::handle allowedValues, nb::handle category, const VariableFlags &flags,
                    nb::handle placeholder);

// PluginVariable.toDict for the base keys.
nb::dict variable_to_dict(nb::handle self, bool minimal);

// The attributes the dictionary forms of variables, groups and lists read,
// by their index in one reader (see common/attr_reader.h).
namespace vf {
// clang-format off: a table, several names a line
enum : size_t {
    id, value, type, defaultValue, name, category, description, allowedValues, disabled, required, placeholder,
    placedID, showInCanvas, toDict, variables, prototypes,
};
// clang-format on
}  // namespace vf

// A reading of the variable's attributes for its full or minimal form (a
// snapshot for the full one, see AttrReader::snapshot).
AttrReader::Reading read_variable(nb::handle self, bool minimal);

// variable_to_dict from a reading of the variable.
nb::dict variable_form(AttrReader::Reading &r, bool minimal);

// PluginVariable.copy: a deep copy with _isOriginal False.
nb::object variable_copy(nb::handle self);

}  // namespace nimbo::plugins
