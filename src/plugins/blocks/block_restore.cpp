// Restoring a placed block from its saved flow entry, and applying the values
// the front-end sends while a flow is edited.
#include "block.h"

#include "common/args.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "common/messages.h"
#include "plugins/state.h"

namespace nimbo::plugins {

using namespace blocks;

namespace {

// Raises a plain Exception with a fixed text. It is marked noreturn, so callers can check a
// condition and raise in one line without a following return. It is used when a saved connection
// lacks an end or a saved variable lacks an id.
[[noreturn]] void invalid_flow() { raise(PyExc_Exception, nb::str("Invalid flow object.")); }

// Accepts None or an exact str and returns a new reference to that same object. A str subclass
// fails PyUnicode_CheckExact and is rejected like any other type, through raise_expected("str",
// ...).
nb::object str_or_none(nb::handle value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) message::raise_expected("str", value);
    return nb::borrow(value);
}
// Same rule as str_or_none, for lists: None or an exact list passes unchanged, and a list subclass
// or any other type raises raise_expected("list", ...).
nb::object list_or_none(nb::handle value) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr())) message::raise_expected("list", value);
    return nb::borrow(value);
}
// None and exact ints pass unchanged. Text and byte types are refused even though int() could
// parse them, and so is anything PyNumber_Check rejects. Other numbers go through int(), so a
// float 3.7 becomes 3 and True becomes 1.
nb::object int_or_none(nb::handle value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    PyObject *o = value.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PyNumber_Check(o))
        message::raise_expected("int", value);
    PyObject *r = PyNumber_Long(o);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
// PyFloat_AsDouble takes floats and anything with __float__ or __index__, so an int 2 becomes 2.0.
// Because -1.0 is also a legal result, the error state is checked as well, and a str raises
// TypeError here.
nb::object as_float(nb::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(PyFloat_FromDouble(d));
}

// The saved end stores the placement under "placedID", while the constructor parameter is
// blockPlacedID. Missing keys become None, and the class's initialiser decides whether that is
// accepted.
nb::object pair_from(nb::handle end) {
    nb::handle none = Py_None;
    return new_block_var_pair(mapping_get(end, k_placedID, none), mapping_get(end, k_blockID, none),
                              mapping_get(end, k_variableID, none), mapping_get(end, k_variableType, none),
                              mapping_get(end, k_variableAllowedValues, none));
}

// The defaults for a missing isCyclic, cycles or currentCycle are False, 1 and 0, the same as
// BlockConnection.__init__. A connection without both ends is an invalid flow and is rejected
// before either pair is built.
nb::object restore_connection(nb::handle connection) {
    nb::handle none = Py_None;
    nb::object origin = mapping_get(connection, k_origin, none);
    nb::object destination = mapping_get(connection, k_destination, none);
    nb::object cyclic = mapping_get(connection, k_isCyclic, Py_False);
    nb::object one = nb::int_(1), zero = nb::int_(0);
    nb::object cycles = mapping_get(connection, k_cycles, one);
    nb::object current = mapping_get(connection, k_currentCycle, zero);
    if (origin.is_none() || destination.is_none()) invalid_flow();
    nb::object origin_pair = pair_from(origin);
    nb::object destination_pair = pair_from(destination);
    return new_block_connection(origin_pair, destination_pair, cyclic, cycles, current);
}

// Builds a new list of BlockConnection objects in the saved order. Any invalid entry aborts the
// whole call, so no partial list is returned.
nb::list restore_connections(nb::handle saved) {
    nb::list out = new_list();
    for_each(saved, [&](nb::handle connection) { append(out, restore_connection(connection)); });
    return out;
}

// Whether a saved variable entry is that of a group: its members' values are
// nested in its "variables", and its own "value" means nothing.
bool is_group_entry(nb::handle entry) {
    // An entry counts as a group when its "type" equals runtime.group_type_text. An entry with no
    // "type" compares None against that text.
    nb::object type = mapping_get(entry, k_type, Py_None);
    return equals(type, runtime.group_type_text);
}

// A group entry's {member id: value}, in member order.
nb::dict member_values(nb::handle entry) {
    nb::handle none = Py_None;
    nb::object members = mapping_get(entry, k_variables, none);
    DictBuilder by_member;
    // A missing, None or empty "variables" gives an empty dict rather than an error.
    if (arg::truth(members))
        for_each(members, [&](nb::handle member) {
            // If two members share an id, the later value wins. A member without an id is stored
            // under the key None.
            by_member.set(mapping_get(member, k_id, none), mapping_get(member, k_value, none));
        });
    return by_member.finish();
}

