"""The viewer module: enumerations, the theme and selection models, and every action over a queueing flow."""

import pydantic

from leakcases import LeakCase
from NimboAPI.molstar import (
    ColorTheme,
    MolecularSelection,
    MolRepresentations,
    MolstarAPI,
    MolstarThemeOptions,
    SelectionLanguage,
    SizeTheme,
)
from samples import QueueingFlow
from strategies import Boom, DictSub, ListSub


class RunningAPI(MolstarAPI):
    """Its own shared instance, with a flow of its own: the tests of MolstarAPI keep theirs."""

    _flow = QueueingFlow()


class IdleAPI(MolstarAPI):
    _flow = None


class BrokenFlowAPI(MolstarAPI):
    _flow = object()


THEME = MolstarThemeOptions(color="uniform", colorParams={"value": 255})
SELECTION = MolecularSelection(type="ligand", chain="B")


def act(method, *args, **kwargs):
    def op(s):
        api = RunningAPI()
        try:
            return getattr(api, method)(*[a(s) if callable(a) else a for a in args], **kwargs)
        finally:
            api._flow.pendingActions.clear()

    return op


def fails(method, *args, api=RunningAPI):
    return lambda s: getattr(api(), method)(*[a(s) if callable(a) else a for a in args])


class Dumps:
    """A selection-like object whose dump raises."""

    def model_dump(self):
        raise Boom("model_dump")


