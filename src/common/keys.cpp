/*
 * Each Key defined here pushes itself onto one process-wide linked list when it is constructed, so
 * intern_all can reach every key the table declares.
 */
#include "key_table.h"

namespace nimbo {

static Key *registered = nullptr;

Key::Key(const char *text) : text_(text), next_(registered) { registered = this; }

PyObject *Key::intern() const {
    object_ = PyUnicode_InternFromString(text_);
    if (!object_) throw nb::python_error();
    return object_;
}

void Key::intern_all() {
    for (Key *k = registered; k; k = k->next_) {
        // Keys already interned through ptr() are skipped.
        if (k->object_) continue;
        k->object_ = PyUnicode_InternFromString(k->text_);
        if (!k->object_) throw nb::python_error();
    }
}

#define NIMBO_DEFINE_KEY(name, text) Key name(text);
NIMBO_KEY_TABLE(NIMBO_DEFINE_KEY)
#undef NIMBO_DEFINE_KEY

}  // namespace nimbo
