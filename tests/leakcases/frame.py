"""Enumerations and exceptions of the module frame."""

import copy
import json

from leakcases import LeakCase
from NimboAPI.plugins import (
    BlockNotFoundError,
    OutputIDNotFound,
    PluginBlockTypes,
    UniqueVariableIDException,
    VariableTypes,
)
from strategies import Boom

STRING = VariableTypes.STRING


def _raise_and_catch(exc):
    try:
        raise exc
    except type(exc) as caught:
        return caught.args


CASES = [
    LeakCase("VariableTypes.getTypes", lambda s: VariableTypes.getTypes()),
    LeakCase("VariableTypes(value)", lambda s: VariableTypes("string")),
    LeakCase("VariableTypes(unknown value)", lambda s: VariableTypes(s.text), raises=ValueError),
    LeakCase("VariableTypes == object", lambda s: STRING == s.obj),
    LeakCase("object == VariableTypes", lambda s: s.obj == STRING),
    LeakCase("VariableTypes == str", lambda s: (STRING == s.text, STRING == "string")),
    LeakCase("VariableTypes == member", lambda s: (STRING == VariableTypes.LIST, STRING == STRING)),
    LeakCase("VariableTypes != str", lambda s: STRING != s.text),
    LeakCase("VariableTypes == None", lambda s: STRING == None),  # noqa: E711
    LeakCase("VariableTypes == hostile", lambda s: STRING == s.hostile, raises=Boom),
    LeakCase(
        "VariableTypes.__eq__ on a non-member", lambda s: VariableTypes.__eq__(s.obj, s.text), raises=AttributeError
    ),
    LeakCase("hash(VariableTypes)", lambda s: hash(STRING)),
    LeakCase("VariableTypes.__hash__ on a non-member", lambda s: VariableTypes.__hash__(s.text), raises=AttributeError),
    LeakCase(
        "VariableTypes str/repr/format", lambda s: (str(STRING), repr(STRING), f"{STRING}", format(STRING, ">10"))
    ),
    LeakCase("VariableTypes.__str__ on a non-member", lambda s: VariableTypes.__str__(s.obj), raises=AttributeError),
    LeakCase("VariableTypes as dict key", lambda s: ({"string": s.obj}[STRING], {STRING: s.obj}["string"])),
    LeakCase(
        "VariableTypes membership", lambda s: (STRING in [s.text, s.obj, "string"], s.text in VariableTypes.getTypes())
    ),
    LeakCase("VariableTypes in json", lambda s: json.dumps({"t": VariableTypes.BOX, s.text: s.number})),
    LeakCase("VariableTypes deepcopy", lambda s: copy.deepcopy([STRING, s.obj])),
    LeakCase(
        "PluginBlockTypes str/eq/hash",
        lambda s: (
            str(PluginBlockTypes.NOTE),
            PluginBlockTypes.NOTE == s.text,
            hash(PluginBlockTypes.NOTE),
            repr(PluginBlockTypes.BASE),
        ),
    ),
    LeakCase("UniqueVariableIDException(message)", lambda s: UniqueVariableIDException(s.text)),
    LeakCase(
        "UniqueVariableIDException(message, variableId)", lambda s: UniqueVariableIDException(s.text, s.other_text)
    ),
    LeakCase(
        "UniqueVariableIDException(non-str message)", lambda s: UniqueVariableIDException(s.obj), raises=TypeError
    ),
    LeakCase(
        "UniqueVariableIDException(None message)", lambda s: UniqueVariableIDException(None, s.text), raises=TypeError
    ),
    LeakCase(
        "UniqueVariableIDException(non-str variableId)",
        lambda s: UniqueVariableIDException(s.text, s.number),
        raises=TypeError,
    ),
    LeakCase(
        "UniqueVariableIDException raised", lambda s: _raise_and_catch(UniqueVariableIDException(s.text, s.other_text))
    ),
    LeakCase(
        "UniqueVariableIDException deepcopy", lambda s: copy.deepcopy(UniqueVariableIDException(s.text, s.other_text))
    ),
    LeakCase("BlockNotFoundError(blockID)", lambda s: str(BlockNotFoundError(s.text))),
    LeakCase("BlockNotFoundError(non-str)", lambda s: BlockNotFoundError(s.items), raises=TypeError),
    LeakCase("BlockNotFoundError(None)", lambda s: BlockNotFoundError(None), raises=TypeError),
    LeakCase("BlockNotFoundError raised", lambda s: _raise_and_catch(BlockNotFoundError(s.text))),
    LeakCase("OutputIDNotFound", lambda s: _raise_and_catch(OutputIDNotFound("Output ID '" + s.text + "' not found."))),
]

WATCHED = {
    "VariableTypes": VariableTypes,
    "VariableTypes.STRING": VariableTypes.STRING,
    "VariableTypes.BOX": VariableTypes.BOX,
    "VariableTypes.LIST": VariableTypes.LIST,
    "PluginBlockTypes.NOTE": PluginBlockTypes.NOTE,
    "UniqueVariableIDException": UniqueVariableIDException,
    "BlockNotFoundError": BlockNotFoundError,
}
