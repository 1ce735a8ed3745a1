/*
 * Passes a descriptor between processes in two steps over a stream socket: first the command code,
 * then a short message carrying the descriptor. sendDescriptor does both in one call; the receiver
 * must call readCommand and then receiveDescriptor on the same socket. Both receiving calls turn
 * their timeout into a deadline and poll before they read.
 */
#include "foundation/wire/unix_fd_passing.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room for a few descriptors, so that a sender who packs more than one is
// seen (and all it sent closed) rather than cut off by the kernel.
const int kMaxSeen = 8;

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 1 when sock is readable before the deadline (0: none), 0 on timeout,
// -1 on error.
int waitReadable(int sock, long long deadline)
{
    // The time left is worked out anew on each round, so signals do not stretch the wait:
    // interrupted 200 ms into a 500 ms limit, the next poll gets about 300 ms.
    for (;;) {
        int wait = -1;
        if (deadline > 0) {
            long long left = deadline - nowMs();
            if (left <= 0) return 0;
            wait = static_cast<int>(left);
        }
        struct pollfd p;
        p.fd = sock;
        p.events = POLLIN;
        p.revents = 0;
        int rc = ::poll(&p, 1, wait);
        // Poll also returns above 0 on a hangup or socket error; the read that follows then
        // reports it.
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

long long deadlineOf(int timeoutMs) { return timeoutMs > 0 ? nowMs() + timeoutMs : 0; }

// A message of one data buffer and a control buffer of room descriptors,
// kept together so the pointers inside stay valid.
template <int room>
struct Message {
    Message(char* data, size_t len)
    {
        std::memset(&control, 0, sizeof control);
        std::memset(&msg, 0, sizeof msg);
        iov.iov_base = data;
        iov.iov_len = len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
    }
    // A copy would still point at the iov and control buffer of the object it was copied from.
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    struct iovec iov;
    struct msghdr msg;
    // Last: the aligning header ends in a flexible array.
    union {
        // The union gives the byte buffer the alignment a cmsghdr needs, and CMSG_SPACE counts
        // header and padding as well as the descriptors.
        char buf[CMSG_SPACE(sizeof(int) * room)];
        struct cmsghdr align;
    } control;
};

}  // namespace

int UnixFdPassing::sendDescriptor(int sock, int code, int fd, string& err)
{
    const char* p = reinterpret_cast<const char*>(&code);
    size_t done = 0;
    while (done < sizeof code) {
        // A stream socket may take only part: after 3 of 4 bytes the next round sends 1 from p +
        // 3. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(sock, p + done, sizeof code - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err.sprintf("cannot send the command: %s", n < 0 ? std::strerror(errno) : "connection closed");
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    // On a stream socket control data has to travel with at least one ordinary byte; the receiver
    // checks that both of these are 0.
    char data[2] = {0, 0};
    Message<1> m(data, sizeof data);
    struct msghdr& msg = m.msg;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t n;
    do {
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof data)) {
        err.sprintf("cannot pass the descriptor: %s", n < 0 ? std::strerror(errno) : "short send");
        return 0;
    }
    return 1;
}

int UnixFdPassing::readCommand(int sock, int* code, int timeoutMs, string& err)
{
    long long deadline = deadlineOf(timeoutMs);
    char buf[sizeof(int)];
    size_t done = 0;
    while (done < sizeof buf) {
        int ready = waitReadable(sock, deadline);
        if (ready <= 0) {
            err = ready == 0 ? "timed out waiting for the command" : std::strerror(errno);
            return 0;
        }
        // Asks only for the bytes still missing. Reading further would take the data bytes of the
        // next message, and a plain recv would lose the descriptor attached to them.
        ssize_t n = ::recv(sock, buf + done, sizeof buf - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err.sprintf("only %d of 4 command bytes read", static_cast<int>(done));
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    // The caller's code is written only once all bytes are in, so a failure leaves it untouched.
    std::memcpy(code, buf, sizeof buf);
    return 1;
}

int UnixFdPassing::receiveDescriptor(int sock, int timeoutMs, string& err)
{
    int ready = waitReadable(sock, deadlineOf(timeoutMs));
    if (ready <= 0) {
        err = ready == 0 ? "timed out waiting for the descriptor" : std::strerror(errno);
        return -1;
    }
    char data[32];
    // Filled with a nonzero byte, so the test for two zeros can pass only on bytes that really
    // arrived.
    std::memset(data, 'a', sizeof data);
    Message<kMaxSeen> m(data, sizeof data);
    struct msghdr& msg = m.msg;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        err.sprintf("cannot receive the descriptor: %s", std::strerror(errno));
        return -1;
    }
    // Every descriptor that arrived, whatever else is wrong with the message.
    int fds[kMaxSeen * 2];
    int count = 0;
    int otherControl = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0)) {
            // The payload length gives the number: two descriptors make 8 bytes after the header,
            // so k is 2.
            size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < k && count < kMaxSeen * 2; i++)
                std::memcpy(&fds[count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        } else {
            otherControl = 1;
        }
    }
    const char* why = nullptr;
    int rc = -1;
    // The first reason that matches wins, so -2 is returned only when exactly one descriptor came,
    // uncut and without other control data, but with wrong data bytes.
    if (msg.msg_flags & MSG_CTRUNC) why = "the control message was cut short";
    else if (count == 0) why = n == 0 ? "the connection closed" : "no descriptor arrived";
    else if (count > 1) why = "more than one descriptor arrived";
    else if (otherControl) why = "unexpected control data arrived";
    else if (n < 2 || data[0] != 0 || data[1] != 0) {
        why = "the data bytes are invalid";
        rc = -2;
    }
    if (why == nullptr) {
        struct stat st;
        if (::fstat(fds[0], &st) != 0 || !S_ISSOCK(st.st_mode)) why = "the descriptor is not a socket";
    }
    if (why != nullptr) {
        // Received descriptors are already open in this process, so each one must be closed on
        // refusal or it would leak.
        for (int i = 0; i < count; i++) ::close(fds[i]);
        err = why;
        return rc;
    }
    // MSG_CMSG_CLOEXEC set it already; make sure of it.
    int flags = ::fcntl(fds[0], F_GETFD);
    if (flags < 0 || (!(flags & FD_CLOEXEC) && ::fcntl(fds[0], F_SETFD, flags | FD_CLOEXEC) != 0)) {
        err.sprintf("cannot make the descriptor close-on-exec: %s", std::strerror(errno));
        ::close(fds[0]);
        return -1;
    }
    return fds[0];
}
