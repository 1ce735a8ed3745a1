/*
 * Wraps one descriptor so that reads and writes wait in poll for a bounded time before the system
 * call, and restart after a signal. Two limits apply: timeoutMs bounds a single wait, while
 * readSpanMs bounds a whole incoming record across several read or recv calls. A write, send or
 * sendto ends the record, so the next read starts a new clock. Failures come back as -1 with errno
 * set, and a closed object answers EBADF.
 */
#include "foundation/wire/file_desc.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

FileDesc::FileDesc(int fd) : fdNum(fd), timeoutMs(0) {}

FileDesc::~FileDesc() { close(); }

// Returns null with errno set on failure; otherwise the caller owns the new object.
FileDesc* FileDesc::open(const char* path, int flags, int mode)
{
    int desc;
    do {
        desc = ::open(path, flags, static_cast<mode_t>(mode));
    } while (desc < 0 && errno == EINTR);
    return desc < 0 ? nullptr : new FileDesc(desc);
}

int FileDesc::pipe(FileDesc* ends[2])
{
    int fds[2];
    int rc = ::pipe2(fds, O_CLOEXEC);
    // On failure ends is left untouched; on success ends[0] is the read end, ends[1] the write
    // end.
    if (rc < 0)
        return rc;
    ends[0] = new FileDesc(fds[0]);
    ends[1] = new FileDesc(fds[1]);
    return rc;
}

namespace {

long long steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits at most ms for the direction (0: no wait at all, below 0: without
// limit).
int wait_fd(int fd, bool forWrite, int ms)
{
    // Zero reports ready without polling, so on a blocking descriptor the system call that follows
    // does the waiting.
    if (ms == 0) return 1;
    if (ms < 0) ms = -1;
    struct pollfd p;
    p.fd = fd;
    p.events = forWrite ? POLLOUT : POLLIN;
    p.revents = 0;
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) { errno = ETIMEDOUT; return 0; }
        // An error or hangup also counts as ready; the next system call on the descriptor reports
        // it.
        return r < 0 ? -1 : 1;
    }
}

}  // namespace

int FileDesc::waitReady(bool forWrite)
{
    if (forWrite) readArmed = 0;   // the reader has its record
    return wait_fd(fdNum, forWrite, timeoutMs < 1 ? 0 : timeoutMs);
}

// With readSpanMs 10000 and timeoutMs 3000, a read 5 s into the record waits 3 s at most and fails
// with the record still open; one at 8 s waits the remaining 2 s and then sets readExpired.
int FileDesc::readReady()
{
    if (readSpanMs < 1) return wait_fd(fdNum, false, timeoutMs < 1 ? 0 : timeoutMs) > 0 ? 1 : -1;
    if (!readArmed) {
        // The record's clock starts with its first byte.
        if (wait_fd(fdNum, false, timeoutMs < 1 ? -1 : timeoutMs) <= 0) return -1;
        readArmed = 1;
        readDeadlineAt = steady_ms() + readSpanMs;
        return 1;
    }
    long long left = readDeadlineAt - steady_ms();
    if (left > 0) {
        int ms = left > 0x7fffffffLL ? 0x7fffffff : static_cast<int>(left);
        if (timeoutMs > 0 && timeoutMs < ms) ms = timeoutMs;
        int r = wait_fd(fdNum, false, ms);
        if (r > 0) return 1;
        if (r < 0) return -1;
        // Time is left on the record, so the shorter timeoutMs ended the wait; errno is already
        // ETIMEDOUT and readExpired stays unset.
        if (readDeadlineAt - steady_ms() > 0) return -1;   // the per-read timeout
    }
    readExpired = 1;
    errno = ETIMEDOUT;
    return -1;
}

int FileDesc::read(void* buf, unsigned int len)
{
    if (fdNum < 0) { errno = EBADF; return -1; }
    if (readReady() < 0) return -1;
    for (;;) {
        ssize_t n = ::read(fdNum, buf, len);
        if (n < 0 && errno == EINTR) continue;
        return (int)n;
    }
}

// Returns len only once every byte is out. A failure gives -1 even if part was sent, and timeoutMs
// applies afresh to each round.
int FileDesc::write(const void* buf, unsigned int len)
{
    if (fdNum < 0) { errno = EBADF; return -1; }
    const char* p = static_cast<const char*>(buf);
    unsigned int done = 0;
    while (done < len) {
        if (waitReady(true) <= 0) return -1;
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE on sockets;
        // plain descriptors fall back to write().
        ssize_t n = ::send(fdNum, p + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fdNum, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += (unsigned int)n;
    }
    return (int)len;
}

// Makes one successful call, so the count may be below len, unlike write.
int FileDesc::send(const void* buf, unsigned int len, int flags)
{
    if (fdNum < 0) { errno = EBADF; return -1; }
    if (waitReady(true) <= 0) return -1;
    for (;;) {
        ssize_t n = ::send(fdNum, buf, len, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return (int)n;
    }
}

int FileDesc::recv(void* buf, unsigned int len, int flags)
{
    if (fdNum < 0) { errno = EBADF; return -1; }
    if (readReady() < 0) return -1;
    for (;;) {
        ssize_t n = ::recv(fdNum, buf, len, flags);
        if (n < 0 && errno == EINTR) continue;
        return (int)n;
    }
}

int FileDesc::recvfrom(void* buf, unsigned int len, int flags,
                       struct sockaddr* addr, socklen_t* addrLen)
{
    if (fdNum < 0) { errno = EBADF; return -1; }
    // Datagrams are outside the record clock: only timeoutMs applies here.
    if (waitReady(false) <= 0) return -1;
    for (;;) {
        ssize_t n = ::recvfrom(fdNum, buf, len, flags, addr, addrLen);
        if (n < 0 && errno == EINTR) continue;
        return (int)n;
    }
}

int FileDesc::sendto(const void* buf, unsigned int len, int flags,
                     const struct sockaddr* addr, socklen_t addrLen)
{
    if (fdNum < 0) { errno = EBADF; return -1; }
    if (waitReady(true) <= 0) return -1;
    for (;;) {
        ssize_t n = ::sendto(fdNum, buf, len, flags | MSG_NOSIGNAL, addr, addrLen);
        if (n < 0 && errno == EINTR) continue;
        return (int)n;
    }
}

int FileDesc::close()
{
    if (fdNum < 0) return 0;
    int r = ::close(fdNum);
    // Marks the object closed, so a second close, or the destructor's, cannot hit a reused
    // descriptor number.
    fdNum = -1;
    return r;
}
