// Copying blocks.  Opening a flow copies every placed block from its declared
// original, so PluginBlock carries a native __deepcopy__ (plugins/deep_copy.h)
// that walks the block's own state without going through copy.deepcopy object
// by object.
#include "block.h"

#include "common/dict.h"
#include "common/key_table.h"
#include "common/types.h"
#include "plugins/deep_copy.h"
#include "plugins/state.h"

namespace nimbo::plugins {

namespace {

// PluginBlock.__deepcopy__: a block copies as though its class had none.
constexpr auto &block_deepcopy = deep_copy_instance;

nb::object block_copy(nb::handle self) {
    nb::object copy;
    if (!holds_deepcopy_hook(self) &&
        class_lookup(nb::handle((PyObject *) Py_TYPE(self.ptr())), k_dunder_deepcopy).ptr() ==
            methods.block_deepcopy.ptr()) {
        nb::dict memo;
        copy = block_deepcopy(self, memo);
    } else {
        copy = stdlib.deepcopy.get()(self);
    }
    setattr(copy, k_isOriginal_attr, Py_False);
    return copy;
}

}  // namespace

namespace blocks {

void define_copy_methods(PyClass &cls) {
    cls.def("__deepcopy__", &block_deepcopy, nb::sig("def __deepcopy__(self, memo: Optional[Dict[int, Any]]) -> Self"),
            "Deep copy for copy.deepcopy.\n\n:param memo: the memo dictionary of copy.deepcopy.\n"
            ":return: the copy.");
    cls.def("copy", &block_copy, nb::sig("def copy(self) -> Self"),
            "Return a deep copy of the block, marked as not original; place copies on flows, never the "
            "original.\n\n:return: a new, independent block.");
    methods.block_deepcopy.set(class_lookup(cls.obj(), k_dunder_deepcopy));
}

}  // namespace blocks

}  // namespace nimbo::plugins
