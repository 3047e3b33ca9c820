"""Checking values given for a block's settings and inputs against the variables they go to.

The front-end only lets a user enter what a variable's type allows; the developer's host
receives values from a command line or a test instead, so it checks them itself before the
block sees them: a value of the wrong kind, a choice outside ``allowedValues``, a row of a
list with a column the list does not have, an ID the block does not declare.
"""

from __future__ import annotations

import enum
import json
import numbers
from typing import Any

from NimboAPI.plugins import PluginVariable, VariableGroup, VariableList, VariableTypes


class BlockValueError(ValueError):
    """A value that the variable it is meant for cannot take; the message says which and why."""


class ValueKind(enum.Enum):
    """What a value of a variable type looks like, as far as the developer's host checks it."""

    TEXT = "text"  # a str, taken from the command line as typed
    INTEGER = "integer"  # a whole number; a whole float becomes an int
    NUMBER = "number"
    BOOLEAN = "boolean"
    CHOICE = "choice"  # one of allowedValues
    RANGE = "range"  # a list of numbers (start, end, step[, constrain])
    GROUP = "group"  # a VariableGroup's members, by ID
    LIST = "list"  # a VariableList's rows
    FREE = "free"  # any JSON value: the front-end's widget gives it its shape, not the kit


_T, _K = VariableTypes, ValueKind
#: Every member of VariableTypes with the kind of value it takes (tests check that none is missing).
VALUE_KINDS: dict[VariableTypes, ValueKind] = {
    _T.STRING: _K.TEXT,
    _T.TEXT_AREA: _K.TEXT,
    _T.PASSWORD: _K.TEXT,
    _T.SMILES: _K.TEXT,
    _T.CODE: _K.TEXT,
    _T.FILE: _K.TEXT,
    _T.FOLDER: _K.TEXT,
    _T.STRUCTURE: _K.TEXT,
    _T.MULTIPLE_STRUCTURE: _K.TEXT,
    _T.HETERORES: _K.TEXT,
    _T.STDRES: _K.TEXT,
    _T.CHAIN: _K.TEXT,
    _T.CHAIN_INTERACTIVE: _K.TEXT,
    _T.RESIDUE: _K.TEXT,
    _T.ATOM: _K.TEXT,
    _T.INTEGER: _K.INTEGER,
    _T.NUMBER: _K.NUMBER,
    _T.FLOAT: _K.NUMBER,
    _T.BOOLEAN: _K.BOOLEAN,
    _T.STRING_LIST: _K.CHOICE,
    _T.NUMBER_LIST: _K.CHOICE,
    _T.RADIO: _K.CHOICE,
    _T.NUMBER_RANGE: _K.RANGE,
    _T.CONSTRAINED_NUMBER_RANGE: _K.RANGE,
    _T._GROUP: _K.GROUP,
    _T.LIST: _K.LIST,
    _T._LIST: _K.LIST,
    _T.ANY: _K.FREE,
    _T.OBJECT: _K.FREE,
    _T.CUSTOM: _K.FREE,
    _T.CHECKBOX: _K.FREE,
    _T.RESIDUE_RANGE: _K.FREE,
    _T.BOX: _K.FREE,
    _T.SPHERE: _K.FREE,
}
del _T, _K
_KIND_OF_NAME = {member.value: kind for member, kind in VALUE_KINDS.items()}
# Plain types whose allowedValues, when given, are the choices offered to the user.
_CHECKED_CHOICES = frozenset(
    member.value for member in (VariableTypes.STRING, VariableTypes.NUMBER, VariableTypes.INTEGER, VariableTypes.FLOAT)
)
# How many numbers a range type holds in full (the first three are always numbers).
_RANGE_SIZES = {VariableTypes.NUMBER_RANGE.value: 3, VariableTypes.CONSTRAINED_NUMBER_RANGE.value: 4}


def value_kind(type_text: str) -> ValueKind:
    """The kind of value a variable of this type takes; a type the kit does not name is free."""
    return _KIND_OF_NAME.get(type_text, ValueKind.FREE)


