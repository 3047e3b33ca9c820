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
    line << "jobid=$(sbatch " << options << " " << shell_path(path)
         << " | awk '{print $4}'); if [ -z \"$jobid\" ]; then exit 1; fi; " << scontrol_command(nb::str("$jobid"));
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
    explicit Lines(Send send)
        : send_(std::move(send)), glue_(between_commands()), glue_length_(PyUnicode_GET_LENGTH(glue_.ptr())) {}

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

// A task index, or an ID of digits only.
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
        if (is_digits(task_range)) {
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
// with spaces: the whole text is tried as a path first.  A file that is gone
// reads as empty: cat's complaint is no part of the job's texts.
nb::object cat_script(nb::handle command) {
    nb::object text = text_of(command);
    Py_ssize_t space = PyUnicode_FindChar(text.ptr(), ' ', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (space == -2) throw nb::python_error();
    if (space < 0) return (Text() << "cat " << shell_word(text) << " 2>/dev/null").str();
    nb::object first = nb::steal(PyUnicode_Substring(text.ptr(), 0, space));
    if (!first.is_valid()) throw nb::python_error();
    return (Text() << "cat " << shell_word(text) << " 2>/dev/null || cat " << shell_word(first) << " 2>/dev/null")
        .str();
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
    return arg::truth(getattr(stripped, k_startswith)("job ")) &&
           arg::truth(getattr(stripped, k_endswith)(" not found"));
}

bool is_reset(nb::python_error &e) { return e.matches(runtime.ResetRemoteException.get()); }

// The text `updateLogs` logs and the UNKNOWN state it leaves when a job's
// answer cannot be read.
void unreadable(nb::handle self, nb::handle job_id, nb::handle reason) {
    log::error("Could not update the logs for job %s: %s", job_id, reason);
    setattr(self, k_state, status("UNKNOWN"));
}

nb::object stripped(nb::handle text) { return getattr(text, k_strip)(); }

// ---- how a forgotten job ended ----------------------------------------------

// What is known of a job once scontrol has forgotten it.  Its exit code and
// elapsed time come from accounting or stay unknown (None): what an earlier
// scontrol read said of a job still running is no account of how it ended.
struct Ending {
    nb::object state;
    nb::object exit_code = nb::none();
    nb::object elapsed = nb::none();
    bool assumed = false;
};

// Neither accounting nor the queue answered: the job is taken as ended
// successfully, and says that this was assumed.
Ending assumed_ending() {
    Ending ending;
    ending.state = nb::borrow(status("COMPLETED"));
    ending.assumed = true;
    return ending;
}

nb::object field_or_none(nb::handle fields, Py_ssize_t index) {
    if (PyList_GET_SIZE(fields.ptr()) <= index) return nb::none();
    nb::object value = stripped(PyList_GET_ITEM(fields.ptr(), index));
    if (PyUnicode_GET_LENGTH(value.ptr()) == 0) return nb::none();
    return value;
}

constexpr const char kAccountingFields[] = " -o State,ExitCode,Elapsed -P -n -X";

// sacct's "STATE|EXITCODE|ELAPSED" lines, one per job (an array's record
// gets one per task).  Unpadded, the state of a job cancelled by hand is
// "CANCELLED by 1000": its first word is the state.  The exit code and the
// elapsed time are taken when the answer is about one job.
Ending read_accounting(nb::handle answer) {
    nb::object lines = nb::steal(PyUnicode_Splitlines(answer.ptr(), 0));
    if (!lines.is_valid()) throw nb::python_error();
    nb::str bar("|");
    nb::list states = new_list();
    nb::object row;
    for_each(lines, [&](nb::handle line) {
        nb::object fields = nb::steal(PyUnicode_Split(line.ptr(), bar.ptr(), -1));
        if (!fields.is_valid()) throw nb::python_error();
        nb::object words = nb::steal(PyUnicode_Split(PyList_GET_ITEM(fields.ptr(), 0), nullptr, 1));
        if (!words.is_valid()) throw nb::python_error();
        if (PyList_GET_SIZE(words.ptr()) == 0) return;
        append(states, PyList_GET_ITEM(words.ptr(), 0));
        row = fields;
    });
    Ending ending;
    ending.state = accounting_state(join(nb::str("\n"), states));
    if (PyList_GET_SIZE(states.ptr()) == 1) {
        ending.exit_code = field_or_none(row, 1);
        ending.elapsed = field_or_none(row, 2);
    }
    return ending;
}

// Accounting first, then the queue, each its own command (a single job's
// refresh).
Ending ending_of(nb::handle remote, nb::handle id) {
    nb::object word = shell_word(id);
    try {
        return read_accounting(
            text_result(command_of(remote, (Text() << "sacct -j " << word << kAccountingFields).str())));
    } catch (nb::python_error &e) {
        if (!is_command_failed(e)) throw;
        log_accounting_failed(id, to_str(e.value()));
    }
    try {
        Ending ending;
        ending.state = accounting_state(
            text_result(command_of(remote, (Text() << "squeue -j " << word << " --format='%T' --noheader").str())));
        return ending;
    } catch (nb::python_error &e) {
        if (!is_command_failed(e)) throw;
        log_queue_failed(id, to_str(e.value()));
    }
    return assumed_ending();
}

void set_ending(nb::handle job, const Ending &ending) {
    setattr(job, k_state, ending.state);
    setattr(job, k_exit_code, ending.exit_code);
    setattr(job, k_elapsed_time, ending.elapsed);
    setattr(job, k_state_assumed, ending.assumed ? Py_True : Py_False);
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
                              << shell_word(text_of(getattr(self, k_stdout_path))) << " 2>/dev/null" << separator_echo
                              << "cat " << shell_word(text_of(getattr(self, k_stderr_path))) << " 2>/dev/null"
                              << separator_echo << "printf '%s\\n' \"$nimbo_job\"; [ \"$nimbo_status\" -eq 0 ]")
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
            set_ending(self, ending_of(remote, id));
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

// ---- many jobs in one command --------------------------------------------------

// A reading of many jobs is one remote command: over SSH each command is a
// session, and a thousand tasks ending would otherwise cost a thousand.  The
// command defines a shell function that reads one job the way updateLogs
// does and calls it once per job.  Each call prints six sections, each
// closed by the SEPARATOR: scontrol's exit status and answer; the script;
// the output; the error; and, for a job scontrol has forgotten, sacct's
// status and answer, then (when sacct failed) squeue's.  Once scontrol fails
// for another reason (a controller that does not answer takes some 18 s
// to say so) the jobs after it are not asked: they are marked as skipped
// with that failure, keep their records and are asked again at the next
// reading.
constexpr Py_ssize_t kSectionsPerJob = 6;

// Kept under what the kernel passes as one argument (MAX_ARG_STRLEN is
// 128 KiB), like the task queries of a submission.
constexpr Py_ssize_t kMaxRefreshLine = 32 * 1024;

nb::object batch_head() {
    nb::handle s = separator();
    return (Text() << "nimbo_down=; echo " << s << "; nimbo_read() { nimbo_gone=; "
                   << "if [ -n \"$nimbo_down\" ]; then printf 'skipped\\n%s\\n' \"$nimbo_down\"; "
                   << "else nimbo_job=$(scontrol show jobid \"$1\" -d --oneline 2>&1); nimbo_rc=$?; "
                   << "printf '%s\\n%s\\n' \"$nimbo_rc\" \"$nimbo_job\"; "
                   << "if [ \"$nimbo_rc\" -ne 0 ]; then case $nimbo_job in "
                   << "*[Ii]nvalid\\ job\\ id\\ specified*|[Jj]ob\\ *\\ not\\ found) nimbo_gone=1;; "
                   << "*) nimbo_down=${nimbo_job:-\"scontrol exited with status $nimbo_rc\"};; esac; fi; fi; "
                   << "echo " << s << "; "
                   << "{ cat -- \"$2\" || cat -- \"${2%% *}\"; } 2>/dev/null; echo " << s << "; "
                   << "cat -- \"$3\" 2>/dev/null; echo " << s << "; "
                   << "cat -- \"$4\" 2>/dev/null; echo " << s << "; "
                   << "if [ -n \"$nimbo_gone\" ]; then nimbo_acct=$(sacct -j \"$1\"" << kAccountingFields
                   << " 2>&1); nimbo_arc=$?; printf '%s\\n%s\\n' \"$nimbo_arc\" \"$nimbo_acct\"; fi; echo " << s << "; "
                   << "if [ -n \"$nimbo_gone\" ] && [ \"$nimbo_arc\" -ne 0 ]; then "
                   << "nimbo_queue=$(squeue -j \"$1\" --format='%T' --noheader 2>&1); "
                   << "printf '%s\\n%s\\n' \"$?\" \"$nimbo_queue\"; fi; echo " << s << "; }")
        .str();
}

// "; nimbo_read ID SCRIPT OUT ERR" for one job.
nb::object batch_call(nb::handle job, nb::handle id) {
    return (Text() << "; nimbo_read " << shell_word(id) << " " << shell_word(text_of(getattr(job, k_command))) << " "
                   << shell_word(text_of(getattr(job, k_stdout_path))) << " "
                   << shell_word(text_of(getattr(job, k_stderr_path))))
        .str();
}

// A section without the line break that the SEPARATOR's echo put first.
nb::object after_echo(nb::handle section) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(section.ptr());
    Py_ssize_t from = n > 0 && PyUnicode_READ_CHAR(section.ptr(), 0) == '\n' ? 1 : 0;
    PyObject *r = PyUnicode_Substring(section.ptr(), from, n);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A command's "STATUS\nANSWER" section: false when the command did not run.
// The status of a job that was not asked (scontrol had already failed for
// another job) is "skipped".
bool read_answer(nb::handle section, bool &succeeded, nb::object &answer, bool *skipped = nullptr) {
    nb::object text = after_echo(section);
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return false;
    nb::object parts = nb::steal(PyUnicode_Split(text.ptr(), nb::str("\n").ptr(), 1));
    if (!parts.is_valid()) throw nb::python_error();
    succeeded = PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(parts.ptr(), 0), "0") == 0;
    if (skipped) *skipped = PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(parts.ptr(), 0), "skipped") == 0;
    answer = PyList_GET_SIZE(parts.ptr()) > 1 ? nb::borrow(PyList_GET_ITEM(parts.ptr(), 1)) : nb::object(nb::str(""));
    return true;
}

