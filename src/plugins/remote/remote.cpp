// PluginRemote: what a running block's action reaches as `block.remote`.
// The folder holds this one file; Slurm submission (PluginRemote.submitJob)
// is added to the class by plugins/slurm/slurm_block.cpp.
//
// Every operation forwards to the host's remote object; this layer only
// checks arguments, normalises them to what the host expects and expands `~`
// in transfer paths to the remote user's home.
#include <nanobind/nanobind.h>

#include <utility>

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "common/messages.h"
#include "common/pyclass.h"
#include "common/types.h"
#include "plugins/state.h"

namespace nimbo::plugins {

namespace {

// Results the host promises as text: a str or None, nothing else.
nb::object str_result(nb::object value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) message::raise_expected("str", value);
    return value;
}

nb::object remote_of(nb::handle self) { return getattr(self, k_remote_attr); }

// A leading `~`, alone or before a `/`, is the remote user's home, as the
// shell reads it.  A `~` anywhere else is part of a name (/data/run~2/a.txt),
// and `~user` is another user's home, which only the remote can resolve.
nb::object expand_home(nb::handle self, nb::handle path) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
    if (n == 0 || PyUnicode_READ_CHAR(path.ptr(), 0) != '~') return nb::borrow(path);
    if (n > 1 && PyUnicode_READ_CHAR(path.ptr(), 1) != '/') return nb::borrow(path);
    // Through the property, so one read of the host's userHome with its check.
    nb::object home = getattr(self, k_userHome);
    nb::object rest = nb::steal(PyUnicode_Substring(path.ptr(), 1, n));
    if (!rest.is_valid()) throw nb::python_error();
    PyObject *r = PyUnicode_Concat(home.ptr(), rest.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void remote_init(nb::handle self, nb::handle remote, nb::handle block) {
    setattr(self, k_remote_attr, remote);
    // Read once: the instance attribute hides the class-level `cd` so plugin
    // code gets the host's own context-manager factory.
    setattr(self, k_cd, getattr(remote, k_cd));
    setattr(self, k_block, block);
}

nb::object remote_command(nb::handle self, nb::handle command, nb::handle timeout, nb::handle forceLocal,
                          nb::handle mergeStdErr, nb::handle env) {
    arg::exact_str("command", command);
    nb::object timeout_i = arg::int_or_none("timeout", timeout);
    nb::object force_b = arg::as_bool(forceLocal);
    nb::object merge_b = arg::as_bool(mergeStdErr);
    arg::dict_or_none("env", env);
    return getattr(remote_of(self), k_command)(command, timeout_i, force_b, merge_b, env);
}

nb::object remote_send_data(nb::handle self, nb::handle source, nb::handle destination) {
    arg::exact_str("source", source);
    arg::exact_str("destination", destination);
    nb::object target = expand_home(self, destination);
    return str_result(getattr(remote_of(self), k_transferTo)(source, target));
}

nb::object remote_get_data(nb::handle self, nb::handle source, nb::handle destination) {
    arg::exact_str("source", source);
    arg::exact_str("destination", destination);
    nb::object origin = expand_home(self, source);
    return str_result(getattr(remote_of(self), k_transferFrom)(origin, destination));
}

nb::object remote_is_local(nb::handle self) {
    nb::object manager = nb::module_::import_("Server.RemotesManager").attr("RemotesManager");
    nb::object mine = getattr(remote_of(self), k_name);
    nb::object local = manager.attr("LOCAL_REMOTE_NAME");
    PyObject *r = PyObject_RichCompare(mine.ptr(), local.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ---------------------------------------------------------------------------
// Class-level `cd(path)`.
//
// contextlib.contextmanager drives a generator: next() to enter, next() or
// throw(exc) to leave, close() when abandoned.  The step object below answers
// exactly that protocol with the behaviour of
//
//     with self._remote.cd(path):
//         yield
//
// so that the host's context manager is entered lazily on __enter__, left on
// exit, and sees the body's exception, which it may suppress.

enum StepState : long { kCreated = 0, kSuspended = 1, kRunning = 2, kFinished = 3 };

long step_state(nb::handle step) {
    long state = PyLong_AsLong(getattr(step, k_state_attr).ptr());
    if (state == -1 && PyErr_Occurred()) throw nb::python_error();
    return state;
}
void set_step_state(nb::handle step, long state) {
    nb::object value = nb::steal(PyLong_FromLong(state));
    if (!value.is_valid()) throw nb::python_error();
    setattr(step, k_state_attr, value);
}

[[noreturn]] void stop_iteration() {
    PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
}

// type(obj).<name>, bound to obj, as the with statement looks it up.
nb::object lookup_special(nb::handle obj, const Key &name) {
    nb::handle type((PyObject *) Py_TYPE(obj.ptr()));
    nb::object attr = class_lookup(type, name);
    if (!attr.is_valid()) return attr;
    return bind_descriptor(attr, obj, type);
}

// Takes the host's context manager and its __exit__ off the step.
std::pair<nb::object, nb::object> take_manager(nb::handle step) {
    nb::object manager = getattr(step, k_manager_attr);
    nb::object exit = getattr(step, k_exit_attr);
    setattr(step, k_manager_attr, nb::none());
    setattr(step, k_exit_attr, nb::none());
    return {manager, exit};
}

nb::object step_next(nb::handle step) {
    switch (step_state(step)) {
    case kCreated: {
        set_step_state(step, kRunning);
        try {
            nb::object owner = getattr(step, k_owner_attr);
            nb::object manager = getattr(remote_of(owner), k_cd)(getattr(step, k_path_attr));
            nb::object enter = lookup_special(manager, k_dunder_enter);
            if (!enter.is_valid())
                raise(PyExc_TypeError, Text() << "'" << type_name_of(manager)
                                              << "' object does not support the context manager protocol");
            nb::object exit = lookup_special(manager, k_dunder_exit);
            if (!exit.is_valid())
                raise(PyExc_TypeError, Text() << "'" << type_name_of(manager)
                                              << "' object does not support the context manager protocol "
                                                 "(missed __exit__ method)");
            enter();
            setattr(step, k_manager_attr, manager);
            setattr(step, k_exit_attr, exit);
        } catch (...) {
            set_step_state(step, kFinished);
            throw;
        }
        set_step_state(step, kSuspended);
        return nb::none();
    }
    case kSuspended: {
        set_step_state(step, kFinished);
        auto [manager, exit] = take_manager(step);
        exit(nb::none(), nb::none(), nb::none());
        stop_iteration();
    }
    case kRunning: message::raise_generator_running();
    default: stop_iteration();
    }
}

// The exception instance that generator.throw(typ[, val[, tb]]) raises.
nb::object thrown_exception(nb::handle typ, nb::handle val) {
    if (PyExceptionInstance_Check(typ.ptr())) return nb::borrow(typ);
    if (PyExceptionClass_Check(typ.ptr())) {
        if (!val.is_none() && PyObject_TypeCheck(val.ptr(), (PyTypeObject *) typ.ptr())) return nb::borrow(val);
        nb::object made = val.is_none() ? nb::borrow(typ)() : nb::borrow(typ)(val);
        // A class whose __new__ returns something else must not become the
        // raised "exception": the interpreter would treat an int as one.
        if (!PyExceptionInstance_Check(made.ptr()))
            raise(PyExc_TypeError, Text() << "calling " << nb::repr(typ)
                                          << " should have returned an instance of BaseException, not "
                                          << type_name_of(made));
        return made;
    }
    raise(PyExc_TypeError,
          Text() << "exceptions must be classes or instances deriving from BaseException, not " << type_name_of(typ));
}

nb::object step_throw(nb::handle step, nb::handle typ, nb::handle val, nb::handle tb) {
    long state = step_state(step);
    if (state == kRunning) message::raise_generator_running();
    nb::object exc = thrown_exception(typ, val);
    if (state != kSuspended) {
        set_step_state(step, kFinished);
        reraise(exc);
    }
    set_step_state(step, kFinished);
    auto [manager, exit] = take_manager(step);
    nb::object traceback = getattr(exc, k_dunder_traceback);
    nb::object suppress = exit(nb::handle((PyObject *) Py_TYPE(exc.ptr())), exc, traceback);
    if (arg::truth(suppress)) stop_iteration();
    reraise(exc);
}

void step_close(nb::handle step) {
    long state = step_state(step);
    if (state == kRunning) message::raise_generator_running();
    if (state != kSuspended) {
        set_step_state(step, kFinished);
        return;
    }
    set_step_state(step, kFinished);
    auto [manager, exit] = take_manager(step);
    nb::object exc = nb::borrow(PyExc_GeneratorExit)();
    // GeneratorExit leaving the body is the normal end of close(); anything
    // else the host's exit raises propagates.
    try {
        exit(nb::handle(PyExc_GeneratorExit), exc, nb::none());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_GeneratorExit)) throw;
    }
}

nb::object remote_cd(nb::handle self, nb::handle path) {
    arg::exact_str("path", path);
    nb::object step = nb::borrow(runtime.remote_step_class.get())();
    setattr(step, k_owner_attr, self);
    setattr(step, k_path_attr, path);
    set_step_state(step, kCreated);
    return step;
}

void register_cd_step(nb::module_ &m) {
    // Not bound in the module namespace: only PluginRemote.cd creates these.
    PyClass cls = define_class(m, "_RemoteDirectoryStep",
                               cls::doc("One use of PluginRemote.cd: enters and leaves the host remote's cd(path)."));
    cls.def("__iter__", [](nb::handle self) { return nb::borrow(self); });
    cls.def("__next__", &step_next);
    cls.def(
        "send",
        [](nb::handle self, nb::handle value) {
            if (!value.is_none() && step_state(self) == kCreated)
                raise(PyExc_TypeError, Text() << "can't send non-None value to a just-started generator");
            return step_next(self);
        },
        nb::arg("value").none());
    cls.def("throw", &step_throw, nb::arg("typ").none(), nb::arg("val").none() = nb::none(),
            nb::arg("tb").none() = nb::none());
    cls.def("close", &step_close);
    runtime.remote_step_class.set(cls.obj());
}

const char kDoc[] = "Remote interface for blocks";

}  // namespace

void register_remote(nb::module_ &m) {
    register_cd_step(m);

    PyClass cls = define_class(m, "PluginRemote", cls::doc(kDoc));
    cls.def("__init__", &remote_init, nb::sig("def __init__(self, remote: _RemotesAPI, block: PluginBlock) -> None"),
            "Wrap a host remote for a block.\n\n"
            ":param remote: the host's remote object the block runs on.\n"
            ":param block: the block that owns this remote interface.");
    cls.def("command", &remote_command,
            nb::sig("def command(self, command: str, timeout: Optional[int] = None, forceLocal: bool = False, "
                    "mergeStdErr: bool = True, env: Optional[Dict[str, str]] = None) -> str"),
            "Run a shell command on the block's remote.\n\n"
            ":param command: the shell command line.\n"
            ":param timeout: limit in seconds; None for no limit. Other numbers are truncated.\n"
            ":param forceLocal: run on the local machine even when the block has a remote selected.\n"
            ":param mergeStdErr: append the command's standard error to the returned output.\n"
            ":param env: environment variables for the command, added to the remote's environment.\n"
            ":return: the command's standard output (with its standard error when mergeStdErr).\n"
            ":raises Exception: whatever the host's remote raises, unchanged, when the command exits with a "
            "non-zero status, times out or cannot run; the developer's host raises its CommandFailed, which "
            "carries stdout, stderr and returncode. Catch Exception to go on after a failing command.");
    cls.def("sendData", &remote_send_data,
            nb::sig("def sendData(self, source: str, destination: str) -> Optional[str]"),
            "Upload a file to the remote.\n\n"
            ":param source: local path of the file.\n"
            ":param destination: path on the remote; a leading '~' stands for the remote user's home.\n"
            ":return: the final absolute path of the uploaded file.");
    cls.def("getData", &remote_get_data, nb::sig("def getData(self, source: str, destination: str) -> Optional[str]"),
            "Download a file from the remote.\n\n"
            ":param source: path on the remote; a leading '~' stands for the remote user's home.\n"
            ":param destination: local path.\n"
            ":return: the final absolute path of the downloaded file.");

    // contextlib drives the step object as it would a generator function.
    // The scope gives the function the class's module and qualified name,
    // which contextlib copies onto its wrapper.
    nb::object cd_fn = native_function(cls.module(), cls.qualname("cd"), &remote_cd, nb::name("cd"),
                                       nb::scope(cls.obj()), nb::is_method(),
                                       nb::sig("def cd(self, path: str) -> "
                                               "contextlib.AbstractContextManager[None]"),
                                       "Context manager: run the commands and transfers inside it relative to "
                                       "path on the remote.\n\n"
                                       ":param path: a directory on the remote.");
    nb::object cd = m.attr("contextlib").attr("contextmanager")(cls.member_function("cd", cd_fn));
    cls.attr("cd", cd);

    cls.def_property_readonly(
        "userHome", [](nb::handle self) { return str_result(getattr(remote_of(self), k_userHome)); },
        nb::sig("def userHome(self) -> str"), "The expanded user home directory on the remote.");
    cls.def_property_readonly(
        "workDir", [](nb::handle self) { return str_result(getattr(remote_of(self), k_workDir)); },
        nb::sig("def workDir(self) -> str"),
        "The system's working directory on the remote (on the local machine, the flow's directory).");
    cls.def_property_readonly(
        "name", [](nb::handle self) { return str_result(getattr(remote_of(self), k_name)); },
        nb::sig("def name(self) -> str"), "The remote's name.");
    cls.def_property_readonly(
        "host", [](nb::handle self) { return str_result(getattr(remote_of(self), k_host)); },
        nb::sig("def host(self) -> str"), "The remote's host address.");
    cls.def_property_readonly("isLocal", &remote_is_local, nb::sig("def isLocal(self) -> bool"),
                              "True when the remote is the local machine.");

    publish(m, cls, classes.PluginRemote);
}

}  // namespace nimbo::plugins
