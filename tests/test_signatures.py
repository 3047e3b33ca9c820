"""Calls to native methods as their signatures read: keyword names and defaults.

The names and defaults nanobind binds are read from each method's declared signature text when
the module is built; these calls hold a representative method of each kind to what its
inspect.signature shows (methods, static and class methods, both modules).
"""

import inspect
from collections.abc import Callable, Iterator
from typing import Any

import pytest

from helpers import type_error
from NimboAPI.molstar import MolstarAPI
from NimboAPI.plugins import PluginBlock, PluginBlockTypes, PluginVariable, SlurmJob, VariableTypes

INCOMPATIBLE = "incompatible function arguments"


class FakeFlow:
    """What MolstarAPI uses of the host's running flow."""

    savedID = "saved-1"

    def __init__(self) -> None:
        self.pendingActions: list[dict[str, Any]] = []


@pytest.fixture
def flow() -> Iterator[FakeFlow]:
    running = FakeFlow()
    MolstarAPI._flow = running
    yield running
    MolstarAPI._flow = None
    vars(MolstarAPI()).pop("_flow", None)


def block() -> PluginBlock:
    return PluginBlock("Block", "a block", id="block")


def variable() -> PluginVariable:
    return PluginVariable("x", "X", "a setting", VariableTypes.STRING, defaultValue="v")


def queued_actions(flow: FakeFlow, call: Callable[[MolstarAPI], None]) -> list[Any]:
    call(MolstarAPI())
    return [action["data"] for action in flow.pendingActions]


@pytest.mark.parametrize(
    "call, expected",
    [
        pytest.param(lambda: block()._parseID("A b-C"), "a_b_c", id="method-positional"),
        pytest.param(lambda: block()._parseID(id="A b-C"), "a_b_c", id="method-keyword"),
        pytest.param(lambda: PluginBlock(description="d", name="n", id="b").name, "n", id="init-keywords-any-order"),
        pytest.param(lambda: PluginBlock("n", "d", id="b").TYPE, PluginBlockTypes.BASE, id="enum-default"),
        pytest.param(lambda: PluginBlock("n", "d", id="b").action, None, id="none-default"),
        pytest.param(
            lambda: [vars(variable())[k] for k in ("disabled", "required", "allowedValues")],
            [False, False, None],
            id="literal-defaults",
        ),
        pytest.param(
            lambda: SlurmJob.SCONTROL_COMMAND(jid="17"), "scontrol show jobid 17 -d --oneline", id="static-keyword"
        ),
        pytest.param(
            lambda: PluginBlock._parseVariablesForBlockAccess(variable=variable()), "v", id="classmethod-keyword"
        ),
    ],
)
def test_call_as_the_signature_reads(call: Callable[[], Any], expected: Any) -> None:
    result = call()
    assert result == expected
    if isinstance(expected, PluginBlockTypes):
        assert result is expected


@pytest.mark.parametrize(
    "call, expected",
    [
        pytest.param(lambda api: api.setSpin(), [{"speed": 1.0}], id="float-default"),
        pytest.param(lambda api: api.setSpin(speed=0), [{"speed": 0.0}], id="keyword"),
        pytest.param(
            lambda api: api.addBox(center=[1, 2, 3], lineSize=2.0),
            [{"radiusScale": 2.0, "color": "#0000FF", "opacity": 1.0}],
            id="keyword-skips-defaults",
        ),
    ],
)
def test_molstar_call_as_the_signature_reads(
    flow: FakeFlow, call: Callable[[MolstarAPI], None], expected: list[dict[str, Any]]
) -> None:
    queued = queued_actions(flow, call)
    assert [{k: data[k] for k in want} for data, want in zip(queued, expected, strict=True)] == expected


@pytest.mark.parametrize(
    "call, message",
    [
        # None passes nanobind and reaches the method's own check, which names the parameter.
        pytest.param(lambda: block()._parseID(id=None), type_error("id", "str", "NoneType"), id="none-by-keyword"),
        pytest.param(lambda: block()._parseID(ident="x"), INCOMPATIBLE, id="unknown-keyword"),
        pytest.param(lambda: block()._parseID("x", id="x"), INCOMPATIBLE, id="positional-and-keyword"),
        pytest.param(lambda: PluginBlock(description="d"), INCOMPATIBLE, id="required-missing"),
        pytest.param(lambda: SlurmJob.SCONTROL_COMMAND(), INCOMPATIBLE, id="static-required-missing"),
    ],
)
def test_calls_the_signature_refuses(call: Callable[[], Any], message: str) -> None:
    with pytest.raises(TypeError) as e:
        call()
    assert message in str(e.value)


@pytest.mark.parametrize(
    "function, receiver",
    [
        pytest.param(PluginBlock.__init__, lambda: PluginBlock.__new__(PluginBlock), id="PluginBlock.__init__"),
        pytest.param(PluginVariable.__init__, lambda: PluginVariable.__new__(PluginVariable), id="PluginVariable"),
        pytest.param(MolstarAPI.addBox, MolstarAPI, id="MolstarAPI.addBox"),
        pytest.param(SlurmJob._submitJob, None, id="SlurmJob._submitJob"),
    ],
)
def test_every_declared_parameter_binds_by_keyword(
    function: Callable[..., Any], receiver: Callable[[], Any] | None
) -> None:
    """Every parameter the signature names is one nanobind knows: given all by keyword (each an
    object no check accepts), the call fails in the method's own checks, never as unbound."""
    names = list(inspect.signature(function).parameters)
    receivers = [] if receiver is None else [receiver()]
    with pytest.raises(Exception) as e:
        function(*receivers, **{name: object() for name in names[len(receivers) :]})
    assert INCOMPATIBLE not in str(e.value)
