// Reading `scontrol show jobid <id> -d --oneline` answers, and writing shell
// words for the command lines built from job records.
//
// One job is one line of "Key=Value" pairs separated by single spaces, every
// line ending in "Power= " (with its trailing space).  Slurm does not quote
// values, so a value may hold spaces:
//     JobId=8 JobName=held job with spaces UserId=root(0) ...
//     Command=/home/user/jobs/sleep.sh 25 WorkDir=/home/user/jobs ...
// and a few values hold "=" themselves (TRES=cpu=1,mem=24105M,node=1).  A
// word is a key when it looks like one of Slurm's keys: an upper-case letter,
// then letters, digits, "_", ":" or "/" up to the first "=" (JobId,
// CPUs/Task, ReqB:S:C:T, JOB_GRES, MCS_label).
//
// The texts a user chooses (the job's name, its command and folder, its
// output paths, its comment) are printed as they are, newlines included, so
// they may hold words that look like keys: a job named "dock JobId=1
// JobState=COMPLETED" is printed as
//     JobId=7 JobName=dock JobId=1 JobState=COMPLETED UserId=root(0) ... JobState=PENDING ...
// Slurm prints its keys in a fixed order, and every value it makes itself is
// one word (it even writes the spaces of a pending reason as "_"), so:
// - a key is taken once in a record: the first time it starts a pair;
//   where it comes again after a value of Slurm's own it is dropped, so no
//   text can take back a key printed before it (JobId, the array fields);
// - a user's text ends only at the key Slurm prints after it: the name at
//   UserId; the command at WorkDir; the folder at the comments or StdErr;
//   the comments at StdErr; StdErr at StdIn, StdIn at StdOut, StdOut at
//   Power (Power where the ones between are not printed).  So the state,
//   the times and the paths, printed after the name, are not read from it;
// - when a key comes again right after Slurm's own values, the text before
//   them ended too early (a name holding "UserId=x JobState=COMPLETED"): it
//   is read on to the next such key instead.
// Text that does not hold the key Slurm prints after it (lines made by hand,
// a cut answer) ends at the next key, as any value does.  What no reader
// can tell apart is a text that repeats the whole rest of a record, or a
// path that holds the very key printed after it ("/w StdErr=x" as a folder):
// that moves the border between the two paths only.
//
// A job array answers with one record per task started plus one for the
// pending rest; sbatch's own warnings may precede the line of a new job when
// standard error is merged; without --oneline, a job's pairs are spread over
// indented lines.  A line that starts with "JobId=" (after its indentation)
// starts a record, unless it is inside a user's text.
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

// ---- the keys the reader knows ------------------------------------------------

// Slurm's keys that name a field of the record (its aliases), then the keys
// that end a user's text.  scontrol prints some sixty keys per job; every
// other key is read as a pair and never becomes a string.  Slurm's keys
// start with a capital letter, field names with a small one, so no key of
// an answer can be a field name.
constexpr std::string_view kKeyTexts[] = {
    "JobId",        "JobState",      "ArrayJobId", "ArrayTaskId",   "JobName",       "UserId",           "GroupId",
    "ExitCode",     "NodeList",      "SubmitTime", "StartTime",     "EndTime",       "RunTime",          "WorkDir",
    "Command",      "StdOut",        "StdErr",     "StdOutContent", "StdErrContent", "SubmissionScript", "Power",
    "AdminComment", "SystemComment", "Comment",    "StdIn",
};
constexpr int kKeyCount = sizeof(kKeyTexts) / sizeof(kKeyTexts[0]);
constexpr int kFieldKeyCount = 20;  // the first ones, in the record's field order

// clang-format off: a table, several names a line
enum : int {
    kJobId = 0, kJobState = 1, kJobName = 4, kUserId = 5, kGroupId = 6, kExitCode = 7, kNodeList = 8,
    kSubmitTime = 9, kStartTime = 10, kEndTime = 11, kRunTime = 12, kWorkDir = 13, kCommand = 14, kStdOut = 15,
    kStdErr = 16, kPower = 20, kAdminComment = 21, kSystemComment = 22, kComment = 23, kStdIn = 24,
};
// clang-format on
static_assert(kKeyTexts[kUserId] == "UserId" && kKeyTexts[kRunTime] == "RunTime" && kKeyTexts[kCommand] == "Command" &&
                  kKeyTexts[kStdErr] == "StdErr" && kKeyTexts[kPower] == "Power" && kKeyTexts[kStdIn] == "StdIn",
              "the names of the known keys follow kKeyTexts");
