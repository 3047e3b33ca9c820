"""The viewer actions a run queued, as a MolViewSpec document that the bundled Mol* build draws.

A block asks the host's front-end for viewer actions (``MolstarAPI``); the front-end performs
them in Mol*. Outside the host they are translated into one MolViewSpec (MVS) scene instead:
molecules become ``download``/``parse``/``structure`` nodes, components ``component`` nodes
with a selector, shapes ``primitives``. Whatever an action asks that the scene cannot show is
a :class:`ViewerProblem`, and the rest of the scene is still drawn: Mol* refuses a whole MVS
document for one bad value (a colour such as ``#white`` leaves the viewer empty), so every
value is checked here before it goes in.

A component whose selection matches no atoms is found by reading the structure file when it
is PDB or mmCIF. A PDB file has only author fields; the label fields (``chain``, ``residue``)
are made up by Mol* when it reads the file, and a ligand's label chain is then not its author
chain (author chain ``A``, label chain ``A_1``): a selection by label chain and residue that
looks right in the file selects nothing.
"""

from __future__ import annotations

import io
import json
import math
import os
import re
import zipfile
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import UTC, datetime
from pathlib import Path
from typing import Any, NamedTuple

MVS_VERSION = "1.4"

# File extensions to MVS parse formats.
STRUCTURE_FORMATS = {
    ".pdb": "pdb",
    ".ent": "pdb",
    ".cif": "mmcif",
    ".mmcif": "mmcif",
    ".bcif": "bcif",
    ".sdf": "sdf",
    ".mol": "mol",
    ".mol2": "mol2",
    ".gro": "gro",
    ".xyz": "xyz",
    ".pdbqt": "pdbqt",
}
TRAJECTORY_FORMATS = {".xtc": "xtc", ".dcd": "dcd", ".trr": "trr", ".nc": "nctraj", ".nctraj": "nctraj"}

# Mol* representation names (as the kit queues them) to MVS representation parameters.
REPRESENTATIONS: dict[str, dict[str, Any]] = {
    "cartoon": {"type": "cartoon"},
    "backbone": {"type": "backbone"},
    "ball-and-stick": {"type": "ball_and_stick"},
    "carbohydrate": {"type": "carbohydrate"},
    "line": {"type": "line"},
    "spacefill": {"type": "spacefill"},
    "putty": {"type": "putty"},
    "molecular-surface": {"type": "surface", "surface_type": "molecular"},
    "gaussian-surface": {"type": "surface", "surface_type": "gaussian"},
}

# Selection types with an MVS selector of the same name.
SELECTION_TYPES = ("all", "polymer", "protein", "nucleic", "branched", "ligand", "ion", "water", "coarse")

# Selection fields to MVS selector fields; the dictionary-valued ones are spread over two.
_SELECTION_FIELDS = {
    "chain": "label_asym_id",
    "auth_chain": "auth_asym_id",
    "entity": "label_entity_id",
    "residue": "label_seq_id",
    "auth_residue": "auth_seq_id",
    "atom_name": "label_atom_id",
    "auth_atom_name": "auth_atom_id",
    "element_symbol": "type_symbol",
    "atom_id": "atom_id",
    "atom_index": "atom_index",
    "insertion_code": "pdbx_PDB_ins_code",
}
_PAIR_FIELDS = {
    "residue_range": (("start", "beg_label_seq_id"), ("end", "end_label_seq_id")),
    "auth_residue_range": (("start", "beg_auth_seq_id"), ("end", "end_auth_seq_id")),
    "chain_and_residue": (("chain", "label_asym_id"), ("residue", "label_seq_id")),
    "auth_chain_and_residue": (("auth_chain", "auth_asym_id"), ("auth_residue", "auth_seq_id")),
}
_INTEGER_KEYS = {
    "label_seq_id",
    "auth_seq_id",
    "beg_label_seq_id",
    "end_label_seq_id",
    "beg_auth_seq_id",
    "end_auth_seq_id",
    "atom_id",
    "atom_index",
}

# What a molecule shows when its action gives no theme: Mol*'s default look, which MVS has no
# single node for. Without a colour node carrying default colouring MVS paints everything white.
_DEFAULT_LOOK = (
    ("polymer", "cartoon"),
    ("ligand", "ball_and_stick"),
    ("branched", "ball_and_stick"),
    ("ion", "ball_and_stick"),
    ("water", "ball_and_stick"),
)

