// Plugin configuration: the configuration blocks of a plugin and the JSON
// file, chosen by the host, that keeps their values between runs.
//
// The file is flat: variable ID -> stored value, shared by every
// configuration block.  A file that is not JSON is kept beside it as ".bak"
// (".bak.1", ".bak.2", ... when earlier backups exist) and replaced by the
// current values, so a corrupt file never stops a plugin from loading and is
// never thrown away.
//
// Several host processes may share one file, and a write may be cut short (a
// full disk, a killed process).  So the file is never rewritten in place: a
// new version is written beside it, flushed to disk and renamed over it, and
// a reader sees either the old or the new file whole.  Every operation on the
// file runs under an advisory lock on configPath + ".lock" (the file itself is
// replaced, so a lock on it would stay with the old version), which makes
// _saveConfig's read-modify-write and the repair of a corrupt file atomic
// with respect to other processes.  Where the lock cannot be had (no lock
// file can be created, a file system without locks) the operations go on
// unlocked, as before.  A lock file that is a symbolic link or not a regular
// file (a FIFO would block) is refused with an error: following it could
// create or lock a file anywhere.
//
// A configuration file that is a symbolic link (a settings folder kept
// elsewhere) is written through: the new version is renamed over the link's
// target, so the link stays.  A file that is not UTF-8, or nested deeper than
// the JSON reader goes, is corrupt as one that is not JSON.
#include "plugin.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/json.h"
#include "common/key_table.h"
#include "common/log.h"
#include "common/mapping.h"
#include "plugins/blocks/block.h"
#include "plugins/state.h"
#include "plugins/variables/containers.h"

namespace nimbo::plugins {

using namespace plugin;

namespace {

bool has_configs(nb::handle self) { return arg::truth(getattr(self, k_configs_attr)); }

// Every variable of every configuration block, in order, each held while
// `fn` runs.
template <typename Fn>
void for_each_config_variable(nb::handle self, Fn &&fn) {
    for_each(getattr(self, k_configs_attr), [&](nb::handle config) {
        for_each(getattr(config, k_getVariables_attr)(), [&](nb::handle variable) { fn(variable); });
    });
}

nb::object os_module() { return nb::borrow(stdlib.os.get()); }

// os.<name> where the platform has it, else 0.
long optional_flag(nb::handle os, const char *name) {
    return nb::hasattr(os, name) ? nb::cast<long>(os.attr(name)) : 0;
}

// The file a write of `path` replaces: the target of a symbolic link (made
// absolute, every link followed), `path` itself otherwise.
nb::object written_path(nb::handle path) {
    nb::object os_path = os_module().attr("path");
    if (!arg::truth(os_path.attr("islink")(path))) return nb::borrow(path);
    return os_path.attr("realpath")(path);
}

// ---- the lock --------------------------------------------------------------

// The lock files this thread holds, by encoded path: an operation called
// from another one (_saveConfig -> _createConfig) must not wait for the lock
// its caller already holds.
thread_local std::vector<std::string> held_locks;

class ConfigLock {
public:
    explicit ConfigLock(nb::handle configPath) {
        nb::object os = os_module();
        nb::object path = (Text() << configPath << ".lock").str();
        nb::object encoded = os.attr("fsencode")(path);
        key_.assign(PyBytes_AS_STRING(encoded.ptr()), (size_t) PyBytes_GET_SIZE(encoded.ptr()));
        if (std::find(held_locks.begin(), held_locks.end(), key_) != held_locks.end()) {
            held_ = true;  // by the caller
            return;
        }
        nb::object flock = lock_function();
        if (!flock.is_valid()) return;
        nb::object fd = open_lock_file(os, path);
        if (!fd.is_valid()) return;
        try {
            // Waits for other holders; the interpreter lock is released meanwhile.
            flock(fd, stdlib.fcntl.get().attr("LOCK_EX"));
        } catch (nb::python_error &e) {
            call_quietly(os.attr("close"), fd);
            if (!e.matches(PyExc_OSError)) throw;
            return;  // a file system without locks
        }
        fd_ = fd;
        held_locks.push_back(key_);
        held_ = true;
    }

    ~ConfigLock() {
        if (!fd_.is_valid()) return;
        auto at = std::find(held_locks.begin(), held_locks.end(), key_);
        if (at != held_locks.end()) held_locks.erase(at);
        // Closing the descriptor releases the lock.
        call_quietly(os_module().attr("close"), fd_);
    }

    ConfigLock(const ConfigLock &) = delete;
    ConfigLock &operator=(const ConfigLock &) = delete;

    // True while this operation or its caller holds the lock.
    bool held() const { return held_; }

private:
    // fcntl.flock, or an invalid object where the platform has none.
    static nb::object lock_function() {
        try {
            return stdlib.fcntl.get().attr("flock");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            return nb::object();
        }
    }

