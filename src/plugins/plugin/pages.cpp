// PluginEndpoint and PluginPage: descriptions of a plugin's extension pages.
// The host serves the HTML and routes the endpoints; these objects only carry
// what it needs to do so.
#include <nanobind/nanobind.h>

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/key_table.h"
#include "common/pyclass.h"
#include "common/types.h"
#include "plugins/state.h"

namespace nimbo::plugins {

namespace {

// Both type checks run before any attribute is set, so a rejected url or methods leaves the
// endpoint without url, methods and function. The function argument is stored as given, with no
// check that it can be called.
void endpoint_init(nb::handle self, nb::handle url, nb::handle methods, nb::handle function) {
    arg::exact_str("url", url);
    arg::exact_list("methods", methods);
    setattr(self, k_url, url);
    setattr(self, k_methods, methods);
    setattr(self, k_function, function);
}

// Every string argument is checked before the first setattr, so a wrong type raises and leaves the
// page without any of its fields.
void page_init(nb::handle self, nb::handle id, nb::handle name, nb::handle description, nb::handle html,
               nb::handle hidden, nb::handle path) {
    arg::exact_str("id", id);
    arg::exact_str("name", name);
    arg::exact_str("description", description);
    arg::exact_str("html", html);
    arg::exact_str("path", path);
    // Unlike the strings, hidden is converted rather than rejected, so any value becomes a stored
    // bool.
    nb::object hidden_b = arg::as_bool(hidden);

    setattr(self, k_id, id);
    setattr(self, k_name, name);
    setattr(self, k_description, description);
    setattr(self, k_html, html);
    setattr(self, k_hidden, hidden_b);
    // The host mounts the page at its path; an empty one would not be routable.
    if (PyUnicode_GET_LENGTH(path.ptr()) == 0)
        setattr(self, k_path, nb::str("/"));
    else
        setattr(self, k_path, path);
    // Each page gets its own new list, so appending an endpoint to one page never shows up on
    // another.
    setattr(self, k_endpoints, new_list());
}

// The endpoint is not type-checked here, so any object, including a non-PluginEndpoint, is
// appended.
void page_add_endpoint(nb::handle self, nb::handle endpoint) {
    // Through the attribute, so a page whose endpoints were replaced by the
    // plugin author still gets the endpoint appended to what it holds now.
    getattr(self, k_endpoints).attr(k_append.handle())(endpoint);
}

// The attributes are read when the method is called, so later reassignments show up in the result.
// The path is the value page_init stored, already "/" in place of an empty string. Endpoints and
// their functions stay out of this dictionary.
nb::dict page_to_dict(nb::handle self) {
    DictBuilder d;
    d.set(k_id, getattr(self, k_id));
    d.set(k_name, getattr(self, k_name));
    d.set(k_description, getattr(self, k_description));
    d.set(k_hidden, getattr(self, k_hidden));
    d.set(k_html, getattr(self, k_html));
    d.set(k_path, getattr(self, k_path));
    return d.finish();
}

}  // namespace

void register_pages(nb::module_ &m) {
    {
        // The braces end this cls before the PluginPage cls below is declared with the same name.
        PyClass cls = define_class(m, "PluginEndpoint", cls::doc("Endpoints for plugin pages."));
        cls.def("__init__", &endpoint_init,
                nb::sig("def __init__(self, url: str, methods: List[str], function: Callable[..., Any]) -> "
                        "None"),
                "Describe one endpoint of a plugin page.\n\n"
                ":param url: path of the endpoint relative to its page, such as '/my_endpoint'.\n"
                ":param methods: the HTTP methods the endpoint accepts.\n"
                ":param function: what the host calls when the endpoint is requested.");
        publish(m, cls, classes.PluginEndpoint);
    }

    nb::object typing = m.attr("typing");
    // _pageInfo is declared as Dict[str, Any] with an empty dict as its default; nothing else in
    // this file reads or writes it.
    PyClass cls = define_class(
        m, "PluginPage", cls::doc("Class that defines a page that can be accessed from the extension menu."),
        cls::Fields().field("_pageInfo", typing.attr("Dict")[nb::make_tuple(str_type(), typing.attr("Any"))],
                            nb::dict()));
    cls.def("__init__", &page_init,
            nb::sig("def __init__(self, id: str, name: str, description: str, html: str, hidden: bool = "
                    "False, path: str = '/') -> None"),
            "Describe a page of the plugin.\n\n"
            ":param id: ID of the page; the plugin prefixes it with its own ID when the page is added.\n"
            ":param name: name shown in the extension menu.\n"
            ":param description: description of the page.\n"
            ":param html: file name of the page's HTML file in the plugin's \"Pages\" folder.\n"
            ":param hidden: leave the page out of the extension menu.\n"
            ":param path: path of the page; \"/\" when empty.");
    cls.def("addEndpoint", &page_add_endpoint, nb::sig("def addEndpoint(self, endpoint: PluginEndpoint) -> None"),
            "Add an endpoint to the page.\n\n"
            ":param endpoint: the PluginEndpoint to serve under this page.");
    cls.def("_toDict", &page_to_dict, nb::sig("def _toDict(self) -> Dict[str, Any]"),
            "Return the page's dictionary form for the front-end (endpoints are not part of it).\n\n"
            ":return: a new dictionary.");
    // classes.PluginPage is the class that addPage in the page registry checks against before it
    // accepts a page.
    publish(m, cls, classes.PluginPage);
}

}  // namespace nimbo::plugins
