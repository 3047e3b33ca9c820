"""Hypothesis strategies and helpers for feeding the native modules bad input.

The native code must turn every input into a result or a Python exception.
These strategies produce what plugin code, saved flow files, Slurm and the
front-end can throw at it: wrong types, subclasses of the built-in types,
huge and deeply nested values, non-string keys, and objects whose special
methods raise or change the caller's containers in the middle of a call.

Fuzz tests of every module draw from here; ``outcome`` runs one call and
checks that it ended in a way C++ code is allowed to end.  Strategy
factories are cached: building a recursive strategy anew for every example
costs more than running the example.
"""

from __future__ import annotations

import datetime
import functools
import math
import string
from collections.abc import Callable
from typing import Any

from hypothesis import strategies as st


class Boom(Exception):
    """Raised by hostile objects; a test that sees it knows where it came from."""


# ---------------------------------------------------------------------------
# Checking one call
# ---------------------------------------------------------------------------


def outcome(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> tuple[str, Any]:
    """Runs ``fn`` and returns ("ok", result) or ("raised", exception).

    A SystemError means the C API was used wrongly (a NULL result without an
    exception set, or a result with one set); it and anything that is not an
    Exception escape, so the property fails with it.
    """
    try:
        return "ok", fn(*args, **kwargs)
    except SystemError:
        raise
    except Exception as exc:  # noqa: BLE001 - every Exception is an allowed outcome
        return "raised", exc


def same_outcome(a: tuple[str, Any], b: tuple[str, Any]) -> bool:
    """Both calls returned equal results, or both raised the same exception type."""
    if a[0] != b[0]:
        return False
    if a[0] == "raised":
        return type(a[1]) is type(b[1])
    return a[1] == b[1] or (a[1] != a[1] and b[1] != b[1])


# ---------------------------------------------------------------------------
# Hostile objects
# ---------------------------------------------------------------------------


def _boom(name: str) -> Callable[..., Any]:
    def method(self: Any, *args: Any, **kwargs: Any) -> Any:
        raise Boom(name)

    method.__name__ = name
    return method


# Special methods that C++ code reaches through the C API: comparisons and
# hashing (containment tests, dict keys), text (messages, logging),
# truth value (bool parameters), numbers (int and float parameters),
# sequences, copying (deepcopy of whole objects), attribute access.
HOSTILE_METHODS = (
    "__eq__",
    "__ne__",
    "__lt__",
    "__hash__",
    "__str__",
    "__repr__",
    "__format__",
    "__bool__",
    "__len__",
    "__iter__",
    "__getitem__",
    "__contains__",
    "__index__",
    "__int__",
    "__float__",
    "__deepcopy__",
    "__reduce_ex__",
    "__getattr__",
)

_hostile_classes: dict[frozenset[str], type] = {}


def hostile_class(methods: frozenset[str] | set[str] | tuple[str, ...]) -> type:
    """A class whose listed special methods raise Boom (classes are cached)."""
    key = frozenset(methods)
    cls = _hostile_classes.get(key)
    if cls is None:
        namespace: dict[str, Any] = {name: _boom(name) for name in sorted(key)}
        if "__hash__" not in key and "__eq__" in key:
            namespace["__hash__"] = object.__hash__
        cls = type("Hostile_" + "_".join(sorted(m.strip("_") for m in key)), (), namespace)
        _hostile_classes[key] = cls
    return cls


class Hostile(
    hostile_class(
        (
            "__eq__",
            "__ne__",
            "__hash__",
            "__str__",
            "__repr__",
            "__format__",
            "__bool__",
            "__deepcopy__",
            "__reduce_ex__",
        )
    )
):
    """Every operation the modules could apply to a plain value raises Boom."""


class EqualsEverything:
    """Claims to equal anything (so it passes membership tests) and hashes like "string"."""

    def __eq__(self, other: object) -> bool:
        return True

    def __ne__(self, other: object) -> bool:
        return False

    def __hash__(self) -> int:
        return hash("string")

    def __repr__(self) -> str:
        return "EqualsEverything()"


class BadBool:
    """Returned from __eq__ by LyingCompare: the truth test of the result raises."""

    def __bool__(self) -> bool:
        raise Boom("__bool__ of a comparison result")


class LyingCompare:
    """Comparisons return an object whose truth value raises."""

    def __eq__(self, other: object) -> Any:
        return BadBool()

    __ne__ = __eq__

    def __hash__(self) -> int:
        return 0


class StrReturnsNonStr:
    def __str__(self) -> Any:
        return 5

    __repr__ = __str__


class NotImplementedEverywhere:
    def __eq__(self, other: object) -> Any:
        return NotImplemented

    __ne__ = __eq__

    def __hash__(self) -> int:
        return 1


@functools.cache
def hostile_objects() -> st.SearchStrategy[Any]:
    """Objects whose special methods raise, lie or return nonsense."""
    raising = st.sets(st.sampled_from(HOSTILE_METHODS), min_size=1, max_size=4).map(lambda m: hostile_class(m)())
    return st.one_of(
        st.builds(Hostile) | raising,
        st.builds(EqualsEverything),
        st.builds(LyingCompare),
        st.builds(StrReturnsNonStr),
        st.builds(NotImplementedEverywhere),
    )


# ---------------------------------------------------------------------------
# Subclasses of the built-in types (refused where an exact type is declared)
# ---------------------------------------------------------------------------


class StrSub(str):
    pass


class StrSubEqRaises(str):
    __eq__ = _boom("__eq__")
    __hash__ = str.__hash__
    __str__ = _boom("__str__")


class ListSub(list):
    pass


class ListSubLying(list):
    """A list whose Python-level length and iteration disagree with its storage."""

    def __len__(self) -> int:
        return 1000

    def __iter__(self):
        raise Boom("__iter__")

    __getitem__ = _boom("__getitem__")


class DictSub(dict):
    pass


class DictSubLying(dict):
    __getitem__ = _boom("__getitem__")
    get = _boom("get")
    keys = _boom("keys")
    items = _boom("items")

    def __iter__(self):
        raise Boom("__iter__")


@functools.cache
def builtin_subclasses(text: st.SearchStrategy[str] | None = None) -> st.SearchStrategy[Any]:
    """Instances of subclasses of str, list and dict (exact-type checks must refuse them)."""
    text = text if text is not None else st.text(max_size=10)
    return st.one_of(
        text.map(StrSub),
        text.map(StrSubEqRaises),
        st.lists(text, max_size=3).map(ListSub),
        st.lists(text, max_size=3).map(ListSubLying),
        st.dictionaries(text, text, max_size=3).map(DictSub),
        st.dictionaries(text, text, max_size=3).map(DictSubLying),
    )


# ---------------------------------------------------------------------------
# Plain values, huge values, nesting
# ---------------------------------------------------------------------------


def _deep_list(depth: int) -> list:
    value: list = []
    for _ in range(depth):
        value = [value]
    return value


def _deep_dict(depth: int) -> dict:
    value: dict = {}
    for _ in range(depth):
        value = {"k": value}
    return value


def _self_referencing_list() -> list:
    value: list = [1]
    value.append(value)
    return value


def _large_int(exponent: int) -> int:
    # Built on demand: a strategy holding 10**5000 could not even show its repr.
    return 10**exponent if exponent > 64 else -(2**exponent)


@functools.cache
def scalars() -> st.SearchStrategy[Any]:
    """None, numbers of every kind (including nan, inf and ints too long for str()), texts, bytes."""
    return st.one_of(
        st.none(),
        st.booleans(),
        st.integers(),
        st.sampled_from([63, 64, 5000]).map(_large_int),  # 10**5000 cannot become text
        st.floats(allow_nan=True, allow_infinity=True),
        st.complex_numbers(max_magnitude=1e6),
        st.text(),
        st.text(alphabet=st.characters(categories=["Cs"]), min_size=1, max_size=3),
        st.sampled_from(["", "\x00", "string", "group", "list", "_list", "string[]", "number[]", " string"]),
        st.binary(max_size=10),
        st.binary(max_size=10).map(bytearray),
        st.sampled_from([Ellipsis, NotImplemented, object(), object, type, int, str, list, dict, len, math.pi]),
        st.datetimes(),
        st.just(datetime.UTC),
    )


@functools.cache
def huge_values() -> st.SearchStrategy[Any]:
    """Large and deeply nested containers, built directly (hypothesis would shrink them slowly)."""
    return st.one_of(
        st.integers(0, 200_000).map(lambda n: "x" * n),
        st.integers(0, 50_000).map(lambda n: list(range(n))),
        st.integers(0, 20_000).map(lambda n: {i: i for i in range(n)}),
        st.integers(900, 3000).map(_deep_list),
        st.integers(900, 3000).map(_deep_dict),
        st.builds(_self_referencing_list),
    )


@functools.cache
def dict_keys() -> st.SearchStrategy[Any]:
    """Hashable keys of every kind, not only strings."""
    return st.one_of(
        st.text(max_size=8),
        st.integers(),
        st.floats(allow_nan=True),
        st.none(),
        st.booleans(),
        st.tuples(st.integers(), st.text(max_size=3)),
        st.frozensets(st.integers(), max_size=3),
        st.text(max_size=5).map(StrSub),
        st.builds(EqualsEverything),
        st.builds(NotImplementedEverywhere),
    )


@functools.cache
def any_value(max_leaves: int = 20) -> st.SearchStrategy[Any]:
    """Any Python object: scalars, hostile objects, subclasses, huge values and nested containers."""
    leaves = st.one_of(scalars(), hostile_objects(), builtin_subclasses())
    nested = st.recursive(
        leaves,
        lambda children: st.one_of(
            st.lists(children, max_size=4),
            st.tuples(children, children),
            st.dictionaries(dict_keys(), children, max_size=4),
            st.frozensets(st.integers() | st.text(max_size=3), max_size=3),
            st.lists(children, max_size=3).map(ListSub),
            st.dictionaries(st.text(max_size=4), children, max_size=3).map(DictSub),
        ),
        max_leaves=max_leaves,
    )
    return st.one_of(nested, huge_values())


def not_exactly(*types: type) -> st.SearchStrategy[Any]:
    """Any value whose type is none of ``types`` exactly (subclasses included)."""
    return any_value().filter(lambda v: type(v) not in types)


@functools.cache
def json_values(max_leaves: int = 10) -> st.SearchStrategy[Any]:
    """Values that survive a JSON round trip (what a saved flow file can hold)."""
    return st.recursive(
        st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
        lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=8), children, max_size=4),
        max_leaves=max_leaves,
    )


