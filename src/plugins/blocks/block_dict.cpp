// The two dictionary forms of a block: the minimal one saved in flow files and
// the full one sent to the front-end.
#include "block.h"

#include "common/args.h"
#include "common/attr_reader.h"
#include "common/class_cache.h"
#include "common/dict.h"
#include "common/json.h"
#include "common/key_table.h"
#include "common/mapping.h"
#include "plugins/state.h"
#include "plugins/variables/containers.h"
#include "plugins/variables/variable.h"

namespace nimbo::plugins {

using namespace blocks;

namespace {

// The flag is passed both as a Python bool and as a C++ bool, so the native form and the toDict
// fallback see the same choice.
nb::object variable_dict(nb::handle variable, bool minimal) {
    nb::handle flag = minimal ? Py_True : Py_False;
    nb::object form = native_variable_form(variable, flag, minimal);
    // A valid native form is used directly; otherwise the variable's own toDict is called.
    if (form.is_valid()) return form;
    // v.toDict(minimal=minimal), for subclasses and other variables.
    PyObject *args[2] = {variable.ptr(), flag.ptr()};
    // One positional argument, the variable itself, plus the keyword minimal, whose name tuple is
    // set in define_dict_methods; that setup must run before the first encoding.
    PyObject *r = PyObject_VectorcallMethod(k_toDict.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            runtime.minimal_kwnames.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::list variables_to_dict(nb::handle variables, bool minimal) {
    // Only an exact list is accepted; the result keeps the list's order, one dictionary per
    // variable.
    arg::exact_list("vars", variables);
    return map_items(variables, [&](nb::handle variable) { return variable_dict(variable, minimal); });
}

nb::list input_groups_to_dict(nb::handle groups) {
    arg::exact_dict("inputGroups", groups);
    // Only the values are used, so the group IDs reach the output only through each group's own
    // form.
    nb::object values = nb::steal(PyDict_Values(groups.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    return map_items(values, [&](nb::handle group) {
        // Groups always use the non-minimal form, and the fallback calls toDict() without
        // arguments.
        nb::object form = native_variable_form(group, Py_False, false);
        return form.is_valid() ? form : getattr(group, k_toDict)();
    });
}

}  // namespace

namespace blocks {

namespace {

// The attributes the two forms read, in one reader (see common/attr_reader.h).
// clang-format off: a table, several names a line
AttrReader block_reader({&k_id, &k_isPlaced_attr, &k_position_attr, &k_isRunning_attr, &k_error, &k_blockLogs,
                         &k_placedID_attr, &k_finishedExecution_attr, &k_outputs_attr, &k_variables_attr,
                         &k_variableConnections_attr, &k_variableConnectionsReferences_attr,
                         &k_selectedInputGroup, &k_selectedRemote, &k_extensionsToOpen_attr, &k_time, &k_extraData,
                         &k_dirty, &k_category, &k_color, &k_externalURL, &k_name, &k_description,
                         &k_inputGroups_attr, &k_TYPE, &k_isCustom, &k_rawBlock, &k_minimalEncode_attr});
namespace bf {
// Each enumerator is an index into block_reader's names and must stay in the same position; adding
// an attribute means adding it to both lists at the same place.
enum : size_t {
    id, isPlaced, position, isRunning, error, blockLogs, placedID, finishedExecution, outputs, variables,
    connections, references, selectedInputGroup, selectedRemote, extensionsToOpen, time, extraData, dirty,
    category, color, externalURL, name, description, inputGroups, TYPE, isCustom, rawBlock, minimalEncode,
};
}  // namespace bf
// clang-format on

nb::list connections_to_dict(nb::handle connections) {
    // Used for both the connections and the referenced connections, keeping their order.
    return map_items(connections, [&](nb::handle connection) { return connection_to_dict(connection); });
}

// The minimal form, or with `full` the full form in one pass: the full
// form's variables and outputs are built once, in the places the minimal
// form gives them, and its other keys follow in the template's order.
nb::dict encode(nb::handle self, const AttrReader::Reading &r, bool full) {
    // A remote that has disappeared from the host since the flow was saved is
    // replaced by the local machine, on the block and in the dictionary.
    nb::object delegate_cls = import_from(k_App, k_AppDelegate);
    nb::object manager_cls = remotes_manager();
    nb::object app = delegate_cls();
    nb::object support_dir = getattr(app, k_flowAppSupportDir);
    // A true application support directory builds a new manager from it; otherwise the running
    // server's manager is used.
    nb::object manager = arg::truth(support_dir) ? manager_cls(support_dir)
                                                 : getattr(getattr(app, k_server), k_remoteManager);
    // Only an unknown remote is replaced; a known one stays as it is.
    if (!arg::truth(getattr(manager, k_remoteExists)(r.get(bf::selectedRemote))))
        setattr(self, k_selectedRemote, local_remote_name(manager_cls));

    nb::object position = r.get(bf::position);
    // The position list becomes {"x": position[0], "y": position[1]}. For example, the default [0,
    // 0] gives {"x": 0, "y": 0}.
    nb::dict xy = forms.block_position.make();
    set_item(xy, k_x, item_at(position, 0));
    set_item(xy, k_y, item_at(position, 1));

    // The template dictionary already holds the keys in their order, so the fills below set values
    // without changing that order.
    nb::dict d = (full ? forms.block_full : forms.block_minimal).make();
    fill(d, k_id, r.get(bf::id));
    fill(d, k_isPlaced, r.get(bf::isPlaced));
    set_item(d, k_position, xy);
    fill(d, k_isRunning, r.get(bf::isRunning));
    fill(d, k_error, r.get(bf::error));
    fill(d, k_blockLogs, r.get(bf::blockLogs));
    fill(d, k_placedID, r.get(bf::placedID));
    fill(d, k_finishedExecution, r.get(bf::finishedExecution));
    // The minimal form uses minimal variable forms and the full form non-minimal ones, so each
    // list is built once per call.
    set_item(d, k_outputs, variables_to_dict(r.get(bf::outputs), !full));
    set_item(d, k_variables, variables_to_dict(r.get(bf::variables), !full));
    set_item(d, k_variableConnections, connections_to_dict(r.get(bf::connections)));
    set_item(d, k_variableConnectionsReference, connections_to_dict(r.get(bf::references)));
    fill(d, k_selectedInputGroup, r.get(bf::selectedInputGroup));
    fill(d, k_selectedRemote, r.get(bf::selectedRemote));
    fill(d, k_extensionsToOpen, r.get(bf::extensionsToOpen));
    fill(d, k_time, r.get(bf::time));
    fill(d, k_extraData, r.get(bf::extraData));
    fill(d, k_dirty, r.get(bf::dirty));
    fill(d, k_category, r.get(bf::category));
    fill(d, k_color, r.get(bf::color));
    // The minimal form stops here; the full form adds its remaining keys after the shared ones.
    if (!full) return d;
    fill(d, k_externalURL, r.get(bf::externalURL));
    fill(d, k_name, r.get(bf::name));
    fill(d, k_description, r.get(bf::description));
    // The full form's "inputs" key comes from _inputGroups, one dictionary per group.
    set_item(d, k_inputs, input_groups_to_dict(r.get(bf::inputGroups)));
    nb::object type = r.get(bf::TYPE);
    // An exact str is kept; any other type value, such as an enum member, is converted with
    // to_str.
    set_item(d, k_type, PyUnicode_CheckExact(type.ptr()) ? type : to_str(type));
    fill(d, k_isCustom, r.get(bf::isCustom));
    fill(d, k_rawBlock, r.get(bf::rawBlock));
    return d;
}

// True when `self._minimalEncode` is the module's own (no subclass or
// instance has put another in its place).
bool own_minimal_encode(nb::handle method) {
    // Compares the underlying function of the bound method, so an instance attribute or a subclass
    // override fails the test.
    nb::object func = get_optional_attr(method, k_dunder_func);
    return func.is_valid() && func.ptr() == methods.minimal_encode.ptr();
}

// The class (or the base it inherits it from) still holds the module's own
// _minimalEncode, kept until the class changes.
ClassCache<bool> class_minimal_encode([](PyTypeObject *type) {
    // The answer per type is cached, so the class lookup is not repeated for each block of that
    // type.
    return class_holds_fn(type, k_minimalEncode_attr, methods.minimal_encode);
});

}  // namespace

// Reads every attribute once through the reader and encodes the minimal form.
nb::dict block_minimal_encode(nb::handle self) { return encode(self, block_reader.read(self), false); }

nb::object block_to_dict(nb::handle self) {
    AttrReader::Reading r = block_reader.read(self);
    // Fast path: attributes read directly, no instance attribute named _minimalEncode, and the
    // class still holding the module's own one.
    if (r.direct() && !r.own(bf::minimalEncode) && class_minimal_encode.get(Py_TYPE(self.ptr())))
        return encode(self, r, true);
    nb::object method = getattr(self, k_minimalEncode_attr);
    // The slower check covers cases the fast path skips, where the bound method still turns out to
    // be the module's own.
    if (own_minimal_encode(method)) return encode(self, r, true);
    // Subclasses add keys to the minimal form (a Slurm block's jobs); the full
    // form carries them too.
    nb::object d = method();
    mapping_set(d, k_externalURL, getattr(self, k_externalURL));
    // Variables and outputs are replaced by their non-minimal forms, even if the override gave
    // minimal ones.
    mapping_set(d, k_variables, variables_to_dict(getattr(self, k_variables_attr), false));
    mapping_set(d, k_name, getattr(self, k_name));
    mapping_set(d, k_description, getattr(self, k_description));
    mapping_set(d, k_inputs, input_groups_to_dict(getattr(self, k_inputGroups_attr)));
    mapping_set(d, k_outputs, variables_to_dict(getattr(self, k_outputs_attr), false));
    nb::object type = getattr(self, k_TYPE);
    mapping_set(d, k_type, PyUnicode_CheckExact(type.ptr()) ? type : to_str(type));
    mapping_set(d, k_isCustom, getattr(self, k_isCustom));
    mapping_set(d, k_rawBlock, getattr(self, k_rawBlock));
    return d;
}

void define_dict_methods(PyClass &cls) {
    // These keyword names and templates must be set before any block is encoded; encode and
    // variable_dict read them.
    runtime.minimal_kwnames.set(nb::make_tuple(k_minimal.handle()));
    forms.block_position.set_keys({&k_x, &k_y});
    // clang-format off: a table, several names a line
    forms.block_minimal.set_keys({&k_id, &k_isPlaced, &k_position, &k_isRunning, &k_error, &k_blockLogs, &k_placedID,
                           &k_finishedExecution, &k_outputs, &k_variables, &k_variableConnections,
                           &k_variableConnectionsReference, &k_selectedInputGroup, &k_selectedRemote,
                           &k_extensionsToOpen, &k_time, &k_extraData, &k_dirty, &k_category, &k_color});
    // The full template repeats the minimal keys in the same order, then the full-only ones, which
    // matches the order encode fills them.
    forms.block_full.set_keys({&k_id, &k_isPlaced, &k_position, &k_isRunning, &k_error, &k_blockLogs, &k_placedID,
                        &k_finishedExecution, &k_outputs, &k_variables, &k_variableConnections,
                        &k_variableConnectionsReference, &k_selectedInputGroup, &k_selectedRemote,
                        &k_extensionsToOpen, &k_time, &k_extraData, &k_dirty, &k_category, &k_color,
                        &k_externalURL, &k_name, &k_description, &k_inputs, &k_type, &k_isCustom,
                        &k_rawBlock});
    // clang-format on

    cls.def(
        "_variablesToDict",
        [](nb::handle, nb::handle vars, nb::handle minimal) { return variables_to_dict(vars, arg::truth(minimal)); },
        nb::sig("def _variablesToDict(self, vars: List[PluginVariable], minimal: bool = False) -> "
                "List[Dict[str, Any]]"),
        "The dictionary forms of a list of variables.\n\n"
        ":param vars: the variables.\n:param minimal: the minimal forms saved in flows.\n"
        ":return: a new list of dictionaries, in order.");
    cls.def(
        "_inputGroupsToDict", [](nb::handle, nb::handle inputGroups) { return input_groups_to_dict(inputGroups); },
        nb::sig("def _inputGroupsToDict(self, inputGroups: Dict[str, VariableGroup]) -> List[Dict[str, Any]]"),
        "The dictionary forms of input groups.\n\n:param inputGroups: dictionary from group ID to group.\n"
        ":return: a new list of group dictionaries, in the dictionary's order.");
    cls.def(
        "_connectionsToDict",
        [](nb::handle self, nb::handle references) {
            // A true references flag selects the referenced connections; otherwise the block's own
            // connections are used.
            return connections_to_dict(getattr(self, arg::truth(references) ? k_variableConnectionsReferences_attr
                                                                            : k_variableConnections_attr));
        },
        nb::sig("def _connectionsToDict(self, references: bool = False) -> List[Dict[str, Any]]"),
        "The dictionary forms of the block's connections.\n\n"
        ":param references: the referenced connections (_variableConnectionsReferences) instead.\n"
        ":return: a new list of connection dictionaries.");
    cls.def("_minimalEncode", &block_minimal_encode, nb::sig("def _minimalEncode(self) -> Dict[str, Any]"),
            "The minimal dictionary of the block, as saved in flow files. A selected remote the host no longer "
            "knows is replaced by the local machine.\n\n:return: a new dictionary.");
    // Recorded after the def so that override checks compare against the exact registered method.
    methods.minimal_encode.set(class_lookup(cls.obj(), k_minimalEncode_attr));
    cls.def("_toDict", &block_to_dict, nb::sig("def _toDict(self) -> Dict[str, Any]"),
            "The full dictionary of the block, as sent to the front-end.\n\n:return: a new dictionary.");
    // Calls self._toDict, so a subclass override shapes the JSON text too.
    cls.def(
        "__str__", [](nb::handle self) { return json_text(stdlib.json_dumps, getattr(self, k_toDict_attr)()); },
        nb::sig("def __str__(self) -> str"), "The full dictionary as JSON text indented by 4 spaces.");
}

}  // namespace blocks

}  // namespace nimbo::plugins