_HEX_COLOUR = re.compile(r"#[0-9A-Fa-f]{6}\Z")
DEFAULT_SHAPE_COLOUR = "#0000FF"  # what the kit queues for a shape given no colour


class ViewerProblem(NamedTuple):
    """An action, or part of one, that the scene cannot show as asked."""

    action_index: int  # position in the run's actions, from 0
    action_name: str  # the action's "type"
    message: str

    def __str__(self) -> str:
        return f"viewer action {self.action_index + 1} ({self.action_name}): {self.message}"


@dataclass
class Scene:
    """A run's viewer actions as one MVS scene.

    :ivar document: the MVS document (JSON-able), its structure files named as in ``files``.
    :ivar files: the files the document refers to, by name, for the MVSX archive.
    :ivar problems: what could not be shown as asked, in the order of the actions.
    :ivar spin: the rotation speed the last ``setSpin`` asked for (None: no spin); MVS has no
        node for it, the page sets it.
    """

    document: dict[str, Any]
    files: dict[str, bytes] = field(default_factory=dict)
    problems: list[ViewerProblem] = field(default_factory=list)
    spin: float | None = None

    def mvsj(self) -> str:
        """The document as MVSJ text."""
        return json.dumps(self.document, indent=1)

    def mvsx(self) -> bytes:
        """The MVSX archive: ``index.mvsj`` and the files it refers to."""
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("index.mvsj", self.mvsj())
            for name, data in self.files.items():
                archive.writestr(name, data)
        return out.getvalue()


def node(
    kind: str, params: Mapping[str, Any] | None = None, children: list[dict[str, Any]] | None = None, **extra: Any
) -> dict[str, Any]:
    """One MVS node."""
    made: dict[str, Any] = {"kind": kind}
    if params:
        made["params"] = dict(params)
    made.update(extra)
    if children is not None:
        made["children"] = children
    return made


def valid_colour(value: Any) -> bool:
    """True for ``#RRGGBB``: the only colour form every action and the viewer agree on."""
    return isinstance(value, str) and bool(_HEX_COLOUR.match(value))


# -- reading atoms, to tell a selection that matches nothing --------------------------------


Atom = dict[str, Any]


def _number(text: str) -> int | None:
    try:
        return int(text)
    except ValueError:
        return None


def read_pdb_atoms(text: str) -> list[Atom]:
    """The atoms of the first model of a PDB file, with the author fields of their records and
    the label fields Mol* derives from them (see :func:`_label_pdb`)."""
    atoms: list[Atom] = []
    after_ter: set[int] = set()
    assemblies = seqres = False
    for line in text.splitlines():
        record = line[:6]
        if record.startswith("ENDMDL") and atoms:
            break
        if record.startswith("TER"):
            after_ter.add(len(atoms))
        elif line.startswith("REMARK 350"):
            assemblies = True
        elif record == "SEQRES":
            seqres = True
        if record not in ("ATOM  ", "HETATM"):
            continue
        line = line.ljust(80)
        name = line[12:16].strip()
        element = line[76:78].strip() or re.sub(r"[^A-Za-z]", "", name)[:1]
        atoms.append(
            {
                "auth_asym_id": line[21].strip(),
                "auth_seq_id": _number(line[22:26].strip()),
                "pdbx_PDB_ins_code": line[26].strip() or None,
                "auth_atom_id": name,
                "type_symbol": element.upper() or None,
                "atom_id": _number(line[6:11].strip()),
                "atom_index": len(atoms),
                "label_entity_id": None,
            }
        )
    _label_pdb(atoms, after_ter, assemblies, seqres)
    return atoms


