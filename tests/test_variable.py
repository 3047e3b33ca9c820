"""PluginVariable: construction checks, derived defaults, warnings, dictionaries, copies."""

import copy
import json
import logging
import re

import pytest

from helpers import nimbo_records
from NimboAPI.plugins import PluginVariable, VariableTypes
from samples import VARIABLE_FORM_KEYS

FULL_KEYS = VARIABLE_FORM_KEYS

NO_ALLOWED = (
    "No allowed values provided for STRING_LIST or NUMBER_LIST variable with id '{}'. "
    "This variable may not work as expected."
)
ONLY_FIRST = (
    "Only the first allowed value '{}' will be used on variable {}. Use the VariableList class "
    "if you intend on having multiple values per row on a list."
)
CAN_ONLY = (
    "Variable '{}' has invalid allowedValues. Allowed values for LIST variables can only include "
    "values from the VariableTypes enum. "
)
CAN_NOT = (
    "Variable '{}' has invalid allowedValues. Allowed values for LIST variables can not include "
    "VariableTypes.GROUP, VariableTypes.LIST, VariableTypes._LIST. Use the VariableList class instead."
)


def var(type_=VariableTypes.STRING, id="v", **kwargs):
    return PluginVariable(id, "Name", "Help", type_, **kwargs)


class TestConstruction:
    def test_defaults_and_attributes(self):
        v = PluginVariable("v", "Name", "Help", VariableTypes.NUMBER, 5)
        assert (v.id, v.name, v.description, v.type) == ("v", "Name", "Help", VariableTypes.NUMBER)
        assert v.defaultValue == 5 and v.value == 5
        assert v.allowedValues is None and v.category == "General" and v.placeholder is None
        assert (v.disabled, v.required, v.showInCanvas) == (False, False, False)
        assert v.placedID == 0 and v._isOriginal is True
        # Class-level defaults stay on the class until an instance assigns its own.
        assert "placedID" not in vars(v) and "_isOriginal" not in vars(v)
        assert PluginVariable.id == "baseplugin.variable"

    def test_value_is_the_default_object(self):
        default = [1, 2]
        v = var(VariableTypes.NUMBER_LIST, defaultValue=default)
        assert v.value is v.defaultValue is default

    def test_string_type_is_kept_as_string(self):
        v = var("string")
        assert type(v.type) is str and v.toDict()["type"] == "string"

    @pytest.mark.parametrize("given, stored", [("yes", True), (0, False), ([], False), ([0], True), (None, False)])
    def test_bool_arguments_by_truth_value(self, given, stored):
        v = var(disabled=given, required=given, showInCanvas=given)
        assert v.disabled is stored and v.required is stored and v.showInCanvas is stored

    @pytest.mark.parametrize("category, stored", [(None, "General"), ("", "General"), ("Advanced", "Advanced")])
    def test_category(self, category, stored):
        assert var(category=category).category == stored

    def test_empty_allowed_values_become_none(self):
        assert var(allowedValues=[]).allowedValues is None

    @pytest.mark.parametrize(
        "type_, text", [("strings", "Invalid type strings."), (3, "Invalid type 3."), (None, "Invalid type None.")]
    )
    def test_invalid_type(self, type_, text):
        with pytest.raises(Exception) as info:
            var(type_)
        assert type(info.value) is Exception and str(info.value) == text

    @pytest.mark.parametrize("type_", [VariableTypes._GROUP, "group"])
    def test_group_type_refused(self, type_):
        with pytest.raises(Exception) as info:
            PluginVariable("g", "G", "desc", type_)
        assert type(info.value) is Exception
        assert str(info.value) == (
            "You cannot use VariableTypes._GROUP in PluginVariable. Use VariableGroup class "
            "instead. (While loading variable ID: g, name: G, description: desc)"
        )

    class Text(str):
        """A str subclass: not answered from the members' table, compared as Python compares."""

    class Never(str):
        def __eq__(self, other):
            return False

        __hash__ = str.__hash__

    class Anything:
        def __eq__(self, other):
            return True

    @pytest.mark.parametrize(
        "type_, accepted, is_list",
        [
            (VariableTypes.STRING_LIST, True, True),
            ("string[]", True, True),
            (Text("string[]"), True, True),
            (VariableTypes.NUMBER, True, False),
            ("number", True, False),
            (Text("number"), True, False),
            # Python's equality decides for anything else: a str subclass's own __eq__ is asked
            # (and here says no), an object that equals everything is every type at once.
            (Never("number[]"), False, False),
            (Anything(), True, True),
            ("String", False, False),
            (Text("strings"), False, False),
            (b"string", False, False),
        ],
    )
    def test_type_check_by_the_members_equality(self, type_, accepted, is_list):
        if not accepted:
            with pytest.raises(Exception, match=r"^Invalid type "):
                var(type_)
            return
        if isinstance(type_, self.Anything):
            with pytest.raises(Exception, match="^" + re.escape("You cannot use VariableTypes._GROUP")):
                var(type_)
            return
        v = var(type_, allowedValues=["a", "b"])
        assert v.type is type_
        assert v.defaultValue == ("a" if is_list else None)

    def test_checks_leave_nothing_behind_on_bad_bool(self):
        class Bad:
            def __bool__(self):
                raise RuntimeError("no truth")

        with pytest.raises(RuntimeError, match="no truth"):
            var(disabled=Bad())


