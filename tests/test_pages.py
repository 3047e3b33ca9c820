import copy

import pytest

from helpers import type_error
from NimboAPI.plugins import PluginEndpoint, PluginPage


class Text(str):
    pass


class Items(list):
    pass


def make_page(**overrides):
    args = dict(id="viewer", name="Viewer", description="Shows results", html="viewer.html")
    args.update(overrides)
    return PluginPage(**args)


class TestEndpoint:
    def test_keeps_its_arguments_unchanged(self):
        methods = ["GET", "POST"]

        def handler():
            return "ok"

        endpoint = PluginEndpoint("/run", methods, handler)
        assert endpoint.url == "/run"
        assert endpoint.methods is methods
        assert endpoint.function is handler
        assert list(vars(endpoint)) == ["url", "methods", "function"]

    def test_function_is_not_checked(self):
        assert PluginEndpoint(url="/x", methods=[], function=None).function is None

    @pytest.mark.parametrize(
        "args, message",
        [
            ((None, [], print), type_error("url", "str", "NoneType")),
            ((b"/x", [], print), type_error("url", "str", "bytes")),
            ((Text("/x"), [], print), type_error("url", "str", "Text")),
            (("/x", None, print), type_error("methods", "list", "NoneType")),
            (("/x", ("GET",), print), type_error("methods", "list", "tuple")),
            (("/x", Items(["GET"]), print), type_error("methods", "list", "Items")),
        ],
    )
    def test_argument_types(self, args, message):
        with pytest.raises(TypeError) as info:
            PluginEndpoint(*args)
        assert str(info.value) == message


class TestPage:
    def test_stores_arguments_in_order(self):
        page = PluginPage("viewer", "Viewer", "Shows results", "viewer.html", False, "/view")
        assert list(vars(page)) == ["id", "name", "description", "html", "hidden", "path", "endpoints"]
        assert (page.id, page.name, page.description, page.html, page.hidden, page.path, page.endpoints) == (
            "viewer",
            "Viewer",
            "Shows results",
            "viewer.html",
            False,
            "/view",
            [],
        )

    @pytest.mark.parametrize(
        "hidden, path, stored_hidden, stored_path",
        [
            (1, "", True, "/"),
            ("", "/", False, "/"),
            ([0], "/a", True, "/a"),
            (None, " ", False, " "),
        ],
    )
    def test_hidden_by_truth_and_empty_path_becomes_root(self, hidden, path, stored_hidden, stored_path):
        page = make_page(hidden=hidden, path=path)
        assert page.hidden is stored_hidden
        assert page.path == stored_path

    def test_defaults(self):
        page = make_page()
        assert page.hidden is False
        assert page.path == "/"

    def test_every_page_has_its_own_endpoint_list(self):
        first, second = make_page(), make_page()
        first.addEndpoint(PluginEndpoint("/a", ["GET"], print))
        assert second.endpoints == []

    def test_add_endpoint_keeps_order_and_repeats(self):
        page = make_page()
        a = PluginEndpoint("/a", ["GET"], print)
        b = PluginEndpoint("/b", ["POST"], print)
        for endpoint in (a, b, a):
            assert page.addEndpoint(endpoint) is None
        assert [id(e) for e in page.endpoints] == [id(a), id(b), id(a)]

    @pytest.mark.parametrize("field", ["id", "name", "description", "html", "path"])
    @pytest.mark.parametrize("value, got", [(None, "NoneType"), (3, "int"), (Text("x"), "Text")])
    def test_argument_types(self, field, value, got):
        with pytest.raises(TypeError) as info:
            make_page(**{field: value})
        assert str(info.value) == type_error(field, "str", got)

    def test_dict_form(self):
        page = make_page(hidden=1, path="")
        page.addEndpoint(PluginEndpoint("/a", ["GET"], print))
        d = page._toDict()
        assert list(d.items()) == [
            ("id", "viewer"),
            ("name", "Viewer"),
            ("description", "Shows results"),
            ("hidden", True),
            ("html", "viewer.html"),
            ("path", "/"),
        ]
        # Built afresh and read from the attributes at call time.
        d["id"] = "changed"
        page.id = "plugin.viewer"
        assert page._toDict()["id"] == "plugin.viewer"

    def test_page_info_is_one_shared_class_dict(self):
        assert PluginPage._pageInfo == {}
        assert make_page()._pageInfo is make_page()._pageInfo is PluginPage._pageInfo
        assert "_pageInfo" in PluginPage.__annotations__
        assert "_pageInfo" not in vars(make_page())


class TestPlainClasses:
    def test_subclass_and_deepcopy(self):
        class Page(PluginPage):
            def __init__(self):
                super().__init__("p", "P", "D", "p.html")
                self.extra = 1

            def _toDict(self):
                d = super()._toDict()
                d["extra"] = self.extra
                return d

        page = Page()
        page.addEndpoint(PluginEndpoint("/a", ["GET"], print))
        clone = copy.deepcopy(page)
        assert type(page).__mro__[1] is PluginPage and type(PluginPage) is type
        assert clone._toDict() == {**make_page(id="p", name="P", description="D", html="p.html")._toDict(), "extra": 1}
        assert clone.endpoints is not page.endpoints
        assert clone.endpoints[0].methods is not page.endpoints[0].methods
