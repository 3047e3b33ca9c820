// Deep copies of the values blocks and variables hold.  Opening a flow copies
// every placed block from its declared original, and a block copies every
// variable it is declared with, so both walk their own state (lists, dicts,
// variables, groups, connections) natively instead of going through
// copy.deepcopy object by object.
//
// The result is the one copy.deepcopy gives: the memo is honoured (an object
// reached twice is copied once, cycles hold), plain instances are rebuilt as
// the default reduce protocol rebuilds them (object.__new__ and a deep copy of
// the instance dictionary), and anything else (tuples, sets, enum members of
// other enums, objects with their own __deepcopy__ or reduce hooks,
// subclasses of list or dict) is handed to copy.deepcopy with the same memo.
#include "deep_copy.h"

#include <utility>

#include "common/args.h"
#include "common/class_cache.h"
#include "common/dict.h"
#include "common/iterate.h"
#include "common/key_table.h"
#include "common/messages.h"
#include "common/types.h"
#include "plugins/state.h"

namespace nimbo::plugins {

namespace {

// What copy.deepcopy would do with an instance of a class, apart from a
// copyreg.dispatch_table entry (checked on every copy, since that table can
// change at any time).
struct Verdict {
    bool plain = false;         // default reduce: object.__new__ plus the instance dictionary
    bool own_deepcopy = false;  // the class defines __deepcopy__
};

bool same_attr(nb::handle type, const Key &name, const Ref &expected) {
    return class_lookup(type, name).ptr() == expected.ptr();
}

bool has_attr(nb::handle type, const Key &name) { return class_lookup(type, name).is_valid(); }

Verdict judge_class(PyTypeObject *type) {
    nb::handle t((PyObject *) type);
    Verdict v;
    v.own_deepcopy = has_attr(t, k_dunder_deepcopy);
    // Instances must be object's own kind (no __slots__, no C fields, a
    // __dict__ the interpreter manages), made by object.__new__, read through
    // the generic attribute lookup, and reduced by object's own hooks.
    if (PyType_GetSlot(type, Py_tp_new) != PyType_GetSlot(&PyBaseObject_Type, Py_tp_new) ||
        PyType_GetSlot(type, Py_tp_getattro) != (void *) PyObject_GenericGetAttr ||
        !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
        return v;
    if (!equals(getattr(t, k_dunder_basicsize), stdlib.object_basicsize) || arg::truth(getattr(t, k_dunder_itemsize)))
        return v;
    v.plain = same_attr(t, k_dunder_reduce_ex, stdlib.object_reduce_ex) &&
              same_attr(t, k_dunder_reduce, stdlib.object_reduce) &&
              same_attr(t, k_dunder_getstate, stdlib.object_getstate) && !has_attr(t, k_dunder_setstate) &&
              !has_attr(t, k_dunder_getnewargs) && !has_attr(t, k_dunder_getnewargs_ex);
    return v;
}

// Verdicts for the last few classes copied, judged again when a class or
// one of its bases changes.
ClassCache<Verdict> verdicts(judge_class);

bool in_dispatch_table(PyTypeObject *type) {
    PyObject *found = PyDict_GetItemWithError(stdlib.dispatch_table.ptr(), (PyObject *) type);
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found != nullptr;
}

// Values copy.deepcopy returns as they are.
bool is_atomic(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return o == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type ||
           t == &PyFunction_Type || t == &PyCFunction_Type || PyType_Check(o) ||
           // Enum members copy to themselves.
           t == (PyTypeObject *) classes.VariableTypes.ptr() || t == (PyTypeObject *) classes.PluginBlockTypes.ptr();
}

// Nesting depth of containers and instances being copied.  A deeper value
// raises RecursionError instead of exhausting the C stack; delegated
// copy.deepcopy calls keep their own count.
constexpr int kMaxDepth = 1000;

class RecursionGuard {
public:
    explicit RecursionGuard(int &depth) : depth_(depth) {
        if (++depth_ > kMaxDepth) {
            --depth_;
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while deep-copying a block");
            throw nb::python_error();
        }
    }
    ~RecursionGuard() { --depth_; }

private:
    int &depth_;
};

nb::object id_of(nb::handle o) {
    PyObject *key = PyLong_FromVoidPtr(o.ptr());
    if (!key) throw nb::python_error();
    return nb::steal(key);
}

Py_ssize_t dict_size(nb::handle d) {
    Py_ssize_t size = PyDict_Size(d.ptr());
    if (size < 0) throw nb::python_error();
    return size;
}

nb::object instance_dict(nb::handle obj) {
    nb::object d = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    return d;
}

class DeepCopier {
public:
    explicit DeepCopier(nb::handle memo) : memo_(memo) {}

    // copy.deepcopy(x, memo).
    nb::object copy(nb::handle x) {
        PyObject *o = x.ptr();
        if (is_atomic(o)) return nb::borrow(x);
        nb::object key = id_of(x);
        if (PyObject *found = PyDict_GetItemWithError(memo_.ptr(), key.ptr())) return nb::borrow(found);
        if (PyErr_Occurred()) throw nb::python_error();

        PyTypeObject *t = Py_TYPE(o);
        nb::object y;
        if (t == &PyList_Type) {
            y = copy_list(x, key);
        } else if (t == &PyDict_Type) {
            y = copy_dict(x, key);
        } else {
            Verdict v = verdicts.get(t);
            if (v.plain && !v.own_deepcopy && !in_dispatch_table(t)) y = copy_instance(x, key, true);
            if (!y.is_valid()) return stdlib.deepcopy.get()(x, memo_);
        }
        keep_alive(x);
        return y;
    }

    // The default reduce path for a plain instance: a new object of the same
    // class whose dictionary is a deep copy of the original's.  Returns an
    // invalid object when the instance shadows __deepcopy__ (copy.deepcopy
    // would call that), leaving the memo untouched.
    nb::object copy_instance(nb::handle x, nb::handle key, bool honour_instance_hook) {
        RecursionGuard guard(depth_);
        nb::object state = instance_dict(x);
        if (honour_instance_hook) {
            PyObject *hook = PyDict_GetItemWithError(state.ptr(), k_dunder_deepcopy.ptr());
            if (hook) return nb::object();
            if (PyErr_Occurred()) throw nb::python_error();
        }
        nb::object y = new_bare_instance(nb::handle((PyObject *) Py_TYPE(x.ptr())));
        remember(key, y);
        if (dict_size(state) == 0) return y;

        // As the reduce protocol does: the state is copied in full before
        // the new instance's dictionary takes it, so code run meanwhile (a
        // __deepcopy__ reached through a cycle) sees an empty instance rather
        // than one holding the original's values.  copy.deepcopy memoizes a
        // separate copy of the instance dictionary, which no object of the
        // result refers to; a reference to the original dictionary reached
        // elsewhere is copied on its own, with the same (memoized) values, so
        // that entry is not needed here.
        nb::object own = copy_state(state);
        // Filled as copy.deepcopy fills it, with an update of the new
        // instance's own dictionary: past the class's __setattr__, which may
        // refuse or change what is set, and on 3.13+ keeping the values inside
        // the object, in the order the class's attributes were first set.
        // (Replacing __dict__ instead leaves 3.13.0's attribute caches reading
        // the class defaults.)
        nb::object target = instance_dict(y);
        if (PyDict_Update(target.ptr(), own.ptr()) < 0) throw nb::python_error();
        return y;
    }

    // Rebuilds `x` from its reduce value `rv` (a tuple of two to five items),
    // deep-copying the state, list items and dict items as copy.deepcopy does.
    nb::object reconstruct(nb::handle x, nb::handle rv) {
        nb::object parts = nb::steal(PySequence_Tuple(rv.ptr()));
        if (!parts.is_valid()) throw nb::python_error();
        Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
        if (n < 2 || n > 5) {
            PyErr_Format(PyExc_TypeError, "the reduce value of a copied object has %zd items, expected 2 to 5", n);
            throw nb::python_error();
        }
        auto part = [&](Py_ssize_t i) { return nb::borrow(i < n ? PyTuple_GET_ITEM(parts.ptr(), i) : Py_None); };
        nb::object func = part(0), args = part(1), state = part(2), listiter = part(3), dictiter = part(4);

        bool deep = arg::truth(args);
        nb::object call_args = nb::steal(PySequence_Tuple(args.ptr()));
        if (!call_args.is_valid()) throw nb::python_error();
        if (deep) {
            // One by one, as copy.deepcopy rebuilds from a reduce value: the
            // tuple of arguments is not itself copied, so it is neither looked
            // up in the memo nor kept there (a memo that is not a dict then
            // fails as it would in the standard library).
            Py_ssize_t count = PyTuple_GET_SIZE(call_args.ptr());
            nb::object copied = nb::steal(PyTuple_New(count));
            if (!copied.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = 0; i < count; ++i) {
                nb::object item = stdlib.deepcopy.get()(nb::handle(PyTuple_GET_ITEM(call_args.ptr(), i)), memo_);
                PyTuple_SET_ITEM(copied.ptr(), i, item.release().ptr());
            }
            call_args = std::move(copied);
        }
        nb::object y = nb::steal(PyObject_Call(func.ptr(), call_args.ptr(), nullptr));
        if (!y.is_valid()) throw nb::python_error();
        remember(id_of(x), y);

        if (!state.is_none()) {
            state = stdlib.deepcopy.get()(state, memo_);
            if (nb::object setstate = get_optional_attr(y, k_dunder_setstate); setstate.is_valid()) {
                setstate(state);
            } else {
                nb::object slotstate = nb::none();
                if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
                    slotstate = nb::borrow(PyTuple_GET_ITEM(state.ptr(), 1));
                    state = nb::borrow(PyTuple_GET_ITEM(state.ptr(), 0));
                }
                if (!state.is_none()) getattr(getattr(y, k_dunder_dict), k_update)(state);
                if (!slotstate.is_none()) {
                    nb::object items = getattr(slotstate, k_items)();
                    nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
                    if (!it.is_valid()) throw nb::python_error();
                    while (nb::object item = nb::steal(PyIter_Next(it.ptr()))) {
                        nb::object pair = nb::steal(PySequence_Tuple(item.ptr()));
                        if (!pair.is_valid()) throw nb::python_error();
                        if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
                            PyErr_SetString(PyExc_ValueError, "slot state items must be (name, value) pairs");
                            throw nb::python_error();
                        }
                        if (PyObject_SetAttr(y.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0),
                                             PyTuple_GET_ITEM(pair.ptr(), 1)) < 0)
                            throw nb::python_error();
                    }
                    if (PyErr_Occurred()) throw nb::python_error();
                }
            }
        }
        if (!listiter.is_none()) {
            nb::object it = nb::steal(PyObject_GetIter(listiter.ptr()));
            if (!it.is_valid()) throw nb::python_error();
            nb::object append = getattr(y, k_append);
            while (nb::object item = nb::steal(PyIter_Next(it.ptr()))) append(stdlib.deepcopy.get()(item, memo_));
            if (PyErr_Occurred()) throw nb::python_error();
        }
        if (!dictiter.is_none()) {
            nb::object it = nb::steal(PyObject_GetIter(dictiter.ptr()));
            if (!it.is_valid()) throw nb::python_error();
            while (nb::object item = nb::steal(PyIter_Next(it.ptr()))) {
                nb::object pair = nb::steal(PySequence_Tuple(item.ptr()));
                if (!pair.is_valid()) throw nb::python_error();
                if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
                    PyErr_SetString(PyExc_ValueError, "dictionary items must be (key, value) pairs");
                    throw nb::python_error();
                }
                nb::object k = stdlib.deepcopy.get()(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), memo_);
                nb::object v = stdlib.deepcopy.get()(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)), memo_);
                if (PyObject_SetItem(y.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
            }
            if (PyErr_Occurred()) throw nb::python_error();
        }
        return y;
    }

