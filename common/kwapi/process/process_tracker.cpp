/*
 * Registers, freezes, resumes, lists and kills the process groups of starters, through commands
 * written to a kernel module's /proc files or through one cgroup2 group per starter; with the
 * backend OFF these operations return 0 and do nothing. Under cgroup2, start() has to run first,
 * because it sets base, the directory below which the starter groups are made. registerJob() then
 * records pid, state word and group name in the state file, groupPath() reads that file to find a
 * starter's group again, and killJob() takes the entry out once the group is gone. A starter's
 * tasks live in a child group of their own, which is what gets frozen.
 */
#include "kwapi/process/process_tracker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/process/kernel_root.h"
#include "kwapi/process/process.h"

namespace {

// A function-local static, built on first use. sendCommand() writes through it, and
// setCommandWriter() replaces it for the whole process, not for one tracker.
std::function<ssize_t(int, const char*, size_t)>& writer()
{
    static std::function<ssize_t(int, const char*, size_t)> w = [](int fd, const char* b, size_t n) {
        return ::write(fd, b, n);
    };
    return w;
}

// One mutex for all trackers in the process. Only writeState() takes it; readers go without, since
// the rename there shows them either the whole old file or the whole new one.
std::mutex& state_mutex()
{
    static std::mutex m;
    return m;
}

// Makes a single write and counts a short one as failure. There is no O_CREAT, so a control file
// the kernel does not offer gives -1 instead of a stray new file.
int write_text(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = ::write(fd, text.c_str(), text.size());
    // close() may change errno, and start() puts strerror(errno) into its reason after a failed
    // call.
    int err = errno;
    ::close(fd);
    errno = err;
    return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// A file that cannot be opened gives an empty string, so callers that search for a word such as
// "frozen 1" simply do not find it.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The mount point of the cgroup2 hierarchy, from /proc/self/mountinfo.
std::string cgroup2_mount()
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The number of optional fields before " - " varies, so the file system type can only be
        // found after this separator, while the mount point is the fifth field before it. "30 24
        // 0:26 / /sys/fs/cgroup rw - cgroup2 none rw" gives /sys/fs/cgroup.
        size_t sep = line.find(" - ");
        if (sep == std::string::npos)
            continue;
        std::istringstream rest(line.substr(sep + 3));
        std::string fstype;
        rest >> fstype;
        if (fstype != "cgroup2")
            continue;
        std::istringstream head(line.substr(0, sep));
        std::string id, parent, dev, root, mnt, opts;
        head >> id >> parent >> dev >> root >> mnt >> opts;
        // Groups have to be made below the mount, so a read-only one is passed over and the search
        // goes on.
        if (opts.compare(0, 2, "rw") != 0)
            continue;
        return mnt;
    }
    return "";
}

// This process's group in the cgroup2 hierarchy ("0::<path>").
std::string own_group()
{
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    // The cgroup2 entry has hierarchy number 0 and an empty controller list: "0::/a/b" gives
    // "/a/b". Without such a line the root group is assumed.
    while (std::getline(in, line))
        if (line.compare(0, 3, "0::") == 0)
            return line.substr(3);
    return "/";
}

}  // namespace

void ProcessTracker::setCommandWriter(std::function<ssize_t(int, const char*, size_t)> w)
{
    // An empty function restores the plain write, so writer() always holds something callable.
    writer() = w ? w : [](int fd, const char* b, size_t n) { return ::write(fd, b, n); };
}

ProcessTracker::ProcessTracker(const Settings& s) : settings(s) {}

// ---------------------------------------------------------------- FILE

namespace {

// The files of the tracking module, below /proc.
std::string module_file(const char* name)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/%s", "processtracking", name);
    return KernelRoot::path(path);
}

// A command of the module: its code and fields, each after a comma.
std::string command_text(int code, int a)
{
    // Two ints of at most 11 characters, a comma and the terminator need 24 bytes. command_text(2,
    // 1234) gives "2,1234", with no newline.
    char text[32];
    snprintf(text, sizeof text, "%d,%d", code, a);
    return text;
}

std::string command_text(int code, int a, int b)
{
    // Three ints, two commas and the terminator need at most 36 bytes.
    char text[48];
    snprintf(text, sizeof text, "%d,%d,%d", code, a, b);
    return text;
}

}  // namespace

