// Declaring a class once: its name, bases, metaclass, fields with their
// defaults and its documentation, then publishing it in one call.
//
//     PyClass cls = define_class(m, "SlurmBlock", cls::doc(kDoc), cls::bases(classes.PluginBlock),
//                                cls::Fields()
//                                    .field("status", classes.Status, status("IDLE"))
//                                    .field("failOnSlurmError", bool_type(), Py_True));
//     cls.def(...);
//     publish(m, cls, classes.SlurmBlock);
//
// Options are named, so a class without bases or metaclass says nothing about
// them.  Fields go into the class namespace before the class is created, since
// pydantic's and enum's metaclasses read them at creation.
#pragma once

#include <nanobind/nanobind.h>

#include "pyclass.h"

namespace nimbo {

namespace nb = nanobind;

namespace cls {

struct Bases {
    nb::object tuple;
};
// The base classes, in order.
template <typename... T>
Bases bases(const T &...base) {
    return {nb::make_tuple(nb::handle(base)...)};
}

struct Metaclass {
    nb::handle type;
};
// The metaclass; `type` when not given.
inline Metaclass metaclass(nb::handle type) { return {type}; }
// The metaclass of `base`, as a class statement deriving from it would pick.
inline Metaclass metaclass_of(nb::handle base) { return {nb::handle((PyObject *) Py_TYPE(base.ptr()))}; }

struct Doc {
    const char *text;
};
inline Doc doc(const char *text) { return {text}; }

// Annotated fields and plain class attributes, in declaration order.
class Fields {
public:
    // `name: annotation = default`; without a default only the annotation.
    Fields &field(const char *name, nb::handle annotation, nb::handle default_value = nb::handle()) {
        annotations_[name] = annotation;
        if (default_value.is_valid()) namespace_[name] = default_value;
        return *this;
    }
    // `name = value` without annotation (`__hash__ = None`, `model_config`).
    Fields &attr(const char *name, nb::handle value) {
        namespace_[name] = value;
        return *this;
    }
    // The class namespace: the attributes, then __annotations__ when any.
    nb::dict namespace_dict() const {
        nb::dict ns;
        for (auto [k, v] : namespace_) ns[k] = v;
        if (nb::len(annotations_) > 0) ns["__annotations__"] = annotations_;
        return ns;
    }

private:
    nb::dict annotations_;
    nb::dict namespace_;
};

}  // namespace cls

namespace classdef_detail {

struct Options {
    nb::handle bases, metaclass;
    nb::object namespace_;
    const char *doc = nullptr;
    void take(const cls::Bases &b) { bases = b.tuple; }
    void take(const cls::Metaclass &m) { metaclass = m.type; }
    void take(const cls::Doc &d) { doc = d.text; }
    void take(const cls::Fields &f) { namespace_ = f.namespace_dict(); }
};

}  // namespace classdef_detail

// Creates class `name` in `module` with the given options (cls::bases,
// cls::metaclass, cls::Fields, cls::doc), in any order.
template <typename... Options>
PyClass define_class(nb::handle module, const char *name, const Options &...options) {
    classdef_detail::Options o;
    (o.take(options), ...);
    return PyClass(module, name, o.bases, o.metaclass, o.namespace_, o.doc);
}

// Binds the class under its own name in `m` and keeps it in the module state
// slot the C++ code reaches it through.
inline void publish(nb::module_ &m, nb::handle cls, Ref &slot) {
    slot.set(cls);
    m.attr(nb::str(cls.attr("__name__"))) = cls;
}
inline void publish(nb::module_ &m, const PyClass &cls, Ref &slot) { publish(m, cls.obj(), slot); }
// Binds a class (or any object with a __name__) that the C++ code never reaches.
inline void publish(nb::module_ &m, nb::handle obj) { m.attr(nb::str(obj.attr("__name__"))) = obj; }

}  // namespace nimbo
