/*
 * Holds what the space and inode monitors share: the registry, the watched directories, the
 * thresholds and the last statfs. A create call runs locate(), which examines the directory and
 * searches for a monitor with the same file system id; a new monitor is built when none matches.
 * Each later check refreshes fsStatus and gives the amount to measured(), which calls the
 * thresholds. monitorsMtx guards the registry alone, so directories and thresholds have to be in
 * place before another thread checks the monitor.
 */
#include "master/file_system_monitor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "foundation/log/kw_debug.h"
#include "master/threshhold.h"

std::vector<FileSystemMonitor*> FileSystemMonitor::_monitors;
std::mutex FileSystemMonitor::monitorsMtx;
int (*FileSystemMonitor::statfsFn)(const char*, struct statfs*) = ::statfs;

namespace {
const unsigned int kReiserMagic = 0x52654973u;
}

// Both id words must agree: (5, 1) and (5, 2) are different file systems.
bool operator==(const __fsid_t& a, const __fsid_t& b) { return a.__val[0] == b.__val[0] && a.__val[1] == b.__val[1]; }

FileSystemMonitor::FileSystemMonitor(const std::string& dir)
{
    // Cleared first, so that a statfs failing below leaves zeros and not random bytes. That result
    // is not examined, because check() measures again before it uses fsStatus.
    memset(&fsStatus, 0, sizeof fsStatus);
    dirs.push_back(dir);
    {
        std::lock_guard<std::mutex> g(monitorsMtx);
        _monitors.push_back(this);
    }
    statfsFn(dir.c_str(), &fsStatus);
}

FileSystemMonitor::~FileSystemMonitor()
{
    // addThreshhold() handed these over, so a threshold may belong to one monitor only; a shared
    // one would be deleted twice.
    for (Threshhold* t : threshholds) delete t;
    std::lock_guard<std::mutex> g(monitorsMtx);
    _monitors.erase(std::remove(_monitors.begin(), _monitors.end(), this), _monitors.end());
}

void FileSystemMonitor::addDir(const std::string& dir)
{
    // A directory is kept once, in order of arrival, and dirs[0] stays the one that refresh()
    // examines.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
}

void FileSystemMonitor::addThreshhold(Threshhold* t) { threshholds.push_back(t); }

int FileSystemMonitor::refresh()
{
    // Without a directory there is nothing to measure: success, with fsStatus unchanged.
    if (dirs.empty()) return 1;
    return statfsFn(dirs[0].c_str(), &fsStatus) == 0 ? 1 : 0;
}

void FileSystemMonitor::setLogs(int v)
{
    for (Threshhold* t : threshholds) t->setLogs(v);
}
void FileSystemMonitor::setSavelogs(int v)
{
    for (Threshhold* t : threshholds) t->setSavelogs(v);
}
void FileSystemMonitor::setSchedd(int v)
{
    for (Threshhold* t : threshholds) t->setSchedd(v);
}
void FileSystemMonitor::setStartd(int v)
{
    for (Threshhold* t : threshholds) t->setStartd(v);
}
void FileSystemMonitor::setHistory(int v)
{
    for (Threshhold* t : threshholds) t->setHistory(v);
}
void FileSystemMonitor::setReservationHistory(int v)
{
    for (Threshhold* t : threshholds) t->setReservationHistory(v);
}

void FileSystemMonitor::takeOverState(const FileSystemMonitor& other)
{
    // Each threshold takes the values of the first one of its kind in other; one without a
    // counterpart keeps its own. Carrying the state over keeps a new set-up from treating a known
    // condition as a new one.
    for (Threshhold* t : threshholds)
        for (const Threshhold* o : other.threshholds)
            if (o->kind() == t->kind()) {
                t->state = o->state;
                t->previous = o->previous;
                break;
            }
}

std::string FileSystemMonitor::describe() const
{
    char id[64];
    // Id words 0x801 and 0 with directories /a and /b give "Filesystem ID = 801 0", then
    // "Directory(ies) =/a, /b" on the next line.
    snprintf(id, sizeof id, "%x %x", static_cast<unsigned int>(fsStatus.f_fsid.__val[0]),
             static_cast<unsigned int>(fsStatus.f_fsid.__val[1]));
    std::string d = std::string("Filesystem ID = ") + id + "\nDirectory(ies) =";
    for (size_t i = 0; i < dirs.size(); i++) d += (i ? ", " : "") + dirs[i];
    return d;
}

