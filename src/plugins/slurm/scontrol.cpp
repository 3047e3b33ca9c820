// Reading `scontrol show jobid <id> -d --oneline` answers, and writing shell
// words for the command lines built from job records.
//
// One job is one line of "Key=Value" pairs separated by single spaces, every
// line ending in "Power= " (with its trailing space).  Slurm does not quote
// values, so a value may hold spaces:
//     JobId=8 JobName=held job with spaces UserId=root(0) ...
//     Command=/home/user/jobs/sleep.sh 25 WorkDir=/home/user/jobs ...
// and a few values hold "=" themselves (TRES=cpu=1,mem=24105M,node=1).  A
// word starts a new pair only when it looks like one of Slurm's keys: an
// upper-case letter, then letters, digits, "_", ":" or "/" up to the first
// "=" (JobId, CPUs/Task, ReqB:S:C:T, JOB_GRES, MCS_label).  Every other word
// continues the value before it.
//
// A job array answers with one line per task still known plus one for the
// pending rest; sbatch's own warnings may precede the line of a new job when
// standard error is merged.  So the text is read line by line and one job
// is chosen.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "slurm.h"

namespace nimbo::plugins::slurm {

namespace {

struct Span {
    Py_ssize_t begin, end;  // code-point offsets, end exclusive
};

struct Pair {
    Span key, value;
};

// The pairs of an answer, in order.  An answer has some sixty pairs per job:
// they fit in the list's own room, and only a longer answer takes memory
// from the heap, doubling it as it grows.
class PairList {
public:
    PairList() = default;
    PairList(const PairList &) = delete;
    PairList &operator=(const PairList &) = delete;

    size_t size() const { return size_; }
    const Pair &operator[](size_t i) const { return items_[i]; }
    Pair &back() { return items_[size_ - 1]; }
    void push(const Pair &p) {
        if (size_ == capacity_) grow();
        items_[size_++] = p;
    }

private:
    void grow() {
        std::unique_ptr<Pair[]> larger(new Pair[capacity_ * 2]);
        std::copy(items_, items_ + size_, larger.get());
        heap_ = std::move(larger);
        items_ = heap_.get();
        capacity_ *= 2;
    }