// Returns what the last write returned; callers take only a value above 0 as success, so 0 is a
// failure too. retries counts the extra attempts: 3 means up to four writes.
int ProcessTracker::sendCommand(const char* text, int retries)
{
    static const char* const fn = "int Startd::send_process_tracking_cmd(const char*, int)";
    std::string path = module_file("pt_cmd");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s: Failed to open %s, errno=%d [%s]\n", fn, path.c_str(), e, strerror(e));
        reason = "cannot open " + path;
        errno = e;
        return -1;
    }
    const size_t len = strlen(text);
    ssize_t rc = -1;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        rc = writer()(fd, text, len);
        if (rc > 0)
            break;
    }
    // Saved before the logging and the close, either of which may change it, and put back for the
    // caller.
    int e = errno;
    if (rc <= 0) {
        dprintfx(D_ALWAYS, 0, "%s: Process tracking command \"%s\" failed, rc = %d, errno=%d [%s]\n", fn, text,
                 static_cast<int>(rc), e, strerror(e));
        reason = std::string("command ") + text + " failed";
    }
    ::close(fd);
    errno = e;
    return static_cast<int>(rc);
}

// The answer comes back in loaded. A module that is not loaded still returns 0; -1 means only that
// the module list could not be read.
int ProcessTracker::queryLoad(int& loaded)
{
    static const char* const fn = "int Startd::process_tracking_query_load()";
    loaded = 0;
    std::string modules;
    if (!KernelRoot::read("/proc/modules", modules)) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s: Failed to open /proc/modules, errno=%d [%s]\n", fn, e, strerror(e));
        dprintfx(D_ALWAYS, 0, "%s: Process tracking kernel module %s is not loaded\n", fn, "proctrk");
        reason = "cannot read /proc/modules";
        errno = e;
        return -1;
    }
    std::istringstream lines(modules);
    std::string l;
    while (!loaded && std::getline(lines, l))
        if (l.compare(0, 7, "proctrk") == 0)
            loaded = 1;
    if (!loaded)
        dprintfx(D_ALWAYS, 0, "%s: Process tracking kernel module %s is not loaded\n", fn, "proctrk");
    return 0;
}

// Returns -1 when the module file is not readable and 1 when the insmod run failed; start() treats
// both as failure.
int ProcessTracker::loadModule(const std::string& module, int& waitStatus)
{
    waitStatus = 0;
    if (::access(module.c_str(), R_OK) != 0) {
        int e = errno;
        char text[129];
        snprintf(text, sizeof text, "%s", strerror(e));
        dprintfx(D_ALWAYS, 0, "Unable to access process tracking kernel module %s, errno=%d [%s]\n", module.c_str(), e,
                 text);
        reason = "Unable to access process tracking kernel module " + module;
        errno = e;
        return -1;
    }
    ArgList args;
    args.add(settings.insmod.c_str());
    args.add(module.c_str());
    int st = 0;
    // The null environment passes on this process's own, and the empty input closes the program's
    // standard input at once. The run is limited to 60 seconds.
    if (kw_run_program(settings.insmod.c_str(), args.argv(), nullptr, "", 0, 60000, &st) != 0 || st != 0) {
        // A run that failed without leaving a status is reported as -1, so waitStatus is never 0
        // after a failed load.
        waitStatus = st != 0 ? st : -1;
        reason = "Failed to load process tracking kernel module " + module;
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "Successfully loaded process tracking kernel module %s.\n", module.c_str());
    return 0;
}

int ProcessTracker::versionCheck()
{
    return sendCommand(command_text(3, INTERFACE_VERSION).c_str(), 0) > 0 ? 0 : -1;
}

int ProcessTracker::registerDaemon(pid_t self)
{
    return sendCommand(command_text(0, static_cast<int>(self)).c_str(), 0) > 0 ? 0 : -1;
}

// ---------------------------------------------------------------- CGROUP2

std::string ProcessTracker::groupPath(pid_t starter) const
{
    // Without a base there is no group to name, and callers have to expect the empty string.
    if (settings.backend != CGROUP2 || base.empty())
        return "";
    std::vector<Entry> all;
    readEntries(all);
    // The file is asked first because a group may be named after a token and not after the pid.
    // After registerJob(4321, "ab") the result ends in starter.ab; with no entry for 4321 it ends
    // in starter.4321.
    for (const Entry& e : all)
        if (e.pid == starter && !e.group.empty())
            return base + "/" + e.group;
    return base + "/starter." + std::to_string(starter);
}

