// PluginMetaModel: the contents of a plugin's plugin.meta file.
#include <nanobind/nanobind.h>

#include "common/classdef.h"
#include "common/dict.h"
#include "common/pyclass.h"
#include "common/types.h"
#include "plugins/state.h"

namespace nimbo::plugins {

void register_plugin_meta(nb::module_ &m) {
    nb::object Optional = m.attr("Optional"), List = m.attr("List");
    nb::object optional_str = Optional[str_type()];
    nb::object optional_str_list = Optional[List[str_type()]];

    // Field order is the order of the keys in plugin.meta; pydantic copies
    // the list defaults for every instance.
    cls::Fields fields;
    for (const char *required : {"id", "name", "description", "author", "version", "pluginFile"})
        fields.field(required, str_type());
    nb::list universal = new_list();
    append(universal, nb::str("universal"));
    fields.field("minNimboVersion", optional_str, Py_None)
        .field("maxNimboVersion", optional_str, Py_None)
        .field("platforms", Optional[m.attr("PlatformType")], universal)
        .field("externalURL", optional_str, Py_None)
        .field("dependencies", optional_str_list, new_list())
        .field("pluginRequires", optional_str_list, new_list());

    nb::object base_model = m.attr("BaseModel");
    PyClass cls = define_class(m, "PluginMetaModel", cls::doc("The metadata of a plugin"), cls::bases(base_model),
                               cls::metaclass_of(base_model), fields);
    publish(m, cls, classes.PluginMetaModel);
}

}  // namespace nimbo::plugins
