/*
 * Defines the PluginVariable class. Its constructor runs the argument checks, then variable_setup,
 * which stores the attributes and normalises allowedValues and category. variable_setup also gives
 * STRING_LIST and NUMBER_LIST variables a default and validates the allowed values of LIST
 * variables. toDict reads attributes through one shared AttrReader and fills a preset dictionary;
 * variable_form is separate so that other forms can build on the same reading. copy deep-copies
 * the variable and clears _isOriginal. register_variable sets the key lists of the two form
 * templates that variable_form starts from, then defines and publishes the class.
 */
#include "variable.h"

#include "containers.h"

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/key_table.h"
#include "common/log.h"
#include "common/pyclass.h"
#include "common/types.h"
#include "plugins/deep_copy.h"
#include "plugins/state.h"

namespace nimbo::plugins {

namespace {

// Used twice: as the class docstring and as the __init__ docstring.
const char kDoc[] =
    "One typed variable of a block: a setting, an input or an output.\n\n"
    ":param id: identifier of the variable, unique within its block, group or list.\n"
    ":param name: display name.\n"
    ":param description: help text.\n"
    ":param type: the variable type (a VariableTypes member or its value string).\n"
    ":param defaultValue: the default value.\n"
    ":param allowedValues: the values allowed; an empty list means none.\n"
    ":param category: category shown in the front-end; \"General\" when omitted.\n"
    ":param disabled: the input is shown disabled.\n"
    ":param required: the variable must be provided.\n"
    ":param placeholder: placeholder text of the input field.\n"
    ":param showInCanvas: the variable is shown in the block's body on the canvas.";

}  // namespace

// Only checks and stores nothing; the calls follow the constructor's parameter order, so the first
// wrong argument is the one reported.
void check_variable_names(nb::handle id, nb::handle name, nb::handle description) {
    arg::exact_str("id", id);
    arg::exact_str("name", name);
    arg::exact_str("description", description);
}

// allowedValues, category and placeholder are only checked, while the three flags are converted
// here. The interleaving keeps parameter order for error reporting.
VariableFlags check_variable_options(nb::handle allowedValues, nb::handle category, nb::handle disabled,
                                     nb::handle required, nb::handle placeholder, nb::handle showInCanvas) {
    arg::list_or_none("allowedValues", allowedValues);
    arg::str_or_none("category", category);
    VariableFlags flags;
    flags.disabled = arg::as_bool(disabled);
    flags.required = arg::as_bool(required);
    arg::str_or_none("placeholder", placeholder);
    flags.showInCanvas = arg::as_bool(showInCanvas);
    return flags;
}

// Every check finishes before the first setattr, so a rejected argument leaves self unchanged by
// this call.
void variable_init(nb::handle self, nb::handle id, nb::handle name, nb::handle description, nb::handle type,
                   nb::handle defaultValue, nb::handle allowedValues, nb::handle category, nb::handle disabled,
                   nb::handle required, nb::handle placeholder, nb::handle showInCanvas) {
    check_variable_names(id, name, description);
    VariableFlags flags = check_variable_options(allowedValues, category, disabled, required, placeholder,
                                                 showInCanvas);
    variable_setup(self, id, name, description, type, defaultValue, allowedValues, category, flags, placeholder);
}

void variable_setup(nb::handle self, nb::handle id, nb::handle name, nb::handle description, nb::handle type,
                    nb::handle defaultValue, nb::handle allowedValues, nb::handle category, const VariableFlags &flags,
                    nb::handle placeholder) {
    // These attributes are set before the type checks below, so an instance whose type is then
    // rejected already carries them.
    setattr(self, k_name, name);
    setattr(self, k_description, description);
    setattr(self, k_type, type);
    setattr(self, k_disabled, flags.disabled);
    setattr(self, k_required, flags.required);
    setattr(self, k_placeholder, placeholder);
    setattr(self, k_showInCanvas, flags.showInCanvas);

    // The type check runs before the group check, so an invalid type never
    // reaches the group message.
    if (!is_variable_type(type)) raise(PyExc_Exception, Text() << "Invalid type " << type << ".");
    // The check is on self, so VariableGroup instances running this setup for their base part may
    // use the GROUP type, and any other instance may not.
    if (is_type(type, types.GROUP) && !is_variable_group(self))
        raise(PyExc_Exception, Text() << "You cannot use VariableTypes._GROUP in PluginVariable. Use VariableGroup "
                                         "class instead. (While loading variable ID: "
                                      << id << ", name: " << name << ", description: " << description << ")");

    nb::object allowed = nb::borrow(allowedValues);
    // An empty list is treated as no list: allowedValues=[] is stored as None and takes the
    // no-allowed-values paths below.
    if (!allowed.is_none() && PyList_GET_SIZE(allowed.ptr()) == 0) allowed = nb::none();

    // An empty string falls back to the shared default, just as None does.
    if (!category.is_none() && PyUnicode_GET_LENGTH(category.ptr()) > 0)
        setattr(self, k_category, category);
    else
        // One shared text, as a constant in plugin code would be, not a new
        // string per variable.
        setattr(self, k_category, k_General);

    nb::object default_value = nb::borrow(defaultValue);
    // Only when no default was given: allowedValues ["a", "b"] gives defaultValue "a". With no
    // allowed values there is only a warning, and the default stays None.
    if ((is_type(type, types.STRING_LIST) || is_type(type, types.NUMBER_LIST)) && default_value.is_none()) {
        if (allowed.is_none()) {
            log::warning("%s", (Text() << "No allowed values provided for STRING_LIST or NUMBER_LIST variable with id '"
                                       << id << "'. This variable may not work as expected.")
                                   .str());
        } else {
            // Checked access: the comparisons and attribute assignments above
            // run Python code that may have emptied the caller's list since
            // its length was taken (IndexError then, as allowedValues[0]).
            PyObject *first = PyList_GetItem(allowed.ptr(), 0);
            if (!first) throw nb::python_error();
            default_value = nb::borrow(first);
        }
    }

    // For LIST variables, more than one allowed value only warns, while a non-type item or a
    // container type raises ValueError.
    if (is_type(type, types.LIST) && !allowed.is_none()) {
        // Hold a reference: element comparisons may run arbitrary code.
        nb::list values = nb::borrow<nb::list>(allowed);
        if (PyList_GET_SIZE(values.ptr()) > 1) {
            nb::object first = nb::borrow(PyList_GET_ITEM(values.ptr(), 0));
            log::warning("%s",
                         (Text() << "Only the first allowed value '" << first << "' will be used on variable " << id
                                 << ". Use the VariableList class if you intend on having multiple values per "
                                    "row on a list.")
                             .str());
        }
        // The size is re-read on each pass because is_variable_type may run code that shrinks the
        // list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(values.ptr(), i));
            if (!is_variable_type(item))
                raise(PyExc_ValueError, Text() << "Variable '" << id
                                               << "' has invalid allowedValues. Allowed values for LIST variables "
                                                  "can only include values from the VariableTypes enum. ");
        }
        // Runs after the per-item check, so a list holding both a non-type item and GROUP reports
        // the non-type error first.
        for (const Ref *forbidden : {&types.GROUP, &types.LIST, &types.LIST_}) {
            if (sequence_contains(values, forbidden->get()))
                raise(PyExc_ValueError,
                      Text() << "Variable '" << id
                             << "' has invalid allowedValues. Allowed values for LIST variables can not include "
                                "VariableTypes.GROUP, VariableTypes.LIST, VariableTypes._LIST. Use the VariableList "
                                "class instead.");
        }
    }