std::string ProcessTracker::freezeGroup(pid_t starter) const
{
    std::string g = groupPath(starter);
    if (g.empty())
        return g;
    // The starter itself stays outside what is frozen: it must still take
    // and answer its orders while its tasks stand still. A group made
    // before the tasks had a group of their own is frozen whole.
    struct stat st;
    std::string tasks = g + "/" + TASK_GROUP;
    return ::stat(tasks.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? tasks : g;
}

int ProcessTracker::isFrozen(pid_t starter) const
{
    // cgroup.events tells the state reached, not the one asked for in cgroup.freeze, so this stays
    // 0 while some processes are still running.
    std::string ev = read_text(freezeGroup(starter) + "/cgroup.events");
    return ev.find("frozen 1") != std::string::npos ? 1 : 0;
}

// freeze must be exactly 0 or 1, because it is compared with the result of isFrozen().
int ProcessTracker::cgroupFreeze(pid_t starter, int freeze)
{
    std::string g = freezeGroup(starter);
    if (g.empty() || write_text(g + "/cgroup.freeze", freeze ? "1" : "0") != 0)
        return -1;
    // The kernel reports the group frozen once every process stopped.
    for (int i = 0; i < 200; ++i) {
        if (isFrozen(starter) == freeze)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After 200 polls of 10 ms, about two seconds, the wait is given up. The request written to
    // cgroup.freeze is not taken back, so the group may still reach the state later.
    return -1;
}

int ProcessTracker::readEntries(std::vector<Entry>& out) const
{
    std::ifstream in(settings.stateFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        Entry e;
        // A line without two leading numbers is skipped. A missing group name is accepted and
        // stays empty, and groupPath() then falls back to the name made from the pid. A missing
        // file gives no entries and still returns 0.
        if (!(l >> e.pid >> e.state))
            continue;
        l >> e.group;
        out.push_back(e);
    }
    return 0;
}

int ProcessTracker::readStates(std::vector<std::pair<int, int>>& out) const
{
    std::vector<Entry> all;
    readEntries(all);
    for (const Entry& e : all)
        out.push_back({e.pid, e.state});
    return 0;
}

// Rewrites the whole file with one entry changed, added or, with remove set, left out. An empty
// group keeps the recorded name: with "10 0 starter.ab" in the file, writeState(10, 1, 0, "")
// gives "10 1 starter.ab". Removing an unknown starter adds nothing.
int ProcessTracker::writeState(pid_t starter, int state, int remove, const std::string& group)
{
    // Held from the read to the rename. Otherwise two threads could start from the same old file
    // and the later rename would lose the other's change; they would also share the one ".new"
    // name.
    ControlFreeLock g(state_mutex());   // the state file is written without the control
    std::vector<Entry> all;
    readEntries(all);
    std::vector<Entry> next;
    int found = 0;
    for (Entry& e : all) {
        if (e.pid == starter) {
            found = 1;
            if (!remove) {
                e.state = state;
                if (!group.empty())
                    e.group = group;
                next.push_back(e);
            }
        } else {
            next.push_back(e);
        }
    }
    if (!found && !remove)
        next.push_back(Entry{starter, state, group.empty() ? "starter." + std::to_string(starter) : group});
    // Written afresh, owner only, then renamed over the old file.
    std::string tmp = settings.stateFile + ".new";
    ::unlink(tmp.c_str());
    // With O_EXCL after the unlink, the file must be made by this very call; a file or symbolic
    // link that appeared under the name in between makes the open fail.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    std::string text;
    for (const Entry& e : next)
        text += std::to_string(e.pid) + " " + std::to_string(e.state) + " " + e.group + "\n";
    ControlGivenUp disk;   // the write, its sync and the rename
    ssize_t n = ::write(fd, text.c_str(), text.size());
    // Synced before the rename, so that after a crash the real name does not stand for data that
    // never reached the disk. On failure the old file stays in place.
    int ok = n == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), settings.stateFile.c_str()) != 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------- operations

int ProcessTracker::start(pid_t self)
{
    // Returns 0 when tracking is ready or OFF and -1 on failure; -2 is kept for a module that did
    // not accept the interface version.
    switch (settings.backend) {
    case OFF:
        return 0;
    case FILE_CONTRACT: {
        int loaded = 0;
        if (queryLoad(loaded) != 0)
            return -1;
        int st = 0;
        if (!loaded && loadModule(settings.extensionDir + "/proctrk.ko", st) != 0)
            return -1;
        if (versionCheck() != 0) {
            // Replaces the more general text that sendCommand() left in reason.
            reason = "version check failed";
            return -2;
        }
        if (registerDaemon(self) != 0) {
            reason = "the daemon could not be registered";
            return -1;
        }
        return 0;
    }
    case CGROUP2: {
        std::string mnt = cgroup2_mount();
        if (mnt.empty()) {
            reason = "no writable cgroup2 mount";
            return -1;
        }
        std::string own = own_group();
        // With the mount /sys/fs/cgroup, own group /a and subtree t, base is /sys/fs/cgroup/a/t;
        // the root group "/" is dropped to avoid a double slash. The own group has to be read
        // before the move below, which changes it.
        base = mnt + (own == "/" ? "" : own) + "/" + settings.subtree;
        if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
            reason = "cannot make " + base + ": " + strerror(errno);
            // An empty base makes groupPath(), prepareGroup() and dropPrepared() treat the tracker
            // as having no groups.
            base.clear();
            return -1;
        }
        // The daemon gets a group beside the starters' groups, so freezing or killing one of those
        // does not reach it.
        std::string leaf = base + "/daemon";
        if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) {
            reason = "cannot make " + leaf + ": " + strerror(errno);
            return -1;
        }
        if (self > 0 && write_text(leaf + "/cgroup.procs", std::to_string(self)) != 0) {
            reason = "cannot move the daemon into " + leaf + ": " + strerror(errno);
            return -1;
        }
        return 0;
    }
    }
    return 0;
}

