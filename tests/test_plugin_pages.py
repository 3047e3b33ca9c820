"""The plugin's page registry."""

import pytest

from NimboAPI.plugins import Plugin, PluginBlock, PluginEndpoint, PluginPage
from plugin_dirs import load_plugin


def page(id="Results View"):
    return PluginPage(id, "Results", "Browse results", "results.html")


@pytest.fixture
def plugin(tmp_path):
    return load_plugin(tmp_path)


def served_url(page, endpoint):
    # How the host mounts a registered page's endpoint.
    return "/plugins/pages/" + page.id + endpoint.url


def test_id_is_prefixed_and_endpoints_are_served_under_it(plugin):
    p = page()
    endpoint = PluginEndpoint("/data", ["GET"], print)
    p.addEndpoint(endpoint)
    plugin.addPage(p)
    assert p.id == "my_plugin.results_view" and plugin.getPage("my_plugin.results_view") is p
    assert served_url(p, endpoint) == "/plugins/pages/my_plugin.results_view/data"


def test_duplicate_id_is_skipped_silently(plugin, nimbo_log):
    first, second = page(), page()
    plugin.addPage(first)
    plugin.addPage(second)
    assert plugin.getPages() == [first] and second.id == "my_plugin.results_view"
    assert nimbo_log.records == []


def test_same_page_twice_keeps_its_url(plugin):
    p = page()
    plugin.addPage(p)
    plugin.addPage(p)
    assert plugin.pages == [p] and p.id == "my_plugin.results_view"


@pytest.mark.parametrize("item", [PluginBlock("B", "d", id="b"), {"id": "page"}, None])
def test_only_pages(plugin, item):
    plugin.addPage(item)
    assert plugin.pages == []


@pytest.mark.parametrize(
    "wanted, message", [("my_plugin.none", "Page my_plugin.none not found."), (None, "Page None not found.")]
)
def test_get_page_not_found(plugin, wanted, message):
    plugin.addPage(page())
    with pytest.raises(Exception) as info:
        plugin.getPage(wanted)
    assert type(info.value) is Exception and str(info.value) == message


def test_pages_added_before_the_id_is_final():
    p = page()
    plugin = Plugin(noMetaLoad=True)
    plugin.addPage(p)
    assert p.id == "undefined.results_view"


def test_page_list_is_live(plugin):
    p = page()
    plugin.getPages().append(p)
    assert plugin.pages is plugin.getPages() is plugin._pages
    assert plugin.getPage("Results View") is p


def test_add_pages_collects_attributes_alphabetically(tmp_path, nimbo_log):
    code = (
        "from NimboAPI.plugins import Plugin, PluginPage\n\n"
        "class Viewer(Plugin):\n"
        "    zoom = PluginPage('zoom', 'Zoom', 'd', 'zoom.html')\n"
        "    about = PluginPage('about', 'About', 'd', 'about.html', hidden=True)\n\n"
        "plugin = Viewer()\n"
        "plugin.main = PluginPage('Main', 'Main', 'd', 'main.html')\n"
    )
    plugin = load_plugin(tmp_path, code=code)
    plugin._addPages()
    plugin._addPages()
    assert [p.id for p in plugin.pages] == ["my_plugin.about", "my_plugin.main", "my_plugin.zoom"]
    assert [r for r in nimbo_log.records if r.name == "Nimbo"] == []
