// PluginBlock and its kin: what the block files share.
//
// block.cpp       the class, its constructor, accessors, run protocol
// block_copy.cpp  the deep copy that opening a flow leans on
// block_dict.cpp  the minimal and full dictionary forms
// block_restore.cpp  restoring a placed block from a saved flow entry
// connections.cpp BlockVarPair and BlockConnection
// special.cpp     NoteBlock, GhostBlock, PluginConfig, InputBlock
#pragma once

#include <nanobind/nanobind.h>

#include "common/errors.h"
#include "common/imports.h"
#include "common/iterate.h"
#include "common/keys.h"
#include "common/mapping.h"
#include "common/messages.h"
#include "common/types.h"
#include "common/pyclass.h"
#include "common/types.h"

namespace nimbo::plugins::blocks {

namespace nb = nanobind;

// Attribute names and dictionary keys used by more than one block file.
inline Key k_id("id");
inline Key k_name("name");
inline Key k_description("description");
inline Key k_action("action");
inline Key k_externalURL("externalURL");
inline Key k_category("category");
inline Key k_color("color");
inline Key k_selectedRemote("selectedRemote");
inline Key k_selectedInputGroup("selectedInputGroup");
inline Key k_variables_attr("_variables");
inline Key k_outputs_attr("_outputs");
inline Key k_inputGroups_attr("_inputGroups");
inline Key k_TYPE("TYPE");
inline Key k_position_attr("_position");
inline Key k_isPlaced_attr("_isPlaced");
inline Key k_isRunning_attr("_isRunning");
inline Key k_error("error");
inline Key k_blockLogs("blockLogs");
inline Key k_placedID_attr("_placedID");
inline Key k_finishedExecution_attr("_finishedExecution");
inline Key k_connections_attr("_variableConnections");
inline Key k_references_attr("_variableConnectionsReferences");
inline Key k_extensionsToOpen_attr("_extensionsToOpen");
inline Key k_time("time");
inline Key k_extraData("extraData");
inline Key k_dirty("dirty");
inline Key k_isCustom("isCustom");
inline Key k_rawBlock("rawBlock");
inline Key k_isOriginal("_isOriginal");
inline Key k_uniqueDir("_unique_dir");
inline Key k_flow("flow");
inline Key k_path("path");
inline Key k_remote("remote");
inline Key k_contents("contents");
// On variables.
inline Key k_value("value");
inline Key k_disabled("disabled");
inline Key k_type("type");
inline Key k_placedID("placedID");
inline Key k_buttonTitle("buttonTitle");
inline Key k_variables("variables");
inline Key k_toDict("toDict");
inline Key k_updateInGroup("_updateVariablesInGroup");
inline Key k_updateInList("_updateVariablesInList");
// Keys of the saved block forms and connection dictionaries.
inline Key k_isPlaced("isPlaced");
inline Key k_position("position");
inline Key k_x("x");
inline Key k_y("y");
inline Key k_isRunning("isRunning");
inline Key k_finishedExecution("finishedExecution");
inline Key k_outputs_key("outputs");
inline Key k_variableConnections("variableConnections");
inline Key k_variableConnectionsReference("variableConnectionsReference");
inline Key k_extensionsToOpen("extensionsToOpen");
inline Key k_origin("origin");
inline Key k_destination("destination");
inline Key k_isCyclic("isCyclic");
inline Key k_cycles("cycles");
inline Key k_currentCycle("currentCycle");
inline Key k_blockID("blockID");
inline Key k_variableID("variableID");
inline Key k_variableType("variableType");
inline Key k_variableAllowedValues("variableAllowedValues");
// Methods that subclasses override and that the base code must dispatch to.
inline Key k_parseID("_parseID");
inline Key k_minimalEncode("_minimalEncode");
inline Key k_toDict_block("_toDict");
inline Key k_setOutput("setOutput");
inline Key k_outputs("outputs");
inline Key k_inputs("inputs");
inline Key k_get("get");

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
nb::object new_block_var_pair(nb::handle placedID, nb::handle blockID, nb::handle variableID,
                              nb::handle variableType, nb::handle variableAllowedValues);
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
