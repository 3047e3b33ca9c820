// SlurmBlock: a block whose work runs as Slurm batch jobs, with an action
// before submission and one after the jobs have ended; and
// PluginRemote.submitJob, through which the first action submits.
#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "common/log.h"
#include "common/mapping.h"
#include "common/messages.h"
#include "common/pyclass.h"
#include "common/types.h"
#include "plugins/blocks/block.h"
#include "plugins/state.h"
#include "slurm.h"

namespace nimbo::plugins {

using namespace blocks;

namespace {

using slurm::status;

constexpr int kRefreshThreads = 8;

void set_status(nb::handle self, nb::handle state) { setattr(self, k_status, state); }

// ---- each block's own list of jobs --------------------------------------------

// SlurmBlock.jobs on the class: a block that has no list of its own yet gets a
// new one, kept on the block, whatever made it (constructor, copy, restore,
// a subclass that skips __init__).  One list on the class would be shared:
// a job appended through one block would show in every other block and in
// its saved entry.  Read on the class itself it is a new empty list.
nb::object own_jobs_get(nb::handle, nb::handle instance, nb::handle) {
    nb::list fresh = new_list();
    // Only __get__ is defined, so the assignment lands in the instance's
    // dictionary, which is read first from then on.
    if (!instance.is_none()) setattr(instance, k_jobs, fresh);
    return fresh;
}

nb::object own_jobs_descriptor(nb::module_ &m) {
    PyClass cls = define_class(m, "_SlurmBlockJobs",
                               cls::doc("SlurmBlock.jobs: every block gets a list of its own on first use."));
    cls.def("__get__", &own_jobs_get, nb::arg("instance").none(), nb::arg("owner").none() = nb::none());
    return cls.obj()();
}

// A job that has ended but whose script, output and error were never read:
// it ended before any refresh (a short job, already ended in the answer to
// its submission) or was saved so.  It gets one read before the block stops
// waiting, so the final action sees its output; that read goes into the same
// command as the reading's other jobs, so a restored array with some tasks
// ended unread costs no command per task.  UNKNOWN is what a read that could
// not be understood leaves, and is not read again.
bool needs_first_read(nb::handle job) {
    nb::object state = getattr(job, k_state);
    if (slurm::is_running_state(state) || state.ptr() == status("UNKNOWN").ptr()) return false;
    return getattr(job, k_script_content).is_none() && getattr(job, k_stdout_content).is_none() &&
           getattr(job, k_stderr_content).is_none();
}

// ---- one look at the queue for many jobs ----------------------------------------

// A reading with several unfinished jobs first asks the queue for all of
// them at once (one squeue per batch of IDs) instead of refreshing each: a
// job that the queue shows in the state it already has keeps its record as it
// is (its output is not read again), and only the jobs that changed state or
// left the queue get their full refresh.  A 1,000-task array then costs a
// couple of commands per reading, not a thousand.  Tasks are asked for by
// their array's ID, so an array is one ID however many tasks it has; the
// batches keep a line short however many arrays a block holds.
constexpr Py_ssize_t kQueueBatch = 256;
// One job is refreshed directly: a look at the queue first would only add a command.
constexpr size_t kQueueLookFrom = 2;

// The array's ID of a task ID ("12" of "12_3"); another ID unchanged.
nb::object array_part(nb::handle id) {
    Py_ssize_t at = PyUnicode_FindChar(id.ptr(), '_', 0, PyUnicode_GET_LENGTH(id.ptr()), 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return nb::borrow(id);
    PyObject *r = PyUnicode_Substring(id.ptr(), 0, at);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The "ID STATE" lines of `squeue -h -r -o '%i %T'` into `states` (ID ->
// state text).  Anything else in the answer (a warning merged into it) is
// not a line of two words, or names no job of ours, and is passed over.
void read_queue(nb::handle answer, nb::dict &states) {
    nb::object lines = nb::steal(PyUnicode_Splitlines(answer.ptr(), 0));
    if (!lines.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(lines.ptr()); i < n; ++i) {
        nb::object words = nb::steal(PyUnicode_Split(PyList_GET_ITEM(lines.ptr(), i), nullptr, -1));
        if (!words.is_valid()) throw nb::python_error();
        if (PyList_GET_SIZE(words.ptr()) != 2) continue;
        if (PyDict_SetItem(states.ptr(), PyList_GET_ITEM(words.ptr(), 0), PyList_GET_ITEM(words.ptr(), 1)) < 0)
            throw nb::python_error();
    }
}

// The queue's state text of every job and array task among `ids` that is
// still in the queue.  False when the queue could not be asked (a failed or
// unreadable answer): the caller then refreshes each job, as it would
// without the look.  A remote that must be reset is the host's business.
bool queue_states(nb::handle remote, const std::vector<nb::object> &ids, nb::dict &states) {
    nb::list arrays = new_list();
    nb::dict seen;
    for (const nb::object &id : ids) {
        nb::object array = array_part(id);
        if (dict_contains(seen, array)) continue;
        set_item(seen, array, Py_None);
        append(arrays, array);
    }
    nb::str comma(",");
    for (Py_ssize_t start = 0, n = PyList_GET_SIZE(arrays.ptr()); start < n; start += kQueueBatch) {
        nb::object batch = nb::steal(PyList_GetSlice(arrays.ptr(), start, start + kQueueBatch));
        if (!batch.is_valid()) throw nb::python_error();
        nb::object joined = nb::steal(PyUnicode_Join(comma.ptr(), batch.ptr()));
        if (!joined.is_valid()) throw nb::python_error();
        try {
            nb::object answer = slurm::text_result(
                slurm::command_of(remote, (Text() << "squeue -h -r -o '%i %T' -j " << joined).str()));
            read_queue(answer, states);
        } catch (nb::python_error &e) {
            // Nothing is logged here: each job's own refresh reports what
            // went wrong, as it did before the look.
            if (!e.matches(PyExc_Exception) || e.matches(runtime.ResetRemoteException.get())) throw;
            return false;
        }
    }
    return true;
}

// The jobs of `candidates` that need their full refresh, after one look at
// the queue: those that ended unread, those whose ID the queue cannot be
// asked about, those the queue shows in another state, and those no longer
// in it (ended; their refresh goes on to sacct).
std::vector<nb::object> changed_jobs(nb::handle remote, std::vector<nb::object> candidates) {
    std::vector<nb::object> ids;
    for (const nb::object &job : candidates) {
        if (needs_first_read(job)) continue;
        nb::object id = slurm::job_query_id(job);
        if (slurm::is_job_id(id)) ids.push_back(id);
    }
    nb::dict states;
    if (ids.empty() || !queue_states(remote, ids, states)) return candidates;
    std::vector<nb::object> changed;
    for (nb::object &job : candidates) {
        if (!needs_first_read(job)) {
            nb::object id = slurm::job_query_id(job);
            PyObject *text = slurm::is_job_id(id) ? PyDict_GetItemWithError(states.ptr(), id.ptr()) : nullptr;
            if (!text && PyErr_Occurred()) throw nb::python_error();
            if (text && slurm::status_of(text).ptr() == getattr(job, k_state).ptr()) continue;
        }
        changed.push_back(std::move(job));
    }
    return changed;
}

// ---- the block ----------------------------------------------------------------

void slurm_block_init(nb::handle self, nb::handle name, nb::handle description, nb::handle initialAction,
                      nb::handle finalAction, nb::handle variables, nb::handle inputs, nb::handle inputGroups,
                      nb::handle outputs, nb::handle id, nb::handle failOnSlurmError, nb::handle externalURL,
                      nb::handle category, nb::handle color) {
    block_init(self, name, description, initialAction, variables, inputs, inputGroups, outputs, block_type("SLURM"), id,
               externalURL, category, color);
    setattr(self, k_initalAction, initialAction);
    setattr(self, k_finalAction, finalAction);
    setattr(self, k_failOnSlurmError, arg::as_bool(failOnSlurmError));
}

nb::object slurm_block_call(nb::handle self, nb::args args, nb::kwargs kwargs) {
    if (arg::truth(getattr(self, k_executeSecondAction_attr))) {
        setattr(self, k_action, getattr(self, k_finalAction));
        nb::object result = block_call(self, args, kwargs);
        setattr(self, k_executeSecondAction_attr, Py_False);
        return result;
    }
    setattr(self, k_action, getattr(self, k_initalAction));
    return block_call(self, args, kwargs);
}

nb::object thread_pool_class() {
    PyObject *cls = PyDict_GetItemWithError(runtime.module_dict.ptr(), k_ThreadPoolExecutor.ptr());
    if (!cls) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'ThreadPoolExecutor' is not defined");
        throw nb::python_error();
    }
    return nb::borrow(cls);
}

nb::object parse_status(nb::handle self, nb::handle skipCompleted) {
    bool skip_completed = arg::truth(skipCompleted);
    nb::object jobs = getattr(self, k_jobs);
    if (!arg::truth(jobs)) {
        set_status(self, status("COMPLETED"));
        return nb::borrow(status("COMPLETED"));
    }
    // The list as it is now: actions in other threads never see it, but a
    // refresh could still run code that changes it.
    nb::object snapshot = nb::steal(PySequence_List(jobs.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();

    // The jobs to refresh: every unfinished one (and the one read of a job
    // that ended unread); with several, only those the queue shows changed.
    std::vector<nb::object> refresh;
    for_each(snapshot, [&](nb::handle job) {
        if (skip_completed && !slurm::is_running_state(getattr(job, k_state)) && !needs_first_read(job)) return;
        refresh.push_back(nb::borrow(job));
    });
    nb::object remote;
    if (!refresh.empty()) remote = getattr(self, k_remote);
    if (skip_completed && refresh.size() >= kQueueLookFrom) refresh = changed_jobs(remote, std::move(refresh));

    // The jobs are read in as few remote commands as their command lines
    // allow (one, unless the line would pass its bound), in the pool, up to
    // eight at a time; all have ended before the pool closes.
    std::vector<std::vector<nb::object>> batches = slurm::refresh_batches(refresh);
    std::vector<std::pair<nb::list, nb::object>> pending;  // jobs, future
    if (!batches.empty()) {
        nb::object read = slurm::refresh_batch_function();
        nb::object pool = thread_pool_class()(nb::arg("max_workers") = kRefreshThreads);
        try {
            for (const std::vector<nb::object> &batch : batches) {
                nb::list jobs = new_list();
                for (const nb::object &job : batch) append(jobs, job);
                pending.emplace_back(jobs, getattr(pool, k_submit)(read, remote, jobs));
            }
        } catch (nb::python_error &) {
            getattr(pool, k_shutdown)(nb::arg("wait") = true);
            throw;
        }
        getattr(pool, k_shutdown)(nb::arg("wait") = true);
    }

    // Each job whose reading failed is logged and keeps its record (all of a
    // command's jobs when the command failed); a remote that must be reset
    // is handed to the host once every result is read.
    nb::object reset;
    for (auto &[jobs, future] : pending) {
        try {
            nb::object failures = getattr(future, k_result)();
            for_each(failures, [&](nb::handle failure) {
                log::error("Could not parse job status status for JobID %s: %s",
                           nb::handle(PyTuple_GET_ITEM(failure.ptr(), 0)),
                           nb::handle(PyTuple_GET_ITEM(failure.ptr(), 1)));
            });
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (e.matches(runtime.ResetRemoteException.get())) {
                if (!reset.is_valid()) reset = nb::borrow(e.value());
                continue;
            }
            nb::object reason = to_str(e.value());
            for_each(jobs, [&](nb::handle job) {
                log::error("Could not parse job status status for JobID %s: %s", getattr(job, k_job_id), reason);
            });
        }
    }
    if (reset.is_valid()) {
        PyErr_SetRaisedException(reset.release().ptr());
        throw nb::python_error();
    }

    // A job still unread here could not be read this time (its refresh failed
    // in the remote call): the block waits for it as for a running job, and
    // the next reading tries again.
    nb::list states = new_list();
    for_each(snapshot, [&](nb::handle job) {
        append(states, needs_first_read(job) ? nb::borrow(status("RUNNING")) : getattr(job, k_state));
    });
    nb::object overall = slurm::block_state(states);
    set_status(self, overall);
    return overall;
}

nb::object is_waiting_for_job(nb::handle self) {
    getattr(self, k_parseStatus)();
    nb::object state = getattr(self, k_status);
    if (slurm::is_finished_state(state)) return nb::bool_(false);
    try {
        return nb::bool_(slurm::is_running_state(getattr(self, k_status)));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_AttributeError)) return nb::bool_(false);
        if (e.matches(runtime.ResetRemoteException.get()) || !e.matches(PyExc_Exception)) throw;
        nb::object cause = nb::borrow(e.value());
        log::error("An error occurred while checking if the job is finished for block %s: %s", getattr(self, k_name),
                   cause);
        raise_from(PyExc_Exception, nb::str("An error occurred while checking if the job is finished."), cause);
    }
}

void cancel_all_jobs(nb::handle self) {
    nb::object jobs = getattr(self, k_jobs);
    if (!arg::truth(jobs)) return;
    nb::list ids = new_list();
    // Checked before anything runs: "--me" among them would have scancel
    // cancel every job of the user.
    for_each(jobs, [&](nb::handle job) {
        nb::object id = getattr(job, k_job_id);
        if (!slurm::is_job_id(id)) raise(PyExc_ValueError, slurm::invalid_job_id_message("job ID", id));
        append(ids, slurm::shell_word(id));
    });
    nb::object joined = nb::steal(PyUnicode_Join(nb::str(",").ptr(), ids.ptr()));
    if (!joined.is_valid()) throw nb::python_error();
    getattr(getattr(self, k_remote), k_command)((Text() << "scancel " << joined).str(), nb::arg("timeout") = 20);
}

nb::dict slurm_minimal_encode(nb::handle self) {
    nb::dict d = block_minimal_encode(self);
    nb::list stored = new_list();
    for_each(getattr(self, k_jobs), [&](nb::handle job) { append(stored, getattr(job, k_toDict)()); });
    // The flow keeps the jobs so that a restarted host goes on waiting for them.
    if (PyDict_SetItem(d.ptr(), k_status.ptr(), to_str(getattr(self, k_status)).ptr()) < 0) throw nb::python_error();
    if (PyDict_SetItem(d.ptr(), k_jobs.ptr(), stored.ptr()) < 0) throw nb::python_error();
    if (PyDict_SetItem(d.ptr(), k_executeSecondAction.ptr(), getattr(self, k_executeSecondAction_attr).ptr()) < 0)
        throw nb::python_error();
    return d;
}

nb::object stored_job(nb::handle entry) {
    nb::object kwargs;
    if (PyDict_CheckExact(entry.ptr())) {
        kwargs = nb::borrow(entry);
    } else {
        if (!PyObject_HasAttr(entry.ptr(), k_keys.ptr())) {
            message::raise_not_a_mapping("SlurmJob", entry);
        }
        kwargs = nb::steal(PyDict_New());
        if (!kwargs.is_valid() || PyDict_Merge(kwargs.ptr(), entry.ptr(), 1) < 0) throw nb::python_error();
    }
    PyObject *job = PyObject_Call(classes.SlurmJob.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!job) throw nb::python_error();
    return nb::steal(job);
}

void slurm_parse_internal(nb::handle self, nb::handle blockJSON) {
    arg::exact_dict("blockJSON", blockJSON);
    block_parse_internal(self, blockJSON);
    nb::object text = mapping_get(blockJSON, k_status, nb::str("IDLE"));
    nb::object saved = mapping_get(blockJSON, k_jobs, Py_None);
    if (arg::truth(saved)) {
        nb::list jobs = new_list();
        for_each(saved, [&](nb::handle entry) {
            nb::object job = stored_job(entry);
            // A flow file is outside input: its IDs reach scancel, scontrol,
            // sacct and squeue later.
            try {
                slurm::check_job_ids(job);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_ValueError)) throw;
                nb::object cause = nb::borrow(e.value());
                raise_from(PyExc_ValueError,
                           (Text() << "Could not restore the Slurm jobs of block '" << getattr(self, k_id)
                                   << "': " << to_str(cause))
                               .str(),
                           cause);
            }
            append(jobs, job);
        });
        setattr(self, k_jobs, jobs);
    }
    set_status(self, slurm::status_of(text));
}

void slurm_clean_run(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::handle base = class_lookup(classes.PluginBlock.get(), k_cleanRun_attr);
    if (!base.is_valid()) raise(PyExc_AttributeError, nb::str("PluginBlock has no _cleanRun"));
    nb::object call_args = nb::steal(PySequence_Concat(nb::make_tuple(self).ptr(), args.ptr()));
    if (!call_args.is_valid()) throw nb::python_error();
    nb::object held = nb::borrow(base);
    nb::object result = nb::steal(PyObject_Call(held.ptr(), call_args.ptr(), kwargs.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    set_status(self, status("IDLE"));
    setattr(self, k_jobs, new_list());
    setattr(self, k_executeSecondAction_attr, Py_False);
}

// ---- PluginRemote.submitJob ---------------------------------------------------

// Adds `jobs` to the block's list (a copy of them when the block has none),
// makes the block PENDING and writes the flow, so that the jobs survive a
// restart of the host.
void record_jobs(nb::handle block, nb::handle jobs) {
    nb::object current = getattr(block, k_jobs);
    if (current.is_none() || !arg::truth(current)) {
        nb::object own = nb::steal(PySequence_List(jobs.ptr()));
        if (!own.is_valid()) throw nb::python_error();
        setattr(block, k_jobs, own);
    } else {
        getattr(current, k_extend)(jobs);
    }
    setattr(block, k_status, status("PENDING"));
    getattr(getattr(block, k_flow), k_write)();
}

nb::object submit_job(nb::handle self, nb::handle script, nb::handle changeDir, nb::handle arguments, nb::handle env) {
    arg::list_or_none("arguments", arguments);
    arg::dict_or_none("env", env);
    nb::object block = getattr(self, k_block);
    if (!is_instance(block, classes.SlurmBlock))
        raise(PyExc_ValueError, nb::str("In order to submit jobs a SlurmBlock instance must be used."));

    bool single = PyUnicode_Check(script.ptr());
    nb::object scripts;
    if (single) {
        scripts = new_list();
        append(scripts, script);
    } else if (script.is_none() || PyList_CheckExact(script.ptr())) {
        scripts = nb::borrow(script);
    } else {
        arg::raise_type("script", "list", script);
    }

    // Every job Slurm has accepted is recorded and the flow written as soon
    // as its line of submissions is read, before the next line is sent and
    // before anything else can fail: a job missing from the flow runs
    // untracked and cannot be cancelled from it.
    nb::list jobs = new_list();
    nb::list others = new_list();  // the other records of job arrays' answers
    slurm::submit_scripts(
        self, scripts, arg::as_bool(changeDir), arguments, env,
        [&](nb::handle accepted) {
            for_each(accepted, [&](nb::handle job) { append(jobs, job); });
            record_jobs(block, accepted);
        },
        others);

    nb::list tasks = new_list();
    try {
        slurm::submit_tasks(self, jobs, others, tasks);
    } catch (nb::python_error &e) {
        if (PyList_GET_SIZE(tasks.ptr()) > 0 && e.matches(PyExc_Exception)) {
            nb::object error = nb::borrow(e.value());
            record_jobs(block, tasks);
            reraise(error);
        }
        throw;
    }
    if (PyList_GET_SIZE(tasks.ptr()) > 0) record_jobs(block, tasks);

    if (single) {
        if (PyList_GET_SIZE(jobs.ptr()) == 0) message::raise_index_out_of_range();
        return getattr(nb::borrow(PyList_GET_ITEM(jobs.ptr(), 0)), k_job_id);
    }
    nb::list ids = new_list();
    for_each(jobs, [&](nb::handle job) { append(ids, getattr(job, k_job_id)); });
    for_each(tasks, [&](nb::handle job) { append(ids, getattr(job, k_job_id)); });
    return ids;
}

const char kDoc[] =
    "The SlurmBlock class is a special type of block that is used to run an action\n"
    "in a remote server. It works as a regular PluginBlock but it has two actions,\n"
    "one before the job is submitted and one after the job is completed.";

}  // namespace

void register_slurm_block(nb::module_ &m) {

    PyClass cls = define_class(m, "SlurmBlock", cls::doc(kDoc), cls::bases(classes.PluginBlock),
                               cls::Fields()
                                   .field("jobs", m.attr("List")[classes.SlurmJob.get()], own_jobs_descriptor(m))
                                   .field("status", classes.Status, status("IDLE"))
                                   .field("failOnSlurmError", bool_type(), Py_True)
                                   .field("_executeSecondAction", bool_type(), Py_False));
    cls.def("__init__", &slurm_block_init,
            nb::sig("def __init__(self, name: str, description: str, initialAction: Optional[Callable[..., "
                    "Any]], finalAction: Optional[Callable[..., Any]], variables: List[PluginVariable] = [], "
                    "inputs: List[PluginVariable] = [], inputGroups: List[VariableGroup] = [], outputs: "
                    "List[PluginVariable] = [], id: Optional[str] = None, failOnSlurmError: bool = True, "
                    "externalURL: Optional[str] = None, category: Optional[str] = None, color: Optional[str] "
                    "= None) -> None"),
            "Create a Slurm block.\n\n"
            ":param name: display name of the block.\n"
            ":param description: description of the block.\n"
            ":param initialAction: the action of the block before the job is submitted; it submits with "
            "block.remote.submitJob.\n"
            ":param finalAction: the action of the block after the job is completed.\n"
            ":param variables: the block's settings; each is copied.\n"
            ":param inputs: the block's inputs; each is copied.\n"
            ":param inputGroups: input groups, used as given; exclusive with inputs.\n"
            ":param outputs: the block's outputs; each is copied.\n"
            ":param id: ID of the block; the name when omitted.\n"
            ":param failOnSlurmError: whether to fail the block if the Slurm job fails.\n"
            ":param externalURL: link to the block's documentation.\n"
            ":param category: category of the block inside its plugin.\n"
            ":param color: display colour of the block.");
    cls.def("__call__", &slurm_block_call, nb::sig("def __call__(self, *args: Any, **kwargs: Any) -> Dict[str, Any]"),
            "Run the initial action, or the final action when _executeSecondAction is set (which is then "
            "cleared).\n\n:return: the outputs (block.outputs).");
    cls.def("parseStatus", &parse_status, nb::sig("def parseStatus(self, skipCompleted: bool = True) -> Status"),
            "The status of the block as a parsed string: refreshes the unfinished jobs from the cluster (one look "
            "at the queue, then one remote command that reads every job that changed) and derives one state "
            "from theirs.\n\n"
            ":param skipCompleted: do not refresh jobs that have already ended.\n:return: the new status.");
    cls.def_property_readonly("isWaitingForJob", &is_waiting_for_job, nb::sig("def isWaitingForJob(self) -> bool"),
                              "Whether the block is waiting for the job to finish or not: true while its jobs "
                              "are pending or running.");
    cls.def("cancelAllJobs", &cancel_all_jobs, nb::sig("def cancelAllJobs(self) -> None"),
            "Cancels the jobs in the slurm queue.");
    cls.def("_minimalEncode", &slurm_minimal_encode, nb::sig("def _minimalEncode(self) -> Dict[str, Any]"),
            "The minimal dictionary of the block with its status, its jobs in stored form and "
            "executeSecondAction.\n\n:return: a new dictionary.");
    cls.def("_parseInternalVariables", &slurm_parse_internal,
            nb::sig("def _parseInternalVariables(self, blockJSON: Dict[str, Any]) -> None"),
            "Updates the block with the internal variables, then its status and saved jobs.\n\n"
            ":param blockJSON: the block's saved entry from a flow file.");
    cls.def("_cleanRun", &slurm_clean_run, nb::sig("def _cleanRun(self, *args: Any, **kwargs: Any) -> None"),
            "Reset the run state (arguments as for PluginBlock._cleanRun), with no jobs and the status IDLE.");
    publish(m, cls, classes.SlurmBlock);

    PyClass(classes.PluginRemote.get(), m)
        .def("submitJob", &submit_job,
             nb::sig("def submitJob(self, script: T, changeDir: bool = True, arguments: Optional[List[str]] = None, "
                     "env: Optional[Dict[str, str]] = None) -> T"),
             "Submit Slurm batch scripts for the block, which must be a SlurmBlock. The jobs join block.jobs, "
             "the block becomes PENDING and the flow is saved.\n\n"
             ":param script: the absolute path of the script, or a list of paths to submit several at once.\n"
             ":param changeDir: change to the folder that contains each script first. Disable it when using the "
             "cd context manager.\n"
             ":param arguments: extra sbatch options, for example [\"--partition=short\", \"--time=01:00:00\", "
             "\"--dependency=afterok:12345\"].\n"
             ":param env: environment variables to set for the job, for example {\"MY_VAR\": \"value\"}.\n"
             ":return: the job ID, or a list of job IDs for a list of scripts (job-array tasks included).");
}

}  // namespace nimbo::plugins
