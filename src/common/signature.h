// C++ functions that introspect like Python functions.
//
// nanobind's function objects carry their signature only as text in
// __nb_signature__, which inspect.signature, help() and type-checking tools
// cannot read.  with_signature() wraps one in a small native function object
// that forwards every call unchanged (vectorcall, so no argument tuple is
// built), binds as a method the way a Python function does, and offers
// __signature__, built on first use from the binding's signature text alone:
// nb::sig(...) (or nanobind's own text where a binding has none) gives
// parameter names, kinds, defaults and annotations.  That text is the one
// declaration of the signature: nanobind's keyword names and defaults are read
// from it when the function is made (pyclass.h, native_function), and the
// module's .pyi stubs are generated from what it builds (tools/stubgen.py), so
// it carries the annotations the stubs show, written with typing's names
// (Optional[List[Any]], Dict[str, Any]).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace nimbo {

namespace nb = nanobind;

// `fn` (a nanobind function) as a native function named `name` with the given
// __qualname__ and __module__.  Annotations of its signature are read in the
// namespace of `module` (a module object) when the signature is first asked for.
nb::object with_signature(nb::handle fn, nb::handle name, nb::handle qualname, nb::handle module);

// One parameter of a signature text, as written there.
struct DeclaredParameter {
    enum Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
    std::string name, annotation, default_text;  // annotation and default_text empty when not written
    bool has_default = false;
    Kind kind = positional_or_keyword;
};

struct DeclaredSignature {
    std::string name;
    std::vector<DeclaredParameter> parameters;
    std::string returns;  // empty when not written
};

// Splits "def f(self, a: str, b: Optional[int] = None) -> str" into its parts;
// ValueError when the text is no such declaration.
DeclaredSignature parse_signature(const std::string &text);

// The value a default's text stands for: None, True, False, a number or
// string literal, a new [] or {}, or a dotted name looked up in `namespace_`
// (a dict; the builtins after it).  ValueError for anything else.
nb::object declared_default(const std::string &text, nb::handle namespace_);

}  // namespace nimbo
