// Reaching other modules at call time.
#pragma once

#include <nanobind/nanobind.h>

#include "keys.h"

namespace nimbo {

namespace nb = nanobind;

// `from <module> import <name>` at call time, so that a host that publishes
// or replaces the module later is seen.  sys.modules answers the common case
// without going through the import machinery.
nb::object import_from(const Key &module, const Key &name);

// `import <name>`: used while a module initialises.
nb::object import(const char *name);

// Binds `names` from module `from` into `m`, in order.
void bind_from(nb::module_ &m, const char *from, std::initializer_list<const char *> names);

}  // namespace nimbo
