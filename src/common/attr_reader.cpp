#include "attr_reader.h"

#include "dict.h"
#include "types.h"

namespace nimbo {

AttrReader::Layout::~Layout() {
    for (PyObject *d : defaults) Py_XDECREF(d);
}

AttrReader::AttrReader(std::initializer_list<const Key *> names)
    : names_(names), layouts_([this](PyTypeObject *type) { return judge(type); }) {}

std::shared_ptr<const AttrReader::Layout> AttrReader::judge(PyTypeObject *type) const {
    // Instances read through another lookup (__getattr__, __getattribute__,
    // a C class's own) or without a dictionary the interpreter manages are
    // read through getattr.
    if (PyType_GetSlot(type, Py_tp_getattro) != (void *) PyObject_GenericGetAttr ||
        !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
        return nullptr;
    auto layout = std::make_shared<Layout>();
    layout->ways.reserve(names_.size());
    layout->defaults.reserve(names_.size());
    nb::handle cls((PyObject *) type);
    for (const Key *name : names_) {
        nb::object value = class_lookup(cls, *name);
        Way way = Way::Dict;
        if (value.is_valid()) {
            PyTypeObject *vt = Py_TYPE(value.ptr());
            // A class value of a class that can still change could become a
            // data descriptor without this class changing.
            if (!PyType_HasFeature(vt, Py_TPFLAGS_IMMUTABLETYPE) || PyType_GetSlot(vt, Py_tp_descr_set))
                way = Way::Getattr;
            else if (!PyType_GetSlot(vt, Py_tp_descr_get))
                way = Way::DictDefault;
        }
        layout->ways.push_back(way);
        layout->defaults.push_back(way == Way::DictDefault ? value.release().ptr() : nullptr);
    }
    return layout;
}

AttrReader::Reading AttrReader::read(nb::handle obj) const {
    std::shared_ptr<const Layout> layout = layouts_.get(Py_TYPE(obj.ptr()));
    nb::object dict;
    if (layout) {
        dict = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
        if (!dict.is_valid()) throw nb::python_error();
    }
    return Reading(*this, obj, std::move(layout), std::move(dict));
}

nb::object AttrReader::Reading::get(size_t i) const {
    const Key &name = reader_.name(i);
    if (dict_.is_valid()) {
        Way way = layout_->ways[i];
        if (way != Way::Getattr) {
            PyObject *value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());  // borrowed
            if (value) return nb::borrow(value);
            if (PyErr_Occurred()) throw nb::python_error();
            if (way == Way::DictDefault) return nb::borrow(layout_->defaults[i]);
        }
    }
    return getattr(obj_, name);
}

PyObject *AttrReader::Reading::own(size_t i) const {
    if (!dict_.is_valid()) return nullptr;
    PyObject *value = PyDict_GetItemWithError(dict_.ptr(), reader_.name(i).ptr());
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return value;
}

}  // namespace nimbo