// How a forgotten job ended, from the accounting and queue sections.  When
// the shell did not take the job as forgotten, the two are asked here.
Ending ending_from(nb::handle remote, nb::handle id, nb::handle accounting, nb::handle queue) {
    bool succeeded = false;
    nb::object answer;
    if (!read_answer(accounting, succeeded, answer)) return ending_of(remote, id);
    if (succeeded) return read_accounting(answer);
    log_accounting_failed(id, stripped(answer));
    bool asked = read_answer(queue, succeeded, answer);
    if (asked && succeeded) {
        Ending ending;
        ending.state = accounting_state(answer);
        return ending;
    }
    log_queue_failed(id, asked ? stripped(answer) : nb::object(nb::str("")));
    return assumed_ending();
}

// One job's six sections, starting at `at`, applied to its record.  Returns
// the reason when scontrol did not answer (the record is untouched), an
// invalid object otherwise.
nb::object apply_reading(nb::handle remote, nb::handle job, nb::handle id, nb::handle sections, Py_ssize_t at) {
    auto section = [&](Py_ssize_t k) { return nb::handle(PyList_GET_ITEM(sections.ptr(), at + k)); };
    try {
        bool succeeded = false, skipped = false;
        nb::object answer;
        if (!read_answer(section(0), succeeded, answer, &skipped)) message::raise_index_out_of_range();
        // A job that was not asked gets the failure that stopped the asking.
        bool gone = !succeeded && !skipped && forgotten(answer);
        if (!succeeded && !gone) return stripped(answer);
        if (gone) {
            set_ending(job, ending_from(remote, id, section(4), section(5)));
        } else {
            getattr(job, k_update)(job_from_scontrol(answer, id));
        }
        setattr(job, k_script_content, after_echo(section(1)));
        setattr(job, k_stdout_content, section(2));
        setattr(job, k_stderr_content, section(3));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || is_reset(e)) throw;
        unreadable(job, getattr(job, k_job_id), to_str(e.value()));
    }
    return nb::object();
}