    // A descriptor of the lock file, created when missing; read-only when it
    // exists but cannot be written; invalid when it cannot be opened at all.
    // Never through a symbolic link, and never one of a FIFO or a device:
    // those raise OSError.
    static nb::object open_lock_file(nb::handle os, nb::handle path) {
        long safety = optional_flag(os, "O_NOFOLLOW") | optional_flag(os, "O_NONBLOCK");
        for (bool create : {true, false}) {
            long flags = nb::cast<long>(create ? os.attr("O_RDWR") : os.attr("O_RDONLY")) | safety;
            if (create) flags |= nb::cast<long>(os.attr("O_CREAT"));
            nb::object fd;
            try {
                fd = os.attr("open")(path, flags, 0666);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_OSError)) throw;
                if (arg::truth(os.attr("path").attr("islink")(path)))
                    refuse_lock_file(path, "is a symbolic link, which is not followed");
                continue;
            }
            nb::object mode = os.attr("fstat")(fd).attr("st_mode");
            if (!arg::truth(stdlib.stat.get().attr("S_ISREG")(mode))) {
                call_quietly(os.attr("close"), fd);
                refuse_lock_file(path, "is not a regular file");
            }
            return fd;
        }
        return nb::object();
    }

    [[noreturn]] static void refuse_lock_file(nb::handle path, const char *why) {
        nb::object errno_module = import("errno");
        nb::object error = nb::borrow(PyExc_OSError)(
            errno_module.attr("EINVAL"),
            (Text() << "The configuration lock file " << why << "; remove it so that a new one is made").str(), path);
        raise_instance(error);
    }

    std::string key_;
    nb::object fd_;
    bool held_ = false;
};

// ---- whole-file writes ------------------------------------------------------

// The first of configPath + ".bak", ".bak.1", ".bak.2", ... that names
// nothing yet (not even a dangling link).
nb::object free_backup_path(nb::handle configPath) {
    nb::object lexists = os_module().attr("path").attr("lexists");
    nb::object candidate = (Text() << configPath << ".bak").str();
    for (long n = 1; arg::truth(lexists(candidate)); ++n)
        candidate = (Text() << configPath << ".bak." << nb::str(nb::int_(n))).str();
    return candidate;
}

