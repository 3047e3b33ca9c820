// Log records on the standard logger named "Nimbo".
//
// No logger object is kept: the logger is looked up with logging.getLogger at
// the moment of each call, so hosts that reconfigure logging see the change.
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo::log {

namespace nb = nanobind;

// Emits `format % args` at `level` ("debug", "info", "warning", "error") on
// the "Nimbo" logger; %-style arguments are passed to the logger untouched.
template <typename... Args>
void emit(const char *level, const char *format, Args &&...args) {
    nb::object logging = nb::module_::import_("logging");
    nb::object logger = logging.attr("getLogger")("Nimbo");
    logger.attr(level)(format, std::forward<Args>(args)...);
}

template <typename... Args> void debug(const char *f, Args &&...a) { emit("debug", f, std::forward<Args>(a)...); }
template <typename... Args> void warning(const char *f, Args &&...a) { emit("warning", f, std::forward<Args>(a)...); }
template <typename... Args> void error(const char *f, Args &&...a) { emit("error", f, std::forward<Args>(a)...); }

}  // namespace nimbo::log
