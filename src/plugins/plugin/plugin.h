// Plugin: what its files share.
//
// plugin.cpp    the class, its constructor, metadata, blocks and equality
// config.cpp    configuration blocks and the configuration file
// registry.cpp  the page registry
// pages.cpp     PluginEndpoint and PluginPage
// flows.cpp     the preset flows of the "Flows" folder
// custom.cpp    custom blocks written as JSON, and their parsers
// meta.cpp      PluginMetaModel, the contents of plugin.meta
// model.cpp     NimboPydanticModel, the base model of the module's records
// helpers.cpp   IDs, lookups and whole-file access shared by the above

#pragma once

#include <nanobind/nanobind.h>

#include "common/key_table.h"
#include "common/pyclass.h"

namespace nimbo::plugins::plugin {

namespace nb = nanobind;

// While one is alive, a Plugin constructed on this thread is built by the kit
// itself (a fake plugin for a custom block), which has no frame of its own:
// the innermost frame is then the code that called the kit, and any frame
// there may give the plugin file.
class KitConstruction {
public:
    KitConstruction();
    ~KitConstruction();
    KitConstruction(const KitConstruction &) = delete;
    KitConstruction &operator=(const KitConstruction &) = delete;

private:
    bool previous_;
};

// Registered on Plugin by the files that own them.
void define_config_methods(PyClass &cls);
void define_registry_methods(PyClass &cls);
void define_flow_methods(PyClass &cls);

// The ID an item gets when a plugin accepts it: str(plugin ID) + separator +
// str(item ID), spaces made "_", then lower-cased.
nb::object prefixed_id(nb::handle plugin_id, const char *separator, nb::handle item_id);

// What add_prefixed did with an item.
enum class Added { Yes, AlreadyHeld, IdTaken };

// Registers `item` (a block, page or configuration block) in `items`, one of
// the plugin's lists: unless that very object is held already, it gets the
// prefixed ID (prefixed_id with `separator`, stored in `new_id`) and is
// appended when the plugin's own `getter`(new ID) raises, that is when no
// item has that ID yet.  An item held already keeps its ID: a second prefix
// would detach it from everything saved under its ID.
Added add_prefixed(nb::handle self, nb::handle items, nb::handle item, const char *separator, const Key &getter,
                   nb::object &new_id);

// The first item of `items` whose `id` == `id` (by the == operator, as
// Python compares them), or an invalid object.  Each item is held while its
// comparison runs, since __eq__ may change the list.
nb::object find_by_id(nb::handle items, nb::handle id);

// True when `item` itself (not an equal object) is one of `items`.
bool holds_object(nb::handle items, nb::handle item);

// `items.append(item)`; plain lists natively.
void append_to(nb::handle items, nb::handle item);

// Calls `fn(name)` for every name of dir(self), in order.
template <typename Fn>
void for_each_name(nb::handle self, Fn &&fn);

// The attribute `name` of `obj` by ordinary lookup (properties run).
nb::object read_attribute(nb::handle obj, nb::handle name);

// True when the exception being handled is an Exception (not a bare
// BaseException such as KeyboardInterrupt, which must go on unwinding).
bool is_exception(nb::python_error &error);

// os.path helpers, on the functions of the os module.
nb::object path_join(nb::handle a, nb::handle b);
bool path_exists(nb::handle path);

// Whole-file access with the file closed on every path.
nb::object read_text(nb::handle path);   // encoding "utf-8"

// ---- template bodies -------------------------------------------------------

template <typename Fn>
void for_each_name(nb::handle self, Fn &&fn) {
    nb::object names = nb::steal(PyObject_Dir(self.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    // dir() returns a new list that nothing else holds; each name is still
    // held with a reference, since `fn` runs Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
        fn(name);
    }
}

inline nb::object read_attribute(nb::handle obj, nb::handle name) {
    nb::object value = nb::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    return value;
}

}  // namespace nimbo::plugins::plugin
