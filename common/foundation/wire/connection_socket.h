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
// A listening Unix-domain stream socket at path. A stale socket file left
// at the path is removed first; any other kind of file there is an error.
int kw_unix_listen(const char* path, int backlog, string& err);
// A Unix-domain datagram socket bound at path (mode 0666, a socket left
// there replaced) that receives each sender's kernel credentials
// (SO_PASSCRED, SCM_CREDENTIALS); -1 with err on failure.
int kw_unix_dgram_bind(const char* path, string& err);

// A connected TCP socket to addr:port within timeoutMs (below 1: 30 s),
// speaking from src when given. -1 on failure with the reason in err.
int kw_tcp_connect(const char* addr, int port, const char* src, int timeoutMs, string& err);
// A UDP socket connected to addr:port. -1 on failure.
int kw_udp_connect(const char* addr, int port, const char* src, string& err);
// A connected Unix-domain stream socket. -1 on failure.
int kw_unix_connect(const char* path, int timeoutMs, string& err);

// The numeric IPv4 address of a host name or address text; 1 when found.
int kw_resolve_host(const char* host, string& numeric);
// "a.b.c.d" of an IPv4 address (port left out); "" for other families.
string kw_address_text(const struct sockaddr* sa);

#endif
