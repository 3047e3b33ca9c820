"""The dictionary forms read attributes as getattr does, whatever the classes become.

The forms read a variable's or a block's attributes from its instance dictionary, and keep
per class what they learnt about it (no data descriptor under the names, the class-level
defaults, which toDict the class holds, whether a job record keeps pydantic's model_dump)
until the class or a base changes.  Every case
here first makes the forms once, so that the class is known, then changes the class or
the instance, and expects the form plain attribute access gives.  The last test runs this
file again with nothing kept between calls (the path of interpreters without class
watchers).
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from NimboAPI.plugins import PluginBlock, PluginVariable, SlurmJob, VariableGroup, VariableList, VariableTypes
from samples import VARIABLE_FORM_KEYS, placed_copy, sample_block, variable

# Beyond id, value and type, which plain_form reads on its own, as the minimal form holds them.
FULL_KEYS = tuple(key for key in VARIABLE_FORM_KEYS if key not in ("id", "value", "type"))


def plain_form(v, minimal=False):
    """What a variable's form holds, read with plain attribute access."""
    value = v.value
    t = v.type
    d = {"id": v.id, "value": v.defaultValue if value is None else value, "type": t if type(t) is str else str(t)}
    if not minimal:
        d.update((key, getattr(v, key)) for key in FULL_KEYS)
    return d


def both_forms(v):
    return v.toDict(), v.toDict(True)


def expect_plain(v, block=None):
    assert both_forms(v) == (plain_form(v), plain_form(v, True))
    if block is not None:
        forms = block._toDict()["variables"]
        assert plain_form(v) in forms


@pytest.fixture
def known():
    """A variable and its block whose classes the forms have already met."""
    v = variable("v", "x", placeholder="p")
    block = PluginBlock("B", "d", variables=[v], id="b")
    v = block._variables[0]
    block._toDict()
    block._minimalEncode()
    both_forms(v)
    return v, block


def name_property(monkeypatch, v):
    monkeypatch.setattr(PluginVariable, "name", property(lambda self: "from the property"), raising=False)


def description_property_with_setter(monkeypatch, v):
    monkeypatch.setattr(
        PluginVariable, "description", property(lambda self: "described", lambda self, value: None), raising=False
    )


def class_default_after_delete(monkeypatch, v):
    del v.showInCanvas
    monkeypatch.setattr(PluginVariable, "showInCanvas", "changed class default")


def id_class_default(monkeypatch, v):
    del v.id


def getattr_hook(monkeypatch, v):
    del v.placeholder
    monkeypatch.setattr(PluginVariable, "__getattr__", lambda self, name: f"hooked {name}", raising=False)


def getattribute_hook(monkeypatch, v):
    original = PluginVariable.__getattribute__

    def read(self, name):
        return "intercepted" if name == "category" else original(self, name)

    monkeypatch.setattr(PluginVariable, "__getattribute__", read, raising=False)


def subclass_with_property(monkeypatch, v):
    class Named(PluginVariable):
        name = property(lambda self: "subclass property")

    v.__class__ = Named


def subclass_with_getattr(monkeypatch, v):
    class Fallback(PluginVariable):
        def __getattr__(self, name):
            return f"fallback {name}"

    del v.disabled
    v.__class__ = Fallback


def base_of_base_changes(monkeypatch, v):
    # The change is on `object`'s side of the MRO of a subclass met before.
    class Mid(PluginVariable):
        pass

    v.__class__ = Mid
    v.toDict()
    monkeypatch.setattr(PluginVariable, "required", property(lambda self: "required by the base"), raising=False)


def descriptor_class_becomes_data_descriptor(monkeypatch, v):
    class Plain:
        pass

    class WithDefault(PluginVariable):
        placeholder = Plain()

    del v.placeholder
    v.__class__ = WithDefault
    v.toDict()
    monkeypatch.setattr(Plain, "__get__", lambda self, obj, owner=None: "descriptor now", raising=False)
    monkeypatch.setattr(Plain, "__set__", lambda self, obj, value: None, raising=False)


def equal_key_of_its_own(monkeypatch, v):
    del v.name
    v.__dict__["".join(["na", "me"])] = "joined key"


def many_attributes(monkeypatch, v):
    for i in range(100):
        setattr(v, f"extra{i}", i)
    v.value = "after many"


def other_attribute_order(monkeypatch, v):
    state = dict(reversed(list(vars(v).items())))
    v.__dict__.clear()
    v.__dict__.update(state)
    v.name = "reordered"


@pytest.mark.parametrize(
    "change",
    [
        name_property,
        description_property_with_setter,
        class_default_after_delete,
        id_class_default,
        getattr_hook,
        getattribute_hook,
        subclass_with_property,
        subclass_with_getattr,
        base_of_base_changes,
        descriptor_class_becomes_data_descriptor,
        equal_key_of_its_own,
        many_attributes,
        other_attribute_order,
    ],
)
def test_a_change_after_first_use_reads_as_getattr(known, monkeypatch, change):
    v, block = known
    change(monkeypatch, v)
    expect_plain(v, block)


