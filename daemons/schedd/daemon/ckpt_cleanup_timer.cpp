#include "daemon/ckpt_cleanup_timer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/kv_daemon.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kw_user.h"
#include "kwapi/process/process.h"

namespace {

const char* const kAction = "CkptCleanupTimer::IntervalAction";
// The flags the list is appended with, as its log lines show them.
const int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND;
// Pieces of the program's output, and of a merge.
const int kOutputPiece = 132;
const int kCopyPiece = 256;
// How long a read of the program's output waits before the cycle looks
// whether the program has ended or the daemon stops.
const int kPollMs = 1000;

ConfigStore& store() { return ConfigStore::instance(); }

const char* error_text(int err, char* buf, size_t len) { return strerror_r(err, buf, len); }

// A piece of the program's output as it is logged: control characters
// other than newline and tab shown as "?".
std::string shown_piece(const char* buf, int n)
{
    std::string out(buf, static_cast<size_t>(n));
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u != '\n' && u != '\t' && (u < 0x20 || u == 0x7f)) c = '?';
    }
    return out;
}

// The file at path opened for reading when it is a regular file owned by
// uid (no link followed); -1 with errno otherwise.
int open_own_regular(const char* path, uid_t uid)
{
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Writes all n bytes; 1 when all went.
int write_all(int fd, const char* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        done += static_cast<size_t>(w);
    }
    return 1;
}

}  // namespace

// ================================================================ identity

CkptCleanupTimer::AdminFiles::AdminFiles(int uid, int gid) : switched(0), oldUid(0), oldGid(0)
{
    if (uid < 0) return;
    // An id that cannot be taken leaves the one in force; either call
    // answers the id that was in force before it.
    oldGid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    oldUid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    if (gid >= 0) setfsgid(static_cast<gid_t>(gid));
    setfsuid(static_cast<uid_t>(uid));
    switched = 1;
}

CkptCleanupTimer::AdminFiles::~AdminFiles()
{
    if (!switched) return;
    setfsuid(oldUid);
    setfsgid(oldGid);
}

uid_t CkptCleanupTimer::AdminFiles::current() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// ================================================================ timer

CkptCleanupTimer::CkptCleanupTimer(KvDaemon* d) : daemon(d), running(nullptr), stopping(0) {}

CkptCleanupTimer::~CkptCleanupTimer()
{
    stopProgram();
    update_interval(0);
    wait_till_inactive();
}

int CkptCleanupTimer::update_interval(int milliseconds)
{
    if (milliseconds > 0) stopping.store(0);
    return IntervalTimer::update_interval(milliseconds);
}

void CkptCleanupTimer::stopProgram()
{
    std::lock_guard<std::mutex> g(runningMutex);
    stopping.store(1);
    if (running) running->kill(SIGKILL);
}

string CkptCleanupTimer::listPath(const string& spool)
{
    string p = spool;
    p += "/ckpt_file_list";
    return p;
}

void CkptCleanupTimer::lockList(Semaphore& l, const char* who)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to get ckpt_cleanup_lock, value = %d\n", who, l.internal()->value.load());
    l.p();
    dprintfx(D_LOCKING, 0, "%s: Got ckpt_cleanup_lock, value = %d\n", who, l.internal()->value.load());
}

void CkptCleanupTimer::unlockList(Semaphore& l, const char* who)
{
    dprintfx(D_LOCKING, 0, "%s: Releasing ckpt_cleanup_lock, value = %d\n", who, l.internal()->value.load());
    l.v();
}

void CkptCleanupTimer::copyList(string& list, string& saved)
{
    char eb[128];
    lockList(daemon->ckpt_cleanup_lock, kAction);
    int in = open_own_regular(saved.chars(), AdminFiles::current());
    if (in < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", saved.chars(), 0, e,
                 error_text(e, eb, sizeof eb));
        unlockList(daemon->ckpt_cleanup_lock, kAction);
        return;
    }
    int out = ::open(list.chars(), kAppendFlags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (out < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.chars(),
                 kAppendFlags, e, error_text(e, eb, sizeof eb));
        close(in);
        unlockList(daemon->ckpt_cleanup_lock, kAction);
        return;
    }
    char buf[kCopyPiece];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0) {
            int e = errno;
            dprintfx(D_ALWAYS, 0, "Error reading data from file %s. errno=%d [%s]\n", saved.chars(), e,
                     error_text(e, eb, sizeof eb));
            break;
        }
        if (!write_all(out, buf, static_cast<size_t>(n))) {
            int e = errno;
            dprintfx(D_ALWAYS, 0, "Error writing data to file %s. errno=%d [%s]\n", list.chars(), e,
                     error_text(e, eb, sizeof eb));
            break;
        }
    }
    close(out);
    close(in);
    unlockList(daemon->ckpt_cleanup_lock, kAction);
}

