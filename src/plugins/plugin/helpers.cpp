// IDs, lookups and whole-file access shared by the Plugin files.
#include "plugin.h"

#include "common/args.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/iterate.h"
#include "common/key_table.h"
#include "plugins/state.h"

namespace nimbo::plugins::plugin {

namespace {

// Text mode always decodes as UTF-8, whatever the platform's default encoding.
nb::object open_file(nb::handle path, const char *mode, bool text) {
    nb::object open = getattr(stdlib.io, k_open);
    if (text) return open(path, mode, nb::arg("encoding") = "utf-8");
    return open(path, mode);
}

// Runs `use(file)` and closes the file whatever happens; an error from
// close() is reported only when `use` succeeded, as a `with` block does.
template <typename Use>
nb::object with_file(nb::handle path, const char *mode, bool text, Use &&use) {
    // Opened outside the try: if open fails there is no file to close.
    nb::object file = open_file(path, mode, text);
    nb::object result;
    try {
        result = use(file);
    } catch (...) {
        // Closed quietly so that the error from `use`, not one from close(), is what propagates.
        call_method_quietly(file, k_close);
        throw;
    }
    getattr(file, k_close)();
    return result;
}

}  // namespace

// Joins the plugin ID, separator and item ID, replaces k_space with k_underscore, then lowercases:
// "Ab", ".", "Cd" gives "ab.cd".
nb::object prefixed_id(nb::handle plugin_id, const char *separator, nb::handle item_id) {
    nb::object joined = (Text() << plugin_id << separator << item_id).str();
    nb::object spaced = getattr(joined, k_replace)(k_space.handle(), k_underscore.handle());
    return getattr(spaced, k_lower)();
}

// Compares with ==, so the ID's own __eq__ decides; an error raised by the comparison propagates.
nb::object find_by_id(nb::handle items, nb::handle id) {
    return find_first(items, [&](nb::handle item) {
        nb::object item_id = getattr(item, k_id);
        nb::object equal = nb::steal(PyObject_RichCompare(item_id.ptr(), id.ptr(), Py_EQ));
        if (!equal.is_valid()) throw nb::python_error();
        return arg::truth(equal);
    });
}

// On AlreadyHeld new_id is left untouched. Otherwise the item's ID is rewritten in place before
// the check, and the getter decides: if it raises an Exception the ID is free and the item is
// appended (Yes); if it returns, the ID is taken and the item is not added (IdTaken), though it
// keeps the new ID.
Added add_prefixed(nb::handle self, nb::handle items, nb::handle item, const char *separator, const Key &getter,
                   nb::object &new_id) {
    // Held means the same object, not an equal one.
    if (holds_object(items, item)) return Added::AlreadyHeld;
    new_id = prefixed_id(getattr(self, k_id), separator, getattr(item, k_id));
    setattr(item, k_id, new_id);
    try {
        getattr(self, getter)(new_id);
    } catch (nb::python_error &error) {
        if (!is_exception(error)) throw;
        append_to(items, item);
        return Added::Yes;
    }
    return Added::IdTaken;
}

bool holds_object(nb::handle items, nb::handle item) {
    return find_first(items, [&](nb::handle candidate) { return candidate.is(item); }).is_valid();
}

// Exact lists take the direct append; list subclasses and other containers go through their own
// append method, so overrides run.
void append_to(nb::handle items, nb::handle item) {
    if (PyList_CheckExact(items.ptr()))
        append(items, item);
    else
        getattr(items, k_append)(item);
}

// True for Exception and its subclasses only, not for BaseException-only errors such as
// KeyboardInterrupt.
bool is_exception(nb::python_error &error) { return error.matches(PyExc_Exception); }

nb::object path_join(nb::handle a, nb::handle b) { return getattr(stdlib.os_path, k_join)(a, b); }

bool path_exists(nb::handle path) { return arg::truth(getattr(stdlib.os_path, k_exists)(path)); }

// Returns the whole file as one str.
nb::object read_text(nb::handle path) {
    return with_file(path, "r", true, [](nb::handle file) { return getattr(file, k_read)(); });
}

}  // namespace nimbo::plugins::plugin
