/*
 * Answers access questions from permission bits and the file system's state. kw_accessx checks for
 * the calling process or for everybody and reports through errno, while checkParentDirectory
 * returns the error number itself, 0 meaning that the entry can be used or created there.
 */
#include "kwapi/process/kw_access.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

namespace {

// Every one of the bits in want (4, 2, 1) is on for owner, group and others.
int grantedToAll(mode_t m, int want)
{
    // Mode 0754 with want 5 passes for bit 4 but fails for bit 1, which others lack.
    for (int bit = 4; bit; bit >>= 1) {
        if (!(want & bit)) continue;
        if (!(m & (bit << 6)) || !(m & (bit << 3)) || !(m & bit)) return 0;
    }
    return 1;
}

int readOnlyFs(const char* path)
{
    struct statvfs vf;
    return statvfs(path, &vf) == 0 && (vf.f_flag & ST_RDONLY);
}

int accessAll(const char* path, int mode)
{
    // Links are resolved first, so the loop below checks the directories that really lead to the
    // file. The buffer comes from malloc, hence the free.
    char* real = realpath(path, nullptr);
    if (!real) return -1;
    std::string r = real;
    free(real);
    struct stat st;
    if (stat(r.c_str(), &st) != 0) return -1;
    // Every directory above must let everybody through.
    for (size_t slash = r.find('/', 1); slash != std::string::npos; slash = r.find('/', slash + 1)) {
        struct stat ds;
        // For /a/b/c this looks at /a and then /a/b; the file itself is checked after the loop.
        if (stat(r.substr(0, slash).c_str(), &ds) != 0) return -1;
        if (!grantedToAll(ds.st_mode, 1)) {
            errno = EACCES;
            return -1;
        }
    }
    if (mode == 0) return 0;
    if (!grantedToAll(st.st_mode, mode)) {
        errno = EACCES;
        return -1;
    }
    // Permission bits don't show a read-only mount, so writing needs this extra test. If statvfs
    // fails, the file system is taken as writable.
    if ((mode & 2) && readOnlyFs(r.c_str())) {
        errno = EROFS;
        return -1;
    }
    return 0;
}

}  // namespace

int kw_accessx(const char* path, int mode, int who)
{
    if (!path || !*path || mode < 0 || mode > 7) {
        errno = path && *path ? EINVAL : ENOENT;
        return -1;
    }
    switch (who) {
    case KW_ACC_SELF:
        // AT_EACCESS checks with the effective user and group, where plain access would use the
        // real ones.
        return faccessat(AT_FDCWD, path, mode == 0 ? F_OK : mode, AT_EACCESS) == 0 ? 0 : -1;
    case KW_ACC_ALL:
        return accessAll(path, mode);
    default:
        errno = EINVAL;
        return -1;
    }
}

int checkParentDirectory(const char* path, mode_t)
{
    if (!path || !*path) return EINVAL;
    std::string p = path;
    if (p.size() >= PATH_MAX) return ENAMETOOLONG;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a".
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    struct stat ps;
    if (stat(parent.c_str(), &ps) != 0) return errno;
    if (!S_ISDIR(ps.st_mode)) return ENOTDIR;
    struct stat fs;
    // lstat doesn't follow links, so a link whose target is gone still counts as an existing
    // entry.
    int exists = lstat(p.c_str(), &fs) == 0;
    // Reaching an existing entry takes search permission on the directory; making a new one takes
    // write permission as well.
    int want = exists ? X_OK : (W_OK | X_OK);
    if (faccessat(AT_FDCWD, parent.c_str(), want, AT_EACCESS) != 0) return errno;
    return 0;
}
