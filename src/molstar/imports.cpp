// Names the module binds from the standard library, pydantic and
// NimboAPI.utils before its own classes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "common/imports.h"
#include "state.h"

namespace nimbo::molstar {

State state;

void register_imports(nb::module_ &m) {
    m.attr("os") = import("os");
    m.attr("logging") = import("logging");
    bind_from(m, "enum", {"Enum"});
    m.attr("typing") = import("typing");
    bind_from(m, "typing", {"Optional", "Any", "Dict", "Union", "Literal"});
    bind_from(m, "pydantic", {"BaseModel", "ConfigDict", "Field"});

    // NimboAPI.utils, relative to this module's package; the host ships its
    // own copy of that module under the same package.
    std::string name = nb::cast<std::string>(m.attr("__name__"));
    std::string package = name.substr(0, name.rfind('.'));
    m.attr("SingletonMeta") = import((package + ".utils").c_str()).attr("SingletonMeta");

    state.os_path.set(m.attr("os").attr("path"));
}

}  // namespace nimbo::molstar