void FileSystemMonitor::measured(long long amount, const char* fn, const char* format, const char* label)
{
    // Built at the first measurement and then reused, so a directory has to be added before that
    // to appear in the text.
    if (description.empty()) description = describe();
    dprintfx(D_FULLDEBUG, 0, format, fn, description.c_str(), Threshhold::formatAmount(amount, label).c_str());
    for (Threshhold* t : threshholds) t->check(amount, description);
}

int FileSystemMonitor::locate(const std::string& dir, std::vector<FileSystemMonitor*>* list, int kind,
                              FileSystemMonitor*& found)
{
    const char* fn = kind == SPACE
                         ? (list ? "static FileSystemMonitor* FileSystemSizeMonitor::create(string&, UiList<FileSystemMonitor>&)"
                                 : "static FileSystemMonitor* FileSystemSizeMonitor::create(string&)")
                         : (list ? "static FileSystemMonitor* FileSystemInodeMonitor::create(string&, UiList<FileSystemMonitor>&)"
                                 : "static FileSystemMonitor* FileSystemInodeMonitor::create(string&)");
    found = nullptr;
    struct statfs st;
    memset(&st, 0, sizeof st);
    // An empty name is refused without calling statfs and reported as ENOENT. For a real failure,
    // errno is read before a log call can change it.
    if (dir.empty() || statfsFn(dir.c_str(), &st) != 0) {
        const char* why = dir.empty() ? strerror(ENOENT) : strerror(errno);
        if (list && kind == SPACE)
            dprintfx(D_ALWAYS, 0, "%s: statfs failed trying to locate a FileSystemSizeMonitor for %s.\nError was %s\n",
                     fn, dir.c_str(), why);
        else if (list)
            dprintfx(D_ALWAYS, 0, "%s: statfs failed trying to locate a FileSystemInodeMonitor for %s.\nError was %s\n",
                     fn, dir.c_str(), why);
        else
            dprintfx(D_ALWAYS, 0, "%s: statfs failed trying to locate a FileSystemMonitor for %s.\nError was %s\n", fn,
                     dir.c_str(), why);
        return 0;
    }
    unsigned int w0 = static_cast<unsigned int>(st.f_fsid.__val[0]);
    unsigned int w1 = static_cast<unsigned int>(st.f_fsid.__val[1]);
    unsigned int type = static_cast<unsigned int>(st.f_type);
    if (kind == INODES) {
        // Returning 0 makes createOf() give null, so the directory gets no inode monitor; a space
        // monitor for it is not affected.
        if (type == kReiserMagic) {
            if (list)
                dprintfx(D_ALWAYS, 0,
                         "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does "
                         "not limit the number of inodes.\n",
                         dir.c_str());
            else
                dprintfx(D_ALWAYS, 0,
                         "Inode monitoring will not be performed on %s because it is a Reiser filesystem which does "
                         "not limit the number of inodes.\n",
                         dir.c_str());
            return 0;
        }
        dprintfx(D_FULLDEBUG, 0, list ? "%s: FileSystem id for %s is %x-%x.  Type is %x\n"
                                      : "%s: FileSystem id for %s is %x-%x. Type is %x\n",
                 fn, dir.c_str(), w0, w1, type);
    } else {
        dprintfx(D_FULLDEBUG, 0, "%s: FileSystem id for %s is %x-%x\n", fn, dir.c_str(), w0, w1);
    }
    // With no list there is nothing to search: found stays null and createOf() builds a new
    // monitor.
    if (list == nullptr) return 1;
    // The id just read is compared with the one each monitor got from its own last statfs. On a
    // match the directory joins that monitor, so the file system is measured once for both.
    for (FileSystemMonitor* m : *list)
        if (m->fsStatus.f_fsid == st.f_fsid) {
            m->addDir(dir);
            found = m;
            return 1;
        }
    dprintfx(D_FULLDEBUG, 0, kind == SPACE ? "%s: creating new FileSystemSizeMonitor\n"
                                           : "%s: creating new FileSystemInodeMonitor\n",
             fn);
    return 1;
}