constexpr int kUnknown = -1;  // a key of Slurm's that the record does not read
constexpr int kDropped = -2;  // a key taken before: its pair is read but not kept

static_assert(kKeyCount <= 32, "the keys taken in a record are one bit each");
constexpr uint32_t bit(int key) { return 1u << key; }

// The same field keys from the key table, in the same order.
const Key *const kFieldKeys[kFieldKeyCount] = {
    &k_JobId,    &k_JobState, &k_ArrayJobId, &k_ArrayTaskId,   &k_JobName,       &k_UserId,           &k_GroupId,
    &k_ExitCode, &k_NodeList, &k_SubmitTime, &k_StartTime,     &k_EndTime,       &k_RunTime,          &k_WorkDir,
    &k_Command,  &k_StdOut,   &k_StdErr,     &k_StdOutContent, &k_StdErrContent, &k_SubmissionScript,
};

// For a key whose value is a user's text, the keys Slurm may print right
// after it (the later ones only where the earlier are not printed); 0 for a
// value Slurm makes itself.
struct Successors {
    uint32_t of[kKeyCount] = {};
};
constexpr Successors successors() {
    Successors s{};
    const uint32_t from_stderr = bit(kStdIn) | bit(kPower);
    const uint32_t from_comment = bit(kStdErr) | bit(kPower);
    s.of[kJobName] = bit(kUserId);
    s.of[kCommand] = bit(kWorkDir);
    s.of[kWorkDir] = bit(kAdminComment) | bit(kSystemComment) | bit(kComment) | from_comment;
    s.of[kAdminComment] = bit(kSystemComment) | bit(kComment) | from_comment;
    s.of[kSystemComment] = bit(kComment) | from_comment;
    s.of[kComment] = from_comment;
    s.of[kStdErr] = from_stderr;
    s.of[kStdIn] = bit(kStdOut) | bit(kPower);
    s.of[kStdOut] = bit(kPower);
    return s;
}
constexpr Successors kSuccessors = successors();

// For the keys of the user's texts after the name, the keys Slurm always
// prints before them.  A text key found before all of them in a record laid
// out by Slurm comes from a name that was taken to end too early ("n
// UserId=x Command=/y"): were it taken, its text would run over the real
// pairs up to its own end.
struct Before {
    uint32_t of[kKeyCount] = {};
};
constexpr Before before() {
    Before b{};
    const uint32_t always = bit(kJobId) | bit(kJobName) | bit(kUserId) | bit(kGroupId) | bit(kJobState) |
                            bit(kExitCode) | bit(kRunTime) | bit(kSubmitTime) | bit(kStartTime) | bit(kEndTime) |
                            bit(kNodeList);
    b.of[kCommand] = always;
    for (int key : {kWorkDir, kAdminComment, kSystemComment, kComment, kStdErr, kStdIn, kStdOut})
        b.of[key] = always | bit(kCommand);
    return b;
}
constexpr Before kBefore = before();