@functools.cache
def maybe(valid: st.SearchStrategy[Any], weight_valid: int = 3) -> st.SearchStrategy[Any]:
    """Mostly ``valid``, sometimes any value at all."""
    return st.one_of(*([valid] * weight_valid), any_value())


# ---------------------------------------------------------------------------
# Objects that change the caller's containers while C++ is working on them
# ---------------------------------------------------------------------------

MUTATIONS = ("clear", "append", "pop", "extend", "insert", "replace_all", "del_first")


def mutate(target: list | dict, how: str) -> None:
    if isinstance(target, dict):
        if how in ("clear", "pop", "del_first", "replace_all"):
            target.clear()
        else:
            for i in range(20):
                target[f"added{i}"] = object()
        return
    if how == "clear":
        target.clear()
    elif how == "append":
        target.append(object())
    elif how == "pop":
        if target:
            target.pop()
    elif how == "extend":
        target.extend(object() for _ in range(100))
    elif how == "insert":
        target.insert(0, object())
    elif how == "replace_all":
        target[:] = [object() for _ in target]
    elif how == "del_first":
        if target:
            del target[0]


class Mutator:
    """Changes ``target`` from inside a special method, on the ``at``-th call.

    Each special method then answers like a plain value would: ``equals``
    decides the result of comparisons (True makes it pass membership tests of
    the variable types), text is ``text``.
    """

    def __init__(self, target: list | dict, how: str, at: int, equals: bool | str, text: str = "mutator"):
        self.target = target
        self.how = how
        self.at = at
        self.calls = 0
        self.equals = equals
        self.text = text

    def _tick(self) -> None:
        self.calls += 1
        if self.calls == self.at:
            mutate(self.target, self.how)

    def __eq__(self, other: object) -> bool:
        self._tick()
        if isinstance(self.equals, str):
            return other == self.equals
        return self.equals

    def __ne__(self, other: object) -> bool:
        return not self.__eq__(other)

    def __hash__(self) -> int:
        self._tick()
        return hash(self.equals) if isinstance(self.equals, str) else 0

    def __str__(self) -> str:
        self._tick()
        return self.text

    __repr__ = __str__

    def __bool__(self) -> bool:
        self._tick()
        return True

    def __deepcopy__(self, memo: dict) -> Mutator:
        self._tick()
        return self


