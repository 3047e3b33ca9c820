// Blocks that are not ordinary actions: notes, stand-ins for missing blocks,
// configuration blocks and input blocks.
#include "block.h"

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "common/types.h"
#include "plugins/state.h"

namespace nimbo::plugins {

using namespace blocks;

namespace {

// Shared by GhostBlock's default blockLogs field and by its _toDict, which writes this text back.
const char kMissingBlock[] = "Missing or unavailable block.";

// PluginBlock.__init__ for the subclasses, with the given lists and nothing
// else set.
void init_base(nb::handle self, nb::handle name, nb::handle description, nb::handle action, nb::handle variables,
               nb::handle outputs, const char *type, nb::handle id, nb::handle externalURL = Py_None,
               nb::handle category = Py_None, nb::handle color = Py_None) {
    // Passes two new empty lists for the two list parameters between variables and outputs, and
    // converts the type text through block_type.
    block_init(self, name, description, action, variables, new_list(), new_list(), outputs, block_type(type), id,
               externalURL, category, color);
}

nb::list one(nb::handle item) {
    nb::list l = new_list();
    append(l, item);
    return l;
}

// A subclass of PluginBlock with `fields` (class attributes that differ).
PyClass make_subclass(nb::module_ &m, const char *name, const char *doc, const cls::Fields &fields = cls::Fields()) {
    // Every subclass reads classes.PluginBlock, so PluginBlock must be published before
    // register_special_blocks runs.
    return define_class(m, name, cls::doc(doc), cls::bases(classes.PluginBlock), fields);
}

void register_note(nb::module_ &m) {
    PyClass cls = make_subclass(m, "NoteBlock", "A block used to write notes in the flow.",
                                cls::Fields().field("contents", str_type(), nb::str("")));
    cls.def(
        "__init__",
        [](nb::handle self, nb::handle name, nb::handle description, nb::handle id) {
            // A note has no action, no variables and no outputs, and its type is NOTE.
            init_base(self, name, description, Py_None, new_list(), new_list(), "NOTE", id);
        },
        nb::sig("def __init__(self, name: str, description: str, id: Optional[str] = None) -> None"),
        "Create a note.\n\n:param name: name of the note.\n:param description: description of the note.\n"
        ":param id: ID of the note; the name when omitted.");
    cls.def(
        "__call__",
        [](nb::handle, nb::args, nb::kwargs) { raise(PyExc_Exception, nb::str("Cannot execute a note block.")); },
        nb::sig("def __call__(self, *args: Any, **kwargs: Any) -> NoReturn"), "Notes cannot run: always raises.");
    cls.def(
        "_toDict",
        [](nb::handle self) {
            // Adding contents after the base dict is built places it last in insertion order.
            // PyObject_SetItem works on whatever mapping block_to_dict returns.
            nb::object d = block_to_dict(self);
            if (PyObject_SetItem(d.ptr(), k_contents.ptr(), getattr(self, k_contents).ptr()) < 0)
                throw nb::python_error();
            return d;
        },
        nb::sig("def _toDict(self) -> Dict[str, Any]"),
        "The full dictionary of the block with the note's contents last.\n\n:return: a new dictionary.");
    cls.def(
        "_parseInternalVariables",
        [](nb::handle self, nb::handle blockJSON) {
            arg::exact_dict("blockJSON", blockJSON);
            // Contents are set before the shared restore runs, and a missing key gives "". The
            // shared restore is called directly, not through the instance.
            setattr(self, k_contents, mapping_get(blockJSON, k_contents, nb::str("")));
            block_parse_internal(self, blockJSON);
        },
        nb::sig("def _parseInternalVariables(self, blockJSON: Dict[str, Any]) -> None"),
        "Updates the block with the internal variables, the note's contents first.\n\n"
        ":param blockJSON: the block's saved entry from a flow file.");
    publish(m, cls, classes.NoteBlock);
}

void register_ghost(nb::module_ &m) {
    PyClass cls = make_subclass(
        m, "GhostBlock", "A block used to represent missing or unavailable blocks in a flow.",
        cls::Fields().field("error", bool_type(), Py_True).field("blockLogs", str_type(), nb::str(kMissingBlock)));
    cls.def(
        "_parseID",
        [](nb::handle, nb::handle id) {
            // Only an exact str is accepted, and it is returned as the same object.
            arg::exact_str("id", id);
            return nb::borrow(id);
        },
        nb::sig("def _parseID(self, id: str) -> str"),
        "A ghost keeps the exact ID found in the flow.\n\n:param id: the ID.\n:return: the ID unchanged.");
    cls.def(
        "__init__",
        [](nb::handle self, nb::handle id) {
            arg::exact_str("id", id);
            // The ID serves as the name, and the description is the blockLogs field, which is the
            // missing-block text unless it was overridden.
            init_base(self, id, getattr(self, k_blockLogs), Py_None, new_list(), new_list(), "GHOST", id);
        },
        nb::sig("def __init__(self, id: str) -> None"),
        "Create a stand-in for a missing block.\n\n:param id: the ID of the missing block.");
    cls.def(
        "__call__",
        [](nb::handle, nb::args, nb::kwargs) { raise(PyExc_Exception, nb::str("Cannot execute a ghost block.")); },
        nb::sig("def __call__(self, *args: Any, **kwargs: Any) -> NoReturn"),
        "Ghost blocks cannot run: always raises.");
    cls.def(
        "_toDict",
        [](nb::handle self) {
            // Resets the instance itself before serialising. Any error and log values restored
            // from the flow are therefore overwritten on the object, not only in the returned
            // dict.
            setattr(self, k_error, Py_True);
            setattr(self, k_blockLogs, nb::str(kMissingBlock));
            return block_to_dict(self);
        },
        nb::sig("def _toDict(self) -> Dict[str, Any]"),
        "The full dictionary of the block, reported as failed with the missing-block text.\n\n"
        ":return: a new dictionary.");
    publish(m, cls, classes.GhostBlock);
}

void register_config(nb::module_ &m) {
    PyClass cls = make_subclass(
        m, "PluginConfig",
        "A block that configures the plugin. It is not meant to be used in the pipeline: it is shown only in the "
        "configuration page of the plugin. Its variables are stored once set, and block actions read them "
        "through block.config, keyed by variable ID.");
    cls.def(
        "__init__",
        [](nb::handle self, nb::handle name, nb::handle description, nb::handle action, nb::handle variables,
           nb::handle id) {
            arg::exact_str("name", name);
            arg::exact_str("description", description);
            arg::exact_list("variables", variables);
            arg::str_or_none("id", id);
            // An empty variables list is refused after the type checks, so a configuration block
            // always has at least one variable.
            if (PyList_GET_SIZE(variables.ptr()) == 0)
                raise(PyExc_Exception, nb::str("A PluginConfig must have at least one variable."));
            init_base(self, name, description, action, variables, new_list(), "CONFIG", id);
        },
        nb::sig("def __init__(self, name: str, description: str, action: Optional[Callable[..., Any]] = None, "
                "variables: List[PluginVariable] = [], id: Optional[str] = None) -> None"),
        "Create a configuration block.\n\n:param name: name of the configuration.\n"
        ":param description: description of the configuration.\n"
        ":param action: the action that will be run when the configuration is stored.\n"
        ":param variables: the configuration variables; at least one.\n"
        ":param id: ID of the block; the name when omitted.");
    publish(m, cls, classes.PluginConfig);
}

nb::object input_block_inputs(nb::handle self) {
    nb::object values = getattr(self, k_variables);
    // Returns the variables object itself, with no copy made, and refuses anything other than an
    // exact dict.
    if (!PyDict_CheckExact(values.ptr())) message::raise_expected("dict", values);
    return values;
}

void register_input(nb::module_ &m) {
    PyClass cls = make_subclass(
        m, "InputBlock",
        "A block that asks the user for one value. It works as a regular PluginBlock but only shows its "
        "PluginVariable. Without an action its output is the variable's value; with an action, the action parses "
        "the value and sets the output variable.");
    cls.def(
        "__init__",
        [](nb::handle self, nb::handle name, nb::handle description, nb::handle variable, nb::handle output,
           nb::handle action, nb::handle id, nb::handle externalURL, nb::handle category, nb::handle color) {
            arg::exact_str("name", name);
            arg::exact_str("description", description);
            arg::str_or_none("id", id);
            arg::str_or_none("externalURL", externalURL);
            arg::str_or_none("category", category);
            arg::str_or_none("color", color);
            // is_instance accepts PluginVariable subclasses; a list of variables is refused.
            if (!is_instance(variable, classes.PluginVariable))
                raise(PyExc_Exception,
                      Text() << "The input variable of block " << name << " must be a single PluginVariable instance.");
            // When output is None, the same variable object is passed as both the single variable
            // and the single output.
            init_base(self, name, description, action, one(variable), one(output.is_none() ? variable : output),
                      "INPUT", id, externalURL, category, color);
        },
        nb::sig("def __init__(self, name: str, description: str, variable: PluginVariable, output: "
                "Optional[PluginVariable] = None, action: Optional[Callable[..., Any]] = None, id: "
                "Optional[str] = None, externalURL: Optional[str] = None, category: Optional[str] = None, "
                "color: Optional[str] = None) -> None"),
        "Create an input block.\n\n:param name: name of the block.\n:param description: description of the block.\n"
        ":param variable: the single variable the user fills in.\n"
        ":param output: the output variable; a copy of the variable when omitted.\n"
        ":param action: parses the value and sets the output; without it the value is copied to the output.\n"
        ":param id: ID of the block; the name when omitted.\n:param externalURL: link to the documentation.\n"
        ":param category: category of the block.\n:param color: display colour of the block.");
    cls.def(
        "__call__",
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            nb::object action = getattr(self, k_action);
            if (!action.is_none()) {
                // The action is called as action(self, *args, **kwargs). Its result is discarded,
                // and the outputs are returned below.
                nb::object full = nb::steal(PySequence_Concat(nb::make_tuple(self).ptr(), args.ptr()));
                if (!full.is_valid()) throw nb::python_error();
                nb::object result = nb::steal(PyObject_Call(action.ptr(), full.ptr(), kwargs.ptr()));
                if (!result.is_valid()) throw nb::python_error();
            } else {
                nb::object inputs = getattr(self, k_inputs);
                nb::object set_output_method = getattr(self, k_setOutput);
                // Takes a snapshot of the inputs' items as a list, so setOutput changing the
                // mapping cannot disturb the loop.
                nb::object items = nb::steal(PySequence_List(getattr(inputs, k_items)().ptr()));
                if (!items.is_valid()) throw nb::python_error();
                for_each(items, [&](nb::handle pair) {
                    nb::object id = nb::steal(PySequence_GetItem(pair.ptr(), 0));
                    if (!id.is_valid()) throw nb::python_error();
                    nb::object value = nb::steal(PySequence_GetItem(pair.ptr(), 1));
                    if (!value.is_valid()) throw nb::python_error();
                    // Unlike the restore loop, errors from setOutput are not caught here, so an
                    // input id without a matching output raises.
                    set_output_method(id, value);
                });
            }
            // Returns the outputs attribute in both branches.
            return getattr(self, k_outputs);
        },
        nb::sig("def __call__(self, *args: Any, **kwargs: Any) -> Dict[str, Any]"),
        "Run the block: the action if there is one, otherwise copy each input value to the output of the same "
        "ID.\n\n:return: the outputs (block.outputs).");
    cls.def_property_readonly("inputs", &input_block_inputs, nb::sig("def inputs(self) -> Dict[str, Any]"),
                              "For input blocks inputs = variables: a new dictionary from variable ID to value.");
    publish(m, cls, classes.InputBlock);
}

}  // namespace

void register_special_blocks(nb::module_ &m) {
    // Registers the four subclasses in this order; each one is published before the next is
    // defined.
    register_note(m);
    register_ghost(m);
    register_config(m);
    register_input(m);
}

}  // namespace nimbo::plugins