// Saved variable entries into {id: value}; a group entry gives {member id: value}.
nb::dict collect_values(nb::handle saved) {
    nb::handle none = Py_None;
    nb::dict values = nb::steal<nb::dict>(PyDict_New());
    if (!values.is_valid()) throw nb::python_error();
    for_each(saved, [&](nb::handle entry) {
        nb::object id = mapping_get(entry, k_id, none);
        // Every top-level entry must carry an id; group members are not checked this way.
        if (id.is_none()) invalid_flow();
        // For example, {"id": "g", "type": <group text>, "variables": [{"id": "a", "value": 1}]}
        // adds "g": {"a": 1}, while a plain {"id": "n", "value": 5} adds "n": 5.
        nb::object value = is_group_entry(entry) ? nb::object(member_values(entry)) : mapping_get(entry, k_value, none);
        if (PyDict_SetItem(values.ptr(), id.ptr(), value.ptr()) < 0) throw nb::python_error();
    });
    return values;
}

// Uses a dict lookup that raises no KeyError, so the argument must be a real dict. A key that is
// present with the value None returns None, not the default; for example, "position": None reaches
// the check at 153.
nb::object get(nb::handle entry, const Key &key, nb::handle default_value) {
    PyObject *value = PyDict_GetItemWithError(entry.ptr(), key.ptr());
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(default_value);
}

void update_variables(nb::handle self, nb::handle values) {
    // Only an exact dict is accepted. Applying the values to the block's variables is left to
    // apply_values.
    arg::exact_dict("values", values);
    apply_values(getattr(self, k_variables_attr), values);
}

void update_inputs(nb::handle self, nb::handle values) {
    arg::exact_dict("values", values);
    nb::object groups = getattr(self, k_inputGroups_attr);
    // A block whose input groups are None or empty ignores the values after the type check.
    // Otherwise only the variables of the currently selected group receive them.
    if (!arg::truth(groups)) return;
    apply_values(getattr(selected_input_group(self, groups), k_variables), values);
}

}  // namespace

