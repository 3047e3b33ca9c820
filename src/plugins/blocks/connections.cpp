// BlockVarPair and BlockConnection: the links between block variables that a
// flow saves with each block.
#include "block.h"

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/key_table.h"
#include "common/log.h"
#include "common/types.h"
#include "plugins/state.h"

namespace nimbo::plugins {

using namespace blocks;

namespace {

// The native __init__ and _toDict of both classes, to recognise objects whose
// class still uses them (subclasses and patched classes go through Python).

void pair_init(nb::handle self, nb::handle blockPlacedID, nb::handle blockID, nb::handle variableID,
               nb::handle variableType, nb::handle variableAllowedValues) {
    // All arguments are checked before anything is stored, so a bad argument leaves the instance
    // without any of these attributes.
    nb::object placed = arg::as_int("blockPlacedID", blockPlacedID);
    arg::exact_str("blockID", blockID);
    arg::exact_str("variableID", variableID);
    arg::str_or_none("variableType", variableType);
    arg::list_or_none("variableAllowedValues", variableAllowedValues);

    setattr(self, k_blockPlacedID, placed);
    setattr(self, k_blockID, blockID);
    setattr(self, k_variableID, variableID);
    setattr(self, k_variableType, variableType);
    setattr(self, k_variableAllowedValues, variableAllowedValues);
    // A None type is first stored and then replaced by types.ANY after the warning is logged.
    if (variableType.is_none()) {
        log::warning(
            "While opening a flow, Nimbo has detected that the variable connection for variable '%s' of "
            "block '%s' has no type. This can cause visual bugs on the flow editor. Please re-connect the "
            "variable and save the flow to fix this issue.",
            variableID, blockID);
        setattr(self, k_variableType, types.ANY);
    }
}

void connection_init(nb::handle self, nb::handle origin, nb::handle destination, nb::handle isCyclic, nb::handle cycles,
                     nb::handle currentCycle) {
    // Origin and destination are stored without any check. The three other values are normalised
    // through the arg helpers.
    nb::object cyclic = arg::as_bool(isCyclic);
    nb::object cycles_i = arg::as_int("cycles", cycles);
    nb::object current_i = arg::as_int("currentCycle", currentCycle);
    setattr(self, k_origin, origin);
    setattr(self, k_destination, destination);
    setattr(self, k_isCyclic, cyclic);
    setattr(self, k_cycles, cycles_i);
    setattr(self, k_currentCycle, current_i);
}

// Writes "placedID" rather than the attribute name blockPlacedID, which is the key pair_from reads
// back, so a saved pair restores to the same values.
nb::dict pair_to_dict(nb::handle self) {
    DictBuilder d;
    d.set(k_placedID, getattr(self, k_blockPlacedID));
    d.set(k_blockID, getattr(self, k_blockID));
    d.set(k_variableID, getattr(self, k_variableID));
    d.set(k_variableType, getattr(self, k_variableType));
    d.set(k_variableAllowedValues, getattr(self, k_variableAllowedValues));
    return d.finish();
}

// True when `obj` is exactly of class `cls` and that class still holds the
// native function `fn` under `name`.
bool uses_native(nb::handle obj, const Ref &cls, const Key &name, const Ref &fn) {
    // The exact type test excludes subclasses. The lookup on the class compares function identity,
    // so a _toDict patched onto the class after registration also fails the test.
    return Py_TYPE(obj.ptr()) == (PyTypeObject *) cls.ptr() && class_lookup(cls.get(), name).ptr() == fn.ptr();
}

nb::object pair_dict_of(nb::handle pair) {
    // The fast path builds the dict directly. Otherwise _toDict is called through Python, so
    // overrides are honoured.
    if (uses_native(pair, classes.BlockVarPair, k_toDict_attr, methods.pair_to_dict)) return pair_to_dict(pair);
    return getattr(pair, k_toDict_attr)();
}

nb::dict connection_dict(nb::handle self) {
    DictBuilder d;
    // The ends go through pair_dict_of, so an overridden BlockVarPair._toDict still shapes the
    // nested dicts.
    d.set(k_origin, pair_dict_of(getattr(self, k_origin)));
    d.set(k_destination, pair_dict_of(getattr(self, k_destination)));
    d.set(k_isCyclic, getattr(self, k_isCyclic));
    d.set(k_cycles, getattr(self, k_cycles));
    d.set(k_currentCycle, getattr(self, k_currentCycle));
    return d.finish();
}

const char kPairDoc[] =
    "A connection of a block for a given variable of that block.\n\n"
    ":param blockPlacedID: placement number of the block at this end.\n"
    ":param blockID: ID of that block.\n"
    ":param variableID: ID of the variable at this end.\n"
    ":param variableType: type of the variable; VariableTypes.ANY when omitted.\n"
    ":param variableAllowedValues: allowed values of that variable.";

const char kConnectionDoc[] =
    "A connection between blocks and variables.\n\n"
    ":param origin: the end the value comes from.\n"
    ":param destination: the end the value goes to.\n"
    ":param isCyclic: the connection closes a cycle in the flow.\n"
    ":param cycles: number of cycles set for the connection.\n"
    ":param currentCycle: cycle reached so far.";

}  // namespace

namespace blocks {

namespace {

// cls(args...): while the class still holds the module's own __init__, the
// instance is made and initialised here without a call through Python.
template <typename Init, typename... Args>
nb::object construct(const Ref &cls, const Ref &own_init, Init init, Args... args) {
    nb::handle type = cls.get();
    // When __init__ on the class is no longer the stored native one, the class is called normally
    // so the replacement runs. Otherwise the instance is allocated bare and the C++ init fills it.
    if (class_lookup(type, k_dunder_init).ptr() != own_init.ptr()) return type(args...);
    nb::object instance = new_bare_instance(type);
    init(instance, args...);
    return instance;
}

}  // namespace

nb::object new_block_var_pair(nb::handle placedID, nb::handle blockID, nb::handle variableID, nb::handle variableType,
                              nb::handle variableAllowedValues) {
    return construct(classes.BlockVarPair, methods.pair_init, pair_init, placedID, blockID, variableID, variableType,
                     variableAllowedValues);
}

nb::object new_block_connection(nb::handle origin, nb::handle destination, nb::handle isCyclic, nb::handle cycles,
                                nb::handle currentCycle) {
    return construct(classes.BlockConnection, methods.connection_init, connection_init, origin, destination, isCyclic,
                     cycles, currentCycle);
}

// Same dispatch as pair_dict_of: the native builder is used only for an exact BlockConnection
// whose class still holds the native _toDict.
nb::object connection_to_dict(nb::handle connection) {
    if (uses_native(connection, classes.BlockConnection, k_toDict_attr, methods.connection_to_dict))
        return connection_dict(connection);
    return getattr(connection, k_toDict_attr)();
}

}  // namespace blocks

void register_connections(nb::module_ &m) {
    // The module must already expose Optional, since the field annotations below are subscripted
    // from it.
    nb::object optional = m.attr("Optional");

    {
        PyClass cls = define_class(m, "BlockVarPair", cls::doc(kPairDoc),
                                   cls::Fields()
                                       .field("blockPlacedID", int_type())
                                       .field("blockID", str_type())
                                       .field("variableID", str_type())
                                       .field("variableType", optional[str_type()])
                                       .field("variableAllowedValues", optional[list_type()]));
        cls.def("__init__", &pair_init,
                nb::sig("def __init__(self, blockPlacedID: int, blockID: str, variableID: str, variableType: "
                        "Optional[str] = None, variableAllowedValues: Optional[List[Any]] = None) -> None"),
                "Create the connection end; the class docstring describes the parameters.");
        cls.def("_toDict", &pair_to_dict, nb::sig("def _toDict(self) -> Dict[str, Any]"),
                "Return the dictionary form of this connection end.\n\n"
                ":return: a new dictionary with placedID, blockID, variableID, variableType and "
                "variableAllowedValues.");
        cls.def(
            "__str__", [](nb::handle self) { return json_text(stdlib.json_dumps, pair_dict_of(self)); },
            nb::sig("def __str__(self) -> str"), "The dictionary form as JSON text indented by 4 spaces.");
        // The stored function objects are those found on the class after the defs above. construct
        // and uses_native compare against these identities, so these lines must follow the cls.def
        // calls.
        methods.pair_init.set(class_lookup(cls.obj(), k_dunder_init));
        methods.pair_to_dict.set(class_lookup(cls.obj(), k_toDict_attr));
        // Publishing fills classes.BlockVarPair, which new_block_var_pair and uses_native rely on.
        publish(m, cls, classes.BlockVarPair);
    }

    {
        // Equality is defined below, so instances must not keep object's hash.
        PyClass cls = define_class(m, "BlockConnection", cls::doc(kConnectionDoc),
                                   cls::Fields()
                                       .field("origin", nb::str("BlockVarPair"))
                                       .field("destination", nb::str("BlockVarPair"))
                                       .field("isCyclic", bool_type())
                                       .field("cycles", int_type())
                                       .field("currentCycle", int_type())
                                       .attr("__hash__", Py_None));
        cls.def("__init__", &connection_init,
                nb::sig("def __init__(self, origin: BlockVarPair, destination: BlockVarPair, isCyclic: bool, "
                        "cycles: int = 1, currentCycle: int = 0) -> None"),
                "Create the connection; the class docstring describes the parameters.");
        cls.def("_toDict", &connection_dict, nb::sig("def _toDict(self) -> Dict[str, Any]"),
                "Return the dictionary form of the connection.\n\n"
                ":return: a new dictionary with origin, destination, isCyclic, cycles and currentCycle.");
        cls.def(
            "__str__", [](nb::handle self) { return json_text(stdlib.json_dumps, connection_to_dict(self)); },
            nb::sig("def __str__(self) -> str"), "The dictionary form as JSON text indented by 4 spaces.");
        cls.def(
            "__eq__",
            [](nb::handle self, nb::handle other) -> nb::object {
                // Anything that is not a connection is simply unequal, so that
                // connections can sit in lists next to other objects.
                if (!is_instance(other, classes.BlockConnection)) return nb::borrow(Py_NotImplemented);
                nb::object mine = connection_to_dict(self);
                nb::object theirs = connection_to_dict(other);
                // The comparison is of whole dicts, including the nested end dicts. Two
                // connections that differ only in currentCycle, for example 0 against 2, are
                // therefore unequal.
                PyObject *r = PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
                if (!r) throw nb::python_error();
                return nb::steal(r);
            },
            nb::sig("def __eq__(self, other: object) -> bool"),
            "Connections are equal when their dictionary forms are.");
        // Same requirement as for BlockVarPair: the stored identities must be taken after the
        // defs.
        methods.connection_init.set(class_lookup(cls.obj(), k_dunder_init));
        methods.connection_to_dict.set(class_lookup(cls.obj(), k_toDict_attr));
        publish(m, cls, classes.BlockConnection);
    }
}

}  // namespace nimbo::plugins