def mutation_points(
    fresh_target: Callable[[], list | dict],
    how: str,
    equals: bool | str,
    call: Callable[[Mutator, list | dict], Any],
):
    """Runs ``call`` once for every special-method call it makes on a Mutator, mutating at that point.

    A dry run with a mutator that never fires counts the calls; then each
    call in turn is the one that changes the target.  A random tick would
    almost never hit the one window between a length check and the read that
    trusts it; walking every point hits it every time.  Yields
    (point, outcome) pairs; ``call`` gets a fresh target each run.
    """
    target = fresh_target()
    probe = Mutator(target, how, 0, equals)
    outcome(call, probe, target)
    for at in range(1, probe.calls + 1):
        target = fresh_target()
        yield at, outcome(call, Mutator(target, how, at, equals), target)


def mutators(target: list | dict, equals: st.SearchStrategy[bool | str] | None = None) -> st.SearchStrategy[Mutator]:
    """Mutators bound to ``target`` (the container the call under test is reading)."""
    equals = (
        equals if equals is not None else st.booleans() | st.sampled_from(["string", "string[]", "number[]", "list"])
    )
    return st.builds(Mutator, st.just(target), st.sampled_from(MUTATIONS), st.integers(1, 40), equals)


# ---------------------------------------------------------------------------
# Domain values
# ---------------------------------------------------------------------------

