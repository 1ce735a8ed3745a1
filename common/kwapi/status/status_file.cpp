/*
 * Keeps a job step's records in one file: single values, growing lists, usage and the whole Status
 * object. Savers turn their argument into record values and pass a change function to change(),
 * which applies it to the file at once or, while a Batch is open, queues it until the outermost
 * Batch closes. Readers flush the queue first, then load the whole file and check a record's type
 * before handing it out. File access runs under RootAccess, and a failed access leaves its reason
 * in why.
 */
#include "kwapi/status/status_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "kwapi/status/usage_codec.h"
#include "records/job/status.h"

namespace {

std::mutex dirMutex;
std::string& dirSetting()
{
    static std::string d = ".";
    return d;
}

int allDigits(const std::string& s)
{
    // Nine digits at most: 999999999 fits an int, so the atoi calls in setName cannot overflow.
    if (s.empty() || s.size() > 9) return 0;
    for (char c : s)
        if (c < '0' || c > '9') return 0;
    return 1;
}

int writeThrough(StatusFile* f, Status& s) { return f->saveStatus(s); }
int readBack(StatusFile* f, Status& s) { return f->restoreStatus(s); }

// Status::state and Status::restoreStatus go through the status file.
struct InstallStatusHooks {
    // The static object declared with this type runs this during start-up, so saving and restoring
    // a Status reaches StatusFile without a call to register it.
    InstallStatusHooks()
    {
        Status::fileHooks.write = writeThrough;
        Status::fileHooks.read = readBack;
    }
} installStatusHooks;

// The status files are root's (the execute directory is root's). A
// process that keeps root as its real id but works under another
// effective one (the starter works as the administrative account) takes
// root back for each access to them, and gives it up again after.
class RootAccess {
public:
    RootAccess() : was(geteuid())
    {
        // was ends as 0 when there is nothing to undo: the process is already effective root, its
        // real id is not root, or seteuid failed. In the last two cases the access goes ahead
        // under the current id.
        if (was == 0 || getuid() != 0 || seteuid(0) != 0) was = 0;
    }
    ~RootAccess()
    {
        // seteuid and the logging may change errno, which the caller may still want from its file
        // access.
        int e = errno;
        if (was != 0 && seteuid(was) != 0)
            dprintfx(D_ALWAYS, 0, "StatusFile: cannot set the effective user id back to %d: %s\n",
                     static_cast<int>(was), strerror(errno));
        errno = e;
    }

private:
    uid_t was;
};

int isCollecting(int code)
{
    return code == StatusFile::USER_VARS || code == StatusFile::PROLOG_ENV ||
           code == StatusFile::VIRTUAL_INTERFACE_NAMES;
}

}  // namespace

const char* const StatusFile::PREFIX = "job_status";

void StatusFile::setDirectory(const char* dir)
{
    std::lock_guard<std::mutex> g(dirMutex);
    dirSetting() = dir && *dir ? dir : ".";
}

const char* StatusFile::directory()
{
    std::lock_guard<std::mutex> g(dirMutex);
    // The setting is written once at configuration; the pointer stays
    // valid until the next setDirectory.
    return dirSetting().c_str();
}

StatusFile::StatusFile(const string& stepId) : file(nullptr, "VXST")
{
    string name;
    name.sprintf("%s/%s.%s", directory(), PREFIX, stepId.chars());
    setName(name.chars());
}

StatusFile::StatusFile(const char* fileName) : file(nullptr, "VXST")
{
    std::string n = fileName ? fileName : "";
    if (n.find('/') == std::string::npos) n = std::string(directory()) + "/" + n;
    setName(n.c_str());
}

StatusFile::~StatusFile() {}

// "<dir>/job_status.<host>.<job>.<step>": the host may hold dots, so the
// two numbers are taken from the right.
void StatusFile::setName(const char* name)
{
    // The path is set before the name is parsed, so a file of another name can still be read and
    // written; just id, host, job, step and nameValid are then left alone.
    full = name;
    file.setPath(name);
    std::string n = name;
    size_t slash = n.rfind('/');
    std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
    std::string pre = std::string(PREFIX) + ".";
    if (base.compare(0, pre.size(), pre) != 0) return;
    std::string sid = base.substr(pre.size());
    size_t d2 = sid.rfind('.');
    if (d2 == std::string::npos || d2 == 0) return;
    size_t d1 = sid.rfind('.', d2 - 1);
    if (d1 == std::string::npos || d1 == 0) return;
    // For "node.a.12.3" d2 is 9 and d1 is 6, which gives host "node.a", job 12 and step 3.
    std::string h = sid.substr(0, d1), j = sid.substr(d1 + 1, d2 - d1 - 1), s = sid.substr(d2 + 1);
    if (!allDigits(j) || !allDigits(s)) return;
    id = sid.c_str();
    host = h.c_str();
    job = atoi(j.c_str());
    step = atoi(s.c_str());
    nameValid = 1;
}

