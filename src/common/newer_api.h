// Paths that use API newer than the oldest supported interpreter.
//
// Each such path is fenced with PY_VERSION_HEX and keeps the public path the
// older interpreters take.  NIMBO_NEWER_API=0 sends every run down the older
// path, so that the tests cover it on every interpreter, not only on the
// oldest.
#pragma once

namespace nimbo {

// True when the environment variable `name` is set to "0": the kit's switches
// for its faster paths are all spelled that way.
bool switched_off(const char *name);

namespace newer_api {

namespace detail {
inline bool enabled = true;  // one per module, like every other piece of module state
}

// Reads NIMBO_NEWER_API once, while a module initialises.
inline void configure() { detail::enabled = !switched_off("NIMBO_NEWER_API"); }

// Whether a fenced path may use the newer API it was written for.
inline bool enabled() { return detail::enabled; }

}  // namespace newer_api

}  // namespace nimbo
