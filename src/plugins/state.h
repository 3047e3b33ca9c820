// Module-wide state of NimboAPI.plugins: the class objects and the
// standard-library callables that the C++ code reaches on hot paths.
//
// Every handle is set once while the module initialises and is kept for the
// life of the process.
#pragma once

#include <nanobind/nanobind.h>

#include "common/pyclass.h"

namespace nimbo::plugins {

namespace nb = nanobind;

struct Classes {
    Ref UniqueVariableIDException;
    Ref PluginRemote;
    Ref PluginEndpoint;
    Ref PluginPage;
    Ref VariableTypes;
    Ref PluginVariable;
    Ref CustomVariable;
    Ref VariableGroup;
    Ref VariableList;
    Ref PluginBlockTypes;
    Ref OutputIDNotFound;
    Ref BlockVarPair;
    Ref BlockConnection;
    Ref BlockNotFoundError;
    Ref PluginBlock;
    Ref NoteBlock;
    Ref GhostBlock;
    Ref PluginConfig;
    Ref InputBlock;
    Ref NimboPydanticModel;
    Ref Status;
    Ref SlurmJob;
    Ref SlurmBlock;
    Ref PluginMetaModel;
    Ref Plugin;
    Ref CustomVariableParser;
    Ref CustomInputsParser;
    Ref CustomBlockParser;
};

struct Runtime {
    Ref deepcopy;       // copy.deepcopy
    Ref json_dumps;     // json.dumps
    Ref json_loads;     // json.loads
    Ref get_unique_dir_name;
    Ref ResetRemoteException;
    Ref variable_types;  // tuple of every VariableTypes member, ordered by name
    Ref variable_type_by_value;  // dict: each member's value string to the member
    Ref variable_type_str;       // VariableTypes.__str__ as registered
};

// The VariableTypes members that the C++ code names, kept from module init on:
// an enum refuses to rebind or delete its members, so these stay the members.
struct VariableTypeMembers {
    Ref ANY;
    Ref STRING_LIST;
    Ref NUMBER_LIST;
    Ref GROUP;  // _GROUP
    Ref LIST;
    Ref LIST_;  // _LIST
};

extern Classes classes;
extern Runtime runtime;
extern VariableTypeMembers types;

// Member of VariableTypes by name ("STRING", "_GROUP", ...).  A new
// reference: comparisons against it run Python code that could rebind the
// class attribute while the member is still in use.
nb::object variable_type(const char *member_name);
// Member of PluginBlockTypes by name ("BASE", "NOTE", ...).
nb::object block_type(const char *member_name);

// True when `value` is one of the variable types (a member or a member's
// value string), by VariableTypes equality.
bool is_variable_type(nb::handle value);

// The "type" text of a dictionary form: `type` itself when it is exactly a
// str, else str(type) (a member's value for a VariableTypes member).
nb::object type_text(nb::handle type);

// `value == member` for a member of VariableTypes, as Python compares them:
// a member equals itself and its value string.  Members and exact strings
// are answered without calling into Python.
bool is_type(nb::handle value, const Ref &member);

// Registration, one function per class family, called by module.cpp in the
// order in which the module's namespace must be bound.
void register_imports(nb::module_ &m);
void register_unique_variable_id_exception(nb::module_ &m);
void register_type_var(nb::module_ &m);
void register_remote(nb::module_ &m);          // PluginRemote
void register_pages(nb::module_ &m);           // PluginEndpoint, PluginPage
void register_variable_types(nb::module_ &m);  // VariableTypes
void register_variable(nb::module_ &m);        // PluginVariable
void register_containers(nb::module_ &m);      // CustomVariable, VariableGroup, VariableList
void register_block_types(nb::module_ &m);     // PluginBlockTypes
void register_output_id_not_found(nb::module_ &m);
void register_connections(nb::module_ &m);     // BlockVarPair, BlockConnection
void register_block_not_found_error(nb::module_ &m);
void register_block(nb::module_ &m);           // PluginBlock
void register_special_blocks(nb::module_ &m);  // NoteBlock, GhostBlock, PluginConfig, InputBlock
void register_pydantic_model(nb::module_ &m);  // NimboPydanticModel
void register_status(nb::module_ &m);          // Status
void register_remote_union(nb::module_ &m);
void register_slurm_job(nb::module_ &m);       // SlurmJob
void register_slurm_block(nb::module_ &m);     // SlurmBlock
void register_platform_type(nb::module_ &m);
void register_plugin_meta(nb::module_ &m);     // PluginMetaModel
void register_plugin(nb::module_ &m);          // Plugin
void register_custom_parsers(nb::module_ &m);  // CustomVariableParser, CustomInputsParser, CustomBlockParser

}  // namespace nimbo::plugins
