// Socket helpers of the network layer: listening and connecting endpoints
// for TCP, UDP and Unix-domain sockets, with time limits on connecting.
#ifndef VORAX_FOUNDATION_WIRE_CONNECTION_SOCKET_H
#define VORAX_FOUNDATION_WIRE_CONNECTION_SOCKET_H

#include <sys/socket.h>
#include <sys/types.h>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/file_desc.h"

// The socket object of a connection. A thread that waits for its peer
// gives up its share of the thread control for the wait, so a slow or
// silent peer never holds up the other transactions of the process.
class ConnectionSocket : public FileDesc {
public:
    explicit ConnectionSocket(int fd) : FileDesc(fd) {}
    int read(void* buf, unsigned int len) override;
    int write(const void* buf, unsigned int len) override;
    int send(const void* buf, unsigned int len, int flags) override;
    int recv(void* buf, unsigned int len, int flags) override;
};

// A listening TCP socket on addr (numeric IPv4; empty or null: every
// address) and port (0: a free one). Stores the bound port. -1 on failure
// with the reason in err.
int kw_tcp_listen(const char* addr, int port, int backlog, int* boundPort, string& err);
// A bound UDP socket. -1 on failure.
int kw_udp_bind(const char* addr, int port, int* boundPort, string& err);
// A listening Unix-domain stream socket at path, mode 0666 (any local user
// may connect: the kernel says who did). A socket or a symbolic link left
// at the path is replaced (a link is never followed); any other kind of
// file there is an error.
int kw_unix_listen(const char* path, int backlog, string& err);
// A Unix-domain datagram socket bound at path as kw_unix_listen binds (mode
// 0666) that receives each sender's kernel credentials (SO_PASSCRED,
// SCM_CREDENTIALS); -1 with err on failure.
int kw_unix_dgram_bind(const char* path, string& err);
// Binds the Unix-domain socket fd at path with exactly mode and, unless
// owner is (uid_t)-1, that owner and group. The socket file is made in a
// new directory beside path that only this process's effective user may
// write, given its mode and owner there through that directory's
// descriptor, and then renamed onto path: nothing is ever done through
// path itself, so a link planted there (or swapped in meanwhile) is
// replaced, never followed. What path holds is replaced when it is a
// socket or a link, and with replaceFiles also when it is any other file
// but a directory; else it is an error. 0, or -1 with the reason in err.
int kw_unix_bind(int fd, const char* path, mode_t mode, uid_t owner, gid_t group, int replaceFiles, string& err);
// For tests: called with the final path right after each bind of
// kw_unix_bind, before the socket file is given its mode and owner and
// moved onto the path (null: none).
typedef void (*KwUnixBindHook)(const char* path);
void kw_unix_set_bind_hook(KwUnixBindHook hook);

// A connected TCP socket to addr:port within timeoutMs (below 1: 30 s),
// speaking from src when given. -1 on failure with the reason in err.
int kw_tcp_connect(const char* addr, int port, const char* src, int timeoutMs, string& err);
// A UDP socket connected to addr:port. -1 on failure.
int kw_udp_connect(const char* addr, int port, const char* src, string& err);
// A connected Unix-domain stream socket. -1 on failure.
int kw_unix_connect(const char* path, int timeoutMs, string& err);

// 1 when the address is one of this host's: the loopback address
// 127.0.0.1 or ::1 (also IPv4-mapped) or an address of one of its
// interfaces, as LocalAddresses keeps them. The other 127/8 addresses may
// stand for other machines.
int kw_address_is_local(const struct sockaddr* sa);
// The owner of the peer's socket of the accepted TCP connection fd when the
// peer is a process of this host (of this network namespace): its socket
// is the one whose local address is the connection's remote one and whose
// remote address is the connection's local one, asked of the kernel's
// socket diagnostics by that four-tuple (where they cannot be asked, looked
// for in its tables, /proc/net/tcp and /proc/net/tcp6). 1 with uid set, 0
// when it is not found or its process has closed it already.
int kw_tcp_local_peer_uid(int fd, uid_t* uid);
// The numeric text of an IPv4 or IPv6 address (an IPv4-mapped one as
// IPv4); "" for other families.
string kw_numeric_address(const struct sockaddr* sa);

// The numeric IPv4 address of a host name or address text; 1 when found.
int kw_resolve_host(const char* host, string& numeric);
// "a.b.c.d" of an IPv4 address (port left out); "" for other families.
string kw_address_text(const struct sockaddr* sa);
// The host name of an IPv4 address, by its reverse lookup: 1 with the name
// in host, 0 when it has none. A loopback-network address (127/8) is this
// host's own: only the hosts file names it, and no query about it leaves
// the host (a name server has nothing to say of it, and one that drops the
// query holds the caller for its whole retry time).
int kw_host_of_address(const struct sockaddr* sa, string& host);

#endif
