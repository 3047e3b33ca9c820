// CustomVariable, VariableGroup and VariableList.
//
// Containers hold private copies of the variables they are given, so a plugin
// author reusing one variable object in several blocks never sees values leak
// between them.
#include "containers.h"

#include <string>
#include <utility>

#include "common/args.h"
#include "common/class_cache.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/iterate.h"
#include "common/key_table.h"
#include "common/pyclass.h"
#include "common/types.h"
#include "plugins/state.h"
#include "variable.h"

namespace nimbo::plugins {

namespace {

// New list of each variable's own copy(), required ones marked when asked.
nb::list copy_members(nb::handle variables, bool required) {
    // Each copy comes from the variable's own copy() method, so subclasses copy themselves their
    // own way. The required mark is set only on the copies, never on the caller's objects, and is
    // only ever raised to True: with required false, each copy keeps whatever flag its variable
    // had.
    nb::list copies = copy_each(variables);
    if (required) for_each(copies, [&](nb::handle copy) { setattr(copy, k_required, nb::handle(Py_True)); });
    return copies;
}

// The first repeated `id` among `variables` raises UniqueVariableIDException;
// `kind` names the container in the message.
void check_container_ids(nb::handle variables, const char *kind, nb::handle container_id) {
    // The message is only built once a duplicate turns up. For IDs "a", "b", "a" in group "g", the
    // second "a" raises with "Variable ID 'a' is not unique for VariableGroup 'g'. Variable IDs
    // must be unique."
    check_unique_ids(variables, [&](nb::handle id) {
        return (Text() << "Variable ID '" << id << "' is not unique for " << kind << " '" << container_id
                       << "'. Variable IDs must be unique.")
            .str();
    });
}

// Which of the module's own forms a class's toDict is.
enum class Form : unsigned char { Other, Variable, Group, List };

// The toDict found on the class is compared by identity with the functions kept at registration. A
// subclass that inherits the module's toDict gets that form, while one that overrides it gets
// Other, so its own method is called.
Form judge_form(PyTypeObject *type) {
    nb::object fn = class_lookup(nb::handle((PyObject *) type), k_toDict);
    if (fn.ptr() == methods.variable_to_dict.ptr()) return Form::Variable;
    if (fn.ptr() == methods.group_to_dict.ptr()) return Form::Group;
    if (fn.ptr() == methods.list_to_dict.ptr()) return Form::List;
    return Form::Other;
}

// Judgements are cached per class, so class_lookup runs once for each type rather than once for
// each conversion.
ClassCache<Form> form_kinds(judge_form);

// Declared ahead because group_to_dict and native_variable_form use it before its definition.
nb::dict container_form(AttrReader::Reading &r, size_t members, nb::handle minimal, bool flag);

// Each member's toDict(minimal), computed here for the module's own classes;
// any other member gets its own method called with `minimal` as given.
nb::list members_to_dicts(nb::handle members, nb::handle minimal) {
    // The truth value is taken once for the native path. Foreign members get `minimal` exactly as
    // the caller passed it, so their own methods see the original object.
    bool flag = arg::truth(minimal);
    return map_items(members, [&](nb::handle member) {
        // An invalid object from native_variable_form means the member's own toDict must be called
        // instead.
        nb::object form = native_variable_form(member, minimal, flag);
        return form.is_valid() ? form : getattr(member, k_toDict)(minimal);
    });
}

// ---------------------------------------------------------------------------
// CustomVariable

void custom_init(nb::handle self, nb::handle id, nb::handle name, nb::handle description, nb::handle type,
                 nb::handle customPage, nb::handle defaultValue, nb::handle allowedValues, nb::handle category,
                 nb::handle disabled, nb::handle required, nb::handle showInCanvas) {
    // The base initialiser takes None in the slot after `required`, for which CustomVariable has
    // no parameter. customPage is only stored once the base has accepted the other arguments.
    variable_init(self, id, name, description, type, defaultValue, allowedValues, category, disabled, required,
                  nb::none(), showInCanvas);
    setattr(self, k_customPage, customPage);
}

nb::dict custom_to_dict(nb::handle self, nb::handle minimal) {
    nb::dict d = variable_to_dict(self, arg::truth(minimal));
    set_item(d, k_isCustom, getattr(self, k_isCustom_attr));
    nb::object page = getattr(self, k_customPage);
    // A PluginPage becomes its dictionary form; a page ID string, or any other value, is stored
    // unchanged.
    set_item(d, k_customPage, is_instance(page, classes.PluginPage) ? getattr(page, k_toDict_attr)() : page);
    nb::object title = getattr(self, k_buttonTitle);
    // An empty or None buttonTitle falls back to the name. For example, buttonTitle None with name
    // "Editor" gives "Editor".
    set_item(d, k_buttonTitle, arg::truth(title) ? title : getattr(self, k_name));
    return d;
}

// ---------------------------------------------------------------------------
// VariableGroup

void group_init(nb::handle self, nb::handle id, nb::handle name, nb::handle description, nb::handle variables,
                nb::handle allowedValues, nb::handle category, nb::handle disabled, nb::handle required,
                nb::handle showInCanvas) {
    // The order of checks sets which error the caller sees first: names, then the variables
    // argument, then options, then duplicate member IDs.
    check_variable_names(id, name, description);
    arg::exact_list("variables", variables);
    VariableFlags flags = check_variable_options(allowedValues, category, disabled, required, nb::none(), showInCanvas);

    // Members are validated before the group itself.
    check_container_ids(variables, "VariableGroup", id);
    // Members are marked required only when the checked flag is the True object itself.
    setattr(self, k_variables, copy_members(variables, flags.required.ptr() == Py_True));
    // A group always has the GROUP type and no default value, whatever the members hold.
    variable_setup(self, id, name, description, types.GROUP, nb::none(), allowedValues, category, flags, nb::none());
}

nb::dict group_to_dict(nb::handle self, nb::handle minimal) {
    bool flag = arg::truth(minimal);
    // The variable's attributes are read once into `r`. container_form then takes the members from
    // the `variables` slot of that reading.
    AttrReader::Reading r = read_variable(self, flag);
    return container_form(r, vf::variables, minimal, flag);
}

// ---------------------------------------------------------------------------
// VariableList

void list_init(nb::handle self, nb::handle id, nb::handle name, nb::handle description, nb::handle prototypes,
               nb::handle defaultValue, nb::handle allowedValues, nb::handle category, nb::handle disabled,
               nb::handle required, nb::handle showInCanvas) {
    check_variable_names(id, name, description);
    arg::exact_list("prototypes", prototypes);
    arg::list_or_none("defaultValue", defaultValue);
    VariableFlags flags = check_variable_options(allowedValues, category, disabled, required, nb::none(), showInCanvas);

    // The list's own ID, type and allowed values are reported before any
    // problem with its columns.
    variable_setup(self, id, name, description, types.LIST_, defaultValue, allowedValues, category, flags, nb::none());

    // Every group is reported before any duplicate ID.
    for_each(prototypes, [&](nb::handle prototype) {
        // isinstance also refuses subclasses of VariableGroup. Every prototype is checked for this
        // before check_container_ids looks at any ID.
        if (is_instance(prototype, classes.VariableGroup))
            raise(PyExc_Exception, Text() << "Variable " << getattr(prototype, k_id) << " is a VariableGroup inside "
                                          << id << ". You cannot use VariableGroups inside VariableLists.");
    });
    check_container_ids(prototypes, "VariableList", id);
    // The copies are stored only after every check has passed. A duplicate or a group among the
    // prototypes leaves the prototypes attribute unset.
    setattr(self, k_prototypes, copy_members(prototypes, flags.required.ptr() == Py_True));
}

// The front-end reads a list's columns under the same key as group members.
nb::dict list_to_dict(nb::handle self, nb::handle minimal) {
    bool flag = arg::truth(minimal);
    // The columns come from the `prototypes` slot, but container_form writes them under the same
    // `variables` key that groups use.
    AttrReader::Reading r = read_variable(self, flag);
    return container_form(r, vf::prototypes, minimal, flag);
}

// The form of a group (members: its variables) or a list (its prototypes).
nb::dict container_form(AttrReader::Reading &r, size_t members, nb::handle minimal, bool flag) {
    // The members are added on top of the plain variable form, so the `variables` key is the only
    // key a container adds.
    nb::dict d = variable_form(r, flag);
    set_item(d, k_variables, members_to_dicts(r.get(members), minimal));
    return d;
}

const char kCustomDoc[] =
    "A variable whose editor is a plugin page. Inside the page the value is set with\n"
    "parent.nimbo.setVariableValue(variableID, value), with a JSON-serialisable value.\n\n"
    ":param id: identifier of the variable, unique within its block, group or list.\n"
    ":param name: display name.\n"
    ":param description: help text.\n"
    ":param type: the variable type (a VariableTypes member or its value string).\n"
    ":param customPage: the PluginPage that edits the value, or the ID of such a page.\n"
    ":param defaultValue: the default value.\n"
    ":param allowedValues: the values allowed; an empty list means none.\n"
    ":param category: category shown in the front-end; \"General\" when omitted.\n"
    ":param disabled: the input is shown disabled.\n"
    ":param required: the variable must be provided.\n"
    ":param showInCanvas: the variable is shown in the block's body on the canvas.";

const char kGroupDoc[] =
    "Variables used together as one input of a block.\n\n"
    ":param id: ID of the group, unique in its block.\n"
    ":param name: display name.\n"
    ":param description: help text.\n"
    ":param variables: the member variables; the group keeps copies of them.\n"
    ":param allowedValues: groups with the same allowed values can be connected to each other.\n"
    ":param category: category shown in the front-end; \"General\" when omitted.\n"
    ":param disabled: the group is shown disabled.\n"
    ":param required: the group must be provided; marks every member as required too.\n"
    ":param showInCanvas: the group is shown in the block's body on the canvas.";

const char kListDoc[] =
    "A table whose rows all have the same columns, each described by a prototype variable.\n"
    "The value is a list of rows, each a dictionary from prototype ID to cell value.\n\n"
    ":param id: identifier of the list, unique within its block.\n"
    ":param name: display name.\n"
    ":param description: help text.\n"
    ":param prototypes: the columns of each row; the list keeps copies of them.\n"
    ":param defaultValue: the initial rows.\n"
    ":param allowedValues: matching allowed values in other variables mark which variables can be connected.\n"
    ":param category: category shown in the front-end; \"General\" when omitted.\n"
    ":param disabled: the list is shown disabled.\n"
    ":param required: the list must be provided; marks every prototype as required too.\n"
    ":param showInCanvas: the list is shown in the block's body on the canvas.";

// This text is shared by all three toDict methods.
const char kToDictDoc[] =
    "Return the dictionary form of the variable.\n\n"
    ":param minimal: only the keys saved in flows.\n"
    ":return: a new dictionary.";

}  // namespace

nb::list copy_each(nb::handle variables) {
    // At its final size, as a list written out in plugin code would be.
    return map_items(variables, [&](nb::handle variable) { return getattr(variable, k_copy)(); });
}

// `seen` is a list tested with sequence membership, so IDs collide when they compare equal under
// Python equality, not only when they are the same object. The cost grows with the square of the
// member count.
void check_unique_ids(nb::handle variables, const std::function<nb::object(nb::handle)> &message) {
    nb::list seen = new_list();
    for_each(variables, [&](nb::handle variable) {
        nb::object id = getattr(variable, k_id);
        if (sequence_contains(seen, id))
            raise_instance(nb::borrow(classes.UniqueVariableIDException.get())(message(id), id));
        append(seen, id);
    });
}

// These are isinstance tests, so subclasses count as groups and lists too.
bool is_variable_group(nb::handle variable) { return is_instance(variable, classes.VariableGroup); }
bool is_variable_list(nb::handle variable) { return is_instance(variable, classes.VariableList); }

// Members missing from `values` keep their value, and keys naming no member are ignored. With
// `values` None, the loop changes nothing.
void group_update(nb::handle group, nb::handle values) {
    arg::dict_or_none("values", values);
    for_each(getattr(group, k_variables), [&](nb::handle member) {
        if (arg::truth(getattr(member, k_disabled)) || values.is_none()) return;
        nb::object id = getattr(member, k_id);
        // This is the dict's own lookup, so a dict subclass's __missing__ is never consulted. A
        // NULL result with no error set means the ID is absent.
        PyObject *found = PyDict_GetItemWithError(values.ptr(), id.ptr());  // borrowed
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return;
        }
        // A reference of our own is taken because setattr may run Python code, such as a property
        // setter, that could change `values` and drop the borrowed item.
        nb::object value = nb::borrow(found);
        setattr(member, k_value, value);
    });
}

