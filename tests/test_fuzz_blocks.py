"""Saved flows and front-end edits into blocks: properties sharper than "no crash".

The entry points of the block classes are fuzzed with everything else in
tests/test_fuzz.py; these properties follow a block through what the host
does with it: restoring it from a saved entry that may be damaged, saving and
reopening it through JSON text, and applying the front-end's edits.
"""

from __future__ import annotations

import json

from hypothesis import given
from hypothesis import strategies as st

from NimboAPI.plugins import (
    BlockConnection,
    GhostBlock,
    InputBlock,
    NoteBlock,
    PluginConfig,
    VariableGroup,
    VariableList,
)
from samples import placed_copy, sample_block, variable
from strategies import (
    MUTATIONS,
    front_end_values,
    identifiers,
    mutation_points,
    outcome,
    placed_blocks,
    saved_block_entries,
)

# Declared once: each example restores into a fresh copy, as the host does.
ORIGINALS = {
    "block": sample_block(),
    "note": NoteBlock("Note", "A note", "note"),
    "ghost": GhostBlock("Legacy Block-1"),
    "input": InputBlock("Ask", "Asks", variable("text", "x")),
    "config": PluginConfig("Config", "Settings", None, [variable("text"), variable("count", 1, "number")]),
}
# IDs the declared blocks use, so that saved entries often name real variables and outputs.
KNOWN_IDS = (
    st.sampled_from(
        [
            "text",
            "count",
            "grp",
            "rows",
            "custom",
            "out",
            "outgrp",
            "outrows",
            "locked",
            "m1",
            "m2",
            "p1",
            "p2",
            "a",
            "c",
            "g1",
            "g2",
        ]
    )
    | identifiers
)


@given(kind=st.sampled_from(sorted(ORIGINALS)), entry=saved_block_entries(KNOWN_IDS))
def test_restoring_any_saved_entry_ends_in_a_block_or_an_exception(kind, entry):
    block = ORIGINALS[kind].copy()
    kind_, result = outcome(block._parseInternalVariables, entry)
    if kind_ == "raised":
        return
    assert result is None
    # What a restore writes has the shapes the rest of the module relies on.
    assert type(block._position) is list and [type(c) for c in block._position] == [float, float]
    assert block._placedID is None or type(block._placedID) is int
    assert all(type(c) is BlockConnection for c in block._variableConnections + block._variableConnectionsReferences)
    assert all(v.placedID is block._placedID for v in block._getVariables())
    # ... and it can be saved again.
    assert outcome(block._minimalEncode)[0] == "ok"


@given(placed=placed_blocks())
def test_saved_entry_restores_into_a_fresh_copy_with_an_equal_encoding(placed):
    original, block = placed
    text = json.dumps(block._minimalEncode())
    saved = json.loads(text)
    reopened = original.copy()
    reopened._parseInternalVariables(json.loads(text))
    assert reopened._minimalEncode() == saved
    # Reopening is stable: saving the reopened block gives the same text.
    assert json.loads(json.dumps(reopened._minimalEncode())) == saved


PLACED = placed_copy(sample_block())


def _snapshot(variables):
    """Each variable's value (members' values for a group), by identity."""
    out = {}
    for v in variables:
        out[v.id] = [m.value for m in v.variables] if isinstance(v, VariableGroup) else v.value
    return out


def _check_applied(variables, before, values):
    for v in variables:
        old = before[v.id]
        if v.disabled or v.id not in values:
            if isinstance(v, VariableGroup):
                assert [m.value for m in v.variables] == old
            else:
                assert v.value is old
            continue
        new = values[v.id]
        if isinstance(v, VariableGroup):
            if new is not None:
                for m, was in zip(v.variables, old, strict=False):
                    expected = was if m.disabled or m.id not in new else new[m.id]
                    assert m.value is expected
        elif isinstance(v, VariableList):
            assert v.value is None if new is None else (type(v.value) is list and v.value is not new)
        else:
            assert v.value is new


GROUP_IDS = st.sampled_from(["text", "count", "grp", "rows", "custom", "a", "b", "c", "zz"])


@given(
    values=front_end_values(GROUP_IDS),
    target=st.sampled_from(["variables", "inputs"]),
    selected=st.sampled_from(["g1", "g2", "gone"]),
)
def test_front_end_values_apply_to_enabled_variables_only(values, target, selected):
    block = PLACED.copy()
    block.selectedInputGroup = selected
    groups = {gid: g.variables for gid, g in block._inputGroups.items()}
    before = {gid: _snapshot(members) for gid, members in groups.items()}
    before_variables = _snapshot(block._getVariables())
    update = block._updateVariables if target == "variables" else block._updateInputs
    kind, result = outcome(update, values)
    if target == "inputs" and selected == "gone":
        assert kind == "raised" and str(result).startswith("Input group 'gone' not found in block inputs. ")
        assert block.selectedInputGroup == "g1"
        return
    if kind == "raised":
        return
    if target == "variables":
        _check_applied(block._getVariables(), before_variables, values)
        for gid, members in groups.items():
            assert _snapshot(members) == before[gid]
    else:
        for gid, members in groups.items():
            if gid == selected:
                _check_applied(members, before[gid], values)
            else:
                assert _snapshot(members) == before[gid]
        assert _snapshot(block._getVariables()) == before_variables


# ---------------------------------------------------------------------------
# Copying a block whose state changes while it is being copied
# ---------------------------------------------------------------------------


def _copy_with_mutator(where: str):
    """(fresh target, call) for mutation_points: the target is the container the mutator changes."""
    holder: dict = {}

    def fresh():
        block = PLACED.copy()
        holder["block"] = block
        if where == "state":
            return vars(block)
        block.extraData = {"a": [1, [2]], "b": {"c": 3}, "l": [1, [2], {"x": 3}, "y"]}
        return block.extraData["l"] if where == "list" else block.extraData

    def call(mutator, target):
        if where == "list":
            target.insert(1, mutator)
        else:
            target["m"] = mutator
        return holder["block"].copy()

    return fresh, call


@given(where=st.sampled_from(["state", "extraData", "list"]), how=st.sampled_from(MUTATIONS))
def test_block_copy_survives_its_state_changing_during_the_copy(where, how):
    fresh, call = _copy_with_mutator(where)
    for _, (kind, result) in mutation_points(fresh, how, True, call):
        if kind == "ok":
            assert type(result) is type(PLACED) and result._isOriginal is False
        else:
            assert type(result) is RuntimeError, result
