// PluginBlock: construction, the accessors an action uses, the run protocol,
// remote assignment, equality and the per-run working directories.
#include "block.h"

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/key_table.h"
#include "common/log.h"
#include "common/types.h"
#include "plugins/state.h"
#include "plugins/variables/containers.h"

namespace nimbo::plugins {

using namespace blocks;

namespace {

// Duplicate IDs at the top level of one list of variables.
void check_unique(nb::handle variables, nb::handle block_id) {
    // The lambda only builds the message for a duplicated ID; only the top level of the list is
    // checked, so members of a group are checked separately by check_group_unique.
    check_unique_ids(variables, [&](nb::handle id) {
        return (Text() << "Variable '" << id << "' is used more than once on block '" << block_id
                       << "'. Variable IDs must be unique.")
            .str();
    });
}

// One level of grouping only: a group may not hold another group.
void check_nesting(nb::handle variables, nb::handle block_id) {
    // Plain variables return at once; only a VariableGroup has members to inspect, and only one
    // level down, so a group three deep is reported at its first nested group.
    for_each(variables, [&](nb::handle variable) {
        if (!is_instance(variable, classes.VariableGroup)) return;
        for_each(getattr(variable, k_variables), [&](nb::handle member) {
            if (is_instance(member, classes.VariableGroup))
                raise(PyExc_ValueError, Text() << "Variable " << getattr(member, k_id) << " is a VariableGroup inside "
                                               << getattr(variable, k_id) << " on block " << block_id
                                               << ". You cannot use nested VariableGroups.");
        });
    });
}

// check_unique over the members of an input group, reported against the
// group: the message names the duplicated variable, `variableId` the group.
void check_group_unique(nb::handle group, nb::handle block_id) {
    // Read before the try so that the rewrapped exception can name the group even though the
    // failure came from its members.
    nb::object group_id = getattr(group, k_id);
    try {
        check_unique(getattr(group, k_variables), block_id);
    } catch (nb::python_error &inner) {
        // Only the unique-ID exception is rewrapped; any other error from the members propagates
        // unchanged.
        if (!inner.matches(classes.UniqueVariableIDException.get())) throw;
        // The borrowed reference keeps the exception alive after the catch, for its variableId and
        // for chaining.
        nb::object inner_exc = nb::borrow(inner.value());
        // The duplicated member's ID comes from the inner exception's variableId, since
        // check_unique's own message names the block but not the group.
        nb::object message = (Text() << "Variable '" << getattr(inner_exc, k_variableId)
                                     << "' is used more than once on block '" << block_id << "' input group '"
                                     << group_id << "'. Variable IDs must be unique.")
                                 .str();
        // variableId is set to the group ID, not to the duplicated member, so a caller reading
        // variableId finds the group to fix.
        nb::object outer = classes.UniqueVariableIDException.get()(nb::arg("message") = message,
                                                                   nb::arg("variableId") = group_id);
        // Raised with the original exception kept as its origin, so both messages stay visible.
        raise_instance_from(outer, inner_exc);
    }
}

// A VariableGroup becomes a dictionary of its members' values. For example, members "a" with value
// 1 and "b" with value 2 give {"a": 1, "b": 2}, while a plain variable gives its value as is.
nb::object value_for_action(nb::handle variable) {
    if (!is_instance(variable, classes.VariableGroup)) return getattr(variable, k_value);
    DictBuilder members;
    for_each(getattr(variable, k_variables),
             [&](nb::handle member) { members.set(getattr(member, k_id), getattr(member, k_value)); });
    return members.finish();
}

// Shared by the variables, inputs and outputs properties; each call builds a new dictionary, so
// changing it does not change the block.
nb::dict values_by_id(nb::handle variables) {
    DictBuilder d;
    for_each(variables, [&](nb::handle variable) { d.set(getattr(variable, k_id), value_for_action(variable)); });
    return d.finish();
}

// ---- the Python-facing functions -----------------------------------------

nb::object parse_id(nb::handle, nb::handle id) {
    // Only an exact str is accepted, so the raw code-point reads below always see real Unicode
    // data.
    arg::exact_str("id", id);
    // Full Unicode lower-casing may change the length; the replacement below
    // keeps the lower-cased length, one "_" per character outside [A-Za-z0-9].
    nb::object lower = getattr(id, k_lower)();
    // Each code point of the lower-cased text maps to exactly one output character. For example,
    // "İ" lower-cases to "i" plus a combining mark, which gives "i_", two characters from one.
    Py_ssize_t length = PyUnicode_GET_LENGTH(lower.ptr());
    // A maximum character of 127 makes an ASCII string with one byte per character, so writing
    // through the 1-byte data pointer is valid.
    nb::object out = nb::steal(PyUnicode_New(length, 127));
    if (!out.is_valid()) throw nb::python_error();
    int kind = PyUnicode_KIND(lower.ptr());
    const void *source = PyUnicode_DATA(lower.ptr());
    Py_UCS1 *target = PyUnicode_1BYTE_DATA(out.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, source, i);
        // Only ASCII letters and digits are kept. For example, "My Block-1" lower-cases to "my
        // block-1" and becomes "my_block_1", and "é" becomes "_".
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        target[i] = keep ? (Py_UCS1) c : (Py_UCS1) '_';
    }
    return out;
}

// Compares ID first and placed ID only when the IDs are equal. For example, two copies with ID
// "align" and placed IDs 3 and 4 are unequal.
nb::object block_eq(nb::handle self, nb::handle other) {
    nb::object same_id = nb::steal(PyObject_RichCompare(getattr(self, k_id).ptr(), getattr(other, k_id).ptr(), Py_EQ));
    if (!same_id.is_valid()) throw nb::python_error();
    // A false ID comparison is returned as the comparison's own result object, not converted to
    // False.
    if (!arg::truth(same_id)) return same_id;
    nb::object same_place = nb::steal(
        PyObject_RichCompare(getattr(self, k_placedID_attr).ptr(), getattr(other, k_placedID_attr).ptr(), Py_EQ));
    if (!same_place.is_valid()) throw nb::python_error();
    return same_place;
}

// An empty or false _inputGroups yields an empty dictionary without consulting selectedInputGroup;
// otherwise a missing selection goes through selected_input_group's fallback and raises.
nb::object block_inputs(nb::handle self) {
    nb::object groups = getattr(self, k_inputGroups_attr);
    if (!arg::truth(groups)) return nb::dict();
    return values_by_id(getattr(selected_input_group(self, groups), k_variables));
}

nb::object block_outputs(nb::handle self) { return values_by_id(getattr(self, k_outputs_attr)); }

// Both flags are read through truthiness, so any object can be passed.
void clean_run(nb::handle self, nb::handle cleanCycles, nb::handle cleanDirty) {
    bool cycles = arg::truth(cleanCycles);
    bool dirty = arg::truth(cleanDirty);
    // Clears what one run leaves behind: finished flag, error flag, logs, running flag, files to
    // open and elapsed time.
    setattr(self, k_finishedExecution_attr, Py_False);
    setattr(self, k_error, Py_False);
    setattr(self, k_blockLogs, nb::str(""));
    setattr(self, k_isRunning_attr, Py_False);
    // Assigns a new list per block, so the class-level shared default list is never mutated.
    setattr(self, k_extensionsToOpen_attr, new_list());
    setattr(self, k_time, nb::int_(0));
    // dirty is kept unless cleanDirty is true, so a plain reset does not mark the block as not yet
    // run.
    if (dirty) setattr(self, k_dirty, Py_False);
    if (cycles) {
        // One int object serves every connection, which is harmless because ints are immutable.
        nb::object zero = nb::int_(0);
        for_each(getattr(self, k_variableConnections_attr),
                 [&](nb::handle connection) { setattr(connection, k_currentCycle, zero); });
    }
}

void set_remote(nb::handle self, nb::handle remote) {
    // A block with a true _isOriginal is a declared template; copy() sets the flag to False, and
    // only copies may get a remote.
    if (arg::truth(getattr(self, k_isOriginal_attr))) {
        static const char message[] =
            "Setting remote on original block is not allowed. This can lead to unexpected behaviour. Remember to "
            "copy the block using block.copy() if you want to use it in the pipeline.";
        // The message is logged before the raise, so it is recorded even if the caller swallows
        // the exception.
        log::error("%s", nb::str(message));
        raise(PyExc_Exception, nb::str(message));
    }
    // The host's remote object is not stored directly; it is wrapped together with the block.
    setattr(self, k_remote, classes.PluginRemote.get()(remote, self));
}

// The run directory name, chosen on first use and kept.
nb::object unique_dir(nb::handle self) {
    // A false cached value, such as None or "", counts as unset, so a new name is chosen.
    nb::object dir = getattr(self, k_unique_dir_attr);
    if (arg::truth(dir)) return dir;
    // The base is "<id>_<placedID>". For example, ID "align" with placed ID 3 gives "align_3",
    // which the naming function may then alter.
    nb::object base = (Text() << getattr(self, k_id) << "_" << getattr(self, k_placedID_attr)).str();
    // A global of this module, so that it is looked up when called.
    PyObject *fn = PyDict_GetItemWithError(runtime.module_dict.ptr(), k_get_unique_dir_name.ptr());
    // A missing global is not an error: the stored naming function is used instead; any other
    // lookup failure propagates.
    if (!fn && PyErr_Occurred()) throw nb::python_error();
    nb::object namer = fn ? nb::borrow(fn) : nb::borrow(runtime.get_unique_dir_name.get());
    // The chosen name is stored on the block, so later calls in the same run return it without
    // calling the namer again.
    dir = namer(self, base);
    setattr(self, k_unique_dir_attr, dir);
    return dir;
}

nb::object flow_work_dir(nb::handle self) {
    nb::object path = getattr(getattr(self, k_flow), k_path);
    // A flow without a path has no working directory, so both directory properties fail here with
    // ValueError.
    if (!arg::truth(path)) raise(PyExc_ValueError, nb::str("The flow does not have a path."));
    // Flow is imported from Server.FlowManager on each call, so it is read only when a directory
    // is actually asked for.
    return getattr(import_from(k_Server_FlowManager, k_Flow), k_flowWorkDir)(path);
}

nb::object unique_dir_local(nb::handle self) {
    nb::object dir = unique_dir(self);
    // The result is the local flow working directory joined with the run directory name.
    return getattr(stdlib.os_path, k_join)(flow_work_dir(self), dir);
}

nb::object unique_dir_remote(nb::handle self) {
    nb::object dir = unique_dir(self);
    nb::object work = flow_work_dir(self);
    nb::object remote_work = getattr(getattr(self, k_remote), k_workDir);
    // A working directory given with a trailing separator still names its
    // last component.  Trimmed on the text itself: a str subclass from the
    // host may override rstrip with anything.
    nb::object trimmed = work;
    // Only a str is trimmed; any other value is passed to basename unchanged.
    if (PyUnicode_Check(work.ptr())) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(work.ptr()), end = length;
        // Walks back over trailing "/" and "\" characters. For example, "/data/flows/f1//" stops
        // at the end of "f1", giving "/data/flows/f1", whose basename is "f1" instead of "".
        while (end > 0) {
            Py_UCS4 c = PyUnicode_READ_CHAR(work.ptr(), end - 1);
            if (c != '/' && c != '\\') break;
            --end;
        }
        // Text made only of separators, such as "/", gives end 0 and is left whole, so its
        // basename stays empty; a string with no trailing separator is not copied.
        if (end > 0 && end < length) {
            trimmed = nb::steal(PyUnicode_Substring(work.ptr(), 0, end));
            if (!trimmed.is_valid()) throw nb::python_error();
        }
    }
    nb::object os_path = nb::borrow(stdlib.os_path.get());
    // The result is the remote workDir, then the last component of the local flow directory, then
    // the run directory. For example, remote "/scratch", local "/data/f1/" and run "align_3" give
    // "/scratch/f1/align_3".
    return getattr(os_path, k_join)(remote_work, getattr(os_path, k_basename)(trimmed), dir);
}

