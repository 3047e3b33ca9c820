#include "imports.h"

namespace nimbo {

nb::object import_from(const Key &module, const Key &name) {
    // A module already imported is taken from sys.modules; the import
    // machinery runs only for one that is not there (or is blocked by None).
    PyObject *mod = PyImport_GetModule(module.ptr());
    if (!mod && PyErr_Occurred()) throw nb::python_error();
    if (mod == Py_None) {
        Py_DECREF(mod);
        mod = nullptr;
    }
    if (!mod) {
        nb::object fromlist = nb::make_tuple(name.handle());
        mod = PyImport_ImportModuleLevelObject(module.ptr(), nullptr, nullptr, fromlist.ptr(), 0);
        if (!mod) throw nb::python_error();
    }
    nb::object owner = nb::steal(mod);
    PyObject *value = PyObject_GetAttr(mod, name.ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U'", name.ptr(), module.ptr());
        throw nb::python_error();
    }
    return nb::steal(value);
}

nb::object import(const char *name) { return nb::module_::import_(name); }

void bind_from(nb::module_ &m, const char *from, std::initializer_list<const char *> names) {
    nb::object source = import(from);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

}  // namespace nimbo
