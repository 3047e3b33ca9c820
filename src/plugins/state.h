// Module state of NimboAPI.plugins: every object handle the C++ code keeps.
//
// The module's files: module.cpp (initialisation), frame.cpp (imported
// names, the two enumerations, exceptions, this state), deep_copy.cpp (the
// native deep copy that blocks and variables both use), and one folder per
// subsystem, each with a map in its shared header: variables/ (variable.h),
// blocks/ (block.h), remote/ (PluginRemote), slurm/ (slurm.h), plugin/
// (plugin.h).  A subsystem includes the module's own files and the shared
// headers of the subsystems it builds on, never those of one built on it.
// What both modules share is in src/common/ (keys in common/key_table.h).
//
// One instance, `state`, filled while the module initialises, in this order:
//  1. `stdlib`, by init_stdlib() before anything else: the standard-library
//     modules the kit reaches, and the few callables it calls on hot paths;
//  2. everything else by the register_* functions, which module.cpp calls in
//     the order the module's namespace must be bound: each sets the handles
//     of what it makes (`classes`, `types`, `status_members`, `runtime`), the
//     functions as it registered them (`methods`, to tell them from
//     overrides), and the key templates of its dictionary forms (`forms`).
//
// The standard library is reached one way: through the kept modules, with
// each function looked up on its module at the call (a host or a test that
// swaps os.path.join or shutil.move sees its swap, as module code would);
// only the hot paths' callables are kept themselves.  The host's modules
// (Server.*, App) are imported at each call: a host may provide them after
// this module loaded.
//
// clear() releases every handle; it runs in one place, when initialisation
// fails.  Otherwise the state lives as long as the process: a module of
// single-phase initialisation is never unloaded.
#pragma once

#include <nanobind/nanobind.h>

#include "common/dict.h"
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

// Standard-library modules, and the callables of the hot paths.
struct Stdlib {
    Ref builtins, os, os_path, io, json, re, shutil, stat, fcntl, inspect, sys, base64, logging, posixpath;
    Ref deepcopy;           // copy.deepcopy
    Ref json_dumps;         // json.dumps
    Ref json_loads;         // json.loads
    Ref JSONDecodeError;    // json.JSONDecodeError
    Ref print;              // builtins.print
    Ref exec;               // builtins.exec
    Ref posix_dirname;      // posixpath.dirname: remote paths are POSIX paths
    Ref dispatch_table;     // copyreg.dispatch_table
    Ref object_reduce_ex;   // object.__reduce_ex__, __reduce__ and __getstate__
    Ref object_reduce;      //   as found in object's own dictionary
    Ref object_getstate;
    Ref object_basicsize;   // object.__basicsize__
};

// Objects the module makes or binds besides its classes.
struct Runtime {
    Ref module_dict;             // NimboAPI.plugins.__dict__, for globals looked up at call time
    Ref get_unique_dir_name;
    Ref ResetRemoteException;
    Ref datetime;                // datetime.datetime as the module binds it
    Ref variable_types;          // tuple of every VariableTypes member, ordered by name
    Ref variable_type_by_value;  // dict: each member's value string to the member
    Ref group_type_text;         // the value of VariableTypes._GROUP, as saved flows spell it
    Ref remote_step_class;       // class of the objects that PluginRemote.cd hands to contextlib
    Ref job_separator;           // SlurmJob.SEPARATOR: random per process
    Ref identifier_pattern;      // re pattern of the names custom blocks may use
    Ref minimal_kwnames;         // ("minimal",)
    Ref dump_kwnames;            // ("by_alias", "mode")
    Ref serializer_kwnames;      // ("by_alias", "mode", "warnings")
    Ref base_model_dump;         // pydantic.BaseModel.model_dump, as its class holds it
};

// The module's own functions as registered: a class or instance that puts
// another in their place gets its own called.
struct Methods {
    Ref variable_type_str;  // VariableTypes.__str__
    Ref variable_to_dict;   // PluginVariable.toDict
    Ref group_to_dict;      // VariableGroup.toDict
    Ref list_to_dict;       // VariableList.toDict
    Ref minimal_encode;     // PluginBlock._minimalEncode
    Ref block_deepcopy;     // PluginBlock.__deepcopy__
    Ref pair_init, pair_to_dict;              // BlockVarPair.__init__, toDict
    Ref connection_init, connection_to_dict;  // BlockConnection.__init__, toDict
};

// Key templates of the fixed-key dictionary forms.
struct Forms {
    FixedForm variable_minimal, variable_full;
    FixedForm block_minimal, block_full, block_position;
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

// Number of Status members (status.cpp names them).
constexpr int kStatusMemberCount = 27;

struct State {
    Stdlib stdlib;
    Classes classes;
    VariableTypeMembers types;
    Ref status_members[kStatusMemberCount];
    Runtime runtime;
    Methods methods;
    Forms forms;

    void clear();
};

extern State state;
// The parts by their own names, as the code reads them.
inline Stdlib &stdlib = state.stdlib;
inline Classes &classes = state.classes;
inline VariableTypeMembers &types = state.types;
inline Runtime &runtime = state.runtime;
inline Methods &methods = state.methods;
inline Forms &forms = state.forms;

// Fills `state.stdlib`; the first step of initialisation.
void init_stdlib();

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
// str, else str(type) (a member's value for a VariableTypes member).  With
// `ran_code`, tells whether Python code ran for it (str() of anything but a
// str or a member whose class keeps the module's own __str__).
nb::object type_text(nb::handle type, bool *ran_code = nullptr);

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
