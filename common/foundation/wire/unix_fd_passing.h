// Handing an open connection to another process of this machine over a
// Unix-domain stream socket: the execution daemon passes a client's socket
// to the starter that serves the client's step.
//
// The form on the socket: the command code the connection came with, as 4
// bytes in host order; then one message of 2 data bytes, both 0, that
// carries the descriptor as an SCM_RIGHTS control message. The receiver
// reads the 4 bytes first (readCommand), then the message
// (receiveDescriptor).
//
// A received descriptor is close-on-exec from the moment it arrives
// (MSG_CMSG_CLOEXEC), so no child the receiver starts inherits it unless
// the receiver hands it over on purpose. Anything that does not match the
// form (no descriptor, more than one, data bytes not 0, a cut control
// message, a descriptor that is not a socket) is refused, and every
// descriptor that arrived with it is closed.
#ifndef VORAX_FOUNDATION_WIRE_UNIX_FD_PASSING_H
#define VORAX_FOUNDATION_WIRE_UNIX_FD_PASSING_H

#include "foundation/containers/kw_string.h"

class UnixFdPassing {
public:
    // Sends the command code and then the descriptor fd over sock. The
    // caller keeps fd (and closes it once the hand-off is over). 1 sent; 0
    // with the reason in err.
    static int sendDescriptor(int sock, int code, int fd, string& err);

    // Reads the 4-byte command code, waiting at most timeoutMs (below 1:
    // without limit). 1 with code set; 0 with the reason.
    static int readCommand(int sock, int* code, int timeoutMs, string& err);
    // Receives the descriptor message, waiting at most timeoutMs (below 1:
    // without limit): the new descriptor (close-on-exec, a socket), or -1
    // with the reason; -2 (with the reason) when the descriptor came with
    // data bytes other than the two zeros.
    static int receiveDescriptor(int sock, int timeoutMs, string& err);
};

#endif