nb::list refresh_batch(nb::handle remote, nb::handle jobs) {
    nb::list failures = new_list();
    auto failed = [&](nb::handle job, nb::handle reason) {
        append(failures, nb::make_tuple(getattr(job, k_job_id), reason));
    };
    std::vector<nb::object> ids;
    Text line;
    line << batch_head();
    for_each(jobs, [&](nb::handle job) {
        ids.push_back(query_id(job));
        line << batch_call(job, ids.back());
    });

    nb::object output;
    try {
        output = text_result(command_of(remote, line.str()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        // Some job's file is not text in the remote's encoding, which one
        // the answer does not say: each job is read on its own, so that only
        // that job is marked as unreadable.
        for_each(jobs, [&](nb::handle job) {
            try {
                update_logs(job, remote);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception) || is_reset(e)) throw;
                failed(job, to_str(e.value()));
            }
        });
        return failures;
    }

    nb::list sections = split_sections(output);
    Py_ssize_t available = PyList_GET_SIZE(sections.ptr());
    Py_ssize_t i = 0;
    for_each(jobs, [&](nb::handle job) {
        // Section 0 is whatever the remote shell printed before the first
        // call; a job's last section is complete once a SEPARATOR follows it.
        Py_ssize_t at = 1 + i * kSectionsPerJob;
        nb::handle id = ids[(size_t) i++];
        if (at + kSectionsPerJob >= available) {
            unreadable(job, getattr(job, k_job_id), nb::str("list index out of range"));
            return;
        }
        nb::object reason = apply_reading(remote, job, id, sections, at);
        if (reason.is_valid()) failed(job, reason);
    });
    return failures;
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

std::vector<std::vector<nb::object>> refresh_batches(const std::vector<nb::object> &jobs) {
    std::vector<std::vector<nb::object>> batches;
    Py_ssize_t head = PyUnicode_GET_LENGTH(batch_head().ptr());
    Py_ssize_t length = head;
    for (const nb::object &job : jobs) {
        nb::object id = query_id(job);
        // A record changed by code after it was read may hold anything; only
        // an ID of Slurm's form goes into a command line.
        if (!is_job_id(id)) {
            unreadable(job, getattr(job, k_job_id), invalid_job_id_message("job ID", id));
            continue;
        }
        Py_ssize_t added = PyUnicode_GET_LENGTH(batch_call(job, id).ptr());
        if (batches.empty() || (length + added > kMaxRefreshLine && !batches.back().empty())) {
            batches.emplace_back();
            length = head;
        }
        batches.back().push_back(job);
        length += added;
    }
    return batches;
}

nb::object refresh_batch_function() {
    return nb::cpp_function([](nb::handle remote, nb::handle jobs) { return refresh_batch(remote, jobs); },
                            nb::name("refresh_batch"));
}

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
    submit_scripts(
        remote, scripts, changeDir, arguments, env,
        [&](nb::handle accepted) { for_each(accepted, [&](nb::handle job) { append(records, job); }); }, others);
    nb::list tasks = new_list();
    submit_tasks(remote, records, others, tasks);
    for_each(tasks, [&](nb::handle task) { append(records, task); });
    return records;
}

