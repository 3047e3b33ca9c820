"""PluginVariable: construction with every check, dictionary and text forms, copies."""

import copy

from leakcases import LeakCase
from NimboAPI.plugins import PluginVariable, VariableTypes
from strategies import Boom, ListSub, StrSub


def variable(s, type=VariableTypes.STRING, **kwargs):
    return PluginVariable(s.text, s.other_text, s.text, type, **kwargs)


class Sub(PluginVariable):
    pass


class EmptiesOnSecondMatch:
    """Passes as "string[]" and empties ``target`` when compared to it the second time."""

    def __init__(self, target):
        self.target = target
        self.matches = 0

    def __eq__(self, other):
        if other == "string[]":
            self.matches += 1
            if self.matches == 2:
                self.target.clear()
            return True
        return False

    __hash__ = object.__hash__


def emptied_allowed_values(s):
    allowed = [s.obj, s.text]
    return variable(s, EmptiesOnSecondMatch(allowed), allowedValues=allowed)


def with_value(value):
    def setup(s):
        v = variable(s)
        v.value = value(s)
        return v

    return setup


CASES = [
    LeakCase("PluginVariable(required args)", lambda s: variable(s)),
    LeakCase(
        "PluginVariable(all args)",
        lambda s: variable(
            s,
            defaultValue=s.obj,
            allowedValues=s.items,
            category=s.other_text,
            disabled=s.obj,
            required=s.number,
            placeholder=s.text,
            showInCanvas=s.real,
        ),
    ),
    LeakCase("PluginVariable(type as text)", lambda s: variable(s, "number", defaultValue=s.number)),
    LeakCase("PluginVariable subclass", lambda s: Sub(s.text, s.text, s.text, "string", defaultValue=s.obj)),
    LeakCase("PluginVariable(id=object)", lambda s: PluginVariable(s.obj, s.text, s.text, "string"), raises=TypeError),
    LeakCase("PluginVariable(id=None)", lambda s: PluginVariable(None, s.text, s.text, "string"), raises=TypeError),
    LeakCase(
        "PluginVariable(name=str subclass)",
        lambda s: PluginVariable(s.text, StrSub("n"), s.text, "string"),
        raises=TypeError,
    ),
    LeakCase(
        "PluginVariable(description=int)",
        lambda s: PluginVariable(s.text, s.text, s.number, "string"),
        raises=TypeError,
    ),
    LeakCase("PluginVariable(allowedValues=dict)", lambda s: variable(s, allowedValues=s.mapping), raises=TypeError),
    LeakCase(
        "PluginVariable(allowedValues=list subclass)",
        lambda s: variable(s, allowedValues=ListSub(s.items)),
        raises=TypeError,
    ),
    LeakCase("PluginVariable(category=list)", lambda s: variable(s, category=s.items), raises=TypeError),
    LeakCase("PluginVariable(placeholder=object)", lambda s: variable(s, placeholder=s.obj), raises=TypeError),
    LeakCase("PluginVariable(disabled raises)", lambda s: variable(s, disabled=s.hostile), raises=Boom),
    LeakCase("PluginVariable(invalid type object)", lambda s: variable(s, s.obj), raises=Exception),
    LeakCase("PluginVariable(invalid type text)", lambda s: variable(s, s.text), raises=Exception),
    LeakCase("PluginVariable(type None)", lambda s: variable(s, None), raises=Exception),
    LeakCase("PluginVariable(type raises)", lambda s: variable(s, s.hostile), raises=Boom),
    LeakCase("PluginVariable(group type)", lambda s: variable(s, VariableTypes._GROUP), raises=Exception),
    LeakCase(
        "PluginVariable(STRING_LIST default from allowed)",
        lambda s: variable(s, VariableTypes.STRING_LIST, allowedValues=s.items),
    ),
    LeakCase(
        "PluginVariable(STRING_LIST without allowed)",
        lambda s: variable(s, VariableTypes.STRING_LIST, allowedValues=[]),
    ),
    LeakCase("PluginVariable(allowedValues emptied meanwhile)", emptied_allowed_values, raises=IndexError),
    LeakCase(
        "PluginVariable(LIST, two allowed)",
        lambda s: variable(s, VariableTypes.LIST, allowedValues=[VariableTypes.STRING, "number"]),
    ),
    LeakCase(
        "PluginVariable(LIST, invalid allowed)",
        lambda s: variable(s, VariableTypes.LIST, allowedValues=[s.obj, s.text]),
        raises=ValueError,
    ),
    LeakCase(
        "PluginVariable(LIST, forbidden allowed)",
        lambda s: variable(s, VariableTypes.LIST, allowedValues=[VariableTypes.LIST]),
        raises=ValueError,
    ),
    LeakCase(
        "PluginVariable(LIST, allowed raises)",
        lambda s: variable(s, VariableTypes.LIST, allowedValues=[s.hostile]),
        raises=Boom,
    ),
    LeakCase("PluginVariable.toDict", lambda s: s.fixture.toDict(), setup=with_value(lambda s: s.obj)),
    LeakCase(
        "PluginVariable.toDict(minimal)", lambda s: s.fixture.toDict(minimal=s.obj), setup=with_value(lambda s: s.obj)
    ),
    LeakCase(
        "PluginVariable.toDict(value None)",
        lambda s: s.fixture.toDict(True),
        setup=lambda s: variable(s, defaultValue=s.number),
    ),
    LeakCase(
        "PluginVariable.toDict(minimal raises)", lambda s: s.fixture.toDict(s.hostile), setup=variable, raises=Boom
    ),
    LeakCase(
        "PluginVariable.toDict(type raises)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: _with_type(variable(s), s.hostile),
        raises=Boom,
    ),
    LeakCase(
        "PluginVariable.toDict(attribute missing)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: _without(variable(s), "name"),
        raises=AttributeError,
    ),
    LeakCase("PluginVariable.toDict on a non-variable", lambda s: PluginVariable.toDict(s.obj), raises=AttributeError),
    LeakCase(
        "PluginVariable.toDict(type text changes the variable)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: _renamed_by_its_type(variable(s), s),
    ),
    LeakCase(
        "PluginVariable.toDict(class default)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: _without(variable(s), "showInCanvas"),
    ),
    LeakCase(
        "PluginVariable.toDict(subclass property)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: Titled(s.text, s.text, s.text, "string", defaultValue=s.obj),
    ),
    LeakCase(
        "PluginVariable.toDict(subclass __getattr__)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: _without(Hooked(s.text, s.text, s.text, "string", defaultValue=s.obj), "placeholder"),
    ),
    LeakCase(
        "PluginVariable.toDict(key of another kind)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: _with_key(variable(s), StrSub("odd"), s.obj),
    ),
    LeakCase("str(PluginVariable)", lambda s: str(s.fixture), setup=with_value(lambda s: [s.text, s.number])),
    LeakCase(
        "str(PluginVariable) not JSON", lambda s: str(s.fixture), setup=with_value(lambda s: s.obj), raises=TypeError
    ),
    LeakCase("PluginVariable.copy", lambda s: s.fixture.copy(), setup=with_value(lambda s: s.items)),
    LeakCase(
        "PluginVariable.copy of a subclass",
        lambda s: s.fixture.copy(),
        setup=lambda s: Sub(s.text, s.text, s.text, "string"),
    ),
    LeakCase(
        "PluginVariable.copy of a self reference",
        lambda s: s.fixture.copy(),
        setup=lambda s: _self_referencing(variable(s)),
    ),
    LeakCase(
        "PluginVariable.copy(value raises)",
        lambda s: s.fixture.copy(),
        setup=with_value(lambda s: s.hostile),
        raises=Boom,
    ),
    LeakCase("deepcopy(PluginVariable)", lambda s: copy.deepcopy(s.fixture), setup=with_value(lambda s: s.mapping)),
]


class Titled(PluginVariable):
    name = property(lambda self: self.__dict__["title"], lambda self, value: self.__dict__.update(title=value))


class Hooked(PluginVariable):
    def __getattr__(self, name):
        return [name]


class Renaming:
    def __init__(self, v, s):
        self.v, self.s = v, s

    def __str__(self):
        self.v.name = self.s.other_text
        self.v.value = [self.s.obj]
        return self.s.text


def _renamed_by_its_type(v, s):
    v.type = Renaming(v, s)
    return v


def _with_key(v, key, value):
    v.__dict__[key] = value
    return v


def _with_type(v, type_):
    v.type = type_
    return v


def _without(v, name):
    delattr(v, name)
    return v


def _self_referencing(v):
    v.value = v
    return v


WATCHED = {
    "PluginVariable": PluginVariable,
    "VariableTypes.STRING_LIST": VariableTypes.STRING_LIST,
    "VariableTypes._GROUP": VariableTypes._GROUP,
}
