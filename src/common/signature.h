// C++ functions that introspect like Python functions.
//
// nanobind's function objects carry their signature only as text in
// __nb_signature__, which inspect.signature, help() and type-checking tools
// cannot read.  with_signature() wraps one in a small native function object
// that forwards every call unchanged (vectorcall, so no argument tuple is
// built), binds as a method the way a Python function does, and offers
// __signature__, built on first use from the binding's signature text alone:
// nb::sig(...) (or nanobind's own from nb::arg(...)) gives parameter names,
// kinds, defaults and annotations.  That text is the one declaration of the
// signature: the module's .pyi stubs are generated from what it builds
// (tools/stubgen.py), so it carries the annotations the stubs show, written
// with typing's names (Optional[List[Any]], Dict[str, Any]).
#pragma once

#include <nanobind/nanobind.h>

namespace nimbo {

namespace nb = nanobind;

// `fn` (a nanobind function) as a native function named `name` with the given
// __qualname__ and __module__.  Annotations of its signature are read in the
// namespace of `module` (a module object) when the signature is first asked for.
nb::object with_signature(nb::handle fn, nb::handle name, nb::handle qualname, nb::handle module);

}  // namespace nimbo