void define_job_remote_methods(nb::handle cls) {
    PyClass builder(cls);
    builder.def_static(
        "_submitJob", &submit_jobs_checked,
        nb::sig("def _submitJob(remote: RemoteUnion, scripts: List[str], changeDir: bool = "
                "True, arguments: Optional[List[str]] = None, env: Optional[Dict[str, str]] = "
                "None) -> List[SlurmJob]"),
        "Submit multiple Slurm jobs to the queue system of the cluster, with one remote call per line of "
        "submissions (a line stays under 32 KiB, so hundreds of scripts go in a few).\n\n"
        ":param remote: the remote to submit on.\n"
        ":param scripts: paths of the batch scripts.\n"
        ":param changeDir: change to the folder that contains each script first. Disable it when "
        "using the cd context manager.\n"
        ":param arguments: extra sbatch options, such as \"--partition=short\".\n"
        ":param env: environment variables for the submission.\n"
        ":return: one record per script in order, then one per task of every job array.");
    builder.def("cancel", &cancel, nb::sig("def cancel(self, remote: RemoteUnion) -> None"),
                "Cancels the job\n\n:param remote: the remote the job runs on.");
    builder.def("updateLogs", &update_logs, nb::sig("def updateLogs(self, remote: RemoteUnion) -> None"),
                "Updates the job information by running a command on the remote: the record from scontrol (or "
                "the state from sacct or squeue once scontrol has forgotten the job) and the texts of the "
                "script, the output and the error file. A failure to read the answer is logged and leaves the "
                "state UNKNOWN.\n\n:param remote: the remote the job runs on.");
}

}  // namespace nimbo::plugins::slurm