VARIABLE_TYPE_VALUES = (
    "any",
    "string",
    "text_area",
    "number",
    "integer",
    "float",
    "boolean",
    "string[]",
    "number[]",
    "[number, number, number]",
    "[number, number, number, constrain]",
    "file",
    "folder",
    "multiple_structure",
    "structure",
    "heterores",
    "stdres",
    "residue",
    "atom",
    "chain",
    "chain_interactive",
    "residue_range",
    "box",
    "sphere",
    "smiles",
    "group",
    "list",
    "_list",
    "object",
    "code",
    "custom",
    "radio",
    "checkbox",
    "password",
)


def variable_types(members: Any = None) -> st.SearchStrategy[Any]:
    """A variable type as plugin code may write it: member, value string, near miss, or anything."""
    options = [st.sampled_from(VARIABLE_TYPE_VALUES), st.sampled_from(VARIABLE_TYPE_VALUES).map(StrSub)]
    if members is not None:
        options.append(st.sampled_from(list(members)))
    near_misses = st.sampled_from(["String", "string ", "", "strings", "GROUP", "_GROUP", "STRING", "List"])
    return st.one_of(*options, near_misses, any_value())


identifiers = st.text(alphabet=string.ascii_letters + string.digits + "_.-", min_size=1, max_size=12)


def variable_entries(ids: st.SearchStrategy[Any] = identifiers) -> st.SearchStrategy[dict]:
    """Saved variable entries as a flow file holds them, sometimes damaged."""
    plain = st.fixed_dictionaries(
        {"id": maybe(ids)},
        optional={
            "type": maybe(st.sampled_from(VARIABLE_TYPE_VALUES)),
            "value": maybe(json_values()),
            "buttonTitle": maybe(st.text(max_size=10) | st.none()),
        },
    )
    group = st.fixed_dictionaries(
        {"id": maybe(ids), "type": st.just("group")},
        optional={
            "variables": maybe(
                st.lists(
                    st.fixed_dictionaries({}, optional={"id": maybe(ids), "value": maybe(json_values())}), max_size=4
                )
            ),
            "value": maybe(json_values()),
        },
    )
    return st.one_of(plain, group, st.dictionaries(st.text(max_size=6), any_value(5), max_size=3))


def pair_entries(ids: st.SearchStrategy[Any] = identifiers) -> st.SearchStrategy[dict]:
    """One end of a saved connection."""
    return st.fixed_dictionaries(
        {},
        optional={
            "placedID": maybe(st.integers(0, 100) | st.floats(0, 100)),
            "blockID": maybe(ids),
            "variableID": maybe(ids),
            "variableType": maybe(st.sampled_from(VARIABLE_TYPE_VALUES) | st.none()),
            "variableAllowedValues": maybe(st.none() | st.lists(st.text(max_size=5), max_size=3)),
        },
    )


def connection_entries() -> st.SearchStrategy[dict]:
    """A saved connection between two block variables, sometimes damaged."""
    return st.fixed_dictionaries(
        {},
        optional={
            "origin": maybe(pair_entries()),
            "destination": maybe(pair_entries()),
            "isCyclic": maybe(st.booleans()),
            "cycles": maybe(st.integers(0, 10)),
            "currentCycle": maybe(st.integers(0, 10)),
        },
    )


