// What a SlurmJob does on the cluster: submit scripts, cancel, and refresh its
// record together with the texts of its script, output and error.
//
// Several commands go to the remote as one line and their answers are told
// apart by the process's SEPARATOR, so one refresh is one round trip.
#include <nanobind/nanobind.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "common/log.h"
#include "common/messages.h"
#include "common/pyclass.h"
#include "plugins/blocks/block.h"
#include "plugins/state.h"
#include "slurm.h"

namespace nimbo::plugins::slurm {

namespace {

nb::object text_of(nb::handle value) { return to_str(value); }

bool contains(nb::handle text, const char *needle) {
    nb::str n(needle);
    int r = PyUnicode_Contains(text.ptr(), n.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::list split_sections(nb::handle output) {
    PyObject *r = PyUnicode_Split(output.ptr(), separator().ptr(), -1);
    if (!r) throw nb::python_error();
    return nb::steal<nb::list>(r);
}

nb::object join(nb::handle glue, nb::handle items) {
    PyObject *r = PyUnicode_Join(glue.ptr(), items.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object between_commands() { return (Text() << "; echo " << separator() << ";").str(); }

// ---- submission -------------------------------------------------------------

// Text for inside double quotes: the characters the shell still interprets
// there are escaped, so a value is passed to sbatch as written.
nb::object double_quoted(nb::handle text) {
    std::u32string out;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    out += U'"';
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '$' || c == '`' || c == '\\' || c == '"') out += U'\\';
        out += (char32_t) c;
    }
    out += U'"';
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t) out.size());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object replace(nb::handle text, const char *from, const char *to) {
    PyObject *r = PyUnicode_Replace(text.ptr(), nb::str(from).ptr(), nb::str(to).ptr(), -1);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// `--name=value` becomes --name="value" with quotes removed from the value
// and its spaces turned into underscores; a flag becomes "--flag".
nb::object quote_option(nb::handle option) {
    nb::object text = text_of(option);
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '=', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return double_quoted(text);
    nb::object key = nb::steal(PyUnicode_Substring(text.ptr(), 0, at));
    if (!key.is_valid()) throw nb::python_error();
    nb::object value = nb::steal(PyUnicode_Substring(text.ptr(), at + 1, PyUnicode_GET_LENGTH(text.ptr())));
    if (!value.is_valid()) throw nb::python_error();
    value = replace(replace(replace(value, "'", ""), "\"", ""), " ", "_");
    return (Text() << shell_word(key) << "=" << double_quoted(value)).str();
}

nb::object submission_command(nb::handle script, nb::handle options, bool change_dir) {
    // An exact str: dirname runs the text's own methods, and a subclass's
    // could make it return something that is not text.
    nb::object path = nb::steal(PyUnicode_FromObject(text_of(script).ptr()));
    if (!path.is_valid()) throw nb::python_error();
    Text line;
    if (change_dir) {
        nb::object dir = stdlib.posix_dirname.get()(path);
        if (PyUnicode_GET_LENGTH(dir.ptr()) == 0) dir = nb::str(".");
        line << "cd " << shell_path(dir) << " && ";
    }
    // The path is one word: spaces, quotes, $(...) or ";" in a folder or a
    // flow name must neither split it nor run anything.
    line << "jobid=$(sbatch " << options << " " << shell_path(path) << " | awk '{print $4}'); if [ -z \"$jobid\" ]; then exit 1; fi; "
         << scontrol_command(nb::str("$jobid"));
    return line.str();
}

// Slurm's own ceiling on the size of a job array (MaxArraySize).
constexpr long long kMaxArrayTasks = 4000001;

// The task indices of an ArrayTaskId: items "N", "N-M" or "N-M:S" separated
// by commas, then optionally "%" and the limit of tasks running at once.
// The numbers are read as Python's int() reads them.
std::vector<long long> task_indices(nb::handle range_text) {
    nb::object before_limit = nb::steal(PyUnicode_Split(range_text.ptr(), nb::str("%").ptr(), 1));
    if (!before_limit.is_valid()) throw nb::python_error();
    nb::object ranges = getattr(nb::borrow(PyList_GET_ITEM(before_limit.ptr(), 0)), k_split)(",");
    nb::handle int_t((PyObject *) &PyLong_Type);
    auto number = [&](nb::handle text) {
        nb::object value = int_t(text);
        long long n = PyLong_AsLongLong(value.ptr());
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        return n;
    };
    std::vector<long long> out;
    for_each(ranges, [&](nb::handle item) {
        auto invalid = [&]() { raise(PyExc_ValueError, Text() << "Invalid job array task range: " << item); };
        nb::object step_split = getattr(item, k_split)(":");
        Py_ssize_t parts = PyList_GET_SIZE(step_split.ptr());
        if (parts > 2) invalid();
        long long step = parts == 2 ? number(PyList_GET_ITEM(step_split.ptr(), 1)) : 1;
        nb::object bounds = getattr(nb::borrow(PyList_GET_ITEM(step_split.ptr(), 0)), k_split)("-");
        Py_ssize_t count = PyList_GET_SIZE(bounds.ptr());
        if (count > 2) invalid();
        long long start = number(PyList_GET_ITEM(bounds.ptr(), 0));
        long long end = count == 2 ? number(PyList_GET_ITEM(bounds.ptr(), 1)) : start;
        if (step < 1 || start < 0 || end < 0) invalid();
        if (end < start) return;
        long long tasks = (end - start) / step + 1;
        if (tasks > kMaxArrayTasks - (long long) out.size()) invalid();
        for (long long k = 0; k < tasks; ++k) out.push_back(start + k * step);
    });
    return out;
}

// A bound on one command line, of submissions or of task queries.  A single
// argument may not exceed 128 KiB on Linux (MAX_ARG_STRLEN; the remote shell
// gets the line as one), which one line for hundreds of scripts, or for every
// task of a large array, would: Slurm would then be reported missing, or an
// array accepted by sbatch would fail after the fact.
constexpr Py_ssize_t kMaxLine = 32 * 1024;

// The most bytes `text` takes in UTF-8, as the remote's shell gets it.
Py_ssize_t utf8_bound(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return PyUnicode_IS_ASCII(text.ptr()) ? n : 2 * n;
    case PyUnicode_2BYTE_KIND: return 3 * n;
    default: return 4 * n;
    }
}

// Commands joined into lines of at most kMaxLine bytes (a longer command
// alone in its own), each line handed to `send` in turn.
class Lines {
public:
    template <typename Send>
    explicit Lines(Send send) : send_(std::move(send)), glue_(between_commands()),
                                glue_length_(PyUnicode_GET_LENGTH(glue_.ptr())) {}

    // Adds a command: `item` stands for it in the line's list (a command, or
    // anything `send` expects there).
    void add(nb::handle command, nb::handle item) {
        Py_ssize_t added = utf8_bound(command) + (length_ > 0 ? glue_length_ : 0);
        if (length_ > 0 && length_ + added > kMaxLine) {
            flush();
            added = utf8_bound(command);
        }
        append(commands_, command);
        append(items_, item);
        length_ += added;
    }
    // Adds an item without a command, kept in its place among the others.
    void keep(nb::handle item) { append(items_, item); }

    void flush() {
        if (PyList_GET_SIZE(items_.ptr()) == 0) return;
        nb::list items = items_;
        nb::object line = PyList_GET_SIZE(commands_.ptr()) > 0 ? join(glue_, commands_) : nb::object();
        commands_ = new_list();
        items_ = new_list();
        length_ = 0;
        send_(line, items);
    }

private:
    std::function<void(nb::handle line, nb::handle items)> send_;
    nb::object glue_;
    Py_ssize_t glue_length_;
    nb::list commands_ = new_list(), items_ = new_list();
    Py_ssize_t length_ = 0;
};

// The array's ID of a record of a job array ("9" for the task 9_2 that runs
// as job 11), or None for a record of another job.
nb::object array_of(nb::handle job) {
    nb::object array_id = getattr(job, k_array_job_id);
    if (arg::truth(array_id)) return array_id;
    return arg::truth(getattr(job, k_array_task_id)) ? getattr(job, k_job_id) : nb::none();
}

bool is_index(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// One record per task of the array `job`, in index order, appended to
// `found`: every task of `job` and of the records among `others` that belong
// to its array.  A record of one task (a task that started, or the last one
// pending) is that task's record; the tasks of a range (the pending rest)
// are asked for, in lines of at most kMaxLine bytes, and each line's
// records are handed to `found` as soon as the line is read.
void append_tasks(nb::handle remote, nb::handle job, nb::handle others, nb::handle found) {
    nb::object array = array_of(job);
    std::map<long long, nb::object> known;  // task index -> its record, or None to be asked for
    auto add = [&](nb::handle record) {
        nb::object task_range = getattr(record, k_array_task_id);
        if (!arg::truth(task_range)) return;
        if (is_index(task_range)) {
            std::vector<long long> one = task_indices(task_range);
            known[one[0]] = nb::borrow(record);
            return;
        }
        for (long long index : task_indices(task_range)) known.emplace(index, nb::none());
    };
    add(job);
    for_each(others, [&](nb::handle record) {
        nb::object other = array_of(record);
        if (PyUnicode_Check(other.ptr()) && PyUnicode_Compare(other.ptr(), array.ptr()) == 0) add(record);
        if (PyErr_Occurred()) throw nb::python_error();
    });
    if (known.empty()) return;

    auto task_of = [&](nb::handle record) {
        nb::object task = stdlib.deepcopy.get()(job);
        getattr(task, k_update)(record);
        return task;
    };
    Lines lines([&](nb::handle line, nb::handle items) {
        nb::list pieces = line.is_valid() ? split_sections(text_result(command_of(remote, line))) : new_list();
        Py_ssize_t asked = 0;
        for_each(items, [&](nb::handle item) {
            if (!item.is_none()) {
                append(found, task_of(item));
            } else if (asked < PyList_GET_SIZE(pieces.ptr())) {
                append(found, task_of(job_from_scontrol(PyList_GET_ITEM(pieces.ptr(), asked++))));
            }
        });
    });
    for (auto &[index, record] : known) {
        if (!record.is_none()) {
            lines.keep(record);
            continue;
        }
        nb::object task = (Text() << array << "_" << nb::str(std::to_string(index).c_str())).str();
        lines.add(scontrol_command(shell_word(task)), Py_None);
    }
    lines.flush();
}

// The records of one submission's answer: the job's to `records`, the other
// records of a job array's answer to `others`.  The job's is the array's own
// record (the ID sbatch printed), else the first.
void read_answer(nb::handle piece, nb::handle records, nb::handle others) {
    nb::list all = scontrol_records(piece);
    Py_ssize_t n = PyList_GET_SIZE(all.ptr()), own = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle pairs = PyList_GET_ITEM(all.ptr(), i);
        PyObject *id = PyDict_GetItemWithError(pairs.ptr(), k_JobId.ptr());
        PyObject *array = id ? PyDict_GetItemWithError(pairs.ptr(), k_ArrayJobId.ptr()) : nullptr;
        if (PyErr_Occurred()) throw nb::python_error();
        if (array && PyUnicode_Check(id) && PyUnicode_Check(array) && PyUnicode_Compare(id, array) == 0) {
            own = i;
            break;
        }
    }
    append(records, job_from_pairs(PyList_GET_ITEM(all.ptr(), own)));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (i != own) append(others, job_from_pairs(PyList_GET_ITEM(all.ptr(), i)));
}

void check_scripts(nb::handle scripts, nb::handle arguments, nb::handle env) {
    arg::exact_list("scripts", scripts);
    arg::list_or_none("arguments", arguments);
    arg::dict_or_none("env", env);
}

// ---- refresh ----------------------------------------------------------------

// `cat` of the submitted script.  scontrol reports the script with its
// arguments (Command=/w/run.sh 25), which no path check can tell from a path
// with spaces: the whole text is tried as a path first.
nb::object cat_script(nb::handle command) {
    nb::object text = text_of(command);
    Py_ssize_t space = PyUnicode_FindChar(text.ptr(), ' ', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (space == -2) throw nb::python_error();
    if (space < 0) return (Text() << "cat " << shell_word(text)).str();
    nb::object first = nb::steal(PyUnicode_Substring(text.ptr(), 0, space));
    if (!first.is_valid()) throw nb::python_error();
    return (Text() << "cat " << shell_word(text) << " 2>/dev/null || cat " << shell_word(first)).str();
}

bool is_digits(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The ID that names this record in Slurm's answers.  A task of a job array
// keeps its array ID and index, while its own job ID is the array's until the
// task starts and its own after; asking for ARRAY_INDEX always gives the
// task's line, where asking for the array's ID would give every task.
nb::object query_id(nb::handle self) {
    nb::object array_id = getattr(self, k_array_job_id);
    nb::object index = getattr(self, k_array_task_id);
    if (PyUnicode_Check(array_id.ptr()) && PyUnicode_GET_LENGTH(array_id.ptr()) > 0 && is_digits(index))
        return (Text() << array_id << "_" << index).str();
    return text_of(getattr(self, k_job_id));
}

// scontrol's answer for a job it has forgotten: "slurm_load_jobs error:
// Invalid job id specified", or "Job 8_1 not found" while only some tasks of
// an array are forgotten.
bool forgotten(nb::handle scontrol) {
    nb::object lower = getattr(scontrol, k_lower)();
    if (contains(lower, "invalid job id specified")) return true;
    nb::object stripped = getattr(lower, k_strip)();
    return arg::truth(getattr(stripped, k_startswith)("job ")) && arg::truth(getattr(stripped, k_endswith)(" not found"));
}

bool is_reset(nb::python_error &e) { return e.matches(runtime.ResetRemoteException.get()); }

// The text `updateLogs` logs and the UNKNOWN state it leaves when a job's
// answer cannot be read.
void unreadable(nb::handle self, nb::handle job_id, nb::handle reason) {
    log::error("Could not update the logs for job %s: %s", job_id, reason);
    setattr(self, k_state, status("UNKNOWN"));
}

void update_logs(nb::handle self, nb::handle remote) {
    nb::object job_id = getattr(self, k_job_id);
    nb::object id = query_id(self);
    // A record changed by code after it was read may hold anything; only an
    // ID of Slurm's form goes into a command line.
    if (!is_job_id(id)) return unreadable(self, job_id, invalid_job_id_message("job ID", id));

    nb::object separator_echo = (Text() << "; echo " << separator() << "; ").str();
    // The record is read before the files: a job that ends between the two
    // reads is then seen running with part of its output and read again,
    // never seen ended with output it had not written yet.  The line still
    // fails as scontrol did, and prints its answer last.
    nb::object line = (Text() << "nimbo_job=$(" << scontrol_command(shell_word(id)) << " 2>&1); nimbo_status=$?; "
                              << cat_script(getattr(self, k_command)) << separator_echo << "cat "
                              << shell_word(text_of(getattr(self, k_stdout_path))) << separator_echo << "cat "
                              << shell_word(text_of(getattr(self, k_stderr_path))) << separator_echo
                              << "printf '%s\\n' \"$nimbo_job\"; [ \"$nimbo_status\" -eq 0 ]")
                           .str();

    nb::object output;
    nb::object failure;  // the CommandFailed of a line that failed
    try {
        output = command_of(remote, line);
    } catch (nb::python_error &e) {
        // Output that is not text in the remote's encoding fails the same
        // way at every reading: the job could never be seen to end.
        if (e.matches(PyExc_UnicodeError)) return unreadable(self, job_id, to_str(e.value()));
        if (!is_command_failed(e)) throw;
        // scontrol fails for a job Slurm has forgotten; the file sections
        // before it are still in the failure's output.
        failure = nb::borrow(e.value());
        output = (Text() << getattr(failure, k_stdout) << "\n" << getattr(failure, k_stderr)).str();
    }

    try {
        output = text_result(output);
        nb::list sections = split_sections(output);
        bool answered = PyList_GET_SIZE(sections.ptr()) >= 4;
        bool gone = answered && forgotten(PyList_GET_ITEM(sections.ptr(), 3));
        // Any other failure (a timeout, a dropped connection, a controller
        // that does not answer) says nothing about the job: its record stays
        // as it was and the next reading asks again.
        if (failure.is_valid() && !gone) reraise(failure);
        if (!answered) message::raise_index_out_of_range();
        if (gone) {
            setattr(self, k_state, sacct_status(remote, id));
        } else {
            getattr(self, k_update)(job_from_scontrol(PyList_GET_ITEM(sections.ptr(), 3), id));
        }
        setattr(self, k_script_content, PyList_GET_ITEM(sections.ptr(), 0));
        setattr(self, k_stdout_content, PyList_GET_ITEM(sections.ptr(), 1));
        setattr(self, k_stderr_content, PyList_GET_ITEM(sections.ptr(), 2));
    } catch (nb::python_error &e) {
        // A remote that must be reset is the host's business, not a job
        // state, and so is the failure of the line itself.
        if (!e.matches(PyExc_Exception) || is_reset(e)) throw;
        if (failure.is_valid() && e.value().ptr() == failure.ptr()) throw;
        unreadable(self, job_id, to_str(e.value()));
    }
}

void cancel(nb::handle self, nb::handle remote) {
    nb::object id = getattr(self, k_job_id);
    if (!is_job_id(id)) raise(PyExc_ValueError, invalid_job_id_message("job ID", id));
    command_of(remote, (Text() << "scancel " << shell_word(id)).str());
}

nb::object submit_jobs_checked(nb::handle remote, nb::handle scripts, nb::handle changeDir, nb::handle arguments,
                               nb::handle env) {
    return submit_jobs(remote, scripts, changeDir, arguments, env);
}

}  // namespace

nb::object job_query_id(nb::handle job) { return query_id(job); }

void submit_scripts(nb::handle remote, nb::handle scripts, nb::handle changeDir, nb::handle arguments, nb::handle env,
                    const Accepted &accepted, nb::handle others) {
    check_scripts(scripts, arguments, env);
    bool change_dir = arg::truth(changeDir);
    if (PyList_GET_SIZE(scripts.ptr()) == 0) return;

    nb::list quoted = new_list();
    if (!arguments.is_none()) for_each(arguments, [&](nb::handle option) { append(quoted, quote_option(option)); });
    nb::object options = join(nb::str(" "), quoted);
    // Every command is built before the first line is sent: a script that
    // cannot be written into one fails the call with nothing submitted.
    nb::list commands = new_list();
    for_each(scripts, [&](nb::handle script) { append(commands, submission_command(script, options, change_dir)); });

    Lines lines([&](nb::handle line, nb::handle) {
        nb::object error;  // the first failure, reported once every accepted job is read
        nb::object output;
        try {
            output = text_result(getattr(remote, k_command)(line, nb::arg("env") = env));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            error = nb::borrow(e.value());
            // The line stops at the first script sbatch refuses; the records
            // of the scripts before it are in the failure's output, and their
            // jobs run whatever happens next.
            if (is_command_failed(e)) {
                nb::object out = getattr(error, k_stdout);
                if (PyUnicode_Check(out.ptr())) output = out;
            }
        }
        nb::list records = new_list();
        if (output.is_valid()) {
            for_each(split_sections(output), [&](nb::handle piece) {
                try {
                    read_answer(piece, records, others);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    if (!error.is_valid()) error = nb::borrow(e.value());
                }
            });
        }
        if (PyList_GET_SIZE(records.ptr()) > 0) accepted(records);
        if (error.is_valid()) {
            nb::object message = (Text() << "Error submitting job. Does the machine '" << getattr(remote, k_name)
                                         << "' have SLURM installed? " << to_str(error))
                                     .str();
            raise_from(PyExc_Exception, message, error);
        }
    });
    for_each(commands, [&](nb::handle command) { lines.add(command, Py_None); });
    lines.flush();
}

void submit_tasks(nb::handle remote, nb::handle jobs, nb::handle others, nb::handle found) {
    // A job array's record stands for the whole array; each task gets its own.
    for_each(jobs, [&](nb::handle job) {
        nb::object task_range = getattr(job, k_array_task_id);
        if (arg::truth(task_range)) append_tasks(remote, job, others, found);
    });
}

nb::object submit_jobs(nb::handle remote, nb::handle scripts, nb::handle changeDir, nb::handle arguments,
                       nb::handle env) {
    nb::list records = new_list();
    nb::list others = new_list();
    submit_scripts(remote, scripts, changeDir, arguments, env,
                   [&](nb::handle accepted) { for_each(accepted, [&](nb::handle job) { append(records, job); }); },
                   others);
    nb::list tasks = new_list();
    submit_tasks(remote, records, others, tasks);
    for_each(tasks, [&](nb::handle task) { append(records, task); });
    return records;
}

void define_job_remote_methods(nb::handle cls) {
    PyClass builder(cls);
    builder.def_static("_submitJob", &submit_jobs_checked, nb::arg("remote").none(), nb::arg("scripts").none(),
                       nb::arg("changeDir").none() = true, nb::arg("arguments").none() = nb::none(),
                       nb::arg("env").none() = nb::none(),
                       nb::sig("def _submitJob(remote: RemoteUnion, scripts: list[str], changeDir: bool = True, "
                               "arguments: list[str] | None = None, env: dict | None = None) -> list[SlurmJob]"),
                       "Submit multiple Slurm jobs to the queue system of the cluster, with one remote call per line of "
                       "submissions (a line stays under 32 KiB, so hundreds of scripts go in a few).\n\n"
                       ":param remote: the remote to submit on.\n"
                       ":param scripts: paths of the batch scripts.\n"
                       ":param changeDir: change to the folder that contains each script first. Disable it when "
                       "using the cd context manager.\n"
                       ":param arguments: extra sbatch options, such as \"--partition=short\".\n"
                       ":param env: environment variables for the submission.\n"
                       ":return: one record per script in order, then one per task of every job array.");
    builder.def("cancel", &cancel, nb::arg("remote").none(), nb::sig("def cancel(self, remote: RemoteUnion) -> None"),
                "Cancels the job\n\n:param remote: the remote the job runs on.");
    builder.def("updateLogs", &update_logs, nb::arg("remote").none(),
                nb::sig("def updateLogs(self, remote: RemoteUnion) -> None"),
                "Updates the job information by running a command on the remote: the record from scontrol (or "
                "the state from sacct or squeue once scontrol has forgotten the job) and the texts of the "
                "script, the output and the error file. A failure to read the answer is logged and leaves the "
                "state UNKNOWN.\n\n:param remote: the remote the job runs on.");
}

}  // namespace nimbo::plugins::slurm
