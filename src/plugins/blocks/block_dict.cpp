// The two dictionary forms of a block: the minimal one saved in flow files and
// the full one sent to the front-end.
#include "block.h"

#include "common/args.h"
#include "common/dict.h"
#include "plugins/state.h"
#include "plugins/variables/variable.h"

namespace nimbo::plugins {

using namespace blocks;

namespace {

Key k_App("App");
Key k_AppDelegate("AppDelegate");
Key k_flowAppSupportDir("flowAppSupportDir");
Key k_server("server");
Key k_remoteManager("remoteManager");
Key k_remoteExists("remoteExists");
Key k_minimal("minimal");
Key k_inputs_key("inputs");

Ref variable_to_dict_fn;  // PluginVariable.toDict as registered
Ref minimal_kwnames;      // ("minimal",)

nb::object variable_dict(nb::handle variable, bool minimal) {
    if (Py_TYPE(variable.ptr()) == (PyTypeObject *) classes.PluginVariable.ptr() &&
        type_lookup(classes.PluginVariable.get(), k_toDict).ptr() == variable_to_dict_fn.ptr())
        return variable_to_dict(variable, minimal);
    // v.toDict(minimal=minimal), for subclasses and containers.
    PyObject *args[2] = {variable.ptr(), minimal ? Py_True : Py_False};
    PyObject *r = PyObject_VectorcallMethod(k_toDict.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            minimal_kwnames.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::list variables_to_dict(nb::handle variables, bool minimal) {
    arg::exact_list("vars", variables);
    nb::list out = new_list();
    for_each(variables, [&](nb::handle variable) { append(out, variable_dict(variable, minimal)); });
    return out;
}

nb::list input_groups_to_dict(nb::handle groups) {
    arg::exact_dict("inputGroups", groups);
    nb::list out = new_list();
    nb::object values = nb::steal(PyDict_Values(groups.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    for_each(values, [&](nb::handle group) { append(out, getattr(group, k_toDict)()); });
    return out;
}

nb::list connections_to_dict(nb::handle self, bool references) {
    nb::list out = new_list();
    for_each(getattr(self, references ? k_references_attr : k_connections_attr),
             [&](nb::handle connection) { append(out, connection_to_dict(connection)); });
    return out;
}

nb::object item(nb::handle sequence, Py_ssize_t index) {
    PyObject *r = PySequence_GetItem(sequence.ptr(), index);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void put(nb::handle dict, const Key &key, nb::handle value) {
    if (PyObject_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object json_text(nb::handle dict) { return runtime.json_dumps.get()(dict, nb::arg("indent") = 4); }

}  // namespace

namespace blocks {

nb::dict block_minimal_encode(nb::handle self) {
    // A remote that has disappeared from the host since the flow was saved is
    // replaced by the local machine, on the block and in the dictionary.
    nb::object delegate_cls = import_from(k_App, k_AppDelegate);
    nb::object manager_cls = remotes_manager();
    nb::object app = delegate_cls();
    nb::object support_dir = getattr(app, k_flowAppSupportDir);
    nb::object manager = arg::truth(support_dir) ? manager_cls(support_dir)
                                                 : getattr(getattr(delegate_cls(), k_server), k_remoteManager);
    if (!arg::truth(getattr(manager, k_remoteExists)(getattr(self, k_selectedRemote))))
        setattr(self, k_selectedRemote, local_remote_name(manager_cls));

    nb::object position = getattr(self, k_position_attr);
    DictBuilder xy;
    xy.set(k_x, item(position, 0));
    xy.set(k_y, item(position, 1));

    DictBuilder d;
    d.set(k_id, getattr(self, k_id));
    d.set(k_isPlaced, getattr(self, k_isPlaced_attr));
    d.set(k_position, xy.finish());
    d.set(k_isRunning, getattr(self, k_isRunning_attr));
    d.set(k_error, getattr(self, k_error));
    d.set(k_blockLogs, getattr(self, k_blockLogs));
    d.set(k_placedID, getattr(self, k_placedID_attr));
    d.set(k_finishedExecution, getattr(self, k_finishedExecution_attr));
    d.set(k_outputs_key, variables_to_dict(getattr(self, k_outputs_attr), true));
    d.set(k_variables, variables_to_dict(getattr(self, k_variables_attr), true));
    d.set(k_variableConnections, connections_to_dict(self, false));
    d.set(k_variableConnectionsReference, connections_to_dict(self, true));
    d.set(k_selectedInputGroup, getattr(self, k_selectedInputGroup));
    d.set(k_selectedRemote, getattr(self, k_selectedRemote));
    d.set(k_extensionsToOpen, getattr(self, k_extensionsToOpen_attr));
    d.set(k_time, getattr(self, k_time));
    d.set(k_extraData, getattr(self, k_extraData));
    d.set(k_dirty, getattr(self, k_dirty));
    d.set(k_category, getattr(self, k_category));
    d.set(k_color, getattr(self, k_color));
    return d.finish();
}

nb::object block_to_dict(nb::handle self) {
    // Subclasses add keys to the minimal form (a Slurm block's jobs); the full
    // form carries them too.
    nb::object d = getattr(self, k_minimalEncode)();
    put(d, k_externalURL, getattr(self, k_externalURL));
    put(d, k_variables, variables_to_dict(getattr(self, k_variables_attr), false));
    put(d, k_name, getattr(self, k_name));
    put(d, k_description, getattr(self, k_description));
    put(d, k_inputs_key, input_groups_to_dict(getattr(self, k_inputGroups_attr)));
    put(d, k_outputs_key, variables_to_dict(getattr(self, k_outputs_attr), false));
    nb::object type = getattr(self, k_TYPE);
    put(d, k_type, PyUnicode_CheckExact(type.ptr()) ? type : to_str(type));
    put(d, k_isCustom, getattr(self, k_isCustom));
    put(d, k_rawBlock, getattr(self, k_rawBlock));
    return d;
}

void define_dict_methods(PyClass &cls) {
    variable_to_dict_fn.set(type_lookup(classes.PluginVariable.get(), k_toDict));
    minimal_kwnames.set(nb::make_tuple(k_minimal.handle()));

    cls.def(
        "_variablesToDict",
        [](nb::handle, nb::handle vars, nb::handle minimal) { return variables_to_dict(vars, arg::truth(minimal)); },
        nb::arg("vars").none(), nb::arg("minimal").none() = false,
        nb::sig("def _variablesToDict(self, vars: list, minimal: bool = False) -> list"),
        "The dictionary forms of a list of variables.\n\n"
        ":param vars: the variables.\n:param minimal: the minimal forms saved in flows.\n"
        ":return: a new list of dictionaries, in order.");
    cls.def(
        "_inputGroupsToDict", [](nb::handle, nb::handle inputGroups) { return input_groups_to_dict(inputGroups); },
        nb::arg("inputGroups").none(),
        nb::sig("def _inputGroupsToDict(self, inputGroups: dict) -> list"),
        "The dictionary forms of input groups.\n\n:param inputGroups: dictionary from group ID to group.\n"
        ":return: a new list of group dictionaries, in the dictionary's order.");
    cls.def(
        "_connectionsToDict",
        [](nb::handle self, nb::handle references) { return connections_to_dict(self, arg::truth(references)); },
        nb::arg("references").none() = false,
        nb::sig("def _connectionsToDict(self, references: bool = False) -> list"),
        "The dictionary forms of the block's connections.\n\n"
        ":param references: the referenced connections (_variableConnectionsReferences) instead.\n"
        ":return: a new list of connection dictionaries.");
    cls.def("_minimalEncode", &block_minimal_encode,
            nb::sig("def _minimalEncode(self) -> dict"),
            "The minimal dictionary of the block, as saved in flow files. A selected remote the host no longer "
            "knows is replaced by the local machine.\n\n:return: a new dictionary.");
    cls.def("_toDict", &block_to_dict,
            nb::sig("def _toDict(self) -> dict"),
            "The full dictionary of the block, as sent to the front-end.\n\n:return: a new dictionary.");
    cls.def(
        "__str__", [](nb::handle self) { return json_text(getattr(self, k_toDict_block)()); },
        nb::sig("def __str__(self) -> str"),
        "The full dictionary as JSON text indented by 4 spaces.");
}

}  // namespace blocks

}  // namespace nimbo::plugins
