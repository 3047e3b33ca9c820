/*
 * Reads a fixed list of attribute names from objects, straight from the instance dictionary when a
 * class allows it. On a cache miss, judge builds a Layout for the class that says how each name is
 * read, and read pairs that layout with the instance dictionary. A Reading then looks each name up
 * when asked for, or, as a snapshot, takes every value in one pass through take. get, fill and own
 * fall back to getattr wherever the layout, or the lack of one, requires it.
 */
#include "attr_reader.h"

#include "dict.h"
#include "types.h"

namespace nimbo {

AttrReader::Layout::~Layout() {
    // Entries in defaults are null for names not read as DictDefault, hence the X forms.
    for (PyObject *d : defaults) Py_XDECREF(d);
    for (PyObject *k : seen_keys) Py_XDECREF(k);
}

AttrReader::AttrReader(std::initializer_list<const Key *> names)
    : names_(names), layouts_([this](PyTypeObject *type) { return judge(type); }) {}

AttrReader::LayoutRef AttrReader::judge(PyTypeObject *type) const {
    // Instances read through another lookup (__getattr__, __getattribute__,
    // a C class's own) or without a dictionary the interpreter manages are
    // read through getattr.
    if (PyType_GetSlot(type, Py_tp_getattro) != (void *) PyObject_GenericGetAttr ||
        !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
        return LayoutRef();
    Layout *layout = new Layout;
    // This starts the count at one, so an exception from class_lookup frees the layout.
    LayoutRef held(layout);  // frees the layout if a lookup below fails
    layout->ways.reserve(names_.size());
    layout->defaults.reserve(names_.size());
    nb::handle cls((PyObject *) type);
    for (const Key *name : names_) {
        nb::object value = class_lookup(cls, *name);
        Way way = Way::Dict;
        // A found value whose type is mutable or has __set__ is read by getattr; an immutable type
        // without __get__ (a plain value) is a default; one with only __get__ (a method) stays
        // Dict.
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
        // The defaults vector owns its entries and stays index-parallel to ways.
        layout->defaults.push_back(way == Way::DictDefault ? value.release().ptr() : nullptr);
    }
    return held;
}

AttrReader::Reading AttrReader::read(nb::handle obj, bool snapshot) const {
    LayoutRef layout = layouts_.get(Py_TYPE(obj.ptr()));
    nb::object dict;
    // A null layout leaves dict invalid, and every name then goes through getattr.
    if (layout) {
        dict = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
        if (!dict.is_valid()) throw nb::python_error();
    }
    // A snapshot needs every index to fit in held_, which has room for kMaxNames entries.
    return Reading(*this, obj, std::move(layout), std::move(dict), snapshot && names_.size() <= kMaxNames);
}

void AttrReader::Reading::release() {
    if (!snapshot_) return;
    // The flag is cleared first, so a second call drops nothing.
    snapshot_ = false;
    for (size_t i = 0, n = reader_.names_.size(); i < n; ++i) Py_XDECREF(held_[i]);
}

void AttrReader::Reading::refresh() {
    if (!snapshot_) return;
    release();
    take();
}

void AttrReader::Reading::take() {
    const std::vector<const Key *> &names = reader_.names_;
    size_t n = names.size();
    // Slots are nulled first, so an early return or exception leaves release with only the values
    // set so far.
    for (size_t i = 0; i < n; ++i) held_[i] = nullptr;
    snapshot_ = true;
    const Layout &layout = *layout_.operator->();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Example: names {id, name} and dict keys [name, x, id] give places 0→1, 1→kNone and 2→0.
    for (size_t place = 0; PyDict_Next(dict_.ptr(), &pos, &key, &value); ++place) {
        unsigned char index;
        if (place < layout.seen_keys.size() && layout.seen_keys[place] == key) {
            index = layout.seen_names[place];
        } else {
            // A key of another kind than str could compare equal to a name
            // through its own __eq__: such an instance is read name by name.
            if (!PyUnicode_CheckExact(key)) {
                // Release leaves snapshot_ false while dict_ stays valid, so get then looks up
                // each name in the dictionary.
                release();
                return;
            }
            index = kNone;
            for (size_t i = 0; i < n && index == kNone; ++i)
                if (names[i]->ptr() == key) index = (unsigned char) i;
            if (index == kNone) {
                // An equal text that is another string object (set through
                // the dictionary rather than as an attribute).
                for (size_t i = 0; i < n && index == kNone; ++i) {
                    int eq = PyUnicode_Compare(key, names[i]->ptr());
                    // -1 is also an ordering result, so only a raised error counts as a failure.
                    if (eq == -1 && PyErr_Occurred()) throw nb::python_error();
                    if (eq == 0) index = (unsigned char) i;
                }
            }
            // The newest key seen at a place replaces the remembered one.
            if (place < layout.seen_keys.size()) {
                Py_INCREF(key);
                Py_SETREF(layout.seen_keys[place], key);
                layout.seen_names[place] = index;
            } else if (place == layout.seen_keys.size() && place < kMaxPlaces) {
                layout.seen_keys.push_back(Py_NewRef(key));
                layout.seen_names.push_back(index);
            }
        }
        // Getattr names stay null, so get sends them to getattr.
        if (index != kNone && layout.ways[index] != Way::Getattr) held_[index] = Py_NewRef(value);
    }
}

nb::object AttrReader::Reading::get(size_t i) const {
    const Key &name = reader_.name(i);
    if (snapshot_) {
        if (held_[i]) return nb::borrow(held_[i]);
        Way way = layout_->ways[i];
        if (way == Way::DictDefault) return nb::borrow(layout_->defaults[i]);
        return getattr(obj_, name);
    }
    if (dict_.is_valid()) {
        Way way = layout_->ways[i];
        if (way != Way::Getattr) {
            PyObject *value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());  // borrowed
            if (value) return nb::borrow(value);
            if (PyErr_Occurred()) throw nb::python_error();
            // A Dict name that is absent falls through to getattr, which gives a method or an
            // AttributeError.
            if (way == Way::DictDefault) return nb::borrow(layout_->defaults[i]);
        }
    }
    return getattr(obj_, name);
}

void AttrReader::Reading::fill(nb::handle form, const Key &key, size_t i) const {
    PyObject *value = nullptr;
    if (snapshot_) {
        value = held_[i];
        // A held value or a default is stored without a new reference; otherwise get supplies one.
        if (!value && layout_->ways[i] == Way::DictDefault) value = layout_->defaults[i];
    }
    if (value) {
        nimbo::fill(form, key, value);
        return;
    }
    nimbo::fill(form, key, get(i));
}

PyObject *AttrReader::Reading::own(size_t i) const {
    if (snapshot_) return held_[i];
    if (!dict_.is_valid()) return nullptr;
    PyObject *value = PyDict_GetItemWithError(dict_.ptr(), reader_.name(i).ptr());
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return value;
}

}  // namespace nimbo
