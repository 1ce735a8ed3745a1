// The history files' common part: open, close, the lock, the retrieval
// bracket and the failure mail.
#include "history/history_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/file_desc.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "records/job/step.h"

namespace {

// For trace lines only: the count is read without holding the lock, so it may have changed by the
// time it is printed. A semaphore with no internal object reads as 0.
int lock_value(Semaphore& s) { return s.internal() ? s.internal()->value.load() : 0; }

}  // namespace

// A null path becomes an empty one, which open() leaves unopened. The lock name is kept as a
// pointer, so the string passed must outlive this object.
HistoryFile::HistoryFile(const char* p, const char* name)
    : filePath(p ? p : ""), file(nullptr), fileLock(1, 0), lockName(name)
{
}

HistoryFile::~HistoryFile()
{
    // The concrete file has closed itself already; this closes what the
    // common part holds.
    HistoryFile::close();
}

int HistoryFile::fd() const { return file ? file->fd() : -1; }

int HistoryFile::configuredMode()
{
    std::string text = ConfigStore::instance().get_string("HISTORY_PERMISSION");
    if (text.empty()) return 0660;
    return config_history_permission(text.c_str());
}

void HistoryFile::lock(const char* caller)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock %s for write, value = %d\n", caller, lockName, lock_value(fileLock));
    fileLock.p();
    dprintfx(D_LOCKING, 0, "%s: Got %s write lock, value = %d\n", caller, lockName, lock_value(fileLock));
}

void HistoryFile::unlock(const char* caller)
{
    dprintfx(D_LOCKING, 0, "%s: Releasing lock on %s , value = %d\n", caller, lockName, lock_value(fileLock));
    fileLock.v();
}

void HistoryFile::open()
{
    // Virtual, so a derived class also drops what it built on the old descriptor. It runs before
    // the checks below, so an early return leaves no file open.
    close();
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (d && d->historyClosed.load()) return;
    if (filePath.empty()) return;
    int mode = configuredMode();
    dprintfx(D_FULLDEBUG, 0, "%s: Attempting to open %s with permission %03o\n", "HistoryFile::open",
             filePath.chars(), mode);
    // O_APPEND puts each write at the current end, whatever position a retrieval left. 0600 counts
    // only when the file is created here; until fchmod below, a new file is open to its owner
    // alone.
    FileDesc* opened = FileDesc::open(filePath.chars(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot open history file %s. errno = %d\n", filePath.chars(), errno);
        return;
    }
    // The mode is set on the file that was opened, never on whatever the
    // path names by then.
    if (fchmod(opened->fd(), static_cast<mode_t>(mode)) != 0) {
        // The catalogued message takes the mode as a string, so it is rendered in octal first:
        // 0660 becomes "660".
        char text[8];
        std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode));
        dprintfx(D_ALWAYS | D_CATALOG, 0, 1, 23, "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n",
                 dprintf_command(), filePath.chars(), text);
    }
    file = opened;
}

void HistoryFile::close()
{
    // Clearing the pointer makes a second close harmless, which matters because both open() and
    // the destructor close again.
    delete file;
    file = nullptr;
}

int HistoryFile::init()
{
    // The lock stays held on every return, -2 and -1 included, so each init() must be followed by
    // complete(), even when there is nothing to read.
    lock("HistoryFile::init");
    open();
    if (file == nullptr) return -2;
    off_t end = lseek(file->fd(), 0, SEEK_END);
    // Covers an empty file (0) and a failed seek (-1) alike.
    if (end < 1) return -1;
    lseek(file->fd(), 0, SEEK_SET);
    return 1;
}

void HistoryFile::complete(int truncate)
{
    // Truncation needs the open descriptor, so it comes before the close. A failure is only
    // logged, and the lock is still released.
    if (truncate && file && ftruncate(file->fd(), 0) != 0)
        dprintfx(D_ALWAYS, 0, "Cannot truncate history file %s. errno = %d\n", filePath.chars(), errno);
    if (!acctEnabled()) close();
    unlock("HistoryFile::complete");
}

void HistoryFile::mailFailure(const std::vector<std::string>& lines)
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (d == nullptr) return;
    string subject, line;
    dprintfToBuf(subject, D_CATALOG, 20, 54, "%s: Problem with history file.", dprintf_command());
    // Copied because the caller's lines are const; the hint on re-enabling goes last.
    std::vector<std::string> all = lines;
    dprintfToBuf(line, D_CATALOG, 20, 57, "%s: Re-enable with: kwctl -h %s reconfig or kwctl -h %s recycle.\n",
                 dprintf_command(), d->hostName(), d->hostName());
    all.push_back(line.chars());
    d->mailAdministrators(subject.chars(), all);
}

// Example: with stepId "a.1", the job itself passes with 1, its step "a.0" gets 0 and its step
// "a.1" gets 1, so the record holds the job with that one step.
int HistoryFileTransaction::enableRoute(Element* e)
{
    if (e == nullptr) return 0;
    Step* st = dynamic_cast<Step*>(e);
    if (st == nullptr) return 1;
    return st->id() == stepId;
}
