// SlurmJob: one Slurm job as the system knows it, read from scontrol, from
// the accounting database through sacct, or from the queue through squeue.
//
// The record is a pydantic model made through pydantic's own metaclass.  Its
// validators and the JSON form of its times are C functions with text
// signatures, because pydantic reads every validator's signature with
// inspect before it decides how to call it.
#include <nanobind/nanobind.h>

#include <exception>

#include "common/args.h"
#include "common/class_cache.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "common/log.h"
#include "common/messages.h"
#include "common/pyclass.h"
#include "common/text.h"
#include "common/types.h"
#include "plugins/blocks/block.h"
#include "plugins/state.h"
#include "slurm.h"

namespace nimbo::plugins {

namespace slurm {

namespace {

// ---- C functions with signatures pydantic can read ----------------------

template <typename F>
PyObject *guarded(F &&body) {
    try {
        return body().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

bool wrong_arity(Py_ssize_t nargs, Py_ssize_t expected, const char *name) {
    if (nargs == expected) return false;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", name, expected, nargs);
    return true;
}

[[noreturn]] void invalid_datetime(nb::handle value) {
    raise(PyExc_ValueError, Text() << "Invalid datetime format: " << value);
}

bool is_text(nb::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

nb::object parse_datetime(nb::handle value) {
    if (value.is_none() || is_text(value, "Unknown") || is_text(value, "None") || is_text(value, "N/A"))
        return nb::none();
    nb::handle cls = runtime.datetime.get();
    if (PyObject_TypeCheck(value.ptr(), (PyTypeObject *) cls.ptr())) return nb::borrow(value);
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        // Timestamps out of the platform's range are invalid dates, not crashes.
        try {
            return getattr(cls, k_fromtimestamp)(value);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_OverflowError) || e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))
                invalid_datetime(value);
            throw;
        }
    }
    if (!PyUnicode_Check(value.ptr())) invalid_datetime(value);
    try {
        return getattr(cls, k_fromisoformat)(value);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError)) invalid_datetime(value);
        throw;
    }
}

PyObject *parse_datetime_c(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (wrong_arity(nargs, 2, "parse_datetime")) return nullptr;
    return guarded([&] { return parse_datetime(args[1]); });
}

PyObject *parse_status_c(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (wrong_arity(nargs, 2, "parse_status")) return nullptr;
    return guarded([&] { return status_of(args[1]); });
}

PyObject *time_to_json_c(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (wrong_arity(nargs, 1, "time_to_json")) return nullptr;
    return guarded([&] { return getattr(args[0], k_timestamp)(); });
}

PyMethodDef parse_datetime_def = {
    "parse_datetime", (PyCFunction) (void (*)(void)) parse_datetime_c, METH_FASTCALL,
    "parse_datetime($cls, value, /)\n--\n\n"
    "Converts datetimes\n\n"
    "None, \"Unknown\", \"None\" and \"N/A\" give None; a number is a POSIX timestamp read as local time; "
    "text is ISO 8601; a datetime passes unchanged.\n\n"
    ":param value: the value given for the field.\n"
    ":return: a datetime or None."};

PyMethodDef parse_status_def = {"parse_status", (PyCFunction) (void (*)(void)) parse_status_c, METH_FASTCALL,
                                "parse_status($cls, value, /)\n--\n\n"
                                "Convert the status to Status enum\n\n"
                                ":param value: a Status or a state text.\n"
                                ":return: the Status member; unrecognised text gives UNKNOWN."};

PyMethodDef time_to_json_def = {"time_to_json", (PyCFunction) (void (*)(void)) time_to_json_c, METH_FASTCALL,
                                "time_to_json(value, /)\n--\n\nA time as its POSIX timestamp in the stored form."};

nb::object c_function(PyMethodDef &def, nb::handle module_name) {
    PyObject *fn = PyCFunction_NewEx(&def, nullptr, module_name.ptr());
    if (!fn) throw nb::python_error();
    return nb::steal(fn);
}

