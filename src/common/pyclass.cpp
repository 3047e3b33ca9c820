/*
 * Checks a method's nb::sig text against its C++ function and turns the parameters into names and
 * defaults for nanobind. Also creates or wraps the classes that carry those methods. Every
 * mismatch becomes a ValueError prefixed with the qualified name. PyClass keeps a module, which
 * later resolves the defaults in the signatures.
 */
#include "pyclass.h"

namespace nimbo {

namespace pyclass_detail {

namespace {

// `qualname: message` as the ValueError the import fails with.
[[noreturn]] void refuse(const std::string &qualname, const std::string &message) {
    PyErr_Format(PyExc_ValueError, "%s: %s", qualname.c_str(), message.c_str());
    throw nb::python_error();
}

// Gets the caught exception's text so it can be folded into the new ValueError. If str() or UTF-8
// encoding fails, that error propagates instead.
std::string error_text(nb::python_error &e) {
    nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
    if (!text.is_valid()) throw nb::python_error();
    const char *utf8 = PyUnicode_AsUTF8(text.ptr());
    if (!utf8) throw nb::python_error();
    return utf8;
}

}  // namespace

DeclaredArgs declared_args(const std::string &qualname, const char *sig, size_t arity, bool method, nb::handle module) {
    DeclaredSignature declared;
    try {
        declared = parse_signature(sig);
    } catch (nb::python_error &e) {
        // Only the parser's ValueError is reworded; any other error passes through as raised.
        if (!e.matches(PyExc_ValueError)) throw;
        refuse(qualname, error_text(e));
    }
    size_t dot = qualname.rfind('.');
    // For "Cls.toDict" the text must declare "toDict"; a qualname without a dot is compared whole.
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    if (declared.name != name) refuse(qualname, "the signature is that of '" + declared.name + "'");
    // arity includes self, so a method taking (self, minimal) in C++ needs a text that names both
    // parameters.
    if (declared.parameters.size() != arity)
        refuse(qualname, "the signature names " + std::to_string(declared.parameters.size()) +
                             " parameters, the C++ function takes " + std::to_string(arity));

    DeclaredArgs args;
    // Without a module object, declared_default is given a null namespace.
    nb::handle namespace_ = module.is_valid() && PyModule_Check(module.ptr())
                                ? nb::handle(PyModule_GetDict(module.ptr()))
                                : nb::handle();
    // A method's first parameter is self or cls, which nanobind binds, so it gets no entry here.
    // names and defaults stay aligned by index.
    for (size_t i = method ? 1 : 0; i < declared.parameters.size(); ++i) {
        const DeclaredParameter &p = declared.parameters[i];
        // nanobind learns these only through nb::kw_only() and unnamed nb::arg, which a text read at run time
        // cannot give.
        if (p.kind != DeclaredParameter::positional_or_keyword)
            refuse(qualname, "the parameter '" + p.name +
                                 "' is not positional-or-keyword; declare such a function with nb::arg(...)");
        args.names.push_back(p.name);
        if (!p.has_default) {
            args.defaults.emplace_back();
            continue;
        }
        try {
            args.defaults.push_back(declared_default(p.default_text, namespace_));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            refuse(qualname, "parameter '" + p.name + "': " + error_text(e));
        }
    }
    return args;
}

}  // namespace pyclass_detail

PyClass::PyClass(nb::handle existing, nb::handle module) : cls_(nb::borrow(existing)) {
    if (module.is_valid()) {
        module_ = nb::borrow(module);
        return;
    }
    // __module__ is looked up in sys.modules without importing. A missing entry or a non-module
    // leaves module_ null.
    nb::object name = cls_.attr("__module__");
    PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());  // borrowed
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (found && PyModule_Check(found)) module_ = nb::borrow(found);
}

std::string PyClass::qualname(const char *name) const {
    nb::object qualname = nb::steal(PyObject_GetAttrString(cls_.ptr(), "__qualname__"));
    if (!qualname.is_valid()) throw nb::python_error();
    // A __qualname__ that is not a str yields just the member name.
    const char *utf8 = PyUnicode_Check(qualname.ptr()) ? PyUnicode_AsUTF8(qualname.ptr()) : nullptr;
    if (!utf8) {
        if (PyErr_Occurred()) throw nb::python_error();
        return name;
    }
    return std::string(utf8) + "." + name;
}

PyClass::PyClass(nb::handle module, const char *name, nb::handle bases, nb::handle metaclass, nb::handle namespace_,
                 const char *doc)
    : module_(nb::borrow(module)) {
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
        // The caller's entries are copied first, so the __module__ and __qualname__ set next
        // override any given in namespace_.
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
    // The function's __qualname__ becomes "Class.method", as a Python method's would read.
    nb::object qualname = nb::str("{}.{}").format(cls_.attr("__qualname__"), method_name);
    return with_signature(fn, method_name, qualname, cls_.attr("__module__"));
}

}  // namespace nimbo
