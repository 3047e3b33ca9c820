// The viewer's vocabulary: string enumerations whose values go unchanged to
// the front-end.  They add no methods, so str, repr, equality and hashing are
// those of any (str, Enum) class.
#include <nanobind/nanobind.h>

#include "common/enums.h"
#include "state.h"

namespace nimbo::molstar {

namespace {

// Rows are member name and value. The value is the string the front-end receives, hyphenated where
// the name has underscores, so chain_id has value "chain-id".
const char *const kColorThemeMembers[][2] = {
    {"atom_id", "atom-id"},
    {"carbohydrate_symbol", "carbohydrate-symbol"},
    {"cartoon", "cartoon"},
    {"chain_id", "chain-id"},
    {"element_index", "element-index"},
    {"element_symbol", "element-symbol"},
    {"entity_id", "entity-id"},
    {"entity_source", "entity-source"},
    {"external_structure", "external-structure"},
    {"external_volume", "external-volume"},
    {"formal_charge", "formal-charge"},
    {"hydrophobicity", "hydrophobicity"},
    {"illustrative", "illustrative"},
    {"model_index", "model-index"},
    {"molecule_type", "molecule-type"},
    {"occupancy", "occupancy"},
    {"operator_hkl", "operator-hkl"},
    {"operator_name", "operator-name"},
    {"partial_charge", "partial-charge"},
    {"polymer_id", "polymer-id"},
    {"polymer_index", "polymer-index"},
    {"residue_name", "residue-name"},
    {"secondary_structure", "secondary-structure"},
    {"sequence_id", "sequence-id"},
    {"shape_group", "shape-group"},
    {"structure_index", "structure-index"},
    {"trajectory_index", "trajectory-index"},
    {"uncertainty", "uncertainty"},
    {"unit_index", "unit-index"},
    {"uniform", "uniform"},
    {"volume_segment", "volume-segment"},
    {"volume_value", "volume-value"},
    {"default", "default"},
};

// Some names repeat ColorTheme's, but SizeTheme is a separate class, so its members are distinct
// objects.
const char *const kSizeThemeMembers[][2] = {
    {"physical", "physical"}, {"shape_group", "shape-group"},   {"uncertainty", "uncertainty"},
    {"uniform", "uniform"},   {"volume_value", "volume-value"}, {"default", "default"},
};

// Member names here are upper case, unlike the theme tables. MolstarThemeOptions uses CARTOON as
// its default representation.
const char *const kRepresentationMembers[][2] = {
    {"CARTOON", "cartoon"},
    {"BACKBONE", "backbone"},
    {"BALL_AND_STICK", "ball-and-stick"},
    {"CARBOHYDRATE", "carbohydrate"},
    {"ELLIPSOID", "ellipsoid"},
    {"GAUSSIAN_SURFACE", "gaussian-surface"},
    {"GAUSSIAN_VOLUME", "gaussian-volume"},
    {"LABEL", "label"},
    {"LINE", "line"},
    {"MOLECULAR_SURFACE", "molecular-surface"},
    {"ORIENTATION", "orientation"},
    {"PLANE", "plane"},
    {"POINT", "point"},
    {"PUTTY", "putty"},
    {"SPACEFILL", "spacefill"},
};

// MolecularSelection uses VMD as its default language.
const char *const kSelectionLanguageMembers[][2] = {
    {"MOL_SCRIPT", "mol-script"},
    {"VMD", "vmd"},
    {"PYMOL", "pymol"},
    {"JMOL", "jmol"},
};

// Makes `class name(str, Enum)` and binds it in the module.
template <size_t N>
void bind_str_enum(nb::module_ &m, const char *name, const char *const (&members)[N][2], const char *doc) {
    // N is deduced from the table, so adding a row needs no other change. Enum is the class
    // register_imports bound in the module.
    m.attr(name) = make_str_enum(m, m.attr("Enum"), name, members, doc);
}

}  // namespace

void register_color_theme(nb::module_ &m) {
    // Must run before register_theme_options, whose field types name ColorTheme as text.
    bind_str_enum(m, "ColorTheme", kColorThemeMembers, "Colour themes available in the viewer.");
}

void register_size_theme(nb::module_ &m) {
    // Must run before register_theme_options, whose field types name SizeTheme as text.
    bind_str_enum(m, "SizeTheme", kSizeThemeMembers, "Size themes available in the viewer.");
}

void register_representations(nb::module_ &m) {
    // Must run before register_theme_options, which reads MolRepresentations.CARTOON from the
    // module.
    bind_str_enum(m, "MolRepresentations", kRepresentationMembers, "Representations of a molecule in the viewer.");
}

void register_selection_language(nb::module_ &m) {
    // Must run before register_molecular_selection, which reads SelectionLanguage.VMD.
    bind_str_enum(m, "SelectionLanguage", kSelectionLanguageMembers,
                  "Selection script languages supported by the viewer.");
}

}  // namespace nimbo::molstar
