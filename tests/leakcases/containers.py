"""CustomVariable, VariableGroup and VariableList: construction, dictionary forms, saved values, copies."""

import copy

from leakcases import LeakCase
from NimboAPI.plugins import (
    CustomVariable,
    PluginPage,
    UniqueVariableIDException,
    VariableGroup,
    VariableList,
    VariableTypes,
)
from samples import sample_group, sample_list, sample_page, variable
from strategies import Boom, DictSub, ListSub


def members(s):
    return [variable("a", s.obj), variable("b", s.text, disabled=True)]


def duplicates(s):
    return [variable(s.text, s.obj), variable(s.text)]


def group(s, **kwargs):
    return VariableGroup(s.text, s.other_text, s.text, members(s), **kwargs)


def vlist(s, prototypes=None, **kwargs):
    return VariableList(s.text, s.other_text, s.text, members(s) if prototypes is None else prototypes, **kwargs)


def custom(s, page):
    return CustomVariable(s.text, s.other_text, s.text, VariableTypes.STRING, page, s.obj)


class BrokenPage(PluginPage):
    def _toDict(self):
        raise Boom("_toDict")


class NoId:
    """A prototype without an ``id``."""


class RaisingDisabled:
    """A member whose ``disabled`` raises when read as a truth value."""

    def __init__(self, s):
        self.id = "a"
        self.disabled = s.hostile


def group_with_raising_member(s):
    g = group(s)
    g.variables.append(RaisingDisabled(s))
    return g


def with_button_title(v, title):
    v.buttonTitle = title
    return v


