"""The life of a block, from declaration to a saved flow and back."""

import json
import os
import shlex

import pytest
from Server.FlowManager import Flow
from Server.RemotesManager import LocalRemote

from NimboAPI.plugins import BlockConnection, PluginBlock, PluginVariable, VariableGroup, VariableTypes


def count_words(block):
    """Writes the message to a file in the run directory on the block's machine and counts its words."""
    settings = block.variables
    run_dir = block.unique_block_dir_remote
    text = " ".join([settings["message"]] * settings["repeat"])
    script = (
        f"mkdir -p {shlex.quote(run_dir)} && cd {shlex.quote(run_dir)} && "
        f"printf '%s\\n' {shlex.quote(text)} > words.txt && wc -w < words.txt"
    )
    words = int(block.remote.command(script).strip())
    block.setOutput("words", words)
    block.setOutput("summary", {"file": os.path.join(run_dir, "words.txt"), "label": block.inputs["label"]})
    block.extraData.setdefault("runs", []).append(run_dir)


def declare():
    return PluginBlock(
        "Count Words",
        "Counts the words of a repeated message",
        action=count_words,
        variables=[
            PluginVariable("message", "Message", "text to repeat", VariableTypes.STRING, "hello"),
            PluginVariable("repeat", "Repeat", "how often", VariableTypes.INTEGER, 1),
        ],
        inputGroups=[
            VariableGroup(
                "main", "Main", "labels", [PluginVariable("label", "Label", "a label", VariableTypes.STRING, "none")]
            )
        ],
        outputs=[
            PluginVariable("words", "Words", "word count", VariableTypes.NUMBER, 0),
            PluginVariable("summary", "Summary", "what was written", VariableTypes.OBJECT),
        ],
        id="Count Words",
        category="Text",
    )


def test_life_of_a_block(tmp_path):
    original = declare()
    assert original.id == "count_words" and original._isOriginal is True

    listed = original._toDict()
    assert len(listed) == 27 and listed["inputs"][0]["id"] == "main" and listed["type"] == "base"
    json.dumps(listed)

    placed = original.copy()
    assert placed._isOriginal is False and placed == original
    connection = {
        "origin": {
            "placedID": 1,
            "blockID": "reader",
            "variableID": "text",
            "variableType": "string",
            "variableAllowedValues": None,
        },
        "destination": {
            "placedID": 2,
            "blockID": "count_words",
            "variableID": "label",
            "variableType": "string",
            "variableAllowedValues": None,
        },
        "isCyclic": False,
        "cycles": 1,
        "currentCycle": 1,
    }
    placed._parseInternalVariables(
        {
            "isPlaced": True,
            "placedID": 2,
            "position": {"x": 140, "y": 80.5},
            "selectedInputGroup": "main",
            "variables": [
                {"id": "message", "value": "two words", "type": "string"},
                {"id": "repeat", "value": 3, "type": "integer"},
            ],
            "variableConnections": [connection],
            "dirty": True,
        }
    )
    assert placed.variables == {"message": "two words", "repeat": 3}
    assert original.variables == {"message": "hello", "repeat": 1}
    placed._updateInputs({"label": "greeting"})

    flow = Flow(path=str(tmp_path / "demo.flow"), blocks=[placed])
    placed.flow = flow
    with pytest.raises(Exception):
        original._setRemote(LocalRemote(str(tmp_path)))
    remote_root = tmp_path / "machine"
    remote_root.mkdir()
    placed._setRemote(LocalRemote(str(remote_root)))
    placed._cleanRun(cleanDirty=True)
    assert (placed.dirty, placed._finishedExecution, placed._variableConnections[0].currentCycle) == (False, False, 0)

    outputs = placed()
    run_dir = placed.unique_block_dir_remote
    assert outputs == {"words": 6, "summary": {"file": os.path.join(run_dir, "words.txt"), "label": "greeting"}}
    assert (
        remote_root / "demo_files" / placed._unique_dir / "words.txt"
    ).read_text() == "two words two words two words\n"
    assert placed.extraData == {"runs": [run_dir]}
    assert original.outputs == {"words": 0, "summary": None} and PluginBlock.extraData == {}

    placed._finishedExecution = True
    saved = placed._minimalEncode()
    text = json.dumps(saved)
    flow.write()
    with open(flow.path, encoding="utf-8") as handle:
        assert json.load(handle)["blocks"] == [json.loads(text)]

    reopened = original.copy()
    reopened._parseInternalVariables(json.loads(text))
    assert reopened._minimalEncode() == saved
    assert reopened.outputs == outputs and reopened.variables == placed.variables
    assert reopened._variableConnections == placed._variableConnections
    assert type(reopened._variableConnections[0]) is BlockConnection
    assert reopened == placed and reopened._placedID == 2 and reopened._position == [140.0, 80.5]
    assert [v.placedID for v in reopened._variables] == [2, 2]
