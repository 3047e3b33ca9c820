// The plugin's page registry: the extension pages the host lists in its menu
// and serves under "/plugins/pages/<plugin ID>.<page ID>".
#include "plugin.h"

#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "plugins/blocks/block.h"
#include "plugins/state.h"

namespace nimbo::plugins {

using namespace plugin;

namespace {

// Anything that is not a PluginPage is dropped without a message. add_prefixed uses getPage to
// learn whether the new ID is free. Its result and new_id are discarded, so a page that is already
// held, or whose ID is taken, is skipped silently, with no warning as addBlock gives. Example:
// plugin ID "myplug" and page ID "My Page" give "myplug.my_page".
void add_page(nb::handle self, nb::handle page) {
    if (!is_instance(page, classes.PluginPage)) return;
    nb::object new_id;
    add_prefixed(self, getattr(self, k_pages_attr), page, ".", k_getPage, new_id);
}

// Matching uses ==, and the first match wins. The Exception raised when nothing matches is what
// add_prefixed treats as a free ID.
nb::object get_page(nb::handle self, nb::handle id) {
    nb::object page = find_by_id(getattr(self, k_pages_attr), id);
    if (!page.is_valid()) raise(PyExc_Exception, Text() << "Page " << id << " not found.");
    return page;
}

void add_attribute_pages(nb::handle self) {
    // Every name from dir() is read, so a raising property stops the loop. Each value goes through
    // the addPage attribute, so a subclass override applies, and non-pages are filtered there.
    for_each_name(self, [&](nb::handle name) { getattr(self, k_addPage)(read_attribute(self, name)); });
}

}  // namespace

namespace plugin {

void define_registry_methods(PyClass &cls) {
    cls.def("addPage", &add_page,
            nb::sig("def addPage(self, page: PluginPage) -> "
                    "None"),
            "Add an extension page. Its ID becomes the plugin ID, a dot and its own ID, with spaces made \"_\" "
            "and lower-cased; a page whose new ID is taken, and anything that is not a PluginPage, is ignored.\n\n"
            ":param page: the page to add.");
    cls.def("getPage", &get_page, nb::sig("def getPage(self, id: str) -> PluginPage"),
            "Return the first page of the plugin with the given ID.\n\n"
            ":param id: the full page ID, prefixed with the plugin ID.\n"
            ":return: the page.");
    // getPages returns the list itself, so callers that change it change the plugin's pages. The
    // pages property calls getPages by attribute, so an override of getPages changes both.
    cls.def(
        "getPages", [](nb::handle self) { return getattr(self, k_pages_attr); },
        nb::sig("def getPages(self) -> List[PluginPage]"), "Return the plugin's list of pages itself (not a copy).");
    cls.def_property_readonly(
        "pages", [](nb::handle self) { return getattr(self, k_getPages)(); },
        nb::sig("def pages(self) -> List[PluginPage]"), "The plugin's list of pages (getPages()).");
    cls.def("_addPages", &add_attribute_pages, nb::sig("def _addPages(self) -> None"),
            "Add every page that is an attribute of the plugin, in the alphabetical order of the attribute "
            "names. Every attribute is read, properties included.");
}

}  // namespace plugin

}  // namespace nimbo::plugins
