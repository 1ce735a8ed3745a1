/*
 * Names a job's spool files and carries out the steps by which a file is created, filled, put in
 * place and reopened. A new file is made under its own or a temporary name, written through
 * kw_write_all, then synced and renamed over its final path, after which the directory can be
 * synced too. Failures come back as -1 with errno kept from the call that failed. A descriptor
 * that is returned belongs to the caller, who must close it.
 */
#include "kwapi/spool/spool_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/concurrency/thread.h"
#include "foundation/containers/kw_string.h"

string spoolJcfName(const char* spoolDir, int key) {
    string s;
    s.sprintf("%s/job%06d.jcf", spoolDir ? spoolDir : ".", key);
    return s;
}

string spoolExecName(const char* spoolDir, int key, int i) {
    string s;
    s.sprintf("%s/job%06d.ickpt.%d", spoolDir ? spoolDir : ".", key, i);
    return s;
}

string spoolCkptName(const char* spoolDir, int key, int i) {
    string s;
    s.sprintf("%s/job%06d.ckpt.%d", spoolDir ? spoolDir : ".", key, i);
    return s;
}

int kw_create_file(const char* path, int flags, mode_t mode, int replaceOld) {
    if (!path || !*path) { errno = EINVAL; return -1; }
    int acc = (flags & O_ACCMODE) == O_RDWR ? O_RDWR : O_WRONLY;
    if (replaceOld) {
        struct stat st;
        // lstat looks at the entry itself, so a link is removed and its target left alone. An
        // entry gone before the unlink is no error, and one that appears after it makes the
        // exclusive open fail with EEXIST.
        if (lstat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode)) { errno = EISDIR; return -1; }
            if (unlink(path) != 0 && errno != ENOENT) return -1;
        }
    }
    int fd;
    do {
        fd = ::open(path, acc | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // The umask cuts the mode given to open: 0664 under umask 022 gives 0644, and fchmod brings
    // back 0664.
    if (fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        unlink(path);
        errno = e;
        return -1;
    }
    return fd;
}

int kw_make_temp_file(const char* templ, mode_t mode, string& name) {
    if (!templ) { errno = EINVAL; return -1; }
    size_t n = strlen(templ);
    if (n < 6 || strcmp(templ + n - 6, "XXXXXX") != 0) { errno = EINVAL; return -1; }
    // mkostemp writes the chosen name into its argument, so it needs a writable copy, closing NUL
    // included.
    std::vector<char> buf(templ, templ + n + 1);
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        unlink(buf.data());
        errno = e;
        return -1;
    }
    name = buf.data();
    return fd;
}

namespace {

// Opens path with flags, syncs it and closes it: 0, or -1 with errno.
int sync_path(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    // close may change errno, so the value fsync left is kept first.
    int e = errno;
    ::close(fd);
    if (rc != 0) { errno = e; return -1; }
    return 0;
}

}  // namespace

int kw_install_file(const char* tmp, const char* path) {
    if (!tmp || !path) { errno = EINVAL; return -1; }
    ControlGivenUp disk;   // syncs and a rename: nothing the control guards
    if (sync_path(tmp, O_RDONLY | O_NOFOLLOW) != 0) return -1;
    return kw_install_synced_file(tmp, path, 1);
}

int kw_install_synced_file(const char* tmp, const char* path, int syncDir) {
    if (!tmp || !path) { errno = EINVAL; return -1; }
    if (rename(tmp, path) != 0) return -1;
    if (!syncDir) return 0;
    std::string p(path);
    size_t slash = p.rfind('/');
    // The directory part: "a" gives ".", "/a" gives "/", and "/x/a" gives "/x".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    (void)kw_sync_directory(dir.c_str());
    // The new name is already in place, so a failed directory sync is not reported as a failed
    // install.
    return 0;
}

int kw_sync_directory(const char* dir) {
    if (!dir) { errno = EINVAL; return -1; }
    ControlGivenUp disk;
    return sync_path(dir, O_RDONLY | O_DIRECTORY);
}

int kw_open_existing(const char* path, int flags) {
    if (!path || (flags & O_CREAT)) { errno = EINVAL; return -1; }
    int fd;
    do {
        fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int kw_open_regular(const char* path, int flags, long long maxBytes, string* why) {
    int fd = kw_open_existing(path, flags | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        if (why) *why = strerror(e);
        errno = e;
        return -1;
    }
    struct stat st;
    // The first check that fails sets e and ends the chain; the one exit below then closes the
    // descriptor and restores errno.
    int e = 0, fl = 0;
    if (fstat(fd, &st) != 0) {
        e = errno;
        if (why) *why = strerror(e);
    } else if (!S_ISREG(st.st_mode)) {
        e = EINVAL;
        if (why) *why = "not a regular file";
    } else if (maxBytes >= 0 && static_cast<long long>(st.st_size) > maxBytes) {
        e = EFBIG;
        if (why) why->sprintf("more than %lld bytes", maxBytes);
    } else if ((fl = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        e = errno;
        if (why) *why = strerror(e);
    }
    if (e != 0) {
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int kw_write_all(int fd, const void* buf, size_t len) {
    const char* p = (const char*)buf;
    while (len > 0) {
        ssize_t w = ::write(fd, p, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A write that takes nothing counts as an error, or the loop could go on for ever.
        if (w == 0) { errno = EIO; return -1; }
        p += w;
        len -= (size_t)w;
    }
    return 0;
}
