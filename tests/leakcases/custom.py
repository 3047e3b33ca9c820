"""Custom blocks: variable and block definitions, their action sources, the plugin that holds each."""

import tempfile

from pydantic import ValidationError

from leakcases import LeakCase
from NimboAPI.plugins import CustomBlockParser, CustomInputsParser, CustomVariableParser
from strategies import Boom, hostile_class

CUSTOM_BLOCKS = tempfile.mkdtemp(prefix="nimbo-leak-custom-")

ACTION = "def blockAction(block):\n    block.setOutput('o', len(block.variables))"
FINAL = "def finalAction(block):\n    pass"
RaisesEq = hostile_class(("__eq__",))


def variable(s, id="v", type="string", **extra):
    return {
        "id": id,
        "name": s.text,
        "description": s.other_text,
        "type": type,
        "defaultValue": s.obj,
        "allowedValues": s.items,
        s.number: s.real,
        **extra,
    }


def block(s, **overrides):
    definition = {
        "id": "Leak_Block",
        "name": s.text,
        "description": s.other_text,
        "action": ACTION,
        "variables": [variable(s)],
        "inputs": [variable(s, "i")],
        "outputs": [variable(s, "o")],
        "category": s.text,
        "externalURL": s.text,
        "dependencies": [s.other_text],
        s.text: s.obj,
    }
    definition.update(overrides)
    return definition


def without(definition, key):
    del definition[key]
    return definition


def parse(s, **overrides):
    return CustomBlockParser.parse(block(s, **overrides), s.text)


CASES = [
    LeakCase("CustomVariableParser.parse", lambda s: CustomVariableParser.parse(variable(s)).toDict()),
    LeakCase("CustomInputsParser.parse", lambda s: CustomInputsParser.parse(variable(s, type="string[]"))),
    LeakCase(
        "CustomVariableParser.parse(missing field)",
        lambda s: CustomVariableParser.parse({"id": s.text, "name": s.obj}),
        raises=ValueError,
    ),
    LeakCase("CustomVariableParser.parse(non-dict)", lambda s: CustomVariableParser.parse(s.items), raises=TypeError),
    LeakCase(
        "CustomVariableParser.parse(invalid type)",
        lambda s: CustomVariableParser.parse(variable(s, type=s.other_text)),
        raises=Exception,
    ),
    LeakCase(
        "CustomVariableParser.parse(no description)",
        lambda s: CustomVariableParser.parse(without(variable(s), "description")),
        raises=TypeError,
    ),
    LeakCase(
        "CustomVariableParser.parse(hostile key)",
        lambda s: CustomVariableParser.parse(variable(s) | {RaisesEq(): s.obj}),
        raises=Boom,
    ),
    LeakCase("CustomBlockParser.parse", lambda s: parse(s).outputs),
    LeakCase("CustomBlockParser.parse(slurm)", lambda s: parse(s, type="slurm", finalAction=FINAL)._minimalEncode()),
    LeakCase("CustomBlockParser.parse(input)", lambda s: parse(s, type="input", outputs=[])),
    LeakCase(
        "CustomBlockParser.parse(missing field)",
        lambda s: CustomBlockParser.parse(without(block(s), "outputs"), s.text),
        raises=ValueError,
    ),
    LeakCase("CustomBlockParser.parse(bad ID)", lambda s: parse(s, id=s.other_text), raises=ValueError),
    LeakCase("CustomBlockParser.parse(ID not text)", lambda s: parse(s, id=s.number), raises=TypeError),
    LeakCase("CustomBlockParser.parse(no blockAction)", lambda s: parse(s, action="x = 1"), raises=ValueError),
    LeakCase(
        "CustomBlockParser.parse(action raises)", lambda s: parse(s, action="raise KeyError('k')"), raises=KeyError
    ),
    LeakCase(
        "CustomBlockParser.parse(syntax error)", lambda s: parse(s, action="def blockAction(:"), raises=SyntaxError
    ),
    LeakCase(
        "CustomBlockParser.parse(no finalAction)", lambda s: parse(s, type="slurm", finalAction=""), raises=ValueError
    ),
    LeakCase(
        "CustomBlockParser.parse(bad variable)",
        lambda s: parse(s, variables=[variable(s), variable(s, type=s.other_text)]),
        raises=Exception,
    ),
    LeakCase(
        "CustomBlockParser.parse(input without variables)",
        lambda s: parse(s, type="input", variables=[]),
        raises=IndexError,
    ),
    LeakCase(
        "CustomBlockParser.parse(no category)",
        lambda s: CustomBlockParser.parse(without(block(s), "category"), s.text),
        raises=KeyError,
    ),
    LeakCase("CustomBlockParser.parse(hostile type)", lambda s: parse(s, type=s.hostile), raises=Boom),
    LeakCase(
        "CustomBlockParser.parse(non-str path)", lambda s: CustomBlockParser.parse(block(s), s.obj), raises=TypeError
    ),
    LeakCase(
        "CustomBlockParser.getFakePlugin",
        lambda s: CustomBlockParser.getFakePlugin(block(s), CUSTOM_BLOCKS).pluginMeta.model_dump(),
    ),
    LeakCase(
        "CustomBlockParser.getFakePlugin(bad ID)",
        lambda s: CustomBlockParser.getFakePlugin(block(s, id="../" + s.text), CUSTOM_BLOCKS),
        raises=ValueError,
    ),
    LeakCase(
        "CustomBlockParser.getFakePlugin(invalid metadata)",
        lambda s: CustomBlockParser.getFakePlugin(block(s, dependencies=s.obj), CUSTOM_BLOCKS),
        raises=ValidationError,
    ),
    LeakCase(
        "CustomBlockParser.getFakePlugin(missing ID)",
        lambda s: CustomBlockParser.getFakePlugin(without(block(s), "id"), CUSTOM_BLOCKS),
        raises=KeyError,
    ),
]

WATCHED = {
    "CustomVariableParser": CustomVariableParser,
    "CustomInputsParser": CustomInputsParser,
    "CustomBlockParser": CustomBlockParser,
    "ALLOWED_FIELDS": CustomVariableParser.ALLOWED_FIELDS,
}
