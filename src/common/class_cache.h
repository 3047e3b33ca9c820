// Facts about classes, kept until the class changes.
//
// The hot paths ask the same questions about the same few classes for every
// object they meet: may an instance be copied through its dictionary, does
// the class still hold the module's own toDict, may its instances' attributes
// be read straight from their dictionaries.  A ClassCache keeps the answer
// per class.  The interpreter tells a class watcher when a class or one of
// its bases changes (an attribute set or deleted, new bases), and the answer
// for that class is worked out again on the next question.
//
// Interpreters without class watchers, and runs with NIMBO_CLASS_CACHE=0,
// work every answer out afresh; the tests run both ways.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <utility>

// The version tag that re-arms the watcher after a change is unstable API,
// so the range is the one this is tested on.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x03100000
#define NIMBO_CLASS_WATCHERS 1
#else
#define NIMBO_CLASS_WATCHERS 0
#endif

namespace nimbo {

namespace nb = nanobind;

namespace class_cache {

// Registers the module's class watcher, unless NIMBO_CLASS_CACHE=0 (or the
// older NIMBO_COPY_CACHE=0) asks for every answer afresh.  Called once while
// the module initialises; without a free watcher (they are few per
// interpreter) every answer is worked out afresh too.
void enable();

}  // namespace class_cache

class ClassCacheBase {
public:
    ClassCacheBase(const ClassCacheBase &) = delete;
    ClassCacheBase &operator=(const ClassCacheBase &) = delete;

protected:
    ClassCacheBase();
    ~ClassCacheBase() = default;

    static bool active();
    // Watches `type` and gives it a version tag; false when the interpreter
    // could not tag it (then a change would not be reported, and the answer
    // must not be kept).
    static bool watch(PyTypeObject *type);
    // Counts the class changes reported so far: an answer is kept only if no
    // watched class changed while it was worked out (a metaclass may run code
    // on attribute reads).
    static unsigned long changes();

    virtual void forget(PyTypeObject *type) = 0;

private:
    friend struct ClassCacheRegistry;
    ClassCacheBase *next_;
};

// Answers of type Facts (a value type: copied out on every question) from
// `judge`, kept for the last kEntries classes asked about.
template <typename Facts>
class ClassCache final : public ClassCacheBase {
public:
    using Judge = std::function<Facts(PyTypeObject *)>;

    // The table is never freed: answers may hold references, which must not
    // be released after the interpreter has gone.
    explicit ClassCache(Judge judge) : judge_(std::move(judge)) {
#if NIMBO_CLASS_WATCHERS
        entries_ = new Entry[kEntries];
#endif
    }

    Facts get(PyTypeObject *type) {
#if NIMBO_CLASS_WATCHERS
        if (!active()) return judge_(type);
        for (unsigned i = 0; i < kEntries; ++i)
            if (entries_[i].type == type && entries_[i].valid) return entries_[i].facts;
        unsigned long before = changes();
        bool tagged = watch(type);
        Facts facts = judge_(type);
        if (tagged && before == changes()) keep(type, facts);
        return facts;
#else
        return judge_(type);
#endif
    }

private:
    void forget(PyTypeObject *type) override {
#if NIMBO_CLASS_WATCHERS
        // Only marked: the watcher runs in the middle of the class change,
        // where releasing a reference could run code.
        for (unsigned i = 0; i < kEntries; ++i)
            if (entries_[i].type == type) entries_[i].valid = false;
#else
        (void) type;
#endif
    }

#if NIMBO_CLASS_WATCHERS
    struct Entry {
        PyTypeObject *type = nullptr;  // strong reference, so the address is never another class's
        Facts facts{};
        bool valid = false;
    };

    // The entry is complete before anything it held is released: releasing
    // a class or an answer may run code that asks this cache again.
    void keep(PyTypeObject *type, const Facts &facts) {
        Entry *slot = nullptr;
        for (unsigned i = 0; i < kEntries && !slot; ++i)
            if (entries_[i].type == type) slot = &entries_[i];
        PyTypeObject *old_type = nullptr;
        if (!slot) {
            slot = &entries_[next_++ % kEntries];
            old_type = slot->type;
            Py_INCREF(type);
            slot->type = type;
        }
        [[maybe_unused]] Facts old_facts = std::exchange(slot->facts, facts);
        slot->valid = true;
        // A class evicted stays watched: the watcher only marks entries, and
        // one that no cache holds costs a scan of the tables when it changes.
        Py_XDECREF(old_type);
    }

    static constexpr unsigned kEntries = 16;
    Entry *entries_;
    unsigned next_ = 0;
#endif
    Judge judge_;
};

// True when looking `name` up along `type`'s MRO finds `fn` itself: the
// class (or the base it inherits it from) still holds the function as
// registered, not an override.
bool class_holds_fn(PyTypeObject *type, nb::handle name, nb::handle fn);

}  // namespace nimbo
