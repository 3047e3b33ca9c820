#include "pyclass.h"

namespace nimbo {

PyClass::PyClass(nb::handle module, const char *name, nb::handle bases, nb::handle metaclass, nb::handle namespace_,
                 const char *doc) {
    nb::object meta = metaclass.is_valid() ? nb::borrow(metaclass) : nb::borrow((PyObject *) &PyType_Type);
    nb::object base_tuple = bases.is_valid() ? nb::borrow(bases) : nb::steal(PyTuple_New(0));

    // Metaclasses such as pydantic's and enum's want their own prepared
    // namespace, so ask for it the way a class statement would.
    nb::object ns;
    if (nb::hasattr(meta, "__prepare__"))
        ns = meta.attr("__prepare__")(name, base_tuple);
    else
        ns = nb::dict();
    if (namespace_.is_valid()) {
        nb::dict src = nb::borrow<nb::dict>(namespace_);
        for (auto [k, v] : src) ns[k] = v;
    }
    nb::str module_name = nb::borrow<nb::str>(module.attr("__name__"));
    ns["__module__"] = module_name;
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    cls_ = meta(name, base_tuple, ns);
}

nb::object PyClass::member_function(const char *name, nb::handle fn) const {
    nb::str method_name(name);
    nb::object qualname = nb::str("{}.{}").format(cls_.attr("__qualname__"), method_name);
    return with_signature(fn, method_name, qualname, cls_.attr("__module__"));
}

}  // namespace nimbo
