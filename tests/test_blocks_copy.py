"""Copying blocks: independence of copies, class-level defaults, and agreement of the native deep copy
with the standard deep-copy protocol (memo, sharing, cycles, subclasses, unknown values)."""

import copy
import copyreg
import enum
import os
import subprocess
import sys
from collections import OrderedDict
from pathlib import Path

import pytest

from helpers import var
from NimboAPI.plugins import (
    InputBlock,
    NoteBlock,
    PluginBlock,
    PluginBlockTypes,
    PluginVariable,
    VariableGroup,
    VariableList,
    VariableTypes,
)


def saved_entry():
    end = {
        "placedID": 1,
        "blockID": "src",
        "variableID": "out",
        "variableType": "file",
        "variableAllowedValues": ["pdb"],
    }
    return {
        "isPlaced": True,
        "placedID": 4,
        "selectedInputGroup": "in",
        "position": {"x": 1, "y": 2},
        "blockLogs": "done",
        "variables": [
            {"id": "a", "value": [1, 2]},
            {"id": "g", "type": "group", "variables": [{"id": "m", "value": {"k": 1}}]},
        ],
        "outputs": [{"id": "o", "value": {"rows": [1]}}],
        "variableConnections": [{"origin": end, "destination": dict(end, blockID="dock"), "isCyclic": True}],
        "variableConnectionsReference": [{"origin": end, "destination": end}],
        "extensionsToOpen": [{"ext": "viewer"}],
        "extraData": {"runs": [{"dir": "/tmp/x"}]},
    }


def rich_block():
    rows = VariableList("rows", "Rows", "d", [var("p"), var("q", type=VariableTypes.NUMBER)], [{"p": "x", "q": 1}])
    b = PluginBlock(
        "Rich",
        "d",
        action=len,
        variables=[
            var("a", [0], VariableTypes.NUMBER_LIST, allowedValues=[[0], [1]]),
            VariableGroup("g", "G", "d", [var("m", {"k": 0})]),
            rows,
        ],
        inputGroups=[VariableGroup("in", "In", "d", [var("i", "x")])],
        outputs=[var("o", {"rows": []})],
        id="rich",
        color="red",
    )
    b = b.copy()
    b._parseInternalVariables(saved_entry())
    return b


ATOMIC = (str, int, float, bool, type(None), bytes, complex, enum.Enum)


def mutable_objects(obj, found=None):
    """id -> object for every list, dict, set and instance reachable from obj through containers and
    instance dictionaries (class attributes are not followed)."""
    found = {} if found is None else found
    if isinstance(obj, ATOMIC) or isinstance(obj, type) or (callable(obj) and not hasattr(obj, "__dict__")):
        return found
    if id(obj) in found:
        return found
    if not isinstance(obj, tuple):
        found[id(obj)] = obj
    if isinstance(obj, (list, tuple, set, frozenset)):
        for item in obj:
            mutable_objects(item, found)
    elif isinstance(obj, dict):
        for k, v in obj.items():
            mutable_objects(k, found)
            mutable_objects(v, found)
    elif hasattr(obj, "__dict__"):
        for v in vars(obj).values():
            mutable_objects(v, found)
    return found


def shape(obj, seen=None):
    """A comparable description of an object graph: types, atomic values, and which places share one
    object (later visits are written as references to the first)."""
    seen = {} if seen is None else seen
    if isinstance(obj, ATOMIC):
        return ("atom", type(obj).__name__, obj)
    if isinstance(obj, type) or type(obj).__name__ in ("function", "builtin_function_or_method"):
        return ("same", id(obj))
    if id(obj) in seen:
        return ("ref", seen[id(obj)])
    seen[id(obj)] = len(seen)
    name = type(obj).__name__
    if isinstance(obj, (list, tuple)):
        return (name, [shape(x, seen) for x in obj])
    if isinstance(obj, (set, frozenset)):
        return (name, sorted(repr(shape(x, {})) for x in obj))
    if isinstance(obj, dict):
        return (name, [(shape(k, seen), shape(v, seen)) for k, v in obj.items()])
    if type(obj).__name__ == "method":
        return (name, shape(obj.__func__, seen), shape(obj.__self__, seen))
    slots = [s for c in type(obj).__mro__ for s in getattr(c, "__slots__", ()) if s != "__dict__"]
    fields = [(s, shape(getattr(obj, s), seen)) for s in slots if hasattr(obj, s)]
    if hasattr(obj, "__dict__"):
        fields += [(k, shape(v, seen)) for k, v in vars(obj).items()]
    return (name, fields)