class TestListDefaults:
    @pytest.mark.parametrize("type_", [VariableTypes.STRING_LIST, VariableTypes.NUMBER_LIST, "string[]"])
    def test_default_taken_from_first_allowed_value(self, type_, nimbo_log):
        v = var(type_, allowedValues=["a", "b"])
        assert v.defaultValue == "a" and v.value == "a"
        assert nimbo_records(nimbo_log) == []

    @pytest.mark.parametrize("allowed", [None, []])
    def test_no_allowed_values_warns_once(self, allowed, nimbo_log):
        v = var(VariableTypes.STRING_LIST, id="sl", allowedValues=allowed)
        assert v.defaultValue is None and v.value is None
        assert nimbo_records(nimbo_log) == [(logging.WARNING, NO_ALLOWED.format("sl"))]

    def test_explicit_default_is_kept(self, nimbo_log):
        v = var(VariableTypes.NUMBER_LIST, defaultValue=7, allowedValues=[1, 2])
        assert v.defaultValue == 7
        assert nimbo_records(nimbo_log) == []


class TestListAllowedValues:
    def test_valid_list_warns_about_first_value_only(self, nimbo_log):
        v = var(VariableTypes.LIST, id="l", allowedValues=[VariableTypes.STRING, "number"])
        assert v.allowedValues == ["string", "number"]
        assert nimbo_records(nimbo_log) == [(logging.WARNING, ONLY_FIRST.format("string", "l"))]

    def test_single_valid_value_does_not_warn(self, nimbo_log):
        var(VariableTypes.LIST, allowedValues=["number"])
        assert nimbo_records(nimbo_log) == []

    @pytest.mark.parametrize(
        "allowed, template",
        [
            (["foo"], CAN_ONLY),
            ([VariableTypes.STRING, "foo"], CAN_ONLY),
            ([VariableTypes.LIST], CAN_NOT),
            (["group"], CAN_NOT),
            ([VariableTypes.STRING, VariableTypes._LIST], CAN_NOT),
            # The membership test runs first.
            (["foo", VariableTypes.LIST], CAN_ONLY),
        ],
    )
    def test_invalid_allowed_values(self, allowed, template):
        with pytest.raises(ValueError) as info:
            var("list", id="l", allowedValues=allowed)
        assert str(info.value) == template.format("l")