def saved_block_entries(ids: st.SearchStrategy[Any] = identifiers) -> st.SearchStrategy[dict]:
    """A block's minimal entry as read back from a saved flow: every key optional, any of them damaged."""
    position = st.fixed_dictionaries(
        {},
        optional={"x": maybe(st.floats(-1e6, 1e6) | st.integers()), "y": maybe(st.floats(-1e6, 1e6) | st.integers())},
    )
    return st.fixed_dictionaries(
        {},
        optional={
            "id": maybe(ids),
            "isPlaced": maybe(st.booleans()),
            "position": maybe(position),
            "isRunning": maybe(st.booleans()),
            "error": maybe(st.booleans()),
            "blockLogs": maybe(st.text(max_size=20) | st.none()),
            "placedID": maybe(st.integers(0, 1000) | st.none()),
            "finishedExecution": maybe(st.booleans()),
            "outputs": maybe(
                st.lists(
                    st.fixed_dictionaries({}, optional={"id": maybe(ids), "value": maybe(json_values())}), max_size=3
                )
            ),
            "variables": maybe(st.lists(variable_entries(ids), max_size=4)),
            "variableConnections": maybe(st.lists(connection_entries(), max_size=3)),
            "variableConnectionsReference": maybe(st.lists(connection_entries(), max_size=3)),
            "selectedInputGroup": maybe(st.text(max_size=8) | st.none()),
            "selectedRemote": maybe(st.text(max_size=8) | st.none()),
            "extensionsToOpen": maybe(st.lists(st.text(max_size=8), max_size=3) | st.none()),
            "time": maybe(st.integers(0, 10**6) | st.floats(0, 1e6)),
            "extraData": maybe(st.dictionaries(st.text(max_size=8), json_values(), max_size=3)),
            "dirty": maybe(st.booleans()),
            "category": maybe(st.text(max_size=8) | st.none()),
            "color": maybe(st.text(max_size=8)),
            "contents": maybe(st.text(max_size=20)),  # notes only
        },
    )


def front_end_values(ids: st.SearchStrategy[Any] = identifiers) -> st.SearchStrategy[dict]:
    """Variable ID to value, as the front-end sends edits; keys are not always strings."""
    return st.dictionaries(st.one_of(*([ids] * 6), dict_keys()), maybe(json_values()), max_size=5)


SCONTROL_KEYS = (
    "JobId",
    "JobState",
    "ArrayJobId",
    "ArrayTaskId",
    "JobName",
    "UserId",
    "GroupId",
    "ExitCode",
    "NodeList",
    "SubmitTime",
    "StartTime",
    "EndTime",
    "RunTime",
    "WorkDir",
    "Command",
    "StdOut",
    "StdErr",
    "Reason",
    "Priority",
    "Partition",
)
SLURM_STATES = (
    "RUNNING",
    "PENDING",
    "COMPLETED",
    "FAILED",
    "CANCELLED",
    "CANCELLED by 1000",
    "OUT_OF_MEMORY",
    "OUT_OF_ME",
    "TIMEOUT",
    "running\n",
    "",
    "FOO",
    "completing",
    "REQUEUED",
)


def _scontrol_value(key: str) -> st.SearchStrategy[str]:
    if key == "JobState":
        return st.sampled_from(SLURM_STATES) | st.text(max_size=10)
    if key.endswith("Time"):
        return st.sampled_from(
            ["Unknown", "None", "N/A", "2024-05-01T10:20:30", "yesterday", "0", "1e309", ""]
        ) | st.datetimes().map(lambda d: d.isoformat())
    if key == "ArrayTaskId":
        return st.sampled_from(["0-3%2", "0-3", "5", "1,2,3", "1-10:2", "a-b", "-", "%", "3-1", ""])
    return st.text(alphabet=string.printable, max_size=15)


def scontrol_lines() -> st.SearchStrategy[str]:
    """``scontrol show job --oneline`` output: Key=Value pieces, sometimes broken, sometimes garbage."""
    piece = st.sampled_from(SCONTROL_KEYS).flatmap(lambda k: _scontrol_value(k).map(lambda v: f"{k}={v}"))
    junk = st.sampled_from(["=", "==", "=x", "k=", "Reason=Some reason", " ", "\t", "\n", "JobId==3"])
    pieces = st.lists(piece | junk | st.text(max_size=8), max_size=12)
    separators = st.sampled_from([" ", "  ", "\t", "\n"])
    line = st.tuples(pieces, separators).map(lambda p: p[1].join(p[0]))
    return st.one_of(line, st.text(), st.just(""), st.just("slurm_load_jobs error: Invalid job id specified"))


