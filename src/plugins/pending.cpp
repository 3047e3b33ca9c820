// Class families not built yet.  Each moves to its own file when it lands.
#include "state.h"

namespace nimbo::plugins {

void register_connections(nb::module_ &) {}
void register_block(nb::module_ &) {}
void register_special_blocks(nb::module_ &) {}

}  // namespace nimbo::plugins
