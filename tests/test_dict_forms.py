"""Every dictionary form, byte for byte, against forms recorded from a known-good build.

The host stores minimal block dictionaries in flow files and the front-end reads the full
ones; a change in key order, in a value's type (a VariableTypes member where a plain str
was written, an int where a float was) or in which object a value comes from breaks
saved flows or the front-end without any other test noticing.  Each form is recorded
with the exact type of every value that is not a plain JSON value.

Regenerate the record only for an intended change of a form:
    .venv/bin/python tests/test_dict_forms.py
"""

import json
import pathlib
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

if __name__ == "__main__":
    from NimboAPI.devhost import host

    host.install()
    sys.path.insert(0, str(pathlib.Path(__file__).parent))

from App import AppDelegate

from NimboAPI.plugins import (
    GhostBlock,
    InputBlock,
    NoteBlock,
    PluginBlock,
    PluginConfig,
    PluginVariable,
    SlurmBlock,
    SlurmJob,
    Status,
    VariableGroup,
    VariableList,
    VariableTypes,
)
from samples import placed_copy, sample_block, variable
from slurm_fakes import recording_file

RECORD = pathlib.Path(__file__).parent / "fixtures" / "dict_forms.json"


def typed(value):
    """A JSON-able rendering that keeps key order and names every non-JSON type."""
    t = type(value)
    if t is dict:
        return {"dict": [[typed(k), typed(v)] for k, v in value.items()]}
    if t is list:
        return {"list": [typed(v) for v in value]}
    if value is None or t in (str, int, float, bool):
        return value
    if t is tuple:
        return {"tuple": [typed(v) for v in value]}
    return {t.__qualname__: str(value)}


class OwnForm(PluginVariable):
    """A variable whose own toDict the blocks must call."""

    def toDict(self, minimal=False):
        d = super().toDict(minimal)
        d["own"] = "minimal" if minimal else "full"
        return d


class ExtraBlock(PluginBlock):
    """A block whose own _minimalEncode the full form must start from."""

    def _minimalEncode(self):
        d = super()._minimalEncode()
        d["extra"] = [1, 2.5, None]
        return d


def odd_values_block():
    """Types given as plain texts, a None value falling back to the default, class values."""
    v = PluginVariable("plain", "Plain", "d", "string", "x", allowedValues=["x", VariableTypes.FILE])
    v.value = None
    numbers = PluginVariable("nums", "Nums", "d", VariableTypes.NUMBER_LIST, allowedValues=[1, 2.5])
    listed = PluginVariable("kinds", "Kinds", "d", VariableTypes.LIST, allowedValues=[VariableTypes.STRING])
    odd = PluginVariable("odd", "Odd", "d", VariableTypes.STRING, 1)
    odd.type = 7  # not a text: written as str(7)
    custom_title = variable("titled")
    block = ExtraBlock(
        "Odd Values",
        "d",
        variables=[v, numbers, listed, odd, OwnForm("own", "Own", "d", VariableTypes.BOOLEAN, True)],
        outputs=[OwnForm("own_out", "Own", "d", "number", 0), custom_title],
        blockType="action",
        color="#123",
        id="odd",
    )
    block.rawBlock = {"name": "raw", "code": "print(1)"}
    block.isCustom = True
    return block


def slurm_jobs():
    jobs = [
        SlurmJob(JobId="41", JobState=Status.PENDING),
        SlurmJob(
            job_id="42",
            state="COMPLETED",
            submit_time=1700000000,
            start_time=1700000060.5,
            end_time=1700000120,
            exit_code="0:0",
            job_name="run",
        ),
    ]
    for name in (
        "s2_scontrol_running",
        "s2_scontrol_pending_held",
        "s3_scontrol_array_task1_running",
        "s4_scontrol_failed",
        "s4_scontrol_timeout",
        "s5_scontrol_array_cancelled",
    ):
        text = pathlib.Path(recording_file(name)).read_text()
        job = SlurmJob.parseScontrolToSlurmJob(text)
        # Times read from text are local times; the record keeps them as naive datetimes,
        # whose timestamps depend on the zone the test runs in.  Fixed ones keep the
        # record independent of it.
        for field in ("submit_time", "start_time", "end_time"):
            if getattr(job, field) is not None:
                setattr(job, field, None)
        jobs.append(job)
    return jobs


def slurm_block():
    block = SlurmBlock(
        "Cluster Run",
        "Runs a script",
        None,
        None,
        variables=[variable("script", "run.sh")],
        outputs=[variable("log")],
        id="cluster_run",
    )
    placed = block.copy()
    placed._parseInternalVariables({"placedID": 3, "jobs": [j.toDict() for j in slurm_jobs()[:2]], "status": "RUNNING"})
    return block, placed