def sectioned_output(separator: str, sections: st.SearchStrategy[str] | None = None) -> st.SearchStrategy[str]:
    """Command output cut into sections by ``separator`` (the per-process Slurm marker), any count of them."""
    sections = sections if sections is not None else (scontrol_lines() | st.text(max_size=30))
    return st.lists(sections, max_size=6).map(lambda parts: ("\n" + separator + "\n").join(parts))


def numbers_or_not() -> st.SearchStrategy[Any]:
    """Values for int and float parameters: every kind of number, numeric text and non-numbers."""
    return st.one_of(
        st.integers(),
        st.floats(allow_nan=True, allow_infinity=True),
        st.booleans(),
        st.sampled_from(["3", "3.5", "", "nan"]),
        st.complex_numbers(max_magnitude=10),
        any_value(5),
    )


def coordinates() -> st.SearchStrategy[Any]:
    """A center or sides argument: three numbers, the wrong count, numeric text, or anything."""
    number = st.integers(-100, 100) | st.floats(-1e3, 1e3) | st.booleans() | st.sampled_from(["3", "x", None])
    return st.one_of(st.lists(number, min_size=3, max_size=3), st.lists(number, max_size=5), maybe(st.none()))


def colors() -> st.SearchStrategy[Any]:
    return maybe(st.none() | st.sampled_from(["#0000FF", "0000FF", "", "#", "red"]) | st.text(max_size=8))


@functools.cache
def _viewer_models() -> list[Any]:
    from NimboAPI.molstar import MolecularSelection, MolstarThemeOptions

    return [
        MolstarThemeOptions(),
        MolstarThemeOptions(color="uniform", sizeParams={"k": [1, 2]}),
        MolecularSelection(),
        MolecularSelection(type="ligand", chain="B", residue_range={"start": 1, "end": 9}),
    ]


def viewer_calls() -> st.SearchStrategy[tuple[str, tuple, dict]]:
    """(method name, positional args, keyword args) for the viewer action API."""
    text = maybe(st.text(max_size=12))
    text_or_none = maybe(st.text(max_size=12) | st.none())
    model_like = maybe(st.none() | hostile_objects() | st.sampled_from(_viewer_models()))
    return st.one_of(
        st.tuples(st.just("addMolecule"), st.tuples(text, text_or_none, model_like), st.just({})),
        st.tuples(st.just("addComponent"), st.tuples(text, text, model_like, model_like), st.just({})),
        st.tuples(st.just("loadTrajectory"), st.tuples(text, text, text_or_none), st.just({})),
        st.tuples(
            st.just("focusResidue"),
            st.tuples(numbers_or_not(), text_or_none, text_or_none, numbers_or_not()),
            st.just({}),
        ),
        st.tuples(
            st.just("addSphere"), st.tuples(coordinates(), numbers_or_not(), colors(), numbers_or_not()), st.just({})
        ),
        st.tuples(
            st.just("addBox"),
            st.tuples(coordinates(), coordinates(), numbers_or_not(), colors(), numbers_or_not()),
            st.just({}),
        ),
        st.tuples(st.just("setBackgroundColor"), st.tuples(colors()), st.just({})),
        st.tuples(st.just("setSpin"), st.tuples(numbers_or_not()), st.just({})),
        st.tuples(st.just("reset"), st.just(()), st.just({})),
        st.tuples(
            st.just("_emitAction"),
            st.tuples(text, maybe(st.dictionaries(st.text(max_size=5), json_values(), max_size=3))),
            st.just({}),
        ),
    )


# ---------------------------------------------------------------------------
# Blocks in the states a flow can hold them in
# ---------------------------------------------------------------------------

# Plain variable types whose values need no allowed values.
PLAIN_TYPES = ("string", "number", "integer", "float", "boolean", "file", "any", "text_area", "smiles")


def _unique_ids(draw: Any, count: int, taken: set[str]) -> list[str]:
    ids = draw(st.lists(identifiers.filter(lambda i: i not in taken), min_size=count, max_size=count, unique=True))
    taken.update(ids)
    return ids