    static constexpr size_t kInline = 128;
    Pair inline_[kInline];  // left uninitialised: only pushed pairs are read
    std::unique_ptr<Pair[]> heap_;
    Pair *items_ = inline_;
    size_t size_ = 0, capacity_ = kInline;
};

// Characters of Slurm's keys after the first: letters, digits, "_", ":", "/".
// The table covers every narrow character, so narrow text is read without a
// range check.
struct KeyChars {
    bool is[256] = {};
};
constexpr KeyChars key_chars() {
    KeyChars t{};
    for (int c = 0; c < 128; ++c)
        t.is[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '/';
    return t;
}
constexpr KeyChars kKeyChars = key_chars();

// Reads the text through a pointer of its own code-point width, so the scans
// below are plain loops over an array (answers are ASCII in practice).
template <typename Char>
class Reader {
public:
    explicit Reader(nb::handle text)
        : text_(text), data_(static_cast<const Char *>(PyUnicode_DATA(text.ptr()))),
          length_(PyUnicode_GET_LENGTH(text.ptr())) {}

    Py_UCS4 at(Py_ssize_t i) const { return data_[i]; }
    Py_ssize_t length() const { return length_; }

    // The first `c` at or after `i` before `end`, or `end`.  Narrow text is
    // read eight characters at a time: a pair's "=" is a dozen characters or
    // so after the last, too near for a library search to pay for its call.
    Py_ssize_t find(Py_ssize_t i, Py_ssize_t end, char c) const {
        if constexpr (sizeof(Char) == 1) {
            constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
            const uint64_t pattern = ones * (unsigned char) c;
            while (i + 8 <= end) {
                uint64_t word;
                std::memcpy(&word, data_ + i, sizeof word);
                uint64_t x = word ^ pattern;  // a zero byte where `c` is
                if ((x - ones) & ~x & highs) break;
                i += 8;
            }
        }
        while (i < end && data_[i] != (Char) c) ++i;
        return i;
    }

    // The next line break at or after `i`, or the end of the text.
    Py_ssize_t line_end(Py_ssize_t i) const {
        if constexpr (sizeof(Char) == 1) {
            const void *found = std::memchr(data_ + i, '\n', (size_t) (length_ - i));
            return found ? static_cast<const Char *>(found) - data_ : length_;
        } else {
            while (i < length_ && data_[i] != '\n') ++i;
            return i;
        }
    }

    nb::object substring(Span s) const {
        PyObject *r = PyUnicode_Substring(text_.ptr(), s.begin, s.end);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }

    bool equals(Span s, nb::handle other) const {
        Py_ssize_t n = PyUnicode_GET_LENGTH(other.ptr());
        if (s.end - s.begin != n) return false;
        int kind = PyUnicode_KIND(other.ptr());
        const void *data = PyUnicode_DATA(other.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (at(s.begin + i) != PyUnicode_READ(kind, data, i)) return false;
        return true;
    }

    bool equals(Span s, std::string_view ascii) const {
        if (s.end - s.begin != (Py_ssize_t) ascii.size()) return false;
        // Keys are short: a loop is quicker than a library call.
        for (size_t i = 0; i < ascii.size(); ++i)
            if (data_[s.begin + (Py_ssize_t) i] != (Char) (unsigned char) ascii[i]) return false;
        return true;
    }

    // The first character of the line [begin, end) that is not blank: text
    // handed on by a remote may be indented with spaces or a tab.
    Py_ssize_t line_start(Py_ssize_t begin, Py_ssize_t end) const {
        while (begin < end && blank(at(begin))) ++begin;
        return begin;
    }

    // The line [begin, end) starts a record: "JobId=" after its indentation,
    // which add_pairs reads as the line's first pair.
    bool starts_record(Py_ssize_t begin, Py_ssize_t end) const {
        Py_ssize_t k = line_start(begin, end);
        return end - k > 5 && equals(Span{k, k + 5}, "JobId") && at(k + 5) == '=';
    }

    // Appends the pairs of the line [begin, end) to `out`.  A pair starts at
    // a word (after the line's indentation or a space) that is a key up to an
    // "=": each "=" of the line is found, and the word it ends checked.
    void add_pairs(PairList &out, Py_ssize_t begin, Py_ssize_t end) const {
        size_t first = out.size();
        Py_ssize_t words = line_start(begin, end);
        for (Py_ssize_t eq = find(words, end, '='); eq < end; eq = find(eq + 1, end, '=')) {
            Py_ssize_t k = eq;
            while (k > words && key_char(data_[k - 1])) --k;
            if (k == eq || !(at(k) >= 'A' && at(k) <= 'Z') || (k > words && at(k - 1) != ' ')) continue;
            if (out.size() > first) out.back().value.end = trim_end(out.back().value.begin, k);
            out.push(Pair{{k, eq}, {eq + 1, end}});
        }
        if (out.size() > first) out.back().value.end = trim_end(out.back().value.begin, end);
    }

private:
    static bool blank(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

    static bool key_char(Char c) {
        if constexpr (sizeof(Char) == 1) return kKeyChars.is[c];
        return c < 128 && kKeyChars.is[c];
    }

    // Values lose the spaces (and tabs, carriage returns) that end them.
    Py_ssize_t trim_end(Py_ssize_t begin, Py_ssize_t end) const {
        while (end > begin) {
            Py_UCS4 c = at(end - 1);
            if (c != ' ' && c != '\t' && c != '\r') break;
            --end;
        }
        return end;
    }

    nb::handle text_;
    const Char *data_;
    Py_ssize_t length_;
};

// Slurm's keys that name a field of the record (its aliases).  scontrol
// prints some sixty keys per job; the record reads only these, so the others
// never become strings.  Slurm's keys start with a capital letter, field
// names with a small one, so no key of an answer can be a field name.
constexpr std::string_view kFieldKeyTexts[] = {
    "JobId",     "JobState", "ArrayJobId", "ArrayTaskId", "JobName", "UserId",        "GroupId",
    "ExitCode",  "NodeList", "SubmitTime", "StartTime",   "EndTime", "RunTime",       "WorkDir",
    "Command",   "StdOut",   "StdErr",     "StdOutContent", "StdErrContent", "SubmissionScript",
};
constexpr size_t kFieldKeyCount = sizeof(kFieldKeyTexts) / sizeof(kFieldKeyTexts[0]);

// The same keys from the key table, in the same order.
const Key *const kFieldKeys[kFieldKeyCount] = {
    &k_JobId,    &k_JobState, &k_ArrayJobId, &k_ArrayTaskId,   &k_JobName,       &k_UserId,
    &k_GroupId,  &k_ExitCode, &k_NodeList,   &k_SubmitTime,    &k_StartTime,     &k_EndTime,
    &k_RunTime,  &k_WorkDir,  &k_Command,    &k_StdOut,        &k_StdErr,        &k_StdOutContent,
    &k_StdErrContent, &k_SubmissionScript,
};

// The field keys by first letter and length, by their index in the tables
// above: every key of the answer is looked up, and most are none of these,
// so one table read turns most away.  No two field keys share a first letter
// and a length but StdOut/StdErr and StdOutContent/StdErrContent.
constexpr size_t kMaxFieldKeyLength = 16;
constexpr size_t kCandidates = 2;
struct FieldKeysByShape {
    // index + 1 of each candidate; 0 where there is none
    unsigned char slot[26][kMaxFieldKeyLength + 1][kCandidates] = {};
    bool complete = true;  // every key found a slot
};
constexpr FieldKeysByShape field_keys_by_shape() {
    FieldKeysByShape t{};
    for (size_t k = 0; k < kFieldKeyCount; ++k) {
        std::string_view text = kFieldKeyTexts[k];
        if (text.size() > kMaxFieldKeyLength || text[0] < 'A' || text[0] > 'Z') {
            t.complete = false;
            continue;
        }
        unsigned char *slots = t.slot[text[0] - 'A'][text.size()];
        size_t c = 0;
        while (c < kCandidates && slots[c] != 0) ++c;
        if (c == kCandidates) {
            t.complete = false;
            continue;
        }
        slots[c] = (unsigned char) (k + 1);
    }
    return t;
}
constexpr FieldKeysByShape kFieldKeysByShape = field_keys_by_shape();
static_assert(kFieldKeysByShape.complete, "a field key has no place in the table of first letters and lengths");

// The interned field key that the span spells, or null.  Spans are keys as
// add_pairs found them: they start with a capital letter.
template <typename Char>
PyObject *field_key(const Reader<Char> &reader, Span key) {
    size_t n = (size_t) (key.end - key.begin);
    if (n > kMaxFieldKeyLength) return nullptr;
    const unsigned char *slots = kFieldKeysByShape.slot[reader.at(key.begin) - 'A'][n];
    for (size_t c = 0; c < kCandidates && slots[c] != 0; ++c) {
        size_t index = slots[c] - 1u;
        if (reader.equals(key, kFieldKeyTexts[index])) return kFieldKeys[index]->ptr();
    }
    return nullptr;
}

template <typename Char>
void put(nb::dict &d, const Reader<Char> &reader, const PairList &pairs, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        const Pair &p = pairs[i];
        PyObject *key = field_key(reader, p.key);  // borrowed, interned for the process
        if (!key) continue;
        nb::object value = reader.substring(p.value);
        if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw nb::python_error();
    }
}

// Characters a POSIX shell takes literally in an unquoted word, and "~",
// which leaves a leading home directory to the shell as an unquoted path would.
bool shell_safe(Py_UCS4 c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '_': case '-': case '.': case ',': case '/': case ':': case '+': case '%': case '@': case '=': case '~':
        return true;
    default:
        return false;
    }
}

}  // namespace

namespace {

template <typename Char>
nb::dict pairs_of(nb::handle text, nb::handle wanted) {
    Reader<Char> reader(text);

    // Records: a line that starts with "JobId=" (after any indentation)
    // begins one, and the lines after it belong to it until the next such
    // line (scontrol without --oneline indents the rest of a job on lines of
    // their own).  The pairs of every line are kept in order, so a record is
    // the run of pairs from its first line to the next record; the pairs of
    // lines before the first record are taken only when there is none.
    //
    // The answer is the record whose ID is the one wanted, or the first one;
    // once it is complete, the lines of later records are not read (a job
    // array's answer has a line for every task).
    PairList pairs;
    std::vector<size_t> records;  // where each record's pairs begin
    bool by_id = wanted.is_valid() && PyUnicode_Check(wanted.ptr());
    size_t chosen = SIZE_MAX;     // the answer's index in records, once found
    Py_ssize_t start = 0;
    while (start <= reader.length()) {
        Py_ssize_t i = reader.line_end(start);
        bool record = reader.starts_record(start, i);
        if (record && chosen != SIZE_MAX) break;
        size_t first = pairs.size();
        reader.add_pairs(pairs, start, i);
        if (record) {
            records.push_back(first);
            if (chosen == SIZE_MAX && (!by_id || reader.equals(pairs[first].value, wanted)))
                chosen = records.size() - 1;
        }
        start = i + 1;
    }

    // Without the wanted ID among them, the first record; without records,
    // every pair read.
    if (chosen == SIZE_MAX && !records.empty()) chosen = 0;
    size_t begin = 0, end = pairs.size();
    if (chosen != SIZE_MAX) {
        begin = records[chosen];
        end = chosen + 1 < records.size() ? records[chosen + 1] : pairs.size();
    }

    nb::dict d = nb::steal<nb::dict>(PyDict_New());
    if (!d.is_valid()) throw nb::python_error();
    put(d, reader, pairs, begin, end);
    return d;
}

}  // namespace

nb::dict scontrol_pairs(nb::handle text, nb::handle wanted) {
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return pairs_of<Py_UCS1>(text, wanted);
    case PyUnicode_2BYTE_KIND: return pairs_of<Py_UCS2>(text, wanted);
    default: return pairs_of<Py_UCS4>(text, wanted);
    }
}

namespace {

nb::object single_quoted(nb::handle text) {
    PyObject *inner = PyUnicode_Replace(text.ptr(), k_quote.ptr(), k_quote_escaped.ptr(), -1);
    if (!inner) throw nb::python_error();
    nb::object held = nb::steal(inner);
    return (Text() << "'" << held << "'").str();
}

}  // namespace

nb::object shell_word(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    bool safe = n > 0;
    for (Py_ssize_t i = 0; i < n && safe; ++i) safe = shell_safe(PyUnicode_READ(kind, data, i));
    if (safe) return nb::borrow(text);
    return single_quoted(text);
}

nb::object shell_path(nb::handle path) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
    if (n > 0 && PyUnicode_READ_CHAR(path.ptr(), 0) == '-') return (Text() << "./" << shell_word(path)).str();
    if (n == 0 || PyUnicode_READ_CHAR(path.ptr(), 0) != '~') return shell_word(path);
    // The tilde prefix runs up to the first "/"; the shell expands it only
    // when none of it is quoted, and the "/" after it must stay unquoted too.
    Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, n, 1);
    if (slash == -2) throw nb::python_error();
    Py_ssize_t end = slash < 0 ? n : slash;
    for (Py_ssize_t i = 1; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(path.ptr(), i);
        // A user name; "~-" and "~+" would be other folders in some shells.
        bool name_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         (i > 1 && (c == '-' || c == '.'));
        if (!name_char) return single_quoted(path);  // not a home folder: the text as it is
    }
    nb::object prefix = nb::steal(PyUnicode_Substring(path.ptr(), 0, end));
    if (!prefix.is_valid()) throw nb::python_error();
    if (slash < 0 || slash == n - 1) return (Text() << prefix << (slash < 0 ? "" : "/")).str();
    nb::object rest = nb::steal(PyUnicode_Substring(path.ptr(), slash + 1, n));
    if (!rest.is_valid()) throw nb::python_error();
    return (Text() << prefix << "/" << shell_word(rest)).str();
}

