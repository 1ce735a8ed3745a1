/*
 * Carries out switch adapter operations on plain files, with one directory per adapter under
 * STATE_ROOT that must already exist. Load, unload, clean and command calls append a line to the
 * adapter's calls file and take their return code from a file named after the operation, 0 when
 * there is none. Failed table releases and window cleans add to the bad file and set the error
 * file to 1, which errorTest and refresh read back; restoreWindows undoes both. One lock guards
 * the files, and the network process is told of failures and recoveries after it is released.
 */
#include "kwapi/switch/switch_state_back_end.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "kwapi/net/net_process.h"
#include "kwapi/process/kernel_root.h"
#include "records/job/step.h"
#include "records/job/switch_table.h"
#include "records/machine/kw_adapter.h"

const char* const SwitchStateBackEnd::STATE_ROOT = "/run/vorax/switch";

namespace {

int readText(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20))
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n < 0 ? 0 : 1;
}

// Writes the whole file through a temporary one, so a reader never sees
// half of it.
int writeText(const std::string& path, const std::string& text) {
    // The temporary name is fixed, so two writers of one path would share it; callers in this
    // class hold the lock.
    std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            ::unlink(tmp.c_str());
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

std::vector<int> parseInts(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    long v;
    // Stops at the first word that is not a number: "3 4 x 5" gives 3 and 4.
    while (in >> v)
        out.push_back(static_cast<int>(v));
    return out;
}

std::vector<int> toStd(const SimpleVector<int>& v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); i++)
        out.push_back(v[i]);
    return out;
}

std::vector<int> readInts(const std::string& path) {
    std::string text;
    // The result is ignored: a file that cannot be opened leaves the text empty and gives no
    // numbers.
    readText(path, text);
    return parseInts(text);
}

std::string joinInts(const std::vector<int>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (i)
            out += sep;
        out += std::to_string(v[i]);
    }
    return out;
}

int readInt(const std::string& path, int dflt) {
    std::vector<int> v = readInts(path);
    return v.empty() ? dflt : v[0];
}

// The windows of the table held by the adapter (the entries of its lid).
std::vector<int> tableWindows(const KwSwitchAdapter& a, KwSwitchTable& t) {
    std::vector<int> out;
    for (int i = 0; i < t.entryCount() && i < t.lids.size(); i++)
        if (t.lids[i] == a.lid)
            out.push_back(t.windows[i]);
    return out;
}

std::string protocolText(const KwSwitchTable& t) {
    const char* n = KwSwitchTable::protocolName(t.protocolCode);
    return *n ? std::string(n) : std::to_string(t.protocolCode);
}

// The name of a loaded table's file: protocol, network and the first of
// its windows on the adapter (a window is held by one table at a time).
std::string tableKey(const KwSwitchAdapter& a, KwSwitchTable& t) {
    // Load and release must compute the same key, or the release would not find the file to
    // delete. For network 3 with windows 12 and 13 on this adapter the key ends in ".3.12".
    std::vector<int> w = tableWindows(a, t);
    return protocolText(t) + "." + std::to_string(t.networkId()) + "." +
           (w.empty() ? std::string("none") : std::to_string(w[0]));
}

std::string tableLine(const KwSwitchAdapter& a, KwSwitchTable& t) {
    return protocolText(t) + " " + std::to_string(t.networkId()) + " " + joinInts(tableWindows(a, t), ",");
}

KwNetProcess* theProcess() {
    return dynamic_cast<KwNetProcess*>(NetProcess::theNetProcess);
}

struct InstallStateBackEnd {
    // instance() builds its object on first use, so the pointer installed during static
    // initialization already refers to a constructed object.
    InstallStateBackEnd() { SwitchAdapterBackEnd::install(&SwitchStateBackEnd::instance()); }
} installStateBackEnd;

}  // namespace

SwitchStateBackEnd& SwitchStateBackEnd::instance() {
    static SwitchStateBackEnd b;
    return b;
}