@st.composite
def declared_variables(
    draw: Any, taken: set[str] | None = None, kinds: tuple[str, ...] = ("plain", "group", "list", "custom")
) -> Any:
    """One variable as plugin code declares it: plain, group, list (rows consistent with its
    disabled columns) or custom; IDs are unique within ``taken``."""
    from NimboAPI.plugins import CustomVariable, PluginPage, PluginVariable, VariableGroup, VariableList

    taken = set() if taken is None else taken
    kind = draw(st.sampled_from(kinds))

    def plain(id: str) -> Any:
        return PluginVariable(
            id,
            draw(st.text(max_size=6)),
            "d",
            draw(st.sampled_from(PLAIN_TYPES)),
            draw(json_values(4)),
            disabled=draw(st.booleans()),
            required=draw(st.booleans()),
        )

    (id,) = _unique_ids(draw, 1, taken)
    if kind == "plain":
        return plain(id)
    if kind == "group":
        members = [plain(m) for m in _unique_ids(draw, draw(st.integers(0, 3)), set())]
        return VariableGroup(id, "G", "d", members, disabled=draw(st.booleans()), required=draw(st.booleans()))
    if kind == "list":
        prototypes = [plain(p) for p in _unique_ids(draw, draw(st.integers(1, 3)), set())]
        rows = None
        if draw(st.booleans()):
            rows = draw(st.lists(st.fixed_dictionaries({p.id: json_values(3) for p in prototypes}), max_size=3))
            for row in rows:
                for p in prototypes:
                    if p.disabled:
                        row[p.id] = p.defaultValue
        return VariableList(id, "L", "d", prototypes, defaultValue=rows, disabled=draw(st.booleans()))
    page = draw(
        st.sampled_from(["page-id", "x"])
        | st.builds(PluginPage, st.just("p"), st.text(max_size=5), st.just("d"), st.just("p.html"))
    )
    v = CustomVariable(
        id,
        draw(st.text(max_size=6)),
        "d",
        draw(st.sampled_from(PLAIN_TYPES)),
        page,
        draw(json_values(4)),
        disabled=draw(st.booleans()),
    )
    if draw(st.booleans()):
        v.buttonTitle = draw(st.text(max_size=6) | st.none())
    return v


@st.composite
def declared_blocks(draw: Any) -> Any:
    """An original block of any kind, with unique variable and output IDs."""
    from NimboAPI.plugins import GhostBlock, InputBlock, NoteBlock, PluginBlock, PluginConfig, VariableGroup

    kind = draw(st.sampled_from(["block", "block", "block", "note", "ghost", "input", "config"]))
    name, id = draw(st.text(max_size=8)), draw(identifiers)
    if kind == "note":
        return NoteBlock(name, "d", id)
    if kind == "ghost":
        return GhostBlock(id)
    taken: set[str] = set()
    if kind == "input":
        variable = draw(declared_variables(taken, ("plain", "custom")))
        output = draw(st.none() | declared_variables(set(), ("plain",)))
        return InputBlock(name, "d", variable, output, id=id)
    variables = [draw(declared_variables(taken)) for _ in range(draw(st.integers(1 if kind == "config" else 0, 4)))]
    if kind == "config":
        return PluginConfig(name, "d", None, variables, id=id)
    outputs_taken: set[str] = set()
    outputs = [draw(declared_variables(outputs_taken)) for _ in range(draw(st.integers(0, 3)))]
    groups = [
        VariableGroup(g, g, "d", [draw(declared_variables(set(), ("plain",)))])
        for g in _unique_ids(draw, draw(st.integers(0, 2)), set())
    ]
    return PluginBlock(
        name,
        "d",
        None,
        variables,
        inputGroups=groups,
        outputs=outputs,
        id=id,
        category=draw(st.none() | st.text(max_size=5)),
        color=draw(st.none() | st.text(max_size=5)),
    )


def _value_for(draw: Any, variable: Any) -> Any:
    from NimboAPI.plugins import VariableGroup, VariableList

    if isinstance(variable, VariableGroup):
        return draw(
            st.dictionaries(st.sampled_from([m.id for m in variable.variables] or ["none"]), json_values(3), max_size=3)
        )
    if isinstance(variable, VariableList):
        ids = [p.id for p in variable.prototypes]
        return draw(
            st.none()
            | st.lists(
                st.dictionaries(st.sampled_from(ids) | st.text(max_size=3), json_values(3), max_size=3), max_size=3
            )
        )
    return draw(json_values(4))


def _pair(draw: Any) -> Any:
    from NimboAPI.plugins import BlockVarPair

    return BlockVarPair(
        draw(st.integers(0, 50)),
        draw(identifiers),
        draw(identifiers),
        draw(st.none() | st.sampled_from(VARIABLE_TYPE_VALUES)),
        draw(st.none() | st.lists(st.text(max_size=4), max_size=2)),
    )