private:
    nb::object copy_list(nb::handle x, nb::handle key) {
        RecursionGuard guard(depth_);
        // At its final size, as a list written out in plugin code would be;
        // remembered first, so an item that refers back to it gets the copy.
        nb::list y = nones(PyList_GET_SIZE(x.ptr()));
        remember(key, y);
        map_into(y, x, [&](nb::handle item) { return copy(item); });
        return y;
    }

    nb::object copy_dict(nb::handle x, nb::handle key) {
        RecursionGuard guard(depth_);
        nb::object y = nb::steal(PyDict_New());
        if (!y.is_valid()) throw nb::python_error();
        remember(key, y);
        fill_dict(x, y);
        return y;
    }

    void fill_dict(nb::handle x, nb::handle y) {
        Py_ssize_t pos = 0, size = dict_size(x);
        PyObject *k, *v;
        while (PyDict_Next(x.ptr(), &pos, &k, &v)) {
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            nb::object key_copy = copy(key);
            nb::object value_copy = copy(value);
            if (PyDict_SetItem(y.ptr(), key_copy.ptr(), value_copy.ptr()) < 0) throw nb::python_error();
            if (dict_size(x) != size) message::raise_dict_changed_size();
        }
    }

    // A deep copy of an instance dictionary.  Attribute names are strings,
    // which copy to themselves, so the copy starts as a shallow copy (one
    // block copy of the key table) and only values that are not atomic are
    // replaced.
    nb::object copy_state(nb::handle state) {
        nb::object own = nb::steal(PyDict_Copy(state.ptr()));
        if (!own.is_valid()) throw nb::python_error();
        Py_ssize_t pos = 0, size = dict_size(state);
        PyObject *k, *v;
        while (PyDict_Next(state.ptr(), &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) {
                // Unusual keys are deep-copied too; values copied so far come
                // back from the memo.
                own = nb::steal(PyDict_New());
                if (!own.is_valid()) throw nb::python_error();
                fill_dict(state, own);
                return own;
            }
            if (is_atomic(v)) continue;
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            nb::object value_copy = copy(value);
            if (PyDict_SetItem(own.ptr(), key.ptr(), value_copy.ptr()) < 0) throw nb::python_error();
            if (dict_size(state) != size) message::raise_dict_changed_size();
        }
        return own;
    }

    // The memo is a dict whenever the native walk runs; the reduce path
    // alone also serves any other mapping a caller passes.
    void remember(nb::handle key, nb::handle y) {
        int r = PyDict_CheckExact(memo_.ptr()) ? PyDict_SetItem(memo_.ptr(), key.ptr(), y.ptr())
                                               : PyObject_SetItem(memo_.ptr(), key.ptr(), y.ptr());
        if (r < 0) throw nb::python_error();
    }

    // As copy.deepcopy keeps them: the originals stay referenced by the memo,
    // so their ids cannot be reused while the memo lives.
    void keep_alive(nb::handle x) {
        if (!keep_.is_valid()) {
            nb::object key = id_of(memo_);
            PyObject *found = PyDict_GetItemWithError(memo_.ptr(), key.ptr());
            if (found) {
                keep_ = nb::borrow(found);
            } else {
                if (PyErr_Occurred()) throw nb::python_error();
                keep_ = new_list();
                remember(key, keep_);
            }
        }
        if (PyList_CheckExact(keep_.ptr()))
            append(keep_, x);
        else
            getattr(keep_, k_append)(x);
    }

    nb::handle memo_;
    nb::object keep_;
    int depth_ = 0;
};

}  // namespace