std::string SwitchStateBackEnd::directory(const KwSwitchAdapter& a) {
    std::string n = a.adapterName().chars();
    // "a/b" becomes "a_b" and so stays one path component; ".." becomes "_.." below.
    std::replace(n.begin(), n.end(), '/', '_');
    // A name never leaves the state root.
    if (n.empty() || n == "." || n == "..")
        n = "_" + n;
    return KernelRoot::path(std::string(STATE_ROOT) + "/" + n);
}

int SwitchStateBackEnd::haveDirectory(const KwSwitchAdapter& a, std::string& dir, string& msg) {
    dir = directory(a);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 1;
    msg.sprintf("Switch adapter %s has no state directory %s.", a.adapterName().chars(), dir.c_str());
    return 0;
}

// Takes the next scripted result, and must be called with the lock held because it reads and
// rewrites the file. Numbers are used up from the front until one is left, which then repeats: "5
// 0" returns 5 once and 0 on later calls. An empty or missing file gives dflt.
int SwitchStateBackEnd::injected(const std::string& dir, const char* op, int dflt) {
    std::string path = dir + "/" + op;
    std::vector<int> v = readInts(path);
    if (v.empty())
        return dflt;
    if (v.size() > 1)
        writeText(path, joinInts(std::vector<int>(v.begin() + 1, v.end()), "\n") + "\n");
    return v[0];
}