def forms():
    """(label, form) for a representative set of objects, in a fixed order."""
    declared = sample_block()
    placed = placed_copy(declared)
    note = NoteBlock("My Note", "A note", id="note")
    note_placed = note.copy()
    note_placed._parseInternalVariables({"placedID": 2, "contents": "# Title"})
    ghost = GhostBlock("Legacy Block-1")
    config = PluginConfig(
        "Settings",
        "d",
        None,
        [variable("key", "x"), VariableGroup("grp", "G", "g", [variable("inner", 2, VariableTypes.NUMBER)])],
        id="cfg",
    )
    entry = InputBlock("Input", "d", variable("v", 5, VariableTypes.NUMBER), id="in")
    odd = odd_values_block()
    odd_placed = odd.copy()
    odd_placed._parseInternalVariables(
        {"placedID": 9, "variables": [{"id": "plain", "value": "y"}], "outputs": [{"id": "own_out", "value": 4}]}
    )
    slurm, slurm_placed = slurm_block()
    blocks = [
        ("declared", declared),
        ("placed", placed),
        ("note", note),
        ("note placed", note_placed),
        ("ghost", ghost),
        ("config", config),
        ("input", entry),
        ("odd", odd),
        ("odd placed", odd_placed),
        ("slurm", slurm),
        ("slurm placed", slurm_placed),
    ]
    out = []
    for label, block in blocks:
        out.append((f"{label} _minimalEncode", block._minimalEncode()))
        out.append((f"{label} _toDict", block._toDict()))
    for label, block in blocks[:2]:
        out.append((f"{label} str", str(block)))
    for label, block in blocks[:2] + blocks[7:9]:
        for v in block._variables + block._outputs + [g for g in block._inputGroups.values()]:
            out.append((f"{label} {v.id} toDict", v.toDict()))
            out.append((f"{label} {v.id} toDict minimal", v.toDict(minimal=True)))
        out.append((f"{label} _variablesToDict", block._variablesToDict(block._variables)))
        out.append((f"{label} _inputGroupsToDict", block._inputGroupsToDict(block._inputGroups)))
        out.append((f"{label} _connectionsToDict", [block._connectionsToDict(), block._connectionsToDict(True)]))
    for i, job in enumerate(slurm_jobs()):
        out.append((f"job {i} toDict", job.toDict()))
    lists = VariableList(
        "rows",
        "Rows",
        "r",
        [variable("p1"), variable("p2", 0, VariableTypes.NUMBER)],
        defaultValue=[{"p1": "a", "p2": 0}],
    )
    out.append(("list toDict", lists.toDict()))
    return out


def rendered():
    return [[label, typed(form)] for label, form in forms()]


@pytest.fixture(autouse=True)
def pristine_class_values(monkeypatch):
    """Class values as declared: other tests write through them into the shared objects."""
    for name, value in [
        ("_position", [0, 0]),
        ("_variableConnections", []),
        ("_variableConnectionsReferences", []),
        ("_extensionsToOpen", []),
        ("extraData", {}),
        ("config", {}),
    ]:
        monkeypatch.setattr(PluginBlock, name, value)


def test_every_form_matches_the_record():
    recorded = json.loads(RECORD.read_text())
    now = rendered()
    assert [label for label, _ in now] == [label for label, _ in recorded]
    for (label, form), (_, expected) in zip(now, recorded, strict=True):
        assert json.dumps(form) == json.dumps(expected), label


def test_values_are_the_objects_held():
    """The forms put in the objects themselves where they do (no copies)."""
    block = placed_copy(sample_block())
    d = block._toDict()
    assert d["extraData"] is block.extraData and d["extensionsToOpen"] is block._extensionsToOpen
    rows = block._variables[3]
    assert rows.toDict()["value"] is rows.value
    plain = block._variables[0]
    plain.allowedValues = ["a"]
    assert plain.toDict()["allowedValues"] is plain.allowedValues


class OwnGroup(VariableGroup):
    def toDict(self, minimal=False):
        return {"group": self.id, "minimal": minimal}


class OwnList(VariableList):
    def toDict(self, minimal=False):
        return {"list": self.id, "minimal": minimal}


def marked(original):
    """A replacement toDict that marks the forms it made."""

    def toDict(self, minimal=False):
        d = original(self, minimal)
        d["marked"] = True
        return d

    return toDict


