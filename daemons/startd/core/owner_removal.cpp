#include "core/owner_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/process/kw_user.h"

namespace {

struct linux_dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

}  // namespace

namespace {

// The child's reports, one line each on its standard error (a pipe the
// daemon reads once the child has ended): a kind letter, the error
// number, the inode and the path. Written with system calls only; a report
// that does not fit the pipe is dropped.
size_t put_text(char* out, size_t at, size_t size, const char* text)
{
    while (*text != '\0' && at + 1 < size)
        out[at++] = *text++;
    return at;
}

size_t put_number(char* out, size_t at, size_t size, unsigned long long v)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 24);
    while (n > 0 && at + 1 < size)
        out[at++] = digits[--n];
    return at;
}

void report(char kind, int err, unsigned long long ino, const char* path)
{
    char line[4200];
    size_t at = 0;
    line[at++] = kind;
    line[at++] = ' ';
    at = put_number(line, at, sizeof line, static_cast<unsigned long long>(err));
    line[at++] = ' ';
    at = put_number(line, at, sizeof line, ino);
    line[at++] = ' ';
    at = put_text(line, at, sizeof line - 1, path);
    line[at++] = '\n';
    ssize_t rc = ::write(2, line, at);
    (void)rc;
}

}  // namespace

// Runs in the child, after the identity switch: system calls only. path
// holds the directory's path (len characters) for the reports.
int OwnerRemoval::removeBelow(int dirFd, dev_t dev, char* path, size_t len)
{
    int ok = 1;
    char buf[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, dirFd, buf, sizeof buf);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        int removedHere = 0;
        for (long off = 0; off < n;) {
            linux_dirent64* d = reinterpret_cast<linux_dirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            size_t sub_len = put_text(path, put_text(path, len, PATH_BUF, "/"), PATH_BUF, name);
            path[sub_len] = '\0';
            struct stat st;
            if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    path[len] = '\0';
                    continue;
                }
                report('s', errno, 0, path);
                return -1;
            }
            int removed = 0, err = 0;
            if (S_ISDIR(st.st_mode)) {
                int sub = st.st_dev == dev ? openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
                if (st.st_dev != dev) {
                    err = EXDEV;   // another file system mounted here stays
                } else if (sub < 0) {
                    err = errno;
                    report('o', err, 0, path);
                } else {
                    int below = removeBelow(sub, dev, path, sub_len);
                    err = errno;
                    ::close(sub);
                    if (below != 0)
                        path[sub_len] = '\0';
                    else if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
                        report('r', err = errno, 0, path);
                    else
                        removed = 1;
                }
            } else if (unlinkat(dirFd, name, 0) != 0) {
                err = errno;
            } else {
                removed = 1;
            }
            if (removed) {
                removedHere = 1;
            } else {
                report('u', err, static_cast<unsigned long long>(st.st_ino), path);
                ok = 0;
            }
            path[len] = '\0';
        }
        // Entries went away under the reading position: start over.
        if (removedHere)
            lseek(dirFd, 0, SEEK_SET);
        else if (!ok)
            break;
    }
    return ok ? 0 : -1;
}

int OwnerRemoval::child_main()
{
    char ids[64];
    size_t at = put_text(ids, 0, sizeof ids, "i ");
    at = put_number(ids, at, sizeof ids, getuid());
    ids[at++] = ' ';
    at = put_number(ids, at, sizeof ids, geteuid());
    ids[at++] = '\n';
    ssize_t w = ::write(2, ids, at);
    (void)w;
    char buf[PATH_BUF];
    size_t len = put_text(buf, 0, sizeof buf, path.c_str());
    buf[len] = '\0';
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        report('o', errno, 0, buf);
        return 2;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        report('s', errno, 0, buf);
        ::close(fd);
        return 2;
    }
    int rc = removeBelow(fd, st.st_dev, buf, len);
    ::close(fd);
    return rc == 0 ? 0 : 1;
}

namespace {

// The child's reports in the log, as a removal of the tree reports them.
void log_reports(const std::string& text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        char kind = 0;
        unsigned long long a = 0, b = 0;
        int used = 0;
        if (sscanf(line.c_str(), "%c %llu %llu%n", &kind, &a, &b, &used) < 3)
            continue;
        const char* p = line.c_str() + used;
        if (*p == ' ')
            ++p;
        switch (kind) {
        case 'i': dprintfx(D_ALWAYS, 0, "ruid(%d) euid(%d)\n", static_cast<int>(a), static_cast<int>(b)); break;
        case 'o': dprintfx(D_ALWAYS, 0, "Unable to open %s, errno(%d)\n", p, static_cast<int>(a)); break;
        case 's': dprintfx(D_ALWAYS, 0, "Unable to fetch status on %s, errno(%d)\n", p, static_cast<int>(a)); break;
        case 'u':
            dprintfx(D_ALWAYS, 0, "Failed to remove %s inode(%d), errno(%d)\n", p, static_cast<int>(b),
                     static_cast<int>(a));
            break;
        case 'r': dprintfx(D_ALWAYS, 0, "Failed to remove %s, errno(%d)\n", p, static_cast<int>(a)); break;
        default: break;
        }
    }
}

std::string drain_pipe(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    return text;
}

}  // namespace

int OwnerRemoval::emptyAs(const std::string& path, uid_t uid, int timeoutMs)
{
    // The owner's look-up, the fork and the wait for the child touch only
    // this call's own records and the process service (its own locks):
    // they run without the thread control, so that the end of one step
    // does not hold up the reports and starts of the others.
    ControlGivenUp outside;
    struct passwd pw;
    char* buf = nullptr;
    size_t size = 0;
    int found = getpwuid_kw(uid, &pw, &buf, &size) == 0;
    std::string name = found ? pw.pw_name : "";
    gid_t gid = found ? pw.pw_gid : 0;
    free(buf);
    if (!found) {
        dprintfx(D_ALWAYS, 0, "Cleanup: the owner (uid %d) of %s is unknown; it is not removed.\n",
                 static_cast<int>(uid), path.c_str());
        return -1;
    }
    OwnerRemoval child(path);
    if (child.setIds(uid, gid, name.c_str()) != 0)
        return -1;
    // The child reports on its standard error, a pipe that never blocks
    // it: what does not fit is dropped.
    int reports[2];
    if (pipe2(reports, O_CLOEXEC) != 0)
        return -1;
    fcntl(reports[1], F_SETFL, O_NONBLOCK);
    const int fds[3] = {-1, -1, reports[1]};
    int forked = child.forkOnly(nullptr, fds);
    int err = errno;
    ::close(reports[1]);
    if (forked != 0) {
        ::close(reports[0]);
        dprintfx(D_ALWAYS, 0, "Cleanup: cannot start the removal of %s as uid %d, errno = %d.\n", path.c_str(),
                 static_cast<int>(uid), err);
        return -1;
    }
    int ended = child.wait_for_child(timeoutMs) == 1;
    if (!ended) {
        child.kill(SIGKILL);
        child.wait_for_child(5000);
    }
    log_reports(drain_pipe(reports[0]));
    ::close(reports[0]);
    if (!ended)
        return -1;
    int st = child.waitStatus();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}