CASES = [
    # CustomVariable
    LeakCase("CustomVariable(page)", lambda s: custom(s, sample_page())),
    LeakCase("CustomVariable(page ID)", lambda s: custom(s, s.other_text)),
    LeakCase(
        "CustomVariable(all args)",
        lambda s: CustomVariable(
            s.text,
            s.text,
            s.text,
            "number",
            s.obj,
            s.number,
            s.items,
            s.other_text,
            s.obj,
            s.real,
            showInCanvas=s.number,
        ),
    ),
    LeakCase(
        "CustomVariable(id=None)", lambda s: CustomVariable(None, s.text, s.text, "string", s.obj), raises=TypeError
    ),
    LeakCase(
        "CustomVariable(invalid type)",
        lambda s: CustomVariable(s.text, s.text, s.text, s.text, s.obj),
        raises=Exception,
    ),
    LeakCase(
        "CustomVariable(disabled raises)",
        lambda s: CustomVariable(s.text, s.text, s.text, "string", s.obj, disabled=s.hostile),
        raises=Boom,
    ),
    LeakCase("CustomVariable.toDict(page)", lambda s: s.fixture.toDict(), setup=lambda s: custom(s, sample_page())),
    LeakCase(
        "CustomVariable.toDict(minimal, page ID)",
        lambda s: s.fixture.toDict(True),
        setup=lambda s: custom(s, s.other_text),
    ),
    LeakCase(
        "CustomVariable.toDict(buttonTitle)",
        lambda s: s.fixture.toDict(s.obj),
        setup=lambda s: with_button_title(custom(s, s.obj), s.other_text),
    ),
    LeakCase(
        "CustomVariable.toDict(buttonTitle raises)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: with_button_title(custom(s, s.obj), s.hostile),
        raises=Boom,
    ),
    LeakCase(
        "CustomVariable.toDict(page _toDict raises)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: custom(s, BrokenPage("p", "P", "d", "p.html")),
        raises=Boom,
    ),
    LeakCase("CustomVariable.copy", lambda s: s.fixture.copy(), setup=lambda s: custom(s, sample_page())),
    # VariableGroup
    LeakCase("VariableGroup(members)", lambda s: group(s)),
    LeakCase(
        "VariableGroup(all args)",
        lambda s: group(
            s, allowedValues=s.items, category=s.other_text, disabled=s.obj, required=s.number, showInCanvas=s.real
        ),
    ),
    LeakCase("VariableGroup(empty)", lambda s: VariableGroup(s.text, s.text, s.text, [])),
    LeakCase(
        "VariableGroup(duplicate IDs)",
        lambda s: VariableGroup(s.other_text, s.text, s.text, duplicates(s)),
        raises=UniqueVariableIDException,
    ),
    LeakCase(
        "VariableGroup(variables=list subclass)",
        lambda s: VariableGroup(s.text, s.text, s.text, ListSub(members(s))),
        raises=TypeError,
    ),
    LeakCase("VariableGroup(variables=None)", lambda s: VariableGroup(s.text, s.text, s.text, None), raises=TypeError),
    LeakCase(
        "VariableGroup(member without id)",
        lambda s: VariableGroup(s.text, s.text, s.text, [NoId()]),
        raises=AttributeError,
    ),
    LeakCase("VariableGroup(required raises)", lambda s: group(s, required=s.hostile), raises=Boom),
    LeakCase(
        "VariableGroup(member copy raises)",
        lambda s: VariableGroup(s.text, s.text, s.text, [variable("a", s.hostile)]),
        raises=Boom,
    ),
    LeakCase("VariableGroup.toDict", lambda s: s.fixture.toDict(), setup=group),
    LeakCase("VariableGroup.toDict(minimal)", lambda s: s.fixture.toDict(minimal=s.obj), setup=group),
    LeakCase(
        "VariableGroup.toDict(member raises)",
        lambda s: s.fixture.toDict(),
        setup=group_with_raising_member,
        raises=AttributeError,
    ),
    LeakCase(
        "VariableGroup._updateVariablesInGroup",
        lambda s: s.fixture._updateVariablesInGroup({"a": s.obj, "b": s.text, s.text: s.number}),
        setup=group,
    ),
    LeakCase(
        "VariableGroup._updateVariablesInGroup(None)", lambda s: s.fixture._updateVariablesInGroup(None), setup=group
    ),
    LeakCase(
        "VariableGroup._updateVariablesInGroup(dict subclass)",
        lambda s: s.fixture._updateVariablesInGroup(DictSub(a=s.obj)),
        setup=group,
        raises=TypeError,
    ),
    LeakCase(
        "VariableGroup._updateVariablesInGroup(list)",
        lambda s: s.fixture._updateVariablesInGroup(s.items),
        setup=group,
        raises=TypeError,
    ),
    LeakCase(
        "VariableGroup._updateVariablesInGroup(disabled raises)",
        lambda s: s.fixture._updateVariablesInGroup({"a": s.obj}),
        setup=group_with_raising_member,
        raises=Boom,
    ),
    LeakCase(
        "VariableGroup._updateVariablesInGroup(unhashable member ID)",
        lambda s: s.fixture._updateVariablesInGroup({"a": s.obj}),
        setup=lambda s: _member_id(group(s), s.items),
        raises=TypeError,
    ),
    LeakCase("VariableGroup.copy", lambda s: s.fixture.copy(), setup=group),
    LeakCase(
        "deepcopy(VariableGroup)", lambda s: copy.deepcopy(s.fixture), setup=lambda s: sample_group(required=True)
    ),
    # VariableList
    LeakCase("VariableList(prototypes)", lambda s: vlist(s)),
    LeakCase(
        "VariableList(all args)",
        lambda s: vlist(
            s,
            defaultValue=[{"a": s.obj}],
            allowedValues=s.items,
            category=s.text,
            disabled=s.obj,
            required=s.real,
            showInCanvas=s.number,
        ),
    ),
    LeakCase("VariableList(group prototype)", lambda s: vlist(s, [variable("a"), group(s)]), raises=Exception),
    LeakCase("VariableList(duplicate IDs)", lambda s: vlist(s, duplicates(s)), raises=UniqueVariableIDException),
    LeakCase("VariableList(defaultValue=dict)", lambda s: vlist(s, defaultValue=s.mapping), raises=TypeError),
    LeakCase("VariableList(prototypes=None)", lambda s: VariableList(s.text, s.text, s.text, None), raises=TypeError),
    LeakCase("VariableList(prototype without id)", lambda s: vlist(s, [NoId()]), raises=AttributeError),
    LeakCase(
        "VariableList(invalid own type check first)",
        lambda s: vlist(s, [group(s)], allowedValues=s.mapping),
        raises=TypeError,
    ),
    LeakCase("VariableList.toDict", lambda s: s.fixture.toDict(), setup=lambda s: sample_list()),
    LeakCase("VariableList.toDict(minimal)", lambda s: s.fixture.toDict(True), setup=vlist),
    LeakCase(
        "VariableList._updateVariablesInList",
        lambda s: s.fixture._updateVariablesInList([{"a": s.obj, "b": s.text, s.text: s.number}, {}]),
        setup=vlist,
    ),
    LeakCase(
        "VariableList._updateVariablesInList(None)", lambda s: s.fixture._updateVariablesInList(None), setup=vlist
    ),
    LeakCase(
        "VariableList._updateVariablesInList(row not a mapping)",
        lambda s: s.fixture._updateVariablesInList([{"a": s.obj}, s.obj]),
        setup=vlist,
        raises=AttributeError,
    ),
    LeakCase(
        "VariableList._updateVariablesInList(row items not pairs)",
        lambda s: s.fixture._updateVariablesInList([_Rows(s)]),
        setup=vlist,
        raises=ValueError,
    ),
    LeakCase(
        "VariableList._updateVariablesInList(unhashable key)",
        lambda s: s.fixture._updateVariablesInList([_UnhashableKeys(s)]),
        setup=vlist,
        raises=TypeError,
    ),
    LeakCase(
        "VariableList._updateVariablesInList(tuple)",
        lambda s: s.fixture._updateVariablesInList((s.mapping,)),
        setup=vlist,
        raises=TypeError,
    ),
    LeakCase(
        "VariableList._updateVariablesInList(list subclass)",
        lambda s: s.fixture._updateVariablesInList(ListSub([s.mapping])),
        setup=vlist,
        raises=TypeError,
    ),
    LeakCase(
        "VariableList._updateVariablesInList(items raises)",
        lambda s: s.fixture._updateVariablesInList([{"a": 1}, _RaisingItems()]),
        setup=vlist,
        raises=Boom,
    ),
    LeakCase("VariableList.copy", lambda s: s.fixture.copy(), setup=vlist),
]


class _Rows:
    """A row whose items are not (key, value) pairs."""

    def __init__(self, s):
        self.s = s

    def items(self):
        return [(self.s.text, self.s.obj), (self.s.text,)]


class _UnhashableKeys:
    def __init__(self, s):
        self.s = s

    def items(self):
        return [(self.s.items, self.s.obj)]


class _RaisingItems:
    def items(self):
        raise Boom("items")


def _member_id(g, value):
    g.variables[0].id = value
    return g


WATCHED = {
    "CustomVariable": CustomVariable,
    "VariableGroup": VariableGroup,
    "VariableList": VariableList,
    "VariableTypes._LIST": VariableTypes._LIST,
}
