"""The values a block's form sends, read as ``--set`` and ``--input`` read theirs.

A field the user types into arrives as its text and is read with the same parsing as the
command line (:func:`values.parse_text`); a control that produces an exact value (a checkbox,
a choice among ``allowedValues``) sends ``{"value": ...}``; a group ``{"group": {member: field}}``;
a list ``{"rows": [{column: field}, ...]}``. Everything is then checked by
:func:`values.check_values`, so a bad value gets the message ``run --set`` gives for it.
"""

from __future__ import annotations

from typing import Any

from NimboAPI.plugins import VariableGroup, VariableList

from ..values import BlockValueError, ValueKind, check_values, parse_text, shown, type_name, value_kind

# An emptied number or JSON field: left out, so the variable keeps its value as an unset option does.
EMPTY: Any = object()


def _present(fields: dict[str, Any]) -> dict[str, Any]:
    return {key: value for key, value in fields.items() if value is not EMPTY}


def field_value(variable: Any, field: Any, where: str) -> Any:
    """The value one form field means for ``variable`` (not yet checked)."""
    if isinstance(variable, VariableGroup):
        members = field.get("group") if isinstance(field, dict) else None
        if not isinstance(members, dict):
            raise BlockValueError(f"{where}: a group takes its members' fields, got {shown(field)}")
        by_id = {member.id: member for member in variable.variables}
        return _present(
            {
                key: field_value(by_id[key], item, f"{where}.{key}") if key in by_id else item
                for key, item in members.items()
            }
        )
    if isinstance(variable, VariableList):
        rows = field.get("rows") if isinstance(field, dict) else None
        if not isinstance(rows, list) or not all(isinstance(row, dict) for row in rows):
            raise BlockValueError(f"{where}: a list takes rows of fields, got {shown(field)}")
        columns = {column.id: column for column in variable.prototypes}
        return [
            _present(
                {
                    key: field_value(columns[key], item, f"{where}[{number}].{key}") if key in columns else item
                    for key, item in row.items()
                }
            )
            for number, row in enumerate(rows, start=1)
        ]
    if isinstance(field, str):
        if field == "" and value_kind(type_name(variable)) is not ValueKind.TEXT:
            return EMPTY
        return parse_text(variable, field, where)
    if isinstance(field, dict) and set(field) == {"value"}:
        return field["value"]
    raise BlockValueError(f"{where}: the form sent {shown(field)}")


def form_values(variables: list[Any], fields: Any, what: str) -> dict[str, Any]:
    """The checked values of a form's ``fields`` (variable ID to field) for ``variables``.

    :param what: "setting" or "input", for the messages.
    :raises BlockValueError: with the message ``--set`` / ``--input`` give for the same value.
    """
    if not isinstance(fields, dict):
        raise BlockValueError(f"the form's {what}s must be an object, got {shown(fields)}")
    by_id = {variable.id: variable for variable in variables}
    values = _present(
        {
            key: field_value(by_id[key], field, f"{what} '{key}'") if key in by_id else field
            for key, field in fields.items()
        }
    )
    return check_values(variables, values, what)
