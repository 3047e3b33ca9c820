"""NoteBlock, GhostBlock, PluginConfig and InputBlock."""

from leakcases import LeakCase
from NimboAPI.plugins import GhostBlock, InputBlock, NoteBlock, OutputIDNotFound, PluginBlockTypes, PluginConfig
from samples import sample_group, variable
from strategies import Boom


def note(s):
    return NoteBlock(s.text, s.other_text, s.text).copy()


def ghost(s):
    return GhostBlock("Legacy Block-" + s.text).copy()


def input_block(s, **kwargs):
    return InputBlock(s.text, s.other_text, variable("v", s.obj), **kwargs)


def parses(b, value):
    b.setOutput("parsed", [value])


def input_copy(**kwargs):
    return lambda s: input_block(s, **kwargs).copy()


def restore_note(s):
    s.fixture._parseInternalVariables({"contents": s.text, "placedID": 2, "extraData": s.mapping})


def _fails(b):
    raise Boom(b.id)


def _with(obj, **attributes):
    for name, value in attributes.items():
        setattr(obj, name, value)
    return obj


CASES = [
    LeakCase("NoteBlock", lambda s: NoteBlock(s.text, s.other_text)),
    LeakCase("NoteBlock(id=int)", lambda s: NoteBlock(s.text, s.text, s.number), raises=TypeError),
    LeakCase("NoteBlock()", lambda s: s.fixture(s.obj), setup=note, raises=Exception),
    LeakCase("NoteBlock._toDict", lambda s: s.fixture._toDict(), setup=note),
    LeakCase(
        "NoteBlock._toDict(toDict result not a dict)",
        lambda s: s.fixture._toDict(),
        setup=lambda s: _with(note(s), _minimalEncode=lambda: s.items),
        raises=TypeError,
    ),
    LeakCase("NoteBlock._parseInternalVariables", restore_note, setup=note),
    LeakCase(
        "NoteBlock._parseInternalVariables(without contents)",
        lambda s: s.fixture._parseInternalVariables({}),
        setup=note,
    ),
    LeakCase(
        "NoteBlock._parseInternalVariables(not a dict)",
        lambda s: s.fixture._parseInternalVariables(s.items),
        setup=note,
        raises=TypeError,
    ),
    LeakCase(
        "NoteBlock._parseInternalVariables(damaged)",
        lambda s: s.fixture._parseInternalVariables({"contents": s.obj, "blockLogs": s.number}),
        setup=note,
        raises=TypeError,
    ),
    LeakCase("GhostBlock", lambda s: GhostBlock(s.text)),
    LeakCase("GhostBlock(id=None)", lambda s: GhostBlock(None), raises=TypeError),
    LeakCase("GhostBlock._parseID", lambda s: s.fixture._parseID(s.text), setup=ghost),
    LeakCase("GhostBlock()", lambda s: s.fixture(), setup=ghost, raises=Exception),
    LeakCase("GhostBlock._toDict", lambda s: s.fixture._toDict(), setup=ghost),
    LeakCase(
        "GhostBlock._parseInternalVariables",
        lambda s: s.fixture._parseInternalVariables(
            {
                "outputs": [{"id": "gone", "value": s.obj}],
                "variables": [{"id": "v", "value": s.obj}],
                "error": False,
                "extraData": s.mapping,
            }
        ),
        setup=ghost,
    ),
    LeakCase("PluginConfig", lambda s: PluginConfig(s.text, s.text, s.obj, [variable("v", s.obj), sample_group()])),
    LeakCase("PluginConfig(no variables)", lambda s: PluginConfig(s.text, s.text), raises=Exception),
    LeakCase("PluginConfig(variables=tuple)", lambda s: PluginConfig(s.text, s.text, None, (s.obj,)), raises=TypeError),
    LeakCase(
        "PluginConfig(duplicate IDs)",
        lambda s: PluginConfig(s.text, s.text, None, [variable("v"), variable("v", s.obj)]),
        raises=Exception,
    ),
    LeakCase(
        "PluginConfig._toDict",
        lambda s: s.fixture._toDict(),
        setup=lambda s: PluginConfig(s.text, s.text, None, [variable("v", s.obj)], id=s.text),
    ),
    LeakCase("InputBlock", lambda s: input_block(s)),
    LeakCase(
        "InputBlock(all args)",
        lambda s: input_block(
            s,
            output=variable("parsed"),
            action=parses,
            id=s.text,
            externalURL=s.text,
            category=s.other_text,
            color=s.text,
        ),
    ),
    LeakCase("InputBlock(variable list)", lambda s: InputBlock(s.text, s.text, [variable("v")]), raises=Exception),
    LeakCase("InputBlock(variable raises str)", lambda s: InputBlock(s.text, s.text, s.hostile), raises=Exception),
    LeakCase("InputBlock(color=list)", lambda s: input_block(s, color=s.items), raises=TypeError),
    LeakCase("InputBlock() without action", lambda s: s.fixture(), setup=input_copy()),
    LeakCase(
        "InputBlock() with action",
        lambda s: s.fixture(s.obj, key=s.text),
        setup=input_copy(output=variable("parsed"), action=lambda b, *a, **k: parses(b, (a, k))),
    ),
    LeakCase(
        "InputBlock() output ID differs",
        lambda s: s.fixture(),
        setup=input_copy(output=variable("other")),
        raises=OutputIDNotFound,
    ),
    LeakCase("InputBlock() action raises", lambda s: s.fixture(), setup=input_copy(action=_fails), raises=Boom),
    LeakCase("InputBlock.inputs", lambda s: s.fixture.inputs, setup=input_copy()),
    LeakCase(
        "InputBlock.inputs(variables not a dict)",
        lambda s: s.fixture.inputs,
        setup=lambda s: _with(type("Odd", (InputBlock,), {"variables": s.items})(s.text, s.text, variable("v"))),
        raises=TypeError,
    ),
]


WATCHED = {
    "NoteBlock": NoteBlock,
    "GhostBlock": GhostBlock,
    "PluginConfig": PluginConfig,
    "InputBlock": InputBlock,
    "PluginBlockTypes.INPUT": PluginBlockTypes.INPUT,
}