const char kBlockDoc[] =
    "The base block class for Nimbo blocks: typed settings (variables), inputs in input groups, outputs, and "
    "an action that the host runs when the block is called in a flow. Plugins declare their blocks as "
    "PluginBlock(...) and add them with Plugin.addBlock; InputBlock, SlurmBlock, PluginConfig, GhostBlock and "
    "NoteBlock are the special kinds.\n\n"
    "The declared block is a template: the host places copies (copy()) on flows and runs those, so an "
    "action reads its values from the copy it receives: block.variables, block.inputs, block.config, "
    "block.remote, and stores results with block.setOutput.";

const char kInitDoc[] =
    "Create a block.\n\n"
    ":param name: display name of the block.\n"
    ":param description: description of the block.\n"
    ":param action: callable run as action(block, *args, **kwargs) when the block is called.\n"
    ":param variables: the block's settings; each is copied.\n"
    ":param inputs: the block's inputs; each is copied and they form the input group \"default\".\n"
    ":param inputGroups: input groups (VariableGroup), used as given; exclusive with inputs.\n"
    ":param outputs: the block's outputs; each is copied.\n"
    ":param blockType: a PluginBlockTypes member or its value.\n"
    ":param id: ID of the block, normalised to lower-case letters, digits and underscores; the name when "
    "omitted.\n"
    ":param externalURL: link to the block's documentation.\n"
    ":param category: category of the block inside its plugin.\n"
    ":param color: display colour of the block.";