    // value starts equal to the default. id and allowedValues are assigned last, only once every
    // check has passed.
    setattr(self, k_defaultValue, default_value);
    setattr(self, k_value, default_value);
    setattr(self, k_id, id);
    setattr(self, k_allowedValues, allowed);
}

namespace {

// The order of these names must match the vf enum in variable.h, because fields are read back by
// enum index.
AttrReader variable_reader({&k_id, &k_value, &k_type, &k_defaultValue, &k_name, &k_category, &k_description,
                            &k_allowedValues, &k_disabled, &k_required, &k_placeholder, &k_placedID, &k_showInCanvas,
                            &k_toDict, &k_variables, &k_prototypes});

}  // namespace

AttrReader::Reading read_variable(nb::handle self, bool minimal) {
    // The minimal form reads three names: looked up one by one, they cost
    // less than a pass over the whole dictionary.
    return minimal ? variable_reader.read(self) : variable_reader.snapshot(self);
}

nb::dict variable_form(AttrReader::Reading &r, bool minimal) {
    // The template fixes the key order of the result, and the fills below replace values by key.
    nb::dict d = (minimal ? forms.variable_minimal : forms.variable_full).make();
    r.fill(d, k_id, vf::id);
    nb::object value = r.get(vf::value);
    // Only the output falls back: value None with defaultValue 3 gives "value": 3, and the stored
    // value stays None.
    fill(d, k_value, value.is_none() ? r.get(vf::defaultValue) : value);
    nb::object type = r.get(vf::type);
    bool ran_code = false;
    // ran_code reports whether producing the type's text ran Python code.
    set_item(d, k_type, type_text(type, &ran_code));
    // The minimal form stops at id, value and type, the three keys its template holds.
    if (minimal) return d;
    // str() of another kind of type may have changed the variable.
    if (ran_code) r.refresh();
    r.fill(d, k_defaultValue, vf::defaultValue);
    r.fill(d, k_name, vf::name);
    r.fill(d, k_category, vf::category);
    r.fill(d, k_description, vf::description);
    r.fill(d, k_allowedValues, vf::allowedValues);
    r.fill(d, k_disabled, vf::disabled);
    r.fill(d, k_required, vf::required);
    r.fill(d, k_placeholder, vf::placeholder);
    r.fill(d, k_placedID, vf::placedID);
    r.fill(d, k_showInCanvas, vf::showInCanvas);
    return d;
}

