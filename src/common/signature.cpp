/*
 * Wraps a nanobind function in a small garbage-collected heap type that forwards calls to it
 * through vectorcall and builds its __signature__ on first access from the binding's declared
 * signature text. with_signature fills each instance's dict with the name, qualname, module and
 * docstring. On first access, get_signature has build_signature do three things: parse the text
 * with parse_signature, read annotations through an Evaluator over the module's namespace, and
 * take defaults from nanobind's stored values or from declared_default. It then caches the
 * resulting inspect.Signature in the same dict. native_type creates the type object once, and
 * every wrapper shares it.
 */
#include "signature.h"

#include <cstddef>
#include <string>
#include <vector>

namespace nimbo {

namespace {

// Layout of each wrapper instance. The offsets of dict and vectorcall are published through
// native_members, so the interpreter finds the attribute dictionary and the call entry point from
// them.
struct NativeFunction {
    PyObject_HEAD
    PyObject *fn;    // the nanobind function every call goes to
    PyObject *dict;  // __name__, __qualname__, __module__, __doc__, and __signature__ once built
    // Always native_call, set by with_signature. The type's __vectorcalloffset__ points here, so
    // calls reach it without building an argument tuple.
    vectorcallfunc vectorcall;
};

NativeFunction *as_native(PyObject *self) { return reinterpret_cast<NativeFunction *>(self); }

PyObject *native_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // Arguments, the nargsf flags and the keyword names pass on untouched, so the wrapped function
    // sees exactly what the caller passed, including any instance placed first.
    return PyObject_Vectorcall(as_native(self)->fn, args, nargsf, kwnames);
}

// Binds like a Python function: looked up on an instance it becomes a bound
// method, looked up on the class it stays itself.
PyObject *native_get(PyObject *self, PyObject *instance, PyObject *) {
    // A null or None instance means access through the class, which yields the wrapper itself as a
    // new reference. With Py_TPFLAGS_METHOD_DESCRIPTOR on the type, method calls on an instance
    // can skip this and pass the instance as the first argument instead.
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

int native_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type hold a reference to it, so the collector is shown the type along
    // with the two owned fields.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_native(self)->fn);
    Py_VISIT(as_native(self)->dict);
    return 0;
}

int native_clear(PyObject *self) {
    // Py_CLEAR nulls each field before dropping it, so a call from dealloc after the collector has
    // already cleared the object does nothing.
    Py_CLEAR(as_native(self)->fn);
    Py_CLEAR(as_native(self)->dict);
    return 0;
}

void native_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // The object is untracked first, so the collector never traverses it while its fields are
    // being released.
    PyObject_GC_UnTrack(self);
    native_clear(self);
    // The free function is read from the type's own slot rather than named directly.
    auto free_object = (freefunc) PyType_GetSlot(type, Py_tp_free);
    free_object(self);
    Py_DECREF(type);  // heap type: each instance holds a reference to it
}

PyObject *native_repr(PyObject *self) {
    // The qualname is read from the instance dict, so assigning __qualname__ on the wrapper
    // changes the repr. Without one, a fixed text is shown.
    PyObject *qualname = PyDict_GetItemString(as_native(self)->dict, "__qualname__");  // borrowed
    if (!qualname) return PyUnicode_FromString("<native function>");
    return PyUnicode_FromFormat("<native function %U>", qualname);
}

// Pickled and deep-copied by reference, as functions are.
PyObject *native_reduce(PyObject *self, PyObject *) {
    // Returning a string makes pickle store the object as a global, looked up by this name in its
    // module, and makes copy.deepcopy return the wrapper itself.
    PyObject *qualname = PyDict_GetItemString(as_native(self)->dict, "__qualname__");  // borrowed
    if (!qualname) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a native function without a __qualname__");
        return nullptr;
    }
    return Py_NewRef(qualname);
}

// -- the signature, from the declared text --------------------------------------

