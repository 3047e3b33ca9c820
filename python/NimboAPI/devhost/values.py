"""Checking values given for a block's settings and inputs against the variables they go to.

The front-end only lets a user enter what a variable's type allows; the developer's host
receives values from a command line or a test instead, so it checks them itself before the
block sees them: a value of the wrong kind, a choice outside ``allowedValues``, a row of a
list with a column the list does not have, an ID the block does not declare.
"""

from __future__ import annotations

import json
import numbers
from typing import Any

from NimboAPI.plugins import PluginVariable, VariableGroup, VariableList, VariableTypes


class BlockValueError(ValueError):
    """A value that the variable it is meant for cannot take; the message says which and why."""


_TEXT_TYPES = {"string", "text_area", "password", "smiles", "code", "file", "folder", "structure",
               "multiple_structure", "heterores", "stdres", "chain", "chain_interactive", "residue", "atom"}
_INTEGER_TYPES = {"integer"}
_NUMBER_TYPES = {"number", "float"}
_BOOLEAN_TYPES = {"boolean"}
_CHOICE_TYPES = {"string[]", "number[]", "radio"}
# Plain types whose allowedValues, when given, are the choices offered to the user.
_CHECKED_CHOICES = {"string", "number", "integer", "float"}
_RANGE_TYPES = {"[number, number, number]": 3, "[number, number, number, constrain]": 4}


def type_name(variable: Any) -> str:
    kind = variable.type
    return kind if type(kind) is str else str(kind.value if isinstance(kind, VariableTypes) else kind)


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def parse_text(variable: Any, text: str) -> Any:
    """The value meant by ``text`` typed on a command line for ``variable``.

    Text types take the text as it is; numbers, booleans, lists, groups and JSON-like types read
    it as JSON (a bare word that is not JSON stays text, so ``--set mode=fast`` works).
    """
    kind = type_name(variable)
    if not isinstance(variable, (VariableGroup, VariableList)) and kind in _TEXT_TYPES:
        return text
    if kind in _BOOLEAN_TYPES and text.lower() in ("yes", "no", "on", "off"):
        return text.lower() in ("yes", "on")
    try:
        return json.loads(text)
    except ValueError:
        return text


def check_value(variable: Any, value: Any, where: str) -> Any:
    """``value`` as ``variable`` takes it, or :class:`BlockValueError` naming ``where`` and why.

    Integers given as whole floats become ints; ``None`` clears any variable.
    """
    if value is None:
        return None
    kind = type_name(variable)
    if isinstance(variable, VariableGroup):
        if not isinstance(value, dict):
            raise BlockValueError(f"{where}: a group takes an object of member values, got {value!r}")
        members = {member.id: member for member in variable.variables}
        unknown = [key for key in value if key not in members]
        if unknown:
            raise BlockValueError(f"{where}: no member {', '.join(map(repr, unknown))} "
                                  f"(members: {', '.join(members) or 'none'})")
        return {key: check_value(members[key], item, f"{where}.{key}") for key, item in value.items()}
    if isinstance(variable, VariableList):
        if not isinstance(value, list) or not all(isinstance(row, dict) for row in value):
            raise BlockValueError(f"{where}: a list takes a list of rows (objects), got {value!r}")
        columns = {column.id: column for column in variable.prototypes}
        rows = []
        for number, row in enumerate(value, start=1):
            unknown = [key for key in row if key not in columns]
            if unknown:
                raise BlockValueError(f"{where}: row {number} has no column {', '.join(map(repr, unknown))} "
                                      f"(columns: {', '.join(columns) or 'none'})")
            rows.append({key: check_value(columns[key], item, f"{where}[{number}].{key}") for key, item in row.items()})
        return rows
    if kind in _INTEGER_TYPES:
        if _is_number(value) and float(value).is_integer():
            return int(value)
        raise BlockValueError(f"{where}: expects a whole number ({kind}), got {value!r}")
    if kind in _NUMBER_TYPES:
        if _is_number(value):
            return value
        raise BlockValueError(f"{where}: expects a number ({kind}), got {value!r}")
    if kind in _BOOLEAN_TYPES:
        if isinstance(value, bool):
            return value
        raise BlockValueError(f"{where}: expects true or false ({kind}), got {value!r}")
    if kind in _RANGE_TYPES:
        size = _RANGE_TYPES[kind]
        if isinstance(value, list) and len(value) in (3, size) and all(_is_number(v) for v in value[:3]):
            return value
        raise BlockValueError(f"{where}: expects a list of {size} numbers ({kind}), got {value!r}")
    if kind in _TEXT_TYPES and not isinstance(value, str):
        raise BlockValueError(f"{where}: expects text ({kind}), got {value!r}")
    allowed = variable.allowedValues
    if allowed and kind in _CHOICE_TYPES | _CHECKED_CHOICES and value not in allowed:
        raise BlockValueError(f"{where}: {value!r} is not one of the allowed values "
                              f"({', '.join(map(repr, allowed))})")
    if kind == "number[]" and not _is_number(value):
        raise BlockValueError(f"{where}: expects a number ({kind}), got {value!r}")
    return value


def check_values(variables: list, values: dict, what: str) -> dict:
    """Every entry of ``values`` checked against the variable of that ID in ``variables``.

    :param what: "setting" or "input", for the messages.
    :raises BlockValueError: for an ID that no variable has, or a value it cannot take.
    """
    by_id = {variable.id: variable for variable in variables}
    checked = {}
    for key, value in values.items():
        if key not in by_id:
            raise BlockValueError(f"no {what} '{key}' (the block's {what}s: {', '.join(by_id) or 'none'})")
        checked[key] = check_value(by_id[key], value, f"{what} '{key}'")
    return checked


def missing_required(variables: list) -> list[str]:
    """The IDs of required variables that hold no value (None or empty text)."""
    missing = []
    for variable in variables:
        if isinstance(variable, VariableGroup):
            missing += [f"{variable.id}.{m}" for m in missing_required(variable.variables)]
        elif isinstance(variable, PluginVariable) and variable.required and variable.value in (None, ""):
            missing.append(variable.id)
    return missing