// ---- Python-facing functions ----------------------------------------------

nb::object parse_scontrol(nb::handle scontrol) {
    arg::exact_str("scontrol", scontrol);
    return job_from_scontrol(scontrol);
}

// A shell variable reference ("$jobid", "${jobid}"), which the submission
// line uses for the ID that sbatch has just printed.
bool is_shell_variable(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n < 2 || PyUnicode_READ_CHAR(text.ptr(), 0) != '$') return false;
    Py_ssize_t begin = 1, end = n;
    if (PyUnicode_READ_CHAR(text.ptr(), 1) == '{') {
        if (n < 4 || PyUnicode_READ_CHAR(text.ptr(), n - 1) != '}') return false;
        begin = 2;
        end = n - 1;
    }
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!letter && !(i > begin && c >= '0' && c <= '9')) return false;
    }
    return true;
}

void require_job_id(nb::handle jobID) {
    if (!is_job_id(jobID)) raise(PyExc_ValueError, invalid_job_id_message("job ID", jobID));
}

nb::object scontrol_command_checked(nb::handle jid) {
    arg::exact_str("jid", jid);
    if (!is_shell_variable(jid)) require_job_id(jid);
    return scontrol_command(jid);
}

// One state for an answer of several lines (a job array in sacct or squeue):
// the same state on every line is that state, a mix is decided as for a
// block.  A single line goes to Status() as it is.
nb::object state_of_answer(nb::handle output) {
    // An exact str: a subclass's own strip or splitlines could hand back
    // anything, and the lines are read as str below.
    nb::object text = nb::steal(PyUnicode_FromObject(output.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    nb::object stripped = getattr(text, k_strip)();
    nb::object lines = getattr(stripped, k_splitlines)();
    nb::list states = new_list();
    for_each(lines, [&](nb::handle line) {
        nb::object text = getattr(line, k_strip)();
        if (PyUnicode_GET_LENGTH(text.ptr()) > 0) append(states, status_of(text));
    });
    Py_ssize_t n = PyList_GET_SIZE(states.ptr());
    if (n <= 1) return status_of(stripped);
    nb::handle first = PyList_GET_ITEM(states.ptr(), 0);
    bool same = true;
    for (Py_ssize_t i = 1; i < n && same; ++i) same = PyList_GET_ITEM(states.ptr(), i) == first.ptr();
    if (same) return nb::borrow(first);
    return block_state(states);
}

}  // namespace

nb::object accounting_state(nb::handle output) { return state_of_answer(output); }

namespace {

nb::object sacct_status_checked(nb::handle remote, nb::handle jobID) {
    arg::exact_str("jobID", jobID);
    require_job_id(jobID);
    return sacct_status(remote, jobID);
}

nb::object from_job_id(nb::handle, nb::handle remote, nb::handle jobID) {
    arg::exact_str("jobID", jobID);
    require_job_id(jobID);
    nb::object output;
    try {
        output = command_of(remote, scontrol_command(shell_word(jobID)));
    } catch (nb::python_error &e) {
        if (!is_command_failed(e)) throw;
        nb::object state = sacct_status(remote, jobID);
        return classes.SlurmJob.get()(nb::arg("JobId") = jobID, nb::arg("JobState") = state);
    }
    arg::exact_str("scontrol", output);
    return job_from_scontrol(output, jobID);
}

// Whether a record's class still dumps through pydantic's own model_dump.
// Then toDict calls the class's serializer as model_dump does, without the
// Python frame of model_dump and its keyword arguments in between; a class
// with a model_dump of its own gets that called.
ClassCache<bool> plain_dump([](PyTypeObject *type) {
    return class_holds_fn(type, k_model_dump, runtime.base_model_dump);
});

// model_dump(by_alias=True, mode="json").
nb::object json_dump(nb::handle self) {
    PyObject *r;
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (plain_dump.get(type)) {
        nb::object serializer = getattr(nb::handle((PyObject *) type), k_dunder_pydantic_serializer);
        // model_dump's own defaults for the rest, warnings among them.
        PyObject *args[5] = {serializer.ptr(), self.ptr(), Py_True, k_json.ptr(), Py_True};
        r = PyObject_VectorcallMethod(k_to_python.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      runtime.serializer_kwnames.ptr());
    } else {
        PyObject *args[3] = {self.ptr(), Py_True, k_json.ptr()};
        r = PyObject_VectorcallMethod(k_model_dump.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      runtime.dump_kwnames.ptr());
    }
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The stored form: what the record's JSON text reads back as, made without
// writing and parsing that text.  Every field is text, a state or a time, so
// pydantic's JSON-mode dump gives the same values; text that no UTF-8 writer
// takes (lone surrogates) carries U+FFFD, as in the stored form of every model.
nb::object job_to_dict(nb::handle self) {
    nb::object stored = json_dump(self);
    if (!PyDict_CheckExact(stored.ptr())) return stored;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(stored.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(value)) continue;
        nb::object clean = without_lone_surrogates(value);
        // Replacing the value of a key already there leaves the iteration valid.
        if (!clean.is(value) && PyDict_SetItem(stored.ptr(), key, clean.ptr()) < 0) throw nb::python_error();
    }
    return stored;
}

nb::object job_completed(nb::handle self) { return nb::bool_(!is_running_state(getattr(self, k_state))); }

// Field table: name, alias, annotation kind.
enum class FieldKind { RequiredStr, RequiredStatus, Text, Time, Flag };
struct FieldSpec {
    const char *name, *alias;
    FieldKind kind;
};
const FieldSpec kFields[] = {
    {"job_id", "JobId", FieldKind::RequiredStr},
    {"state", "JobState", FieldKind::RequiredStatus},
    {"array_job_id", "ArrayJobId", FieldKind::Text},
    {"array_task_id", "ArrayTaskId", FieldKind::Text},
    {"job_name", "JobName", FieldKind::Text},
    {"user_id", "UserId", FieldKind::Text},
    {"group_id", "GroupId", FieldKind::Text},
    {"exit_code", "ExitCode", FieldKind::Text},
    {"nodes", "NodeList", FieldKind::Text},
    {"submit_time", "SubmitTime", FieldKind::Time},
    {"start_time", "StartTime", FieldKind::Time},
    {"end_time", "EndTime", FieldKind::Time},
    {"elapsed_time", "RunTime", FieldKind::Text},
    {"work_dir", "WorkDir", FieldKind::Text},
    {"command", "Command", FieldKind::Text},
    {"stdout_path", "StdOut", FieldKind::Text},
    {"stderr_path", "StdErr", FieldKind::Text},
    {"stdout_content", "StdOutContent", FieldKind::Text},
    {"stderr_content", "StdErrContent", FieldKind::Text},
    {"script_content", "SubmissionScript", FieldKind::Text},
    // Set when Slurm had forgotten the job and neither accounting nor the
    // queue could say how it ended, so COMPLETED was taken on trust.
    {"state_assumed", "StateAssumed", FieldKind::Flag},
};

const char kDoc[] =
    "One Slurm job: its ID, state and what scontrol reports about it, with the texts of its script, output and "
    "error once refreshed.\n\n"
    "Fields are named in snake_case and take Slurm's own keys as aliases (job_id / JobId); either may be used. "
    "toDict() gives the stored form, keyed by alias, with times as POSIX timestamps; SlurmJob(**stored) reads it "
    "back.\n\n"
    "state_assumed is true when Slurm had forgotten the job and neither accounting (sacct) nor the queue could say "
    "how it ended, so that its state COMPLETED is an assumption; exit_code and elapsed_time are then None (unknown).";

nb::object make_separator(nb::module_ &m) {
    nb::object random = m.attr("os").attr("urandom")(16);
    return (Text() << "====NIMBO====" << getattr(random, k_hex)() << "====NIMBO====").str();
}

}  // namespace

nb::handle separator() { return runtime.job_separator.get(); }

bool is_command_failed(nb::python_error &e) {
    nb::object failed = import_from(k_Server_RemotesManager, k_CommandFailed);
    return e.matches(failed);
}

nb::object text_result(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) message::raise_expected("str", value);
    return nb::borrow(value);
}

