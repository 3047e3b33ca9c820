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
#include <memory>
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
    // defaults (strong references, released with the layout).
    struct Layout {
        std::vector<Way> ways;
        std::vector<PyObject *> defaults;
        ~Layout();
    };

    class Reading {
    public:
        // getattr(obj, names[i]), as a new reference; errors propagate.
        nb::object get(size_t i) const;
        // The instance dictionary's own entry for names[i] (a borrowed
        // reference, or null when the instance holds none or the class is
        // read through getattr): for instance attributes that shadow a method.
        PyObject *own(size_t i) const;
        bool direct() const { return dict_.is_valid(); }

    private:
        friend class AttrReader;
        Reading(const AttrReader &reader, nb::handle obj, std::shared_ptr<const Layout> layout, nb::object dict)
            : reader_(reader), obj_(obj), layout_(std::move(layout)), dict_(std::move(dict)) {}

        const AttrReader &reader_;
        nb::handle obj_;
        std::shared_ptr<const Layout> layout_;  // held, so a class change meanwhile cannot free the defaults
        nb::object dict_;                       // invalid: every read through getattr
    };

    explicit AttrReader(std::initializer_list<const Key *> names);
    AttrReader(const AttrReader &) = delete;
    AttrReader &operator=(const AttrReader &) = delete;

    // `obj` must stay alive while the reading is used.
    Reading read(nb::handle obj) const;

    const Key &name(size_t i) const { return *names_[i]; }

private:
    std::shared_ptr<const Layout> judge(PyTypeObject *type) const;

    std::vector<const Key *> names_;
    mutable ClassCache<std::shared_ptr<const Layout>> layouts_;
};

}  // namespace nimbo
