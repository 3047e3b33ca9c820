// Preset flows: ready-made flow files in the plugin's "Flows" folder.  The
// host's Flow class reads and describes them; this module only lists them.
#include "plugin.h"

#include "common/args.h"
#include "common/dict.h"
#include "common/key_table.h"
#include "common/log.h"
#include "plugins/blocks/block.h"
#include "plugins/state.h"

namespace nimbo::plugins {

using namespace plugin;

namespace {

// Lists the plugin's preset flows: each name in the "Flows" folder ending in ".flow" is read with
// the host's Flow.read, and its Flow.flowProperties result is appended. A plugin without that
// folder gets an empty list.
nb::object preset_flows(nb::handle self) {
    nb::object flows_dir = path_join(getattr(self, k_path_attr), nb::str("Flows"));
    nb::list result = new_list();
    if (!path_exists(flows_dir)) return result;

    // Imported only once the folder is known to exist, so plugins without preset flows never touch
    // the host's FlowManager.
    nb::object flow_cls = import_from(k_Server_FlowManager, k_Flow);
    nb::object names = stdlib.os.get().attr("listdir")(flows_dir);
    for_each(names, [&](nb::handle name) {
        // The suffix test is case-sensitive: "x.FLOW" is skipped.
        if (!arg::truth(getattr(name, k_endswith)(".flow"))) return;
        nb::object file = path_join(flows_dir, name);
        nb::object flow;
        try {
            flow = getattr(flow_cls, k_read)(file);
        } catch (nb::python_error &error) {
            // Only errors derived from Exception are logged and the file skipped;
            // KeyboardInterrupt, SystemExit and the like still propagate.
            if (!is_exception(error)) throw;
            nb::object exc = nb::borrow(error.value());
            log::error("Error reading preset flow file %s: %s", file, exc);
            return;
        }
        // Each flow's properties are tagged with this plugin's ID and its metadata name, passed as
        // keywords.
        nb::object kwargs = DictBuilder()
                                .set(k_pluginID, getattr(self, k_id))
                                .set(k_pluginName, getattr(getattr(self, k_pluginMeta), k_name))
                                .finish();
        nb::object args = nb::make_tuple(flow);
        nb::object properties = nb::steal(
            PyObject_Call(getattr(flow_cls, k_flowProperties).ptr(), args.ptr(), kwargs.ptr()));
        if (!properties.is_valid()) throw nb::python_error();
        append(result, properties);
    });
    return result;
}

}  // namespace

namespace plugin {

// The property has no cache, so every access lists and reads the folder again.
void define_flow_methods(PyClass &cls) {
    cls.def_property_readonly("_flows", &preset_flows, nb::sig("def _flows(self) -> List[Dict[str, Any]]"),
                              "The preset flows of the plugin's \"Flows\" folder, as the host's "
                              "Flow.flowProperties describes them; files the host cannot read are left out "
                              "with an error message. Read afresh every time.");
}

}  // namespace plugin

}  // namespace nimbo::plugins