@st.composite
def placed_blocks(draw: Any) -> tuple[Any, Any]:
    """(original, placed copy): the copy changed only through what the host and actions use,
    so that its saved form is one a flow file can really hold."""
    from NimboAPI.plugins import BlockConnection, NoteBlock, VariableGroup

    original = draw(declared_blocks())
    block = original.copy()
    variables = block._getVariables()
    if variables:
        chosen = draw(st.lists(st.sampled_from(variables), max_size=len(variables), unique_by=id))
        block._updateVariables({v.id: _value_for(draw, v) for v in chosen})
    for output in block._outputs:
        # A group output's member values are not part of what restoring reads
        # back (outputs restore through setOutput with the group's own value).
        if not isinstance(output, VariableGroup) and draw(st.booleans()):
            block.setOutput(output.id, _value_for(draw, output))
    connections = [
        BlockConnection(_pair(draw), _pair(draw), draw(st.booleans()), draw(st.integers(0, 9)), draw(st.integers(0, 9)))
        for _ in range(draw(st.integers(0, 2)))
    ]
    references = [
        BlockConnection(_pair(draw), _pair(draw), draw(st.booleans())) for _ in range(draw(st.integers(0, 1)))
    ]
    number = st.floats(-1e6, 1e6, allow_nan=False) | st.integers(-(10**6), 10**6)
    state = {
        "_position": [draw(number), draw(number)],
        "_isPlaced": draw(st.booleans()),
        "_isRunning": draw(st.booleans()),
        "error": draw(st.booleans()),
        "_finishedExecution": draw(st.booleans()),
        "blockLogs": draw(st.text(max_size=20)),
        "_placedID": draw(st.integers(0, 10**6)),
        "time": draw(number),
        "dirty": draw(st.booleans()),
        "extraData": draw(st.dictionaries(st.text(max_size=5), json_values(4), max_size=3)),
        "_extensionsToOpen": draw(
            st.lists(st.dictionaries(st.text(max_size=5), json_values(2), max_size=2), max_size=2)
        ),
        "category": draw(st.none() | st.text(max_size=5)),
        "color": draw(st.none() | st.text(max_size=5)),
        "selectedInputGroup": draw(st.sampled_from(list(block._inputGroups) or ["default"]) | st.text(max_size=5)),
        "selectedRemote": draw(st.sampled_from(["local", "gone"]) | st.text(max_size=5)),
        "_variableConnections": connections,
        "_variableConnectionsReferences": references,
    }
    for name, value in state.items():
        setattr(block, name, value)
    if isinstance(block, NoteBlock):
        block.contents = draw(st.text(max_size=10))
    return original, block


def well_typed_viewer_calls() -> st.SearchStrategy[tuple[str, tuple, dict]]:
    """Viewer calls whose arguments all have their declared types: the edge cases that must
    still queue (empty labels, numeric text in a sphere's centre, colours without "#", a
    unit box) next to the ones that fail on their values alone (wrong lengths, empty labels
    of a component)."""
    text = st.text(max_size=12)
    optional = st.none() | text
    number = st.integers(-1000, 1000) | st.floats(-1e3, 1e3) | st.booleans()
    centre = st.lists(number | st.sampled_from(["3", "-1.5"]), min_size=2, max_size=4)
    color = st.none() | st.sampled_from(["#0000FF", "00ff00", "", "#"]) | st.text(max_size=7)
    theme = st.none() | st.sampled_from([m for m in _viewer_models() if type(m).__name__ == "MolstarThemeOptions"])
    selection = st.sampled_from([m for m in _viewer_models() if type(m).__name__ == "MolecularSelection"])
    return st.one_of(
        st.tuples(st.just("addMolecule"), st.tuples(text, optional, theme), st.just({})),
        st.tuples(st.just("addComponent"), st.tuples(text, text, selection, theme), st.just({})),
        st.tuples(st.just("loadTrajectory"), st.tuples(text, text, optional), st.just({})),
        st.tuples(st.just("focusResidue"), st.tuples(number, optional, optional, number), st.just({})),
        st.tuples(st.just("addSphere"), st.tuples(centre, number, color, number), st.just({})),
        st.tuples(st.just("addBox"), st.tuples(centre, st.none() | centre, number, color, number), st.just({})),
        st.tuples(st.just("setBackgroundColor"), st.tuples(text), st.just({})),
        st.tuples(st.just("setSpin"), st.tuples(number), st.just({})),
        st.tuples(st.just("reset"), st.just(()), st.just({})),
        st.tuples(
            st.just("_emitAction"), st.tuples(text, st.dictionaries(text, json_values(3), max_size=3)), st.just({})
        ),
    )