def type_name(variable: Any) -> str:
    kind = variable.type
    return kind if type(kind) is str else str(kind.value if isinstance(kind, VariableTypes) else kind)


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def shown(value: Any, limit: int = 80) -> str:
    """``repr(value)`` cut to ``limit`` characters, for messages; safe on deeply nested values."""
    try:
        text = repr(value)
    except RecursionError:
        text = f"<{type(value).__name__} nested too deeply>"
    return text if len(text) <= limit else text[: limit - 3] + "..."


def parse_text(variable: Any, text: str, where: str = "value") -> Any:
    """The value meant by ``text`` typed on a command line for ``variable``.

    Text types take the text as it is; numbers, booleans, lists, groups and JSON-like types read
    it as JSON (a bare word that is not JSON stays text, so ``--set mode=fast`` works).

    :raises BlockValueError: for JSON nested deeper than it can be read, naming ``where``.
    """
    kind = value_kind(type_name(variable))
    if not isinstance(variable, (VariableGroup, VariableList)) and kind is ValueKind.TEXT:
        return text
    if kind is ValueKind.BOOLEAN and text.lower() in ("yes", "no", "on", "off"):
        return text.lower() in ("yes", "on")
    try:
        return json.loads(text)
    except RecursionError:
        raise BlockValueError(f"{where}: JSON nested too deeply") from None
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
            raise BlockValueError(f"{where}: a group takes an object of member values, got {shown(value)}")
        members = {member.id: member for member in variable.variables}
        unknown = [key for key in value if key not in members]
        if unknown:
            raise BlockValueError(
                f"{where}: no member {', '.join(map(repr, unknown))} (members: {', '.join(members) or 'none'})"
            )
        return {key: check_value(members[key], item, f"{where}.{key}") for key, item in value.items()}
    if isinstance(variable, VariableList):
        if not isinstance(value, list) or not all(isinstance(row, dict) for row in value):
            raise BlockValueError(f"{where}: a list takes a list of rows (objects), got {shown(value)}")
        columns = {column.id: column for column in variable.prototypes}
        rows = []
        for number, row in enumerate(value, start=1):
            unknown = [key for key in row if key not in columns]
            if unknown:
                raise BlockValueError(
                    f"{where}: row {number} has no column {', '.join(map(repr, unknown))} "
                    f"(columns: {', '.join(columns) or 'none'})"
                )
            rows.append({key: check_value(columns[key], item, f"{where}[{number}].{key}") for key, item in row.items()})
        return rows
    value_type = value_kind(kind)
    if value_type is ValueKind.INTEGER:
        if _is_number(value) and float(value).is_integer():
            return int(value)
        raise BlockValueError(f"{where}: expects a whole number ({kind}), got {shown(value)}")
    if value_type is ValueKind.NUMBER:
        if _is_number(value):
            return value
        raise BlockValueError(f"{where}: expects a number ({kind}), got {shown(value)}")
    if value_type is ValueKind.BOOLEAN:
        if isinstance(value, bool):
            return value
        raise BlockValueError(f"{where}: expects true or false ({kind}), got {shown(value)}")
    if value_type is ValueKind.RANGE:
        size = _RANGE_SIZES[kind]
        if isinstance(value, list) and len(value) in (3, size) and all(_is_number(v) for v in value[:3]):
            return value
        raise BlockValueError(f"{where}: expects a list of {size} numbers ({kind}), got {shown(value)}")
    if value_type is ValueKind.TEXT and not isinstance(value, str):
        raise BlockValueError(f"{where}: expects text ({kind}), got {shown(value)}")
    allowed = variable.allowedValues
    if allowed and (value_type is ValueKind.CHOICE or kind in _CHECKED_CHOICES) and value not in allowed:
        raise BlockValueError(
            f"{where}: {shown(value)} is not one of the allowed values ({', '.join(map(shown, allowed))})"
        )
    if kind == VariableTypes.NUMBER_LIST.value and not _is_number(value):
        raise BlockValueError(f"{where}: expects a number ({kind}), got {shown(value)}")
    return value