nb::object command_of(nb::handle remote, nb::handle line) { return getattr(remote, k_command)(line); }

nb::object job_from_scontrol(nb::handle text, nb::handle wanted) {
    return job_from_pairs(scontrol_pairs(text, wanted));
}

nb::object job_from_pairs(nb::handle data) {
    // The model's own validator, as SlurmJob(**data) runs it, without the
    // keyword dictionary and pydantic's Python __init__ in between.
    nb::object validator = getattr(classes.SlurmJob.get(), k_dunder_pydantic_validator);
    PyObject *r = PyObject_CallMethodOneArg(validator.ptr(), k_validate_python.ptr(), data.ptr());
    if (!r) throw nb::python_error();
    nb::object job = nb::steal(r);
    // The IDs of a record go into later command lines (refresh, cancel).
    check_job_ids(job);
    return job;
}

void log_accounting_failed(nb::handle jobID, nb::handle reason) {
    log::error("Failed to check sactt state for job %s. %s. Trying with less reliable squeue.", jobID, reason);
}

void log_queue_failed(nb::handle jobID, nb::handle reason) {
    log::error("Failed to check Slurm state for job %s. %s. Assuming job ended successfully.", jobID, reason);
}

nb::object sacct_status(nb::handle remote, nb::handle jobID) {
    nb::object word = shell_word(jobID);
    try {
        nb::object output = command_of(remote, (Text() << "sacct -j " << word << " -o 'State' --noheader -X").str());
        return state_of_answer(text_result(output));
    } catch (nb::python_error &e) {
        if (!is_command_failed(e)) throw;
        log_accounting_failed(jobID, to_str(e.value()));
    }
    try {
        nb::object output = command_of(remote, (Text() << "squeue -j " << word << " --format='%T' --noheader").str());
        return state_of_answer(text_result(output));
    } catch (nb::python_error &e) {
        if (!is_command_failed(e)) throw;
        log_queue_failed(jobID, to_str(e.value()));
    }
    return nb::borrow(status("COMPLETED"));
}

}  // namespace slurm