namespace {

bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// Code points of `text` in [begin, end) all satisfy `ok`, and there is one.
template <typename Ok>
bool all_of(nb::handle text, Py_ssize_t begin, Py_ssize_t end, Ok ok) {
    if (begin >= end) return false;
    for (Py_ssize_t i = begin; i < end; ++i)
        if (!ok(PyUnicode_READ_CHAR(text.ptr(), i))) return false;
    return true;
}

bool range_char(Py_UCS4 c) { return is_digit(c) || c == ',' || c == '-' || c == ':' || c == '%'; }

bool is_range(nb::handle text, Py_ssize_t begin, Py_ssize_t end) {
    return begin < end && is_digit(PyUnicode_READ_CHAR(text.ptr(), begin)) && all_of(text, begin, end, range_char);
}

}  // namespace

bool is_array_job_id(nb::handle text) {
    return PyUnicode_Check(text.ptr()) && all_of(text, 0, PyUnicode_GET_LENGTH(text.ptr()), is_digit);
}

bool is_array_task_id(nb::handle text) {
    return PyUnicode_Check(text.ptr()) && is_range(text, 0, PyUnicode_GET_LENGTH(text.ptr()));
}

bool is_job_id(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t underscore = PyUnicode_FindChar(text.ptr(), '_', 0, n, 1);
    if (underscore == -2) throw nb::python_error();
    if (underscore < 0) return all_of(text, 0, n, is_digit);
    if (!all_of(text, 0, underscore, is_digit)) return false;
    Py_ssize_t task = underscore + 1;
    if (all_of(text, task, n, is_digit)) return true;
    return n - task >= 3 && PyUnicode_READ_CHAR(text.ptr(), task) == '[' &&
           PyUnicode_READ_CHAR(text.ptr(), n - 1) == ']' && is_range(text, task + 1, n - 1);
}

nb::object invalid_job_id_message(const char *what, nb::handle value) {
    return (Text() << "Invalid Slurm " << what << " " << nb::repr(value)).str();
}

void check_job_ids(nb::handle job) {
    nb::object id = getattr(job, k_job_id);
    if (!is_job_id(id)) raise(PyExc_ValueError, invalid_job_id_message("job ID", id));
    nb::object array = getattr(job, k_array_job_id);
    if (!array.is_none() && !is_array_job_id(array))
        raise(PyExc_ValueError, invalid_job_id_message("array job ID", array));
    nb::object task = getattr(job, k_array_task_id);
    if (!task.is_none() && !is_array_task_id(task))
        raise(PyExc_ValueError, invalid_job_id_message("array task ID", task));
}

nb::object scontrol_command(nb::handle jid) {
    return (Text() << "scontrol show jobid " << jid << " -d --oneline").str();
}

}  // namespace nimbo::plugins::slurm