@pytest.mark.parametrize("cls", [PluginVariable, VariableGroup, VariableList])
def test_a_patched_class_method_makes_the_forms(monkeypatch, cls):
    block = sample_block()
    monkeypatch.setattr(cls, "toDict", marked(cls.toDict))
    for d in (block._toDict(), block._minimalEncode()):
        kinds = [v for v in block._variables + block._outputs if type(v) is cls]
        forms = [f for f in d["variables"] + d["outputs"] if f.get("marked")]
        assert len(forms) == len(kinds) > 0


def test_subclasses_make_their_own_forms_everywhere():
    members = [variable("a")]
    group, rows = OwnGroup("g", "G", "g", members), OwnList("l", "L", "l", members)
    block = PluginBlock(
        "B",
        "d",
        variables=[group, rows],
        inputGroups=[OwnGroup("in", "In", "i", members)],
        outputs=[OwnGroup("og", "O", "o", members)],
        id="b",
    )
    d = block._toDict()
    assert d["variables"] == [{"group": "g", "minimal": False}, {"list": "l", "minimal": False}]
    assert d["inputs"] == [{"group": "in", "minimal": False}] and d["outputs"] == [{"group": "og", "minimal": False}]
    assert block._minimalEncode()["variables"] == [{"group": "g", "minimal": True}, {"list": "l", "minimal": True}]
    # A member of a group made by the module is asked for its own form too, with the flag as given.
    plain = VariableGroup("p", "P", "p", [OwnForm("o", "O", "d", "string")])
    assert plain.toDict("yes")["variables"][0]["own"] == "minimal"


def test_a_replaced_type_text_is_what_the_forms_write(monkeypatch):
    v = variable("v", type=VariableTypes.FILE)
    assert v.toDict()["type"] == "file" and type(v.toDict()["type"]) is str
    monkeypatch.setattr(VariableTypes, "__str__", lambda self: "kind:" + self.value)
    assert v.toDict()["type"] == "kind:file" and v.toDict(True)["type"] == "kind:file"


def test_a_host_module_blocked_in_sys_modules_is_an_import_error(monkeypatch):
    block = sample_block()
    monkeypatch.setitem(sys.modules, "App", None)
    with pytest.raises(ImportError):
        block._minimalEncode()


def test_an_instance_minimal_form_is_where_the_full_form_starts():
    block = sample_block()
    block._minimalEncode = lambda: {"id": "mine", "variables": None, "outputs": None}
    d = block._toDict()
    assert list(d)[:3] == ["id", "variables", "outputs"] and d["id"] == "mine"
    assert d["variables"] == block._variablesToDict(block._variables)


# Texts a JSON document can hold (no lone surrogates), and the times the record accepts.
_texts = st.text(st.characters(exclude_categories=("Cs",)), max_size=12)
_times = st.one_of(
    st.none(),
    st.integers(0, 2**31),
    st.floats(0, 2e9, allow_nan=False),
    st.sampled_from(["Unknown", "N/A", "2024-05-01T10:20:30", "2024-05-01T10:20:30.250000"]),
)


@given(
    job_id=_texts,
    state=st.one_of(st.sampled_from(list(Status)), _texts),
    texts=st.dictionaries(
        st.sampled_from(
            [
                "JobName",
                "UserId",
                "ExitCode",
                "NodeList",
                "RunTime",
                "WorkDir",
                "Command",
                "StdOut",
                "StdOutContent",
                "SubmissionScript",
            ]
        ),
        st.one_of(st.none(), _texts),
    ),
    submit=st.one_of(st.none(), st.integers(0, 2**31), st.floats(0, 2e9, allow_nan=False)),
    start=_times,
    end=_times,
)
def test_the_stored_job_is_its_json_text_read_back(job_id, state, texts, submit, start, end):
    """toDict() is exactly what the record's JSON text reads back as: same keys, order and value types."""
    job = SlurmJob(JobId=job_id, JobState=state, SubmitTime=submit, StartTime=start, EndTime=end, **texts)
    stored = job.toDict()
    expected = json.loads(job.model_dump_json(by_alias=True))
    assert json.dumps(typed(stored)) == json.dumps(typed(expected))
    assert SlurmJob(**stored).toDict() == stored


if __name__ == "__main__":
    AppDelegate().flowAppSupportDir = None
    # One form per line, so that a changed form shows as one changed line.
    RECORD.write_text("[\n" + ",\n".join(json.dumps(entry) for entry in rendered()) + "\n]\n")
    print(f"wrote {RECORD}")
