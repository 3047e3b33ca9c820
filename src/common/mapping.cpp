/*
 * Reads `obj.get(key, default)`, with exact dicts handled directly.
 */
#include "mapping.h"

#include "key_table.h"

namespace nimbo {

nb::object mapping_get(nb::handle obj, nb::handle key, nb::handle default_value) {
    if (PyDict_CheckExact(obj.ptr())) return dict_get(obj, key, default_value);
    // args[0] is the object that get is looked up on, and the count of 3 includes it.
    PyObject *args[3] = {obj.ptr(), key.ptr(), default_value.ptr()};
    PyObject *r = PyObject_VectorcallMethod(k_get.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace nimbo
