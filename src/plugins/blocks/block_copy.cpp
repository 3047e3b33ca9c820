// Copying blocks.  Opening a flow copies every placed block from its declared
// original, so PluginBlock carries a native __deepcopy__ that walks the
// block's own state (lists, dicts, variables, groups, connections) without
// going through copy.deepcopy object by object.
//
// The result is the one copy.deepcopy gives: the memo is honoured (an object
// reached twice is copied once, cycles hold), plain instances are rebuilt as
// the default reduce protocol rebuilds them (object.__new__ and a deep copy of
// the instance dictionary), and anything else (tuples, sets, enum members of
// other enums, objects with their own __deepcopy__ or reduce hooks,
// subclasses of list or dict) is handed to copy.deepcopy with the same memo.
#include "block.h"

#include "common/args.h"
#include "common/dict.h"
#include "plugins/state.h"

namespace nimbo::plugins {

using namespace blocks;

namespace {

Key k_deepcopy("__deepcopy__");
Key k_reduce_ex("__reduce_ex__");
Key k_reduce("__reduce__");
Key k_getstate("__getstate__");
Key k_setstate("__setstate__");
Key k_getnewargs("__getnewargs__");
Key k_getnewargs_ex("__getnewargs_ex__");

Ref object_reduce_ex, object_reduce, object_getstate;  // as found in object's own dictionary
Ref dispatch_table;                                     // copyreg.dispatch_table
Ref reconstruct;                                        // copy._reconstruct
Ref block_deepcopy_fn;                                  // PluginBlock.__deepcopy__
Ref empty_tuple;

// What copy.deepcopy would do with an instance of a type, apart from a
// copyreg.dispatch_table entry (checked on every copy, since that table can
// change at any time).
struct Verdict {
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    bool plain = false;         // default reduce: object.__new__ plus the instance dictionary
    bool own_deepcopy = false;  // the class defines __deepcopy__
};

// Verdicts are kept per type version tag, which CPython renews whenever the
// type or one of its bases changes, so a class patched later is judged again.
Verdict verdicts[16];
unsigned int next_verdict = 0;

Verdict judge(PyTypeObject *type) {
    unsigned int tag = type->tp_version_tag;
    if (tag)
        for (const Verdict &v : verdicts)
            if (v.type == type && v.tag == tag) return v;

    nb::handle t((PyObject *) type);
    Verdict v;
    v.type = type;
    v.own_deepcopy = type_lookup(t, k_deepcopy).is_valid();
    v.plain = type->tp_new == PyBaseObject_Type.tp_new && type->tp_getattro == PyObject_GenericGetAttr &&
              type->tp_itemsize == 0 && type->tp_basicsize == PyBaseObject_Type.tp_basicsize &&
              PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) &&
              type_lookup(t, k_reduce_ex).ptr() == object_reduce_ex.ptr() &&
              type_lookup(t, k_reduce).ptr() == object_reduce.ptr() &&
              type_lookup(t, k_getstate).ptr() == object_getstate.ptr() && !type_lookup(t, k_setstate).is_valid() &&
              !type_lookup(t, k_getnewargs).is_valid() && !type_lookup(t, k_getnewargs_ex).is_valid();
    v.tag = type->tp_version_tag;
    if (v.tag) verdicts[next_verdict++ % 16] = v;
    return v;
}

bool in_dispatch_table(PyTypeObject *type) {
    PyObject *found = PyDict_GetItemWithError(dispatch_table.ptr(), (PyObject *) type);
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
            Verdict v = judge(t);
            if (v.plain && !v.own_deepcopy && !in_dispatch_table(t)) y = copy_instance(x, key, true);
            if (!y.is_valid()) return runtime.deepcopy.get()(x, memo_);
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
        PyTypeObject *t = Py_TYPE(x.ptr());
        nb::object state = nb::steal(PyObject_GenericGetDict(x.ptr(), nullptr));
        if (!state.is_valid()) throw nb::python_error();
        if (honour_instance_hook) {
            PyObject *hook = PyDict_GetItemWithError(state.ptr(), k_deepcopy.ptr());
            if (hook) return nb::object();
            if (PyErr_Occurred()) throw nb::python_error();
        }
        nb::object y = nb::steal(t->tp_new(t, empty_tuple.ptr(), nullptr));
        if (!y.is_valid()) throw nb::python_error();
        remember(key, y);
        if (PyDict_GET_SIZE(state.ptr()) == 0) return y;

        // copy.deepcopy memoizes a separate copy of the instance dictionary,
        // which no object of the result refers to; a reference to the
        // original dictionary reached elsewhere is copied on its own, with
        // the same (memoized) values, so that entry is not needed here.
        nb::object own = copy_state(state);
        if (PyObject_GenericSetDict(y.ptr(), own.ptr(), nullptr) < 0) throw nb::python_error();
        return y;
    }

private:
    nb::object copy_list(nb::handle x, nb::handle key) {
        RecursionGuard guard(depth_);
        nb::list y = new_list();
        remember(key, y);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(x.ptr(), i));
            append(y, copy(item));
        }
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
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(x.ptr());
        PyObject *k, *v;
        while (PyDict_Next(x.ptr(), &pos, &k, &v)) {
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            nb::object key_copy = copy(key);
            nb::object value_copy = copy(value);
            if (PyDict_SetItem(y.ptr(), key_copy.ptr(), value_copy.ptr()) < 0) throw nb::python_error();
            if (PyDict_GET_SIZE(x.ptr()) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw nb::python_error();
            }
        }
    }

    // A deep copy of an instance dictionary.  Attribute names are strings,
    // which copy to themselves, so the copy starts as a shallow copy (one
    // block copy of the key table) and only values that are not atomic are
    // replaced.
    nb::object copy_state(nb::handle state) {
        nb::object own = nb::steal(PyDict_Copy(state.ptr()));
        if (!own.is_valid()) throw nb::python_error();
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(state.ptr());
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
            if (PyDict_GET_SIZE(state.ptr()) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw nb::python_error();
            }
        }
        return own;
    }

    void remember(nb::handle key, nb::handle y) {
        if (PyDict_SetItem(memo_.ptr(), key.ptr(), y.ptr()) < 0) throw nb::python_error();
    }

    // copy._keep_alive: the originals stay referenced by the memo, so their
    // ids cannot be reused while the memo lives.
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
            keep_.attr("append")(x);
    }

    nb::handle memo_;
    nb::object keep_;
    int depth_ = 0;
};