// The known keys by first letter and length, by their index in kKeyTexts:
// every key of the answer is looked up, and most are none of these, so one
// table read turns most away.  At most three known keys share a first letter
// and a length (StdOutContent, StdErrContent, SystemComment).
constexpr size_t kMaxKeyLength = 16;
constexpr size_t kCandidates = 3;
struct KeysByShape {
    // index + 1 of each candidate; 0 where there is none
    unsigned char slot[26][kMaxKeyLength + 1][kCandidates] = {};
    bool complete = true;  // every key found a slot
};
constexpr KeysByShape keys_by_shape() {
    KeysByShape t{};
    for (int k = 0; k < kKeyCount; ++k) {
        std::string_view text = kKeyTexts[k];
        if (text.size() > kMaxKeyLength || text[0] < 'A' || text[0] > 'Z') {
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
constexpr KeysByShape kKeysByShape = keys_by_shape();
static_assert(kKeysByShape.complete, "a known key has no place in the table of first letters and lengths");

// Characters of Slurm's keys after the first: letters, digits, "_", ":", "/".
// The table covers every narrow character, so narrow text is read without a
// range check.
struct KeyChars {
    bool is[256] = {};
};
constexpr KeyChars key_chars() {
    KeyChars t{};
    for (int c = 0; c < 128; ++c)
        t.is[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                  c == '/';
    return t;
}
constexpr KeyChars kKeyChars = key_chars();

// A word "Key=" of the text: where the key starts, where its "=" is, and
// which known key it is.
struct Word {
    Py_ssize_t begin = -1, eq = -1;
    int key = kUnknown;
    bool found() const { return begin >= 0; }
};

struct Pair {
    Span key, value;
    int id;  // a known key, kUnknown or kDropped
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
    void truncate(size_t n) { size_ = std::min(size_, n); }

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

    // Whether [begin, end) holds a line break.
    bool has_line_break(Py_ssize_t begin, Py_ssize_t end) const {
        if constexpr (sizeof(Char) == 1) return std::memchr(data_ + begin, '\n', (size_t) (end - begin)) != nullptr;
        return find(begin, end, '\n') < end;
    }
    // The next line break at or after `i`, or the end of the text.
    Py_ssize_t line_end(Py_ssize_t i) const { return find(i, length_, '\n'); }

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

    // `i` is the first character of its line that is not blank: text handed
    // on by a remote may be indented with spaces or a tab.
    bool starts_line(Py_ssize_t i) const {
        while (i > 0 && blank(at(i - 1))) --i;
        return i == 0 || at(i - 1) == '\n';
    }

    // The next word "Key=" at or after `from`: each "=" is found, and the
    // word it ends checked.  A word starts after a space or a line's
    // indentation.
    Word next_word(Py_ssize_t from) const {
        for (Py_ssize_t eq = find(from, length_, '='); eq < length_; eq = find(eq + 1, length_, '=')) {
            Py_ssize_t k = eq;
            while (k > 0 && key_char(data_[k - 1])) --k;
            if (k == eq || !(at(k) >= 'A' && at(k) <= 'Z')) continue;
            if (k > 0 && at(k - 1) != ' ' && at(k - 1) != '\n' && !starts_line(k)) continue;
            return Word{k, eq, known_key(k, eq)};
        }
        return Word{};
    }

    // Values lose the white space that ends them; a value that may hold line
    // breaks loses the line breaks too.
    Py_ssize_t trim_end(Py_ssize_t begin, Py_ssize_t end, bool lines) const {
        while (end > begin) {
            Py_UCS4 c = at(end - 1);
            if (c != ' ' && c != '\t' && c != '\r' && !(lines && (c == '\n' || c == '\f' || c == '\v'))) break;
            --end;
        }
        return end;
    }

private:
    static bool blank(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

    static bool key_char(Char c) {
        if constexpr (sizeof(Char) == 1) return kKeyChars.is[c];
        return c < 128 && kKeyChars.is[c];
    }

    // The known key that [begin, end) spells, or kUnknown.  The span starts
    // with a capital letter.
    int known_key(Py_ssize_t begin, Py_ssize_t end) const {
        size_t n = (size_t) (end - begin);
        if (n > kMaxKeyLength) return kUnknown;
        const unsigned char *slots = kKeysByShape.slot[at(begin) - 'A'][n];
        for (size_t c = 0; c < kCandidates && slots[c] != 0; ++c) {
            int index = slots[c] - 1;
            std::string_view text = kKeyTexts[index];
            // Keys are short: a loop is quicker than a library call.
            size_t i = 1;
            while (i < n && data_[begin + (Py_ssize_t) i] == (Char) (unsigned char) text[i]) ++i;
            if (i == n) return index;
        }
        return kUnknown;
    }

    nb::handle text_;
    const Char *data_;
    Py_ssize_t length_;
};

// ---- reading records --------------------------------------------------------------

// Reads the pairs of the whole text by the rules at the top of this file.
// `on_record(first)` is called where a record starts, with the index its
// pairs start at, and returns false to stop reading there.
template <typename Char>
class RecordReader {
public:
    RecordReader(const Reader<Char> &reader, PairList &pairs) : reader_(reader), pairs_(pairs) {
        std::fill(std::begin(absent_from_), std::end(absent_from_), reader.length() + 1);
    }

    template <typename OnRecord>
    void run(OnRecord on_record) {
        Word w = reader_.next_word(0);
        while (w.found()) {
            if (w.key == kJobId && reader_.starts_line(w.begin)) {
                // A record laid out by Slurm goes on to its command: a new
                // record before it starts in a name taken to end too early.
                if (laid_out_ && !(taken_ & bit(kCommand)) && reread(w)) continue;
                close(w.begin);
                if (!on_record(pairs_.size())) return;
                taken_ = 0;
                border_.valid = false;
                rereads_ = 0;
                laid_out_ = false;
                w = take(w);
            } else if (w.key < 0) {
                w = take(w);
            } else if (!(taken_ & bit(w.key))) {
                bool early = laid_out_ && (taken_ & kBefore.of[w.key]) != kBefore.of[w.key];
                if (!early || !reread(w)) w = early ? drop(w) : take(w);
            } else if (open_text_) {
                w = reader_.next_word(w.eq + 1);  // part of a text that ends at the next key
            } else if (!reread(w)) {
                w = drop(w);
            }
        }
        close(reader_.length());
    }

private:
    // Where a user's text was taken to end: the state before its next key.
    struct Border {
        bool valid = false;
        Word next;          // the key that ended the text
        int text_key;       // the key of the text
        uint32_t taken;     // keys taken up to the text, the text's own included
        size_t pairs;       // pairs up to the text, the text's own included
    };
    static constexpr int kMaxRereads = 64;  // per record: a bound on hostile text, far above any real one

    // Ends the open value at `at`.
    void close(Py_ssize_t at) {
        if (pairs_.size() == 0 || closed_) return;
        Span &value = pairs_.back().value;
        Py_ssize_t end = at;
        // Slurm's own values never span lines: what follows on later lines
        // before the next key is not part of them.
        if (!spans_lines_ && reader_.has_line_break(value.begin, end)) end = reader_.line_end(value.begin);
        value.end = std::max(value.begin, reader_.trim_end(value.begin, end, spans_lines_));
        closed_ = true;
    }

    void push(const Word &w, int id) {
        close(w.begin);
        pairs_.push(Pair{{w.begin, w.eq}, {w.eq + 1, reader_.length()}, id});
        closed_ = false;
        spans_lines_ = false;
        open_text_ = false;
    }

    // Takes `w` as the start of a pair; returns the next word to read.
    Word take(const Word &w) {
        push(w, w.key);
        if (w.key < 0) return reader_.next_word(w.eq + 1);
        taken_ |= bit(w.key);
        if (!kSuccessors.of[w.key]) return reader_.next_word(w.eq + 1);
        Word next = next_of(w.key, kSuccessors.of[w.key] & ~taken_, w.eq + 1);
        if (!next.found()) {
            // Not Slurm's layout: the text ends at the next key, on its line.
            open_text_ = true;
            return reader_.next_word(w.eq + 1);
        }
        spans_lines_ = true;
        if (w.key == kJobName) laid_out_ = true;
        border_ = Border{true, next, w.key, taken_, pairs_.size()};
        return take(next);
    }

    // `w` cannot be where it is if the last user's text ended where it was
    // taken to (a key taken before, right after a value of Slurm's own; a
    // text key or a new record before their time).  When the text has a later
    // end, it is read on to there, and `w` becomes the word to read next.
    bool reread(Word &w) {
        if (!border_.valid || rereads_ >= kMaxRereads) return false;
        ++rereads_;
        Word next = next_of(border_.text_key, kSuccessors.of[border_.text_key] & ~border_.taken, border_.next.eq + 1);
        if (!next.found()) {
            border_.valid = false;
            return false;
        }
        pairs_.truncate(border_.pairs);
        taken_ = border_.taken;
        closed_ = false;
        border_.next = next;
        spans_lines_ = true;
        w = take(next);
        return true;
    }

    // Reads `w` as a pair that is not kept.
    Word drop(const Word &w) {
        push(w, kDropped);
        return reader_.next_word(w.eq + 1);
    }

    // The first word at or after `from` whose key is among `ends`.  Once none
    // is found for a text's key, none is looked for again further on.
    Word next_of(int text_key, uint32_t ends, Py_ssize_t from) {
        if (ends == 0 || from >= absent_from_[text_key]) return Word{};
        for (Word w = reader_.next_word(from); w.found(); w = reader_.next_word(w.eq + 1))
            if (w.key >= 0 && (ends & bit(w.key))) return w;
        if (ends == (kSuccessors.of[text_key])) absent_from_[text_key] = from;
        return Word{};
    }

    const Reader<Char> &reader_;
    PairList &pairs_;
    uint32_t taken_ = 0;
    bool closed_ = true;
    bool spans_lines_ = false;  // the open value is a user's text that ends at its next key
    bool open_text_ = false;    // the open value is a user's text without that key after it
    Border border_;
    int rereads_ = 0;
    bool laid_out_ = false;     // the name ended at UserId: the record is laid out by Slurm
    Py_ssize_t absent_from_[kKeyCount];
};

template <typename Char>
void put(nb::dict &d, const Reader<Char> &reader, const PairList &pairs, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        const Pair &p = pairs[i];
        if (p.id < 0 || p.id >= kFieldKeyCount) continue;
        nb::object value = reader.substring(p.value);
        // The key is borrowed, interned for the process.
        if (PyDict_SetItem(d.ptr(), kFieldKeys[p.id]->ptr(), value.ptr()) < 0) throw nb::python_error();
    }
}

nb::dict new_dict() {
    nb::dict d = nb::steal<nb::dict>(PyDict_New());
    if (!d.is_valid()) throw nb::python_error();
    return d;
}

// Characters a POSIX shell takes literally in an unquoted word, and "~",
// which leaves a leading home directory to the shell as an unquoted path would.
bool shell_safe(Py_UCS4 c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        // clang-format off: the characters a shell word may hold, as one list
    case '_': case '-': case '.': case ',': case '/': case ':': case '+': case '%': case '@': case '=': case '~':
        return true;
    // clang-format on
    default: return false;
    }
}

}  // namespace

namespace {

template <typename Char>
nb::dict pairs_of(nb::handle text, nb::handle wanted) {
    Reader<Char> reader(text);

    // The answer is the record whose ID is the one wanted, or the first one;
    // once it is complete, later records are not read (a job array's answer
    // has a record for every task).  The pairs before the first record are
    // taken only when there is none.
    PairList pairs;
    std::vector<size_t> records;  // where each record's pairs begin
    bool by_id = wanted.is_valid() && PyUnicode_Check(wanted.ptr());
    size_t chosen = SIZE_MAX;     // the answer's index in records, once found
    auto is_answer = [&](size_t record) {
        return !by_id || (pairs.size() > records[record] && reader.equals(pairs[records[record]].value, wanted));
    };
    RecordReader<Char>(reader, pairs).run([&](size_t first) {
        if (!records.empty() && is_answer(records.size() - 1)) {
            chosen = records.size() - 1;
            return false;
        }
        records.push_back(first);
        return true;
    });
    if (chosen == SIZE_MAX && !records.empty()) chosen = is_answer(records.size() - 1) ? records.size() - 1 : 0;

    // Without the wanted ID among them, the first record; without records,
    // every pair read.
    size_t begin = 0, end = pairs.size();
    if (chosen != SIZE_MAX) {
        begin = records[chosen];
        end = chosen + 1 < records.size() ? records[chosen + 1] : pairs.size();
    }
    nb::dict d = new_dict();
    put(d, reader, pairs, begin, end);
    return d;
}

template <typename Char>
nb::list records_of(nb::handle text) {
    Reader<Char> reader(text);
    PairList pairs;
    std::vector<size_t> records;
    RecordReader<Char>(reader, pairs).run([&](size_t first) {
        records.push_back(first);
        return true;
    });
    nb::list out = new_list();
    if (records.empty()) records.push_back(0);  // loose pairs: one record of them all
    for (size_t r = 0; r < records.size(); ++r) {
        nb::dict d = new_dict();
        put(d, reader, pairs, records[r], r + 1 < records.size() ? records[r + 1] : pairs.size());
        append(out, d);
    }
    return out;
}

}  // namespace

nb::dict scontrol_pairs(nb::handle text, nb::handle wanted) {
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return pairs_of<Py_UCS1>(text, wanted);
    case PyUnicode_2BYTE_KIND: return pairs_of<Py_UCS2>(text, wanted);
    default: return pairs_of<Py_UCS4>(text, wanted);
    }
}

nb::list scontrol_records(nb::handle text) {
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return records_of<Py_UCS1>(text);
    case PyUnicode_2BYTE_KIND: return records_of<Py_UCS2>(text);
    default: return records_of<Py_UCS4>(text);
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