void register_slurm_job(nb::module_ &m) {
    using namespace slurm;
    runtime.datetime.set(m.attr("datetime"));
    runtime.job_separator.set(make_separator(m));
    runtime.dump_kwnames.set(nb::make_tuple(k_by_alias.handle(), k_mode.handle()));
    runtime.serializer_kwnames.set(nb::make_tuple(k_by_alias.handle(), k_mode.handle(), k_warnings.handle()));

    nb::object module_name = m.attr("__name__");
    nb::object typing = m.attr("typing");
    nb::object Optional = m.attr("Optional");
    nb::object Field = m.attr("Field");
    nb::object field_validator = m.attr("field_validator");
    nb::object pydantic = nb::module_::import_("pydantic");
    runtime.base_model_dump.set(class_lookup(pydantic.attr("BaseModel"), k_model_dump));
    nb::handle str_t((PyObject *) &PyUnicode_Type);
    nb::handle classmethod_t((PyObject *) &PyClassMethod_Type);

    // Times are POSIX timestamps in the stored (JSON) form.
    nb::object time_serializer = pydantic.attr("PlainSerializer")(
        c_function(time_to_json_def, module_name), nb::arg("return_type") = nb::handle((PyObject *) &PyFloat_Type),
        nb::arg("when_used") = "json");
    nb::object stored_time = typing.attr("Annotated")[nb::make_tuple(runtime.datetime.get(), time_serializer)];

    cls::Fields fields;
    for (const FieldSpec &f : kFields) {
        nb::object annotation;
        switch (f.kind) {
        case FieldKind::RequiredStr: annotation = nb::borrow(str_t); break;
        case FieldKind::RequiredStatus: annotation = nb::borrow(classes.Status.get()); break;
        case FieldKind::Text: annotation = Optional[str_t]; break;
        case FieldKind::Time: annotation = Optional[stored_time]; break;
        case FieldKind::Flag: annotation = nb::borrow(bool_type()); break;
        }
        bool required = f.kind == FieldKind::RequiredStr || f.kind == FieldKind::RequiredStatus;
        nb::object default_value = nb::borrow(f.kind == FieldKind::Flag ? Py_False : Py_None);
        fields.field(f.name, annotation,
                     required ? Field(nb::arg("alias") = f.alias)
                              : Field(nb::arg("default") = default_value, nb::arg("alias") = f.alias));
    }
    fields.field("SEPARATOR", m.attr("ClassVar")[str_t], runtime.job_separator.get());
    fields.attr("model_config",
                m.attr("ConfigDict")(nb::arg("populate_by_name") = true, nb::arg("arbitrary_types_allowed") = true));
    // The submission time too: pydantic alone reads a stored timestamp as UTC
    // and would hand back an aware time beside the naive local start and end,
    // which then cannot be subtracted from each other.
    fields.attr("parse_datetime", field_validator("submit_time", "start_time", "end_time", nb::arg("mode") = "before")(
                                      classmethod_t(c_function(parse_datetime_def, module_name))));
    fields.attr("parse_status", field_validator("state", nb::arg("mode") = "before")(
                                    classmethod_t(c_function(parse_status_def, module_name))));

    nb::object base = nb::borrow(classes.NimboPydanticModel.get());
    PyClass cls = define_class(m, "SlurmJob", cls::doc(kDoc), cls::bases(base), cls::metaclass_of(base), fields);
    classes.SlurmJob.set(cls.obj());

    cls.def("toDict", &job_to_dict, nb::sig("def toDict(self) -> Dict[str, Any]"),
            "Return the stored form: plain JSON values keyed by alias, times as POSIX timestamps.");
    cls.def_property_readonly("completed", &job_completed, nb::sig("def completed(self) -> bool"),
                              "True when the job has ended in any way: its state is not a running state.");
    cls.def_static("SCONTROL_COMMAND", &scontrol_command_checked, nb::sig("def SCONTROL_COMMAND(jid: str) -> str"),
                   "The command line that prints a job's scontrol record on one line.\n\n"
                   ":param jid: the job ID in Slurm's form (12, 12_3, 12_[1-5]), or a shell variable reference such as "
                   "$jobid; anything else raises ValueError.\n:return: the command line.");
    cls.def_static("parseScontrolToSlurmJob", &parse_scontrol,
                   nb::sig("def parseScontrolToSlurmJob(scontrol: str) -> SlurmJob"),
                   "Build a record from scontrol's one-line answer (scontrol show jobid ID -d --oneline). Values "
                   "may hold spaces; of several job lines (a job array) the first is used.\n\n"
                   ":param scontrol: the answer's text.\n:return: a new record.");
    cls.def_static("getSacctStatus", &sacct_status_checked,
                   nb::sig("def getSacctStatus(remote: RemoteUnion, jobID: str) -> Status"),
                   "Get the status of the job from the Slurm accounting database, if available; else from the "
                   "queue; a job neither knows is taken as ended successfully.\n\n"
                   ":param remote: the remote the job runs on.\n:param jobID: the job ID.\n:return: the state.");
    cls.def_classmethod("fromJobID", &from_job_id,
                        nb::sig("def fromJobID(cls, remote: RemoteUnion, jobID: str) -> SlurmJob"),
                        "Instantiates a slurm job from a given jobID\n\n"
                        ":param remote: the remote the job runs on.\n:param jobID: the job ID.\n"
                        ":return: the full record, or one with only the ID and the state when scontrol no longer "
                        "knows the job.");
    define_job_remote_methods(cls.obj());

    publish(m, cls, classes.SlurmJob);
}

}  // namespace nimbo::plugins