int StatusFile::create()
{
    RecordFile::Records none;
    return create(none);
}

// The exclusive store never replaces a file: one already there keeps its records, recs is not
// written, and the caller learns it from the 1.
int StatusFile::create(const RecordFile::Records& recs)
{
    RootAccess root;
    std::string w;
    int rc = file.store(recs, 1, w);
    if (rc < 0) {
        why = w.c_str();
        dprintfx(D_ALWAYS, 0, "StatusFile: %s\n", w.c_str());
        return FAILED;
    }
    return rc;   // 0 created, 1 already there
}

int StatusFile::change(const Change& c, const char* what)
{
    // In a batch nothing is written yet: OK means queued, and a write error shows up in flush().
    if (batches > 0) {
        held.push_back(c);
        return OK;
    }
    RootAccess root;
    std::string w;
    if (file.update(c, 0, w) != 0) {
        why = w.c_str();
        dprintfx(D_ALWAYS, 0, "StatusFile: %s not saved: %s\n", what, w.c_str());
        return FAILED;
    }
    return OK;
}

// Writes the queued changes in one rewrite of the file, in the order they were made, so a later
// save of a code wins and an append lands after an earlier put.
int StatusFile::flush()
{
    if (held.empty()) return OK;
    std::vector<Change> all;
    all.swap(held);
    // The count is 0 during the call, or change() would queue the combined change again; it is put
    // back so that open Batch objects still pair up.
    int open = batches;
    batches = 0;
    int rc = change([&all](RecordFile::Records& recs) {
        for (const Change& c : all) c(recs);
    }, "records");
    batches = open;
    return rc;
}

StatusFile::Batch::Batch(StatusFile* f) : file(f)
{
    if (file) file->batches++;
}

// The result is lost here; a caller that must know whether the records were written calls close()
// itself.
StatusFile::Batch::~Batch() { close(); }

// Batches nest: with two open, the first close takes the count from 2 to 1 and returns OK with
// nothing written, and the second flushes. Clearing file makes a further close, such as the
// destructor's, do nothing.
int StatusFile::Batch::close()
{
    if (!file) return OK;
    StatusFile* f = file;
    file = nullptr;
    if (--f->batches > 0) return OK;
    return f->flush();
}

int StatusFile::put(int code, const RecordFile::Value& v, int append)
{
    if (code < 0) {
        why = "a negative record code";
        return FAILED;
    }
    std::string label = "record " + std::to_string(code);
    // The change captures copies, since in a batch it runs after this call has returned.
    return change(
        [code, v, append](RecordFile::Records& recs) {
            if (append) {
                // v is a list: its texts go after the record's own.
                RecordFile::Value& slot = recs[(unsigned int)code];
                // A new slot has type 0 and an old one may hold another kind, whose bytes would be
                // misread as list lengths, so the list starts empty.
                if (slot.type != RecordFile::T_LIST) slot = RecordFile::Value();
                slot.type = RecordFile::T_LIST;
                // A list is a run of texts, each after its length, so joining bytes joins lists:
                // "ab" (4 + 2 bytes) and "c" (4 + 1) make 11 bytes.
                slot.bytes += v.bytes;
            } else {
                recs[(unsigned int)code] = v;
            }
        },
        label.c_str());
}

int StatusFile::get(int code, RecordFile::Value& v, int wantType)
{
    if (flush() != OK) return FAILED;
    RootAccess root;
    RecordFile::Records recs;
    std::string w;
    if (code < 0 || file.load(recs, w) != 0) {
        why = code < 0 ? "a negative record code" : w.c_str();
        if (code >= 0) dprintfx(D_ALWAYS, 0, "StatusFile: %s\n", w.c_str());
        return FAILED;
    }
    auto it = recs.find((unsigned int)code);
    // A missing record is not logged and has its own result, so callers can tell it from a file
    // that cannot be read.
    if (it == recs.end()) return NOT_PRESENT;
    v = it->second;
    if (wantType && v.type != wantType) {
        why.sprintf("record %d of %s has another kind", code, full.chars());
        return FAILED;
    }
    return OK;
}

int StatusFile::save(int code, const int* v)
{
    return v ? put(code, RecordFile::intValue(*v), 0) : FAILED;
}

