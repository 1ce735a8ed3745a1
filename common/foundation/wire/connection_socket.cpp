#include "foundation/wire/connection_socket.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "foundation/concurrency/thread.h"
#include "foundation/wire/local_addresses.h"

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
        // The port is chosen at the connect, for the peer's address and port
        // alone: a port bound here would be held apart from every peer, and
        // a busy machine's outgoing exchanges would run out of ports while
        // most of them could still be shared.
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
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

namespace {

KwUnixBindHook g_unix_bind_hook = nullptr;

// The steps of kw_unix_bind once its directory is held: binds fd inside it
// (priv, at dir/privName) and moves the file onto base in parent. 0, or -1
// with errno and what names the step that failed.
int bind_in_private_dir(int fd, int parent, int priv, const std::string& dir, const std::string& privName,
                        const std::string& base, const char* path, mode_t mode, uid_t owner, gid_t group,
                        const char*& what)
{
    // The directory opened must be the one made: owned by this user and
    // closed to everyone else.
    struct stat ps;
    what = "check the socket's directory";
    if (fstat(priv, &ps) != 0) return -1;
    if (ps.st_uid != geteuid() || (ps.st_mode & 077) != 0) {
        errno = EPERM;
        return -1;
    }
    // The socket's own mode is the most its file ever gets.
    fchmod(fd, mode);
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    std::string inside = dir + "/" + privName + "/s";
    if (inside.size() < sizeof(sun.sun_path))
        std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", inside.c_str());
    else
        std::snprintf(sun.sun_path, sizeof(sun.sun_path), "/proc/self/fd/%d/s", priv);
    what = "bind";
    if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) return -1;
    if (g_unix_bind_hook != nullptr) g_unix_bind_hook(path);
    // Everything from here on goes through the directory held, never through
    // a name someone else may change.
    struct stat ss;
    what = "find the bound socket";
    if (fstatat(priv, "s", &ss, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISSOCK(ss.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    what = "set the socket's mode";
    if (fchmodat(priv, "s", mode, 0) != 0) return -1;
    what = "set the socket's owner";
    if (owner != static_cast<uid_t>(-1) && fchownat(priv, "s", owner, group, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    what = "move the socket into place";
    return renameat(priv, "s", parent, base.c_str()) == 0 ? 0 : -1;
}

}  // namespace

void kw_unix_set_bind_hook(KwUnixBindHook hook) { g_unix_bind_hook = hook; }

int kw_unix_bind(int fd, const char* path, mode_t mode, uid_t owner, gid_t group, int replaceFiles, string& err)
{
    struct sockaddr_un final;
    if (!fill_unix(path, &final, err)) return -1;
    std::string full(path);
    size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : full.substr(0, slash);
    std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        err.sprintf("bad Unix-domain socket path \"%s\"", path);
        return -1;
    }
    int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        set_err(err, "open the socket's directory", errno);
        return -1;
    }
    // What the path holds now: a socket left behind or a link is replaced
    // (the rename never follows a link), other files only when asked.
    struct stat st;
    if (fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISSOCK(st.st_mode) &&
        !S_ISLNK(st.st_mode) && (!replaceFiles || S_ISDIR(st.st_mode))) {
        err.sprintf("\"%s\" exists and is not a socket", path);
        ::close(parent);
        return -1;
    }
    // A directory of our own beside the path, which only this process's
    // effective user may write: nobody else can put a link into it.
    std::string tmpl = (dir == "/" ? std::string("") : dir) + "/.kwsockXXXXXX";
    std::vector<char> made(tmpl.begin(), tmpl.end());
    made.push_back('\0');
    if (mkdtemp(made.data()) == nullptr) {
        set_err(err, "make a directory for the socket", errno);
        ::close(parent);
        return -1;
    }
    std::string privName = std::string(made.data()).substr(tmpl.size() - std::strlen(".kwsockXXXXXX"));
    const char* what = "open the socket's directory";
    int priv = openat(parent, privName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int rc = priv < 0 ? -1 : bind_in_private_dir(fd, parent, priv, dir, privName, base, path, mode, owner, group, what);
    int e = errno;
    if (rc != 0) {
        set_err(err, what, e);
        if (priv >= 0) unlinkat(priv, "s", 0);
    }
    if (priv >= 0) ::close(priv);
    unlinkat(parent, privName.c_str(), AT_REMOVEDIR);
    ::close(parent);
    errno = e;
    return rc;
}

int kw_unix_dgram_bind(const char* path, string& err)
{
    struct sockaddr_un sun;
    if (!fill_unix(path, &sun, err)) return -1;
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
    // As for the stream socket: any local user may send, and the kernel
    // says who did.
    if (kw_unix_bind(fd, path, 0666, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, err) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int kw_unix_listen(const char* path, int backlog, string& err)
{
    struct sockaddr_un sun;
    if (!fill_unix(path, &sun, err)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_err(err, "socket", errno);
        return -1;
    }
    // Any local user may connect: the kernel tells who did, and each
    // command checks its sender.
    if (kw_unix_bind(fd, path, 0666, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, err) != 0) {
        ::close(fd);
        return -1;
    }
    if (::listen(fd, backlog) != 0) {
        set_err(err, "listen", errno);
        ::close(fd);
        unlink(path);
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

namespace {

// The first name the hosts file gives the IPv4 address a; 1 when it has one.
int hosts_file_name(const struct in_addr& a, string& host)
{
    FILE* f = fopen(_PATH_HOSTS, "re");
    if (f == nullptr) return 0;
    char line[1024];
    int found = 0;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        if (char* hash = strchr(line, '#')) *hash = '\0';
        char* save = nullptr;
        const char* addr = strtok_r(line, " \t\r\n", &save);
        const char* name = addr ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        struct in_addr entry;
        if (name == nullptr || inet_pton(AF_INET, addr, &entry) != 1 || entry.s_addr != a.s_addr) continue;
        host = name;
        found = 1;
    }
    fclose(f);
    return found;
}

}  // namespace

int kw_host_of_address(const struct sockaddr* sa, string& host)
{
    if (sa == nullptr || sa->sa_family != AF_INET) return 0;
    const struct in_addr& a = reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == IN_LOOPBACKNET) return hosts_file_name(a, host);
    char name[NI_MAXHOST];
    if (getnameinfo(sa, sizeof(struct sockaddr_in), name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0) return 0;
    host = name;
    return 1;
}

string kw_numeric_address(const struct sockaddr* sa)
{
    if (sa == nullptr) return string("");
    char buf[INET6_ADDRSTRLEN];
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
        return string(buf);
    }
    if (sa->sa_family != AF_INET6) return string("");
    const struct in6_addr& a = reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof(buf));
        return string(buf);
    }
    inet_ntop(AF_INET6, &a, buf, sizeof(buf));
    return string(buf);
}

namespace {

// An address as 16 bytes (IPv4 in its IPv4-mapped form) and a port.
struct Endpoint {
    unsigned char bytes[16];
    unsigned int port;
};

int endpoint_of(const struct sockaddr_storage& ss, Endpoint& ep)
{
    std::memset(&ep, 0, sizeof(ep));
    if (ss.ss_family == AF_INET) {
        const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&ss);
        ep.bytes[10] = ep.bytes[11] = 0xff;
        std::memcpy(&ep.bytes[12], &sin->sin_addr, 4);
        ep.port = ntohs(sin->sin_port);
        return 1;
    }
    if (ss.ss_family == AF_INET6) {
        const struct sockaddr_in6* sin6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
        std::memcpy(ep.bytes, &sin6->sin6_addr, 16);
        ep.port = ntohs(sin6->sin6_port);
        return 1;
    }
    return 0;
}

// One "ADDRESS:PORT" field of the kernel's TCP tables: the address is one
// (tcp) or four (tcp6) 32-bit words, each the hexadecimal of the word as
// this host holds it in memory; the port is hexadecimal.
int parse_table_endpoint(const char* text, int words, Endpoint& ep)
{
    std::memset(&ep, 0, sizeof(ep));
    unsigned char raw[16];
    for (int w = 0; w < words; w++) {
        char word[9];
        for (int i = 0; i < 8; i++) {
            char c = text[w * 8 + i];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
            word[i] = c;
        }
        word[8] = '\0';
        uint32_t v = static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
        std::memcpy(&raw[w * 4], &v, 4);
    }
    const char* colon = text + words * 8;
    if (*colon != ':') return 0;
    char* end = nullptr;
    unsigned long port = std::strtoul(colon + 1, &end, 16);
    if (end == colon + 1 || port > 65535) return 0;
    if (words == 1) {
        ep.bytes[10] = ep.bytes[11] = 0xff;
        std::memcpy(&ep.bytes[12], raw, 4);
    } else {
        std::memcpy(ep.bytes, raw, 16);
    }
    ep.port = static_cast<unsigned int>(port);
    return 1;
}

int same_endpoint(const Endpoint& a, const Endpoint& b)
{
    return a.port == b.port && std::memcmp(a.bytes, b.bytes, 16) == 0;
}

// Looks for the socket whose local endpoint is local and remote endpoint
// remote in one of the kernel's TCP tables: 1 with its owner, else 0.
int table_owner(const char* table, int words, const Endpoint& local, const Endpoint& remote, uid_t* uid)
{
    FILE* f = std::fopen(table, "re");
    if (f == nullptr) return 0;
    char* line = nullptr;
    size_t cap = 0;
    int found = 0;
    int first = 1;
    while (!found && getline(&line, &cap, f) > 0) {
        if (first) {   // the heading
            first = 0;
            continue;
        }
        // "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
        char slot[32], loc[64], rem[64], st[8], queues[32], timer[32], retr[16];
        unsigned long owner = 0, inode = 0;
        if (std::sscanf(line, "%31s %63s %63s %7s %31s %31s %15s %lu %*d %lu", slot, loc, rem, st, queues, timer,
                        retr, &owner, &inode) != 9)
            continue;
        Endpoint l, r;
        if (!parse_table_endpoint(loc, words, l) || !parse_table_endpoint(rem, words, r)) continue;
        if (same_endpoint(l, local) && same_endpoint(r, remote)) {
            // A socket its process has closed (inode 0) names no owner: the
            // kernel shows one in time-wait as root's.
            if (inode == 0) break;
            *uid = static_cast<uid_t>(owner);
            found = 1;
        }
    }
    std::free(line);
    std::fclose(f);
    return found;
}

int is_v4_mapped(const Endpoint& ep)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ep.bytes, prefix, 12) == 0;
}

// Asks the kernel for the one TCP socket whose local endpoint is local and
// remote endpoint remote (a socket-diagnostics lookup by its four-tuple,
// answered without walking the tables): 1 with its owner, 0 when there is
// no such socket or its process has closed it (inode 0, a socket in
// time-wait), -1 when the lookup cannot be made here.
int diag_owner(const Endpoint& local, const Endpoint& remote, uid_t* uid)
{
    int v4 = is_v4_mapped(local) && is_v4_mapped(remote);
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 req;
    } msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(static_cast<uint16_t>(local.port));
    msg.req.id.idiag_dport = htons(static_cast<uint16_t>(remote.port));
    if (v4) {
        std::memcpy(&msg.req.id.idiag_src[0], &local.bytes[12], 4);
        std::memcpy(&msg.req.id.idiag_dst[0], &remote.bytes[12], 4);
    } else {
        std::memcpy(msg.req.id.idiag_src, local.bytes, 16);
        std::memcpy(msg.req.id.idiag_dst, remote.bytes, 16);
    }
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    int result = -1;
    if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(msg))) {
        struct pollfd p = {fd, POLLIN, 0};
        alignas(struct nlmsghdr) char buf[8192];
        ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::recv(fd, buf, sizeof(buf), 0) : -1;
        for (struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, n);
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                const struct nlmsgerr* err = static_cast<const struct nlmsgerr*>(NLMSG_DATA(h));
                // Not found: the lookup was made and there is no such socket.
                result = h->nlmsg_len >= NLMSG_LENGTH(sizeof(*err)) && err->error == -ENOENT ? 0 : -1;
                break;
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
                const struct inet_diag_msg* d = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
                if (d->idiag_inode == 0) {
                    result = 0;
                } else {
                    *uid = static_cast<uid_t>(d->idiag_uid);
                    result = 1;
                }
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

int kw_tcp_local_peer_uid(int fd, uid_t* uid)
{
    struct sockaddr_storage me, peer;
    socklen_t mlen = sizeof(me), plen = sizeof(peer);
    if (uid == nullptr || getsockname(fd, reinterpret_cast<sockaddr*>(&me), &mlen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
        return 0;
    Endpoint ours, theirs;
    if (!endpoint_of(me, ours) || !endpoint_of(peer, theirs)) return 0;
    // The peer's socket sits at its end of the connection: its local
    // endpoint is our remote one. An IPv4 peer may hold an IPv4 socket
    // (tcp) or an IPv6 one speaking IPv4 (tcp6, in the mapped form).
    int asked = diag_owner(theirs, ours, uid);
    if (asked >= 0) return asked;
    // No socket diagnostics here: the tables are read instead.
    if (is_v4_mapped(theirs) && is_v4_mapped(ours) && table_owner("/proc/net/tcp", 1, theirs, ours, uid)) return 1;
    return table_owner("/proc/net/tcp6", 4, theirs, ours, uid);
}

int kw_address_is_local(const struct sockaddr* sa)
{
    if (sa == nullptr) return 0;
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    std::memcpy(&ss, sa, sa->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in));
    Endpoint ep;
    if (!endpoint_of(ss, ep)) return 0;
    static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char v4loop[4] = {127, 0, 0, 1};
    if (std::memcmp(ep.bytes, v6loop, 16) == 0) return 1;
    if (is_v4_mapped(ep) && std::memcmp(&ep.bytes[12], v4loop, 4) == 0) return 1;
    LocalAddresses::Address a;
    std::memcpy(a.data(), ep.bytes, 16);
    return LocalAddresses::host().contains(a);
}

namespace {

// Whether fd is ready for the direction at once (data, room, an end or an
// error to report), without waiting.
bool ready_now(int fd, bool forWrite)
{
    struct pollfd p = {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 1;
}

}  // namespace

// The control is given up only when the call would wait for the peer:
// bytes already received and a write the socket's buffer takes at once
// are moved under it, so a transaction does not queue for the control
// again after every record it reads or writes.
int ConnectionSocket::read(void* buf, unsigned int len)
{
    if (!Thread::hasControl() || ready_now(fdNum, false)) return FileDesc::read(buf, len);
    int held = Thread::suspend_control();
    int r = FileDesc::read(buf, len);
    Thread::resume_control(held);
    return r;
}

int ConnectionSocket::write(const void* buf, unsigned int len)
{
    if (fdNum < 0) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    unsigned int done = 0;
    if (Thread::hasControl()) {
        readArmed = 0;   // the reader has its record, as a wait to write says
        while (done < len) {
            ssize_t n = ::send(fdNum, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK) return -1;
            if (n <= 0) break;
            done += static_cast<unsigned int>(n);
        }
        if (done == len) return static_cast<int>(len);
    }
    int held = Thread::suspend_control();
    int r = FileDesc::write(p + done, len - done);
    Thread::resume_control(held);
    return r < 0 ? -1 : static_cast<int>(len);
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