CASES = [
    LeakCase(
        "ColorTheme/SizeTheme/MolRepresentations/SelectionLanguage lookups",
        lambda s: (
            ColorTheme("atom-id"),
            SizeTheme("physical"),
            MolRepresentations("cartoon"),
            SelectionLanguage("vmd"),
            ColorTheme.uniform == "uniform",
            list(SizeTheme),
        ),
    ),
    LeakCase("ColorTheme(unknown)", lambda s: ColorTheme(s.text), raises=ValueError),
    LeakCase(
        "MolstarThemeOptions",
        lambda s: MolstarThemeOptions(
            representation="putty", color=s.text, colorParams=s.mapping, size=SizeTheme.uniform
        ),
    ),
    LeakCase(
        "MolstarThemeOptions(invalid representation)",
        lambda s: MolstarThemeOptions(representation=s.text),
        raises=pydantic.ValidationError,
    ),
    LeakCase("MolstarThemeOptions.model_dump", lambda s: THEME.model_dump()),
    LeakCase(
        "MolecularSelection",
        lambda s: MolecularSelection(
            script=s.text, residue=s.number % 1000, within_distance={"radius": s.real, "target": {}}
        ),
    ),
    LeakCase(
        "MolecularSelection(invalid type)", lambda s: MolecularSelection(type=s.text), raises=pydantic.ValidationError
    ),
    LeakCase(
        "MolecularSelection(residue not a number)",
        lambda s: MolecularSelection(residue=s.obj),
        raises=pydantic.ValidationError,
    ),
    LeakCase("MolstarAPI.addMolecule", act("addMolecule", lambda s: "/data/" + s.text, lambda s: s.other_text, THEME)),
    LeakCase("MolstarAPI.addMolecule(defaults)", act("addMolecule", lambda s: s.text)),
    LeakCase("MolstarAPI.addMolecule(path None)", fails("addMolecule", None), raises=TypeError),
    LeakCase(
        "MolstarAPI.addMolecule(theme not a model)",
        fails("addMolecule", "a.pdb", None, lambda s: s.obj),
        raises=AttributeError,
    ),
    LeakCase(
        "MolstarAPI.addComponent", act("addComponent", lambda s: s.text, lambda s: s.other_text, SELECTION, THEME)
    ),
    LeakCase(
        "MolstarAPI.addComponent(empty label)",
        fails("addComponent", "", lambda s: s.text, SELECTION),
        raises=ValueError,
    ),
    LeakCase(
        "MolstarAPI.addComponent(no selection)",
        fails("addComponent", lambda s: s.text, lambda s: s.text, None),
        raises=ValueError,
    ),
    LeakCase(
        "MolstarAPI.addComponent(selection dump raises)",
        fails("addComponent", lambda s: s.text, lambda s: s.text, Dumps()),
        raises=Boom,
    ),
    LeakCase(
        "MolstarAPI.addComponent(selection truth raises)",
        fails("addComponent", lambda s: s.text, lambda s: s.text, lambda s: s.hostile),
        raises=Boom,
    ),
    LeakCase("MolstarAPI.loadTrajectory", act("loadTrajectory", lambda s: s.text, lambda s: s.other_text, "")),
    LeakCase(
        "MolstarAPI.loadTrajectory(trajectory list)",
        fails("loadTrajectory", "t.pdb", lambda s: s.items),
        raises=TypeError,
    ),
    LeakCase("MolstarAPI.focusResidue", act("focusResidue", lambda s: s.real, lambda s: s.text, "A", 7.9)),
    LeakCase("MolstarAPI.focusResidue(residue text)", fails("focusResidue", lambda s: s.text), raises=TypeError),
    LeakCase("MolstarAPI.focusResidue(residue nan)", fails("focusResidue", float("nan")), raises=ValueError),
    LeakCase(
        "MolstarAPI.addSphere", act("addSphere", lambda s: [s.number, s.real, "3"], lambda s: s.real, "ff0000", 0)
    ),
    LeakCase(
        "MolstarAPI.addSphere(center of two)", fails("addSphere", lambda s: [s.real, s.real], 1), raises=ValueError
    ),
    LeakCase(
        "MolstarAPI.addSphere(coordinate not a number)",
        fails("addSphere", lambda s: [1, 2, s.obj], 1),
        raises=TypeError,
    ),
    LeakCase("MolstarAPI.addSphere(center list subclass)", fails("addSphere", ListSub([1, 2, 3]), 1), raises=TypeError),
    LeakCase("MolstarAPI.addSphere(radius text)", fails("addSphere", [1, 2, 3], lambda s: s.text), raises=TypeError),
    LeakCase("MolstarAPI.addSphere(radius complex)", fails("addSphere", [1, 2, 3], 1j), raises=TypeError),
    LeakCase("MolstarAPI.addSphere(radius infinite)", fails("addSphere", [1, 2, 3], float("inf")), raises=ValueError),
    LeakCase(
        "MolstarAPI.addSphere(coordinate nan)", fails("addSphere", lambda s: [s.real, "nan", 3], 1), raises=ValueError
    ),
    LeakCase(
        "MolstarAPI.addBox(sides infinite)",
        fails("addBox", [1, 2, 3], lambda s: [s.real, float("-inf"), 1]),
        raises=ValueError,
    ),
    LeakCase("MolstarAPI.addBox", act("addBox", lambda s: [s.real, 2, True], lambda s: [s.number, 1.5, 2], 2, "abc")),
    LeakCase("MolstarAPI.addBox(unit)", act("addBox", [0, 0, 0], [])),
    LeakCase("MolstarAPI.addBox(center text)", fails("addBox", lambda s: [1, 2, s.text]), raises=ValueError),
    LeakCase(
        "MolstarAPI.addBox(sides of four)", fails("addBox", [1, 2, 3], lambda s: [1, 2, 3, s.real]), raises=ValueError
    ),
    LeakCase("MolstarAPI.addBox(center str raises)", fails("addBox", lambda s: [s.hostile]), raises=Boom),
    LeakCase("MolstarAPI.setBackgroundColor", act("setBackgroundColor", lambda s: s.text)),
    LeakCase("MolstarAPI.setBackgroundColor(None)", fails("setBackgroundColor", None), raises=TypeError),
    LeakCase("MolstarAPI.setSpin", act("setSpin", lambda s: s.number)),
    LeakCase("MolstarAPI.setSpin(speed dict)", fails("setSpin", lambda s: s.mapping), raises=TypeError),
    LeakCase("MolstarAPI.reset", act("reset")),
    LeakCase("MolstarAPI._emitAction", act("_emitAction", lambda s: s.text, lambda s: {s.other_text: s.obj})),
    LeakCase(
        "MolstarAPI._emitAction(data dict subclass)",
        fails("_emitAction", lambda s: s.text, DictSub()),
        raises=TypeError,
    ),
    LeakCase("MolstarAPI without a running flow", fails("addSphere", [1, 2, 3], 1, api=IdleAPI), raises=Exception),
    LeakCase("MolstarAPI.reset without a running flow", fails("reset", api=IdleAPI), raises=Exception),
    LeakCase("MolstarAPI with a flow lacking savedID", fails("setSpin", 2, api=BrokenFlowAPI), raises=AttributeError),
]

WATCHED = {
    "MolstarAPI": MolstarAPI,
    "ColorTheme.uniform": ColorTheme.uniform,
    "MolRepresentations.CARTOON": MolRepresentations.CARTOON,
    "SelectionLanguage.VMD": SelectionLanguage.VMD,
    "MolecularSelection": MolecularSelection,
    "MolstarThemeOptions": MolstarThemeOptions,
}
