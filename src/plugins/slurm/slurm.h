#include "common/key_table.h"
// Slurm support: what the Slurm files share.
//
// status.cpp    Status, the lenient state lookup and the three state sets
// scontrol.cpp  reading `scontrol show jobid -d --oneline` answers; shell words
// job.cpp       the SlurmJob record, its validators and the state queries
// job_remote.cpp  submission, cancellation and refresh of SlurmJob records
// slurm_block.cpp  SlurmBlock and PluginRemote.submitJob (PluginRemote itself
//               is every block's remote: plugins/remote/remote.cpp)
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <vector>

namespace nimbo::plugins::slurm {

namespace nb = nanobind;

// ---- Status (status.cpp) ---------------------------------------------------

// Status member by name ("RUNNING", "IDLE", ...).
nb::handle status(const char *member_name);
// `Status(value)`: exact value first, then the lenient lookup.
nb::object status_of(nb::handle value);
bool is_running_state(nb::handle state);
bool is_failed_state(nb::handle state);
bool is_finished_state(nb::handle state);
// The state of a block from the states of its jobs (a list): every one
// PENDING gives PENDING; else any running gives RUNNING; else any failed gives
// FAILED; else all finished gives COMPLETED; else UNKNOWN.
nb::object block_state(nb::handle states);

// ---- scontrol answers and shell words (scontrol.cpp) -----------------------

// The key/value pairs of one job from `scontrol show jobid -d --oneline`
// text, as a new dict, for the keys that are aliases of the record's fields
// (the record ignores every other key).  With several jobs the one whose JobId equals
// `wanted` is taken (when given and found), else the first.  Text without a
// line that starts with "JobId=" gives the pairs of every line merged, each
// key taken the first time, so a record built from it fails on its missing
// fields.  Text in a job's name, command, paths or comment never gives a
// field (see scontrol.cpp).
nb::dict scontrol_pairs(nb::handle text, nb::handle wanted = nb::handle());
// The pairs of every job of the answer, in order, one dict each (a job
// array's answer: the pending rest and each task started).  Text without a
// record gives one dict of every pair read.
nb::list scontrol_records(nb::handle text);

// `text` as one shell word: unchanged when it holds only characters that the
// shell takes literally, otherwise in single quotes.
nb::object shell_word(nb::handle text);

// Job IDs as Slurm writes them, the only ones that may reach a command line:
// digits, optionally "_" and a task index or a bracketed task range
// ("12", "12_3", "12_[1-5,7]").  Anything else (an ID such as "--me" that
// scancel would take as an option) is refused where IDs are read.
bool is_job_id(nb::handle text);
// An array's own ID: digits only.
bool is_array_job_id(nb::handle text);
// The task part of an array record: an index or a range expression as
// scontrol prints it ("3", "0-3%2", "1,3,5", "0-6:3").
bool is_array_task_id(nb::handle text);
// "Invalid Slurm <what> '<value>'" for the ValueError of a refused ID.
nb::object invalid_job_id_message(const char *what, nb::handle value);
// Raises ValueError when a record's job ID, array ID or task ID is not of
// Slurm's form (None passes for the two array fields).
void check_job_ids(nb::handle job);

// A path as one shell word, with a leading "~" or "~user" left unquoted so
// that the remote shell still expands it to the home folder ("~/My Jobs"
// becomes ~/'My Jobs').  A path that starts with "-" gets "./" in front, so
// that no command takes it for an option.
nb::object shell_path(nb::handle path);

// `scontrol show jobid <jid> -d --oneline`.
nb::object scontrol_command(nb::handle jid);

// ---- SlurmJob (job.cpp, job_remote.cpp) ------------------------------------

// A SlurmJob from an scontrol answer (see scontrol_pairs).
nb::object job_from_scontrol(nb::handle text, nb::handle wanted = nb::handle());
// A SlurmJob from pairs read by scontrol_pairs or scontrol_records, its IDs checked.
nb::object job_from_pairs(nb::handle data);
// The ID that names a record in Slurm's answers: ARRAY_INDEX for a task of
// a job array, the job ID otherwise.
nb::object job_query_id(nb::handle job);
// SlurmJob.getSacctStatus.
nb::object sacct_status(nb::handle remote, nb::handle jobID);
// Its two log lines: accounting did not answer (the queue is asked next),
// and the queue did not answer either (the job is taken as COMPLETED).
void log_accounting_failed(nb::handle jobID, nb::handle reason);
void log_queue_failed(nb::handle jobID, nb::handle reason);
// One state for a state column of sacct or squeue (several lines for a job
// array): the same state on every line is that state, a mix is decided as
// for a block.
nb::object accounting_state(nb::handle output);
// SlurmJob._submitJob.
nb::object submit_jobs(nb::handle remote, nb::handle scripts, nb::handle changeDir, nb::handle arguments,
                       nb::handle env);
// Its two steps.  submit_scripts sends the scripts in lines of bounded
// length, in order, and hands the records of the jobs Slurm accepted from
// each line to `accepted` (a list of them, in script order) before the next
// line is sent; it raises the submission error once the jobs accepted from
// the failing line are handed on.  A job array answers with a record for
// each of its tasks that started before the answer, besides the pending
// rest: the array's own record is the job's, every other one goes to
// `others`.  submit_tasks appends one record per task of every job array
// among `jobs` to `found`, in index order: the tasks of every record of the
// array among `jobs` and `others`, a task that has its record already taking
// it, the others asked for in bounded batches; the records of the batches
// read before a failure stay in `found`.
using Accepted = std::function<void(nb::handle records)>;
void submit_scripts(nb::handle remote, nb::handle scripts, nb::handle changeDir, nb::handle arguments, nb::handle env,
                    const Accepted &accepted, nb::handle others);
void submit_tasks(nb::handle remote, nb::handle jobs, nb::handle others, nb::handle found);
// True when `e` is the host's CommandFailed (Server.RemotesManager).
bool is_command_failed(nb::python_error &e);
// `value` when it is text; TypeError "Expected str, got <type>" otherwise.
nb::object text_result(nb::handle value);
// `remote.command(line)`, the one argument alone.
nb::object command_of(nb::handle remote, nb::handle line);
// The SEPARATOR of this process.
nb::handle separator();

// Refreshing many jobs as updateLogs refreshes one, with one remote command
// for all of them.  refresh_batches cuts `jobs` into the groups that each
// fit one command line; a job whose ID is not of Slurm's form is left out
// and marked as updateLogs marks it.  refresh_batch (a Python callable taking
// the remote and a list of jobs) reads one group and returns the jobs whose
// reading failed as (job ID, reason) pairs, their records untouched; a
// failure of the command itself propagates and touches no record.
std::vector<std::vector<nb::object>> refresh_batches(const std::vector<nb::object> &jobs);
nb::object refresh_batch_function();

void define_job_remote_methods(nb::handle cls);

}  // namespace nimbo::plugins::slurm
