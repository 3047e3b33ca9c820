"""PluginEndpoint and PluginPage: construction, endpoints, dictionary form."""

from leakcases import LeakCase
from NimboAPI.plugins import PluginEndpoint, PluginPage
from strategies import Boom, ListSub, StrSub


def page(s, **kwargs):
    return PluginPage(s.text, s.other_text, s.text, s.other_text, **kwargs)


def endpoint(s):
    return PluginEndpoint(s.text, s.items, s.obj)


def adds_and_drops(s):
    # The page keeps what it is given until the author replaces the list.
    s.fixture.addEndpoint(s.obj)
    s.fixture.addEndpoint(endpoint(s))
    s.fixture.endpoints = []


class ReplacedEndpoints(PluginPage):
    """A page whose endpoints are a list-like object of the author's."""


class RaisingList(list):
    def append(self, item):
        raise Boom("append")


def with_endpoints(p, endpoints):
    p.endpoints = endpoints
    return p


CASES = [
    LeakCase("PluginEndpoint", endpoint),
    LeakCase("PluginEndpoint(url=None)", lambda s: PluginEndpoint(None, s.items, s.obj), raises=TypeError),
    LeakCase(
        "PluginEndpoint(url=str subclass)", lambda s: PluginEndpoint(StrSub("u"), s.items, s.obj), raises=TypeError
    ),
    LeakCase(
        "PluginEndpoint(methods=list subclass)", lambda s: PluginEndpoint(s.text, ListSub(), s.obj), raises=TypeError
    ),
    LeakCase("PluginEndpoint(methods=dict)", lambda s: PluginEndpoint(s.text, s.mapping, s.obj), raises=TypeError),
    LeakCase("PluginPage", lambda s: page(s)),
    LeakCase("PluginPage(all args)", lambda s: page(s, hidden=s.obj, path=s.text)),
    LeakCase("PluginPage(empty path)", lambda s: page(s, path="")),
    LeakCase("PluginPage subclass", lambda s: ReplacedEndpoints(s.text, s.text, s.text, s.text, s.number)),
    LeakCase("PluginPage(id=None)", lambda s: PluginPage(None, s.text, s.text, s.text), raises=TypeError),
    LeakCase("PluginPage(html=int)", lambda s: PluginPage(s.text, s.text, s.text, s.number), raises=TypeError),
    LeakCase("PluginPage(path=None)", lambda s: page(s, path=None), raises=TypeError),
    LeakCase("PluginPage(hidden raises)", lambda s: page(s, hidden=s.hostile), raises=Boom),
    LeakCase("PluginPage.addEndpoint", adds_and_drops, setup=page),
    LeakCase(
        "PluginPage.addEndpoint(endpoints raise)",
        lambda s: s.fixture.addEndpoint(s.obj),
        setup=lambda s: with_endpoints(page(s), RaisingList()),
        raises=Boom,
    ),
    LeakCase(
        "PluginPage.addEndpoint(endpoints missing)",
        lambda s: s.fixture.addEndpoint(s.obj),
        setup=lambda s: with_endpoints(page(s), None),
        raises=AttributeError,
    ),
    LeakCase(
        "PluginPage._toDict",
        lambda s: s.fixture._toDict(),
        setup=lambda s: with_endpoints(page(s, hidden=True), [endpoint(s)]),
    ),
    LeakCase(
        "PluginPage._toDict(attribute missing)",
        lambda s: s.fixture._toDict(),
        setup=lambda s: _without(page(s), "html"),
        raises=AttributeError,
    ),
    LeakCase("PluginPage._toDict on a non-page", lambda s: PluginPage._toDict(s.obj), raises=AttributeError),
]


def _without(p, name):
    delattr(p, name)
    return p


WATCHED = {"PluginEndpoint": PluginEndpoint, "PluginPage": PluginPage}
