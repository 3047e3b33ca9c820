// Module state of NimboAPI.molstar and its registration functions.
//
// One instance, `state`, filled by register_imports() (the first step of
// initialisation, see module.cpp).  The standard library is reached through
// the kept modules, each function looked up on its module at the call, as
// in the plugins module.  clear() releases every handle; it runs in one
// place, when initialisation fails.  Otherwise the state lives as long as
// the process.
#pragma once

#include <nanobind/nanobind.h>

#include "common/pyclass.h"

namespace nimbo::molstar {

namespace nb = nanobind;

struct State {
    Ref os_path;

    void clear() { os_path.reset(); }
};

extern State state;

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