// The note is joined to both directory docstrings by string-literal concatenation.
#define UNIQUE_DIR_NOTE \
    " A new directory is meant for every execution: the host clears _unique_dir before each run, so an action " \
    "that needs the directory of an earlier run keeps its path in extraData. The directory is not created."

}  // namespace

namespace blocks {

// Imported on each call, so the host's server package is only needed when a block is created or
// encoded.
nb::object remotes_manager() { return import_from(k_Server_RemotesManager, k_RemotesManager); }

nb::object local_remote_name(nb::handle remotes_manager) { return getattr(remotes_manager, k_LOCAL_REMOTE_NAME); }

nb::object selected_input_group(nb::handle self, nb::handle groups) {
    nb::object selected = getattr(self, k_selectedInputGroup);
    // A KeyError is handled below; any other error from the lookup propagates.
    PyObject *group = PyObject_GetItem(groups.ptr(), selected.ptr());
    if (group) return nb::steal(group);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    // Fetching the exception clears the error indicator, so the calls below run with no error
    // pending; the exception is later attached as the cause.
    nb::object lookup_error = nb::steal(PyErr_GetRaisedException());

    // The block stays usable: the next read falls back to the first group.
    nb::object ids = nb::steal(PySequence_List(groups.ptr()));
    if (!ids.is_valid()) throw nb::python_error();
    // With no groups, the selection is left unchanged and the error is still raised.
    if (PyList_GET_SIZE(ids.ptr()) > 0) setattr(self, k_selectedInputGroup, PyList_GET_ITEM(ids.ptr(), 0));
    nb::list texts = new_list();
    for_each(ids, [&](nb::handle group_id) { append(texts, to_str(group_id)); });
    nb::object joined = nb::steal(PyUnicode_Join(nb::str(", ").ptr(), texts.ptr()));
    if (!joined.is_valid()) throw nb::python_error();
    // For example, a selection of "extra" with groups "default" and "alt" makes "default" the
    // selection and raises "Input group 'extra' not found in block inputs. Current block inputs
    // are: default, alt".
    raise_from(PyExc_Exception,
               (Text() << "Input group '" << selected << "' not found in block inputs. "
                       << "Current block inputs are: " << joined)
                   .str(),
               lookup_error);
}

// values must be a real dict, because it is read with PyDict_GetItemWithError.
void apply_values(nb::handle variables, nb::handle values) {
    for_each(variables, [&](nb::handle variable) {
        // A disabled variable is skipped even when values holds its ID.
        if (arg::truth(getattr(variable, k_disabled))) return;
        nb::object id = getattr(variable, k_id);
        PyObject *value = PyDict_GetItemWithError(values.ptr(), id.ptr());
        // An ID absent from values leaves the variable as it is; only a failure during lookup,
        // such as hashing the ID, raises.
        if (!value) {
            if (PyErr_Occurred()) throw nb::python_error();
            return;
        }
        apply_saved_value(variable, nb::borrow(value));
    });
}

nb::object block_call(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object action = getattr(self, k_action);
    // Without an action the block still returns its outputs after printing a warning, so calling
    // it never fails for that reason alone.
    if (action.is_none()) {
        stdlib.print.get()("WARNING: No action defined for block", getattr(self, k_name));
    } else {
        Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        nb::object full = nb::steal(PyTuple_New(n + 1));
        if (!full.is_valid()) throw nb::python_error();
        // PyTuple_SET_ITEM steals a reference, so each item is given a new reference through
        // borrow().release(). For example, block(x, y) calls action(block, x, y).
        PyTuple_SET_ITEM(full.ptr(), 0, nb::borrow(self).release().ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(full.ptr(), i + 1, nb::borrow(PyTuple_GET_ITEM(args.ptr(), i)).release().ptr());
        nb::object result = nb::steal(PyObject_Call(action.ptr(), full.ptr(), kwargs.ptr()));
        // The action's return value is discarded; results reach the caller only through setOutput.
        if (!result.is_valid()) throw nb::python_error();
    }
    // Reads the public outputs attribute, not _outputs, so the result is the property's new
    // dictionary unless a subclass replaces it.
    return getattr(self, k_outputs);
}

nb::object block_variables(nb::handle self) { return values_by_id(getattr(self, k_variables_attr)); }

void set_output(nb::handle self, nb::handle id, nb::handle value) {
    arg::exact_str("id", id);
    nb::object outputs = getattr(self, k_outputs_attr);
    bool found = false;
    for_each(outputs, [&](nb::handle output) {
        // Only the first output with a matching ID counts; once found, later entries are skipped.
        if (found || !equals(getattr(output, k_id), id)) return;
        found = true;
        // A disabled output still counts as found, so the call succeeds without changing its
        // value.
        if (!arg::truth(getattr(output, k_disabled))) apply_saved_value(output, value);
    });
    // Raised only when no output has the ID.
    if (!found) raise(classes.OutputIDNotFound.get(), Text() << "Output ID '" << id << "' not found.");
}

void block_init(nb::handle self, nb::handle name, nb::handle description, nb::handle action, nb::handle variables,
                nb::handle inputs, nb::handle inputGroups, nb::handle outputs, nb::handle blockType, nb::handle id,
                nb::handle externalURL, nb::handle category, nb::handle color) {
    // The type checks come first, so a bad argument fails before any attribute is set on the
    // block.
    arg::exact_str("name", name);
    arg::exact_str("description", description);
    arg::exact_list("variables", variables);
    arg::exact_list("inputs", inputs);
    arg::exact_list("inputGroups", inputGroups);
    arg::exact_list("outputs", outputs);
    arg::str_or_none("id", id);
    arg::str_or_none("externalURL", externalURL);
    arg::str_or_none("category", category);
    arg::str_or_none("color", color);

    // The block never shares variable objects with its declaration.
    nb::list own_inputs = copy_each(inputs);
    nb::list own_variables = copy_each(variables);
    nb::list own_outputs = copy_each(outputs);

    nb::object block_id = nb::borrow(id);
    // Only None falls back to the name; an empty string is kept and normalised as it is.
    if (block_id.is_none()) {
        log::warning(
            "Block '%s' does not have a unique ID assigned. The name of the block will be used instead. "
            "For consistency, please define an ID for your block.",
            name);
        block_id = nb::borrow(name);
    }
    // Normalised through self._parseID, so a subclass override applies. For example, name "My
    // Block" with no ID gives "my_block".
    setattr(self, k_id, getattr(self, k_parseID_attr)(block_id));
    // Read back from the block, so every check and message below uses the normalised ID.
    block_id = getattr(self, k_id);
    setattr(self, k_name, name);
    setattr(self, k_description, description);
    setattr(self, k_action, action);
    setattr(self, k_externalURL, externalURL);
    setattr(self, k_category, category);

    // A subclass may preselect a remote with a class value; every other block
    // starts on the local machine.
    nb::object local = local_remote_name(remotes_manager());
    nb::object current = getattr(self, k_selectedRemote);
    // A false class value, such as the default "", is replaced by the local remote's name.
    setattr(self, k_selectedRemote, arg::truth(current) ? current : local);

    // Uniqueness is checked before nesting, so a list with both faults reports the duplicate
    // first.
    check_unique(own_variables, block_id);
    check_unique(own_outputs, block_id);
    check_nesting(own_variables, block_id);
    check_nesting(own_outputs, block_id);
    // Stored only after both lists pass their checks.
    setattr(self, k_variables_attr, own_variables);
    setattr(self, k_outputs_attr, own_outputs);

    nb::object groups = nb::borrow(inputGroups);
    // Plain inputs become a single group with ID "default"; giving both inputs and inputGroups is
    // refused.
    if (PyList_GET_SIZE(own_inputs.ptr()) > 0) {
        if (PyList_GET_SIZE(inputGroups.ptr()) > 0)
            raise(PyExc_Exception, nb::str("A block can only have inputs or input groups, not both."));
        nb::handle group_cls = classes.VariableGroup.get();
        groups = new_list();
        // Shared texts: every block declared with plain inputs holds such a group.
        append(groups,
               group_cls(k_default.handle(), k_Default.handle(), k_default_group_description.handle(), own_inputs));
    }
    for_each(groups, [&](nb::handle group) {
        // Each group's members get the same nesting and uniqueness checks as the block's own
        // lists.
        check_nesting(getattr(group, k_variables), block_id);
        check_group_unique(group, block_id);
    });
    // The first group becomes the selection. With no groups, selectedInputGroup keeps its value,
    // the class default "default" unless one was assigned earlier.
    if (PyList_GET_SIZE(groups.ptr()) > 0)
        setattr(self, k_selectedInputGroup, getattr(nb::borrow(PyList_GET_ITEM(groups.ptr(), 0)), k_id));
    DictBuilder by_id;
    // _inputGroups maps group ID to group, in list order.
    for_each(groups, [&](nb::handle group) { by_id.set(getattr(group, k_id), group); });
    setattr(self, k_inputGroups_attr, by_id.finish());

    // blockType is checked after every other attribute is set, and it is stored as given, member
    // or value, without conversion.
    if (!sequence_contains(classes.PluginBlockTypes, blockType))
        raise(PyExc_Exception,
              Text() << "Invalid block type " << blockType << ". Allowed types: " << classes.PluginBlockTypes.get());
    setattr(self, k_TYPE, blockType);
    setattr(self, k_color, color);
}

}  // namespace blocks

void register_block(nb::module_ &m) {

    // The type handles are used as annotations in the field table below.
    nb::handle bool_t = bool_type(), str_t = str_type(), dict_t = dict_type();
    nb::object List = m.attr("List"), Dict = m.attr("Dict"), Optional = m.attr("Optional"), Any = m.attr("Any");

    // Class attributes in declaration order; lists and dicts are single
    // objects shared by every instance until it assigns its own.
    cls::Fields fields;
    auto declare = [&](const char *name, nb::handle annotation, nb::handle value) {
        fields.field(name, annotation, value);
    };
    // The default position is [0, 0], one list shared by every block until it assigns its own.
    nb::list origin = new_list();
    append(origin, nb::int_(0));
    append(origin, nb::int_(0));
    // The annotation says float while the stored values are ints.
    declare("_position", List[nb::handle((PyObject *) &PyFloat_Type)], origin);
    declare("_isPlaced", bool_t, Py_False);
    declare("_isRunning", bool_t, Py_False);
    declare("error", bool_t, Py_False);
    declare("blockLogs", str_t, nb::str(""));
    declare("_placedID", Optional[nb::handle((PyObject *) &PyLong_Type)], nb::int_(0));
    declare("_finishedExecution", bool_t, Py_False);
    declare("_variableConnections", List[classes.BlockConnection.get()], new_list());
    declare("_variableConnectionsReferences", List[classes.BlockConnection.get()], new_list());
    declare("selectedInputGroup", str_t, nb::str("default"));
    declare("selectedRemote", str_t, nb::str(""));
    declare("_extensionsToOpen", List[Dict[nb::make_tuple(str_t, Any)]], new_list());
    declare("time", nb::handle((PyObject *) &PyFloat_Type), nb::int_(0));
    declare("extraData", Dict[nb::make_tuple(str_t, Any)], nb::dict());
    declare("flow", nb::str("Flow"), nb::handle());
    declare("pluginDir", str_t, nb::handle());
    declare("dirty", bool_t, Py_False);
    declare("category", Optional[str_t], Py_None);
    declare("_unique_dir", Optional[str_t], Py_None);
    declare("isCustom", bool_t, Py_False);
    declare("rawBlock", Optional[dict_t], Py_None);
    declare("color", Optional[str_t], Py_None);
    declare("remote", classes.PluginRemote, nb::handle());
    declare("_isOriginal", bool_t, Py_True);
    declare("config", dict_t, nb::dict());
    // Blocks compare by ID and placement, so they cannot keep object's hash.
    fields.attr("__hash__", Py_None);

    // The class is built from the doc and the field table; the methods below are added to it
    // afterwards.
    PyClass cls = define_class(m, "PluginBlock", cls::doc(kBlockDoc), fields);
    cls.def("__init__", &block_init,
            nb::sig("def __init__(self, name: str, description: str, action: Optional[Callable[..., Any]] = "
                    "None, variables: List[PluginVariable] = [], inputs: List[PluginVariable] = [], "
                    "inputGroups: List[VariableGroup] = [], outputs: List[PluginVariable] = [], blockType: "
                    "Union[PluginBlockTypes, str] = PluginBlockTypes.BASE, id: Optional[str] = None, "
                    "externalURL: Optional[str] = None, category: Optional[str] = None, color: Optional[str] "
                    "= None) -> None"),
            kInitDoc);
    // Registered as a method, so block_init reaches it through self and a subclass can override
    // it.
    cls.def("_parseID", &parse_id, nb::sig("def _parseID(self, id: str) -> str"),
            "Normalise a block ID: lower-case, every character other than an ASCII letter or digit replaced "
            "by \"_\".\n\n:param id: the ID to normalise.\n:return: the normalised ID.");
    cls.def("__call__", &block_call, nb::sig("def __call__(self, *args: Any, **kwargs: Any) -> Dict[str, Any]"),
            "Run the block's action as action(block, *args, **kwargs).\n\n:return: the outputs (block.outputs).");
    cls.def("__eq__", &block_eq, nb::sig("def __eq__(self, other: object) -> bool"),
            "Blocks are equal when they have the same ID and the same placed ID.");
    // Returns the stored list itself, so changes made through it affect the block.
    cls.def(
        "_getVariables", [](nb::handle self) { return getattr(self, k_variables_attr); },
        nb::sig("def _getVariables(self) -> List[PluginVariable]"),
        "Return the block's list of variables itself (not a copy).");
    // A classmethod; the class argument is ignored.
    cls.def_classmethod(
        "_parseVariablesForBlockAccess", [](nb::handle, nb::handle variable) { return value_for_action(variable); },
        nb::sig("def _parseVariablesForBlockAccess(cls, variable: PluginVariable) -> Any"),
        "The value an action sees for a variable: for a VariableGroup a dictionary from member ID to value, "
        "otherwise the variable's value.\n\n:param variable: the variable.");
    // The three properties build new dictionaries on each read, so repeated reads in an action
    // each rebuild their values.
    cls.def_property_readonly("variables", &block_variables, nb::sig("def variables(self) -> Dict[str, Any]"),
                              "The block's settings: a new dictionary from variable ID to value.");
    cls.def_property_readonly("inputs", &block_inputs, nb::sig("def inputs(self) -> Dict[str, Any]"),
                              "The inputs of the selected input group: a new dictionary from input ID to value.");
    cls.def_property_readonly("outputs", &block_outputs, nb::sig("def outputs(self) -> Dict[str, Any]"),
                              "A new dictionary from output ID to value.");
    cls.def("setOutput", &set_output, nb::sig("def setOutput(self, id: str, value: Any) -> None"),
            "Set the value of an output; a disabled output keeps its value.\n\n"
            ":param id: ID of the output.\n:param value: the new value.");
    // The docstring defaults are declared in the signature only; the native function receives both
    // arguments as handles.
    cls.def("_cleanRun", &clean_run,
            nb::sig("def _cleanRun(self, cleanCycles: bool = True, cleanDirty: bool = False) -> None"),
            "Reset the run state before the block runs again.\n\n"
            ":param cleanCycles: reset the current cycle of every connection.\n"
            ":param cleanDirty: mark the block as not yet run.");
    cls.def("_setRemote", &set_remote, nb::sig("def _setRemote(self, remote: _RemotesAPI) -> None"),
            "Give the block a remote machine, wrapped as block.remote. Refused on original blocks.\n\n"
            ":param remote: the host's remote object.");
    cls.def_property_readonly("unique_block_dir_local", &unique_dir_local,
                              nb::sig("def unique_block_dir_local(self) -> str"),
                              "The block's working directory for this run on the local machine." UNIQUE_DIR_NOTE);
    cls.def_property_readonly("unique_block_dir_remote", &unique_dir_remote,
                              nb::sig("def unique_block_dir_remote(self) -> str"),
                              "The block's working directory for this run on its remote machine." UNIQUE_DIR_NOTE);
    // Adds the copy, dictionary and restore methods from their own files; the copy and dictionary
    // steps also record their own method objects, used later to recognise overrides.
    define_copy_methods(cls);
    define_dict_methods(cls);
    define_restore_methods(cls);

    // Makes the finished class available to the module and to the other files through
    // classes.PluginBlock.
    publish(m, cls, classes.PluginBlock);
}

}  // namespace nimbo::plugins
