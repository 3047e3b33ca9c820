// Status: the states of Slurm jobs and of Slurm blocks, the lenient lookup of
// state texts and the three state sets the rest of the system decides by.
#include <nanobind/nanobind.h>

#include <cstring>
#include <string>

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/key_table.h"
#include "common/pyclass.h"
#include "plugins/state.h"
#include "slurm.h"

namespace nimbo::plugins {

namespace slurm {

namespace {

// clang-format off: a table, several names a line
enum Member : int {
    BOOT_FAIL, CANCELLED, CANCELLING, COMPLETED, CONFIGURING, COMPLETING, DEADLINE, FAILED, NODE_FAIL,
    OUT_OF_ME, PENDING, PREEMPTED, RUNNING, RESV_DEL_HOLD, REQUEUE_FED, REQUEUE_HOLD, REQUEUED, RESIZING,
    REVOKED, SIGNALING, SPECIAL_EXIT, STAGE_OUT, STOPPED, SUSPENDED, TIMEOUT, UNKNOWN, IDLE, kMemberCount
};
// clang-format on

const char *const kNames[kMemberCount] = {
    "BOOT_FAIL",   "CANCELLED",    "CANCELLING", "COMPLETED", "CONFIGURING", "COMPLETING", "DEADLINE",
    "FAILED",      "NODE_FAIL",    "OUT_OF_ME",  "PENDING",   "PREEMPTED",   "RUNNING",    "RESV_DEL_HOLD",
    "REQUEUE_FED", "REQUEUE_HOLD", "REQUEUED",   "RESIZING",  "REVOKED",     "SIGNALING",  "SPECIAL_EXIT",
    "STAGE_OUT",   "STOPPED",      "SUSPENDED",  "TIMEOUT",   "UNKNOWN",     "IDLE",
};

const Member kRunning[] = {RUNNING, PENDING, CANCELLING, CONFIGURING, COMPLETING, RESIZING, SIGNALING};
const Member kFailed[] = {FAILED,  CANCELLED, BOOT_FAIL, NODE_FAIL, DEADLINE,    OUT_OF_ME,
                          TIMEOUT, PREEMPTED, REVOKED,   STOPPED,   SPECIAL_EXIT};
const Member kFinished[] = {COMPLETED, IDLE};

static_assert(kMemberCount == kStatusMemberCount);
Ref (&members)[kStatusMemberCount] = state.status_members;

template <size_t N>
nb::list member_list(const Member (&set)[N]) {
    nb::list out = new_list();
    for (Member m : set) append(out, members[m].get());
    return out;
}

template <size_t N>
bool in_set(nb::handle state, const Member (&set)[N]) {
    for (Member m : set)
        if (state.ptr() == members[m].ptr()) return true;
    // A state set by hand to something other than a member still compares
    // the way list membership does.
    for (Member m : set)
        if (equals(members[m], state)) return true;
    return false;
}

bool is_upper_ascii(Py_UCS4 c) { return c >= 'A' && c <= 'Z'; }

// The member whose name, without its underscores, is `letters`.  Slurm's own
// spelling of the out-of-memory state maps to the member cut to fit the
// accounting column.
int member_by_letters(const std::string &letters) {
    if (letters.empty()) return -1;
    if (letters == "OUTOFMEMORY") return OUT_OF_ME;
    for (int i = 0; i < kMemberCount; ++i) {
        std::string bare;
        for (const char *c = kNames[i]; *c; ++c)
            if (*c != '_') bare += *c;
        if (bare == letters) return i;
    }
    return -1;
}

// Status._missing_: state texts as Slurm's tools print them.
//   " COMPLETED "  (sacct pads its columns)
//   "CANCELLED+"   (sacct cuts what does not fit its column)
//   "CANCELLED by 1000", "OUT_OF_MEMORY", "running\n"
// The first word decides, letters only; failing that, every run of letters
// of the whole text joined.  Anything else is UNKNOWN.  The member is
// returned directly, never through another lookup.
nb::object lenient_lookup(nb::handle, nb::handle value) {
    arg::exact_str("value", value);
    nb::object upper = getattr(value, k_upper)();
    Py_ssize_t length = PyUnicode_GET_LENGTH(upper.ptr());
    int kind = PyUnicode_KIND(upper.ptr());
    const void *data = PyUnicode_DATA(upper.ptr());

    Py_ssize_t i = 0;
    while (i < length && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
    std::string first_word;
    for (; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISSPACE(c)) break;
        if (is_upper_ascii(c)) first_word += (char) c;
    }
    int found = member_by_letters(first_word);
    if (found < 0) {
        std::string all_letters;
        for (Py_ssize_t j = 0; j < length; ++j) {
            Py_UCS4 c = PyUnicode_READ(kind, data, j);
            if (is_upper_ascii(c)) all_letters += (char) c;
        }
        found = member_by_letters(all_letters);
    }
    return nb::borrow(members[found < 0 ? UNKNOWN : found].get());
}

}  // namespace

nb::handle status(const char *member_name) {
    for (int i = 0; i < kMemberCount; ++i)
        if (std::strcmp(kNames[i], member_name) == 0) return members[i].get();
    PyErr_Format(PyExc_AttributeError, "Status has no member %s", member_name);
    throw nb::python_error();
}

nb::object status_of(nb::handle value) {
    for (int i = 0; i < kMemberCount; ++i)
        if (value.ptr() == members[i].ptr()) return nb::borrow(value);
    PyObject *r = PyObject_CallOneArg(classes.Status.ptr(), value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool is_running_state(nb::handle state) { return in_set(state, kRunning); }
bool is_failed_state(nb::handle state) { return in_set(state, kFailed); }
bool is_finished_state(nb::handle state) { return in_set(state, kFinished); }

nb::object block_state(nb::handle states) {
    bool all_pending = true, any_running = false, any_failed = false, all_finished = true;
    Py_ssize_t n = PyList_GET_SIZE(states.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object state = nb::borrow(PyList_GET_ITEM(states.ptr(), i));
        bool pending = equals(state, members[PENDING]);
        all_pending = all_pending && pending;
        any_running = any_running || is_running_state(state);
        any_failed = any_failed || is_failed_state(state);
        all_finished = all_finished && is_finished_state(state);
    }
    Member result = all_pending    ? PENDING
                    : any_running  ? RUNNING
                    : any_failed   ? FAILED
                    : all_finished ? COMPLETED
                                   : UNKNOWN;
    return nb::borrow(members[result].get());
}

}  // namespace slurm

void register_status(nb::module_ &m) {
    using namespace slurm;
    nb::list items;
    for (const char *name : kNames) items.append(nb::make_tuple(name, name));
    nb::object cls = m.attr("Enum")("Status", items, nb::arg("module") = m.attr("__name__"),
                                    nb::arg("qualname") = "Status");
    cls.attr("__doc__") = nb::str("The status of the block.");
    for (int i = 0; i < kMemberCount; ++i) members[i].set(cls.attr(kNames[i]));

    PyClass builder(cls);
    builder.def(
        "__str__", [](nb::handle self) { return getattr(self, k_sunder_value); }, nb::sig("def __str__(self) -> str"),
        "The member's value, which is its name.");
    builder.def_classmethod("_missing_", &lenient_lookup, nb::sig("def _missing_(cls, value: object) -> Status"),
                            "Lenient lookup of a state text as Slurm's tools print it: case, padding, a "
                            "cut-off mark and trailing words do not matter. Unrecognised text is UNKNOWN.\n\n"
                            ":param value: the state text.\n:return: the member.");
    builder.def_static(
        "RUNNING_STATUSES", []() { return member_list(kRunning); }, nb::sig("def RUNNING_STATUSES() -> List[Status]"),
        "The states of a job that has not ended: a new list.");
    builder.def_static(
        "FAILED_STATUSES", []() { return member_list(kFailed); }, nb::sig("def FAILED_STATUSES() -> List[Status]"),
        "The states of a job that ended without success: a new list.");
    builder.def_static(
        "FINISHED_STATUSES", []() { return member_list(kFinished); },
        nb::sig("def FINISHED_STATUSES() -> List[Status]"),
        "The states of a job that ended successfully, and of a block that has not run: a new list.");

    publish(m, cls, classes.Status);
}

}  // namespace nimbo::plugins
