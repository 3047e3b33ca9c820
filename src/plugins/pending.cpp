// Class families not built yet.  Each moves to its own file when it lands.
#include "state.h"

namespace nimbo::plugins {

void register_custom_parsers(nb::module_ &) {}

}  // namespace nimbo::plugins
