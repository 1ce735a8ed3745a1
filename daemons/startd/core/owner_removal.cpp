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
#include <cstdlib>
#include <cstring>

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

// Runs in the child, after the identity switch: system calls only.
int OwnerRemoval::removeBelow(int dirFd, dev_t dev)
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
            struct stat st;
            if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    ok = 0;
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (st.st_dev != dev) {
                    ok = 0;   // another file system mounted here stays
                    continue;
                }
                int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    ok = 0;
                    continue;
                }
                if (removeBelow(sub, dev) != 0)
                    ok = 0;
                ::close(sub);
                if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
                    ok = 0;
                else
                    removedHere = 1;
            } else if (unlinkat(dirFd, name, 0) != 0) {
                ok = 0;
            } else {
                removedHere = 1;
            }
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
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 2;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return 2;
    }
    int rc = removeBelow(fd, st.st_dev);
    ::close(fd);
    return rc == 0 ? 0 : 1;
}

int OwnerRemoval::emptyAs(const std::string& path, uid_t uid, int timeoutMs)
{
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
    if (child.forkOnly(nullptr) != 0) {
        dprintfx(D_ALWAYS, 0, "Cleanup: cannot start the removal of %s as uid %d, errno = %d.\n", path.c_str(),
                 static_cast<int>(uid), errno);
        return -1;
    }
    if (child.wait_for_child(timeoutMs) != 1) {
        child.kill(SIGKILL);
        child.wait_for_child(5000);
        return -1;
    }
    int st = child.waitStatus();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}
