#include "foundation/wire/connection_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/concurrency/thread.h"

namespace {

void set_err(string& err, const char* what, int e)
{
    err.sprintf("%s: %s", what, std::strerror(e));
}

int fill_inet(const char* addr, int port, struct sockaddr_in* sin, string& err)
{
    std::memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<unsigned short>(port));
    if (addr == nullptr || addr[0] == '\0') {
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        return 1;
    }
    if (inet_pton(AF_INET, addr, &sin->sin_addr) != 1) {
        string numeric;
        if (!kw_resolve_host(addr, numeric) || inet_pton(AF_INET, numeric.chars(), &sin->sin_addr) != 1) {
            err.sprintf("cannot resolve address \"%s\"", addr);
            return 0;
        }
    }
    return 1;
}

int bound_port(int fd)
{
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return -1;
    return ntohs(sin.sin_port);
}

int fill_unix(const char* path, struct sockaddr_un* sun, string& err)
{
    std::memset(sun, 0, sizeof(*sun));
    sun->sun_family = AF_UNIX;
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= sizeof(sun->sun_path)) {
        err.sprintf("bad Unix-domain socket path \"%s\"", path ? path : "");
        return 0;
    }
    std::strcpy(sun->sun_path, path);
    return 1;
}

// Waits for a non-blocking connect to finish.
int finish_connect(int fd, int rc, int timeoutMs, string& err)
{
    if (rc == 0) return 1;
    if (errno != EINPROGRESS) {
        set_err(err, "connect", errno);
        return 0;
    }
    struct pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        err.sprintf("connect: timed out after %d ms", timeoutMs);
        return 0;
    }
    if (r < 0) {
        set_err(err, "poll", errno);
        return 0;
    }
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
        set_err(err, "connect", soerr);
        return 0;
    }
    return 1;
}

void set_blocking(int fd, int on)
{
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return;
    fcntl(fd, F_SETFL, on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

// Connects fd to sa within timeoutMs (below 1: 30 s) and makes it blocking
// again: fd, or -1 (fd closed) with the reason in err.
int connect_within(int fd, const struct sockaddr* sa, socklen_t len, int timeoutMs, string& err)
{
    set_blocking(fd, 0);
    int rc = connect(fd, sa, len);
    if (!finish_connect(fd, rc, timeoutMs > 0 ? timeoutMs : 30000, err)) {
        ::close(fd);
        return -1;
    }
    set_blocking(fd, 1);
    return fd;
}

// An IPv4 socket of the given type bound to addr:port (SO_REUSEADDR); -1
// with the reason in err.
int bound_inet(int type, const char* addr, int port, string& err)
{
    struct sockaddr_in sin;
    if (!fill_inet(addr, port, &sin, err)) return -1;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_err(err, "socket", errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        set_err(err, "bind", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// An IPv4 socket of the given type for an outgoing exchange, speaking from
// the source address src when one is given; -1 with the reason in err.
int speaking_from(int type, const char* src, string& err)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_err(err, "socket", errno);
        return -1;
    }
    if (src != nullptr && src[0] != '\0') {
        struct sockaddr_in me;
        if (!fill_inet(src, 0, &me, err) || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0) {
            if (err.empty()) set_err(err, "bind source address", errno);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

int kw_resolve_host(const char* host, string& numeric)
{
    if (host == nullptr || host[0] == '\0') return 0;
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1) {
        numeric = host;
        return 1;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
    char buf[INET_ADDRSTRLEN];
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
    freeaddrinfo(res);
    numeric = buf;
    return 1;
}

int kw_tcp_listen(const char* addr, int port, int backlog, int* boundPort, string& err)
{
    int fd = bound_inet(SOCK_STREAM, addr, port, err);
    if (fd < 0) return -1;
    if (::listen(fd, backlog) != 0) {
        set_err(err, "listen", errno);
        ::close(fd);
        return -1;
    }
    if (boundPort) *boundPort = bound_port(fd);
    return fd;
}

int kw_udp_bind(const char* addr, int port, int* boundPort, string& err)
{
    int fd = bound_inet(SOCK_DGRAM, addr, port, err);
    if (fd < 0) return -1;
    if (boundPort) *boundPort = bound_port(fd);
    return fd;
}

// Fills sun for a socket to bind at path; a socket left there is removed,
// anything else there is refused.
static int prepare_unix_bind(const char* path, struct sockaddr_un* sun, string& err)
{
    if (!fill_unix(path, sun, err)) return 0;
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err.sprintf("\"%s\" exists and is not a socket", path);
            return 0;
        }
        unlink(path);
    }
    return 1;
}

int kw_unix_dgram_bind(const char* path, string& err)
{
    struct sockaddr_un sun;
    if (!prepare_unix_bind(path, &sun, err)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_err(err, "socket", errno);
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0) {
        set_err(err, "setsockopt", errno);
        ::close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) {
        set_err(err, "bind", errno);
        ::close(fd);
        return -1;
    }
    // As for the stream socket: any local user may send, and the kernel
    // says who did.
    chmod(path, 0666);
    return fd;
}

int kw_unix_listen(const char* path, int backlog, string& err)
{
    struct sockaddr_un sun;
    if (!prepare_unix_bind(path, &sun, err)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_err(err, "socket", errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) {
        set_err(err, "bind", errno);
        ::close(fd);
        return -1;
    }
    // Any local user may connect: the kernel tells who did, and each
    // command checks its sender.
    chmod(path, 0666);
    if (::listen(fd, backlog) != 0) {
        set_err(err, "listen", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int kw_tcp_connect(const char* addr, int port, const char* src, int timeoutMs, string& err)
{
    struct sockaddr_in sin;
    if (!fill_inet(addr, port, &sin, err)) return -1;
    int fd = speaking_from(SOCK_STREAM, src, err);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return connect_within(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), timeoutMs, err);
}

int kw_udp_connect(const char* addr, int port, const char* src, string& err)
{
    struct sockaddr_in sin;
    if (!fill_inet(addr, port, &sin, err)) return -1;
    int fd = speaking_from(SOCK_DGRAM, src, err);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        set_err(err, "connect", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int kw_unix_connect(const char* path, int timeoutMs, string& err)
{
    struct sockaddr_un sun;
    if (!fill_unix(path, &sun, err)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_err(err, "socket", errno);
        return -1;
    }
    return connect_within(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun), timeoutMs, err);
}

string kw_address_text(const struct sockaddr* sa)
{
    if (sa == nullptr || sa->sa_family != AF_INET) return string("");
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
    return string(buf);
}

int ConnectionSocket::read(void* buf, unsigned int len)
{
    int held = Thread::suspend_control();
    int r = FileDesc::read(buf, len);
    Thread::resume_control(held);
    return r;
}

int ConnectionSocket::write(const void* buf, unsigned int len)
{
    int held = Thread::suspend_control();
    int r = FileDesc::write(buf, len);
    Thread::resume_control(held);
    return r;
}

int ConnectionSocket::send(const void* buf, unsigned int len, int flags)
{
    int held = Thread::suspend_control();
    int r = FileDesc::send(buf, len, flags);
    Thread::resume_control(held);
    return r;
}

int ConnectionSocket::recv(void* buf, unsigned int len, int flags)
{
    int held = Thread::suspend_control();
    int r = FileDesc::recv(buf, len, flags);
    Thread::resume_control(held);
    return r;
}
