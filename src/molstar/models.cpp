// Pydantic models of the viewer: a theme and an atom selection.
//
// The models are made by pydantic.create_model, so pydantic's metaclass
// builds them exactly as it builds a class statement.  Field types are given
// as text and resolved against this module's namespace, which is why the
// module binds Optional, Dict, Union, Literal and Any before these classes.
#include <nanobind/nanobind.h>

#include "common/pyclass.h"
#include "state.h"

namespace nimbo::molstar {

namespace {

// Creates model `name` in `m` with the fields of `fields` (name -> (type
// text, default or Field)) in insertion order, and binds it.
void bind_model(nb::module_ &m, const char *name, const char *doc, nb::handle config, nb::dict fields) {
    nb::dict kwargs;
    if (config.is_valid()) kwargs["__config__"] = config;
    kwargs["__doc__"] = nb::str(doc);
    kwargs["__module__"] = m.attr("__name__");
    for (auto [field, definition] : fields) kwargs[field] = definition;

    nb::object create_model = nb::module_::import_("pydantic").attr("create_model");
    nb::object args = nb::make_tuple(name);
    PyObject *cls = PyObject_Call(create_model.ptr(), args.ptr(), kwargs.ptr());
    if (!cls) throw nb::python_error();
    nb::object model = nb::steal(cls);

    // Names are resolved against the module, which the import system
    // registers before running this initialisation.  Should a loader run it
    // unregistered, resolve them here with the namespace bound so far.
    if (!nb::cast<bool>(model.attr("__pydantic_complete__")))
        model.attr("model_rebuild")(nb::arg("force") = true,
                                    nb::arg("_types_namespace") = nb::dict(m.attr("__dict__")));
    m.attr(name) = model;
}

nb::object described(nb::module_ &m, nb::handle default_value, const char *description) {
    return m.attr("Field")(nb::arg("default") = default_value, nb::arg("description") = description);
}

}  // namespace

void register_theme_options(nb::module_ &m) {
    nb::dict fields;
    fields["representation"] = nb::make_tuple("MolRepresentations", m.attr("MolRepresentations").attr("CARTOON"));
    fields["representationParams"] = nb::make_tuple("Optional[Dict[str, Any]]", nb::none());
    fields["color"] = nb::make_tuple("Optional[Union[ColorTheme, str]]", nb::none());
    fields["colorParams"] = nb::make_tuple("Optional[Dict[str, Any]]", nb::none());
    fields["size"] = nb::make_tuple("Optional[Union[SizeTheme, str]]", nb::none());
    fields["sizeParams"] = nb::make_tuple("Optional[Dict[str, Any]]", nb::none());

    // Enumeration members are stored as their value strings, ready for the
    // front-end.
    nb::object config = m.attr("ConfigDict")(nb::arg("use_enum_values") = true);
    bind_model(m, "MolstarThemeOptions",
               "Options for updating the theme of a model in the viewer.\n\n"
               ":param representation: how the model is drawn.\n"
               ":param representationParams: parameters of the representation.\n"
               ":param color: colour theme: a ColorTheme value or any theme name the viewer knows.\n"
               ":param colorParams: parameters of the colour theme.\n"
               ":param size: size theme: a SizeTheme value or any theme name the viewer knows.\n"
               ":param sizeParams: parameters of the size theme.",
               config, fields);
}

void register_molecular_selection(nb::module_ &m) {
    nb::none none;
    nb::dict fields;
    auto field = [&](const char *name, const char *type, nb::handle default_value, const char *description) {
        fields[name] = nb::make_tuple(type, described(m, default_value, description));
    };
    field("script", "Optional[str]", none, "Selection script in specified language (defaults to VMD)");
    field("language", "Optional[SelectionLanguage]", m.attr("SelectionLanguage").attr("VMD"), "Script language");
    field("chain", "Optional[str]", none, "Label chain identifier (label_asym_id)");
    field("auth_chain", "Optional[str]", none, "Author chain identifier (auth_asym_id)");
    field("entity", "Optional[str]", none, "Entity identifier (label_entity_id)");
    field("residue", "Optional[int]", none, "Label residue sequence ID (label_seq_id)");
    field("auth_residue", "Optional[int]", none, "Author residue sequence ID (auth_seq_id)");
    field("residue_range", "Optional[dict]", none, "Residue range {start: int, end: int}");
    field("auth_residue_range", "Optional[dict]", none, "Author residue range {start: int, end: int}");
    field("atom_name", "Optional[str]", none, "Label atom identifier (label_atom_id)");
    field("auth_atom_name", "Optional[str]", none, "Author atom identifier (auth_atom_id)");
    field("element_symbol", "Optional[str]", none, "Chemical element symbol");
    field("atom_id", "Optional[int]", none, "Atom ID number");
    field("atom_index", "Optional[int]", none, "Atom source index");
    field("insertion_code", "Optional[str]", none, "PDB insertion code (pdbx_PDB_ins_code)");
    field("chain_and_residue", "Optional[dict]", none, "Combined selection {chain: str, residue: int}");
    field("auth_chain_and_residue", "Optional[dict]", none,
          "Combined auth selection {auth_chain: str, auth_residue: int}");
    field("secondary_structure", "Optional[Literal['helix', 'sheet', 'coil']]", none, "Secondary structure type");
    field("type",
          "Optional[Literal['all', 'polymer', 'protein', 'nucleic', 'water', 'ion', 'lipid', 'branched', 'ligand', "
          "'non-standard', 'coarse']]",
          none, "Polymer type");
    field("within_distance", "Optional[dict]", none, "Within distance {radius: float, target: MolecularSelection}");

    bind_model(m, "MolecularSelection",
               "A selection of atoms in a loaded structure.\n\n"
               "Set the fields that describe the atoms wanted; the viewer combines them.",
               nb::handle(), fields);
}

}  // namespace nimbo::molstar