class TestDictionaries:
    def test_full_form_keys_and_values(self):
        v = PluginVariable("v", "Name", "Help", VariableTypes.NUMBER, 3, [1, 2, 3], "Cat", True, True, "ph", True)
        d = v.toDict()
        assert list(d) == FULL_KEYS
        assert d == {
            "id": "v",
            "value": 3,
            "type": "number",
            "defaultValue": 3,
            "name": "Name",
            "category": "Cat",
            "description": "Help",
            "allowedValues": [1, 2, 3],
            "disabled": True,
            "required": True,
            "placeholder": "ph",
            "placedID": 0,
            "showInCanvas": True,
        }
        assert type(d["type"]) is str
        assert d["allowedValues"] is v.allowedValues  # values go in as they are

    @pytest.mark.parametrize("minimal", [True, 1, "yes"])
    def test_minimal_form(self, minimal):
        v = var(VariableTypes.NUMBER, defaultValue=5)
        v.value = None
        assert v.toDict(minimal) == {"id": "v", "value": 5, "type": "number"}
        v.value = 0
        assert v.toDict(minimal=minimal)["value"] == 0

    def test_str_is_indented_json_of_full_form(self):
        v = var(VariableTypes.BOX, defaultValue={"x": 1})
        assert str(v) == json.dumps(v.toDict(), indent=4)
        assert json.loads(str(v))["type"] == "box"

    def test_str_of_unencodable_value_raises_json_error(self):
        v = var(defaultValue=object())
        assert v.toDict()["value"] is v.value
        with pytest.raises(TypeError):
            str(v)


class TestCopies:
    def test_copy_is_independent_and_not_original(self):
        v = var(VariableTypes.NUMBER_LIST, defaultValue=[[1], [2]], allowedValues=[[1], [2]])
        c = v.copy()
        assert type(c) is PluginVariable and c is not v
        assert c._isOriginal is False and v._isOriginal is True and "_isOriginal" not in vars(v)
        assert c.toDict() == v.toDict()
        c.value[0].append(9)
        c.allowedValues.append([3])
        assert v.value == [[1], [2]] and v.allowedValues == [[1], [2]]

    def test_deepcopy_and_subclass(self):
        class Mine(PluginVariable):
            extra = "class"

        m = Mine("m", "M", "d", "number", 1)
        m.tags = ["a"]
        c = m.copy()
        assert type(c) is Mine and c.extra == "class" and c.tags == ["a"] and c.tags is not m.tags
        d = copy.deepcopy(m)
        assert type(d) is Mine and d._isOriginal is True and d.tags is not m.tags

    def test_own_deepcopy_is_called_by_copies_blocks_and_groups(self):
        from NimboAPI.plugins import PluginBlock, VariableGroup

        calls = []

        class Hooked(PluginVariable):
            def __deepcopy__(self, memo):
                calls.append(self.id)
                twin = Hooked(self.id, self.name, self.description, self.type, self.value)
                twin.hooked = True
                return twin

        h = Hooked("h", "H", "d", "number", 1)
        c = h.copy()
        assert c.hooked is True and c._isOriginal is False and calls == ["h"]
        block = PluginBlock(
            "B",
            "d",
            variables=[h],
            outputs=[Hooked("o", "O", "d", "number")],
            id="b",
            inputGroups=[VariableGroup("g", "G", "g", [Hooked("m", "M", "d", "string")])],
        )
        assert all(v.hooked for v in block._variables + block._outputs + block._inputGroups["g"].variables)
        assert calls == ["h", "m", "h", "o"]  # the group copies its member when it is made

    def test_an_instance_deepcopy_hook_is_honoured(self):
        v = var()
        v.__deepcopy__ = lambda memo: "from the hook"
        assert copy.deepcopy(v) == "from the hook"
        with pytest.raises(AttributeError):
            v.copy()  # the hook's answer is no variable: _isOriginal cannot be set on a str

    def test_plain_python_class(self):
        assert type(PluginVariable) is type
        assert PluginVariable.__module__ == "NimboAPI.plugins"
        v = var()
        v.anything = 1
        assert vars(v)["anything"] == 1