def _label_pdb(atoms: list[Atom], after_ter: set[int], assemblies: bool, seqres: bool) -> None:
    """The label fields Mol* gives the atoms of a PDB file (they are not in the file).

    Label chain: the author chain, except that a chain met again right after a TER record gets
    a new label chain ``A_1``, ``A_2``... (hetero groups listed after all the chains' TER records,
    as usual, so do not share their polymer's label chain); a file with assemblies (REMARK 350)
    keeps the author chains. Label residue: the author number unless there are insertion codes
    (residues are then counted from 1 in each chain); with SEQRES records it follows the
    alignment to the sequence, which is not worked out here (left unknown). Label atom name:
    the author's, with ``_1``, ``_2``... added to names repeated within a residue.
    """
    counts: dict[str, int] = {}
    current_chain, current_label = "", ""
    counting = any(atom["pdbx_PDB_ins_code"] for atom in atoms)
    residue_key: tuple[Any, ...] | None = None
    label_seq = 0
    names: dict[str, int] = {}
    for index, atom in enumerate(atoms):
        chain = atom["auth_asym_id"]
        if index == 0:
            current_label = chain
        elif current_chain != chain:
            current_chain, current_label = chain, chain
        if chain in counts:
            if index in after_ter and not assemblies:
                counts[chain] += 1
                current_label = f"{chain}_{counts[chain]}"
        else:
            counts[chain] = 0
        atom["label_asym_id"] = chain if assemblies else current_label
        key = (chain, atom["auth_seq_id"], atom["pdbx_PDB_ins_code"])
        if key != residue_key:
            label_seq = 1 if residue_key is None or residue_key[0] != chain else label_seq + 1
            residue_key = key
            names = {}
        atom["label_seq_id"] = None if seqres else label_seq if counting else atom["auth_seq_id"]
        name = atom["auth_atom_id"]
        if name in names:
            names[name] += 1
            atom["label_atom_id"] = f"{name}_{names[name]}"
        else:
            names[name] = 0
            atom["label_atom_id"] = name


def _cif_tokens(text: str) -> Iterator[str]:
    for line in text.splitlines():
        if line.startswith(";"):
            yield line[1:]
            continue
        for match in re.finditer(r"'(.*?)'(?=\s|$)|\"(.*?)\"(?=\s|$)|(\S+)", line):
            token = (
                match.group(1)
                if match.group(1) is not None
                else match.group(2)
                if match.group(2) is not None
                else match.group(3)
            )
            if token.startswith("#") and match.group(3) is not None:
                break
            yield token


def read_mmcif_atoms(text: str) -> list[Atom]:
    """The atoms of the first model of an mmCIF file's ``_atom_site`` loop."""
    tokens = _cif_tokens(text)
    for token in tokens:
        if token == "loop_":
            columns: list[str] = []
            values: list[str] = []
            for item in tokens:
                if item.startswith("_") and not values:
                    columns.append(item)
                elif item.startswith(("_", "data_")) or item in ("loop_", "stop_"):
                    break
                else:
                    values.append(item)
            if columns and columns[0].startswith("_atom_site."):
                return _cif_atoms([c.partition(".")[2] for c in columns], values)
    return []


def _cif_text(row: Mapping[str, str]) -> Callable[[str], str | None]:
    def text(key: str) -> str | None:
        value = row.get(key)
        return None if value in (None, ".", "?") else value

    return text


def _cif_integer(row: Mapping[str, str]) -> Callable[[str], int | None]:
    text = _cif_text(row)

    def integer(key: str) -> int | None:
        value = text(key)
        return _number(value) if value is not None else None

    return integer


def _cif_atoms(columns: list[str], values: list[str]) -> list[Atom]:
    width = len(columns)
    atoms: list[Atom] = []
    first_model = None
    for start in range(0, len(values) - width + 1, width):
        row = dict(zip(columns, values[start : start + width], strict=True))
        model = row.get("pdbx_PDB_model_num")
        first_model = model if first_model is None else first_model
        if model != first_model:
            break

        text = _cif_text(row)
        integer = _cif_integer(row)
        atoms.append(
            {
                "label_asym_id": text("label_asym_id"),
                "auth_asym_id": text("auth_asym_id"),
                "label_entity_id": text("label_entity_id"),
                "label_seq_id": integer("label_seq_id"),
                "auth_seq_id": integer("auth_seq_id"),
                "label_atom_id": text("label_atom_id"),
                "auth_atom_id": text("auth_atom_id"),
                "type_symbol": text("type_symbol"),
                "atom_id": integer("id"),
                "atom_index": len(atoms),
                "pdbx_PDB_ins_code": text("pdbx_PDB_ins_code"),
            }
        )
    return atoms


def read_atoms(name: str, data: bytes) -> list[Atom] | None:
    """The atoms of a PDB or mmCIF file; None for other formats (nothing is known of them)."""
    fmt = STRUCTURE_FORMATS.get(os.path.splitext(name)[1].lower())
    text = data.decode("latin-1")
    if fmt == "pdb":
        return read_pdb_atoms(text)
    if fmt == "mmcif":
        return read_mmcif_atoms(text)
    return None


