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
//        .def("toDict", &to_dict, nb::sig("def toDict(self, minimal: bool = False) -> Dict[str, Any]"), "doc...");
//
// The nb::sig text is the one declaration of a method's parameters: their
// names and defaults are read from it when the method is made (see
// native_function), and a text that does not fit the C++ function stops the
// module's import.  Every parameter of def/def_static/def_classmethod accepts
// None (see pyclass_detail::accept_none): take them as nb::handle and check
// them with arg::.
//
// Names are set with setattr after creation (never through nb::scope), which
// keeps nanobind from looking up inherited attributes of foreign classes.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "signature.h"

namespace nimbo {

namespace nb = nanobind;

namespace pyclass_detail {

// Every parameter declared through PyClass admits None: those read from the
// signature text are made so (DeclaredArg), an explicit nb::arg gets .none()
// here.  nanobind would otherwise refuse None with its own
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

// The C++ parameters of a callable nanobind can bind: a function pointer, a
// lambda or other function object, or a member function pointer (whose object
// nanobind passes as self).
template <typename... A> struct param_list {
    static constexpr size_t count = sizeof...(A);
    // nb::args / nb::kwargs take what the signature's *args / **kwargs name.
    static constexpr bool variadic = (... || (std::is_same_v<std::decay_t<A>, nb::args> ||
                                              std::is_same_v<std::decay_t<A>, nb::kwargs>) );
};
template <typename T> struct call_params;
template <typename R, typename C, typename... A> struct call_params<R (C::*)(A...)> : param_list<A...> {};
template <typename R, typename C, typename... A> struct call_params<R (C::*)(A...) const> : param_list<A...> {};
template <typename R, typename C, typename... A> struct call_params<R (C::*)(A...) noexcept> : param_list<A...> {};
template <typename R, typename C, typename... A>
struct call_params<R (C::*)(A...) const noexcept> : param_list<A...> {};

template <typename F> struct params_of : call_params<decltype(&F::operator())> {};
template <typename R, typename... A> struct params_of<R (*)(A...)> : param_list<A...> {};
template <typename R, typename... A> struct params_of<R (*)(A...) noexcept> : param_list<A...> {};
template <typename R, typename C, typename... A> struct params_of<R (C::*)(A...)> : param_list<C &, A...> {};
template <typename R, typename C, typename... A>
struct params_of<R (C::*)(A...) const> : param_list<const C &, A...> {};

// What nanobind is told of each parameter the signature text names.
using DeclaredArg = nb::arg_v_t<nb::detail::arg_flags_default | nb::detail::cast_flags::accepts_none, false>;

struct DeclaredArgs {
    std::vector<std::string> names;   // nanobind interns its own copies while the function is made
    std::vector<nb::object> defaults;  // a null object: no default
};

// Reads the parameters of the signature text `sig` for the function
// `qualname`, whose C++ function takes `arity` parameters, the first of them
// self (or cls) when `method`.  Defaults are resolved in `module`.  Raises a
// ValueError naming `qualname` when the text cannot declare that function.
DeclaredArgs declared_args(const std::string &qualname, const char *sig, size_t arity, bool method, nb::handle module);

inline const char *sig_text() { return nullptr; }
template <typename T, typename... Rest> const char *sig_text(const T &first, const Rest &...rest) {
    if constexpr (std::is_same_v<T, nb::sig>)
        return first.value;
    else
        return sig_text(rest...);
}

template <typename Func, typename... Extra, size_t... Is>
nb::object declared_function(std::index_sequence<Is...>, DeclaredArgs &declared, Func &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<Func>(f),
                            DeclaredArg(nb::arg(declared.names[Is].c_str()), std::move(declared.defaults[Is]))...,
                            accept_none(extra)...);
}

}  // namespace pyclass_detail