def generic_deepcopy(obj, memo=None):
    """What copy.deepcopy does for an object without __deepcopy__."""
    memo = {} if memo is None else memo
    return copy._reconstruct(obj, memo, *obj.__reduce_ex__(4))


class Slotted:
    __slots__ = ("data",)

    def __init__(self, data):
        self.data = data


class KeepsItself:
    copies = 0

    def __deepcopy__(self, memo):
        KeepsItself.copies += 1
        return self


class Actions:
    def run(self, blk):
        return blk


class Color(enum.Enum):
    RED = 1


class TestIndependence:
    def test_copy_shares_no_mutable_object(self):
        original = rich_block()
        duplicate = original.copy()
        shared = set(mutable_objects(original)) & set(mutable_objects(duplicate))
        assert not shared, [type(mutable_objects(original)[i]).__name__ for i in shared]
        assert len(mutable_objects(duplicate)) == len(mutable_objects(original))

    def test_copy_has_the_same_content(self):
        original = rich_block()
        duplicate = original.copy()
        assert duplicate._minimalEncode() == original._minimalEncode()
        assert duplicate._toDict() == original._toDict()
        assert duplicate.variables == original.variables and duplicate.inputs == original.inputs

    def test_changing_the_copy_leaves_the_original(self):
        original = rich_block()
        before = original._toDict()
        duplicate = original.copy()
        duplicate._variables[0].value.append(9)
        duplicate._variables[1].variables[0].value["k"] = 2
        duplicate._inputGroups["in"].variables[0].value = "y"
        duplicate._variableConnections[0].origin.variableAllowedValues.append("cif")
        duplicate.extraData["runs"][0]["dir"] = "/elsewhere"
        duplicate._extensionsToOpen.append({})
        duplicate._position[0] = 99.0
        duplicate.setOutput("o", None)
        assert original._toDict() == before

    def test_original_is_untouched_and_copy_is_marked(self):
        original = rich_block()
        original._isOriginal = True
        state = dict(vars(original))
        duplicate = original.copy()
        assert vars(original) == state and all(vars(original)[k] is v for k, v in state.items())
        assert original._isOriginal is True and duplicate._isOriginal is False
        assert type(duplicate) is PluginBlock

    def test_declared_block_keeps_class_defaults_shared(self):
        declared = PluginBlock("B", "d", id="b", variables=[var("a")])
        duplicate = declared.copy()
        for name in (
            "_position",
            "_variableConnections",
            "_variableConnectionsReferences",
            "_extensionsToOpen",
            "extraData",
            "config",
        ):
            assert getattr(duplicate, name) is getattr(PluginBlock, name), name
            assert name not in vars(duplicate)
        assert "_isOriginal" not in vars(declared) and vars(duplicate)["_isOriginal"] is False

    def test_instances_get_their_own_containers_when_restored_or_cleaned(self):
        duplicate = PluginBlock("B", "d", id="b").copy()
        duplicate._cleanRun()
        assert duplicate._extensionsToOpen is not PluginBlock._extensionsToOpen
        duplicate._parseInternalVariables({})
        for name in ("_position", "_variableConnections", "_variableConnectionsReferences", "extraData"):
            assert getattr(duplicate, name) is not getattr(PluginBlock, name), name
        assert PluginBlock._position == [0, 0] and PluginBlock.extraData == {}

    def test_deepcopy_of_an_original_stays_original(self):
        declared = PluginBlock("B", "d", id="b")
        assert copy.deepcopy(declared)._isOriginal is True

    @pytest.mark.parametrize("memo", [None, {}])
    def test_direct_deepcopy_call_is_deep(self, memo):
        b = rich_block()
        duplicate = b.__deepcopy__(memo)
        assert duplicate._variables is not b._variables and duplicate.extraData is not b.extraData


