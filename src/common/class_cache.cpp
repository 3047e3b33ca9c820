#include "class_cache.h"

#include <cstdlib>
#include <cstring>

#include "newer_api.h"
#include "types.h"

namespace nimbo {

struct ClassCacheRegistry {
    static inline ClassCacheBase *head = nullptr;  // every cache of the module
    static inline int watcher = -1;
    static inline unsigned long changes = 0;

#if NIMBO_CLASS_WATCHERS
    static int class_changed(PyTypeObject *type) {
        ++changes;
        for (ClassCacheBase *c = head; c; c = c->next_) c->forget(type);
        return 0;
    }
#endif
};

ClassCacheBase::ClassCacheBase() : next_(ClassCacheRegistry::head) { ClassCacheRegistry::head = this; }

bool ClassCacheBase::active() { return ClassCacheRegistry::watcher >= 0; }

unsigned long ClassCacheBase::changes() { return ClassCacheRegistry::changes; }

bool ClassCacheBase::watch(PyTypeObject *type) {
#if NIMBO_CLASS_WATCHERS
    if (PyType_Watch(ClassCacheRegistry::watcher, (PyObject *) type) < 0) throw nb::python_error();
    // A change is reported only for a class holding a version tag; the tag
    // is dropped by each change, so it is asked for again here.
    return PyUnstable_Type_AssignVersionTag(type) != 0;
#else
    (void) type;
    return false;
#endif
}

bool switched_off(const char *name) {
    const char *value = std::getenv(name);
    return value && std::strcmp(value, "0") == 0;
}

namespace class_cache {

void enable() {
    if (ClassCacheRegistry::watcher >= 0) return;
    if (switched_off("NIMBO_CLASS_CACHE") || switched_off("NIMBO_COPY_CACHE")) return;
#if NIMBO_CLASS_WATCHERS
    ClassCacheRegistry::watcher = PyType_AddWatcher(&ClassCacheRegistry::class_changed);
    if (ClassCacheRegistry::watcher < 0) PyErr_Clear();
#endif
}

}  // namespace class_cache

bool class_holds_fn(PyTypeObject *type, nb::handle name, nb::handle fn) {
    return class_lookup(nb::handle((PyObject *) type), name).ptr() == fn.ptr();
}

}  // namespace nimbo