def _atom_matches(atom: Atom, selector: Mapping[str, Any]) -> bool | None:
    """Whether an atom is selected; None when a field the selector uses is not known for it."""
    unknown = False
    for key, wanted in selector.items():
        name = key[4:] if key.startswith(("beg_", "end_")) else key
        value = atom.get(name)
        if name == "pdbx_PDB_ins_code":
            value, wanted = value or "", wanted or ""
        elif value is None:
            unknown = True
            continue
        if key.startswith("beg_"):
            matched = value >= wanted
        elif key.startswith("end_"):
            matched = value <= wanted
        elif name == "type_symbol":
            matched = str(value).upper() == str(wanted).upper()
        else:
            matched = value == wanted
        if not matched:
            return False
    return None if unknown else True


def selects_nothing(atoms: Sequence[Atom], selector: Mapping[str, Any]) -> bool:
    """True when no atom can match ``selector`` (a field whose value is not known matches)."""
    return not any(_atom_matches(atom, selector) is not False for atom in atoms)


# -- translating ------------------------------------------------------------------------------


@dataclass
class _Structure:
    label: str
    node: dict[str, Any]
    atoms: list[Atom] | None


class _Translator:
    def __init__(self, base_dir: Path | None):
        self.base_dir = base_dir
        self.root: list[dict[str, Any]] = []
        self.files: dict[str, bytes] = {}
        self.problems: list[ViewerProblem] = []
        self.structures: list[_Structure] = []
        self.background: str | None = None
        self.focus: dict[str, Any] | None = None
        self.focus_structure: _Structure | None = None
        self.spin: float | None = None
        self.index = 0
        self.name = ""

    def problem(self, message: str) -> None:
        self.problems.append(ViewerProblem(self.index, self.name, message))

    # -- files ---------------------------------------------------------------------------

    def read(self, path: Any, what: str) -> tuple[str, bytes] | None:
        if not isinstance(path, str) or not path:
            self.problem(f"no {what} file given")
            return None
        full = Path(path)
        if not full.is_absolute() and self.base_dir is not None:
            full = self.base_dir / full
        try:
            data = full.read_bytes()
        except OSError as exc:
            self.problem(f"{what} file {path} cannot be read: {exc.strerror or exc}; not drawn")
            return None
        name = full.name
        stem, ext = os.path.splitext(name)
        number = 1
        while name in self.files and self.files[name] != data:
            number += 1
            name = f"{stem}_{number}{ext}"
        self.files[name] = data
        return name, data

    def structure(self, label: Any) -> _Structure | None:
        if label is None:
            if self.structures:
                return self.structures[-1]
            self.problem("no molecule is loaded before it; not drawn")
            return None
        for structure in reversed(self.structures):
            if structure.label == label:
                return structure
        known = ", ".join(repr(s.label) for s in self.structures) or "none"
        self.problem(f"no molecule labelled {label!r} is loaded before it (loaded: {known}); not drawn")
        return None

    # -- looks -----------------------------------------------------------------------------

    def colour_of(self, value: Any, fallback: str | None, what: str) -> str | None:
        if valid_colour(value):
            return str(value).upper()
        instead = f"drawn in {fallback}" if fallback else "left out"
        self.problem(
            f"{what} {value!r} is not a colour '#RRGGBB'; {instead} (one such colour makes the viewer "
            f"refuse the whole scene)"
        )
        return fallback

    def representations(self, theme: Any, fallback: Sequence[tuple[str, str]]) -> list[dict[str, Any]]:
        """The representation nodes of a theme (``MolstarThemeOptions`` as a dictionary); ``fallback``:
        (selector, representation) pairs drawn when there is no theme or its representation has no form."""
        if theme is None:
            return [self._component(selector, rep, None) for selector, rep in fallback]
        if not isinstance(theme, Mapping):
            self.problem(f"theme {theme!r} is not a theme's dictionary; drawn as by default")
            return [self._component(selector, rep, None) for selector, rep in fallback]
        colour = self.colouring(theme)
        if theme.get("size") not in (None, "default"):
            self.problem(f"size theme {theme['size']!r} has no form in the preview; drawn with the default size")
        rep_name = str(theme.get("representation") or "cartoon")
        rep = REPRESENTATIONS.get(rep_name)
        params = theme.get("representationParams")
        if rep is None:
            self.problem(
                f"representation {rep_name!r} has no form in the preview; drawn as "
                f"{' and '.join(sorted({r for _, r in fallback}))} instead"
            )
            return [self._component(selector, r, colour) for selector, r in fallback]
        built = node("representation", rep, [colour])
        if isinstance(params, Mapping) and params:
            built["custom"] = {"molstar_representation_params": dict(params)}
        return [built]

    def _component(self, selector: str, rep: str, colour: dict[str, Any] | None) -> dict[str, Any]:
        return node(
            "component",
            {"selector": selector},
            [node("representation", {"type": rep}, [colour or default_colouring()])],
        )

    def colouring(self, theme: Mapping[str, Any]) -> dict[str, Any]:
        colour = theme.get("color")
        if colour in (None, "", "default"):
            return default_colouring()
        if isinstance(colour, str) and colour.startswith("#"):
            checked = self.colour_of(colour, None, "theme colour")
            return node("color", {"color": checked}) if checked else default_colouring()
        if not isinstance(colour, str):
            self.problem(f"theme colour {colour!r} is neither a colour nor a theme name; default colours used")
            return default_colouring()
        custom: dict[str, Any] = {"molstar_color_theme_name": colour}
        if isinstance(theme.get("colorParams"), Mapping):
            custom["molstar_color_theme_params"] = dict(theme["colorParams"])
        return node("color", custom=custom)

    # -- selections ---------------------------------------------------------------------------

    def selector(self, selection: Any) -> str | dict[str, Any] | None:
        """The MVS selector of a selection's dictionary; None (and a problem) when it has none."""
        if not isinstance(selection, Mapping):
            self.problem(f"selection {selection!r} is not a selection's dictionary; not drawn")
            return None
        if selection.get("script"):
            # A validated language is kept as the enumeration member, whose str() is its class-qualified name.
            language = getattr(selection.get("language"), "value", selection.get("language")) or "vmd"
            self.problem(
                f"selection scripts ({language}: {str(selection['script'])[:60]!r}) have no form in "
                f"the preview; not drawn"
            )
            return None
        for key in ("within_distance", "secondary_structure"):
            if selection.get(key) is not None:
                self.problem(f"selection by {key.replace('_', ' ')} has no form in the preview; not drawn")
                return None
        fields: dict[str, Any] = {}
        for key, target in _SELECTION_FIELDS.items():
            if selection.get(key) is not None:
                fields[target] = selection[key]
        for key, pairs in _PAIR_FIELDS.items():
            value = selection.get(key)
            if value is None:
                continue
            if not isinstance(value, Mapping) or any(inner not in value for inner, _ in pairs):
                wanted = " and ".join(repr(inner) for inner, _ in pairs)
                self.problem(f"selection field {key!r} needs {wanted}, got {value!r}; not drawn")
                return None
            for inner, target in pairs:
                fields[target] = value[inner]
        for key in list(fields):
            if key in _INTEGER_KEYS:
                number = fields[key]
                if isinstance(number, bool) or not isinstance(number, (int, float)) or number != int(number):
                    self.problem(f"selection value {key} {number!r} is not a whole number; not drawn")
                    return None
                fields[key] = int(number)
            elif not isinstance(fields[key], str):
                fields[key] = str(fields[key])
        kind = selection.get("type")
        if kind is not None and kind not in SELECTION_TYPES:
            self.problem(f"selection type {kind!r} has no form in the preview; not drawn")
            return None
        if fields:
            if kind not in (None, "all"):
                self.problem(
                    f"selection type {kind!r} together with fields has no form in the preview; "
                    f"drawn by the fields alone"
                )
            return fields
        return str(kind or "all")

    def check_selects(self, structure: _Structure, selector: str | dict[str, Any], what: str) -> None:
        if isinstance(selector, dict) and structure.atoms is not None and selects_nothing(structure.atoms, selector):
            self.problem(f"{what} {_describe(selector)} matches no atom of {structure.label!r}" + _hint(selector))

    # -- actions ---------------------------------------------------------------------------------

    def run(self, actions: Iterable[Any]) -> None:  # any JSON a plugin queued, checked here
        for self.index, action in enumerate(actions):
            if not isinstance(action, Mapping):
                self.name = type(action).__name__
                self.problem("not an action's dictionary")
                continue
            self.name = str(action.get("type"))
            data = action.get("data")
            handler = getattr(self, "do_" + self.name, None)
            if handler is None:
                self.problem("not an action the viewer knows")
            elif not isinstance(data, Mapping):
                self.problem('its "data" is not a dictionary')
            else:
                handler(data)

    def do_addMolecule(self, data: Mapping[str, Any]) -> None:
        read = self.read(data.get("molContent"), "molecule")
        if read is None:
            return
        name, content = read
        fmt = STRUCTURE_FORMATS.get(os.path.splitext(name)[1].lower())
        if fmt is None:
            self.problem(f"{name}: the preview reads only {', '.join(sorted(set(STRUCTURE_FORMATS)))} files; not drawn")
            return
        options = _options(data)
        label = options.get("label") or data.get("fileName") or name
        # A representation hangs from a component, never from the structure itself: one there
        # makes the viewer refuse the whole scene. A theme's look covers the whole molecule.
        looks = [
            child if child["kind"] == "component" else node("component", {"selector": "all"}, [child])
            for child in self.representations(options.get("theme"), _DEFAULT_LOOK)
        ]
        structure = node("structure", {"type": "model"}, looks, ref=f"structure{len(self.structures) + 1}")
        self.root.append(node("download", {"url": name}, [node("parse", {"format": fmt}, [structure])]))
        self.structures.append(_Structure(str(label), structure, read_atoms(name, content)))

    def do_loadTrajectory(self, data: Mapping[str, Any]) -> None:
        topology = self.read(data.get("topology"), "topology")
        trajectory = self.read(data.get("trajectory"), "trajectory")
        if topology is None:
            return
        name, content = topology
        fmt = STRUCTURE_FORMATS.get(os.path.splitext(name)[1].lower())
        if fmt is None:
            self.problem(
                f"topology {name}: the preview reads only {', '.join(sorted(set(STRUCTURE_FORMATS)))} files; not drawn"
            )
            return
        number = len(self.structures) + 1
        params: dict[str, Any] = {"type": "model"}
        if trajectory is not None:
            coordinates = TRAJECTORY_FORMATS.get(os.path.splitext(trajectory[0])[1].lower())
            if coordinates is None:
                self.problem(
                    f"trajectory {trajectory[0]}: the preview reads only "
                    f"{', '.join(sorted(set(TRAJECTORY_FORMATS)))} files; the topology alone is drawn"
                )
            else:
                ref = f"coordinates{number}"
                self.root.append(
                    node(
                        "download",
                        {"url": trajectory[0]},
                        [node("parse", {"format": coordinates}, [node("coordinates", ref=ref)])],
                    )
                )
                params["coordinates_ref"] = ref
        structure = node("structure", params, self.representations(None, _DEFAULT_LOOK), ref=f"structure{number}")
        self.root.append(node("download", {"url": name}, [node("parse", {"format": fmt}, [structure])]))
        label = data.get("label") or data.get("topologyFileName") or name
        self.structures.append(_Structure(str(label), structure, read_atoms(name, content)))

    def do_addComponent(self, data: Mapping[str, Any]) -> None:
        structure = self.structure(data.get("label"))
        options = _options(data)
        selector = self.selector(options.get("selection"))
        if structure is None or selector is None:
            return
        self.check_selects(structure, selector, "selection")
        children = self.representations(options.get("theme"), (("all", "ball_and_stick"),))
        # A theme whose representation had no form comes back as whole components; keep only their looks.
        looks = [child["children"][0] if child["kind"] == "component" else child for child in children]
        if data.get("selectionLabel"):
            looks.append(node("tooltip", {"text": str(data["selectionLabel"])}))
        structure.node["children"].append(node("component", {"selector": selector}, looks))

    def do_focus(self, data: Mapping[str, Any]) -> None:
        structure = self.structure(data.get("structureLabel"))
        residue = data.get("residue")
        if isinstance(residue, bool) or not isinstance(residue, int):
            self.problem(f"residue {residue!r} is not a whole number; no focus")
            return
        if structure is None:
            return
        selector: dict[str, Any] = {"auth_seq_id": residue}
        if data.get("chain"):
            selector = {"auth_asym_id": str(data["chain"]), **selector}
        self.check_selects(structure, selector, "focus residue")
        radius = data.get("nearRadius")
        params = {"radius_extent": float(radius)} if isinstance(radius, (int, float)) and radius > 0 else {}
        self.focus = node("component", {"selector": selector}, [node("focus", params)])
        self.focus_structure = structure

    def do_reset(self, data: Mapping[str, Any]) -> None:
        # The camera goes back to the whole scene: a focus asked for before is undone.
        self.focus = None

    def do_setBackgroundColor(self, data: Mapping[str, Any]) -> None:
        colour = self.colour_of(data.get("color"), None, "background colour")
        if colour is not None:
            self.background = colour

    def do_setSpin(self, data: Mapping[str, Any]) -> None:
        speed = data.get("speed")
        if isinstance(speed, bool) or not isinstance(speed, (int, float)) or not math.isfinite(speed):
            self.problem(f"speed {speed!r} is not a number; no spin")
            return
        self.spin = float(speed) or None

    def do_addSphere(self, data: Mapping[str, Any]) -> None:
        position = data.get("position")
        centre = _vector(position, ("x", "y", "z"))
        radius = _positive(data.get("radius"))
        if centre is None or radius is None:
            self.problem(
                f"a sphere needs a centre x, y, z and a positive radius, got {position!r}, {data.get('radius')!r}; "
                f"not drawn"
            )
            return
        colour = self.colour_of(data.get("color"), DEFAULT_SHAPE_COLOUR, "colour")
        self.shape({"kind": "ellipsoid", "center": centre, "radius": radius, "color": colour}, data.get("opacity"))

    def do_addBox(self, data: Mapping[str, Any]) -> None:
        position = data.get("position")
        corner = _vector(position, ("x0", "y0", "z0"))
        edges = [_vector(position, (f"x{i}", f"y{i}", f"z{i}")) for i in (1, 2, 3)]
        if corner is None or any(edge is None for edge in edges):
            self.problem(f"a box needs its corner and three edges, got {position!r}; not drawn")
            return
        sides = [sum(abs(edge[axis]) for edge in edges if edge is not None) for axis in range(3)]
        # The queued position is the box's corner and its edge vectors; MVS wants the centre.
        centre = [corner[axis] + sum(edge[axis] for edge in edges if edge is not None) / 2 for axis in range(3)]
        width = _positive(data.get("radiusScale"))
        colour = self.colour_of(data.get("color"), DEFAULT_SHAPE_COLOUR, "colour")
        self.shape(
            {
                "kind": "box",
                "center": centre,
                "extent": sides,
                "show_faces": False,
                "show_edges": True,
                "edge_radius": width or 0.1,
                "edge_color": colour,
            },
            data.get("opacity"),
        )

    def shape(self, params: dict[str, Any], opacity: Any) -> None:
        if opacity is None:
            opacity = 1.0
        if not _finite(opacity) or not 0 <= opacity <= 1:
            self.problem(f"opacity {opacity!r} is not between 0 and 1; drawn opaque")
            opacity = 1.0
        # MVS sets opacity per group of primitives: one group per shape keeps each its own.
        self.root.append(node("primitives", {"opacity": float(opacity)}, [node("primitive", params)]))

    # -- the document -------------------------------------------------------------------------------

    def document(self, title: str | None) -> dict[str, Any]:
        children: list[dict[str, Any]] = []
        if self.background is not None:
            children.append(node("canvas", {"background_color": self.background}))
        children += self.root
        if self.focus is not None and self.focus_structure is not None:
            self.focus_structure.node["children"].append(self.focus)
        metadata: dict[str, Any] = {
            "version": MVS_VERSION,
            "timestamp": datetime.now(UTC).isoformat(timespec="seconds"),
        }
        if title:
            metadata["title"] = title
        return {"kind": "single", "root": node("root", None, children), "metadata": metadata}


