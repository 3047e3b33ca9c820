"""NimboAPI.molstar: import frame, viewer enumerations and the two pydantic models."""

import copy
import json
import os
import subprocess
import sys
import textwrap
import typing
from enum import Enum
from typing import Any, Dict, Literal, Optional, Union

import pydantic
import pytest

import NimboAPI.molstar as molstar
from NimboAPI.molstar import (
    ColorTheme,
    MolecularSelection,
    MolRepresentations,
    MolstarThemeOptions,
    SelectionLanguage,
    SizeTheme,
)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_import_needs_neither_host_nor_plugins_module(tmp_path):
    # A fresh interpreter, in which no host stand-ins are published.
    script = textwrap.dedent(
        """
        import importlib.util, sys
        assert importlib.util.find_spec("Server") is None
        assert importlib.util.find_spec("App") is None
        import NimboAPI.molstar as m
        assert "NimboAPI.plugins" not in sys.modules, "plugins imported"
        assert not [n for n in sys.modules if n.split(".")[0] in ("Server", "App")]
        print(",".join(n for n in vars(m) if not n.startswith("__")))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().split(",") == [
        "os",
        "logging",
        "Enum",
        "typing",
        "Optional",
        "Any",
        "Dict",
        "Union",
        "Literal",
        "BaseModel",
        "ConfigDict",
        "Field",
        "SingletonMeta",
        "ColorTheme",
        "SizeTheme",
        "MolRepresentations",
        "MolstarThemeOptions",
        "SelectionLanguage",
        "MolecularSelection",
        "MolstarAPI",
    ]


def test_imported_names_are_the_real_objects():
    from NimboAPI.utils import SingletonMeta

    assert molstar.os is os and molstar.typing is typing
    assert molstar.BaseModel is pydantic.BaseModel and molstar.Field is pydantic.Field
    assert molstar.Literal is Literal and molstar.Enum is Enum
    assert molstar.SingletonMeta is SingletonMeta
    assert not hasattr(molstar, "Flow")


# ---------------------------------------------------------------- enumerations

COLOR_THEME_VALUES = [
    "atom-id",
    "carbohydrate-symbol",
    "cartoon",
    "chain-id",
    "element-index",
    "element-symbol",
    "entity-id",
    "entity-source",
    "external-structure",
    "external-volume",
    "formal-charge",
    "hydrophobicity",
    "illustrative",
    "model-index",
    "molecule-type",
    "occupancy",
    "operator-hkl",
    "operator-name",
    "partial-charge",
    "polymer-id",
    "polymer-index",
    "residue-name",
    "secondary-structure",
    "sequence-id",
    "shape-group",
    "structure-index",
    "trajectory-index",
    "uncertainty",
    "unit-index",
    "uniform",
    "volume-segment",
    "volume-value",
    "default",
]

ENUMS = [
    (ColorTheme, [(v.replace("-", "_"), v) for v in COLOR_THEME_VALUES]),
    (
        SizeTheme,
        [
            ("physical", "physical"),
            ("shape_group", "shape-group"),
            ("uncertainty", "uncertainty"),
            ("uniform", "uniform"),
            ("volume_value", "volume-value"),
            ("default", "default"),
        ],
    ),
    (
        MolRepresentations,
        [
            ("CARTOON", "cartoon"),
            ("BACKBONE", "backbone"),
            ("BALL_AND_STICK", "ball-and-stick"),
            ("CARBOHYDRATE", "carbohydrate"),
            ("ELLIPSOID", "ellipsoid"),
            ("GAUSSIAN_SURFACE", "gaussian-surface"),
            ("GAUSSIAN_VOLUME", "gaussian-volume"),
            ("LABEL", "label"),
            ("LINE", "line"),
            ("MOLECULAR_SURFACE", "molecular-surface"),
            ("ORIENTATION", "orientation"),
            ("PLANE", "plane"),
            ("POINT", "point"),
            ("PUTTY", "putty"),
            ("SPACEFILL", "spacefill"),
        ],
    ),
    (SelectionLanguage, [("MOL_SCRIPT", "mol-script"), ("VMD", "vmd"), ("PYMOL", "pymol"), ("JMOL", "jmol")]),
]


@pytest.mark.parametrize("enum, members", ENUMS, ids=lambda x: getattr(x, "__name__", ""))
def test_enum_members_in_order(enum, members):
    assert [(m.name, m.value) for m in enum] == members
    assert issubclass(enum, str) and issubclass(enum, Enum)
    assert enum.__module__ == "NimboAPI.molstar" and enum.__qualname__ == enum.__name__
    # A standard string enumeration: nothing of its own.
    first = enum(members[0][1])
    assert str(first) == f"{enum.__name__}.{members[0][0]}"
    assert repr(first) == f"<{enum.__name__}.{members[0][0]}: '{members[0][1]}'>"


def test_enum_member_behaves_as_its_value_string():
    member = ColorTheme("atom-id")
    assert member is ColorTheme.atom_id
    assert member == "atom-id" and "atom-id" == member
    assert {"atom-id": 1}[member] == 1
    assert json.dumps({"c": ColorTheme.atom_id}) == json.dumps({"c": "atom-id"})
    assert SelectionLanguage("vmd") is SelectionLanguage.VMD
    with pytest.raises(ValueError):
        MolRepresentations("atom-id")


# ---------------------------------------------------------------- MolstarThemeOptions


def test_theme_defaults_dump():
    options = MolstarThemeOptions()
    assert options.representation is MolRepresentations.CARTOON  # the default is not validated
    dumped = options.model_dump()
    assert list(dumped) == ["representation", "representationParams", "color", "colorParams", "size", "sizeParams"]
    assert dumped == {
        "representation": "cartoon",
        "representationParams": None,
        "color": None,
        "colorParams": None,
        "size": None,
        "sizeParams": None,
    }


@pytest.mark.parametrize(
    "field, given, stored",
    [
        ("color", ColorTheme.uniform, "uniform"),
        ("color", "element-symbol", "element-symbol"),
        ("color", "my-own-theme", "my-own-theme"),
        ("size", SizeTheme.physical, "physical"),
        ("size", "bigger", "bigger"),
        ("representation", MolRepresentations.SPACEFILL, "spacefill"),
        ("representation", "ball-and-stick", "ball-and-stick"),
    ],
)
def test_theme_stores_plain_value_strings(field, given, stored):
    value = getattr(MolstarThemeOptions(**{field: given}), field)
    assert value == stored and type(value) is str


def test_theme_params_and_refusals():
    options = MolstarThemeOptions(representationParams={"alpha": 0.5}, colorParams={"value": 0xFF0000})
    assert options.model_dump()["representationParams"] == {"alpha": 0.5}
    for bad in ({"representation": "uniform"}, {"color": 3}, {"sizeParams": {1: "x"}}, {"colorParams": []}):
        with pytest.raises(pydantic.ValidationError):
            MolstarThemeOptions(**bad)


def test_theme_types_resolve_in_module_namespace():
    assert MolstarThemeOptions.model_config.get("use_enum_values") is True
    assert all(isinstance(a, str) for a in MolstarThemeOptions.__annotations__.values())
    hints = typing.get_type_hints(MolstarThemeOptions)
    assert hints["representation"] is MolRepresentations
    assert hints["color"] == Optional[Union[ColorTheme, str]]
    assert hints["size"] == Optional[Union[SizeTheme, str]]
    assert hints["sizeParams"] == Optional[Dict[str, Any]]


# ---------------------------------------------------------------- MolecularSelection

SELECTION_FIELDS = [
    ("script", "Selection script in specified language (defaults to VMD)"),
    ("language", "Script language"),
    ("chain", "Label chain identifier (label_asym_id)"),
    ("auth_chain", "Author chain identifier (auth_asym_id)"),
    ("entity", "Entity identifier (label_entity_id)"),
    ("residue", "Label residue sequence ID (label_seq_id)"),
    ("auth_residue", "Author residue sequence ID (auth_seq_id)"),
    ("residue_range", "Residue range {start: int, end: int}"),
    ("auth_residue_range", "Author residue range {start: int, end: int}"),
    ("atom_name", "Label atom identifier (label_atom_id)"),
    ("auth_atom_name", "Author atom identifier (auth_atom_id)"),
    ("element_symbol", "Chemical element symbol"),
    ("atom_id", "Atom ID number"),
    ("atom_index", "Atom source index"),
    ("insertion_code", "PDB insertion code (pdbx_PDB_ins_code)"),
    ("chain_and_residue", "Combined selection {chain: str, residue: int}"),
    ("auth_chain_and_residue", "Combined auth selection {auth_chain: str, auth_residue: int}"),
    ("secondary_structure", "Secondary structure type"),
    ("type", "Polymer type"),
    ("within_distance", "Within distance {radius: float, target: MolecularSelection}"),
]


def test_selection_fields_descriptions_and_default_dump():
    assert [(n, f.description) for n, f in MolecularSelection.model_fields.items()] == SELECTION_FIELDS
    dumped = MolecularSelection().model_dump()
    assert list(dumped) == [n for n, _ in SELECTION_FIELDS]
    assert dumped.pop("language") is SelectionLanguage.VMD
    assert set(dumped.values()) == {None}
    assert MolecularSelection.model_config.get("use_enum_values") is None


def test_selection_types_resolve_in_module_namespace():
    hints = typing.get_type_hints(MolecularSelection)
    assert hints["language"] == Optional[SelectionLanguage]
    assert hints["residue"] == Optional[int]
    assert hints["within_distance"] == Optional[dict]
    assert hints["secondary_structure"] == Optional[Literal["helix", "sheet", "coil"]]
    assert (
        hints["type"]
        == Optional[
            Literal[
                "all",
                "polymer",
                "protein",
                "nucleic",
                "water",
                "ion",
                "lipid",
                "branched",
                "ligand",
                "non-standard",
                "coarse",
            ]
        ]
    )


@pytest.mark.parametrize(
    "given, field, stored",
    [
        ({"type": "ligand"}, "type", "ligand"),
        ({"type": "non-standard"}, "type", "non-standard"),
        ({"secondary_structure": "sheet"}, "secondary_structure", "sheet"),
        ({"language": "pymol"}, "language", SelectionLanguage.PYMOL),
        ({"language": None}, "language", None),
        ({"residue": "12"}, "residue", 12),
        (
            {"within_distance": {"radius": 5.0, "target": {"chain": "A"}}},
            "within_distance",
            {"radius": 5.0, "target": {"chain": "A"}},
        ),
    ],
)
def test_selection_accepts(given, field, stored):
    value = getattr(MolecularSelection(**given), field)
    assert value == stored and type(value) is type(stored)


@pytest.mark.parametrize(
    "given",
    [
        {"type": "drug"},
        {"secondary_structure": "turn"},
        {"language": "python"},
        {"residue": "twelve"},
        {"residue_range": [1, 5]},
        {"chain": 1},
    ],
)
def test_selection_refuses(given):
    with pytest.raises(pydantic.ValidationError):
        MolecularSelection(**given)


def test_models_are_ordinary_pydantic_classes():
    class Pocket(MolecularSelection):
        pocket_id: int = 0

    pocket = Pocket(chain="A", pocket_id=3)
    assert list(pocket.model_dump())[-1] == "pocket_id" and pocket.chain == "A"
    original = MolstarThemeOptions(colorParams={"value": 1})
    duplicate = copy.deepcopy(original)
    assert duplicate == original and duplicate.colorParams is not original.colorParams
    assert MolecularSelection.__module__ == "NimboAPI.molstar"
    assert type(MolecularSelection) is type(pydantic.BaseModel)
