// Module frame: imported names, type aliases, the two string enumerations and
// the module's exception classes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/attr_reader.h"
#include "common/class_cache.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/enums.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/key_table.h"
#include "common/pyclass.h"
#include "common/types.h"
#include "state.h"

namespace nimbo::plugins {

// The one State object for the process; State::clear below resets the references it and the other
// tables hold.
State state;

// Resets every cached reference: standard-library objects, classes, variable-type members, status
// members, runtime values, bound methods and fixed forms. Afterwards, each must be set again by
// init_stdlib or the register functions before it is read.
void State::clear() {
    // clang-format off: a table, several names a line
    Ref *stdlib_refs[] = {&stdlib.builtins, &stdlib.os, &stdlib.os_path, &stdlib.io, &stdlib.json, &stdlib.re,
                          &stdlib.shutil, &stdlib.stat, &stdlib.fcntl, &stdlib.inspect, &stdlib.sys,
                          &stdlib.base64, &stdlib.logging, &stdlib.posixpath, &stdlib.deepcopy, &stdlib.json_dumps,
                          &stdlib.json_loads, &stdlib.JSONDecodeError, &stdlib.print, &stdlib.exec,
                          &stdlib.posix_dirname, &stdlib.dispatch_table, &stdlib.object_reduce_ex,
                          &stdlib.object_reduce, &stdlib.object_getstate, &stdlib.object_basicsize};
    // Each entry is a pointer into the stdlib table, so reset acts on the stored reference itself.
    for (Ref *ref : stdlib_refs) ref->reset();
    Ref *class_refs[] = {&classes.UniqueVariableIDException, &classes.PluginRemote, &classes.PluginEndpoint,
                         &classes.PluginPage, &classes.VariableTypes, &classes.PluginVariable,
                         &classes.CustomVariable, &classes.VariableGroup, &classes.VariableList,
                         &classes.PluginBlockTypes, &classes.OutputIDNotFound, &classes.BlockVarPair,
                         &classes.BlockConnection, &classes.BlockNotFoundError, &classes.PluginBlock,
                         &classes.NoteBlock, &classes.GhostBlock, &classes.PluginConfig, &classes.InputBlock,
                         &classes.NimboPydanticModel, &classes.Status, &classes.SlurmJob, &classes.SlurmBlock,
                         &classes.PluginMetaModel, &classes.Plugin, &classes.CustomVariableParser,
                         &classes.CustomInputsParser, &classes.CustomBlockParser};
    // clang-format on
    for (Ref *ref : class_refs) ref->reset();
    // The six members that register_variable_types caches for fast identity checks.
    for (Ref *ref : {&types.ANY, &types.STRING_LIST, &types.NUMBER_LIST, &types.GROUP, &types.LIST, &types.LIST_})
        ref->reset();
    // status_members holds Ref values rather than pointers, so the loop binds by reference to
    // reset them in place.
    for (Ref &ref : status_members) ref.reset();
    for (Ref *ref :
         {&runtime.module_dict, &runtime.get_unique_dir_name, &runtime.ResetRemoteException, &runtime.datetime,
          &runtime.variable_types, &runtime.variable_type_by_value, &runtime.group_type_text,
          &runtime.remote_step_class, &runtime.job_separator, &runtime.identifier_pattern, &runtime.minimal_kwnames,
          &runtime.dump_kwnames, &runtime.serializer_kwnames, &runtime.base_model_dump})
        ref->reset();
    for (Ref *ref : {&methods.variable_type_str, &methods.variable_to_dict, &methods.group_to_dict,
                     &methods.list_to_dict, &methods.minimal_encode, &methods.block_deepcopy, &methods.pair_init,
                     &methods.pair_to_dict, &methods.connection_init, &methods.connection_to_dict})
        ref->reset();
    // The cached dictionary forms of variables and blocks are reset too, so none keeps objects
    // after clear.
    for (FixedForm *form : {&forms.variable_minimal, &forms.variable_full, &forms.block_minimal, &forms.block_full,
                            &forms.block_position})
        form->reset();
}

// Order matters here: each derived value reads a module set just above it. os comes before
// os.path; json before dumps, loads and JSONDecodeError; builtins before print and exec; posixpath
// before dirname.
void init_stdlib() {
    stdlib.builtins.set(import("builtins"));
    stdlib.os.set(import("os"));
    stdlib.os_path.set(stdlib.os.get().attr("path"));
    stdlib.io.set(import("io"));
    stdlib.json.set(import("json"));
    stdlib.re.set(import("re"));
    stdlib.shutil.set(import("shutil"));
    stdlib.stat.set(import("stat"));
    stdlib.fcntl.set(import("fcntl"));
    stdlib.inspect.set(import("inspect"));
    stdlib.sys.set(import("sys"));
    stdlib.base64.set(import("base64"));
    stdlib.logging.set(import("logging"));
    stdlib.posixpath.set(import("posixpath"));
    // The copy.deepcopy that deep_copy hands values to when it does not copy them natively.
    stdlib.deepcopy.set(import("copy").attr("deepcopy"));
    stdlib.json_dumps.set(stdlib.json.get().attr("dumps"));
    stdlib.json_loads.set(stdlib.json.get().attr("loads"));
    stdlib.JSONDecodeError.set(stdlib.json.get().attr("JSONDecodeError"));
    stdlib.print.set(stdlib.builtins.get().attr("print"));
    stdlib.exec.set(stdlib.builtins.get().attr("exec"));
    stdlib.posix_dirname.set(stdlib.posixpath.get().attr("dirname"));
    // The dispatch_table dict itself is kept, not a snapshot, so registrations made later through
    // copyreg are seen by the check made on every copy.
    stdlib.dispatch_table.set(import("copyreg").attr("dispatch_table"));
    // object's own functions, to tell a class that copies as a plain object.
    nb::handle object_type((PyObject *) &PyBaseObject_Type);
    // judge_class compares a class's lookup of each hook by identity against these. Only a class
    // still using object's own functions counts as plain.
    stdlib.object_reduce_ex.set(class_lookup(object_type, k_dunder_reduce_ex));
    stdlib.object_reduce.set(class_lookup(object_type, k_dunder_reduce));
    stdlib.object_getstate.set(class_lookup(object_type, k_dunder_getstate));
    // object's instance size; a class whose __basicsize__ differs has slots or C fields and is not
    // rebuilt natively.
    stdlib.object_basicsize.set(getattr(object_type, k_dunder_basicsize));
}

namespace {

// Name and value pairs, 34 of them. The values must be distinct: variable_type_by_value is keyed
// by value, so a repeated value would keep only the later member. is_type also assumes two members
// never share a value.
const char *const kVariableTypeMembers[][2] = {
    {"ANY", "any"},
    {"STRING", "string"},
    {"TEXT_AREA", "text_area"},
    {"NUMBER", "number"},
    {"INTEGER", "integer"},
    {"FLOAT", "float"},
    {"BOOLEAN", "boolean"},
    {"STRING_LIST", "string[]"},
    {"NUMBER_LIST", "number[]"},
    {"NUMBER_RANGE", "[number, number, number]"},
    {"CONSTRAINED_NUMBER_RANGE", "[number, number, number, constrain]"},
    {"FILE", "file"},
    {"FOLDER", "folder"},
    {"MULTIPLE_STRUCTURE", "multiple_structure"},
    {"STRUCTURE", "structure"},
    {"HETERORES", "heterores"},
    {"STDRES", "stdres"},
    {"RESIDUE", "residue"},
    {"ATOM", "atom"},
    {"CHAIN", "chain"},
    {"CHAIN_INTERACTIVE", "chain_interactive"},
    {"RESIDUE_RANGE", "residue_range"},
    {"BOX", "box"},
    {"SPHERE", "sphere"},
    {"SMILES", "smiles"},
    {"_GROUP", "group"},
    {"LIST", "list"},
    {"_LIST", "_list"},
    {"OBJECT", "object"},
    {"CODE", "code"},
    {"CUSTOM", "custom"},
    {"RADIO", "radio"},
    {"CHECKBOX", "checkbox"},
    {"PASSWORD", "password"},
};

// The seven block types; their values are what str() of a member returns.
const char *const kBlockTypeMembers[][2] = {
    {"BASE", "base"},     {"INPUT", "input"}, {"ACTION", "action"}, {"SLURM", "slurm"},
    {"CONFIG", "config"}, {"GHOST", "ghost"}, {"NOTE", "note"},
};

// The member's value as the enum machinery stores it; `.value` is a Python
// property over the same slot, far slower on the hot paths (str, ==, hash of
// every variable type in every dictionary form).
AttrReader member_value_reader({&k_sunder_value});

// The reader is built for one key, _value_, so item 0 is that slot's value.
nb::object member_value(nb::handle member) { return member_value_reader.read(member).get(0); }

// VariableTypes still holds the module's own __str__ (whose text is the
// member's value), kept until the class changes.
ClassCache<bool> own_member_str([](PyTypeObject *type) {
    // True while the class's __str__ is still the function recorded in methods.variable_type_str
    // when the class was registered.
    return class_holds_fn(type, k_dunder_str, methods.variable_type_str);
});

}  // namespace

namespace {

// The member through an interned name.  The interpreter's type attribute
// cache keeps a reference to the name of every lookup it caches; a fresh
// string per call would be kept there until its slot is reused, and would
// never hit the cache either.
nb::object enum_member(const Ref &cls, const char *member_name) {
    // Interned, so every call with the same name passes the same str object to the attribute
    // lookup.
    nb::object name = nb::steal(PyUnicode_InternFromString(member_name));
    if (!name.is_valid()) throw nb::python_error();
    PyObject *member = PyObject_GetAttr(cls.ptr(), name.ptr());
    if (!member) throw nb::python_error();
    return nb::steal(member);
}

}  // namespace

// Raises the AttributeError of the lookup when the name is not a member, for example
// variable_type("NOPE").
nb::object variable_type(const char *member_name) { return enum_member(classes.VariableTypes, member_name); }
nb::object block_type(const char *member_name) { return enum_member(classes.PluginBlockTypes, member_name); }

namespace {

// The member whose value string equals `text` (an exact str), or null.
// Borrowed: the table keeps every member for the life of the process.
PyObject *member_by_value(nb::handle text) {
    // The table maps each value string to its member, for example "number" to NUMBER. A missing
    // key returns null with no error set, which is told apart from a failed lookup by
    // PyErr_Occurred.
    PyObject *member = PyDict_GetItemWithError(runtime.variable_type_by_value.ptr(), text.ptr());
    if (!member && PyErr_Occurred()) throw nb::python_error();
    return member;
}

}  // namespace

// Every variable runs these checks when it is made and copied, so members and
// exact strings (the two forms plugin code passes) are answered from the
// table.  Anything else, str subclasses included, goes through the members'
// own equality, which decides as before.
bool is_variable_type(nb::handle value) {
    PyTypeObject *t = Py_TYPE(value.ptr());
    // The first two checks take constant time and run no Python code.
    if (t == (PyTypeObject *) classes.VariableTypes.ptr()) return true;  // only members have this type
    if (t == &PyUnicode_Type) return member_by_value(value) != nullptr;
    // Reached only for other types, such as a str subclass holding "number". The members' __eq__
    // compares value text, so that subclass matches NUMBER.
    return sequence_contains(runtime.variable_types, value);
}

// When ran_code is given, it is cleared first and set only before to_str, which may run arbitrary
// Python code. For example, "number" returns itself and NUMBER returns "number" from the slot,
// both with ran_code false.
nb::object type_text(nb::handle type, bool *ran_code) {
    PyTypeObject *t = Py_TYPE(type.ptr());
    if (ran_code) *ran_code = false;
    // An exact str is already its own text.
    if (t == &PyUnicode_Type) return nb::borrow(type);
    // A member's text is its value, unless the class's __str__ was replaced.
    if (t == (PyTypeObject *) classes.VariableTypes.ptr() && own_member_str.get(t)) return member_value(type);
    if (ran_code) *ran_code = true;
    // Members whose class's __str__ was replaced, and any other object, go through str().
    return to_str(type);
}

// For example, is_type("any", types.ANY) finds ANY in the value table and returns true.
// is_type(NUMBER, types.ANY) returns false without comparing anything.
bool is_type(nb::handle value, const Ref &member) {
    if (value.ptr() == member.ptr()) return true;
    PyTypeObject *t = Py_TYPE(value.ptr());
    // Distinct members have distinct values, so they are never equal.
    if (t == (PyTypeObject *) classes.VariableTypes.ptr()) return false;
    if (t == &PyUnicode_Type) return member_by_value(value) == member.ptr();
    // Other objects decide through their own equality, which may run Python code.
    return equals(value, member);
}

// Binds modules and names as attributes of the module, so code run in the module's dictionary
// finds them as though imported there.
void register_imports(nb::module_ &m) {
    for (const char *name : {"base64", "contextlib", "json", "logging", "os", "re", "shutil", "typing"})
        m.attr(name) = import(name);
    bind_from(m, "copy", {"deepcopy"});
    bind_from(m, "enum", {"Enum"});
    bind_from(m, "typing", {"Any", "Callable", "ClassVar", "Dict", "List", "TypeVar", "Union", "cast", "Optional"});
    bind_from(m, "pydantic", {"BaseModel", "ConfigDict", "Field", "field_validator"});
    bind_from(m, "datetime", {"datetime"});
    bind_from(m, "concurrent.futures", {"ThreadPoolExecutor", "Future"});

    // NimboAPI.utils, relative to this module's package.
    std::string name = nb::cast<std::string>(m.attr("__name__"));
    // The package is the name up to its last dot, so "pkg.sub.mod" gives "pkg.sub" and imports
    // "pkg.sub.utils". A name with no dot has rfind return npos, so the whole name is kept.
    std::string package = name.substr(0, name.rfind('.'));
    nb::object utils = import((package + ".utils").c_str());
    m.attr("ResetRemoteException") = utils.attr("ResetRemoteException");
    m.attr("get_unique_dir_name") = utils.attr("get_unique_dir_name");

    // Cached so later code can reach the module's dictionary and these two names without a module
    // attribute lookup.
    runtime.module_dict.set(m.attr("__dict__"));
    runtime.get_unique_dir_name.set(m.attr("get_unique_dir_name"));
    runtime.ResetRemoteException.set(m.attr("ResetRemoteException"));
}

void register_unique_variable_id_exception(nb::module_ &m) {
    PyClass cls = define_class(m, "UniqueVariableIDException", cls::bases(PyExc_Exception),
                               cls::doc("A variable ID is not unique inside a block, group or list."));
    cls.def(
        "__init__",
        [](nb::handle self, nb::handle message, nb::handle variableId) {
            // Both arguments must be exact str; a subclass is refused.
            arg::exact_str("message", message);
            arg::exact_str("variableId", variableId);
            // Only the message reaches Exception.__init__, so args is (message,) and str(exc) is
            // the message. The ID is kept as its own attribute.
            nb::handle(PyExc_Exception).attr("__init__")(self, message);
            setattr(self, k_variableId, variableId);
        },
        nb::sig("def __init__(self, message: str, variableId: str = 'Unknown') -> None"),
        "Create the exception.\n\n"
        ":param message: the error message.\n"
        ":param variableId: the ID of the duplicated variable.");
    publish(m, cls, classes.UniqueVariableIDException);
}

// T is a TypeVar constrained to str or list[str]; list_of_str is built by calling
// list.__class_getitem__ directly.
void register_type_var(nb::module_ &m) {
    nb::object typing = m.attr("typing");
    nb::object list_of_str =
        nb::borrow((PyObject *) &PyList_Type).attr("__class_getitem__")(nb::handle((PyObject *) &PyUnicode_Type));
    m.attr("T") = typing.attr("TypeVar")("T", nb::handle((PyObject *) &PyUnicode_Type), list_of_str);
}

// What a plugin author needs to choose a type: the control the front-end
// shows for it and the value a block action then reads.  Only what the kit
// itself relies on is stated as fact; the rest is the front-end's.
const char kVariableTypesDoc[] =
    "The type of a variable: it chooses the control the front-end shows for it and the value a block's "
    "action reads from block.variables / block.inputs. Members are str, so the value text (\"string\", "
    "\"number\", ...) works wherever a member does.\n\n"
    "Text, the value is a str: STRING (one line), TEXT_AREA (several lines), PASSWORD (hidden), CODE (source "
    "text), SMILES (a SMILES string).\n"
    "Numbers: NUMBER and FLOAT (a float or an int), INTEGER (an int).\n"
    "BOOLEAN: True or False.\n"
    "Choices among allowedValues, the value is the chosen option: STRING_LIST (texts), NUMBER_LIST "
    "(numbers), RADIO; without a default, STRING_LIST and NUMBER_LIST start on their first allowed value. "
    "CHECKBOX offers allowedValues as check boxes. STRING, NUMBER, INTEGER and FLOAT with allowedValues also "
    "offer only those.\n"
    "Ranges: NUMBER_RANGE (a list of three numbers) and CONSTRAINED_NUMBER_RANGE (three numbers and a "
    "fourth item that constrains them).\n"
    "Paths, a str on the machine the host runs on: FILE, FOLDER.\n"
    "Picked in the viewer, the value is the text the front-end sends: STRUCTURE, MULTIPLE_STRUCTURE, CHAIN, "
    "CHAIN_INTERACTIVE, RESIDUE, RESIDUE_RANGE, ATOM, HETERORES (a hetero group such as a ligand), STDRES (a "
    "standard residue); BOX and SPHERE (a region of space).\n"
    "OBJECT: any JSON value (dict, list, ...), passed through as is. ANY: any value; also the type a "
    "connection end falls back to.\n"
    "LIST: its allowedValues must be variable types.\n"
    "CUSTOM: a CustomVariable, whose control is a page of the plugin.\n"
    "_GROUP and _LIST are the types of VariableGroup (value: a dict of member ID to value) and VariableList "
    "(value: a list of rows, each a dict of column ID to value); a plain PluginVariable cannot take them.\n\n"
    "Nothing is converted on assignment: a block receives what the front-end, a saved flow or the "
    "configuration file holds.";

// Methods are replaced on the class after make_str_enum builds it.
void register_variable_types(nb::module_ &m) {
    nb::object cls = make_str_enum(m, import("enum").attr("Enum"), "VariableTypes", kVariableTypeMembers,
                                   kVariableTypesDoc);
    PyClass builder(cls);

    builder.def("__str__", [](nb::handle self) { return member_value(self); });
    // Recorded right after the def, so own_member_str can later tell whether __str__ was replaced.
    methods.variable_type_str.set(class_lookup(cls, k_dunder_str));
    builder.def("__repr__", [](nb::handle self) { return member_value(self); });
    builder.def(
        "__eq__",
        [](nb::handle self, nb::handle other) -> nb::object {
            // Both sides are reduced to value text: another member, or a member of a subclass,
            // gives its value, and anything else is compared as it is. So NUMBER == "number" is
            // true.
            nb::object mine = member_value(self);
            nb::object theirs = nb::borrow(other);
            if (PyObject_TypeCheck(other.ptr(), (PyTypeObject *) classes.VariableTypes.ptr()))
                theirs = member_value(other);
            PyObject *r = PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
            if (!r) throw nb::python_error();
            return nb::steal(r);
        },
        nb::sig("def __eq__(self, other: object) -> bool"));
    builder.def(
        "__hash__",
        [](nb::handle self) -> Py_hash_t {
            // The hash of the value string, so a member and its text land in the same dict or set
            // slot, as __eq__ requires.
            Py_hash_t h = PyObject_Hash(member_value(self).ptr());
            if (h == -1 && PyErr_Occurred()) throw nb::python_error();
            return h;
        },
        nb::sig("def __hash__(self) -> int"));

    // Members ordered by name in code-point order, as dir() lists them.
    std::vector<std::string> names;
    for (const auto &member : kVariableTypeMembers) names.emplace_back(member[0]);
    // std::sort on std::string compares bytes, which is code-point order for these ASCII names.
    // Underscore comes after the capital letters, so _GROUP and _LIST sort last.
    std::sort(names.begin(), names.end());
    nb::list ordered;
    for (const auto &name : names) ordered.append(cls.attr(name.c_str()));
    // A tuple, so the cached order cannot be changed through it; is_variable_type's slow path
    // searches it.
    runtime.variable_types.set(nb::tuple(ordered));
    nb::dict by_value;
    for (const auto &member : kVariableTypeMembers) {
        nb::object m = cls.attr(member[0]);
        // Keys are the members' value strings, not the members, so a lookup by exact str hashes
        // plain text.
        by_value[member_value(m)] = m;
    }
    runtime.variable_type_by_value.set(by_value);
    types.ANY.set(cls.attr("ANY"));
    types.STRING_LIST.set(cls.attr("STRING_LIST"));
    types.NUMBER_LIST.set(cls.attr("NUMBER_LIST"));
    types.GROUP.set(cls.attr("_GROUP"));
    // The value text of _GROUP, kept as its own string.
    runtime.group_type_text.set(member_value(types.GROUP));
    types.LIST.set(cls.attr("LIST"));
    types.LIST_.set(cls.attr("_LIST"));

    // A new list on each call, so a caller may change it without touching the cached tuple.
    builder.def_static(
        "getTypes", []() { return nb::list(runtime.variable_types.get()); },
        nb::sig("def getTypes() -> List[VariableTypes]"),
        "Return a new list of every variable type, ordered by member name.");

    publish(m, cls, classes.VariableTypes);
}

void register_block_types(nb::module_ &m) {
    nb::object cls = make_str_enum(m, import("enum").attr("Enum"), "PluginBlockTypes", kBlockTypeMembers,
                                   "The types of blocks.");
    // Only __str__ is replaced, so str(PluginBlockTypes.SLURM) gives "slurm".
    PyClass(cls).def("__str__", [](nb::handle self) { return member_value(self); });
    publish(m, cls, classes.PluginBlockTypes);
}

// An exception subclass with no body of its own beyond the docstring.
void register_output_id_not_found(nb::module_ &m) {
    PyClass cls = define_class(m, "OutputIDNotFound", cls::bases(PyExc_Exception),
                               cls::doc("An output ID is not found in a block when an output is set."));
    publish(m, cls, classes.OutputIDNotFound);
}

void register_block_not_found_error(nb::module_ &m) {
    PyClass cls = define_class(m, "BlockNotFoundError", cls::bases(PyExc_Exception), cls::doc("A block is not found."));
    cls.def(
        "__init__",
        [](nb::handle self, nb::handle blockID) {
            // For example, BlockNotFoundError("b1") carries the message "Block with ID 'b1' not
            // found."
            arg::exact_str("blockID", blockID);
            nb::handle(PyExc_Exception)
                .attr("__init__")(self, (Text() << "Block with ID '" << blockID << "' not found.").str());
        },
        nb::sig("def __init__(self, blockID: str) -> None"),
        "Create the exception.\n\n:param blockID: the ID of the missing block.");
    publish(m, cls, classes.BlockNotFoundError);
}

void register_remote_union(nb::module_ &m) {
    nb::object typing = m.attr("typing");
    // The members are given as strings, so the Union holds forward references and neither class
    // need exist yet.
    m.attr("RemoteUnion") = typing.attr("Union")[nb::make_tuple("RemotesAPI", "PluginRemote")];
}

void register_platform_type(nb::module_ &m) {
    nb::object typing = m.attr("typing");
    // PlatformType is List[Literal[...]] over the four platform names, a type annotation only.
    nb::object literal = typing.attr("Literal")[nb::make_tuple("universal", "linux", "macos_intel", "macos_arm")];
    m.attr("PlatformType") = typing.attr("List")[literal];
}

}  // namespace nimbo::plugins
