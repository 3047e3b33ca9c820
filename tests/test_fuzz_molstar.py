"""Viewer actions with arbitrary arguments: one whole action queued, or nothing.

Every action checks its arguments and builds its dictionary before it looks
for the running flow, so a call either queues exactly one complete,
JSON-ready action or raises and leaves the queue as it was; without a flow,
the same arguments that would have been queued end in the no-flow error.
"""

from __future__ import annotations

import json

from hypothesis import given
from hypothesis import strategies as st

from NimboAPI.molstar import MolstarAPI
from samples import QueueingFlow
from strategies import outcome, viewer_calls, well_typed_viewer_calls

NO_FLOW = "Could not run the MolstarAPI. No flow is currently running"
ACTION_TYPES = {
    "addMolecule": "addMolecule",
    "addComponent": "addComponent",
    "loadTrajectory": "loadTrajectory",
    "focusResidue": "focus",
    "addSphere": "addSphere",
    "addBox": "addBox",
    "setBackgroundColor": "setBackgroundColor",
    "setSpin": "setSpin",
    "reset": "reset",
}


class Viewer(MolstarAPI):
    """A shared instance of its own, so that MolstarAPI's flow is left to its own tests."""


@given(call=st.one_of(viewer_calls(), well_typed_viewer_calls()))
def test_action_queues_one_complete_action_or_nothing(call):
    method, args, kwargs = call
    flow = Viewer._flow = QueueingFlow("saved-9")
    try:
        check_one_action_or_nothing(flow, method, args, kwargs)
    finally:
        Viewer._flow = None


def check_one_action_or_nothing(flow, method, args, kwargs):
    kind, result = outcome(getattr(Viewer(), method), *args, **kwargs)
    if kind == "raised":
        assert flow.pendingActions == []
        return
    assert result is None
    (action,) = flow.pendingActions
    assert action["savedID"] == "saved-9"
    if method == "_emitAction":
        assert action is args[1]
    else:
        assert list(action) == ["type", "data", "savedID"]
        assert action["type"] == ACTION_TYPES[method]
        json.dumps(action)  # plain data, ready for the front-end

    # The same arguments with no running flow: the flow check comes last.
    Viewer._flow = None
    kind, result = outcome(getattr(Viewer(), method), *args, **kwargs)
    assert kind == "raised" and type(result) is Exception and str(result) == NO_FLOW