nb::dict variable_to_dict(nb::handle self, bool minimal) {
    AttrReader::Reading r = read_variable(self, minimal);
    return variable_form(r, minimal);
}

nb::object variable_copy(nb::handle self) {
    // copy.deepcopy's result through the native copier: blocks copy every
    // variable they are declared with, and containers their members.  A class
    // or instance with its own __deepcopy__ is still handed to copy.deepcopy.
    nb::object copy = deep_copy(self, nb::none());
    // Only the copy is marked, so the source keeps its own _isOriginal (True by the class field
    // default).
    setattr(copy, k_isOriginal_attr, nb::handle(Py_False));
    return copy;
}

void register_variable(nb::module_ &m) {
    // These key lists set the key order of every dictionary toDict returns.
    forms.variable_minimal.set_keys({&k_id, &k_value, &k_type});
    forms.variable_full.set_keys({&k_id, &k_value, &k_type, &k_defaultValue, &k_name, &k_category, &k_description,
                                  &k_allowedValues, &k_disabled, &k_required, &k_placeholder, &k_placedID,
                                  &k_showInCanvas});
    // Class-level field defaults; id, placedID and _isOriginal are not set by __init__, so a
    // variable that never completed setup still reads these.
    PyClass cls = define_class(m, "PluginVariable", cls::doc(kDoc),
                               cls::Fields()
                                   .field("id", str_type(), nb::str("baseplugin.variable"))
                                   .field("placedID", int_type(), nb::int_(0))
                                   .field("_isOriginal", bool_type(), Py_True)
                                   .field("showInCanvas", bool_type(), Py_False));
    cls.def("__init__", &variable_init,
            nb::sig("def __init__(self, id: str, name: str, description: str, type: Union[VariableTypes, "
                    "str], defaultValue: Any = None, allowedValues: Optional[List[Any]] = None, category: "
                    "Optional[str] = None, disabled: bool = False, required: bool = False, placeholder: "
                    "Optional[str] = None, showInCanvas: bool = False) -> None"),
            kDoc);
    // minimal goes through arg::truth, so any truthy object asks for the minimal form.
    cls.def(
        "toDict", [](nb::handle self, nb::handle minimal) { return variable_to_dict(self, arg::truth(minimal)); },
        nb::sig("def toDict(self, minimal: bool = False) -> Dict[str, Any]"),
        "Return the dictionary form of the variable.\n\n"
        ":param minimal: only \"id\", \"value\" and \"type\" (the form saved in flows).\n"
        ":return: a new dictionary.");
    cls.def(
        "__str__",
        [](nb::handle self) {
            // toDict is looked up on the instance, so a subclass's own toDict decides the printed
            // text.
            nb::object d = getattr(self, k_toDict)();
            return json_text(stdlib.json_dumps, d);
        },
        nb::sig("def __str__(self) -> str"), "The full dictionary form as JSON text indented by 4 spaces.");
    cls.def("copy", &variable_copy, nb::sig("def copy(self) -> Self"),
            "Return a deep copy of the variable, marked as not original.\n\n"
            ":return: an independent variable of the same class.");

    // Makes the class available from the module and records it under classes.PluginVariable.
    publish(m, cls, classes.PluginVariable);
}

}  // namespace nimbo::plugins