int StatusFile::save(int code, const long long* v)
{
    return v ? put(code, RecordFile::int64Value(*v), 0) : FAILED;
}

int StatusFile::save(int code, const string* v)
{
    if (!v) return FAILED;
    if (!isCollecting(code)) return put(code, RecordFile::textValue(v->chars()), 0);
    // Two saves of "A=1" and "B=2" under a collecting code leave one list of both.
    RecordFile::Value item;
    RecordFile::listAppend(item, v->chars());
    return put(code, item, 1);
}

int StatusFile::save(int code, const SimpleVector<string>* v)
{
    if (!v) return FAILED;
    RecordFile::Value val;
    // Set here because an empty vector never reaches listAppend and must still be stored as an
    // empty list.
    val.type = RecordFile::T_LIST;
    for (int i = 0; i < v->size(); i++) RecordFile::listAppend(val, (*v)[i].chars());
    return put(code, val, 0);
}

int StatusFile::save(int code, const Rusage* v)
{
    if (!v) return FAILED;
    return put(code, usage_value(*v), 0);
}

int StatusFile::save(int code, const _adapter_window* v)
{
    if (!v) return FAILED;
    RecordFile::Value item;
    // Window 3 with lid 7 becomes the text "3 7". Each save adds one text to the record, whatever
    // isCollecting says of the code.
    RecordFile::listAppend(item, std::to_string(v->window) + " " + std::to_string(v->lid));
    return put(code, item, 1);
}

int StatusFile::restore(int code, int* v)
{
    RecordFile::Value val;
    int rc = get(code, val, RecordFile::T_INT);
    // load() accepts a T_INT record only with four bytes and turns them into host order, so the
    // copy stays within the value.
    if (rc == OK && v) memcpy(v, val.bytes.data(), 4);
    return rc;
}

int StatusFile::restore(int code, long long* v)
{
    RecordFile::Value val;
    int rc = get(code, val, RecordFile::T_INT64);
    if (rc == OK && v) memcpy(v, val.bytes.data(), 8);
    return rc;
}

int StatusFile::restore(int code, string* v)
{
    RecordFile::Value val;
    int rc = get(code, val, RecordFile::T_TEXT);
    if (rc == OK && v) *v = val.bytes.c_str();
    return rc;
}

int StatusFile::restore(int code, SimpleVector<string>* v)
{
    RecordFile::Value val;
    // No type is asked for, because a single text is also accepted and read as a list of one.
    int rc = get(code, val, 0);
    if (rc != OK) return rc;
    std::vector<std::string> items;
    if (val.type == RecordFile::T_TEXT) items.push_back(val.bytes);
    else if (val.type != RecordFile::T_LIST || !RecordFile::listItems(val, items)) {
        why.sprintf("record %d of %s is not a list", code, full.chars());
        return FAILED;
    }
    if (v) {
        v->clear();
        for (const std::string& s : items) v->insert(string(s.c_str()));
    }
    return OK;
}

int StatusFile::restore(int code, SimpleVector<_adapter_window>* v)
{
    RecordFile::Value val;
    int rc = get(code, val, RecordFile::T_LIST);
    if (rc != OK) return rc;
    std::vector<std::string> items;
    // Parsed windows gather here, so v is changed only when every text is good.
    std::vector<_adapter_window> got;
    int ok = RecordFile::listItems(val, items);
    for (size_t i = 0; ok && i < items.size(); i++) {
        _adapter_window w;
        char rest;
        // The %c catches leftovers: "3 7" gives 2 conversions and passes, while "3 7x" gives 3 and
        // "3" gives 1, and both fail.
        ok = sscanf(items[i].c_str(), "%d %d%c", &w.window, &w.lid, &rest) == 2;
        got.push_back(w);
    }
    if (!ok) {
        why.sprintf("record %d of %s is not a window list", code, full.chars());
        return FAILED;
    }
    if (v) {
        v->clear();
        for (const _adapter_window& w : got) v->insert(w);
    }
    return OK;
}

int StatusFile::restore(int code, Rusage* v)
{
    RecordFile::Value val;
    int rc = get(code, val, RecordFile::T_BYTES);
    if (rc != OK) return rc;
    Rusage scratch;
    if (!usage_from_value(val, v ? *v : scratch)) {
        why.sprintf("record %d of %s is not a usage record", code, full.chars());
        return FAILED;
    }
    return OK;
}

int StatusFile::saveRecords(const RecordFile::Records& recs)
{
    return change(
        [recs](RecordFile::Records& all) {
            for (const auto& r : recs) all[r.first] = r.second;
        },
        "records");
}

