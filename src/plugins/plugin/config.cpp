// Plugin configuration: the configuration blocks of a plugin and the JSON
// file, chosen by the host, that keeps their values between runs.
//
// The file is flat: variable ID -> stored value, shared by every
// configuration block.  A file that is not JSON is kept beside it as ".bak"
// and replaced by the current values, so a corrupt file never stops a plugin
// from loading and is never thrown away.
#include "plugin.h"

#include "common/args.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/log.h"
#include "plugins/blocks/block.h"
#include "plugins/state.h"
#include "plugins/variables/containers.h"

namespace nimbo::plugins {

using namespace plugin;

namespace {

Key k_getConfig("_getConfig");
Key k_getConfigs("_getConfigs");
Key k_getVariables("_getVariables");
Key k_parseForAccess("_parseVariablesForBlockAccess");
Key k_toDict("_toDict");
Key k_config("config");
Key k_createConfig("_createConfig");
Key k_updateConfigs("_updateConfigs");
Key k_keys("keys");

bool has_configs(nb::handle self) { return arg::truth(getattr(self, k_configs_attr)); }

// Every variable of every configuration block, in order, each held while
// `fn` runs.
template <typename Fn>
void for_each_config_variable(nb::handle self, Fn &&fn) {
    for_each(getattr(self, k_configs_attr), [&](nb::handle config) {
        for_each(getattr(config, k_getVariables)(), [&](nb::handle variable) { fn(variable); });
    });
}

// Written whole once encoded: a value JSON cannot encode leaves the file as
// it was instead of truncated.
void write_json(nb::handle path, nb::handle value) { write_text(path, json_text(runtime.json_dumps, value)); }

nb::object read_json(nb::handle path) { return runtime.json_loads.get()(read_text(path)); }

// `key in mapping.keys()`; a stored file that is not an object fails here
// with the AttributeError of the missing keys().
bool has_key(nb::handle mapping, nb::handle key) {
    int r;
    if (PyDict_CheckExact(mapping.ptr())) {
        r = PyDict_Contains(mapping.ptr(), key.ptr());
    } else {
        nb::object keys = getattr(mapping, k_keys)();
        r = PySequence_Contains(keys.ptr(), key.ptr());
    }
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void add_config(nb::handle self, nb::handle config) {
    if (!is_instance(config, classes.PluginConfig)) return;
    nb::object new_id;
    add_prefixed(self, getattr(self, k_configs_attr), config, ".config.", k_getConfig, new_id);
}

nb::object get_config(nb::handle self, nb::handle id) {
    arg::exact_str("id", id);
    nb::object config = find_by_id(getattr(self, k_configs_attr), id);
    if (!config.is_valid()) raise(PyExc_Exception, Text() << "Config " << id << " not found.");
    return config;
}

nb::object config_values(nb::handle self) {
    nb::object access = getattr(classes.PluginBlock.get(), k_parseForAccess);
    nb::dict values = nb::steal<nb::dict>(PyDict_New());
    if (!values.is_valid()) throw nb::python_error();
    for_each_config_variable(self, [&](nb::handle variable) {
        nb::object id = getattr(variable, k_id);
        nb::object value = access(variable);
        if (PyDict_SetItem(values.ptr(), id.ptr(), value.ptr()) < 0) throw nb::python_error();
    });
    return values;
}

nb::object configs_to_dict(nb::handle self) {
    nb::list result = new_list();
    for_each(getattr(self, k_getConfigs)(),
                     [&](nb::handle config) { append(result, getattr(config, k_toDict)()); });
    return result;
}

void create_config(nb::handle self, nb::handle configPath) {
    arg::exact_str("configPath", configPath);
    if (!has_configs(self)) return;
    log::debug("Creating config file for plugin %s at %s", getattr(self, k_id), configPath);
    write_json(configPath, getattr(self, k_config));
}

void update_configs(nb::handle self, nb::handle configPath) {
    arg::exact_str("configPath", configPath);
    if (!has_configs(self)) return;
    if (!path_exists(configPath)) getattr(self, k_createConfig)(configPath);

    nb::object stored = nb::steal(PyDict_New());
    if (!stored.is_valid()) throw nb::python_error();
    nb::object text = read_text(configPath);
    try {
        stored = runtime.json_loads.get()(text);
    } catch (nb::python_error &error) {
        static Ref decode_error;
        if (!decode_error.ptr()) decode_error.set(nb::module_::import_("json").attr("JSONDecodeError"));
        if (!error.matches(decode_error.get())) throw;
        nb::object backup = (Text() << configPath << ".bak").str();
        nb::module_::import_("shutil").attr("move")(configPath, backup);
        getattr(self, k_createConfig)(configPath);
        log::error("Error reading config file %s.The config file has been moved to %s and a new config file has been "
                   "created",
                   configPath, backup);
    }

    for_each_config_variable(self, [&](nb::handle variable) {
        nb::object id = getattr(variable, k_id);
        if (!has_key(stored, id)) return;
        nb::object value = nb::steal(PyObject_GetItem(stored.ptr(), id.ptr()));
        if (!value.is_valid()) throw nb::python_error();
        apply_saved_value(variable, value);
    });
}

void save_config(nb::handle self, nb::handle configPath, nb::handle valuesToSave) {
    arg::exact_str("configPath", configPath);
    arg::exact_dict("valuesToSave", valuesToSave);
    if (has_configs(self)) {
        if (!path_exists(configPath)) getattr(self, k_createConfig)(configPath);
        nb::object stored = read_json(configPath);
        // A snapshot: setting an entry may run __eq__/__hash__ of the keys.
        nb::object items = nb::steal(PyDict_Items(valuesToSave.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            if (PyObject_SetItem(stored.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1)) < 0)
                throw nb::python_error();
        }
        write_json(configPath, stored);
    }
    getattr(self, k_updateConfigs)(configPath);
}

}  // namespace

namespace plugin {

void define_config_methods(PyClass &cls) {
    cls.def("addConfig", &add_config, nb::arg("config").none(),
            nb::sig("def addConfig(self, config: PluginConfig) -> None"),
            "Add a configuration block. Its ID becomes the plugin ID, \".config.\" and its own ID, with spaces "
            "made \"_\" and lower-cased; a block whose new ID is taken, and anything that is not a PluginConfig, "
            "is ignored.\n\n"
            ":param config: the configuration block.");
    cls.def("_getConfig", &get_config, nb::arg("id").none(), nb::sig("def _getConfig(self, id: str) -> PluginConfig"),
            "Return the configuration block with the given full ID.\n\n"
            ":param id: the full ID of the configuration block.\n"
            ":return: the block, with the values in memory.");
    cls.def(
        "_getConfigs", [](nb::handle self) { return getattr(self, k_configs_attr); },
        nb::sig("def _getConfigs(self) -> list"), "Return the plugin's list of configuration blocks itself.");
    cls.def_property_readonly("config", &config_values,
                              "A new dictionary from configuration variable ID to current value, over all "
                              "configuration blocks; block actions read their configuration from it.");
    cls.def("_configToDict", &configs_to_dict, nb::sig("def _configToDict(self) -> list"),
            "The full dictionary of every configuration block, for the configuration page.\n\n"
            ":return: a new list.");
    cls.def("_createConfig", &create_config, nb::arg("configPath").none(),
            nb::sig("def _createConfig(self, configPath: str) -> None"),
            "Write the current configuration values to the configuration file, replacing it. Nothing is "
            "written when the plugin has no configuration blocks.\n\n"
            ":param configPath: path of the configuration file; its folder must exist.");
    cls.def("_updateConfigs", &update_configs, nb::arg("configPath").none(),
            nb::sig("def _updateConfigs(self, configPath: str) -> None"),
            "Apply the stored configuration values to the variables, creating the file from the current values "
            "when it is missing. A file that is not valid JSON is moved to configPath + \".bak\" and recreated.\n\n"
            ":param configPath: path of the configuration file.");
    cls.def("_saveConfig", &save_config, nb::arg("configPath").none(), nb::arg("valuesToSave").none(),
            nb::sig("def _saveConfig(self, configPath: str, valuesToSave: dict) -> None"),
            "Store new values in the configuration file, keeping its other entries, and apply them.\n\n"
            ":param configPath: path of the configuration file.\n"
            ":param valuesToSave: the new values by variable ID.");
}

}  // namespace plugin

}  // namespace nimbo::plugins
