// The master's file-system monitors: one space and one inode monitor for
// each file system that holds a watched directory (log, save-log, spool,
// execute, history, reservation history), each with its terminate, suspend
// and notify thresholds, and the timer that measures them.
#include "master/master.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/config/config_store.h"
#include "master/file_system_inode_monitor.h"
#include "master/file_system_interval_timer.h"
#include "master/file_system_size_monitor.h"
#include "master/notify_threshhold.h"
#include "master/suspend_threshhold.h"
#include "master/terminate_threshhold.h"

namespace {

// The directory part of a file path: up to and including its last "/";
// "." without one; empty for an empty path.
std::string directoryOf(const std::string& path)
{
    // An empty path stays empty instead of becoming ".", so that start_fs_monitor can tell an
    // unset history file from one in the working directory.
    if (path.empty()) return path;
    size_t slash = path.rfind('/');
    // The slash is kept so that a file directly under the root still gives a directory: "/history"
    // gives "/", "/var/acct/history" gives "/var/acct/" and "history" gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// One row of the table in start_fs_monitor. An empty dir is skipped only when emptyMessage is set;
// a row without one goes on to the monitors' create functions even with an empty dir.
struct Watched {
    std::string dir;
    const char* emptyMessage;   // null: none
    const char* initializing;
    // The lines of a new and of an existing space monitor, then of a new
    // and of an existing inode monitor.
    const char* found[4];
    // Called with 1 on the monitor the directory ended up in, new or shared, so one monitor can
    // collect the flags of several rows.
    void (FileSystemMonitor::*setter)(int);
};

// Gives a new monitor its three thresholds. The marks lie in pairs of low and high: 0 and 1
// notify, 2 and 3 suspend, 4 and 5 terminate, the order in which start_fs_monitor fills them.
void addThresholds(FileSystemMonitor* m, const long long marks[6], const char* name, const char* label, Master* master)
{
    m->addThreshhold(new TerminateThreshhold(name, label, marks[4], marks[5], master));
    m->addThreshhold(new SuspendThreshhold(name, label, marks[2], marks[3], master));
    m->addThreshhold(new NotifyThreshhold(name, label, marks[0], marks[1], master));
}

}  // namespace

// Reads a decimal amount with an optional unit directly behind it, in either case, in powers of
// 1024: "2MB" gives 2 * 1048576 = 2097152. "2 MB" is refused, since the blank becomes part of the
// unit. Returns 1 with out set, or 0 with out untouched.
int Master::parseFsAmount(const std::string& text, long long& out)
{
    const char* s = text.c_str();
    // strtoll sets errno only on an error, so a value left by an earlier call would otherwise look
    // like an overflow here.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (end == s || errno == ERANGE) return 0;
    long long scale = 1;
    std::string unit = end;
    if (!unit.empty()) {
        static const struct { const char* suffix; long long scale; } units[] = {
            {"K", 1LL << 10}, {"KB", 1LL << 10}, {"M", 1LL << 20}, {"MB", 1LL << 20},
            {"G", 1LL << 30}, {"GB", 1LL << 30}, {"T", 1LL << 40}, {"TB", 1LL << 40},
        };
        // 0 marks "no unit matched" during the search; no entry of the table has that scale.
        scale = 0;
        for (auto& u : units)
            if (strcasecmp(unit.c_str(), u.suffix) == 0) scale = u.scale;
        if (scale == 0) return 0;
    }
    // -1 is the one negative amount accepted; it stands for "not monitored".
    if (v < -1) return 0;
    // Dividing the limit tests for overflow without causing it. With "T" the largest number
    // accepted is 8388607; 8388608T would be 2 to the power of 63.
    if (v > 0 && v > LLONG_MAX / scale) return 0;
    // -1 is never scaled, so "-1K" still gives -1 and not -1024.
    out = v == -1 ? -1 : v * scale;
    return 1;
}

// Sets both marks or neither: a list that is not exactly two valid amounts in rising or equal
// order, such as "20 10" or a single "10", leaves both at -1 and is warned of. A free amount of 0
// or more never falls below a low mark of -1, so such a threshold does not act.
void Master::fsMarks(const char* key, long long& low, long long& high)
{
    low = high = -1;
    std::vector<std::string> words = ConfigStore::instance().get_list(key);
    // Parsed into locals first: when only the first word is valid, low and high must both keep
    // their -1.
    long long l = -1, h = -1;
    if (words.size() == 2 && parseFsAmount(words[0], l) && parseFsAmount(words[1], h) && l <= h) {
        low = l;
        high = h;
        return;
    }
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    dprintfx(D_ALWAYS, 0,
             "WARNING: Value specified for %s (%s) is invalid: two amounts \"low high\" with low <= high are "
             "expected\n",
             key, text.c_str());
    dprintfx(D_ALWAYS, 0, "%8s Default value (-1 -1, not monitored) will be used\n\n", " ");
}

// Builds the whole set of monitors anew from the configuration and may be called again while an
// older set exists: stop the old timer, create the new monitors, move the state over, delete the
// old ones, start the new timer.
void Master::start_fs_monitor()
{
    static const char* const fn = "void Master::start_fs_monitor()";
    const ConfigStore& c = ConfigStore::instance();
    if (KwConfig::this_cluster == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
        // This return comes before the old timer is touched, so monitoring that is already running
        // goes on.
        return;
    }
    // The old timer goes before anything else, a pass in progress with it:
    // the new thresholds take over its thresholds' state, which no pass of
    // the old timer may change afterwards.
    if (fsIntervalTimer != nullptr) {
        fsIntervalTimer->destroy();
        fsIntervalTimer = nullptr;
    }
    int minutes = c.get_int("FS_INTERVAL", 5);
    // A positive FS_INTERVAL_MS takes precedence over the minutes of FS_INTERVAL; monitoring is
    // off only when neither is positive.
    int periodMs = c.get_int("FS_INTERVAL_MS", 0);
    if (periodMs <= 0 && minutes <= 0) {
        dprintfx(D_FULLDEBUG, 0, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", fn,
                 minutes);
        // The old timer is gone by now, but fsMonitors keeps its monitors and their state, which a
        // later call that turns monitoring on again can still take over.
        return;
    }
    // Capped because the product must fit an int: 35791 minutes are still multiplied out, 35792
    // would overflow and give INT_MAX. The default of 5 gives 300000.
    if (periodMs <= 0) periodMs = minutes > INT_MAX / 60000 ? INT_MAX : minutes * 60000;

    long long space[6], inodes[6];
    const char* spaceKeys[3] = {"FS_NOTIFY", "FS_SUSPEND", "FS_TERMINATE"};
    const char* inodeKeys[3] = {"INODE_NOTIFY", "INODE_SUSPEND", "INODE_TERMINATE"};
    // Pass i fills places 2i and 2i + 1, so FS_SUSPEND at i = 1 lands in space[2] and space[3],
    // where addThresholds expects it.
    for (int i = 0; i < 3; i++) {
        fsMarks(spaceKeys[i], space[2 * i], space[2 * i + 1]);
        fsMarks(inodeKeys[i], inodes[2 * i], inodes[2 * i + 1]);
    }
    auto b = [](long long v) { return Threshhold::formatAmount(v, "B"); };
    auto n = [](long long v) { return Threshhold::formatAmount(v, ""); };
    dprintfx(D_FULLDEBUG, 0,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n\tFilesystem "
             "Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes to %s bytes "
             "\n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes to %s bytes "
             "\n\tInode Size Terminate range = %s bytes to %s bytes \n",
             fn, minutes, minutes == 1 ? "" : "s", b(space[0]).c_str(), b(space[1]).c_str(), b(space[2]).c_str(),
             b(space[3]).c_str(), b(space[4]).c_str(), b(space[5]).c_str(), n(inodes[0]).c_str(),
             n(inodes[1]).c_str(), n(inodes[2]).c_str(), n(inodes[3]).c_str(), n(inodes[4]).c_str(),
             n(inodes[5]).c_str());

    int scheddHere = runsHere[Master::SCHEDD], startdHere = runsHere[Master::STARTD];
    // From the second row on, an empty directory is how a row says that its daemon or feature is
    // off here; the loop below then logs the row's message and skips it.
    Watched watched[] = {
        {c.get_string("LOG"), nullptr, "Initializing file system monitor for log directory: %s\n",
         {"Create filesystem object for log files\n", "Found existing filesystem object for log files\n",
          "Create inode object for log files\n", "Found existing inode object for log files\n"},
         &FileSystemMonitor::setLogs},
        {saveLogs == 1 ? c.get_string("SAVELOGS") : std::string(), "savelogs is empty -- will not monitor\n",
         "Initializing file system monitor for savelogs directory: %s\n",
         {"Create filesystem object for savelog files\n", "Found existing filesystem object for savelog files\n",
          "Create inode object for savelog files\n", "Found existing inode object for savelog files\n"},
         &FileSystemMonitor::setSavelogs},
        {scheddHere ? c.get_string("SPOOL") : std::string(), "Schedd not running here -- will not monitor spool\n",
         "Initializing file system monitor for spool directory: %s\n",
         {"Create filesystem object for spool\n", "Found existing filesystem object for spool\n",
          "Create inode object for spool\n", "Found existing inode object for spool\n"},
         &FileSystemMonitor::setSchedd},
        {startdHere ? c.get_string("EXECUTE") : std::string(),
         "Startd not running here -- will not monitor execute directory\n",
         "Initializing file system monitor for execute directory: %s\n",
         {"Create filesystem object for executable files\n",
          "Found existing filesystem object for executable files\n", "Create inode object for executable files\n",
          "Found existing inode object for executable files\n"},
         &FileSystemMonitor::setStartd},
        {scheddHere && (accountingFlags & 1) ? directoryOf(c.get_string("HISTORY")) : std::string(),
         "Accounting not enabled here -- will not monitor history file\n",
         "Initializing file system monitor for history directory: %s\n",
         {"Create filesystem object for history directory\n",
          "Found existing filesystem object for history directory\n", "Create inode object for history directory\n",
          "Found existing inode object for history directory\n"},
         &FileSystemMonitor::setHistory},
        {scheddHere && (accountingFlags & 8) ? directoryOf(c.get_string("RESERVATION_HISTORY")) : std::string(),
         "Reservation accounting not enabled here -- will not monitor reservation history file\n",
         "Initializing file system monitor for reservation history directory: %s\n",
         {"Create filesystem object for reservation history directory\n",
          "Found existing filesystem object for reservation history directory\n",
          "Create inode object for reservation history directory\n",
          "Found existing inode object for reservation history directory\n"},
         &FileSystemMonitor::setReservationHistory},
    };

    std::vector<FileSystemMonitor*> spaceList, inodeList;
    for (const Watched& w : watched) {
        if (w.dir.empty() && w.emptyMessage != nullptr) {
            dprintfx(D_FULLDEBUG, 0, "%s", w.emptyMessage);
            continue;
        }
        dprintfx(D_FULLDEBUG, 0, w.initializing, w.dir.c_str());
        // Each directory runs through the same steps twice, once for space and once for inodes;
        // the lists are kept apart so that create looks only among monitors of its own kind.
        struct Kind {
            std::vector<FileSystemMonitor*>& list;
            FileSystemMonitor* (*create)(const std::string&, std::vector<FileSystemMonitor*>&);
            const long long* marks;
            const char* name;
            const char* label;
            const char* const* lines;
        } kinds[] = {
            {spaceList, &FileSystemSizeMonitor::create, space, "File System Size", "B", &w.found[0]},
            {inodeList, &FileSystemInodeMonitor::create, inodes, "Available Inodes", "", &w.found[2]},
        };
        for (Kind& k : kinds) {
            // The growth of the list is what tells a new monitor from an existing one, as create
            // returns a pointer in both cases.
            size_t before = k.list.size();
            FileSystemMonitor* m = k.create(w.dir, k.list);
            // Without a monitor of this kind the directory is left out for it, but the other kind
            // is still tried.
            if (m == nullptr) continue;
            if (k.list.size() > before) {
                // Thresholds are added once per monitor. A second directory on the same file
                // system adds only its path and flag; a second set of thresholds would act and
                // mail twice for one crossing.
                addThresholds(m, k.marks, k.name, k.label, this);
                (m->*w.setter)(1);
                dprintfx(D_FULLDEBUG, 0, "%s", k.lines[0]);
            } else {
                m->addDir(w.dir);
                (m->*w.setter)(1);
                dprintfx(D_FULLDEBUG, 0, "%s", k.lines[1]);
            }
        }
    }
    spaceList.insert(spaceList.end(), inodeList.begin(), inodeList.end());
    // A threshold replacing one of the same file system and kind carries
    // its state on: a suspension in force is still undone on recovery.
    for (FileSystemMonitor* m : spaceList)
        for (FileSystemMonitor* old : fsMonitors)
            if (old->kind() == m->kind() && old->fsStatus.f_fsid == m->fsStatus.f_fsid) {
                // Must come before the deletion below, which destroys the state being copied. The
                // kind is compared as well because both kinds now share one list and a file system
                // can have a monitor of each.
                m->takeOverState(*old);
                break;
            }
    // No pass can still be using these, since their timer was destroyed at the start.
    for (FileSystemMonitor* old : fsMonitors) delete old;
    fsMonitors = spaceList;
    fsIntervalTimer = new FileSystemIntervalTimer(spaceList, periodMs);
}