def default_colouring() -> dict[str, Any]:
    return node("color", custom={"molstar_use_default_coloring": True})


def _finite(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _positive(value: Any) -> float | None:
    return float(value) if _finite(value) and value > 0 else None


def _options(data: Mapping[str, Any]) -> Mapping[str, Any]:
    options = data.get("options")
    return options if isinstance(options, Mapping) else {}


def _vector(values: Any, keys: tuple[str, str, str]) -> list[float] | None:
    if not isinstance(values, Mapping) or not all(_finite(values.get(key)) for key in keys):
        return None
    return [float(values[key]) for key in keys]


def _describe(selector: Mapping[str, Any]) -> str:
    return ", ".join(f"{key}={value!r}" for key, value in selector.items())


def _hint(selector: Mapping[str, Any]) -> str:
    if any(key.startswith(("label_", "beg_label", "end_label")) for key in selector):
        return (
            " (chain and residue are label fields; the file's own chain and residue numbers are the author "
            "fields auth_chain and auth_residue)"
        )
    return ""


def build_scene(
    actions: Sequence[Mapping[str, Any]], base_dir: Path | None = None, *, title: str | None = None
) -> Scene:
    """The MVS scene of a run's viewer actions (``result.actions``, or the dictionaries
    ``nimbo-dev run`` prints).

    :param base_dir: folder that relative file paths in the actions are read from (the queued
        paths are absolute; relative ones come from hand-written or copied actions).
    :param title: the document's title.
    """
    translator = _Translator(base_dir)
    translator.run(actions)
    return Scene(translator.document(title), translator.files, translator.problems, translator.spin)


def check_actions(actions: Sequence[Mapping[str, Any]], base_dir: Path | None = None) -> list[ViewerProblem]:
    """What the viewer cannot show of these actions, known without drawing them: colours that are
    not ``#RRGGBB``, representations, selection kinds and themes with no form, molecules that
    cannot be read, and selections that match no atom of a PDB or mmCIF file."""
    return build_scene(actions, base_dir).problems


# -- what the plugin's source shows without running it ------------------------------------------

# Positions of the colour argument of the viewer calls that take one.
_COLOUR_ARGUMENTS = {"setBackgroundColor": 0, "addSphere": 2, "addBox": 3}
_NO_FORM_SELECTIONS = {
    "script": "selection scripts",
    "within_distance": "selection by distance",
    "secondary_structure": "selection by secondary structure",
}


def _literal(node: Any) -> Any:
    """A constant's value, an enumeration member written as ``Enum.MEMBER`` as its name, else ``...``."""
    import ast

    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name):
        return node.attr
    return ...