int StatusFile::append(int code, const SimpleVector<string>& texts)
{
    if (code < 0 || !isCollecting(code)) {
        why = "not a collecting record";
        return FAILED;
    }
    // With nothing to add, the file is not touched and no empty record is made.
    if (texts.size() == 0) return OK;
    RecordFile::Value items;
    for (int i = 0; i < texts.size(); i++) RecordFile::listAppend(items, texts[i].chars());
    return put(code, items, 1);
}

// Both records go in one change, so a reader never finds a new pid beside an old start time.
int StatusFile::saveStarter(int pid, long long startTime)
{
    return change(
        [pid, startTime](RecordFile::Records& recs) {
            recs[STARTER_PID] = RecordFile::intValue(pid);
            recs[STARTER_START_TIME] = RecordFile::int64Value(startTime);
        },
        "starter records");
}

// Sets only the six codes a Status owns, so other records already in recs survive a status save.
void StatusFile::statusRecords(const Status& s, RecordFile::Records& recs)
{
    RecordFile::Value msgs;
    msgs.type = RecordFile::T_LIST;
    for (int i = 0; i < s.messages.size(); i++) RecordFile::listAppend(msgs, s.messages[i].chars());
    recs[STATE] = RecordFile::intValue(s.stateValue);
    recs[EXIT_STATUS] = RecordFile::intValue(s.exitValue);
    recs[MESSAGE_LEVEL] = RecordFile::intValue(s.messageLevel);
    recs[MESSAGES] = msgs;
    recs[STARTER_USAGE] = usage_value(s.starterUsage);
    recs[STEP_USAGE] = usage_value(s.stepUsage);
}

// A held change must carry a copy, because s may be altered or gone by the time of the flush; the
// direct one may refer to s, because it runs before change() returns.
int StatusFile::saveStatus(const Status& s)
{
    if (batches > 0) {
        // Held: the status as it is now.
        RecordFile::Records mine;
        statusRecords(s, mine);
        return change(
            [mine](RecordFile::Records& recs) {
                for (const auto& r : mine) recs[r.first] = r.second;
            },
            "status");
    }
    // The status is read under the file's lock, so that of two writers
    // the later one's is what stays.
    return change([&s](RecordFile::Records& recs) { statusRecords(s, recs); }, "status");
}

// Checks each part before assigning any, so a file refused by these checks leaves s as it was. A
// missing record is no failure: its field keeps its present value.
int StatusFile::restoreStatus(Status& s)
{
    if (flush() != OK) return FAILED;
    RootAccess root;
    RecordFile::Records recs;
    std::string w;
    if (file.load(recs, w) != 0) {
        why = w.c_str();
        return FAILED;
    }
    auto intOf = [&](int code, int& out) {
        auto it = recs.find((unsigned int)code);
        if (it == recs.end()) return 1;
        if (it->second.type != RecordFile::T_INT) return 0;
        memcpy(&out, it->second.bytes.data(), 4);
        return 1;
    };
    int state = s.stateValue, exitValue = s.exitValue, level = s.messageLevel;
    if (!intOf(STATE, state) || !intOf(EXIT_STATUS, exitValue) || !intOf(MESSAGE_LEVEL, level)) {
        why.sprintf("%s holds a status record of another kind", full.chars());
        return FAILED;
    }
    std::vector<std::string> items;
    auto m = recs.find(MESSAGES);
    if (m != recs.end() && (m->second.type != RecordFile::T_LIST || !RecordFile::listItems(m->second, items))) {
        why.sprintf("%s holds damaged messages", full.chars());
        return FAILED;
    }
    auto su = recs.find(STARTER_USAGE), tu = recs.find(STEP_USAGE);
    if ((su != recs.end() && !usage_check(su->second)) || (tu != recs.end() && !usage_check(tu->second))) {
        why.sprintf("%s holds damaged usage", full.chars());
        return FAILED;
    }
    s.stateValue = state;
    s.exitValue = exitValue;
    s.messageLevel = level;
    if (m != recs.end()) {
        s.messages.clear();
        for (const std::string& t : items) s.messages.insert(string(t.c_str()));
    }
    if (su != recs.end()) usage_from_value(su->second, s.starterUsage);
    if (tu != recs.end()) usage_from_value(tu->second, s.stepUsage);
    return OK;
}

int StatusFile::remove()
{
    // Queued changes are dropped with the file, so a later flush does not try to write them to the
    // removed path.
    held.clear();
    RootAccess root;
    if (file.remove() != 0) {
        why.sprintf("cannot remove %s: %s", full.chars(), strerror(errno));
        return -1;
    }
    return 0;
}