class TestStandardProtocol:
    def test_same_graph_as_the_generic_path(self):
        b = rich_block()
        shared = [1, [2]]
        b.extraData = {
            "a": shared,
            "b": shared,
            "tuple": (shared, "t"),
            "set": {1, 2},
            "frozen": frozenset({"x"}),
            "ordered": OrderedDict(z=[1]),
            "slotted": Slotted([5]),
            "keeps": KeepsItself(),
            "enum": Color.RED,
            "types": [VariableTypes.STRING, PluginBlockTypes.NOTE],
            "fn": len,
            "nested": PluginBlock("Inner", "d", id="inner", variables=[var("v", [1])]),
        }
        b.extraData["me"] = b
        b.extraData["self_list"] = lst = []
        lst.append(lst)
        b.action = Actions().run  # a bound method is copied with its instance
        assert shape(copy.deepcopy(b)) == shape(generic_deepcopy(b))

    def test_memo_keeps_what_the_caller_maps(self):
        b = rich_block()
        keep = b.extraData["runs"]
        duplicate = copy.deepcopy(b, {id(keep): keep})
        assert duplicate.extraData["runs"] is keep
        assert duplicate._variables[0] is not b._variables[0]

    def test_shared_objects_stay_shared_and_cycles_hold(self):
        b = rich_block()
        shared = {"x": []}
        b.extraData = {"one": shared, "two": [shared], "me": b}
        b.flow = shared
        duplicate = b.copy()
        assert duplicate.extraData["one"] is duplicate.extraData["two"][0] is duplicate.flow
        assert duplicate.extraData["one"] is not shared
        assert duplicate.extraData["me"] is duplicate

    @pytest.mark.parametrize("change", ["append", "pop", "clear"])
    def test_list_changed_while_copied(self, change):
        # An item's own __deepcopy__ changes the list being copied: the copy
        # holds what was walked, as copy.deepcopy's would, never an empty place.
        class Changer:
            def __deepcopy__(self, memo):
                if change == "append":
                    source.append(3)
                elif change == "pop":
                    source.pop()
                else:
                    source.clear()
                return "changed"

        def run(copier):
            nonlocal source
            source = [1, Changer(), 2]
            b = rich_block()
            b.extraData = {"list": source}
            return copier(b).extraData["list"]

        source = None
        assert run(lambda b: b.copy()) == run(generic_deepcopy)

    def test_blocks_reached_twice_are_copied_once(self):
        b = rich_block()
        pair = copy.deepcopy([b, b])
        assert pair[0] is pair[1] and pair[0] is not b

    def test_memo_records_the_copies(self):
        b = rich_block()
        memo = {}
        duplicate = copy.deepcopy(b, memo)
        assert memo[id(b)] is duplicate
        assert memo[id(b._variables)] is duplicate._variables
        assert memo[id(b._variables[0])] is duplicate._variables[0]
        kept = memo[id(memo)]
        assert any(x is b for x in kept) and any(x is b._variables for x in kept)

    def test_instance_hook_is_honoured(self):
        class Thing:
            pass

        thing = Thing()
        thing.__deepcopy__ = lambda memo: "replaced"
        b = rich_block()
        b.extraData = {"thing": thing}
        assert b.copy().extraData["thing"] == "replaced"

    def test_class_patched_later_is_judged_again(self):
        class MyVar(PluginVariable):
            pass

        b = PluginBlock("B", "d", id="b", variables=[MyVar("v", "V", "d", VariableTypes.STRING)])
        assert type(b.copy()._variables[0]) is MyVar
        MyVar.__deepcopy__ = lambda self, memo: "patched"
        try:
            assert b.copy()._variables == ["patched"]
        finally:
            del MyVar.__deepcopy__
        assert type(b.copy()._variables[0]) is MyVar

    def test_dispatch_table_is_honoured(self):
        class Marker:
            def __init__(self, n):
                self.n = n

        copyreg.pickle(Marker, lambda m: (Marker, (m.n + 1,)))
        try:
            b = rich_block()
            b.extraData = {"m": Marker(1)}
            assert b.copy().extraData["m"].n == 2
        finally:
            del copyreg.dispatch_table[Marker]

    def test_dictionary_changed_during_copy(self):
        class Grows:
            def __init__(self, target):
                self.target = target

            def __deepcopy__(self, memo):
                self.target["new"] = 1
                return self

        b = rich_block()
        b.extraData = {}
        b.extraData["grow"] = Grows(b.extraData)
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            b.copy()

    def test_deep_nesting_raises_instead_of_crashing(self):
        b = rich_block()
        deep = []
        for _ in range(100000):
            deep = [deep]
        b.extraData = {"deep": deep}
        with pytest.raises(RecursionError):
            b.copy()


