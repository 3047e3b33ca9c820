# Type information for the NimboAPI.molstar extension module.
#
# Written by hand: the names below mirror what importing the module binds, and
# tests/test_stubs.py checks them against the built module in both directions.

import logging as logging
import os as os
import typing as typing
from enum import Enum as Enum
from typing import Any as Any
from typing import Dict as Dict
from typing import List, Protocol
from typing import Literal as Literal
from typing import Optional as Optional
from typing import Union as Union

from pydantic import BaseModel as BaseModel
from pydantic import ConfigDict as ConfigDict
from pydantic import Field as Field

from .utils import SingletonMeta as SingletonMeta

# The host's running flow (Server.FlowManager.Flow, named by the module only
# under TYPE_CHECKING): what the viewer actions use of it.
class _Flow(Protocol):
    savedID: Any
    pendingActions: List[Dict[str, Any]]

class ColorTheme(str, Enum):
    atom_id = "atom-id"
    carbohydrate_symbol = "carbohydrate-symbol"
    cartoon = "cartoon"
    chain_id = "chain-id"
    element_index = "element-index"
    element_symbol = "element-symbol"
    entity_id = "entity-id"
    entity_source = "entity-source"
    external_structure = "external-structure"
    external_volume = "external-volume"
    formal_charge = "formal-charge"
    hydrophobicity = "hydrophobicity"
    illustrative = "illustrative"
    model_index = "model-index"
    molecule_type = "molecule-type"
    occupancy = "occupancy"
    operator_hkl = "operator-hkl"
    operator_name = "operator-name"
    partial_charge = "partial-charge"
    polymer_id = "polymer-id"
    polymer_index = "polymer-index"
    residue_name = "residue-name"
    secondary_structure = "secondary-structure"
    sequence_id = "sequence-id"
    shape_group = "shape-group"
    structure_index = "structure-index"
    trajectory_index = "trajectory-index"
    uncertainty = "uncertainty"
    unit_index = "unit-index"
    uniform = "uniform"
    volume_segment = "volume-segment"
    volume_value = "volume-value"
    default = "default"

class SizeTheme(str, Enum):
    physical = "physical"
    shape_group = "shape-group"
    uncertainty = "uncertainty"
    uniform = "uniform"
    volume_value = "volume-value"
    default = "default"

class MolRepresentations(str, Enum):
    CARTOON = "cartoon"
    BACKBONE = "backbone"
    BALL_AND_STICK = "ball-and-stick"
    CARBOHYDRATE = "carbohydrate"
    ELLIPSOID = "ellipsoid"
    GAUSSIAN_SURFACE = "gaussian-surface"
    GAUSSIAN_VOLUME = "gaussian-volume"
    LABEL = "label"
    LINE = "line"
    MOLECULAR_SURFACE = "molecular-surface"
    ORIENTATION = "orientation"
    PLANE = "plane"
    POINT = "point"
    PUTTY = "putty"
    SPACEFILL = "spacefill"

class MolstarThemeOptions(BaseModel):
    # With use_enum_values, a validated member is stored as its plain value string.
    representation: MolRepresentations = ...
    representationParams: Optional[Dict[str, Any]] = None
    color: Optional[Union[ColorTheme, str]] = None  # any viewer theme name passes
    colorParams: Optional[Dict[str, Any]] = None
    size: Optional[Union[SizeTheme, str]] = None
    sizeParams: Optional[Dict[str, Any]] = None

class SelectionLanguage(str, Enum):
    MOL_SCRIPT = "mol-script"
    VMD = "vmd"
    PYMOL = "pymol"
    JMOL = "jmol"

class MolecularSelection(BaseModel):
    script: Optional[str] = None
    language: Optional[SelectionLanguage] = ...  # SelectionLanguage.VMD
    chain: Optional[str] = None
    auth_chain: Optional[str] = None
    entity: Optional[str] = None
    residue: Optional[int] = None
    auth_residue: Optional[int] = None
    residue_range: Optional[Dict[str, Any]] = None  # {"start": int, "end": int}
    auth_residue_range: Optional[Dict[str, Any]] = None  # {"start": int, "end": int}
    atom_name: Optional[str] = None
    auth_atom_name: Optional[str] = None
    element_symbol: Optional[str] = None
    atom_id: Optional[int] = None
    atom_index: Optional[int] = None
    insertion_code: Optional[str] = None
    chain_and_residue: Optional[Dict[str, Any]] = None  # {"chain": str, "residue": int}
    auth_chain_and_residue: Optional[Dict[str, Any]] = None  # {"auth_chain": str, "auth_residue": int}
    secondary_structure: Optional[Literal["helix", "sheet", "coil"]] = None
    type: Optional[
        Literal[
            "all", "polymer", "protein", "nucleic", "water", "ion", "lipid",
            "branched", "ligand", "non-standard", "coarse",
        ]
    ] = None
    within_distance: Optional[Dict[str, Any]] = None  # {"radius": float, "target": selection dict}

# Every MolstarAPI() call returns the one shared instance.
class MolstarAPI(metaclass=SingletonMeta):
    _flow: Optional[_Flow]  # the running flow, set by the host
    def _emitAction(self, action: str, data: Dict[str, Any]) -> None: ...
    def addMolecule(
        self, filePath: str, label: Optional[str] = None, theme: Optional[MolstarThemeOptions] = None
    ) -> None: ...
    def addComponent(
        self,
        label: str,
        selectionLabel: str,
        selection: MolecularSelection,
        theme: Optional[MolstarThemeOptions] = None,
    ) -> None: ...
    def loadTrajectory(self, topology: str, trajectory: str, label: Optional[str] = None) -> None: ...
    def focusResidue(
        self, residue: int, structureLabel: Optional[str] = None, chain: Optional[str] = None, nearRadius: int = 5
    ) -> None: ...
    # center is [x, y, z], sides [a, b, c], in Angstroms; colours are "#RRGGBB".
    def addSphere(
        self, center: List[float], radius: float, color: Optional[str] = None, opacity: float = 1.0
    ) -> None: ...
    # `center` is the corner the box's edges start from (center to center + sides), not its centre.
    def addBox(
        self,
        center: List[float],
        sides: Optional[List[float]] = None,
        lineSize: float = 1.0,
        color: Optional[str] = None,
        opacity: float = 1.0,
    ) -> None: ...
    def setBackgroundColor(self, color: str) -> None: ...
    def setSpin(self, speed: float = 1.0) -> None: ...
    def reset(self) -> None: ...
