"""PluginBlock: construction, accessors, run protocol, copies, dictionary forms, restore; connections."""

import contextlib
import copy
import io

from leakcases import LeakCase
from NimboAPI.plugins import (
    BlockConnection,
    BlockVarPair,
    OutputIDNotFound,
    PluginBlock,
    PluginBlockTypes,
    UniqueVariableIDException,
    VariableGroup,
    VariableTypes,
)
from samples import (
    PlacedFlow,
    RecordingRemote,
    placed_copy,
    sample_block,
    sample_connection,
    sample_group,
    sample_pair,
    variable,
)
from strategies import Boom, ListSub, hostile_class

Undeepcopyable = hostile_class(("__deepcopy__",))


def block(s, **kwargs):
    return PluginBlock(s.text, s.other_text, **kwargs)


def original(s):
    return sample_block()


def placed(s):
    return placed_copy(sample_block())


def placed_with(**attributes):
    def setup(s):
        b = placed(s)
        for name, value in attributes.items():
            setattr(b, name, value(s) if callable(value) else value)
        return b

    return setup


def with_remote(s):
    b = placed(s)
    b._setRemote(RecordingRemote())
    return b


def group_of(id, *members):
    return VariableGroup(id, id, id, list(members))


def nested_group(s):
    outer = group_of("outer", variable("a"))
    outer.variables.append(group_of("inner", variable("b")))
    return block(s, variables=[outer])


def duplicate_in_group(s):
    g = group_of("g1", variable("a"))
    g.variables.append(variable("a"))
    return block(s, inputGroups=[g])