void list_update(nb::handle list, nb::handle value) {
    arg::list_or_none("value", value);
    // None clears the value without looking at the prototypes.
    if (value.is_none()) {
        setattr(list, k_value, nb::none());
        return;
    }
    // Disabled columns cannot be edited: their cells always hold the default.
    nb::dict fixed;
    for_each(getattr(list, k_prototypes), [&](nb::handle prototype) {
        if (arg::truth(getattr(prototype, k_disabled)))
            fixed[getattr(prototype, k_id)] = getattr(prototype, k_defaultValue);
    });

    nb::list rows = new_list();
    for_each(value, [&](nb::handle row) {
        nb::dict copy;
        // Each row only needs an items() method that yields pairs. Every row becomes a new dict,
        // so the stored value never shares rows with the caller.
        for_each(getattr(row, k_items)(), [&](nb::handle item) {
            auto [key, cell] = unpack_pair(item);
            PyObject *default_value = PyDict_GetItemWithError(fixed.ptr(), key.ptr());  // borrowed
            if (!default_value && PyErr_Occurred()) throw nb::python_error();
            if (default_value) cell = nb::borrow(default_value);
            if (PyDict_SetItem(copy.ptr(), key.ptr(), cell.ptr()) < 0) throw nb::python_error();
        });
        append(rows, copy);
    });
    // The attribute is replaced only after every row is copied, so an error partway through leaves
    // the old value in place.
    setattr(list, k_value, rows);
}