namespace {

// A starter's group and the child its tasks enter.
int make_starter_group(const std::string& g)
{
    // An existing directory is fine: registerJob() comes through here again for a group that
    // prepareGroup() has already made.
    if (::mkdir(g.c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
    std::string tasks = g + "/" + ProcessTracker::TASK_GROUP;
    if (::mkdir(tasks.c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

// The child goes first, since a group with child groups cannot be removed. rmdir also refuses a
// group with live processes; the results are ignored here, and killJob() checks for itself whether
// the group is gone.
void remove_starter_group(const std::string& g)
{
    ::rmdir((g + "/" + ProcessTracker::TASK_GROUP).c_str());
    ::rmdir(g.c_str());
}

}  // namespace

// Makes the group before the starter's pid is known, hence the token for a name. The result is the
// file through which a process enters the group, or "" on failure. The same token must later go to
// registerJob(), or to dropPrepared() when the group is not needed.
std::string ProcessTracker::prepareGroup(const std::string& token)
{
    if (settings.backend != CGROUP2 || base.empty() || token.empty())
        return "";
    std::string g = base + "/starter." + token;
    if (make_starter_group(g) != 0) {
        remove_starter_group(g);
        return "";
    }
    return g + "/cgroup.procs";
}

void ProcessTracker::dropPrepared(const std::string& token)
{
    if (settings.backend == CGROUP2 && !base.empty() && !token.empty())
        remove_starter_group(base + "/starter." + token);
}

// Moves the calling process, so it has to be called in the process that is to become the task. The
// starter is recognised from its own group's last path component: "/a/starter.ab" gives
// "starter.ab".
int ProcessTracker::enterTaskGroup()
{
    std::string own = own_group();
    size_t slash = own.rfind('/');
    std::string leaf = slash == std::string::npos ? own : own.substr(slash + 1);
    if (leaf.compare(0, 8, "starter.") != 0)
        return 0;   // not a tracked starter
    std::string mnt = cgroup2_mount();
    if (mnt.empty())
        return 0;
    std::string tasks = mnt + own + "/" + TASK_GROUP;
    struct stat st;
    if (::stat(tasks.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;   // a group of an older layout: the tasks stay with the starter
    // Writing "0" to cgroup.procs moves the writing process itself; children it forks afterwards
    // begin in the same group.
    return write_text(tasks + "/cgroup.procs", "0");
}

int ProcessTracker::registerJob(pid_t starter, const std::string& token)
{
    if (settings.backend == OFF)
        return 0;
    // A 0 in cgroup.procs would move the daemon instead of a starter, and pid 1 is init.
    if (starter <= 1)
        return -1;
    if (settings.backend == FILE_CONTRACT)
        return sendCommand(command_text(2, static_cast<int>(starter)).c_str(), 0) > 0 ? 0 : -1;
    // A group prepared for the starter holds it already (it entered before
    // its program ran); otherwise the starter moves into a group of its own.
    std::string name = token.empty() ? "starter." + std::to_string(starter) : "starter." + token;
    std::string g = base + "/" + name;
    if (make_starter_group(g) != 0)
        return -1;
    if (write_text(g + "/cgroup.procs", std::to_string(starter)) != 0)
        return -1;
    // Recorded last, so the file names the group only once the starter is in it. The state word
    // begins at 0.
    return writeState(starter, 0, 0, name);
}

// ignoreState reaches only the module; cgroup2 freezes whatever the recorded state is. The module
// command gets up to four attempts, and the cgroup2 path waits until the freeze is complete.
int ProcessTracker::suspendJob(pid_t starter, int ignoreState)
{
    if (settings.backend == OFF)
        return 0;
    if (settings.backend == FILE_CONTRACT)
        return sendCommand(command_text(4, static_cast<int>(starter), ignoreState).c_str(), 3) > 0 ? 0 : -1;
    return cgroupFreeze(starter, 1);
}

int ProcessTracker::resumeJob(pid_t starter, int ignoreState)
{
    if (settings.backend == OFF)
        return 0;
    if (settings.backend == FILE_CONTRACT)
        return sendCommand(command_text(5, static_cast<int>(starter), ignoreState).c_str(), 3) > 0 ? 0 : -1;
    return cgroupFreeze(starter, 0);
}

int ProcessTracker::setState(pid_t starter, int state)
{
    if (settings.backend == OFF)
        return 0;
    if (settings.backend == FILE_CONTRACT)
        return sendCommand(command_text(6, static_cast<int>(starter), state).c_str(), 0) > 0 ? 0 : -1;
    // The empty name keeps the group that registerJob() recorded.
    return writeState(starter, state, 0, "");
}

int ProcessTracker::jobList(std::vector<std::pair<int, int>>& out)
{
    out.clear();
    if (settings.backend == OFF)
        return 0;
    if (settings.backend == FILE_CONTRACT) {
        static const char* const fn = "int Startd::process_tracking_get_starter_list()";
        std::string path = module_file("pt_jobs");
        FILE* f = fopen(path.c_str(), "r");
        if (f == nullptr) {
            int e = errno;
            dprintfx(D_ALWAYS, 0, "%s: Failed to open %s, errno=%d [%s]\n", fn, path.c_str(), e, strerror(e));
            // A list that cannot be opened is only logged; the caller gets 0 and an empty list,
            // the same as with no jobs.
            return 0;
        }
        char line[256];
        int count = 0;
        if (fgets(line, sizeof line, f) == nullptr) {
            int e = errno;
            dprintfx(D_ALWAYS, 0, "%s: Failed to read starter count from %s, errno=%d [%s]\n", fn, path.c_str(), e,
                     strerror(e));
        } else if (sscanf(line, "%d\n", &count) == 1) {
            // The first line holds the count, then comes one "pid state" line per job: "2", "100
            // 0", "200 1" gives {100,0} and {200,1}. If the file ends early, the pairs read so far
            // are kept.
            for (int i = 0; i < count; ++i) {
                int pid = 0, st = 0;
                if (fgets(line, sizeof line, f) == nullptr) {
                    int e = errno;
                    dprintfx(D_ALWAYS, 0, "%s: Failed to read job data from %s, errno=%d [%s]\n", fn, path.c_str(), e,
                             strerror(e));
                    break;
                }
                if (sscanf(line, "%d %d\n", &pid, &st) == 2)
                    out.push_back({pid, st});
            }
        }
        fclose(f);
        return 0;
    }
    // Every populated starter group, with the state word kept for it.
    std::vector<std::pair<int, int>> states;
    readStates(states);
    for (auto& p : states) {
        std::string ev = read_text(groupPath(p.first) + "/cgroup.events");
        // "populated 1" also covers processes in child groups, so a starter counts while only its
        // tasks are alive. Entries of empty groups are left out of the list but stay in the file.
        if (ev.find("populated 1") != std::string::npos)
            out.push_back(p);
    }
    return 0;
}

int ProcessTracker::killJob(pid_t starter)
{
    if (settings.backend != CGROUP2 || starter <= 1)
        return 0;
    std::string g = groupPath(starter);
    struct stat st;
    if (::stat(g.c_str(), &st) != 0)
        return 0;
    // A frozen group is thawed so that its processes can take the kill;
    // the kill covers the tasks' child group too.
    write_text(g + "/" + TASK_GROUP + "/cgroup.freeze", "0");
    write_text(g + "/cgroup.freeze", "0");
    // On a kernel without cgroup.kill the open fails and this returns -1, with the group already
    // thawed and its entry kept.
    if (write_text(g + "/cgroup.kill", "1") != 0)
        return -1;
    // The processes end some time after the write, and the group cannot be removed before that.
    // The wait lasts about three seconds at most; running out is not an error in itself, but the
    // removal then fails and the check after it returns -1.
    for (int i = 0; i < 300; ++i) {
        std::string ev = read_text(g + "/cgroup.events");
        if (ev.find("populated 0") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    remove_starter_group(g);
    if (::stat(g.c_str(), &st) == 0)
        return -1;
    // Dropped only when the group is gone, so that after a failed kill groupPath() still finds a
    // token-named group for another try.
    writeState(starter, 0, 1, "");
    return 0;
}