void CkptCleanupTimer::IntervalAction()
{
    char eb[128];
    std::string program = store().get_string("CKPT_CLEANUP_PROGRAM");
    if (program.empty()) return;
    const char* prog = program.c_str();
    int interval = store().get_int("CKPT_CLEANUP_INTERVAL", -1);

    // The administrator, looked up for this cycle: the program runs as
    // them, and the list files are theirs.
    int uid = -1, gid = -1;
    {
        uid_t u = 0;
        gid_t g = 0;
        const string& admin = daemon->adminUserName();
        if (!admin.empty() && kw_getUserID(admin.chars(), u, g) == 0) {
            uid = static_cast<int>(u);
            gid = static_cast<int>(g);
        }
    }

    // Not known here: the program is not run, and the list is not handed
    // over, so its entries (in the administrator's file) are kept whole for
    // a later cycle.
    if (uid < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 18,
                 "%1$s: The checkpoint cleanup program %2$s is not started: the administrator \"%3$s\" is not known "
                 "on this machine.\n",
                 dprintf_command(), prog, daemon->adminUserName().chars());
        return;
    }

    string list = listPath(daemon->spoolDirectory());
    string saved = list;
    saved += "_XXXXXX";
    {
        AdminFiles as(uid, gid);
        std::string tmpl(saved.chars());
        int fd = mkstemp(&tmpl[0]);
        if (fd < 0) {
            int e = errno;
            dprintfx(D_ALWAYS, 0, "CkptFileCleanup: cannot make a temporary file %s, errno = %d [%s].\n",
                     saved.chars(), e, error_text(e, eb, sizeof eb));
            return;
        }
        close(fd);
        saved = tmpl.c_str();
        lockList(daemon->ckpt_cleanup_lock, kAction);
        int rc = rename(list.chars(), saved.chars());
        int e = errno;
        unlockList(daemon->ckpt_cleanup_lock, kAction);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.chars(),
                     saved.chars(), e, error_text(e, eb, sizeof eb));
            unlink(saved.chars());
            return;
        }
    }

    // The arguments, each whole: nothing reaches a shell.
    std::string seconds = std::to_string(interval);
    ArgList args;
    int ready = args.add(prog, static_cast<int>(program.size())) + args.add(saved.chars(), saved.length()) +
                args.add(seconds.c_str(), static_cast<int>(seconds.size()));
    if (ready < 0) dprintfx(D_ALWAYS, 0, "CkptFileCleanup: Error preparing arguments for checkpoint cleanup program\n");

    // Standard input is /dev/null; standard output and error both go to
    // the pipe the daemon reads, so a program that writes on either is
    // logged and never stopped by a closed pipe.
    Process proc;
    int started = 0;
    int out = -1;
    if (ready == 0) {
        int p[2] = {-1, -1};
        int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int rc = -1;
        int e = 0;
        if (devnull < 0 || pipe2(p, O_CLOEXEC) != 0) {
            e = errno;
        } else if (proc.setIds(static_cast<uid_t>(uid), static_cast<gid_t>(gid), daemon->adminUserName().chars()) !=
                   0) {
            e = errno ? errno : EINVAL;
        } else {
            const int fds[3] = {devnull, p[1], p[1]};
            std::lock_guard<std::mutex> g(runningMutex);
            rc = proc.spawnv(nullptr, fds, prog, args.argv());
            e = errno;
            if (rc == 0) {
                running = &proc;
                if (stopping.load()) proc.kill(SIGKILL);
            }
        }
        if (devnull >= 0) close(devnull);
        if (p[1] >= 0) close(p[1]);
        if (rc == 0) {
            started = 1;
            out = p[0];
        } else {
            if (p[0] >= 0) close(p[0]);
            dprintfx(D_ALWAYS, 0, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                     prog, e, error_text(e, eb, sizeof eb));
        }
    }
    if (!started) {
        AdminFiles as(uid, gid);
        copyList(list, saved);
        unlink(saved.chars());
        return;
    }
    dprintfx(D_CKPT, 0, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", prog);

    // The output, read to its end (or until the program has ended and
    // nothing more comes, so a descendant that keeps the pipe open does not
    // hold the cycle); only the first OUTPUT_LOGGED_MAX bytes are logged.
    long long logged = 0, dropped = 0;
    char buf[kOutputPiece + 1];
    for (;;) {
        if (stopping.load()) break;
        struct pollfd pf = {out, POLLIN, 0};
        int r = poll(&pf, 1, kPollMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) {
            if (proc.wait_for_child(0) == 1) break;
            continue;
        }
        ssize_t n = read(out, buf, kOutputPiece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        if (logged >= OUTPUT_LOGGED_MAX) {
            dropped += n;
            continue;
        }
        if (logged == 0) dprintfx(D_CKPT, 0, "Output from checkpoint cleanup program:\n");
        logged += n;
        dprintfx(D_CKPT | D_NOHEADER, 0, "\t%s", shown_piece(buf, static_cast<int>(n)).c_str());
    }
    close(out);
    if (dropped > 0)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 17,
                 "%1$s: %2$lld more bytes of output from the checkpoint cleanup program %3$s were not logged.\n",
                 dprintf_command(), dropped, prog);
    // The program's end; one still running when the daemon stops is
    // killed.
    while (proc.wait_for_child(kPollMs) == 0)
        if (stopping.load()) proc.kill(SIGKILL);
    {
        std::lock_guard<std::mutex> g(runningMutex);
        running = nullptr;
    }
    int status = proc.waitStatus();
    dprintfx(D_CKPT, 0,
             "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             prog, status & 0x7f, status & 0x80, (status >> 8) & 0xff);

    AdminFiles as(uid, gid);
    copyList(list, saved);
    unlink(saved.chars());
}