void SwitchStateBackEnd::record(const std::string& dir, const std::string& line) {
    int fd = ::open((dir + "/calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

// Needs the lock, as it merges ids into the stored list. Searching the list while it grows also
// drops duplicates within ids. The error flag is raised even when ids is empty.
void SwitchStateBackEnd::markBad(const std::string& dir, const std::vector<int>& ids) {
    std::vector<int> bad = readInts(dir + "/bad");
    for (int w : ids)
        if (std::find(bad.begin(), bad.end(), w) == bad.end())
            bad.push_back(w);
    writeText(dir + "/bad", bad.empty() ? std::string() : joinInts(bad, "\n") + "\n");
    writeText(dir + "/error", "1\n");
}

int SwitchStateBackEnd::loadTable(KwSwitchAdapter& a, Step& step, KwSwitchTable& t, string& msg) {
    int rc = called(a, "load", "load " + std::string(step.id().chars()) + " " + tableLine(a, t), 1, msg);
    // called sets msg only when the state directory is missing, so a text here tells that case
    // from a scripted return code of 1.
    if (msg.length())
        return rc;
    if (rc != 0) {
        msg.sprintf("Switch table load on adapter %s failed, rc = %d.", a.adapterName().chars(), rc);
        return rc;
    }
    std::lock_guard<std::mutex> g(lock);
    std::string dir = directory(a);
    ::mkdir((dir + "/loaded").c_str(), 0755);
    writeText(dir + "/loaded/" + tableKey(a, t),
              "step " + std::string(step.id().chars()) + "\nprotocol " + protocolText(t) + "\nnetwork " +
                  std::to_string(t.networkId()) + "\nwindows " + joinInts(tableWindows(a, t), " ") + "\n");
    return 0;
}

// Shared by unload and clean. Result 0 deletes the table's loaded file; any other result keeps it,
// marks the table's windows on this adapter bad and reports the adapter as failed. A missing
// directory returns 1 with msg set and marks nothing.
int SwitchStateBackEnd::releaseTable(KwSwitchAdapter& a, const char* op, const std::string& call, KwSwitchTable& t,
                                     string& msg) {
    int rc = called(a, op, call, 1, msg);
    if (msg.length())
        return rc;
    {
        std::lock_guard<std::mutex> g(lock);
        std::string dir = directory(a);
        if (rc == 0) {
            ::unlink((dir + "/loaded/" + tableKey(a, t)).c_str());
            return 0;
        }
        markBad(dir, tableWindows(a, t));
    }
    msg.sprintf("Switch table %s on adapter %s failed, rc = %d.", op, a.adapterName().chars(), rc);
    // Runs after the block above has released the lock, since a callback that came back into this
    // object would otherwise deadlock.
    if (KwNetProcess* p = theProcess())
        p->adapterFailure(&a);
    return rc;
}

int SwitchStateBackEnd::unloadTable(KwSwitchAdapter& a, Step& step, KwSwitchTable& t, string& msg) {
    return releaseTable(a, "unload", "unload " + std::string(step.id().chars()) + " " + tableLine(a, t), t, msg);
}

int SwitchStateBackEnd::cleanTable(KwSwitchAdapter& a, KwSwitchTable& t, string& msg) {
    return releaseTable(a, "clean", "clean " + tableLine(a, t), t, msg);
}

int SwitchStateBackEnd::tableCommand(KwSwitchAdapter& a, int code, KwSwitchTable& t) {
    string msg;
    // Each code has its own result file, such as command.7 for code 7. The msg is dropped, so a
    // missing directory shows only as 1.
    std::string op = "command." + std::to_string(code);
    return called(a, op.c_str(), "command " + std::to_string(code) + " " + tableLine(a, t), 1, msg);
}

// Common path of the recorded calls: clears msg, returns missing with msg set when there is no
// directory, and otherwise logs the line before taking the scripted result.
int SwitchStateBackEnd::called(KwSwitchAdapter& a, const char* op, const std::string& line, int missing, string& msg) {
    msg = "";
    std::lock_guard<std::mutex> g(lock);
    std::string dir;
    if (!haveDirectory(a, dir, msg))
        return missing;
    record(dir, line);
    return injected(dir, op, 0);
}

// Unlike injected, this leaves the file unchanged, and it gives dflt for a missing directory
// without a message.
int SwitchStateBackEnd::scripted(KwSwitchAdapter& a, const char* file, int dflt) {
    std::lock_guard<std::mutex> g(lock);
    return readInt(directory(a) + "/" + file, dflt);
}

int SwitchStateBackEnd::loadErrorClass(KwSwitchAdapter& a) {
    return scripted(a, "error_class", 1);
}

int SwitchStateBackEnd::allTablesRequired(KwSwitchAdapter& a, string& msg) {
    msg = "";
    return scripted(a, "all_tables_required", 1);
}

int SwitchStateBackEnd::unloadWindows(KwSwitchAdapter& a, Step& step, const SimpleVector<int>& ids, string& msg) {
    int rc = called(a, "unload_windows", "unload_windows " + std::string(step.id().chars()) + " " + joinInts(toStd(ids), ","),
                    1, msg);
    // A missing directory has already set msg, and that text is kept. Failure marks no window bad
    // here, unlike releaseTable.
    if (rc != 0 && !msg.length())
        msg.sprintf("Unloading windows on adapter %s failed, rc = %d.", a.adapterName().chars(), rc);
    return rc;
}

int SwitchStateBackEnd::unloadWindow(KwSwitchAdapter& a, Step& step, int window, string& msg) {
    int rc = called(a, "unload_window", "unload_window " + std::string(step.id().chars()) + " " + std::to_string(window), 1,
                    msg);
    if (rc != 0 && !msg.length())
        msg.sprintf("Unloading window %d on adapter %s failed, rc = %d.", window, a.adapterName().chars(), rc);
    return rc;
}

int SwitchStateBackEnd::cleanWindow(KwSwitchAdapter& a, int window, string& msg) {
    msg = "";
    int rc;
    {
        std::lock_guard<std::mutex> g(lock);
        std::string dir;
        if (!haveDirectory(a, dir, msg))
            return -1;
        record(dir, "clean_window " + std::to_string(window));
        rc = injected(dir, "clean_window", 0);
        // Only a negative result counts as a failure here; a positive one is returned with msg
        // empty and no window marked.
        if (rc >= 0)
            return rc;
        markBad(dir, std::vector<int>{window});
    }
    msg.sprintf("Cleaning window %d on adapter %s failed, rc = %d.", window, a.adapterName().chars(), rc);
    if (KwNetProcess* p = theProcess())
        p->adapterFailure(&a);
    return rc;
}

int SwitchStateBackEnd::markBadWindows(KwSwitchAdapter& a, const SimpleVector<int>& ids, string& msg) {
    msg = "";
    std::vector<int> w = toStd(ids);
    {
        std::lock_guard<std::mutex> g(lock);
        std::string dir;
        if (!haveDirectory(a, dir, msg))
            return 1;
        record(dir, "bad " + joinInts(w, ","));
        // Stops an empty list before markBad, which would raise the error flag with no window to
        // blame.
        if (w.empty())
            return 0;
        markBad(dir, w);
    }
    if (KwNetProcess* p = theProcess())
        p->adapterFailure(&a);
    return 0;
}

void SwitchStateBackEnd::badWindows(KwSwitchAdapter& a, SimpleVector<int>& out) {
    out.clear();
    std::lock_guard<std::mutex> g(lock);
    for (int w : readInts(directory(a) + "/bad"))
        out.insert(w);
}

// Drops the bad list but leaves the error flag as it is, so errorTest still reports it;
// restoreWindows clears both.
void SwitchStateBackEnd::resetBadWindows(KwSwitchAdapter& a) {
    std::lock_guard<std::mutex> g(lock);
    std::string dir = directory(a);
    record(dir, "reset");
    ::unlink((dir + "/bad").c_str());
}

int SwitchStateBackEnd::restoreWindows(KwSwitchAdapter& a) {
    {
        std::lock_guard<std::mutex> g(lock);
        std::string dir;
        string msg;
        if (!haveDirectory(a, dir, msg))
            return 1;
        record(dir, "restore");
        int rc = injected(dir, "restore", 0);
        // A refused restore keeps the bad list and the error flag and sends no recovery notice.
        if (rc != 0)
            return rc;
        ::unlink((dir + "/bad").c_str());
        writeText(dir + "/error", "0\n");
    }
    if (KwNetProcess* p = theProcess())
        p->adapterRecovery(&a);
    return 0;
}

int SwitchStateBackEnd::errorTest(KwSwitchAdapter& a) {
    return scripted(a, "error", 0);
}

int SwitchStateBackEnd::refresh(KwSwitchAdapter& a, string& msg) {
    msg = "";
    std::lock_guard<std::mutex> g(lock);
    std::string dir;
    if (!haveDirectory(a, dir, msg))
        return 1;
    std::string err;
    readText(dir + "/refresh_error", err);
    while (!err.empty() && (err.back() == '\n' || err.back() == ' '))
        err.pop_back();
    // A text in refresh_error fails the call before the adapter is touched.
    if (!err.empty()) {
        msg = err.c_str();
        return 1;
    }
    std::string text;
    // A missing windows file keeps the adapter's present list, while an empty one clears it. With
    // windows "1 2 3" and bad "2" the adapter gets 1 and 3 and a count of 2.
    if (readText(dir + "/windows", text)) {
        std::vector<int> bad = readInts(dir + "/bad");
        a.windowIds.clear();
        for (int w : parseInts(text))
            if (std::find(bad.begin(), bad.end(), w) == bad.end())
                a.windowIds.insert(w);
        a.windowCount = a.windowIds.size();
    }
    a.ready = readInt(dir + "/error", 0) == 0 ? 1 : 0;
    return 0;
}

int SwitchStateBackEnd::adapterType(KwSwitchAdapter& a) {
    return scripted(a, "type", 0);
}

int SwitchStateBackEnd::isKind(KwSwitchAdapter& a, int kind) {
    if (a.isType(kind))
        return 1;
    std::lock_guard<std::mutex> g(lock);
    // The kinds file can only add to what isType accepts, not take a kind away.
    std::vector<int> kinds = readInts(directory(a) + "/kinds");
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end() ? 1 : 0;
}