namespace blocks {

void block_parse_internal(nb::handle self, nb::handle blockJSON) {
    // The saved entry must be an exact dict, because every read below uses get(), which is built
    // on PyDict_GetItemWithError.
    arg::exact_dict("blockJSON", blockJSON);
    nb::handle entry = blockJSON;
    nb::object manager_cls = remotes_manager();

    // Everything is read and checked before the block changes, except the
    // category and colour, which are written at once.
    bool placed = arg::truth(get(entry, k_isPlaced, Py_False));
    bool running = arg::truth(get(entry, k_isRunning, Py_False));
    bool error = arg::truth(get(entry, k_error, Py_False));
    nb::object logs = str_or_none(get(entry, k_blockLogs, nb::str("")));
    // An absent placedID gives 0. A float is truncated by int_or_none, and a str is refused.
    nb::object placed_id = int_or_none(get(entry, k_placedID, nb::int_(0)));
    bool finished = arg::truth(get(entry, k_finishedExecution, Py_True));
    nb::object input_group = str_or_none(get(entry, k_selectedInputGroup, nb::str("default")));
    // Reads the key directly so that the local remote's name is looked up only when the key is
    // absent. A saved None is kept as None.
    PyObject *saved_remote = PyDict_GetItemWithError(entry.ptr(), k_selectedRemote.ptr());
    if (!saved_remote && PyErr_Occurred()) throw nb::python_error();
    nb::object remote = str_or_none(saved_remote ? nb::borrow(saved_remote) : local_remote_name(manager_cls));

    // A missing category resets it to None, but a missing colour keeps the block's current colour.
    setattr(self, k_category, get(entry, k_category, Py_None));
    setattr(self, k_color, get(entry, k_color, getattr(self, k_color)));

    // Each default list is made new on every call, so restored blocks never share one list object.
    nb::object extensions = list_or_none(get(entry, k_extensionsToOpen, new_list()));
    nb::object time = get(entry, k_time, nb::int_(0));
    nb::object extra = get(entry, k_extraData, nb::dict());
    nb::object dirty = get(entry, k_dirty, Py_False);
    nb::object position = get(entry, k_position, nb::dict());
    // A None position raises the same kind of message that None.get(...) would.
    if (position.is_none()) {
        message::raise_none_has_no_get();
    }
    if (!PyDict_CheckExact(position.ptr())) message::raise_expected("dict", position);
    nb::object zero = nb::int_(0);
    // The coordinates become floats, and a missing coordinate becomes 0.0.
    nb::object x = as_float(get(position, k_x, zero));
    nb::object y = as_float(get(position, k_y, zero));

    nb::object saved_connections = list_or_none(get(entry, k_variableConnections, new_list()));
    nb::object saved_references = list_or_none(get(entry, k_variableConnectionsReference, new_list()));
    // The connections are built here, before the block changes, so a malformed connection raises
    // with the block's later attributes still untouched.
    nb::list connections = restore_connections(saved_connections);
    nb::list references = restore_connections(saved_references);

    nb::object saved_variables = list_or_none(get(entry, k_variables, new_list()));
    nb::dict values = collect_values(saved_variables);

    // The selected group and remote are set before _updateVariables runs. That method is looked up
    // on the instance, so a subclass override is the one called.
    setattr(self, k_selectedInputGroup, input_group);
    setattr(self, k_selectedRemote, remote);
    getattr(self, k_updateVariables_attr)(values);

    nb::object variables = getattr(self, k_variables_attr);
    // Reads only the top-level saved entries. For each one with a buttonTitle, every current
    // variable with the same id takes that title; titles on group members are not applied.
    for_each(get(entry, k_variables, new_list()), [&](nb::handle saved) {
        nb::object title = mapping_get(saved, k_buttonTitle, Py_None);
        if (title.is_none()) return;
        nb::object id = mapping_get(saved, k_id, Py_None);
        for_each(variables, [&](nb::handle variable) {
            if (equals(getattr(variable, k_id), id)) setattr(variable, k_buttonTitle, title);
        });
    });

    // Outputs the block no longer declares are skipped.
    nb::object set_output_method = getattr(self, k_setOutput);
    for_each(get(entry, k_outputs, new_list()), [&](nb::handle saved) {
        nb::object id = item_of(saved, k_id);
        nb::object value = item_of(saved, k_value);
        // A group used as an output keeps its values in its members, as its
        // settings do.
        if (is_group_entry(saved)) value = member_values(saved);
        // Only OutputIDNotFound is swallowed. Any other error propagates, and outputs already set
        // by earlier entries stay set.
        try {
            set_output_method(id, value);
        } catch (nb::python_error &e) {
            if (!e.matches(classes.OutputIDNotFound.get())) throw;
        }
    });

    // The position is stored as a two-item list of floats, [x, y].
    nb::list xy = new_list();
    append(xy, x);
    append(xy, y);
    setattr(self, k_isPlaced_attr, placed ? Py_True : Py_False);
    setattr(self, k_isRunning_attr, running ? Py_True : Py_False);
    setattr(self, k_error, error ? Py_True : Py_False);
    setattr(self, k_blockLogs, logs);
    setattr(self, k_position_attr, xy);
    setattr(self, k_placedID_attr, placed_id);
    setattr(self, k_finishedExecution_attr, finished ? Py_True : Py_False);
    setattr(self, k_variableConnections_attr, connections);
    setattr(self, k_variableConnectionsReferences_attr, references);
    setattr(self, k_extensionsToOpen_attr, extensions);
    setattr(self, k_time, time);
    setattr(self, k_extraData, extra);
    setattr(self, k_dirty, dirty);

    // Every variable is given the block's placement id, including 0 when none was saved.
    for_each(variables, [&](nb::handle variable) { setattr(variable, k_placedID, placed_id); });
}

// Binds the three methods onto the block class.
void define_restore_methods(PyClass &cls) {
    cls.def("_parseInternalVariables", &block_parse_internal,
            nb::sig("def _parseInternalVariables(self, blockJSON: Dict[str, Any]) -> None"),
            "Updates the block with the internal variables.\n\n"
            ":param blockJSON: the block's saved entry (its minimal dictionary) from a flow file.");
    cls.def("_updateVariables", &update_variables,
            nb::sig("def _updateVariables(self, values: Dict[str, Any]) -> None"),
            "Apply values to the block's variables; disabled variables keep theirs.\n\n"
            ":param values: JSON coming from frontend: a dictionary from variable ID to value.");
    cls.def("_updateInputs", &update_inputs, nb::sig("def _updateInputs(self, values: Dict[str, Any]) -> None"),
            "Apply values to the inputs of the selected input group; disabled inputs keep theirs.\n\n"
            ":param values: JSON coming from frontend: a dictionary from input ID to value.");
}

}  // namespace blocks

}  // namespace nimbo::plugins