def check_values(variables: list[Any], values: dict[str, Any], what: str) -> dict[str, Any]:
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


def input_variables(block: Any) -> list[Any]:
    """The variables a block's inputs go to: an input block's own variable (its input is its
    value), else the members of its selected input group (none when it has no groups)."""
    from NimboAPI.plugins import InputBlock

    if isinstance(block, InputBlock):
        return list(block._getVariables())
    groups = block._inputGroups
    group = groups.get(block.selectedInputGroup) if groups else None
    return list(group.variables) if group is not None else []


def missing_required(variables: list[Any]) -> list[str]:
    """The IDs of required variables that hold no value (None or empty text)."""
    missing = []
    for variable in variables:
        if isinstance(variable, VariableGroup):
            missing += [f"{variable.id}.{m}" for m in missing_required(variable.variables)]
        elif isinstance(variable, PluginVariable) and variable.required and variable.value in (None, ""):
            missing.append(variable.id)
    return missing


# -- saved flows -------------------------------------------------------------------------


def problem_lines(exc: BaseException) -> list[str]:
    """An exception as lines of one problem each: a validation error gives one line per field,
    without the model's multi-line text; anything else its first line."""
    errors = getattr(exc, "errors", None)
    if callable(errors) and type(exc).__name__ == "ValidationError":
        try:
            return [
                f"{'.'.join(map(str, error.get('loc', ()))) or 'value'}: {error.get('msg')}"
                for error in errors(include_url=False, include_context=False, include_input=False)
            ]
        except Exception:
            pass
    text = next((line.strip() for line in str(exc).splitlines() if line.strip()), type(exc).__name__)
    return [text]


def _saved_problems(
    where: str, declared: dict[str, Any], saved: Any, values: bool, group: str | None = None
) -> list[str]:
    """Saved variable entries against the declared variables of the same role, and with
    ``values`` their values against what each variable takes (named as ``--set`` names them:
    ``setting 'box'.size`` for a member of the group ``group``)."""
    if not isinstance(saved, list):
        return [f"{where}: expected a list of variable entries, got {shown(saved)}"]
    problems = []
    for position, item in enumerate(saved, start=1):
        if not isinstance(item, dict) or "id" not in item:
            problems.append(f"{where}: entry {position} has no 'id'")
            continue
        variable = declared.get(item["id"])
        if variable is None:
            problems.append(
                f"{where}: unknown variable '{item['id']}' (declared: {', '.join(declared) or 'none'}); "
                f"its saved value {shown(item.get('value'))} would be dropped"
            )
            continue
        saved_type, declared_type = item.get("type"), type_name(variable)
        if saved_type is not None and saved_type != declared_type:
            problems.append(
                f"{where}: variable '{item['id']}' was saved as type '{saved_type}', "
                f"the block now declares '{declared_type}'"
            )
            continue
        if isinstance(variable, VariableGroup):
            if "variables" in item:
                members = {member.id: member for member in variable.variables}
                problems += _saved_problems(
                    f"{where}: group '{item['id']}'",
                    members,
                    item["variables"],
                    values,
                    _value_where(where, group, item["id"]),
                )
            continue
        if isinstance(variable, VariableList):
            columns = {column.id for column in variable.prototypes}
            rows = item.get("value")
            gone_any = False
            for number, row in enumerate(rows if isinstance(rows, list) else [], start=1):
                gone = [key for key in row if key not in columns] if isinstance(row, dict) else []
                if gone:
                    gone_any = True
                    problems.append(
                        f"{where}: list '{item['id']}' row {number} has column(s) "
                        f"{', '.join(map(repr, gone))} that the list no longer declares "
                        f"(columns: {', '.join(sorted(columns)) or 'none'})"
                    )
            if gone_any:
                continue
        if values and "value" in item:
            try:
                check_value(variable, item["value"], _value_where(where, group, item["id"]))
            except BlockValueError as exc:
                problems.append(str(exc))
    return problems


def _value_where(where: str, group: str | None, variable_id: str) -> str:
    return f"{group}.{variable_id}" if group is not None else f"{where} '{variable_id}'"