std::string trim(const std::string &s) {
    // Trims spaces, tabs and newlines only. For example, '  a: int \n' becomes 'a: int', and
    // all-blank input gives an empty string.
    size_t a = s.find_first_not_of(" \t\n"), b = s.find_last_not_of(" \t\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Position of `c` in `s` outside brackets and quotes, from `from`; npos if none.
size_t find_top_level(const std::string &s, char c, size_t from = 0) {
    // Depth counts all three bracket kinds alike. So the comma in 'Dict[str, int]' stays hidden,
    // and a ')' searched for from just inside a parameter list matches that list's own close.
    int depth = 0;
    char quote = 0;
    for (size_t i = from; i < s.size(); ++i) {
        char ch = s[i];
        if (quote) {
            // A backslash inside quotes skips the next character, so an escaped quote does not end
            // the string.
            if (ch == '\\')
                ++i;
            else if (ch == quote)
                quote = 0;
        } else if (ch == c && depth == 0) {
            // The character is matched only at depth zero and outside quotes, so a ',' inside a
            // string default is passed over.
            return i;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == '(' || ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == ']' || ch == '}') {
            --depth;
        }
    }
    return std::string::npos;
}

std::vector<std::string> split_top_level(const std::string &s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = find_top_level(s, ',', start);
        // Each piece is trimmed and empty pieces are dropped. So '()' yields no parameters, a
        // trailing comma is accepted, and 'self, a: Dict[str, int], b=1' yields three parts.
        std::string part = trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

[[noreturn]] void bad_signature(const std::string &text, const char *why) {
    // Sets a ValueError that quotes the whole text. nb::python_error captures that pending error,
    // so the throw carries it up to get_signature, which restores it.
    PyErr_Format(PyExc_ValueError, "cannot read the signature '%s': %s", text.c_str(), why);
    throw nb::python_error();
}

nb::object py_str(const std::string &s) {
    // The length is passed explicitly, so the whole byte string is decoded as UTF-8. A decode
    // failure surfaces as the pending Python error.
    PyObject *o = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size());
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Reads annotations and defaults as Python expressions in the module's
// namespace, so that `list[str] | None` or `VariableTypes.ANY` become the
// objects they name.  A name the namespace lacks keeps the annotation as its
// text, as a postponed annotation would read.
class Evaluator {
public:
    // Builds a private dict rather than using the module's own, so evaluation never writes into
    // the module. eval adds __builtins__ to this dict on first use.
    explicit Evaluator(nb::handle module_name) {
        nb::object modules = nb::module_::import_("sys").attr("modules");
        // typing's names first (declarations write Optional, Self, ...), the module's over them.
        namespace_ = nb::dict();
        nb::object typing = nb::module_::import_("typing");
        if (PyDict_Update(namespace_.ptr(), PyModule_GetDict(typing.ptr())) < 0) throw nb::python_error();
        // sys.modules is searched by name. A missing entry, or a non-module value, leaves only
        // typing's names plus the modules added below.
        PyObject *module = PyDict_GetItemWithError(modules.ptr(), module_name.ptr());  // borrowed
        if (!module && PyErr_Occurred()) throw nb::python_error();
        if (module && PyModule_Check(module)) {
            if (PyDict_Update(namespace_.ptr(), PyModule_GetDict(module)) < 0) throw nb::python_error();
        }
        // Each of these module names is added only if nothing already bound it, so a name the
        // module or typing defines wins.
        for (const char *name : {"typing", "collections", "datetime"})
            if (!namespace_.contains(name)) namespace_[name] = nb::module_::import_(name);
        // The builtin eval is fetched once per Evaluator and is always called with namespace_ as
        // its globals.
        eval_ = nb::module_::import_("builtins").attr("eval");
    }

    nb::object annotation(const std::string &text) {
        // Falls back to the raw text when evaluation fails in an expected way. For example,
        // 'Foo[int]' with Foo undefined stays the string 'Foo[int]'.
        nb::object value = try_eval(text);
        return value.is_valid() ? value : py_str(text);
    }

    // Read as the function's own defaults were (see declared_default), so
    // the signature shows the values a call gets.
    nb::object value(const std::string &text) { return declared_default(text, namespace_); }

private:
    nb::object try_eval(const std::string &text) {
        PyObject *r = PyObject_CallFunctionObjArgs(eval_.ptr(), py_str(text).ptr(), namespace_.ptr(), nullptr);
        if (r) return nb::steal(r);
        // Only these four errors mean the text cannot be read here. Any other exception, such as
        // one raised by code the expression runs, propagates.
        if (!PyErr_ExceptionMatches(PyExc_NameError) && !PyErr_ExceptionMatches(PyExc_AttributeError) &&
            !PyErr_ExceptionMatches(PyExc_SyntaxError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        // An invalid object tells annotation() that evaluation failed, which is distinct from an
        // expression whose value is None.
        return nb::object();
    }

    nb::dict namespace_;
    nb::object eval_;
};

nb::object build_signature(NativeFunction *self) {
    // Index 0 of each entry is read as the signature text and index 2 as the stored defaults. A
    // missing attribute propagates its own error.
    nb::object signatures = nb::steal(PyObject_GetAttrString(self->fn, "__nb_signature__"));
    if (!signatures.is_valid()) throw nb::python_error();
    // More than one entry means overloads, which a single inspect.Signature cannot describe, so
    // that case is refused.
    if (!PyTuple_Check(signatures.ptr()) || PyTuple_GET_SIZE(signatures.ptr()) != 1) {
        PyErr_SetString(PyExc_ValueError, "an overloaded native function has no single signature");
        throw nb::python_error();
    }
    nb::handle entry = PyTuple_GET_ITEM(signatures.ptr(), 0);
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) < 3 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(entry.ptr(), 0))) {
        PyErr_SetString(PyExc_ValueError, "a native function without a signature text");
        throw nb::python_error();
    }
    const char *utf8 = PyUnicode_AsUTF8(PyTuple_GET_ITEM(entry.ptr(), 0));
    if (!utf8) throw nb::python_error();
    std::string text(utf8);
    nb::handle defaults = PyTuple_GET_ITEM(entry.ptr(), 2);  // generated signatures: \N stands for defaults[N]
    DeclaredSignature declared = parse_signature(text);

    nb::object inspect = nb::module_::import_("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::object empty = Parameter.attr("empty");
    // This array is indexed by DeclaredParameter::Kind, so its order must match the enum:
    // positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword.
    nb::object kinds[] = {Parameter.attr("POSITIONAL_ONLY"), Parameter.attr("POSITIONAL_OR_KEYWORD"),
                          Parameter.attr("VAR_POSITIONAL"), Parameter.attr("KEYWORD_ONLY"),
                          Parameter.attr("VAR_KEYWORD")};
    PyObject *module_name = PyDict_GetItemString(self->dict, "__module__");  // borrowed
    // Without __module__, the Evaluator looks up None, finds no module and so gets only typing's
    // names.
    nb::handle module_handle = module_name ? module_name : Py_None;
    Evaluator eval(module_handle);

    nb::list parameters;
    for (const DeclaredParameter &p : declared.parameters) {
        nb::object default_value = empty;
        if (p.has_default) {
            // A default written as '\2' takes defaults[2] as stored, while a lone backslash goes
            // to declared_default. If non-digit text follows the backslash, std::stoul throws, and
            // get_signature turns that into a ValueError.
            if (p.default_text.size() > 1 && p.default_text[0] == '\\') {
                size_t index = std::stoul(p.default_text.substr(1));
                if (!PyTuple_Check(defaults.ptr()) || index >= (size_t) PyTuple_GET_SIZE(defaults.ptr()))
                    bad_signature(text, "a default refers to no stored value");
                default_value = nb::borrow(PyTuple_GET_ITEM(defaults.ptr(), (Py_ssize_t) index));
            } else {
                default_value = eval.value(p.default_text);
            }
        }
        // An unwritten annotation becomes inspect.Parameter.empty, as for a Python function
        // without one.
        nb::object annotation = p.annotation.empty() ? empty : eval.annotation(p.annotation);
        // inspect.Parameter validates the name against its kind, so a name that is not an
        // identifier raises here.
        parameters.append(Parameter(py_str(p.name), kinds[p.kind], nb::arg("default") = default_value,
                                    nb::arg("annotation") = annotation));
    }
    nb::object return_annotation = declared.returns.empty() ? empty : eval.annotation(declared.returns);
    // inspect.Signature checks the order of kinds and that no positional parameter without a
    // default follows one with a default. It raises ValueError otherwise.
    return inspect.attr("Signature")(parameters, nb::arg("return_annotation") = return_annotation);
}

PyObject *get_signature(PyObject *self, void *) {
    NativeFunction *f = as_native(self);
    // A value stored by set_signature or by an earlier build is returned as is; nothing is rebuilt
    // while the key exists.
    PyObject *cached = PyDict_GetItemString(f->dict, "__signature__");  // borrowed
    if (cached) return Py_NewRef(cached);
    try {
        // A failed build leaves no cache entry, so the next access tries again.
        nb::object signature = build_signature(f);
        if (PyDict_SetItemString(f->dict, "__signature__", signature.ptr()) < 0) return nullptr;
        return signature.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        // Any other C++ exception, such as std::stoul's on a malformed default reference, becomes
        // a ValueError carrying its message.
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    }
}

int set_signature(PyObject *self, PyObject *value, void *) {
    // Deleting drops the cached value, so the next read rebuilds it from the text.
    // PyDict_DelItemString raises KeyError when nothing is cached.
    if (!value) return PyDict_DelItemString(as_native(self)->dict, "__signature__");
    return PyDict_SetItemString(as_native(self)->dict, "__signature__", value);
}

PyGetSetDef native_getset[] = {
    {"__signature__", get_signature, set_signature, "The function's signature, as inspect.signature reports it.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads these two members to set the type's dict offset and vectorcall offset.
// That gives instances a __dict__ and a direct call path.
PyMemberDef native_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef native_methods[] = {
    {"__reduce__", native_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot native_slots[] = {
    {Py_tp_dealloc, (void *) native_dealloc},
    {Py_tp_traverse, (void *) native_traverse},
    {Py_tp_clear, (void *) native_clear},
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) native_get},
    {Py_tp_repr, (void *) native_repr},
    {Py_tp_getset, native_getset},
    {Py_tp_members, native_members},
    {Py_tp_methods, native_methods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION blocks calling the type from Python, which leaves with_signature as the
// only maker of instances. METHOD_DESCRIPTOR lets method calls pass the instance along without
// creating a bound method.
PyType_Spec native_spec = {
    "NimboAPI.native_function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    native_slots,
};

PyTypeObject *native_type() {
    static PyObject *type = nullptr;  // kept for the process lifetime
    // The type is created on the first call. A failed creation leaves the static null, so a later
    // call tries again.
    if (!type && !(type = PyType_FromSpec(&native_spec))) throw nb::python_error();
    return (PyTypeObject *) type;
}

// The binding's own docstring.  nanobind's __doc__ starts with its rendering
// of the signature, which help() would show under the one __signature__
// gives: a function with a single overload reads its text from
// __nb_signature__ instead (None when it has none).
nb::object declared_doc(nb::handle fn) {
    // A missing __nb_signature__ is not an error here: the plain __doc__ is used instead.
    nb::object signatures = nb::steal(PyObject_GetAttrString(fn.ptr(), "__nb_signature__"));
    if (!signatures.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    } else if (PyTuple_Check(signatures.ptr()) && PyTuple_GET_SIZE(signatures.ptr()) == 1) {
        nb::handle entry = PyTuple_GET_ITEM(signatures.ptr(), 0);
        if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) >= 2) {
            nb::handle doc = PyTuple_GET_ITEM(entry.ptr(), 1);
            // Index 1 of the single entry is used only if it is None or a str. Anything else falls
            // through to __doc__.
            if (doc.is_none() || PyUnicode_Check(doc.ptr())) return nb::borrow(doc);
        }
    }
    nb::object doc = nb::steal(PyObject_GetAttrString(fn.ptr(), "__doc__"));
    if (!doc.is_valid()) throw nb::python_error();
    return doc;
}

}  // namespace

DeclaredSignature parse_signature(const std::string &text) {
    // The first '(' opens the parameters, and the matching ')' is found at top level from just
    // after it. So brackets and strings in annotations or defaults cannot end the list early.
    size_t open = text.find('(');
    size_t close = open == std::string::npos ? std::string::npos : find_top_level(text, ')', open + 1);
    // Only texts starting with 'def ' are accepted. This check runs before any substr, so a text
    // without '(' never reaches them.
    if (text.compare(0, 4, "def ") != 0 || close == std::string::npos) bad_signature(text, "no parameter list");
    DeclaredSignature declared;
    declared.name = trim(text.substr(4, open - 4));
    std::string rest = trim(text.substr(close + 1));
    // Whatever follows ')' must be empty or start with '->'. For example, 'def f(x) -> str' gives
    // returns 'str'.
    if (rest.compare(0, 2, "->") == 0)
        declared.returns = trim(rest.substr(2));
    else if (!rest.empty())
        bad_signature(text, "unexpected text after the parameters");

    // Set by a bare '*' or by '*args'. Every later plain parameter then becomes keyword-only.
    bool keyword_only_now = false;
    for (const std::string &part : split_top_level(text.substr(open + 1, close - open - 1))) {
        if (part == "/") {
            // '/' turns every earlier positional-or-keyword parameter into a positional-only one.
            for (DeclaredParameter &p : declared.parameters)
                if (p.kind == DeclaredParameter::positional_or_keyword) p.kind = DeclaredParameter::positional_only;
            continue;
        }
        if (part == "*") {
            keyword_only_now = true;
            continue;
        }
        DeclaredParameter p;
        std::string body = part;
        // '**' is tested before '*'; otherwise '**kw' would be read as a var-positional named
        // '*kw'. A star with no name after it is refused further down.
        if (body.compare(0, 2, "**") == 0) {
            p.kind = DeclaredParameter::var_keyword;
            body = body.substr(2);
        } else if (body[0] == '*') {
            p.kind = DeclaredParameter::var_positional;
            keyword_only_now = true;
            body = body.substr(1);
        } else {
            p.kind = keyword_only_now ? DeclaredParameter::keyword_only : DeclaredParameter::positional_or_keyword;
        }
        // '=' is split off before ':', so a top-level colon in the default text stays in the
        // default. For example, 'b: Optional[int] = None' gives default 'None', name 'b' and
        // annotation 'Optional[int]'.
        size_t eq = find_top_level(body, '=');
        if (eq != std::string::npos) {
            p.has_default = true;
            p.default_text = trim(body.substr(eq + 1));
            body = body.substr(0, eq);
        }
        size_t colon = find_top_level(body, ':');
        // With no colon, substr(0, npos) keeps the whole body as the name.
        p.name = trim(body.substr(0, colon));
        if (colon != std::string::npos) p.annotation = trim(body.substr(colon + 1));
        if (p.name.empty()) bad_signature(text, "a parameter without a name");
        declared.parameters.push_back(std::move(p));
    }
    return declared;
}

namespace {

// Accepts identifiers of ASCII letters, digits and underscores joined by single dots.
// 'VariableTypes.ANY' passes, while '', 'a.', '.a', 'a..b' and '1a' fail.
bool is_dotted_name(const std::string &text) {
    bool start = true;
    for (char ch : text) {
        bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
        if (ch == '.') {
            if (start) return false;
            start = true;
        } else if (letter || (!start && ch >= '0' && ch <= '9')) {
            start = false;
        } else {
            return false;
        }
    }
    // Returns false for empty input or a trailing dot, because start is still set.
    return !start;
}

[[noreturn]] void bad_default(const std::string &text, const char *why) {
    PyErr_Format(PyExc_ValueError, "cannot read the default '%s': %s", text.c_str(), why);
    throw nb::python_error();
}

}  // namespace

nb::object declared_default(const std::string &text, nb::handle namespace_) {
    // These three are answered before the name lookup below, which would otherwise treat them as
    // names.
    if (text == "None") return nb::none();
    if (text == "True") return nb::borrow(Py_True);
    if (text == "False") return nb::borrow(Py_False);
    if (is_dotted_name(text)) {
        size_t dot = text.find('.');
        nb::object name = py_str(text.substr(0, dot));
        PyObject *found = nullptr;  // borrowed
        // The first segment is looked up in namespace_ when one is given, then in the builtins of
        // the running frame. A lookup error other than absence propagates.
        if (namespace_.is_valid() && !(found = PyDict_GetItemWithError(namespace_.ptr(), name.ptr())) &&
            PyErr_Occurred())
            throw nb::python_error();
        if (!found && !(found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr())) && PyErr_Occurred())
            throw nb::python_error();
        if (!found) bad_default(text, "no such name in the module");
        nb::object value = nb::borrow(found);
        // Each further segment is an attribute of the previous value. For 'VariableTypes.ANY', dot
        // is at 13, the loop reads 'ANY', and it stops because next is npos.
        while (dot != std::string::npos) {
            size_t next = text.find('.', dot + 1);
            std::string attribute = text.substr(dot + 1,
                                                next == std::string::npos ? std::string::npos : next - dot - 1);
            PyObject *item = PyObject_GetAttrString(value.ptr(), attribute.c_str());
            if (!item) {
                // Only AttributeError counts as a missing name; other exceptions from the
                // attribute access propagate.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
                PyErr_Clear();
                bad_default(text, "no such name in the module");
            }
            value = nb::steal(item);
            dot = next;
        }
        return value;
    }
    // Literals: numbers, strings, and a fresh object for each [] or {}.
    PyObject *value = PyObject_CallOneArg(nb::module_::import_("ast").attr("literal_eval").ptr(), py_str(text).ptr());
    if (value) return nb::steal(value);
    // These three errors mean the text is not a literal, and they become the ValueError below.
    // Other errors propagate.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_SyntaxError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError))
        throw nb::python_error();
    PyErr_Clear();
    bad_default(text, "neither a literal nor a name of the module");
}

nb::object with_signature(nb::handle fn, nb::handle name, nb::handle qualname, nb::handle module) {
    // The type is fetched first, so an error creating it surfaces before anything is allocated.
    PyTypeObject *type = native_type();
    nb::object dict = nb::steal(PyDict_New());
    if (!dict.is_valid()) throw nb::python_error();
    // The dict is fully filled before the object exists, so a failure here leaves only the dict to
    // release.
    nb::object doc = declared_doc(fn);
    if (PyDict_SetItemString(dict.ptr(), "__name__", name.ptr()) < 0 ||
        PyDict_SetItemString(dict.ptr(), "__qualname__", qualname.ptr()) < 0 ||
        PyDict_SetItemString(dict.ptr(), "__module__", module.ptr()) < 0 ||
        PyDict_SetItemString(dict.ptr(), "__doc__", doc.ptr()) < 0)
        throw nb::python_error();

    // For a heap type, PyObject_GC_New takes a reference to the type, which native_dealloc gives
    // back.
    NativeFunction *f = PyObject_GC_New(NativeFunction, type);
    if (!f) throw nb::python_error();
    f->fn = Py_NewRef(fn.ptr());
    f->dict = dict.release().ptr();
    f->vectorcall = native_call;
    // The object is tracked only after every field is set, because native_traverse reads them.
    PyObject_GC_Track((PyObject *) f);
    return nb::steal((PyObject *) f);
}

}  // namespace nimbo
