// NimboAPI.molstar: module initialisation.
#include <nanobind/nanobind.h>

#include "common/keys.h"

namespace nb = nanobind;

NB_MODULE(molstar, m) {
    nimbo::Key::intern_all();
}
