// PluginMetaModel: the contents of a plugin's plugin.meta file.
#include <nanobind/nanobind.h>

#include "common/dict.h"
#include "common/pyclass.h"
#include "plugins/state.h"

namespace nimbo::plugins {

void register_plugin_meta(nb::module_ &m) {
    nb::handle str_t = (PyObject *) &PyUnicode_Type;
    nb::object Optional = m.attr("Optional"), List = m.attr("List");
    nb::object optional_str = Optional[str_t];
    nb::object optional_str_list = Optional[List[str_t]];

    // Field order is the order of the keys in plugin.meta; pydantic copies
    // the list defaults for every instance.
    nb::dict annotations, ns;
    for (const char *required : {"id", "name", "description", "author", "version", "pluginFile"})
        annotations[required] = str_t;
    annotations["minNimboVersion"] = optional_str;
    ns["minNimboVersion"] = nb::none();
    annotations["maxNimboVersion"] = optional_str;
    ns["maxNimboVersion"] = nb::none();
    annotations["platforms"] = Optional[m.attr("PlatformType")];
    nb::list universal = new_list();
    append(universal, nb::str("universal"));
    ns["platforms"] = universal;
    annotations["externalURL"] = optional_str;
    ns["externalURL"] = nb::none();
    annotations["dependencies"] = optional_str_list;
    ns["dependencies"] = new_list();
    annotations["pluginRequires"] = optional_str_list;
    ns["pluginRequires"] = new_list();
    ns["__annotations__"] = annotations;

    nb::object base_model = m.attr("BaseModel");
    PyClass cls(m, "PluginMetaModel", nb::make_tuple(base_model),
                nb::handle((PyObject *) Py_TYPE(base_model.ptr())), ns, "The metadata of a plugin");
    classes.PluginMetaModel.set(cls.obj());
    m.attr("PluginMetaModel") = cls.obj();
}

}  // namespace nimbo::plugins
