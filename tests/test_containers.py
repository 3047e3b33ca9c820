import copy
import json
import re
from collections import OrderedDict

import pytest

from helpers import type_error
from NimboAPI.plugins import (
    CustomVariable,
    PluginPage,
    PluginVariable,
    UniqueVariableIDException,
    VariableGroup,
    VariableList,
    VariableTypes,
)
from samples import VARIABLE_FORM_KEYS

FULL_KEYS = VARIABLE_FORM_KEYS
MINIMAL_KEYS = ["id", "value", "type"]


def var(id, type=VariableTypes.STRING, default=None, **kwargs):
    return PluginVariable(id, id.upper(), f"about {id}", type, default, **kwargs)


def group(variables, **kwargs):
    return VariableGroup("g", "Group", "A group", variables, **kwargs)


def vlist(prototypes, **kwargs):
    return VariableList("l", "List", "A list", prototypes, **kwargs)


class Rows(list):
    pass


class TestGroupConstruction:
    def test_members_are_private_copies(self):
        a, b = var("a", default="x"), var("b", VariableTypes.NUMBER, 1)
        g = group([a, b])
        assert [m.id for m in g.variables] == ["a", "b"]
        assert all(m is not o for m, o in zip(g.variables, (a, b), strict=True))
        assert [m._isOriginal for m in g.variables] == [False, False]
        assert a._isOriginal is True
        a.value = "changed"
        assert g.variables[0].value == "x"
        assert g.variables is not VariableGroup.variables and VariableGroup.variables == []

    def test_members_copied_with_their_own_copy(self):
        class Tracked(PluginVariable):
            def copy(self):
                clone = super().copy()
                clone.copied = True
                return clone

        g = group([Tracked("t", "T", "D", "string")])
        assert type(g.variables[0]) is Tracked and g.variables[0].copied

    def test_group_attributes(self):
        g = VariableGroup("g", "Group", "A group", [], [], "", 1, 0, "yes")
        assert g.type is VariableTypes._GROUP
        assert (g.defaultValue, g.value, g.allowedValues, g.category) == (None, None, None, "General")
        assert (g.disabled, g.required, g.showInCanvas, g.placeholder) == (True, False, True, None)
        assert list(vars(g))[0] == "variables"

    @pytest.mark.parametrize("required, expected", [(True, True), (1, True), ("", False), (None, False)])
    def test_required_reaches_member_copies_only(self, required, expected):
        a = var("a")
        b = var("b", required=True)
        g = group([a, b], required=required, disabled=True)
        assert [m.required for m in g.variables] == [expected, True]
        assert g.required is expected
        assert a.required is False
        # disabled stays on the group.
        assert [m.disabled for m in g.variables] == [False, False]

    def test_a_subclass_may_use_the_group_type(self):
        class Coordinates(VariableGroup):
            def __init__(self):
                super().__init__(id="xyz", name="XYZ", description="Point", variables=[var("x"), var("y")])

        assert Coordinates().type == "group"
        with pytest.raises(Exception, match=re.escape("You cannot use VariableTypes._GROUP in PluginVariable")):
            var("g", VariableTypes._GROUP)


class TestListConstruction:
    def test_prototypes_are_private_copies(self):
        p1 = var("p1")
        rows = [{"p1": "a"}]
        lst = vlist([p1], defaultValue=rows, required=1)
        assert lst.prototypes[0] is not p1 and lst.prototypes[0].required is True and p1.required is False
        assert lst.type is VariableTypes._LIST
        assert lst.defaultValue is rows and lst.value is rows

    def test_positional_order(self):
        lst = VariableList("l", "L", "D", [var("p")], [{"p": 1}], ["x"], "Cat", 1, 0, 1)
        assert (lst.defaultValue, lst.allowedValues, lst.category, lst.disabled, lst.required, lst.showInCanvas) == (
            [{"p": 1}],
            ["x"],
            "Cat",
            True,
            False,
            True,
        )

    def test_group_prototype_reported_before_duplicates(self):
        with pytest.raises(Exception) as info:
            vlist([var("a"), var("a"), group([])])
        assert type(info.value) is Exception
        assert str(info.value) == (
            "Variable g is a VariableGroup inside l. You cannot use VariableGroups inside VariableLists."
        )