def _argument(call: Any, keyword: str, position: int | None) -> Any:
    for item in call.keywords:
        if item.arg == keyword:
            return _literal(item.value)
    if position is not None and len(call.args) > position:
        return _literal(call.args[position])
    return ...


def source_warnings(path: str) -> list[tuple[int, str]]:
    """(line, text) of viewer calls in a plugin file whose written-out values the viewer cannot
    draw: a colour that the kit does not turn into ``#RRGGBB`` (``setBackgroundColor("white")``
    queues ``#white``), a representation or a selection kind with no form in the preview."""
    import ast

    try:
        with open(path, "rb") as handle:
            tree = ast.parse(handle.read(), path)
    except (OSError, SyntaxError, ValueError, RecursionError):
        return []
    found: list[tuple[int, str]] = []
    for call in ast.walk(tree):
        if not isinstance(call, ast.Call):
            continue
        func = call.func
        name = func.attr if isinstance(func, ast.Attribute) else func.id if isinstance(func, ast.Name) else ""
        if name in _COLOUR_ARGUMENTS:
            colour = _argument(call, "color", _COLOUR_ARGUMENTS[name])
            if isinstance(colour, str):
                queued = colour if colour.startswith("#") else "#" + colour
                if not valid_colour(queued):
                    found.append(
                        (
                            call.lineno,
                            (
                                f"viewer: {name}({colour!r}) queues {queued!r}, not a colour "
                                f"'#RRGGBB'; the viewer refuses a scene with it and draws nothing"
                            ),
                        )
                    )
        elif name == "MolstarThemeOptions":
            rep = _argument(call, "representation", 0)
            # Written as MolRepresentations.BALL_AND_STICK or as its value "ball-and-stick".
            shown = rep.lower().replace("_", "-") if isinstance(rep, str) else None
            if shown is not None and shown not in REPRESENTATIONS:
                found.append(
                    (
                        call.lineno,
                        (
                            f"viewer: representation {shown!r} has no form in previews and "
                            f"screenshots (nimbo-dev run --preview draws a stand-in)"
                        ),
                    )
                )
        elif name == "MolecularSelection":
            for key, what in _NO_FORM_SELECTIONS.items():
                if _argument(call, key, None) not in (..., None):
                    found.append((call.lineno, f"viewer: {what} have no form in previews and screenshots"))
            kind = _argument(call, "type", None)
            if isinstance(kind, str) and kind not in SELECTION_TYPES:
                found.append(
                    (call.lineno, (f"viewer: selection type {kind!r} has no form in previews and screenshots"))
                )
    return sorted(found)
