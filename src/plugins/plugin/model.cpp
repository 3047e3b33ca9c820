// NimboPydanticModel: the pydantic base model of the module's records.
#include <nanobind/nanobind.h>

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/iterate.h"
#include "common/key_table.h"
#include "common/pyclass.h"
#include "common/signature.h"
#include "common/text.h"
#include "plugins/state.h"

namespace nimbo::plugins {

namespace {

// Writes every field of `newValues` (as pydantic dumps it) into this
// instance's attribute dictionary, without validation.
void model_update(nb::handle self, nb::handle newValues) {
    nb::object values = getattr(newValues, k_model_dump)();
    if (!PyDict_Check(values.ptr())) throw nb::type_error("model_dump() did not return a dict");
    nb::object target = getattr(self, k_dunder_dict);
    // `__dict__` of a model instance is a dict; that of a class (the method
    // called through the class with one) is a read-only mapping proxy, which
    // the dict API must never be handed.
    if (PyDict_Check(target.ptr())) {
        if (PyDict_Update(target.ptr(), values.ptr()) < 0) throw nb::python_error();
    } else {
        getattr(target, k_update)(values);
    }
}

// A copy of the model whose text fields hold no lone surrogates, or an
// invalid object when no field holds one.  The copy is not validated again:
// only characters change.
nb::object with_encodable_text(nb::handle self) {
    nb::object fields = getattr(nb::handle((PyObject *) Py_TYPE(self.ptr())), k_model_fields);
    nb::object changed = nb::steal(PyDict_New());
    if (!changed.is_valid()) throw nb::python_error();
    for_each(fields, [&](nb::handle name) {
        nb::object value = nb::steal(PyObject_GetAttr(self.ptr(), name.ptr()));
        if (!value.is_valid()) throw nb::python_error();
        if (!PyUnicode_Check(value.ptr())) return;
        nb::object clean = without_lone_surrogates(value);
        if (!clean.is(value)) set_item(changed, name, clean);
    });
    if (PyDict_Size(changed.ptr()) == 0) return nb::object();
    return getattr(self, k_model_copy)(nb::arg("update") = changed);
}

nb::object model_to_dict(nb::handle self) {
    nb::object text;
    try {
        text = getattr(self, k_model_dump_json)(nb::arg("by_alias") = true);
    } catch (nb::python_error &e) {
        // Text read from a remote or a flow file may hold lone surrogates,
        // which no JSON writer encodes; the stored form then carries U+FFFD
        // in their place rather than leave the flow unsavable.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object encodable = with_encodable_text(self);
        if (!encodable.is_valid()) throw;
        text = getattr(encodable, k_model_dump_json)(nb::arg("by_alias") = true);
    }
    return stdlib.json_loads.get()(text);
}

}  // namespace

void register_pydantic_model(nb::module_ &m) {
    nb::object update = native_function(m, "NimboPydanticModel.update", &model_update, nb::name("update"),
                                        nb::is_method(),
                                        nb::sig("def update(self, newValues: NimboPydanticModel) -> None"),
                                        "Copy every field of another model into this one, without validation.\n\n"
                                        ":param newValues: the model whose dumped fields replace this model's.");
    nb::object to_dict = native_function(
        m, "NimboPydanticModel.toDict", &model_to_dict, nb::name("toDict"), nb::is_method(),
        nb::sig("def toDict(self) -> Dict[str, Any]"),
        "Return the model as plain JSON values, keyed by alias where fields have one.");
    update = with_signature(update, nb::str("update"), nb::str("NimboPydanticModel.update"), m.attr("__name__"));
    to_dict = with_signature(to_dict, nb::str("toDict"), nb::str("NimboPydanticModel.toDict"), m.attr("__name__"));

    // The two method objects are no fields: tell pydantic so.
    nb::dict config;
    config["ignored_types"] = nb::make_tuple(nb::handle((PyObject *) Py_TYPE(update.ptr())),
                                             nb::handle((PyObject *) Py_TYPE(to_dict.ptr())));
    nb::object base_model = m.attr("BaseModel");
    PyClass cls = define_class(m, "NimboPydanticModel", cls::doc("The pydantic base model of the module."),
                               cls::bases(base_model), cls::metaclass_of(base_model),
                               cls::Fields().attr("model_config", config));
    cls.attr("update", update).attr("toDict", to_dict);

    publish(m, cls, classes.NimboPydanticModel);
}

}  // namespace nimbo::plugins