// Replaces the file at `path` by `text` (UTF-8) in one step: the text goes to
// a new file in the same folder, is flushed to disk, and that file is renamed
// over `path`.  A write cut short leaves `path` as it was.  Under the lock the
// new file has one name, so one left by a killed writer is reused; without
// it each writer takes a name of its own.
void replace_file(nb::handle configPath, nb::handle text, bool locked) {
    nb::object os = os_module();
    nb::object data = text.attr("encode")("utf-8");
    nb::object path = written_path(configPath);
    // The lock is taken on the link's name: other links to the same target
    // do not share it, so the new file's name must be this writer's own.
    if (!path.is(configPath)) locked = false;
    nb::object temp;
    if (locked) {
        temp = (Text() << path << ".tmp").str();
        try {
            os.attr("unlink")(temp);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
    } else {
        nb::object token = os.attr("urandom")(6).attr("hex")();
        temp = (Text() << path << ".tmp." << nb::str(os.attr("getpid")()) << "." << token).str();
    }
    long flags = nb::cast<long>(os.attr("O_WRONLY")) | nb::cast<long>(os.attr("O_CREAT")) |
                 nb::cast<long>(os.attr("O_EXCL"));
    if (nb::hasattr(os, "O_BINARY")) flags |= nb::cast<long>(os.attr("O_BINARY"));
    nb::object fd = os.attr("open")(temp, flags, 0666);
    nb::object file;
    try {
        file = stdlib.io.get().attr("open")(fd, "wb");
        // The new version keeps the permissions the file was given.
        try {
            nb::object mode = stdlib.stat.get().attr("S_IMODE")(os.attr("stat")(path).attr("st_mode"));
            os.attr("chmod")(temp, mode);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        file.attr("write")(data);
        file.attr("flush")();
        os.attr("fsync")(fd);
        nb::object closing = file;
        file = nb::object();
        closing.attr("close")();
        os.attr("replace")(temp, path);
    } catch (...) {
        if (file.is_valid()) {
            call_method_quietly(file, k_close);
        } else {
            // io.open failed and did not take the descriptor over.
            call_quietly(os.attr("close"), fd);
        }
        call_quietly(os.attr("unlink"), temp);
        throw;
    }
    // The rename itself reaches the disk with its folder; where a folder
    // cannot be opened or synced, the file is written all the same.
    try {
        nb::object folder = os.attr("path").attr("dirname")(path);
        if (!arg::truth(folder)) folder = nb::str(".");
        nb::object folder_fd = os.attr("open")(folder, nb::cast<long>(os.attr("O_RDONLY")));
        try {
            os.attr("fsync")(folder_fd);
        } catch (nb::python_error &e) {
            call_quietly(os.attr("close"), folder_fd);
            throw;
        }
        os.attr("close")(folder_fd);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Written whole once encoded: a value JSON cannot encode leaves the file as
// it was.
void write_json(nb::handle path, nb::handle value, bool locked) {
    replace_file(path, json_text(stdlib.json_dumps, value), locked);
}

// The bytes of the configuration file; a FIFO or a device is refused rather
// than read (a FIFO would block until something writes to it).
nb::object read_bytes(nb::handle path) {
    nb::object os = os_module();
    long flags = nb::cast<long>(os.attr("O_RDONLY")) | optional_flag(os, "O_NONBLOCK") | optional_flag(os, "O_BINARY");
    nb::object fd = os.attr("open")(path, flags);
    nb::object file;
    try {
        nb::object mode = os.attr("fstat")(fd).attr("st_mode");
        if (!arg::truth(stdlib.stat.get().attr("S_ISREG")(mode))) {
            nb::object error = nb::borrow(PyExc_OSError)(import("errno").attr("EINVAL"),
                                                         nb::str("The configuration file is not a regular file"), path);
            raise_instance(error);
        }
        file = stdlib.io.get().attr("open")(fd, "rb");
    } catch (...) {
        call_quietly(os.attr("close"), fd);
        throw;
    }
    nb::object data;
    try {
        data = file.attr("read")();
    } catch (...) {
        call_method_quietly(file, k_close);
        throw;
    }
    file.attr("close")();
    return data;
}

// `raise json.JSONDecodeError(message, doc, pos) from cause`.
[[noreturn]] void raise_decode_error(nb::handle message, nb::handle doc, nb::handle pos, nb::handle cause) {
    raise_instance_from(stdlib.JSONDecodeError.get()(message, doc, pos), cause);
}

// The stored values.  Every way a file can be corrupt ends in
// json.JSONDecodeError, the error callers already handle for a file that is
// not JSON: bytes that are not UTF-8 (at the position of the first one) and
// nesting deeper than the reader goes (at the start of the text).
nb::object read_json(nb::handle path) {
    nb::object data = read_bytes(path);
    nb::object text;
    try {
        text = data.attr("decode")("utf-8");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        nb::object error = nb::borrow(e.value());
        nb::object start = error.attr("start");
        nb::object valid = data[nb::slice(nb::none(), start, nb::none())];
        nb::object doc = data.attr("decode")("utf-8", "replace");
        nb::object pos = nb::int_(PyObject_Length(valid.attr("decode")("utf-8").ptr()));
        raise_decode_error((Text() << "Not UTF-8 text (" << error.attr("reason") << ")").str(), doc, pos, error);
    }
    try {
        return stdlib.json_loads.get()(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RecursionError)) throw;
        nb::object error = nb::borrow(e.value());
        nb::object pos = nb::int_(PyObject_Length(text.ptr()) - PyObject_Length(text.attr("lstrip")().ptr()));
        raise_decode_error(nb::str("Nested too deeply to be read"), text, pos, error);
    }
}

// `key in mapping.keys()`; a stored file that is not an object fails here
// with the AttributeError of the missing keys().
bool has_key(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) return dict_contains(mapping, key);
    return sequence_contains(getattr(mapping, k_keys)(), key);
}

void add_config(nb::handle self, nb::handle config) {
    if (!is_instance(config, classes.PluginConfig)) return;
    nb::object new_id;
    add_prefixed(self, getattr(self, k_configs_attr), config, ".config.", k_getConfig_attr, new_id);
}

nb::object get_config(nb::handle self, nb::handle id) {
    arg::exact_str("id", id);
    nb::object config = find_by_id(getattr(self, k_configs_attr), id);
    if (!config.is_valid()) raise(PyExc_Exception, Text() << "Config " << id << " not found.");
    return config;
}

nb::object config_values(nb::handle self) {
    nb::object access = getattr(classes.PluginBlock.get(), k_parseVariablesForBlockAccess_attr);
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
    for_each(getattr(self, k_getConfigs_attr)(),
             [&](nb::handle config) { append(result, getattr(config, k_toDict_attr)()); });
    return result;
}

void create_config(nb::handle self, nb::handle configPath) {
    arg::exact_str("configPath", configPath);
    if (!has_configs(self)) return;
    log::debug("Creating config file for plugin %s at %s", getattr(self, k_id), configPath);
    nb::object values = getattr(self, k_config);
    ConfigLock lock(configPath);
    write_json(configPath, values, lock.held());
}

void update_configs(nb::handle self, nb::handle configPath) {
    arg::exact_str("configPath", configPath);
    if (!has_configs(self)) return;
    // Held while the file is checked, read and, if corrupt, replaced: another
    // process never finds it missing or half repaired.
    ConfigLock lock(configPath);
    if (!path_exists(configPath)) getattr(self, k_createConfig_attr)(configPath);

    nb::object stored = nb::steal(PyDict_New());
    if (!stored.is_valid()) throw nb::python_error();
    try {
        stored = read_json(configPath);
    } catch (nb::python_error &error) {
        if (!error.matches(stdlib.JSONDecodeError.get())) throw;
        // An earlier backup may be the only copy of values lost before.
        nb::object backup = free_backup_path(configPath);
        // Through a link, its target's content is what is kept: moving the
        // link would leave the new values written through the backup onto it.
        stdlib.shutil.get().attr("move")(written_path(configPath), backup);
        getattr(self, k_createConfig_attr)(configPath);
        log::error(
            "Error reading config file %s.The config file has been moved to %s and a new config file has been "
            "created",
            configPath, backup);
    }

    for_each_config_variable(self, [&](nb::handle variable) {
        nb::object id = getattr(variable, k_id);
        if (!has_key(stored, id)) return;
        apply_saved_value(variable, item_of(stored, id));
    });
}

void save_config(nb::handle self, nb::handle configPath, nb::handle valuesToSave) {
    arg::exact_str("configPath", configPath);
    arg::exact_dict("valuesToSave", valuesToSave);
    if (has_configs(self)) {
        // Read, change and write back under one lock: values another process
        // saves meanwhile are neither lost nor read half written.
        ConfigLock lock(configPath);
        if (!path_exists(configPath)) getattr(self, k_createConfig_attr)(configPath);
        nb::object stored = read_json(configPath);
        // A snapshot: setting an entry may run __eq__/__hash__ of the keys.
        nb::object items = nb::steal(PyDict_Items(valuesToSave.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            if (PyObject_SetItem(stored.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1)) < 0)
                throw nb::python_error();
        }
        write_json(configPath, stored, lock.held());
        getattr(self, k_updateConfigs_attr)(configPath);
        return;
    }
    getattr(self, k_updateConfigs_attr)(configPath);
}

}  // namespace

namespace plugin {

void define_config_methods(PyClass &cls) {
    cls.def("addConfig", &add_config, nb::sig("def addConfig(self, config: PluginConfig) -> None"),
            "Add a configuration block. Its ID becomes the plugin ID, \".config.\" and its own ID, with spaces "
            "made \"_\" and lower-cased; a block whose new ID is taken, and anything that is not a PluginConfig, "
            "is ignored.\n\n"
            ":param config: the configuration block.");
    cls.def("_getConfig", &get_config,
            nb::sig("def _getConfig(self, id: str) -> "
                    "PluginConfig"),
            "Return the configuration block with the given full ID.\n\n"
            ":param id: the full ID of the configuration block.\n"
            ":return: the block, with the values in memory.");
    cls.def(
        "_getConfigs", [](nb::handle self) { return getattr(self, k_configs_attr); },
        nb::sig("def _getConfigs(self) -> List[PluginConfig]"),
        "Return the plugin's list of configuration blocks itself.");
    cls.def_property_readonly("config", &config_values, nb::sig("def config(self) -> Dict[str, Any]"),
                              "A new dictionary from configuration variable ID to current value, over all "
                              "configuration blocks; block actions read their configuration from it.");
    cls.def("_configToDict", &configs_to_dict, nb::sig("def _configToDict(self) -> List[Dict[str, Any]]"),
            "The full dictionary of every configuration block, for the configuration page.\n\n"
            ":return: a new list.");
    cls.def("_createConfig", &create_config, nb::sig("def _createConfig(self, configPath: str) -> None"),
            "Write the current configuration values to the configuration file, replacing it. Nothing is "
            "written when the plugin has no configuration blocks.\n\n"
            ":param configPath: path of the configuration file; its folder must exist.");
    cls.def("_updateConfigs", &update_configs, nb::sig("def _updateConfigs(self, configPath: str) -> None"),
            "Apply the stored configuration values to the variables, creating the file from the current values "
            "when it is missing. A file that is not valid JSON is moved to configPath + \".bak\" and recreated.\n\n"
            ":param configPath: path of the configuration file.");
    cls.def("_saveConfig", &save_config,
            nb::sig("def _saveConfig(self, configPath: str, valuesToSave: Dict[str, Any]) -> None"),
            "Store new values in the configuration file, keeping its other entries, and apply them.\n\n"
            ":param configPath: path of the configuration file.\n"
            ":param valuesToSave: the new values by variable ID.");
}

}  // namespace plugin

}  // namespace nimbo::plugins