@pytest.mark.parametrize(
    "build, kind",
    [(group, "VariableGroup"), (vlist, "VariableList")],
)
@pytest.mark.parametrize(
    "ids, repeated",
    [(["a", "a"], "a"), (["a", "b", "b", "a"], "b"), (["a", "b", "c", "a"], "a")],
)
def test_duplicate_ids(build, kind, ids, repeated):
    with pytest.raises(UniqueVariableIDException) as info:
        build([var(i) for i in ids])
    assert info.value.args == (
        f"Variable ID '{repeated}' is not unique for {kind} '{'g' if kind == 'VariableGroup' else 'l'}'. "
        "Variable IDs must be unique.",
    )
    assert info.value.variableId == repeated


@pytest.mark.parametrize("build", [group, vlist])
def test_member_without_id(build):
    with pytest.raises(AttributeError):
        build([var("a"), object()])


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: VariableGroup(None, "G", "D", []), type_error("id", "str", "NoneType")),
        (lambda: VariableGroup("g", 1, "D", []), type_error("name", "str", "int")),
        (lambda: VariableGroup("g", "G", b"D", []), type_error("description", "str", "bytes")),
        (lambda: VariableGroup("g", "G", "D", None), type_error("variables", "list", "NoneType")),
        (lambda: VariableGroup("g", "G", "D", (var("a"),)), type_error("variables", "list", "tuple")),
        (lambda: VariableGroup("g", "G", "D", Rows()), type_error("variables", "list", "Rows")),
        (lambda: VariableGroup("g", "G", "D", [], allowedValues=()), type_error("allowedValues", "list", "tuple")),
        (lambda: VariableGroup("g", "G", "D", [], category=1), type_error("category", "str", "int")),
        # Argument types are checked before the members.
        (lambda: VariableGroup(1, "G", "D", [var("a"), var("a")]), type_error("id", "str", "int")),
        (lambda: VariableList("l", "L", "D", None), type_error("prototypes", "list", "NoneType")),
        (lambda: VariableList("l", "L", "D", [], {"p": 1}), type_error("defaultValue", "list", "dict")),
        (lambda: VariableList("l", "L", "D", [], Rows()), type_error("defaultValue", "list", "Rows")),
        (lambda: VariableList("l", "L", "D", [], category=b""), type_error("category", "str", "bytes")),
        # With several wrong, the first in parameter order is reported.
        (
            lambda: VariableGroup("g", "G", "D", None, allowedValues=(), category=1),
            type_error("variables", "list", "NoneType"),
        ),
        (
            lambda: VariableGroup("g", "G", "D", [], allowedValues=(), category=1),
            type_error("allowedValues", "list", "tuple"),
        ),
        (lambda: VariableList("l", "L", "D", None, {"p": 1}), type_error("prototypes", "list", "NoneType")),
        (
            lambda: VariableList("l", "L", "D", [], {"p": 1}, allowedValues=()),
            type_error("defaultValue", "list", "dict"),
        ),
        (
            lambda: VariableList("l", "L", "D", [], None, allowedValues=(), category=1),
            type_error("allowedValues", "list", "tuple"),
        ),
        (lambda: CustomVariable(3, "C", "D", "custom", "page"), type_error("id", "str", "int")),
        (
            lambda: CustomVariable("c", "C", "D", "custom", "page", allowedValues=()),
            type_error("allowedValues", "list", "tuple"),
        ),
        (lambda: group([])._updateVariablesInGroup([]), type_error("values", "dict", "list")),
        (lambda: group([])._updateVariablesInGroup(OrderedDict()), type_error("values", "dict", "OrderedDict")),
        (lambda: vlist([])._updateVariablesInList(()), type_error("value", "list", "tuple")),
        (lambda: vlist([])._updateVariablesInList({}), type_error("value", "list", "dict")),
    ],
)
def test_argument_types(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message


class Flag:
    """A flag argument that counts how often its truth is asked."""

    def __init__(self):
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        return True


@pytest.mark.parametrize("build", [group, vlist])
def test_each_flag_is_read_once(build):
    flags = {name: Flag() for name in ("disabled", "required", "showInCanvas")}
    made = build([var("a")], **flags)
    assert [flag.calls for flag in flags.values()] == [1, 1, 1]
    assert (made.disabled, made.required, made.showInCanvas) == (True, True, True)


class TestCustomVariable:
    @pytest.fixture
    def page(self):
        return PluginPage("editor", "Editor", "Edits", "editor.html")

    def test_construction(self, page):
        c = CustomVariable("c", "C", "D", VariableTypes.CUSTOM, page, 5, [1, 2], "Cat", 1, 1, 1)
        assert c.customPage is page
        assert (c.defaultValue, c.value, c.allowedValues, c.category) == (5, 5, [1, 2], "Cat")
        assert (c.disabled, c.required, c.showInCanvas, c.placeholder) == (True, True, True, None)
        assert list(vars(c))[-1] == "customPage"
        assert CustomVariable._isCustom is True and CustomVariable.buttonTitle is None
        assert "buttonTitle" not in vars(c)

    def test_invalid_type_still_checked(self):
        with pytest.raises(Exception, match=r"^Invalid type nope\.$"):
            CustomVariable("c", "C", "D", "nope", "page")

    @pytest.mark.parametrize("minimal", [False, True])
    def test_dict_form(self, page, minimal):
        c = CustomVariable("c", "Pick", "D", "custom", page)
        d = c.toDict(minimal)
        assert list(d) == (MINIMAL_KEYS if minimal else FULL_KEYS) + ["isCustom", "customPage", "buttonTitle"]
        assert d["isCustom"] is True
        assert d["customPage"] == page._toDict()
        assert d["buttonTitle"] == "Pick"

    @pytest.mark.parametrize(
        "custom_page, title, expected_page, expected_title",
        [
            ("plugin.editor", None, "plugin.editor", "Pick"),
            ("plugin.editor", "", "plugin.editor", "Pick"),
            (None, "Open editor", None, "Open editor"),
        ],
    )
    def test_page_id_and_button_title(self, custom_page, title, expected_page, expected_title):
        c = CustomVariable("c", "Pick", "D", "custom", custom_page)
        c.buttonTitle = title
        d = c.toDict(minimal=True)
        assert (d["customPage"], d["buttonTitle"]) == (expected_page, expected_title)

    def test_page_subclass_dict_is_used(self):
        class Page(PluginPage):
            def _toDict(self):
                return {"custom": True}

        c = CustomVariable("c", "C", "D", "custom", Page("p", "P", "D", "p.html"))
        assert c.toDict()["customPage"] == {"custom": True}


class TestDictForms:
    @pytest.fixture
    def members(self):
        return [var("a", default="x"), var("b", VariableTypes.NUMBER, 2, disabled=True)]

    @pytest.mark.parametrize("minimal", [False, True, 0, "yes"])
    def test_group(self, members, minimal):
        d = group(members).toDict(minimal)
        keys = MINIMAL_KEYS if minimal else FULL_KEYS
        assert list(d) == keys + ["variables"]
        assert (d["id"], d["type"], d["value"]) == ("g", "group", None)
        assert type(d["type"]) is str
        assert [list(m) for m in d["variables"]] == [keys, keys]
        assert [m["value"] for m in d["variables"]] == ["x", 2]

    @pytest.mark.parametrize("minimal", [False, True])
    def test_list(self, members, minimal):
        lst = vlist(members, defaultValue=[{"a": "r"}])
        d = lst.toDict(minimal=minimal)
        keys = MINIMAL_KEYS if minimal else FULL_KEYS
        assert list(d) == keys + ["variables"]
        assert (d["type"], d["value"]) == ("_list", [{"a": "r"}])
        assert [m["id"] for m in d["variables"]] == ["a", "b"]
        assert [list(m) for m in d["variables"]] == [keys, keys]
        lst.value = [{"a": "new"}]
        assert lst.toDict(True)["value"] == [{"a": "new"}]

    def test_member_dict_forms_come_from_the_members(self):
        class Special(PluginVariable):
            def toDict(self, minimal=False):
                return {"special": minimal}

        g = group([Special("s", "S", "D", "string")])
        assert g.toDict(True)["variables"] == [{"special": True}]
        assert vlist([Special("s", "S", "D", "string")]).toDict()["variables"] == [{"special": False}]

    def test_empty_group_and_text_form(self):
        g = group([])
        assert g.toDict()["variables"] == []
        nested = group([var("a", default="x")])
        assert json.loads(str(nested)) == nested.toDict()
        assert str(nested).startswith('{\n    "id": "g",')


class TestGroupUpdate:
    @pytest.mark.parametrize(
        "values, expected",
        [
            ({"a": 10, "b": 20, "c": 30}, [10, 2, 30]),
            ({"a": None}, [None, 2, 3]),
            ({"zzz": 1}, [1, 2, 3]),
            ({}, [1, 2, 3]),
            (None, [1, 2, 3]),
        ],
    )
    def test_values_reach_enabled_members(self, values, expected):
        g = group([var("a", default=1), var("b", default=2, disabled=True), var("c", default=3)])
        g.value = "own"
        assert g._updateVariablesInGroup(values) is None
        assert [m.value for m in g.variables] == expected
        assert g.value == "own"

    def test_value_objects_are_stored_as_given(self):
        g = group([var("a")])
        payload = {"deep": [1]}
        g._updateVariablesInGroup({"a": payload})
        assert g.variables[0].value is payload


class TestListUpdate:
    @pytest.fixture
    def lst(self):
        return vlist([var("p1", default=0), var("p2", VariableTypes.NUMBER, 0, disabled=True)])

    @pytest.mark.parametrize(
        "rows, expected",
        [
            ([{"p1": 5, "p2": 9, "x": 1}], [{"p1": 5, "p2": 0, "x": 1}]),
            ([{"p2": 9, "p1": 5}], [{"p2": 0, "p1": 5}]),
            ([{"p1": 5}], [{"p1": 5}]),
            ([{"p1": 1}, {"p2": 3}, {}], [{"p1": 1}, {"p2": 0}, {}]),
            ([], []),
        ],
    )
    def test_new_rows_with_disabled_cells_reset(self, lst, rows, expected):
        saved = copy.deepcopy(rows)
        assert lst._updateVariablesInList(rows) is None
        assert lst.value == expected
        assert [list(r) for r in lst.value] == [list(r) for r in expected]
        # The caller's list and rows are left as they were.
        assert rows == saved
        assert lst.value is not rows
        assert all(new is not old for new, old in zip(lst.value, rows, strict=True))

    def test_none_clears_value(self, lst):
        lst.value = [{"p1": 1}]
        lst._updateVariablesInList(None)
        assert lst.value is None
        assert lst.toDict(True)["value"] is None  # no default rows either

    def test_rows_may_be_any_mapping(self, lst):
        lst._updateVariablesInList([OrderedDict([("p2", 4), ("p1", 2)])])
        assert lst.value == [{"p2": 0, "p1": 2}] and type(lst.value[0]) is dict

    @pytest.mark.parametrize(
        "row, error, message",
        [
            (5, AttributeError, "'int' object has no attribute 'items'"),
            (["p1"], AttributeError, "'list' object has no attribute 'items'"),
        ],
    )
    def test_row_that_is_not_a_mapping(self, lst, row, error, message):
        lst.value = "before"
        with pytest.raises(error, match=message):
            lst._updateVariablesInList([{"p1": 1}, row])
        assert lst.value == "before"

    def test_defaults_follow_the_current_prototypes(self, lst):
        lst.prototypes[0].disabled = True
        lst.prototypes[0].defaultValue = "fixed"
        lst._updateVariablesInList([{"p1": 5}])
        assert lst.value == [{"p1": "fixed"}]


class TestCopies:
    @pytest.mark.parametrize("use_copy_method", [True, False])
    def test_containers_copy_deeply(self, use_copy_method):
        page = PluginPage("p", "P", "D", "p.html")
        original = [
            group([var("a", default=[1])]),
            vlist([var("p")], defaultValue=[{"p": 1}]),
            CustomVariable("c", "C", "D", "custom", page),
        ]
        for item in original:
            clone = item.copy() if use_copy_method else copy.deepcopy(item)
            assert type(clone) is type(item)
            assert clone.toDict() == item.toDict()
        g, lst, _ = original
        g_clone = g.copy()
        g_clone.variables[0].value.append(2)
        assert g.variables[0].value == [1]
        assert g_clone._isOriginal is False and g._isOriginal is True
        lst_clone = lst.copy()
        lst_clone.value[0]["p"] = 9
        assert lst.value == [{"p": 1}]