// nb::cpp_function(f, extra...) for a function declared by the nb::sig among
// `extra`: nanobind gets its parameter names and defaults from that text, so
// keyword calls and defaults behave as the signature reads.  `qualname` names
// the function in errors; `module` (the module object, which is not yet in
// sys.modules while it is being built) resolves dotted defaults such as
// `PluginBlockTypes.BASE`.  Functions with nb::arg(...) of their own, without
// an nb::sig, or taking nb::args / nb::kwargs are made as given.
template <typename Func, typename... Extra>
nb::object native_function(nb::handle module, const std::string &qualname, Func &&f, const Extra &...extra) {
    using Params = pyclass_detail::params_of<std::decay_t<Func>>;
    constexpr bool method = (std::is_same_v<Extra, nb::is_method> || ...) ||
                            std::is_member_function_pointer_v<std::decay_t<Func>>;
    constexpr bool has_args = (nb::detail::arg_traits<Extra>::is_arg || ...);
    constexpr bool has_sig = (std::is_same_v<Extra, nb::sig> || ...);
    if constexpr (has_sig && !has_args && !Params::variadic && Params::count > (method ? 1 : 0)) {
        constexpr size_t declared_count = Params::count - (method ? 1 : 0);
        pyclass_detail::DeclaredArgs declared = pyclass_detail::declared_args(
            qualname, pyclass_detail::sig_text(extra...), Params::count, method, module);
        return pyclass_detail::declared_function(std::make_index_sequence<declared_count>(), declared,
                                                 std::forward<Func>(f), extra...);
    } else {
        if constexpr (has_sig && !has_args && !Params::variadic)  // no parameters: the text must name none either
            pyclass_detail::declared_args(qualname, pyclass_detail::sig_text(extra...), Params::count, method, module);
        return nb::cpp_function(std::forward<Func>(f), pyclass_detail::accept_none(extra)...);
    }
}

class PyClass {
public:
    // Creates `name` in module `module` with `bases` (a tuple; empty means
    // object) through `metaclass` (default `type`).  `namespace_` may carry
    // class attributes that must exist at creation time (annotations,
    // pydantic fields, model_config); it is copied.
    PyClass(nb::handle module, const char *name, nb::handle bases = nb::handle(), nb::handle metaclass = nb::handle(),
            nb::handle namespace_ = nb::handle(), const char *doc = nullptr);

    // Wraps an existing class (for example an enum made by the functional
    // API) of `module` (the module that resolves defaults of the signatures
    // declared here; when not given, the class's module in sys.modules).
    explicit PyClass(nb::handle existing, nb::handle module = nb::handle());

    // Methods, static and class methods are native functions with a
    // signature (see signature.h), so inspect.signature and help() read
    // their declared parameters.
    template <typename Func, typename... Extra>
    PyClass &def(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = native_function(module_, qualname(name), std::forward<Func>(f), nb::name(name), nb::is_method(),
                                        extra...);
        return attr(name, member_function(name, fn));
    }

    template <typename Func, typename... Extra>
    PyClass &def_static(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = native_function(module_, qualname(name), std::forward<Func>(f), nb::name(name), extra...);
        return attr(name, wrap("staticmethod", member_function(name, fn)));
    }

    // `f` receives the class as its first parameter (an nb::handle, named
    // `cls` in the signature text as a method's first is named `self`).
    template <typename Func, typename... Extra>
    PyClass &def_classmethod(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = native_function(module_, qualname(name), std::forward<Func>(f), nb::name(name), nb::is_method(),
                                        extra...);
        return attr(name, wrap("classmethod", member_function(name, fn)));
    }

    // `fn` (a nanobind function) as the class's function `name`, with its
    // signature and the class's qualified name.
    nb::object member_function(const char *name, nb::handle fn) const;

    // The class's qualified name with ".name", as errors name a member.
    std::string qualname(const char *name) const;

    // The module the class was defined in, as given (see native_function).
    nb::handle module() const { return module_; }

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
    nb::object module_;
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
