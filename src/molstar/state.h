// Module-wide state of NimboAPI.molstar and its registration functions.
//
// Every handle is set once while the module initialises and is kept for the
// life of the process.
#pragma once

#include <nanobind/nanobind.h>

#include "common/pyclass.h"

namespace nimbo::molstar {

namespace nb = nanobind;

struct Runtime {
    // os.path; its functions are looked up at each call so that a host or a
    // test that swaps them sees the swap, as module code would.
    Ref os_path;
};

extern Runtime runtime;

// Registration, one function per class family, called by module.cpp in the
// order in which the module's namespace must be bound.
void register_imports(nb::module_ &m);
void register_color_theme(nb::module_ &m);          // ColorTheme
void register_size_theme(nb::module_ &m);           // SizeTheme
void register_representations(nb::module_ &m);      // MolRepresentations
void register_theme_options(nb::module_ &m);        // MolstarThemeOptions
void register_selection_language(nb::module_ &m);   // SelectionLanguage
void register_molecular_selection(nb::module_ &m);  // MolecularSelection
void register_api(nb::module_ &m);                  // MolstarAPI

}  // namespace nimbo::molstar
