// PluginBlock and its kin: what the block files share.
//
// block.cpp       the class, its constructor, accessors, run protocol
// block_copy.cpp  copy() and __deepcopy__, on the native deep copy (plugins/deep_copy.h)
// block_dict.cpp  the minimal and full dictionary forms
// block_restore.cpp  restoring a placed block from a saved flow entry
// connections.cpp BlockVarPair and BlockConnection
// special.cpp     NoteBlock, GhostBlock, PluginConfig, InputBlock
#pragma once

#include <nanobind/nanobind.h>

#include "common/errors.h"
#include "common/imports.h"
#include "common/iterate.h"
#include "common/key_table.h"
#include "common/mapping.h"
#include "common/messages.h"
#include "common/types.h"
#include "common/pyclass.h"

namespace nimbo::plugins::blocks {

namespace nb = nanobind;

// Registered on PluginBlock by the files that own them.
void define_copy_methods(PyClass &cls);
void define_dict_methods(PyClass &cls);
void define_restore_methods(PyClass &cls);

// PluginBlock behaviour that the special blocks build on.
void block_init(nb::handle self, nb::handle name, nb::handle description, nb::handle action, nb::handle variables,
                nb::handle inputs, nb::handle inputGroups, nb::handle outputs, nb::handle blockType, nb::handle id,
                nb::handle externalURL, nb::handle category, nb::handle color);
nb::object block_to_dict(nb::handle self);
nb::dict block_minimal_encode(nb::handle self);
// PluginBlock.__call__: runs the action, returns the outputs.
nb::object block_call(nb::handle self, nb::args args, nb::kwargs kwargs);
void block_parse_internal(nb::handle self, nb::handle blockJSON);
nb::object block_variables(nb::handle self);
void set_output(nb::handle self, nb::handle id, nb::handle value);

// The selected input group of `groups` (the block's _inputGroups).  A missing
// one selects the first group and raises the input-group exception.
nb::object selected_input_group(nb::handle self, nb::handle groups);

// apply_saved_value (variables/containers.h) for each variable whose ID is a
// key of `values` (a dict); disabled variables keep their value.
void apply_values(nb::handle variables, nb::handle values);

// Connections (connections.cpp).
nb::object new_block_var_pair(nb::handle placedID, nb::handle blockID, nb::handle variableID, nb::handle variableType,
                              nb::handle variableAllowedValues);
nb::object new_block_connection(nb::handle origin, nb::handle destination, nb::handle isCyclic, nb::handle cycles,
                                nb::handle currentCycle);
// `connection._toDict()`, natively for plain BlockConnection objects.
nb::object connection_to_dict(nb::handle connection);

// ---- small helpers -------------------------------------------------------

// The host's RemotesManager class and the name of the local machine's remote,
// imported from Server.RemotesManager when called.
nb::object remotes_manager();
nb::object local_remote_name(nb::handle remotes_manager);

}  // namespace nimbo::plugins::blocks
