// The checkpoint file list: every ended step that may have been
// checkpointed leaves its checkpoint file path in it for the cleanup
// program (CkptCleanupTimer).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/ckpt_cleanup_timer.h"
#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kw_user.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

namespace {

int has_control(const char* s)
{
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f) return 1;
    }
    return 0;
}

// The path as the log shows it: control characters as "?".
std::string shown_path(const char* s)
{
    std::string out(s);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

}  // namespace

void KvDaemon::recordCkptFileName(Step* s)
{
    static const char* const fn = "void KvDaemon::recordCkptFileName(Step*)";
    StepVars* v = s->stepVars();
    if (v == nullptr || v->checkpoint == StepVars::CHECKPOINT_NO) return;
    if (ConfigStore::instance().get_int("CKPT_CLEANUP_INTERVAL", -1) < 1) return;

    // The path the step was given for its checkpoint file. It comes from
    // the job command file and goes to the administrator's program, one
    // path a line: only an absolute path without control characters (a
    // newline would add lines of the user's choosing) is recorded.
    const char* file = v->ckptFile.chars();
    const char* dir = v->ckptDir.chars();
    string path;
    int absolute;
    if (file[0] == '/') {
        path = v->ckptFile;
        absolute = 1;
    } else {
        path = v->ckptDir;
        path += "/";
        path += v->ckptFile;
        absolute = dir[0] == '/';
    }
    if (!absolute || has_control(path.chars())) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 16,
                 "%1$s: The checkpoint file of step %2$s is not recorded for cleanup: \"%3$s\" is not an absolute "
                 "path without control characters.\n",
                 dprintf_command(), s->id().chars(), shown_path(path.chars()).c_str());
        return;
    }

    int uid = -1, gid = -1;
    uid_t u = 0;
    gid_t g = 0;
    if (!adminUserName().empty() && kw_getUserID(adminUserName().chars(), u, g) == 0) {
        uid = static_cast<int>(u);
        gid = static_cast<int>(g);
    }
    string list = CkptCleanupTimer::listPath(spoolDirectory());
    string line = path;
    line += "\n";
    char eb[128];
    CkptCleanupTimer::AdminFiles as(uid, gid);
    CkptCleanupTimer::lockList(ckpt_cleanup_lock, fn);
    const int flags = O_WRONLY | O_CREAT | O_APPEND;
    int fd = ::open(list.chars(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", s->id().chars(), list.chars(),
                 flags, e, strerror_r(e, eb, sizeof eb));
    } else {
        const size_t n = static_cast<size_t>(line.length());
        struct stat st;
        const off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
        ssize_t w;
        do {
            w = write(fd, line.chars(), n);
        } while (w < 0 && errno == EINTR);
        if (w == static_cast<ssize_t>(n)) {
            dprintfx(D_CKPT, 0, "%s: Wrote checkpoint basename, %s, to file %s.\n", s->id().chars(), path.chars(),
                     list.chars());
        } else {
            int e = w < 0 ? errno : ENOSPC;
            // Part of a line would run into the next path appended.
            if (w > 0 && before >= 0 && ftruncate(fd, before) != 0) e = errno;
            dprintfx(D_ALWAYS, 0, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n",
                     s->id().chars(), path.chars(), list.chars(), e, strerror_r(e, eb, sizeof eb));
        }
        close(fd);
    }
    CkptCleanupTimer::unlockList(ckpt_cleanup_lock, fn);
}