class TestSubclasses:
    def test_subclass_with_extra_state(self):
        class Tagged(PluginBlock):
            tag = "class"

        t = Tagged("T", "d", id="t", variables=[var("a", [1])])
        t.tag = ["instance"]
        duplicate = t.copy()
        assert type(duplicate) is Tagged and duplicate.tag == ["instance"] and duplicate.tag is not t.tag
        assert shape(copy.deepcopy(t)) == shape(generic_deepcopy(t))

    def test_subclass_with_slots_takes_the_reduce_path(self):
        class Slots(PluginBlock):
            __slots__ = ("extra",)

        s = Slots("S", "d", id="s")
        s.extra = [1]
        duplicate = s.copy()
        assert duplicate.extra == [1] and duplicate.extra is not s.extra and duplicate._isOriginal is False

    def test_subclass_state_hooks(self):
        class Light(PluginBlock):
            def __getstate__(self):
                state = dict(vars(self))
                state.pop("flow", None)
                return state

            def __setstate__(self, state):
                vars(self).update(state)
                self.restored = True

        b = Light("L", "d", id="l")
        b.flow = object()
        duplicate = b.copy()
        assert not hasattr(duplicate, "flow") and duplicate.restored is True and duplicate._isOriginal is False

    def test_subclass_deepcopy_is_used_by_copy(self):
        class Own(PluginBlock):
            def __deepcopy__(self, memo):
                other = Own("O", "d", id="own")
                other.made_by = "own"
                return other

        duplicate = Own("O", "d", id="own").copy()
        assert duplicate.made_by == "own" and duplicate._isOriginal is False

    def test_class_patched_in_a_base_is_judged_again(self):
        class Base(PluginVariable):
            pass

        class Leaf(Base):
            pass

        b = PluginBlock("B", "d", id="b", variables=[Leaf("v", "V", "d", VariableTypes.STRING)])
        assert type(b.copy()._variables[0]) is Leaf
        for _ in range(2):  # the second change must be seen as well as the first
            Base.__getstate__ = lambda self: {"only": "state"}
            try:
                assert vars(b.copy()._variables[0]) == {"only": "state"}
            finally:
                del Base.__getstate__
            assert vars(b.copy()._variables[0]) == vars(b._variables[0])

    def test_copies_are_filled_past_the_class_setattr(self):
        class Frozen:
            def __init__(self, rows):
                object.__setattr__(self, "rows", rows)

            def __setattr__(self, name, value):
                raise AttributeError(f"{name} cannot be set")

        b = rich_block()
        b.extraData["frozen"] = Frozen([1, 2])
        copied = b.copy().extraData["frozen"]
        assert type(copied) is Frozen and copied.rows == [1, 2] and copied.rows is not b.extraData["frozen"].rows
        assert shape(copy.deepcopy(b)) == shape(generic_deepcopy(b))

    @pytest.mark.parametrize("memo", [["memo", 1], "text", ()], ids=["list", "str", "tuple"])
    def test_a_memo_that_is_not_a_dict_fails_as_the_generic_path_does(self, memo):
        # What copy.deepcopy raises here differs between interpreters; the native copy follows each.
        b = rich_block()
        with pytest.raises(Exception) as generic:
            generic_deepcopy(b, memo)
        with pytest.raises(type(generic.value)) as native:
            b.__deepcopy__(memo)
        assert str(native.value) == str(generic.value)

    def test_non_dict_memo_is_served(self):
        class Memo(dict):
            pass

        b = rich_block()
        memo = Memo()
        duplicate = copy.deepcopy(b, memo)
        assert memo[id(b)] is duplicate and duplicate._variables is not b._variables

    @pytest.mark.parametrize(
        "make",
        [
            lambda: NoteBlock("Note", "d", id="n"),
            lambda: InputBlock("In", "d", var("v", 5), id="in"),
        ],
    )
    def test_special_blocks(self, make):
        b = make()
        duplicate = b.copy()
        assert type(duplicate) is type(b) and duplicate._isOriginal is False
        assert duplicate._toDict() == b._toDict()


