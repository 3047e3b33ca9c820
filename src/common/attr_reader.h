// Reading a fixed set of attributes of one object, as `getattr` would give
// them, mostly straight from the instance dictionary.
//
// The dictionary forms read a dozen or more attributes of every variable and
// block they write.  Through getattr each read looks the name up along the
// class's MRO first (for a data descriptor that would win over the instance
// dictionary), then in the instance's own values.  For a class whose answer
// cannot differ (the generic attribute lookup, no data descriptor under any
// of the names anywhere in the MRO) the reader takes the instance dictionary
// once and looks each name up there; a name the instance does not hold gives
// the class-level default found along the MRO, and anything else (a method,
// a name no class holds) goes through getattr, so its error is getattr's.
// The verdict on a class is kept in a ClassCache and worked out again when
// the class or a base changes (`PluginVariable.name = property(...)`).
//
//     AttrReader reader({&k_id, &k_name});       // once, at module init
//     AttrReader::Reading r = reader.read(obj);  // per object
//     nb::object id = r.get(0), name = r.get(1);
//
// Reading a dictionary this way makes the interpreter give the instance a
// dictionary object of its own if it kept its values inline (a few dozen
// bytes, once per instance; copying does the same).
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "class_cache.h"
#include "keys.h"

namespace nimbo {

namespace nb = nanobind;

class AttrReader {
public:
    // How one name is read for a class.
    enum class Way : unsigned char {
        Dict,         // instance dictionary, else getattr (no class value, or a method)
        DictDefault,  // instance dictionary, else the class-level default kept in the layout
        Getattr,      // getattr only (a data descriptor, or a class value whose type may change)
    };

    // The verdict on one class: how each name is read, and the class-level
    // defaults (strong references, released with the layout).  Shared by the
    // cache and the readings in progress; counted without atomics, since it
    // is only touched with the interpreter lock held.
    struct Layout {
        std::vector<Way> ways;
        std::vector<PyObject *> defaults;
        // Snapshots: the keys met at each place of the instance dictionaries
        // of this class, with the name each is (kNone for other attributes).
        // Instances made by the same code keep their attributes in the same
        // order, so a key is matched by one pointer comparison.  The keys are
        // held, so a pointer is never another string's.
        mutable std::vector<PyObject *> seen_keys;
        mutable std::vector<unsigned char> seen_names;
        size_t refs = 0;
        ~Layout();
    };

    class LayoutRef {
    public:
        LayoutRef() = default;
        explicit LayoutRef(Layout *p) : p_(p) {
            if (p_) ++p_->refs;
        }
        LayoutRef(const LayoutRef &o) : LayoutRef(o.p_) {}
        LayoutRef(LayoutRef &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
        LayoutRef &operator=(LayoutRef o) noexcept {
            std::swap(p_, o.p_);
            return *this;
        }
        ~LayoutRef() {
            if (p_ && --p_->refs == 0) delete p_;
        }
        const Layout *operator->() const { return p_; }
        explicit operator bool() const { return p_ != nullptr; }

    private:
        Layout *p_ = nullptr;
    };

    static constexpr size_t kMaxNames = 32;
    static constexpr unsigned char kNone = 0xFF;
    static constexpr size_t kMaxPlaces = 64;  // places of an instance dictionary remembered per class

    class Reading {
    public:
        Reading(const Reading &) = delete;
        Reading &operator=(const Reading &) = delete;
        ~Reading() { release(); }

        // getattr(obj, names[i]), as a new reference; errors propagate.
        nb::object get(size_t i) const;
        // fill(form, key, getattr(obj, names[i])) (see dict.h), without a
        // reference of its own for a value the reading holds.
        void fill(nb::handle form, const Key &key, size_t i) const;
        // The instance dictionary's own entry for names[i] (a borrowed
        // reference, or null when the instance holds none or the class is
        // read through getattr): for instance attributes that shadow a method.
        PyObject *own(size_t i) const;
        bool direct() const { return dict_.is_valid(); }
        // A snapshot reading takes the values again from the instance
        // dictionary: after code that may have changed them has run.
        void refresh();

    private:
        friend class AttrReader;
        Reading(const AttrReader &reader, nb::handle obj, LayoutRef layout, nb::object dict, bool snapshot)
            : reader_(reader), obj_(obj), layout_(std::move(layout)), dict_(std::move(dict)) {
            if (snapshot && dict_.is_valid()) take();
        }

        void take();
        void release();

        const AttrReader &reader_;
        nb::handle obj_;
        LayoutRef layout_;  // held, so a class change meanwhile cannot free the defaults
        nb::object dict_;   // invalid: every read through getattr
        bool snapshot_ = false;
        PyObject *held_[kMaxNames];  // with a snapshot: each name's value in the instance dictionary, or null
    };

    explicit AttrReader(std::initializer_list<const Key *> names);
    AttrReader(const AttrReader &) = delete;
    AttrReader &operator=(const AttrReader &) = delete;

    // `obj` must stay alive while the reading is used.  Each name is looked
    // up when it is asked for.
    Reading read(nb::handle obj) const { return read(obj, false); }
    // The same, with the instance's values taken in one pass over its
    // dictionary, as they are now: for readers that run no code of the
    // object's own between the reads (or call refresh() after it).  Names
    // read through getattr are still read when they are asked for.
    Reading snapshot(nb::handle obj) const { return read(obj, true); }

    const Key &name(size_t i) const { return *names_[i]; }

private:
    Reading read(nb::handle obj, bool snapshot) const;
    LayoutRef judge(PyTypeObject *type) const;

    std::vector<const Key *> names_;
    mutable ClassCache<LayoutRef> layouts_;
};

}  // namespace nimbo