def _job_problems(where: str, block: Any, jobs: Any) -> list[str]:
    """Each saved job record of a Slurm block, restored as the block restores it."""
    if jobs is None:
        return []
    if not isinstance(jobs, list):
        return [f"{where}: 'jobs' must be a list of job records, got {shown(jobs)}"]
    problems = []
    # The kit's message puts the block first; the line names it already.
    kit_prefix = f"Could not restore the Slurm jobs of block '{block.id}': "
    for number, job in enumerate(jobs, start=1):
        head = f"{where} job {number}"
        if not isinstance(job, dict):
            problems.append(f"{head}: a job record must be an object, got {shown(job)}")
            continue
        state = job.get("JobState")
        if "JobState" in job and not isinstance(state, str):
            # The kit's own message for this names no field.
            problems.append(f"{head}: JobState: expected a state name such as 'RUNNING', got {shown(state)}")
            continue
        try:
            block.copy()._parseInternalVariables({"jobs": [job]})
        except Exception as exc:  # the kit's checks: pydantic's, the job IDs'
            problems += [f"{head}: {line.removeprefix(kit_prefix)}" for line in problem_lines(exc)]
    return problems


def check_flow_entries(
    plugin: Any, entries: list[Any], source: str | None = None, only: str | None = None
) -> list[str]:
    """Every problem the saved ``entries`` of a flow hold for ``plugin``'s blocks, one line each:
    what the host would drop without a word when it opens the flow, and what restoring or
    running a block from it would trip on (values a setting cannot take, job records that are
    not valid, entries without an ID, two entries with one placed ID).

    :param source: the flow's file, put before each line when given (for flows of a folder).
    :param only: check the entries of this block ID only (those without an ID always).
    :return: the problems, empty when the flow is sound.
    """
    from NimboAPI.plugins import SlurmBlock

    blocks = {block.id: block for block in plugin.blocks}
    prefix = plugin.id + "."
    problems: list[str] = []
    placed: dict[Any, int] = {}
    for position, entry in enumerate(entries, start=1):
        if not isinstance(entry, dict):
            problems.append(f"flow entry {position}: a block entry must be an object, got {shown(entry)}")
            continue
        block_id = entry.get("id")
        if not isinstance(block_id, str) or not block_id:
            problems.append(f"flow entry {position}: no 'id'; the host cannot tell which block it is")
            continue
        where = f"flow entry {position} ({block_id})"
        placed_id = entry.get("placedID")
        if isinstance(placed_id, int) and not isinstance(placed_id, bool):
            if placed_id in placed:
                problems.append(f"{where}: placed ID {placed_id} is also the placed ID of entry {placed[placed_id]}")
            placed.setdefault(placed_id, position)
        if not (block_id in blocks or block_id.startswith(prefix)) or (only is not None and block_id != only):
            continue  # another plugin's block, or not the block asked about
        block = blocks.get(block_id)
        if block is None:
            problems.append(f"{where}: the plugin declares no such block; the host would open it as a ghost block")
            continue
        problems += _saved_problems(
            f"{where} setting", {v.id: v for v in block._getVariables()}, entry.get("variables", []), values=True
        )
        problems += _saved_problems(
            f"{where} output", {v.id: v for v in block._outputs}, entry.get("outputs", []), values=False
        )
        group = entry.get("selectedInputGroup")
        if block._inputGroups and group is not None and group not in block._inputGroups:
            problems.append(
                f"{where}: selected input group '{group}' no longer exists (groups: {', '.join(block._inputGroups)})"
            )
        if isinstance(block, SlurmBlock):
            problems += _job_problems(where, block, entry.get("jobs"))
        # What is left (positions, connections, status...) is checked by restoring the entry as
        # the host does, on a copy.
        rest = {key: value for key, value in entry.items() if key not in ("jobs", "variables", "outputs")}
        try:
            block.copy()._parseInternalVariables(rest)
        except Exception as exc:
            problems += [f"{where}: cannot be restored: {line}" for line in problem_lines(exc)]
    if source:
        problems = [f"{source}: {problem}" for problem in problems]
    return problems