nb::object block_deepcopy(nb::handle self, nb::handle memo_arg) {
    // copy.deepcopy always passes its memo; a direct call without one still
    // gets a deep copy rather than _reconstruct's shallow one.
    nb::object memo = memo_arg.is_none() ? nb::object(nb::dict()) : nb::borrow(memo_arg);
    PyTypeObject *t = Py_TYPE(self.ptr());
    if (PyDict_CheckExact(memo.ptr()) && judge(t).plain && !in_dispatch_table(t)) {
        DeepCopier copier(memo);
        return copier.copy_instance(self, id_of(self), false);
    }
    // A subclass with its own reduce hooks, slots or __new__: the reduce path
    // copy.deepcopy takes for objects without __deepcopy__.
    PyObject *reductor = PyDict_GetItemWithError(dispatch_table.ptr(), (PyObject *) t);
    if (!reductor && PyErr_Occurred()) throw nb::python_error();
    nb::object rv = reductor ? nb::borrow(reductor)(self) : getattr(self, k_reduce_ex)(4);
    if (PyUnicode_Check(rv.ptr())) return nb::borrow(self);
    nb::object args = nb::steal(PySequence_Tuple(rv.ptr()));
    if (!args.is_valid()) throw nb::python_error();
    nb::object call_args = nb::steal(PyTuple_New(PyTuple_GET_SIZE(args.ptr()) + 2));
    if (!call_args.is_valid()) throw nb::python_error();
    PyTuple_SET_ITEM(call_args.ptr(), 0, nb::borrow(self).release().ptr());
    PyTuple_SET_ITEM(call_args.ptr(), 1, nb::borrow(memo).release().ptr());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
        PyTuple_SET_ITEM(call_args.ptr(), i + 2, nb::borrow(PyTuple_GET_ITEM(args.ptr(), i)).release().ptr());
    PyObject *result = PyObject_Call(reconstruct.ptr(), call_args.ptr(), nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object block_copy(nb::handle self) {
    nb::object copy;
    PyObject *instance_hook = nullptr;
    if (PyType_HasFeature(Py_TYPE(self.ptr()), Py_TPFLAGS_MANAGED_DICT)) {
        nb::object state = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!state.is_valid()) throw nb::python_error();
        instance_hook = PyDict_GetItemWithError(state.ptr(), k_deepcopy.ptr());
        if (!instance_hook && PyErr_Occurred()) throw nb::python_error();
    }
    if (!instance_hook && type_lookup(nb::handle((PyObject *) Py_TYPE(self.ptr())), k_deepcopy).ptr() ==
                              block_deepcopy_fn.ptr()) {
        nb::dict memo;
        copy = block_deepcopy(self, memo);
    } else {
        copy = runtime.deepcopy.get()(self);
    }
    setattr(copy, k_isOriginal, Py_False);
    return copy;
}

}  // namespace

namespace blocks {

void define_copy_methods(PyClass &cls) {
    // Static builtin types keep their dictionary per interpreter: ask the MRO lookup.
    nb::handle object_type((PyObject *) &PyBaseObject_Type);
    object_reduce_ex.set(type_lookup(object_type, k_reduce_ex));
    object_reduce.set(type_lookup(object_type, k_reduce));
    object_getstate.set(type_lookup(object_type, k_getstate));
    dispatch_table.set(nb::module_::import_("copyreg").attr("dispatch_table"));
    reconstruct.set(nb::module_::import_("copy").attr("_reconstruct"));
    empty_tuple.set(nb::steal(PyTuple_New(0)));

    cls.def("__deepcopy__", &block_deepcopy, nb::arg("memo").none(),
            nb::sig("def __deepcopy__(self, memo: dict) -> PluginBlock"),
            "Deep copy for copy.deepcopy.\n\n:param memo: the memo dictionary of copy.deepcopy.\n"
            ":return: the copy.");
    cls.def("copy", &block_copy,
            nb::sig("def copy(self) -> PluginBlock"),
            "Return a deep copy of the block, marked as not original; place copies on flows, never the "
            "original.\n\n:return: a new, independent block.");
    block_deepcopy_fn.set(type_lookup(cls.obj(), k_deepcopy));
}

}  // namespace blocks

}  // namespace nimbo::plugins