def test_a_subclass_instance_in_a_container_reads_its_own_property(known, monkeypatch):
    class Titled(PluginVariable):
        name = property(lambda self: "titled")

    group = VariableGroup("g", "G", "g", [variable("a"), variable("b")])
    group.toDict()
    member = group.variables[1]
    member.__class__ = Titled
    assert group.toDict()["variables"][1] == plain_form(member)


def test_an_instance_toDict_is_called(known):
    v, block = known
    v.toDict = lambda minimal=False: {"own": minimal}
    assert block._toDict()["variables"] == [{"own": False}]
    assert block._minimalEncode()["variables"] == [{"own": True}]


@pytest.mark.parametrize("cls", [PluginVariable, VariableGroup, VariableList])
def test_a_class_toDict_replaced_after_first_use(monkeypatch, cls):
    block = sample_block()
    block._toDict()
    monkeypatch.setattr(cls, "toDict", lambda self, minimal=False: {"replaced": cls.__name__})
    forms = block._toDict()["variables"] + block._minimalEncode()["variables"]
    assert {"replaced": cls.__name__} in forms


def test_block_attributes_changed_after_first_use(monkeypatch):
    block = placed_copy(sample_block())
    block._toDict()
    monkeypatch.setattr(PluginBlock, "error", property(lambda self: "class error"), raising=False)
    del block.dirty
    monkeypatch.setattr(PluginBlock, "dirty", "class dirty", raising=False)
    for d in (block._toDict(), block._minimalEncode()):
        assert d["error"] == "class error" and d["dirty"] == "class dirty"


def test_a_replaced_remote_is_what_the_form_says(monkeypatch):
    """The block's remote is replaced during the form; the form holds the new one."""
    block = placed_copy(sample_block())
    block.selectedRemote = "gone"
    assert block._minimalEncode()["selectedRemote"] == block.selectedRemote != "gone"


def test_an_instance_minimalEncode_after_first_use(monkeypatch):
    block = sample_block()
    block._toDict()
    block._minimalEncode = lambda: {"mine": 1}
    assert list(block._toDict())[0] == "mine"


def test_a_type_text_that_changes_the_variable():
    """str() of an odd type runs before the rest of the form is read, as with plain reads."""
    v = variable("v", "x")

    class Odd:
        def __str__(self):
            v.name = "renamed by str"
            v.description = "described by str"
            return "odd"

    v.toDict()
    v.type = Odd()
    d = v.toDict()
    assert d["type"] == "odd" and d["name"] == "renamed by str" and d["description"] == "described by str"


@pytest.mark.parametrize(
    "mutate",
    [
        lambda lst: lst.pop(),
        lambda lst: lst.append(variable("late")),
        lambda lst: lst.clear(),
        lambda lst: lst.insert(0, variable("first")),
    ],
)
def test_a_list_changed_while_its_forms_are_made(mutate):
    """The forms of a list follow what a Python loop over it would see."""

    def run(make):
        class Mutating(PluginVariable):
            def toDict(self, minimal=False):
                if not lst_done:
                    lst_done.append(True)
                    mutate(lst)
                return {"mutated": self.id}

        lst_done = []
        lst = [variable("a"), Mutating("m", "M", "m", VariableTypes.STRING), variable("b"), variable("c")]
        return make(lst)

    block = PluginBlock("B", "d", id="b")
    native = run(lambda lst: block._variablesToDict(lst))
    python = run(lambda lst: [v.toDict(minimal=False) for v in lst])
    assert native == python


def stored_job():
    job = SlurmJob(JobId="7", JobState="RUNNING", JobName="run", StartTime="2026-12-12T12:48:55")
    assert job.toDict() == job.model_dump(by_alias=True, mode="json")  # the record's class is known
    return job


def test_a_record_class_with_its_own_model_dump():
    class Dumped(SlurmJob):
        def model_dump(self, **kwargs):
            return {"own": kwargs}

    stored_job()
    assert Dumped(JobId="7", JobState="RUNNING").toDict() == {"own": {"by_alias": True, "mode": "json"}}


def test_a_record_model_dump_replaced_after_first_use(monkeypatch):
    job = stored_job()
    monkeypatch.setattr(SlurmJob, "model_dump", lambda self, **kwargs: {"replaced": kwargs["mode"]})
    assert job.toDict() == {"replaced": "json"}
    monkeypatch.undo()
    assert job.toDict()["JobName"] == "run"


def test_reads_without_kept_class_facts():
    """This file again, every class judged on each call."""
    env = dict(os.environ, NIMBO_CLASS_CACHE="0")
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k", "not without_kept"],
        cwd=Path(__file__).parent.parent,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