nb::object native_variable_form(nb::handle variable, nb::handle minimal_arg, bool minimal) {
    // The cached form is looked up by the object's exact type.
    Form form = form_kinds.get(Py_TYPE(variable.ptr()));
    if (form == Form::Other) return nb::object();
    AttrReader::Reading r = read_variable(variable, minimal);
    // An instance holding a toDict of its own has it called, as
    // variable.toDict(...) would.
    if (!r.direct() || r.own(vf::toDict)) return nb::object();
    switch (form) {
    case Form::Variable: return variable_form(r, minimal);
    case Form::Group: return container_form(r, vf::variables, minimal_arg, minimal);
    // Form::List is the only case left here, and a list's columns are in its prototypes slot.
    default: return container_form(r, vf::prototypes, minimal_arg, minimal);
    }
}

// A group or list gets its update method looked up on the instance, so overrides run. Any other
// variable simply has its value replaced.
void apply_saved_value(nb::handle variable, nb::handle value) {
    if (is_variable_group(variable))
        getattr(variable, k_updateVariablesInGroup_attr)(value);
    else if (is_variable_list(variable))
        getattr(variable, k_updateVariablesInList_attr)(value);
    else
        setattr(variable, k_value, value);
}

// PluginVariable's toDict must be captured before any conversion runs. judge_form compares against
// the kept functions and caches each answer per class, so a class judged before they are set would
// stay Other.
void register_containers(nb::module_ &m) {
    methods.variable_to_dict.set(class_lookup(classes.PluginVariable.get(), k_toDict));
    nb::object typing = m.attr("typing");
    nb::handle base = classes.PluginVariable.get();

    {
        // _isCustom defaults to True and buttonTitle to None. custom_to_dict reads both back.
        PyClass cls = define_class(m, "CustomVariable", cls::doc(kCustomDoc), cls::bases(base),
                                   cls::Fields()
                                       .field("_isCustom", bool_type(), Py_True)
                                       .field("buttonTitle", typing.attr("Optional")[str_type()], Py_None));
        cls.def("__init__", &custom_init,
                nb::sig("def __init__(self, id: str, name: str, description: str, type: Union[VariableTypes, "
                        "str], customPage: Union[PluginPage, str], defaultValue: Any = None, allowedValues: "
                        "Optional[List[Any]] = None, category: Optional[str] = None, disabled: bool = False, "
                        "required: bool = False, showInCanvas: bool = False) -> None"),
                "Create the custom variable; the class docstring describes the parameters.");
        cls.def("toDict", &custom_to_dict, nb::sig("def toDict(self, minimal: bool = False) -> Dict[str, Any]"),
                kToDictDoc);
        publish(m, cls, classes.CustomVariable);
    }
    {
        PyClass cls = define_class(m, "VariableGroup", cls::doc(kGroupDoc), cls::bases(base),
                                   cls::Fields().field("variables", typing.attr("List")[base], nb::list()));
        cls.def("__init__", &group_init,
                nb::sig("def __init__(self, id: str, name: str, description: str, variables: "
                        "List[PluginVariable], allowedValues: Optional[List[Any]] = None, category: "
                        "Optional[str] = None, disabled: bool = False, required: bool = False, showInCanvas: "
                        "bool = False) -> None"),
                "Create the group; the class docstring describes the parameters.");
        cls.def("toDict", &group_to_dict, nb::sig("def toDict(self, minimal: bool = False) -> Dict[str, Any]"),
                kToDictDoc);
        // Taken right after the definition, so the identity test in judge_form sees exactly the
        // registered function.
        methods.group_to_dict.set(class_lookup(cls.obj(), k_toDict));
        cls.def("_updateVariablesInGroup", &group_update,
                nb::sig("def _updateVariablesInGroup(self, values: Optional[Dict[str, Any]]) -> None"),
                "Store saved values into the members; disabled members keep theirs.\n\n"
                ":param values: member ID to value; None changes nothing.");
        publish(m, cls, classes.VariableGroup);
    }
    {
        // No fields are declared here: list_init sets prototypes itself with setattr.
        PyClass cls = define_class(m, "VariableList", cls::doc(kListDoc), cls::bases(base));
        cls.def("__init__", &list_init,
                nb::sig("def __init__(self, id: str, name: str, description: str, prototypes: "
                        "List[PluginVariable], defaultValue: Optional[List[Dict[str, Any]]] = None, "
                        "allowedValues: Optional[List[Any]] = None, category: Optional[str] = None, disabled: "
                        "bool = False, required: bool = False, showInCanvas: bool = False) -> None"),
                "Create the list; the class docstring describes the parameters.");
        cls.def("toDict", &list_to_dict, nb::sig("def toDict(self, minimal: bool = False) -> Dict[str, Any]"),
                kToDictDoc);
        // As with groups, this kept function lets native conversion recognise VariableList and any
        // subclass that does not override toDict.
        methods.list_to_dict.set(class_lookup(cls.obj(), k_toDict));
        cls.def("_updateVariablesInList", &list_update,
                nb::sig("def _updateVariablesInList(self, value: Optional[List[Dict[str, Any]]]) -> None"),
                "Replace the rows with copies of the saved rows; cells of disabled columns get the column's "
                "default.\n\n"
                ":param value: the saved rows; None clears the value.");
        publish(m, cls, classes.VariableList);
    }
}

}  // namespace nimbo::plugins
