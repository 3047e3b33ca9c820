// Plugin: the container a plugin file builds.  Its identity comes from the
// plugin.meta file beside that file, found from the Python call stack, so
// plugin code never states its own location or ID.
#include "plugin.h"

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "common/log.h"
#include "common/types.h"
#include "plugins/blocks/block.h"
#include "plugins/state.h"

namespace nimbo::plugins {

using namespace plugin;

namespace {

const char kIdArgumentWarning[] =
    "Plugins must define the ID in the plugin.meta file. Please remove the ID parameter from the Plugin class "
    "initialization.";

thread_local bool kit_construction = false;

// Whether a stack entry runs the top level of its module (its function name
// is "<module>"); an entry without a function name does not.
bool is_module_level(nb::handle entry) {
    nb::object function = get_optional_attr(entry, k_function);
    return function.is_valid() && PyUnicode_Check(function.ptr()) &&
           PyUnicode_CompareWithASCIIString(function.ptr(), "<module>") == 0;
}

// The plugin's Python file, from the call stack.  The innermost frame is the
// code that called the constructor (this constructor has no frame of its
// own):
//  - module-level code of a real file is the plugin file itself building its
//    Plugin, so that file is taken;
//  - anything else (a subclass's __init__, perhaps from a shared module in
//    another folder, or a helper function) is passed over, and the plugin
//    file is the next frame with a real file.
// When the kit builds a plugin itself (KitConstruction), the innermost frame
// is the code that called the kit, examined like every later one.
// Frames without a real file ("<frozen importlib...>", "<string>") are
// never taken, except inside a frozen application bundle, where the
// caller's file name is taken as it is.
nb::object find_plugin_file() {
    nb::object stack = stdlib.inspect.get().attr("stack")();
    nb::object sys = nb::borrow(stdlib.sys.get());
    // hasattr(sys, "frozen"): any value counts, only AttributeError means no.
    bool frozen = get_optional_attr(sys, k_frozen).is_valid();

    nb::object entries = nb::steal(PySequence_List(stack.ptr()));
    if (!entries.is_valid()) throw nb::python_error();
    nb::object abspath = getattr(stdlib.os_path, k_abspath);
    auto real_file = [&](nb::handle filename) { return !arg::truth(getattr(filename, k_startswith)("<")); };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        nb::object entry = nb::borrow(PyList_GET_ITEM(entries.ptr(), i));
        nb::object filename = getattr(entry, k_filename);
        if (frozen) return abspath(filename);
        if (i == 0 && !kit_construction) {
            if (real_file(filename) && is_module_level(entry)) return abspath(filename);
            continue;
        }
        if (real_file(filename)) return abspath(filename);
    }
    return nb::object();
}

// The bytes of logo.png, or an invalid object, after a warning, when it is
// not a regular file of at most kMaxLogoBytes.  A logo is sent to the
// front-end whole, as a data URL; a FIFO would hang the import of the plugin
// and a link to a device could fill the memory, so the file is opened without
// waiting, checked on the opened descriptor, and read only up to the limit.
constexpr Py_ssize_t kMaxLogoBytes = 5 * 1024 * 1024;

nb::object read_logo(nb::handle path) {
    nb::object os = nb::borrow(stdlib.os.get());
    long flags = nb::cast<long>(os.attr("O_RDONLY"));
    for (const char *extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"})
        if (nb::hasattr(os, extra)) flags |= nb::cast<long>(os.attr(extra));
    nb::object fd = os.attr("open")(path, flags);
    nb::object close = os.attr("close");
    nb::object content;
    try {
        nb::object info = os.attr("fstat")(fd);
        bool regular = arg::truth(stdlib.stat.get().attr("S_ISREG")(info.attr("st_mode")));
        if (!regular) {
            log::warning("The logo %s is not a regular file. The plugin is loaded without a logo.", path);
        } else {
            nb::object read = os.attr("read");
            nb::list chunks = new_list();
            Py_ssize_t total = 0;
            while (total <= kMaxLogoBytes) {
                nb::object chunk = read(fd, kMaxLogoBytes + 1 - total);
                if (!PyBytes_Check(chunk.ptr())) throw nb::type_error("os.read() did not return bytes");
                if (PyBytes_GET_SIZE(chunk.ptr()) == 0) break;
                total += PyBytes_GET_SIZE(chunk.ptr());
                append(chunks, chunk);
            }
            if (total > kMaxLogoBytes) {
                log::warning("The logo %s is larger than 5 MiB. The plugin is loaded without a logo.", path);
            } else {
                content = nb::bytes("").attr("join")(chunks);
            }
        }
    } catch (...) {
        call_quietly(close, fd);
        throw;
    }
    close(fd);
    return content;
}

}  // namespace

plugin::KitConstruction::KitConstruction() : previous_(kit_construction) { kit_construction = true; }
plugin::KitConstruction::~KitConstruction() { kit_construction = previous_; }

namespace {

void plugin_init(nb::handle self, nb::handle id, nb::handle noMetaLoad) {
    arg::str_or_none("id", id);
    bool skip_meta = arg::truth(noMetaLoad);
    if (!id.is_none()) log::warning(kIdArgumentWarning);

    setattr(self, k_id, nb::str("undefined"));
    setattr(self, k_actions, Py_None);
    setattr(self, k_views, new_list());
    setattr(self, k_blocks_attr, new_list());
    setattr(self, k_pages_attr, new_list());
    setattr(self, k_configs_attr, new_list());

    nb::object file = find_plugin_file();
    if (!file.is_valid())
        raise(PyExc_ValueError,
              nb::str("Could not find the path of the plugin. Please check the plugin installation."));
    setattr(self, k_filename_attr, getattr(stdlib.os_path, k_basename)(file));
    setattr(self, k_path_attr, getattr(stdlib.os_path, k_dirname)(file));

    if (!skip_meta) getattr(self, k_loadPluginMeta)();
}

void load_plugin_meta(nb::handle self) {
    nb::object meta_file = path_join(getattr(self, k_path_attr), nb::str("plugin.meta"));
    if (!path_exists(meta_file))
        raise(PyExc_Exception, Text() << "plugin.meta file not found at '" << meta_file << "'.");

    try {
        nb::object text = read_text(meta_file);
        // JSON parse and validation in one step.  Not parse_raw: it is
        // deprecated and would warn against the plugin author's Plugin() line
        // on every load.
        nb::object meta = getattr(classes.PluginMetaModel.get(), k_model_validate_json)(text);
        setattr(self, k_pluginMeta, meta);
        nb::object lowered = getattr(getattr(meta, k_id), k_lower)();
        nb::object id = stdlib.re.get().attr("sub")("[^A-Za-z0-9]", "_", lowered);
        setattr(self, k_id, id);
        setattr(meta, k_id, id);
        // The root logger's own method: the module-level logging.debug would
        // configure the host's logging when it has no handler yet.
        stdlib.logging.get().attr("getLogger")().attr("debug")("Assigned ID '%s' to plugin '%s'", id,
                                                               getattr(meta, k_name));
    } catch (nb::python_error &error) {
        if (!is_exception(error)) throw;
        nb::object cause = nb::borrow(error.value());
        raise_from(PyExc_Exception, (Text() << "Error loading plugin.meta file (" << meta_file << "): " << cause).str(),
                   cause);
    }

    nb::object logo_file = path_join(getattr(self, k_path_attr), nb::str("logo.png"));
    if (path_exists(logo_file)) {
        nb::object content = read_logo(logo_file);
        if (!content.is_valid()) return;
        nb::object encoded = stdlib.base64.get().attr("b64encode")(content);
        setattr(self, k_logo, (Text() << "data:image/png;base64," << getattr(encoded, k_decode)("ascii")).str());
    }
}

nb::object get_block(nb::handle self, nb::handle id) {
    nb::object block = find_by_id(getattr(self, k_blocks_attr), id);
    if (!block.is_valid()) raise(PyExc_Exception, Text() << "Block " << id << " not found.");
    return block;
}

void add_block(nb::handle self, nb::handle block) {
    if (is_instance(block, classes.GhostBlock)) {
        log::error("Cannot add a GhostBlock to the plugin as a block.");
        return;
    }
    if (is_instance(block, classes.PluginConfig)) {
        log::error("Cannot add a PluginConfig to the plugin as a block. Use addConfig instead of addBlock.");
        return;
    }
    if (!is_instance(block, classes.PluginBlock)) return;
    // A block registered a second time (by addBlock and again by _addBlocks,
    // say) keeps its ID, so flows saved with it still find it.
    nb::object new_id;
    switch (add_prefixed(self, getattr(self, k_blocks_attr), block, ".", k_getBlock, new_id)) {
    case Added::Yes: return;
    case Added::AlreadyHeld: log::warning("Block with ID '%s' already exists. Skipping.", getattr(block, k_id)); return;
    case Added::IdTaken: log::warning("Block with ID '%s' already exists. Skipping.", new_id); return;
    }
}

void add_attribute_blocks(nb::handle self) {
    for_each_name(self, [&](nb::handle name) {
        log::debug("Checking attribute %s", name);
        nb::object value = read_attribute(self, name);
        log::debug("Attribute type: %s", nb::handle((PyObject *) Py_TYPE(value.ptr())));
        getattr(self, k_addBlock)(value);
    });
}

nb::object plugin_eq(nb::handle self, nb::handle other) {
    if (!is_instance(other, classes.Plugin)) return nb::bool_(false);
    nb::object mine = getattr(getattr(self, k_pluginMeta), k_id);
    nb::object theirs = getattr(getattr(other, k_pluginMeta), k_id);
    nb::object result = nb::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

nb::object plugin_ne(nb::handle self, nb::handle other) {
    nb::object equal = getattr(self, k_dunder_eq)(other);
    // An __eq__ (of a subclass) that cannot tell leaves the answer to the
    // other operand, as object.__ne__ does; its truth value is meaningless.
    if (equal.is(nb::handle(Py_NotImplemented))) return equal;
    return nb::bool_(!arg::truth(equal));
}

}  // namespace

void register_plugin(nb::module_ &m) {
    // Plugins compare by their metadata ID, so they cannot keep object's hash.
    PyClass cls = define_class(m, "Plugin", cls::doc("Base class for all plugins."),
                               cls::Fields()
                                   .field("pluginMeta", classes.PluginMetaModel)
                                   .field("logo", m.attr("Optional")[str_type()], Py_None)
                                   .field("default", bool_type(), Py_False)
                                   .field("dev", bool_type(), Py_False)
                                   .attr("__hash__", Py_None));
    cls.def("__init__", &plugin_init,
            nb::sig("def __init__(self, id: Optional[str] = None, noMetaLoad: bool = False) -> None"),
            "Create the plugin of the calling file: its directory is the directory of the Python file that "
            "constructs it, and its ID and name come from the plugin.meta file there.\n\n"
            ":param id: not used; plugins define their ID in plugin.meta. Giving one logs a warning.\n"
            ":param noMetaLoad: do not read plugin.meta and logo.png; the ID stays \"undefined\".");
    cls.def("loadPluginMeta", &load_plugin_meta, nb::sig("def loadPluginMeta(self) -> None"),
            "Read plugin.meta and logo.png from the plugin directory. The ID of plugin.meta is normalised to "
            "lower-case letters, digits and underscores and becomes the plugin ID; the logo becomes a data URL.");
    cls.def("getBlock", &get_block, nb::sig("def getBlock(self, id: str) -> PluginBlock"),
            "Return the first block of the plugin with the given ID.\n\n"
            ":param id: the full block ID, prefixed with the plugin ID.\n"
            ":return: the block.");
    cls.def(
        "getBlocks", [](nb::handle self) { return getattr(self, k_blocks_attr); },
        nb::sig("def getBlocks(self) -> List[PluginBlock]"), "Return the plugin's list of blocks itself (not a copy).");
    cls.def_property_readonly(
        "blocks", [](nb::handle self) { return getattr(self, k_getBlocks)(); },
        nb::sig("def blocks(self) -> List[PluginBlock]"), "The plugin's list of blocks (getBlocks()).");
    cls.def("addBlock", &add_block,
            nb::sig("def addBlock(self, block: PluginBlock) "
                    "-> None"),
            "Add a block to the plugin. Its ID becomes the plugin ID, a dot and its own ID, with spaces made "
            "\"_\" and lower-cased. A block whose new ID is taken is skipped with a warning; ghost and "
            "configuration blocks are refused with an error message (use addConfig for the latter); anything "
            "that is not a block is ignored.\n\n"
            ":param block: the block to add.");
    cls.def("_addBlocks", &add_attribute_blocks, nb::sig("def _addBlocks(self) -> None"),
            "Add every block that is an attribute of the plugin, in the alphabetical order of the attribute "
            "names. Every attribute is read, properties included.");
    cls.def("__eq__", &plugin_eq, nb::sig("def __eq__(self, other: object) -> bool"),
            "Plugins are equal when their metadata IDs are equal; anything else is unequal.");
    cls.def("__ne__", &plugin_ne, nb::sig("def __ne__(self, other: object) -> bool"), "The negation of __eq__.");
    cls.def(
        "__str__", [](nb::handle self) { return getattr(getattr(self, k_pluginMeta), k_id); },
        nb::sig("def __str__(self) -> str"), "The plugin's metadata ID.");
    define_config_methods(cls);
    define_registry_methods(cls);
    define_flow_methods(cls);

    publish(m, cls, classes.Plugin);
}

}  // namespace nimbo::plugins
