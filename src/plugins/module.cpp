// NimboAPI.plugins: module initialisation.
//
// The calls below bind the module namespace in its documented order; each
// class family lives in its own file.
#include <nanobind/nanobind.h>

#include "state.h"
#include "common/class_cache.h"
#include "common/key_table.h"
#include "common/newer_api.h"

namespace nb = nanobind;
using namespace nimbo::plugins;

NB_MODULE(plugins, m) {
    try {
        nimbo::Key::intern_all();
        nimbo::class_cache::enable();
        nimbo::newer_api::configure();
        init_stdlib();

        register_imports(m);
        register_unique_variable_id_exception(m);
        register_type_var(m);
        register_remote(m);
        register_pages(m);
        register_variable_types(m);
        register_variable(m);
        register_containers(m);
        register_block_types(m);
        register_output_id_not_found(m);
        register_connections(m);
        register_block_not_found_error(m);
        register_block(m);
        register_special_blocks(m);
        register_pydantic_model(m);
        register_status(m);
        register_remote_union(m);
        register_slurm_job(m);
        register_slurm_block(m);
        register_platform_type(m);
        register_plugin_meta(m);
        register_plugin(m);
        register_custom_parsers(m);
    } catch (...) {
        // A module that failed to initialise is not kept; neither is its state.
        state.clear();
        throw;
    }
}
