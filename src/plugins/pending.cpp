// Class families not built yet.  Each moves to its own file when it lands.
#include "state.h"

namespace nimbo::plugins {

void register_remote(nb::module_ &) {}
void register_pages(nb::module_ &) {}
void register_containers(nb::module_ &) {}

}  // namespace nimbo::plugins
