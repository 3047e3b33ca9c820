// Plain Python classes whose method bodies are C++.
//
// A class is created through its own metaclass (`type`, the enum metaclass,
// pydantic's model metaclass) so that it behaves exactly like one written in
// Python: normal instance __dict__, class-level defaults, subclassable,
// deep-copyable.  C++ functions are then attached as methods, properties,
// static and class methods.  Functions made with nb::is_method() are
// descriptors, so they bind to instances of any class.
//
//     PyClass cls(m, "PluginVariable");
//     cls.attr("id", nb::str("baseplugin.variable"))
//        .def("toDict", &to_dict, nb::arg("minimal") = false, "doc...");
//
// Parameters declared with nb::arg(...) through def/def_static/
// def_classmethod accept None (see pyclass_detail::accept_none): take them as
// nb::handle and check them with arg::.
//
// Names are set with setattr after creation (never through nb::scope), which
// keeps nanobind from looking up inherited attributes of foreign classes.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "signature.h"

namespace nimbo {

namespace nb = nanobind;

namespace pyclass_detail {

// Every parameter declared through PyClass admits None.  nanobind would
// otherwise refuse None for an nb::arg without .none() with its own
// "incompatible function arguments" error before our code runs, and the
// declared-type checks of arg:: (or the operation itself) must decide
// instead, so that a None id reads "Argument 'id' has incorrect type
// (expected str, got NoneType)" like any other wrong type.
template <typename T> const T &accept_none(const T &extra) { return extra; }
template <uint32_t F, bool L> auto accept_none(const nb::arg_t<F, L> &a) { return a.none(); }
template <uint32_t F, bool L> auto accept_none(const nb::arg_v_t<F, L> &a) {
    using Arg = nb::arg_t<F | nb::detail::cast_flags::accepts_none, L>;
    return nb::arg_v_t<F | nb::detail::cast_flags::accepts_none, L>(Arg(static_cast<const nb::arg_t<F, L> &>(a)),
                                                                    nb::borrow(a.value));
}

}  // namespace pyclass_detail

class PyClass {
public:
    // Creates `name` in module `module` with `bases` (a tuple; empty means
    // object) through `metaclass` (default `type`).  `namespace_` may carry
    // class attributes that must exist at creation time (annotations,
    // pydantic fields, model_config); it is copied.
    PyClass(nb::handle module, const char *name, nb::handle bases = nb::handle(), nb::handle metaclass = nb::handle(),
            nb::handle namespace_ = nb::handle(), const char *doc = nullptr);

    // Wraps an existing class (for example an enum made by the functional API).
    explicit PyClass(nb::handle existing) : cls_(nb::borrow(existing)) {}

    // Methods, static and class methods are native functions with a
    // signature (see signature.h), so inspect.signature and help() read
    // their declared parameters.
    template <typename Func, typename... Extra>
    PyClass &def(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(),
                                         pyclass_detail::accept_none(extra)...);
        return attr(name, member_function(name, fn));
    }

    template <typename Func, typename... Extra>
    PyClass &def_static(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), pyclass_detail::accept_none(extra)...);
        return attr(name, wrap("staticmethod", member_function(name, fn)));
    }

    // `f` receives the class as its first parameter (declare it as nb::handle,
    // without nb::arg).
    template <typename Func, typename... Extra>
    PyClass &def_classmethod(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(),
                                         pyclass_detail::accept_none(extra)...);
        return attr(name, wrap("classmethod", member_function(name, fn)));
    }

    // `fn` (a nanobind function) as the class's function `name`, with its
    // signature and the class's qualified name.
    nb::object member_function(const char *name, nb::handle fn) const;

    template <typename Getter, typename... Extra>
    PyClass &def_property_readonly(const char *name, Getter &&get, const Extra &...extra) {
        nb::object fget = nb::cpp_function(std::forward<Getter>(get), nb::name(name), nb::is_method(), extra...);
        return attr(name, nb::module_::import_("builtins").attr("property")(fget));
    }

    PyClass &attr(const char *name, nb::handle value) {
        if (PyObject_SetAttrString(cls_.ptr(), name, value.ptr()) < 0) throw nb::python_error();
        return *this;
    }

    nb::object obj() const { return cls_; }

private:
    static nb::object wrap(const char *builtin, nb::handle fn) {
        return nb::module_::import_("builtins").attr(builtin)(fn);
    }

    nb::object cls_;
};

// Keeps a strong reference for the life of the process.  Class objects and
// other module-level values are looked up from C++ hot paths through these;
// they are never released, so nothing runs at interpreter shutdown.
class Ref {
public:
    Ref() = default;
    void set(nb::handle h) {
        nb::handle old = h_;
        h_ = h.inc_ref();
        old.dec_ref();
    }
    void reset() {
        nb::handle old = h_;
        h_ = nb::handle();
        old.dec_ref();
    }
    nb::handle get() const { return h_; }
    PyObject *ptr() const { return h_.ptr(); }
    operator nb::handle() const { return h_; }

private:
    nb::handle h_;
};

}  // namespace nimbo