def quiet_call(b, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return b(*args, **kwargs)


def action_with_args(b, *args, **kwargs):
    b.setOutput("out", (args, kwargs))


def failing_action(b):
    raise Boom(b.id)


def saved_entry(s):
    """A saved entry touching every key, with the sentinels as values."""
    return {
        "id": "dock",
        "isPlaced": s.obj,
        "position": {"x": 1, "y": s.real},
        "isRunning": False,
        "error": s.number,
        "blockLogs": s.text,
        "placedID": s.real,
        "finishedExecution": s.obj,
        "outputs": [
            {"id": "out", "value": s.obj},
            {"id": "outgrp", "value": {"o1": s.text}},
            {"id": "outrows", "value": [s.mapping]},
            {"id": "gone", "value": s.text},
        ],
        "variables": [
            {"id": "text", "value": s.obj, "buttonTitle": s.text},
            {"id": "grp", "type": "group", "variables": [{"id": "m1", "value": s.number}, {"id": "zz"}]},
            {"id": "rows", "type": "_list", "value": [{"p1": s.text, "p2": s.obj}]},
            {"id": s.other_text, "value": s.items},
        ],
        "variableConnections": [
            sample_connection()._toDict(),
            {
                "origin": {"placedID": s.real, "blockID": s.text, "variableID": s.other_text},
                "destination": sample_pair()._toDict(),
                "isCyclic": s.obj,
                "cycles": s.real,
            },
        ],
        "variableConnectionsReference": [sample_connection(1)._toDict()],
        "selectedInputGroup": "g2",
        "selectedRemote": s.text,
        "extensionsToOpen": s.items,
        "time": s.real,
        "extraData": s.mapping,
        "dirty": s.obj,
        "category": s.text,
        "color": s.other_text,
    }


def restore(entry):
    return lambda s: s.fixture._parseInternalVariables(entry(s))


def damaged(**changes):
    def entry(s):
        e = {
            "placedID": 1,
            "position": {"x": 1, "y": 2},
            "variables": [{"id": "text", "value": s.obj}],
            "outputs": [{"id": "out", "value": s.text}],
            "category": s.text,
        }
        for key, value in changes.items():
            e[key] = value(s) if callable(value) else value
        return e

    return restore(entry)


def unique_dirs(s):
    b = s.fixture
    b._unique_dir = None
    local = b.unique_block_dir_local
    b._unique_dir = None
    return local, b.unique_block_dir_remote


class StatefulBlock(PluginBlock):
    """A subclass with its own reduce hooks: copies take the reduce path."""

    def __getstate__(self):
        return dict(self.__dict__)

    def __setstate__(self, state):
        self.__dict__.update(state)


def deep_extra(depth):
    def setup(s):
        value = s.obj
        for _ in range(depth):
            value = [value]
        b = placed(s)
        b.extraData = {"deep": value}
        return b

    return setup


def self_referencing(s):
    b = placed(s)
    b.extraData = {"self": b, "again": b, "list": s.items}
    b.extraData["list2"] = [b.extraData, s.obj]
    return b


def origin_not_a_pair(s):
    c = sample_connection()
    c.origin = s.obj
    b = placed(s)
    b._variableConnections = [c]
    return b


class _Plain:
    """An instance of a class without __deepcopy__, which a block copies as."""


def reduce_path_error(memo):
    """The exception a block's __deepcopy__ raises for a memo that is not a dict, as the standard library's copy of an
    object without __deepcopy__ does past the memo lookup (copy._reconstruct with its reduce value).  Where that first
    touches such a memo differs between interpreters: 3.12 and 3.13 look the class up in it while copying the
    arguments (AttributeError: a list has no get); 3.14 and 3.15 copy a class as an atomic value without the memo,
    and storing the new object in it fails (IndexError)."""
    plain = _Plain()
    plain.value = []
    try:
        copy._reconstruct(plain, memo, *plain.__reduce_ex__(4))
    except Exception as error:
        return type(error)
    raise AssertionError(f"the reduce path accepted {memo!r} as its memo")


CASES = [
    # Construction
    LeakCase("PluginBlock(name, description)", lambda s: block(s)),
    LeakCase("PluginBlock(every kind of variable)", original),
    LeakCase("PluginBlock(inputs)", lambda s: block(s, inputs=[variable("a", s.obj), variable("b")], id=s.text)),
    LeakCase(
        "PluginBlock(blockType value, Unicode id)",
        lambda s: block(s, blockType="slurm", id="ÀB Dock-" + s.text, action=s.obj, category=s.text),
    ),
    LeakCase("PluginBlock(name=None)", lambda s: PluginBlock(None, s.text), raises=TypeError),
    LeakCase("PluginBlock(variables=list subclass)", lambda s: block(s, variables=ListSub()), raises=TypeError),
    LeakCase("PluginBlock(color=int)", lambda s: block(s, color=s.number), raises=TypeError),
    LeakCase(
        "PluginBlock(duplicate variable IDs)",
        lambda s: block(s, variables=[variable(s.text), variable(s.text)]),
        raises=UniqueVariableIDException,
    ),
    LeakCase(
        "PluginBlock(duplicate output IDs)",
        lambda s: block(s, outputs=[variable("o", s.obj), variable("o")]),
        raises=UniqueVariableIDException,
    ),
    LeakCase("PluginBlock(duplicate IDs in an input group)", duplicate_in_group, raises=UniqueVariableIDException),
    LeakCase("PluginBlock(nested groups)", nested_group, raises=ValueError),
    LeakCase(
        "PluginBlock(inputs and inputGroups)",
        lambda s: block(s, inputs=[variable("a")], inputGroups=[sample_group()]),
        raises=Exception,
    ),
    LeakCase("PluginBlock(invalid blockType)", lambda s: block(s, blockType=s.text), raises=Exception),
    LeakCase("PluginBlock(blockType raises)", lambda s: block(s, blockType=s.hostile), raises=Boom),
    LeakCase(
        "PluginBlock(variable copy raises)",
        lambda s: block(s, variables=[variable("a", Undeepcopyable())]),
        raises=Boom,
    ),
    LeakCase(
        "PluginBlock(input group without variables)", lambda s: block(s, inputGroups=[s.obj]), raises=AttributeError
    ),
    LeakCase("PluginBlock._parseID", lambda s: s.fixture._parseID("Dock Ligand-2 ÀB ß " + s.text), setup=original),
    LeakCase("PluginBlock._parseID(None)", lambda s: s.fixture._parseID(None), setup=original, raises=TypeError),
    # Accessors
    LeakCase(
        "PluginBlock.variables/inputs/outputs",
        lambda s: (s.fixture.variables, s.fixture.inputs, s.fixture.outputs, s.fixture._getVariables()),
        setup=placed,
    ),
    LeakCase(
        "PluginBlock.inputs(selected group missing)",
        lambda s: _select_missing(s.fixture, s.text).inputs,
        setup=placed,
        raises=Exception,
    ),
    LeakCase(
        "PluginBlock._parseVariablesForBlockAccess",
        lambda s: (
            PluginBlock._parseVariablesForBlockAccess(sample_group()),
            PluginBlock._parseVariablesForBlockAccess(s.fixture),
        ),
        setup=lambda s: variable("v", s.obj),
    ),
    LeakCase(
        "PluginBlock._parseVariablesForBlockAccess(no value)",
        lambda s: PluginBlock._parseVariablesForBlockAccess(s.obj),
        raises=AttributeError,
    ),
    LeakCase(
        "PluginBlock.setOutput(every kind)",
        lambda s: (
            s.fixture.setOutput("out", s.obj),
            s.fixture.setOutput("outgrp", {"o1": s.text}),
            s.fixture.setOutput("outrows", [s.mapping]),
            s.fixture.setOutput("locked", s.obj),
        ),
        setup=placed,
    ),
    LeakCase(
        "PluginBlock.setOutput(unknown ID)",
        lambda s: s.fixture.setOutput(s.text, s.obj),
        setup=placed,
        raises=OutputIDNotFound,
    ),
    LeakCase(
        "PluginBlock.setOutput(id None)", lambda s: s.fixture.setOutput(None, s.obj), setup=placed, raises=TypeError
    ),
    LeakCase(
        "PluginBlock.setOutput(group value not a dict)",
        lambda s: s.fixture.setOutput("outgrp", s.items),
        setup=placed,
        raises=TypeError,
    ),
    # Run protocol
    LeakCase("PluginBlock._cleanRun", lambda s: s.fixture._cleanRun(), setup=placed),
    LeakCase("PluginBlock._cleanRun(flags)", lambda s: s.fixture._cleanRun(s.items, s.obj), setup=placed),
    LeakCase("PluginBlock._cleanRun(flag raises)", lambda s: s.fixture._cleanRun(s.hostile), setup=placed, raises=Boom),
    LeakCase("PluginBlock._setRemote(copy)", lambda s: s.fixture._setRemote(RecordingRemote(s.text)), setup=placed),
    LeakCase(
        "PluginBlock._setRemote(original)",
        lambda s: s.fixture._setRemote(RecordingRemote()),
        setup=original,
        raises=Exception,
    ),
    LeakCase(
        "PluginBlock._setRemote(remote without cd)",
        lambda s: s.fixture._setRemote(s.obj),
        setup=placed,
        raises=AttributeError,
    ),
    LeakCase("PluginBlock()", lambda s: s.fixture(), setup=placed),
    LeakCase(
        "PluginBlock(*args, **kwargs)",
        lambda s: s.fixture(s.obj, s.text, key=s.items),
        setup=placed_with(action=lambda s: action_with_args),
    ),
    LeakCase("PluginBlock() without action", lambda s: quiet_call(s.fixture), setup=placed_with(action=None)),
    LeakCase(
        "PluginBlock() action raises",
        lambda s: s.fixture(),
        setup=placed_with(action=lambda s: failing_action),
        raises=Boom,
    ),
    LeakCase(
        "PluginBlock() action not callable",
        lambda s: s.fixture(s.obj),
        setup=placed_with(action=lambda s: s.obj),
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock ==",
        lambda s: (s.fixture[0] == s.fixture[1], s.fixture[0] != s.fixture[2]),
        setup=lambda s: (placed(s), placed(s), original(s)),
    ),
    LeakCase("PluginBlock == non-block", lambda s: s.fixture == s.obj, setup=placed, raises=AttributeError),
    LeakCase("PluginBlock unique directories", unique_dirs, setup=with_remote),
    LeakCase(
        "PluginBlock unique directory without flow path",
        lambda s: s.fixture.unique_block_dir_local,
        setup=placed_with(flow=lambda s: PlacedFlow("")),
        raises=ValueError,
    ),
    LeakCase(
        "PluginBlock unique remote directory without remote",
        lambda s: s.fixture.unique_block_dir_remote,
        setup=placed,
        raises=AttributeError,
    ),
    # Copies
    LeakCase("PluginBlock.copy(original)", lambda s: s.fixture.copy(), setup=original),
    LeakCase("PluginBlock.copy(placed)", lambda s: s.fixture.copy(), setup=with_remote),
    LeakCase("deepcopy(PluginBlock)", lambda s: copy.deepcopy([s.fixture, s.fixture]), setup=placed),
    LeakCase("PluginBlock.__deepcopy__(memo)", lambda s: s.fixture.__deepcopy__({}), setup=placed),
    LeakCase("PluginBlock.__deepcopy__(None)", lambda s: s.fixture.__deepcopy__(None), setup=placed),
    LeakCase(
        "PluginBlock.__deepcopy__(non-dict memo)",
        lambda s: s.fixture.__deepcopy__(s.items),
        setup=placed,
        raises=reduce_path_error(["memo", object()]),
    ),
    LeakCase("PluginBlock.copy(self references)", lambda s: s.fixture.copy(), setup=self_referencing),
    LeakCase(
        "PluginBlock.copy(reduce hooks)",
        lambda s: s.fixture.copy(),
        setup=lambda s: StatefulBlock(s.text, s.text, variables=[variable("v", s.obj)]).copy(),
    ),
    LeakCase(
        "PluginBlock.copy(instance __deepcopy__)",
        lambda s: s.fixture.copy(),
        setup=placed_with(__deepcopy__=lambda s: lambda memo: s.obj),
    ),
    LeakCase(
        "PluginBlock.copy(value raises)",
        lambda s: s.fixture.copy(),
        setup=placed_with(extraData=lambda s: {"x": [s.obj, Undeepcopyable()]}),
        raises=Boom,
    ),
    LeakCase("PluginBlock.copy(too deep)", lambda s: s.fixture.copy(), setup=deep_extra(1010), raises=RecursionError),
    # Dictionary forms
    LeakCase("PluginBlock._minimalEncode", lambda s: s.fixture._minimalEncode(), setup=placed),
    LeakCase(
        "PluginBlock._minimalEncode(unknown remote repaired)",
        lambda s: (setattr(s.fixture, "selectedRemote", s.text), s.fixture._minimalEncode()),
        setup=placed,
    ),
    LeakCase(
        "PluginBlock._minimalEncode(position None)",
        lambda s: s.fixture._minimalEncode(),
        setup=placed_with(_position=None),
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._minimalEncode(connection end not a pair)",
        lambda s: s.fixture._minimalEncode(),
        setup=origin_not_a_pair,
        raises=AttributeError,
    ),
    LeakCase("PluginBlock._toDict", lambda s: s.fixture._toDict(), setup=placed),
    LeakCase(
        "PluginBlock._toDict(input groups not a dict)",
        lambda s: s.fixture._toDict(),
        setup=placed_with(_inputGroups=lambda s: s.items),
        raises=TypeError,
    ),
    # The JSON encoder with an indent is pure Python: a small block keeps these quick.
    LeakCase(
        "str(PluginBlock)",
        lambda s: str(s.fixture),
        setup=lambda s: block(s, variables=[variable("v", s.text)], outputs=[sample_group()]).copy(),
    ),
    LeakCase(
        "str(PluginBlock) not JSON",
        lambda s: str(s.fixture),
        setup=lambda s: block(s, variables=[variable("v", s.obj)]).copy(),
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._variablesToDict",
        lambda s: (
            s.fixture._variablesToDict(s.fixture._outputs),
            s.fixture._variablesToDict(s.fixture._variables, s.obj),
        ),
        setup=placed,
    ),
    LeakCase(
        "PluginBlock._variablesToDict(list subclass)",
        lambda s: s.fixture._variablesToDict(ListSub()),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._variablesToDict(not variables)",
        lambda s: s.fixture._variablesToDict([s.obj]),
        setup=placed,
        raises=AttributeError,
    ),
    LeakCase(
        "PluginBlock._inputGroupsToDict", lambda s: s.fixture._inputGroupsToDict(s.fixture._inputGroups), setup=placed
    ),
    LeakCase(
        "PluginBlock._inputGroupsToDict(list)",
        lambda s: s.fixture._inputGroupsToDict(s.items),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._connectionsToDict",
        lambda s: (s.fixture._connectionsToDict(), s.fixture._connectionsToDict(s.obj)),
        setup=placed,
    ),
    # Restore
    LeakCase("PluginBlock._parseInternalVariables(every key)", restore(saved_entry), setup=placed),
    LeakCase("PluginBlock._parseInternalVariables(empty)", restore(lambda s: {}), setup=placed),
    LeakCase(
        "PluginBlock._parseInternalVariables(group output)",
        restore(
            lambda s: {
                "outputs": [
                    {
                        "id": "outgrp",
                        "type": "group",
                        "value": s.obj,
                        "variables": [{"id": "o1", "value": s.text}, {"id": s.other_text}],
                    }
                ]
            }
        ),
        setup=placed,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(own encoding)",
        lambda s: s.fixture._parseInternalVariables(s.fixture._minimalEncode()),
        setup=placed,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(not a dict)",
        lambda s: s.fixture._parseInternalVariables(s.items),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(blockLogs int)",
        damaged(blockLogs=lambda s: s.number),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(placedID text)",
        damaged(placedID=lambda s: s.text),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(selectedRemote list)",
        damaged(selectedRemote=lambda s: s.items),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(position None)",
        damaged(position=None),
        setup=placed,
        raises=AttributeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(position list)",
        damaged(position=lambda s: s.items),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(position x text)",
        damaged(position=lambda s: {"x": s.text}),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(extensions dict)",
        damaged(extensionsToOpen=lambda s: s.mapping),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(connections None)",
        damaged(variableConnections=None),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(connection without destination)",
        damaged(variableConnectionsReference=lambda s: [{"origin": sample_pair()._toDict(), "isCyclic": s.obj}]),
        setup=placed,
        raises=Exception,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(connection not a dict)",
        damaged(variableConnections=lambda s: [s.obj]),
        setup=placed,
        raises=AttributeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(pair without blockID)",
        damaged(variableConnections=lambda s: [{"origin": {"placedID": 1, "variableID": s.text}, "destination": {}}]),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(cycles text)",
        damaged(variableConnections=lambda s: [dict(sample_connection()._toDict(), cycles=s.text)]),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(variable without id)",
        damaged(variables=lambda s: [{"value": s.obj}]),
        setup=placed,
        raises=Exception,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(variable entry not a dict)",
        damaged(variables=lambda s: [s.text]),
        setup=placed,
        raises=AttributeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(group value not a dict)",
        damaged(variables=lambda s: [{"id": "grp", "value": s.items}]),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(unhashable member id)",
        damaged(variables=lambda s: [{"id": "grp", "type": "group", "variables": [{"id": s.items}]}]),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(output without value)",
        damaged(outputs=lambda s: [{"id": "out"}]),
        setup=placed,
        raises=KeyError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(output raises)",
        damaged(outputs=lambda s: [{"id": "outrows", "value": s.mapping}]),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._parseInternalVariables(value truth raises)",
        damaged(isPlaced=lambda s: s.hostile),
        setup=placed,
        raises=Boom,
    ),
    LeakCase(
        "PluginBlock._updateVariables",
        lambda s: s.fixture._updateVariables(
            {"text": s.obj, "count": s.obj, "grp": {"m1": s.text}, "rows": [s.mapping], s.text: s.number}
        ),
        setup=placed,
    ),
    LeakCase(
        "PluginBlock._updateVariables(list)",
        lambda s: s.fixture._updateVariables(s.items),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase(
        "PluginBlock._updateVariables(group value not a dict)",
        lambda s: s.fixture._updateVariables({"grp": s.items}),
        setup=placed,
        raises=TypeError,
    ),
    LeakCase("PluginBlock._updateInputs", lambda s: s.fixture._updateInputs({"a": s.obj, "c": s.text}), setup=placed),
    LeakCase(
        "PluginBlock._updateInputs(selected group missing)",
        lambda s: _select_missing(s.fixture, s.text)._updateInputs({"a": s.obj}),
        setup=placed,
        raises=Exception,
    ),
    LeakCase(
        "PluginBlock._updateInputs(None)", lambda s: s.fixture._updateInputs(None), setup=placed, raises=TypeError
    ),
    # Connections
    LeakCase("BlockVarPair", lambda s: BlockVarPair(s.real, s.text, s.other_text, "file", s.items)),
    LeakCase("BlockVarPair(no type)", lambda s: BlockVarPair(s.number, s.text, s.other_text)),
    LeakCase("BlockVarPair(placedID text)", lambda s: BlockVarPair(s.text, s.text, s.text), raises=TypeError),
    LeakCase("BlockVarPair(blockID None)", lambda s: BlockVarPair(1, None, s.text), raises=TypeError),
    LeakCase(
        "BlockVarPair(allowed values tuple)",
        lambda s: BlockVarPair(1, s.text, s.text, None, (s.obj,)),
        raises=TypeError,
    ),
    LeakCase(
        "BlockVarPair._toDict/str",
        lambda s: (s.fixture._toDict(), str(s.fixture)),
        setup=lambda s: BlockVarPair(1, s.text, s.other_text, None, [s.text]),
    ),
    LeakCase(
        "str(BlockVarPair) not JSON",
        lambda s: str(s.fixture),
        setup=lambda s: BlockVarPair(1, s.text, s.text, None, [s.obj]),
        raises=TypeError,
    ),
    LeakCase("BlockConnection", lambda s: BlockConnection(s.obj, s.mapping, s.number, s.real, True)),
    LeakCase("BlockConnection(cycles text)", lambda s: BlockConnection(s.obj, s.obj, True, s.text), raises=TypeError),
    LeakCase("BlockConnection(isCyclic raises)", lambda s: BlockConnection(s.obj, s.obj, s.hostile), raises=Boom),
    LeakCase(
        "BlockConnection._toDict/str",
        lambda s: (s.fixture._toDict(), str(s.fixture)),
        setup=lambda s: sample_connection(),
    ),
    LeakCase(
        "BlockConnection._toDict(ends not pairs)",
        lambda s: s.fixture._toDict(),
        setup=lambda s: BlockConnection(s.obj, s.obj, False),
        raises=AttributeError,
    ),
    LeakCase(
        "BlockConnection ==",
        lambda s: (
            s.fixture == sample_connection(),
            s.fixture != sample_connection(5),
            s.fixture == s.obj,
            s.obj != s.fixture,
        ),
        setup=lambda s: sample_connection(),
    ),
]


def _select_missing(b, group_id):
    b.selectedInputGroup = group_id
    return b


WATCHED = {
    "PluginBlock": PluginBlock,
    "BlockVarPair": BlockVarPair,
    "BlockConnection": BlockConnection,
    "OutputIDNotFound": OutputIDNotFound,
    "PluginBlockTypes.BASE": PluginBlockTypes.BASE,
    "VariableTypes.ANY": VariableTypes.ANY,
    "VariableTypes._GROUP": VariableTypes._GROUP,
}
