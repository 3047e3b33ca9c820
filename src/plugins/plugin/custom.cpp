// Custom blocks: blocks that users write in the host's editor as JSON, with
// the action as Python source text.  The parsers turn such a definition into
// live variables and a live block, and make the one-block plugin the host
// keeps each custom block in.
#include "plugin.h"

#include <string>
#include <vector>

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/iterate.h"
#include "common/key_table.h"
#include "common/mapping.h"
#include "common/types.h"
#include "common/messages.h"
#include "plugins/blocks/block.h"
#include "plugins/state.h"

namespace nimbo::plugins {

namespace {

// The keys a variable definition may carry, in the order the front-end
// documents them.
const char *const kAllowedFields[] = {"name",     "id",       "description", "type",        "defaultValue",
                                      "category", "disabled", "required",    "placeholder", "showInCanvas"};

// PluginVariable's parameters, the first four without a default.
const char *const kVariableParameters[] = {"id",           "name",          "description", "type",
                                           "defaultValue", "allowedValues", "category",    "disabled",
                                           "required",     "placeholder",   "showInCanvas"};
constexpr int kRequiredVariableParameters = 4;
// The function those parameters belong to, as the interpreter names it.
const char kVariableInit[] = "PluginVariable.__init__";

const char *const kRequiredBlockFields[] = {"id", "name", "description", "action", "variables", "inputs", "outputs"};

// The keyword arguments of `PluginVariable(**definition)`, refused the way
// Python's own call would refuse them.  Left to the binding layer, a missing
// description or an unknown keyword would end in its generic "incompatible
// function arguments" listing instead of naming the argument.
nb::dict variable_keywords(nb::handle definition) {
    nb::dict kwargs = nb::steal<nb::dict>(PyDict_New());
    if (!kwargs.is_valid()) throw nb::python_error();
    nb::object keys = nb::steal(PyDict_Keys(definition.ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        nb::object key = nb::borrow(PyList_GET_ITEM(keys.ptr(), i));
        if (!PyUnicode_Check(key.ptr())) raise(PyExc_TypeError, nb::str("keywords must be strings"));
        // Matched by content, as Python matches keyword names: a str
        // subclass's own __eq__ and __hash__ play no part.
        nb::object name;
        for (const char *parameter : kVariableParameters) {
            if (PyUnicode_CompareWithASCIIString(key.ptr(), parameter) == 0) {
                name = nb::str(parameter);
                break;
            }
        }
        if (!name.is_valid()) {
            nb::object text = nb::steal(PyUnicode_FromObject(key.ptr()));
            if (!text.is_valid()) throw nb::python_error();
            message::raise_unexpected_keyword(kVariableInit, text);
        }
        if (dict_contains(kwargs, name)) message::raise_multiple_values(kVariableInit, name);
        if (PyDict_SetItem(kwargs.ptr(), name.ptr(), item_of(definition, key).ptr()) < 0) throw nb::python_error();
    }

    std::vector<const char *> missing;
    for (int i = 0; i < kRequiredVariableParameters; ++i)
        if (!dict_contains(kwargs, nb::str(kVariableParameters[i]))) missing.push_back(kVariableParameters[i]);
    if (!missing.empty()) message::raise_missing_arguments(kVariableInit, missing);
    return kwargs;
}

nb::object parse_variable(nb::handle, nb::handle variable) {
    arg::exact_dict("variable", variable);
    for (const char *field : {"id", "name", "type"})
        if (!dict_contains(variable, nb::str(field)))
            raise(PyExc_ValueError, Text() << "Variable is missing required field: " << field);

    // The list is read from CustomVariableParser itself, whichever class the
    // call came through.  Keys are removed from the caller's dict: the block
    // keeps that dict as its raw definition, which then shows what was used.
    nb::object allowed = getattr(classes.CustomVariableParser.get(), k_ALLOWED_FIELDS);
    nb::object keys = nb::steal(PyDict_Keys(variable.ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        nb::object key = nb::borrow(PyList_GET_ITEM(keys.ptr(), i));
        if (!sequence_contains(allowed, key) && PyDict_DelItem(variable.ptr(), key.ptr()) < 0) throw nb::python_error();
    }

    nb::dict kwargs = variable_keywords(variable);
    nb::object args = nb::steal(PyTuple_New(0));
    if (!args.is_valid()) throw nb::python_error();
    PyObject *result = PyObject_Call(classes.PluginVariable.ptr(), args.ptr(), kwargs.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object parse_input(nb::handle cls, nb::handle variable) {
    // super().parse(variable): the next class after CustomInputsParser in
    // the caller's MRO answers, as a subclass written in Python would expect.
    nb::object parent = nb::handle((PyObject *) &PySuper_Type)(classes.CustomInputsParser.get(), cls);
    return getattr(parent, k_parse)(variable);
}

// The ID is a name of its own and the name of the block's folder under the
// custom-blocks folder, so nothing but ASCII letters, digits and "_" passes:
// no separators, no dots, no trailing newline (which "$" would let through).
void check_block_id(nb::handle id) {
    nb::object match = getattr(runtime.identifier_pattern.get(), k_fullmatch)(id);
    if (match.is_none())
        raise(PyExc_ValueError, nb::str("Block ID must be alphanumeric and can only contain underscores."));
}

// [CustomVariableParser.parse(v) for v in definitions]
nb::object parse_variables(nb::handle parse, nb::handle definitions) {
    nb::list parsed = new_list();
    for_each(definitions, [&](nb::handle definition) { append(parsed, parse(definition)); });
    return parsed;
}

// Runs `source` in `ns` as exec(source, ns) does, and returns ns[name] or
// None.  The source is the user's own action code: running it is the point.
nb::object run_source(nb::handle source, nb::handle ns, const Key &name) {
    stdlib.exec.get()(source, ns);
    return dict_get(ns, name, Py_None);
}

nb::object call_with(nb::handle callable, DictBuilder &&kwargs) {
    nb::object args = nb::steal(PyTuple_New(0));
    if (!args.is_valid()) throw nb::python_error();
    nb::dict d = kwargs.finish();
    PyObject *result = PyObject_Call(callable.ptr(), args.ptr(), d.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object parse_block(nb::handle, nb::handle block, nb::handle customBlocksPath) {
    arg::exact_dict("block", block);
    arg::exact_str("customBlocksPath", customBlocksPath);
    for (const char *field : kRequiredBlockFields)
        if (!dict_contains(block, nb::str(field)))
            raise(PyExc_ValueError, Text() << "Block is missing required field: " << field);

    // Read once: the ID that passed is the one the block gets.
    nb::object id = item_of(block, k_id);
    check_block_id(id);

    nb::object parse = getattr(classes.CustomVariableParser.get(), k_parse);
    nb::object inputs = parse_variables(parse, item_of(block, k_inputs));
    nb::object outputs = parse_variables(parse, item_of(block, k_outputs));
    nb::object variables = parse_variables(parse, item_of(block, k_variables));

    // One namespace for both sources: the final action may use what the
    // first source defined.
    nb::dict ns = nb::steal<nb::dict>(PyDict_New());
    if (!ns.is_valid()) throw nb::python_error();
    nb::object action = run_source(item_of(block, k_action), ns, k_blockAction);
    if (action.is_none())
        raise(PyExc_ValueError, nb::str("No function named 'blockAction' was defined in the action code."));

    nb::object type = dict_get(block, k_type, Py_None);
    bool slurm = equals(type, block_type("SLURM"));
    nb::object final_action = nb::none();
    if (slurm && dict_contains(block, k_finalAction)) {
        final_action = run_source(item_of(block, k_finalAction), ns, k_finalAction);
        if (final_action.is_none())
            raise(PyExc_ValueError, nb::str("No function named 'finalAction' was defined in the finalAction code."));
    }

    // The keywords of a PluginBlock or SlurmBlock, the action under the name
    // each class gives it.
    auto block_kwargs = [&](const Key &action_name) {
        DictBuilder kwargs;
        kwargs.set(k_name, item_of(block, k_name))
            .set(k_description, item_of(block, k_description))
            .set(action_name, action)
            .set(k_variables, variables)
            .set(k_inputs, inputs)
            .set(k_outputs, outputs)
            .set(k_id, id)
            .set(k_category, item_of(block, k_category));
        return kwargs;
    };

    nb::object result;
    if (slurm) {
        DictBuilder kwargs = block_kwargs(k_initialAction);
        kwargs.set(k_finalAction, final_action).set(k_failOnSlurmError, dict_get(block, k_failOnSlurmError, Py_True));
        result = call_with(classes.SlurmBlock, std::move(kwargs));
    } else if (equals(type, block_type("INPUT"))) {
        // As the host has always built them: the block's ID comes from its
        // name, and only the first variable is shown.
        DictBuilder kwargs;
        kwargs.set(k_name, item_of(block, k_name))
            .set(k_description, item_of(block, k_description))
            .set(k_action, action)
            .set(k_variable, item_at(variables, 0))
            .set(k_output, PyList_GET_SIZE(outputs.ptr()) > 0 ? item_at(outputs, 0) : nb::object(nb::none()));
        result = call_with(classes.InputBlock, std::move(kwargs));
    } else {
        result = call_with(classes.PluginBlock, block_kwargs(k_action));
    }

    setattr(result, k_isCustom, Py_True);
    setattr(result, k_rawBlock, block);
    return result;
}

nb::object get_fake_plugin(nb::handle, nb::handle block, nb::handle customBlocksPath) {
    arg::exact_dict("block", block);
    arg::exact_str("customBlocksPath", customBlocksPath);

    DictBuilder plugin_kwargs;
    plugin_kwargs.set(k_noMetaLoad, Py_True);
    nb::object fake;
    {
        plugin::KitConstruction built_here;
        fake = call_with(classes.Plugin, std::move(plugin_kwargs));
    }

    nb::object id = item_of(block, k_id);
    // The ID names a folder under customBlocksPath: an ID with separators or
    // "..", or an absolute one, would create folders anywhere.
    check_block_id(id);

    // The metadata is validated before the folder is made, so that a
    // definition that fails leaves nothing behind on disk.
    nb::list platforms = new_list();
    append(platforms, nb::str("universal"));
    nb::list no_dependencies = new_list();
    DictBuilder meta_kwargs;
    meta_kwargs.set(k_id, id)
        .set(k_name, item_of(block, k_name))
        .set(k_description, item_of(block, k_description))
        .set(k_author, nb::str("Custom"))
        .set(k_version, nb::str("1.0.0"))
        .set(k_pluginFile, (Text() << id << ".py").str())
        .set(k_minNimboVersion, Py_None)
        .set(k_maxNimboVersion, Py_None)
        .set(k_platforms, platforms)
        .set(k_externalURL, dict_get(block, k_externalURL, Py_None))
        .set(k_dependencies, dict_get(block, k_dependencies, no_dependencies));
    nb::object meta = call_with(classes.PluginMetaModel, std::move(meta_kwargs));

    setattr(fake, k_id, id);
    nb::object plugin_path = plugin::path_join(customBlocksPath, id);
    getattr(stdlib.os.get(), k_makedirs)(plugin_path, nb::arg("exist_ok") = true);
    setattr(fake, k_path_attr, plugin_path);
    setattr(fake, k_pluginMeta, meta);
    return fake;
}

nb::list allowed_fields() {
    nb::list fields = new_list();
    for (const char *field : kAllowedFields) append(fields, nb::str(field));
    return fields;
}

}  // namespace

void register_custom_parsers(nb::module_ &m) {
    runtime.identifier_pattern.set(getattr(stdlib.re, k_compile)("[a-zA-Z0-9_]+"));
    PyClass variable_parser = define_class(
        m, "CustomVariableParser", cls::doc("Parses a variable from JSON format to a PluginVariable instance."),
        cls::Fields().field("ALLOWED_FIELDS", m.attr("List")[str_type()], allowed_fields()));
    variable_parser.def_classmethod(
        "parse", &parse_variable, nb::sig("def parse(cls, variable: Dict[str, Any]) -> PluginVariable"),
        "Parse a variable from its JSON description.\n\n"
        "The keys \"id\", \"name\" and \"type\" are required. Keys that are not in ALLOWED_FIELDS are removed "
        "from the given dict itself; the others become the PluginVariable's arguments of the same names.\n\n"
        ":param variable: the variable's description.\n"
        ":return: the new variable.");
    publish(m, variable_parser, classes.CustomVariableParser);

    PyClass inputs_parser = define_class(
        m, "CustomInputsParser", cls::bases(variable_parser.obj()),
        cls::doc("Parses an input of a custom block from JSON format to a PluginVariable instance."));
    inputs_parser.def_classmethod(
        "parse", &parse_input, nb::sig("def parse(cls, variable: Dict[str, Any]) -> PluginVariable"),
        "Parse a custom block input from its JSON description, as CustomVariableParser.parse does.\n\n"
        ":param variable: the input's description.\n"
        ":return: the new variable.");
    publish(m, inputs_parser, classes.CustomInputsParser);

    PyClass block_parser = define_class(m, "CustomBlockParser",
                                        cls::doc("Parses custom blocks from their JSON representation, to verify a "
                                                 "block and save it to the plugin."));
    block_parser.def_classmethod(
        "parse", &parse_block, nb::sig("def parse(cls, block: Dict[str, Any], customBlocksPath: str) -> PluginBlock"),
        "Build a block from a custom block definition.\n\n"
        "The definition needs \"id\" (letters, digits and underscores), \"name\", \"description\", "
        "\"action\" (Python source that defines a function blockAction), \"variables\", \"inputs\" and "
        "\"outputs\" (lists of variable descriptions). \"type\" \"slurm\" makes a SlurmBlock whose "
        "\"finalAction\" source defines a function finalAction; \"input\" makes an InputBlock on the first "
        "variable; anything else a PluginBlock. Both sources run in one namespace of their own.\n\n"
        ":param block: the custom block definition; the block keeps it as rawBlock.\n"
        ":param customBlocksPath: the folder of the custom blocks.\n"
        ":return: the new block, with isCustom set.");
    block_parser.def_classmethod(
        "getFakePlugin", &get_fake_plugin,
        nb::sig("def getFakePlugin(cls, block: Dict[str, Any], customBlocksPath: str) -> Plugin"),
        "Make the plugin that holds a custom block: its ID is the block ID and its folder, created if "
        "needed, is the folder of that name under customBlocksPath. No block is added to it.\n\n"
        ":param block: the custom block definition.\n"
        ":param customBlocksPath: the folder of the custom blocks.\n"
        ":return: the plugin.");
    publish(m, block_parser, classes.CustomBlockParser);
}

}  // namespace nimbo::plugins