nb::object deep_copy(nb::handle value, nb::handle memo_arg) {
    nb::object memo = memo_arg.is_none() ? nb::object(nb::dict()) : nb::borrow(memo_arg);
    if (!PyDict_CheckExact(memo.ptr())) return stdlib.deepcopy.get()(value, memo);
    DeepCopier copier(memo);
    return copier.copy(value);
}

nb::object deep_copy_instance(nb::handle self, nb::handle memo_arg) {
    // copy.deepcopy always passes its memo; a direct call without one still
    // gets a deep copy.
    nb::object memo = memo_arg.is_none() ? nb::object(nb::dict()) : nb::borrow(memo_arg);
    PyTypeObject *t = Py_TYPE(self.ptr());
    DeepCopier copier(memo);
    if (PyDict_CheckExact(memo.ptr()) && verdicts.get(t).plain && !in_dispatch_table(t))
        return copier.copy_instance(self, id_of(self), false);
    // A subclass with its own reduce hooks, slots or __new__: the reduce path
    // copy.deepcopy takes for objects without __deepcopy__.
    PyObject *reductor = PyDict_GetItemWithError(stdlib.dispatch_table.ptr(), (PyObject *) t);
    if (!reductor && PyErr_Occurred()) throw nb::python_error();
    nb::object rv = reductor ? nb::borrow(reductor)(self) : getattr(self, k_dunder_reduce_ex)(4);
    if (PyUnicode_Check(rv.ptr())) return nb::borrow(self);
    return copier.reconstruct(self, rv);
}

bool holds_deepcopy_hook(nb::handle obj) {
    if (!PyType_HasFeature(Py_TYPE(obj.ptr()), Py_TPFLAGS_MANAGED_DICT)) return false;
    nb::object state = instance_dict(obj);
    PyObject *hook = PyDict_GetItemWithError(state.ptr(), k_dunder_deepcopy.ptr());
    if (!hook && PyErr_Occurred()) throw nb::python_error();
    return hook != nullptr;
}

}  // namespace nimbo::plugins
