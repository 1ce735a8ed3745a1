// The cooperative checkpoint interface of a task.
#include "kwapi/ckpt/ckpt_task.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/kw_error.h"
#include "kwapi/ckpt/ckpt_state_file.h"
#include "kwapi/spool/spool_file.h"

namespace {

// Written by the signal handler and read by normal code, hence volatile sig_atomic_t. The handler
// does nothing but set it; the real work waits until the task calls save.
volatile sig_atomic_t pendingRequest = 0;

void onRequest(int)
{
    pendingRequest = 1;
}

std::string controlDir()
{
    const char* c = getenv(CkptTask::CONTROL_ENV);
    return c ? std::string(c) : std::string();
}

}  // namespace

int CkptTask::plainAbsolute(const std::string& p)
{
    if (p.empty() || p[0] != '/')
        return 0;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, pass and do not compare as
    // negative. Refusing newlines matters because the request file separates its fields with them.
    for (unsigned char ch : p)
        if (ch < 0x20 || ch == 0x7f)
            return 0;
    return 1;
}

int CkptTask::privateDir(const std::string& path, int create)
{
    if (!plainAbsolute(path))
        return EINVAL;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create)
            return errno;
        // EEXIST is tolerated because another process may have created the name since the first
        // lstat. The second lstat then puts whatever is there through the same checks.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
        if (lstat(path.c_str(), &st) != 0)
            return errno;
    }
    if (!S_ISDIR(st.st_mode))
        return S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    // Any group or other permission bit is refused: 0750 & 077 is 050, so EPERM, while 0700 gives
    // 0.
    if (st.st_uid != geteuid() || (st.st_mode & 077))
        return EPERM;
    return 0;
}

int CkptTask::validJobId(const char* id)
{
    // Refusing a leading dot rules out "." and "..", and the character set below rules out "/", so
    // an id cannot lead out of its directory.
    if (!id || !*id || *id == '.')
        return 0;
    size_t n = 0;
    for (const char* p = id; *p; ++p, ++n) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return 0;
    }
    return n <= 255;
}

int CkptTask::writeSmallFile(const std::string& path, const std::string& text)
{
    std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = kw_create_file(temp.c_str(), O_WRONLY, 0600, 1);
    if (fd < 0)
        return errno;
    int err = kw_write_all(fd, text.data(), text.size()) != 0 ? (errno ? errno : EIO) : 0;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && kw_install_synced_file(temp.c_str(), path.c_str(), 0) != 0)
        err = errno;
    // Removes the temporary file after any failed step, so that path keeps its earlier content or
    // stays absent.
    if (err)
        unlink(temp.c_str());
    return err;
}

int CkptTask::readSmallFile(const std::string& path, std::string& text)
{
    text.clear();
    int fd = kw_open_existing(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_uid != geteuid())
        err = EPERM;
    else if (st.st_size > (1 << 20))
        err = EFBIG;
    // The total is checked again while reading because the file may grow after fstat. On an error
    // text can hold a partial content, so callers must look at the result first.
    char buf[4096];
    while (!err) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > (1u << 20))
            err = EFBIG;
    }
    close(fd);
    return err;
}

int CkptTask::enable()
{
    std::string dir = controlDir();
    if (dir.empty())
        return 0;
    if (privateDir(dir, 0) != 0)
        return -1;
    // The handler goes in before the ready file is written: by default SIGUSR2 ends a process, and
    // the ready file tells the library that it may signal this one. SA_RESTART lets many
    // interrupted system calls resume by themselves.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onRequest;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(REQUEST_SIGNAL, &sa, nullptr) != 0)
        return -1;
    if (writeSmallFile(dir + "/" + READY_FILE, std::to_string(getpid()) + "\n") != 0)
        return -1;
    return 1;
}

int CkptTask::requested()
{
    return pendingRequest != 0;
}

KwError* CkptTask::save(const void* data, size_t len)
{
    // Cleared before the request is read, so a signal arriving during the save sets it again and
    // is not lost.
    pendingRequest = 0;
    std::string dir = controlDir();
    std::string request;
    int err = dir.empty() ? ENOENT : readSmallFile(dir + "/" + REQUEST_FILE, request);
    std::string seq, target;
    if (!err) {
        size_t nl = request.find('\n');
        // Both lines must end in a newline. "7\n/ckpt/a\n" gives seq "7" and target "/ckpt/a"; a
        // successful save then answers "7 0\n".
        size_t end = nl == std::string::npos ? nl : request.find('\n', nl + 1);
        if (nl == std::string::npos || end == std::string::npos)
            err = EINVAL;
        else {
            seq = request.substr(0, nl);
            target = request.substr(nl + 1, end - nl - 1);
            if (!plainAbsolute(target) || seq.find_first_not_of("0123456789") != std::string::npos || seq.empty())
                err = EINVAL;
        }
    }
    KwError* e = nullptr;
    if (err) {
        e = new KwError(0x80000001, 1, 0, 0, 0, "The checkpoint request could not be read. errno=%1$d (%2$s).\n");
        e->arg(static_cast<long long>(err)).arg(strerror(err));
    } else {
        e = CkptStateFile::write(target + "/" + STATE_FILE, data, len);
    }
    // Without a sequence line there is nothing to answer to, so no answer file is written and only
    // the caller sees the error.
    if (!seq.empty())
        writeSmallFile(dir + "/" + ANSWER_FILE, seq + " " + (e ? "1" : "0") + "\n");
    return e;
}

int CkptTask::restore(std::string& state, KwError** err)
{
    state.clear();
    if (err)
        *err = nullptr;
    const char* d = getenv(RESTART_ENV);
    if (!d || !*d)
        return 0;
    // A failed read leaves state empty. The error passes to the caller when err is given and is
    // deleted here otherwise; -1 is returned either way.
    KwError* e = CkptStateFile::read(std::string(d) + "/" + STATE_FILE, state);
    if (e) {
        if (err)
            *err = e;
        else
            delete e;
        return -1;
    }
    return 1;
}