class NewArgs(PluginBlock):
    def __new__(cls, *args, **kwargs):
        obj = super().__new__(cls)
        obj.made_with = args
        return obj

    def __getnewargs__(self):
        return (["arg"],)


class SlotsBlock(PluginBlock):
    __slots__ = ("extra",)


class Collects(PluginBlock):
    """Reduces to items handed back through append and item assignment."""

    def __reduce_ex__(self, protocol):
        return (Collects.__new__, (Collects,), dict(vars(self)), iter(self.items), iter(self.table.items()))

    def append(self, item):
        vars(self).setdefault("appended", []).append(item)

    def __setitem__(self, key, value):
        vars(self).setdefault("assigned", {})[key] = value


def reduce_path_blocks():
    shared = {"s": [1]}
    new_args = NewArgs("N", "d", id="n")
    new_args.extraData = {"shared": shared, "again": shared}
    slotted = SlotsBlock("S", "d", id="s")
    slotted.extra = shared
    slotted.extraData = {"shared": shared}
    collects = Collects("C", "d", id="c")
    collects.items = [shared, [2]]
    collects.table = {"k": shared}
    return [new_args, slotted, collects]


class TestReducePath:
    """Subclasses that are not plain instances are rebuilt from their reduce value, as copy.deepcopy
    rebuilds any object without __deepcopy__."""

    @pytest.mark.parametrize("block", reduce_path_blocks(), ids=lambda b: type(b).__name__)
    def test_same_graph_as_the_generic_path(self, block):
        duplicate = copy.deepcopy(block)
        assert type(duplicate) is type(block)
        assert shape(duplicate) == shape(generic_deepcopy(block))

    def test_memo_and_sharing_hold(self):
        collects = reduce_path_blocks()[2]
        memo = {}
        duplicate = copy.deepcopy(collects, memo)
        assert memo[id(collects)] is duplicate
        assert duplicate.appended[0] is duplicate.assigned["k"] is memo[id(collects.items[0])]
        assert duplicate.appended[0] is not collects.items[0]

    @pytest.mark.parametrize(
        "rv, message",
        [
            ((PluginBlock,), "the reduce value of a copied object has 1 items, expected 2 to 5"),
            (
                (PluginBlock, (), None, None, None, None),
                "the reduce value of a copied object has 6 items, expected 2 to 5",
            ),
        ],
    )
    def test_malformed_reduce_value(self, rv, message):
        class Odd(PluginBlock):
            def __reduce_ex__(self, protocol):
                return rv

        with pytest.raises(TypeError) as e:
            copy.deepcopy(Odd("O", "d", id="o"))
        assert str(e.value) == message

    def test_reduce_to_a_name_keeps_the_block(self):
        class Named(PluginBlock):
            def __reduce_ex__(self, protocol):
                return "Named"

        b = Named("N", "d", id="n")
        assert copy.deepcopy(b) is b


def test_copies_without_the_class_verdict_cache():
    """The copy tests again, with every class judged on each copy (the path of interpreters that cannot
    report class changes)."""
    env = dict(os.environ, NIMBO_COPY_CACHE="0")
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k", "not without_the_class"],
        cwd=Path(__file__).parent.parent,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
