"""NimboAPI.molstar.MolstarAPI: viewer actions queued on the running flow."""

import collections
import logging
import math
import os
from decimal import Decimal

import pytest

from helpers import type_error
from NimboAPI.molstar import MolecularSelection, MolstarAPI, MolstarThemeOptions
from NimboAPI.utils import SingletonMeta

NO_FLOW = "Could not run the MolstarAPI. No flow is currently running"
MISSING = "Missing parameters. Cannot create a molecular component if the label or the selection label is not given."
BAD_CENTER = "Center must be a 3 dimensional list of numbers [x, y, z]. Got value '"
BAD_SIDES = "Sides must be a 3 dimensional list of numbers [a, b, c]. Got value '"
NOT_FINITE = "Argument '{}' must be finite, got {}"


class FakeFlow:
    """What the kit uses of the host's flow: savedID and pendingActions."""

    def __init__(self, savedID="saved-7"):
        self.savedID = savedID
        self.pendingActions = []


@pytest.fixture(autouse=True)
def no_running_flow():
    MolstarAPI._flow = None
    yield
    MolstarAPI._flow = None
    vars(MolstarAPI()).pop("_flow", None)


@pytest.fixture
def flow():
    running = FakeFlow()
    MolstarAPI._flow = running
    return running


def typed(value):
    """`value` with every dict as its (key, value) pairs in order and every
    scalar with its type, so == also checks key order and int/float."""
    if isinstance(value, dict):
        return [(k, typed(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [typed(v) for v in value]
    return (type(value).__name__, value)


THEME = MolstarThemeOptions(color="uniform", colorParams={"value": 255})
LIGAND = MolecularSelection(type="ligand", chain="B")
UNIT_BOX = {"x1": 1.0, "y1": 0, "z1": 0, "x2": 0, "y2": 1.0, "z2": 0, "x3": 0, "y3": 0, "z3": 1.0}


def box_at(x, y, z, **edges):
    return {"x0": x, "y0": y, "z0": z, **UNIT_BOX, **edges}


# method, args, kwargs, logged name, "type", "data"
ACTIONS = [
    pytest.param(
        "addMolecule",
        ["/data/mol/1abc.pdb"],
        {},
        "loadMolecule",
        "addMolecule",
        {"fileName": "1abc.pdb", "molContent": "/data/mol/1abc.pdb", "options": {"label": "1abc.pdb", "theme": None}},
        id="molecule-defaults",
    ),
    pytest.param(
        "addMolecule",
        ["/data/mol/../run/out.cif"],
        {"label": "", "theme": None},
        "loadMolecule",
        "addMolecule",
        {"fileName": "out.cif", "molContent": "/data/run/out.cif", "options": {"label": "out.cif", "theme": None}},
        id="molecule-empty-label",
    ),
    pytest.param(
        "addMolecule",
        ["/data/1abc.pdb", "Receptor", THEME],
        {},
        "loadMolecule",
        "addMolecule",
        {
            "fileName": "1abc.pdb",
            "molContent": "/data/1abc.pdb",
            "options": {"label": "Receptor", "theme": THEME.model_dump()},
        },
        id="molecule-label-theme",
    ),
    pytest.param(
        "addComponent",
        ["Receptor", "Ligand", LIGAND],
        {},
        "addComponent",
        "addComponent",
        {"label": "Receptor", "selectionLabel": "Ligand", "options": {"selection": LIGAND.model_dump(), "theme": None}},
        id="component",
    ),
    pytest.param(
        "addComponent",
        ["Receptor", "Ligand", LIGAND],
        {"theme": THEME},
        "addComponent",
        "addComponent",
        {
            "label": "Receptor",
            "selectionLabel": "Ligand",
            "options": {"selection": LIGAND.model_dump(), "theme": THEME.model_dump()},
        },
        id="component-theme",
    ),
    pytest.param(
        "loadTrajectory",
        ["/md/sys.pdb", "/md/run/../prod.xtc"],
        {},
        "loadTrajectory",
        "loadTrajectory",
        {
            "topology": "/md/sys.pdb",
            "topologyFileName": "sys.pdb",
            "trajectory": "/md/prod.xtc",
            "trajectoryFileName": "prod.xtc",
            "label": "sys.pdb",
        },
        id="trajectory-defaults",
    ),
    pytest.param(
        "loadTrajectory",
        ["/md/sys.pdb", "/md/prod.xtc", "Run 1"],
        {},
        "loadTrajectory",
        "loadTrajectory",
        {
            "topology": "/md/sys.pdb",
            "topologyFileName": "sys.pdb",
            "trajectory": "/md/prod.xtc",
            "trajectoryFileName": "prod.xtc",
            "label": "Run 1",
        },
        id="trajectory-label",
    ),
    pytest.param(
        "focusResidue",
        [12.9],
        {},
        "focusResidue",
        "focus",
        {"residue": 12, "structureLabel": None, "chain": None, "nearRadius": 5},
        id="focus-truncates",
    ),
    pytest.param(
        "focusResidue",
        [40, "Receptor", "A"],
        {"nearRadius": 8.7},
        "focusResidue",
        "focus",
        {"residue": 40, "structureLabel": "Receptor", "chain": "A", "nearRadius": 8},
        id="focus-all",
    ),
    pytest.param(
        "addSphere",
        [[1, 2, "3"], 2],
        {},
        "addSphere",
        "addSphere",
        {"position": {"x": 1.0, "y": 2.0, "z": 3.0}, "radius": 2.0, "color": "#0000FF", "opacity": 1.0},
        id="sphere-numeric-text",
    ),
    pytest.param(
        "addSphere",
        [[0.5, -1, True], 1.5, "ff0000", 0],
        {},
        "addSphere",
        "addSphere",
        {"position": {"x": 0.5, "y": -1.0, "z": 1.0}, "radius": 1.5, "color": "#ff0000", "opacity": 0.0},
        id="sphere-color-prefixed",
    ),
    pytest.param(
        "addSphere",
        [[0, 0, 0], 3],
        {"color": "#00FF00", "opacity": 0.4},
        "addSphere",
        "addSphere",
        {"position": {"x": 0.0, "y": 0.0, "z": 0.0}, "radius": 3.0, "color": "#00FF00", "opacity": 0.4},
        id="sphere-color-kept",
    ),
    pytest.param(
        "addBox",
        [[1, 2, 3]],
        {},
        "addBox",
        "addBox",
        {
            "position": box_at(1.0, 2.0, 3.0),
            "radiusScale": 1.0,
            "radialSegments": 5,
            "color": "#0000FF",
            "opacity": 1.0,
        },
        id="box-unit-none",
    ),
    pytest.param(
        "addBox",
        [[1.5, -2, True], []],
        {},
        "addBox",
        "addBox",
        {
            "position": box_at(1.5, -2.0, 1.0),
            "radiusScale": 1.0,
            "radialSegments": 5,
            "color": "#0000FF",
            "opacity": 1.0,
        },
        id="box-unit-empty",
    ),
    pytest.param(
        "addBox",
        [[0, 0, 0], [2, 3.5, 4]],
        {"lineSize": 2, "color": "abcdef", "opacity": 1},
        "addBox",
        "addBox",
        {
            "position": box_at(0.0, 0.0, 0.0, x1=2.0, y2=3.5, z3=4.0),
            "radiusScale": 2.0,
            "radialSegments": 5,
            "color": "#abcdef",
            "opacity": 1.0,
        },
        id="box-sides",
    ),
    pytest.param(
        "setBackgroundColor",
        ["ffffff"],
        {},
        "setBackgroundColor",
        "setBackgroundColor",
        {"color": "#ffffff"},
        id="background-prefixed",
    ),
    pytest.param(
        "setBackgroundColor",
        ["#000000"],
        {},
        "setBackgroundColor",
        "setBackgroundColor",
        {"color": "#000000"},
        id="background-kept",
    ),
    pytest.param("setSpin", [], {}, "setSpin", "setSpin", {"speed": 1.0}, id="spin-default"),
    pytest.param("setSpin", [0], {}, "setSpin", "setSpin", {"speed": 0.0}, id="spin-stop"),
    pytest.param("reset", [], {}, "reset", "reset", {}, id="reset"),
]


@pytest.mark.parametrize("method, args, kwargs, name, action_type, data", ACTIONS)
def test_action_queues_one_dictionary(flow, nimbo_log, method, args, kwargs, name, action_type, data):
    result = getattr(MolstarAPI(), method)(*args, **kwargs)
    assert result is None
    assert len(flow.pendingActions) == 1
    expected = {"type": action_type, "data": data, "savedID": "saved-7"}
    assert typed(flow.pendingActions[0]) == typed(expected)
    records = [r for r in nimbo_log.records if r.name == "Nimbo"]
    assert [(r.levelno, r.msg, r.args) for r in records] == [(logging.DEBUG, "Mol* action %s", (name,))]


def test_relative_paths_resolve_against_current_directory(flow, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    api = MolstarAPI()
    api.addMolecule(os.path.join("inputs", "lig.sdf"))
    api.loadTrajectory("top.gro", os.path.join("md", "traj.dcd"), "")
    molecule, trajectory = (a["data"] for a in flow.pendingActions)
    assert molecule == {
        "fileName": "lig.sdf",
        "molContent": str(tmp_path / "inputs" / "lig.sdf"),
        "options": {"label": "lig.sdf", "theme": None},
    }
    assert trajectory == {
        "topology": str(tmp_path / "top.gro"),
        "topologyFileName": "top.gro",
        "trajectory": str(tmp_path / "md" / "traj.dcd"),
        "trajectoryFileName": "traj.dcd",
        "label": "top.gro",
    }


def call(method, *args, **kwargs):
    return pytest.param(method, args, kwargs, id=method + repr(args)[:40])


VALID_CALLS = [
    call("addMolecule", "/data/1abc.pdb"),
    call("addComponent", "Receptor", "Ligand", LIGAND),
    call("loadTrajectory", "/md/sys.pdb", "/md/prod.xtc"),
    call("focusResidue", 12),
    call("addSphere", [0, 0, 0], 1),
    call("addBox", [0, 0, 0]),
    call("setBackgroundColor", "#ffffff"),
    call("setSpin"),
    call("reset"),
]


@pytest.mark.parametrize("method, args, kwargs", VALID_CALLS)
def test_without_running_flow_nothing_is_queued(nimbo_log, method, args, kwargs):
    with pytest.raises(Exception) as error:
        getattr(MolstarAPI(), method)(*args, **kwargs)
    assert type(error.value) is Exception and str(error.value) == NO_FLOW
    assert [r.levelno for r in nimbo_log.records if r.name == "Nimbo"] == [logging.DEBUG]


def wrong_type(name, expected, got):
    return TypeError, type_error(name, expected, got)


class Text(str):
    pass


class Vector(list):
    pass


def bad(error, method, *args, **kwargs):
    """A call whose own argument check fails with `error`: (type, exact message or None)."""
    return pytest.param(method, args, kwargs, error, id=method + repr(args)[:40])


BAD_CALLS = [
    bad(wrong_type("filePath", "str", "NoneType"), "addMolecule", None),
    bad(wrong_type("filePath", "str", "Text"), "addMolecule", Text("/a.pdb")),
    bad(wrong_type("label", "str", "int"), "addMolecule", "/a.pdb", label=1),
    bad((AttributeError, None), "addMolecule", "/a.pdb", theme={"color": "uniform"}),
    bad((ValueError, MISSING), "addComponent", "", "Ligand", LIGAND),
    bad((ValueError, MISSING), "addComponent", "Receptor", "", LIGAND),
    bad((ValueError, MISSING), "addComponent", "Receptor", "Ligand", None),
    bad(wrong_type("label", "str", "NoneType"), "addComponent", None, "Ligand", LIGAND),
    bad(wrong_type("selectionLabel", "str", "bytes"), "addComponent", "Receptor", b"Ligand", LIGAND),
    bad(wrong_type("trajectory", "str", "NoneType"), "loadTrajectory", "/md/sys.pdb", None),
    bad(wrong_type("label", "str", "list"), "loadTrajectory", "/md/sys.pdb", "/md/prod.xtc", label=["x"]),
    bad(wrong_type("residue", "int", "str"), "focusResidue", "12"),
    bad(wrong_type("chain", "str", "int"), "focusResidue", 12, chain=1),
    bad(wrong_type("nearRadius", "int", "str"), "focusResidue", 12, nearRadius="5"),
    # A complex number is a number, but none int() or float() can convert.
    bad(wrong_type("residue", "int", "complex"), "focusResidue", 12 + 0j),
    bad(wrong_type("nearRadius", "int", "complex"), "focusResidue", 12, nearRadius=1j),
    bad(wrong_type("radius", "float", "complex"), "addSphere", [1, 2, 3], 1j),
    bad(wrong_type("speed", "float", "complex"), "setSpin", 2 + 0j),
    # The viewer's JSON reader takes no NaN or infinity.
    bad((ValueError, NOT_FINITE.format("residue", "nan")), "focusResidue", math.nan),
    bad((ValueError, NOT_FINITE.format("nearRadius", "inf")), "focusResidue", 12, nearRadius=math.inf),
    bad((ValueError, NOT_FINITE.format("radius", "inf")), "addSphere", [1, 2, 3], math.inf),
    bad((ValueError, NOT_FINITE.format("opacity", "nan")), "addSphere", [1, 2, 3], 1, opacity=math.nan),
    bad((ValueError, NOT_FINITE.format("radius", "-inf")), "addSphere", [1, 2, 3], Decimal("-Infinity")),
    bad((ValueError, NOT_FINITE.format("center", "[1, 'nan', 3]")), "addSphere", [1, "nan", 3], 1),
    bad((ValueError, NOT_FINITE.format("center", "[1, 2, -inf]")), "addBox", [1, 2, -math.inf]),
    bad((ValueError, NOT_FINITE.format("sides", "[nan, 1, 1]")), "addBox", [1, 2, 3], [math.nan, 1, 1]),
    bad((ValueError, NOT_FINITE.format("lineSize", "inf")), "addBox", [1, 2, 3], lineSize=math.inf),
    bad((ValueError, NOT_FINITE.format("opacity", "nan")), "addBox", [1, 2, 3], opacity=math.nan),
    bad((ValueError, NOT_FINITE.format("speed", "nan")), "setSpin", math.nan),
    bad(wrong_type("center", "list", "tuple"), "addSphere", (1, 2, 3), 1),
    bad(wrong_type("center", "list", "Vector"), "addSphere", Vector([1, 2, 3]), 1),
    bad(wrong_type("radius", "float", "str"), "addSphere", [1, 2, 3], "1"),
    bad(wrong_type("color", "str", "int"), "addSphere", [1, 2, 3], 1, color=0x0000FF),
    bad(wrong_type("opacity", "float", "NoneType"), "addSphere", [1, 2, 3], 1, opacity=None),
    bad((ValueError, BAD_CENTER + "[1, 2]'"), "addSphere", [1, 2], 1),
    bad((ValueError, BAD_CENTER + "[1, 2, 3, 4]'"), "addSphere", [1, 2, 3, 4], 1),
    bad((ValueError, "could not convert string to float: 'x'"), "addSphere", [1, 2, "x"], 1),
    bad(
        (TypeError, "float() argument must be a string or a real number, not 'NoneType'"), "addSphere", [1, 2, None], 1
    ),
    bad((ValueError, BAD_CENTER + "[1, 2, '3']'"), "addBox", [1, 2, "3"]),
    bad((ValueError, BAD_CENTER + "[]'"), "addBox", []),
    bad((ValueError, BAD_SIDES + "[1, 2]'"), "addBox", [1, 2, 3], [1, 2]),
    bad((ValueError, BAD_SIDES + "[1, None, 2]'"), "addBox", [1, 2, 3], [1, None, 2]),
    bad(wrong_type("sides", "list", "tuple"), "addBox", [1, 2, 3], (1, 2, 3)),
    bad(wrong_type("lineSize", "float", "str"), "addBox", [1, 2, 3], lineSize="2"),
    bad(wrong_type("color", "str", "list"), "addBox", [1, 2, 3], color=["#fff"]),
    bad(wrong_type("color", "str", "NoneType"), "setBackgroundColor", None),
    bad(wrong_type("speed", "float", "str"), "setSpin", "fast"),
    bad(wrong_type("data", "dict", "list"), "_emitAction", "reset", []),
    bad(wrong_type("action", "str", "int"), "_emitAction", 1, {}),
]


@pytest.mark.parametrize("running", [True, False], ids=["flow", "no-flow"])
@pytest.mark.parametrize("method, args, kwargs, error", BAD_CALLS)
def test_argument_errors_come_first_and_queue_nothing(running, method, args, kwargs, error):
    running_flow = FakeFlow()
    MolstarAPI._flow = running_flow if running else None
    exc_type, message = error
    with pytest.raises(exc_type) as raised:
        getattr(MolstarAPI(), method)(*args, **kwargs)
    assert type(raised.value) is exc_type
    if message is not None:
        assert str(raised.value) == message
    assert running_flow.pendingActions == []


def test_emit_action_adds_saved_id_to_callers_dictionary(flow):
    action = {"type": "custom", "data": {"k": 1}}
    MolstarAPI()._emitAction("custom", action)
    assert flow.pendingActions == [{"type": "custom", "data": {"k": 1}, "savedID": "saved-7"}]
    assert flow.pendingActions[0] is action


def test_saved_id_is_read_when_each_action_is_queued(flow):
    api = MolstarAPI()
    api.reset()
    flow.savedID = None
    api.setSpin(2)
    assert [a["savedID"] for a in flow.pendingActions] == ["saved-7", None]


def test_flow_set_on_the_shared_instance_and_any_appendable_queue():
    running = FakeFlow(savedID=3)
    running.pendingActions = collections.deque()
    MolstarAPI()._flow = running
    MolstarAPI().setBackgroundColor("123456")
    assert list(running.pendingActions) == [{"type": "setBackgroundColor", "data": {"color": "#123456"}, "savedID": 3}]


def test_flow_without_pending_actions_raises_and_leaves_dictionary_alone():
    class Broken:
        savedID = 1

    MolstarAPI._flow = Broken()
    action = {"type": "reset", "data": {}}
    with pytest.raises(AttributeError):
        MolstarAPI()._emitAction("reset", action)
    assert action == {"type": "reset", "data": {}}


def test_list_changed_while_coordinates_convert(flow):
    # float() of a coordinate may run code that empties the list: the error
    # must be Python's, never a read of a freed item.
    class Shrinking:
        def __init__(self, owner):
            self.owner = owner

        def __float__(self):
            self.owner.clear()
            return 1.0

    center = [0, 0, 0]
    center[0] = Shrinking(center)
    with pytest.raises(IndexError):
        MolstarAPI().addSphere(center, 1)
    assert flow.pendingActions == []


def test_singleton_class_is_a_plain_subclassable_class(flow):
    assert type(MolstarAPI) is SingletonMeta
    assert MolstarAPI() is MolstarAPI()
    assert MolstarAPI.__module__ == "NimboAPI.molstar" and MolstarAPI.__bases__ == (object,)
    assert "__init__" not in vars(MolstarAPI) and "_flow" in vars(MolstarAPI)
    assert MolstarAPI.__annotations__ == {"_flow": "Optional[Flow]"}

    class Recording(MolstarAPI):
        def _emitAction(self, action, data):
            self.seen = (action, data)

    recorder = Recording()
    assert recorder is Recording() and recorder is not MolstarAPI()
    recorder.focusResidue(7)
    assert recorder.seen == (
        "focusResidue",
        {"type": "focus", "data": {"residue": 7, "structureLabel": None, "chain": None, "nearRadius": 5}},
    )
    assert flow.pendingActions == []
