// NimboAPI.molstar: module initialisation.
//
// The calls below bind the module namespace in its documented order; each
// class family lives in its own file.  Nothing here imports the plugins
// module or the host: block actions import this module on its own.
#include <nanobind/nanobind.h>

#include "state.h"
#include "common/key_table.h"
#include "common/newer_api.h"

namespace nb = nanobind;
using namespace nimbo::molstar;

NB_MODULE(molstar, m) {
    try {
        nimbo::Key::intern_all();
        nimbo::newer_api::configure();
        m.doc() = "Actions on the host's molecular viewer, queued on the running flow.";

        register_imports(m);
        register_color_theme(m);
        register_size_theme(m);
        register_representations(m);
        register_theme_options(m);
        register_selection_language(m);
        register_molecular_selection(m);
        register_api(m);
    } catch (...) {
        // A module that failed to initialise is not kept; neither is its state.
        state.clear();
        throw;
    }
}
