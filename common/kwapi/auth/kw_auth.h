// Connection authentication.
//
// Every TCP connection opens, before its first record, with a MUNGE
// credential made by the connecting process; the accepting side has it
// verified by its own munged and learns the sender's uid, gid, user name
// and origin host. Unix-domain connections are identified by the kernel's
// peer credentials (SO_PEERCRED). A connection whose authentication fails
// is refused; the identity established is what the stream reports as its
// sender for the life of the connection.
//
// Handshake bytes (before any XDR record):
//   client -> server   "VXA1", u32 length L (1..KW_AUTH_MAX_CREDENTIAL),
//                      L bytes of MUNGE credential text
//   server -> client   u32 status: 0 accepted, else the refusal reason
//                      (a MUNGE error number, or one of KwAuthStatus)
// All integers are big-endian.
#ifndef VORAX_KWAPI_AUTH_KW_AUTH_H
#define VORAX_KWAPI_AUTH_KW_AUTH_H

#include "foundation/wire/identity.h"

class string;

enum : int {
    KW_AUTH_MAX_CREDENTIAL = 8192,   // bytes of credential text accepted
    KW_AUTH_DEFAULT_TIMEOUT_MS = 10000,
};

// Refusal reasons beyond the MUNGE error numbers (which are below 256).
enum KwAuthStatus {
    KW_AUTH_OK = 0,
    KW_AUTH_PROTOCOL = 256,      // bad magic, length or short read
    KW_AUTH_UNKNOWN_USER = 257,  // the credential's uid has no user here
    KW_AUTH_IO = 258,            // the connection failed or timed out
};

// The munged socket to use: the setter's path when set, else the
// environment variable VORAX_MUNGE_SOCKET, else the MUNGE default. A null
// or empty path clears the setter.
void kw_auth_set_munge_socket(const char* path);
string kw_auth_munge_socket();

// Client side: sends a fresh credential on a just connected fd and waits
// for the server's answer. 1 accepted; 0 refused or failed, with the
// reason in reason.
int kw_auth_send_credential(int fd, string& reason,
                            int timeoutMs = KW_AUTH_DEFAULT_TIMEOUT_MS);

// Server side: reads and verifies the credential on an accepted fd, and
// answers the client. 1 with who set; 0 with who cleared and the reason
// (the connection should then be closed and the reason logged).
int kw_auth_receive_credential(int fd, Identity& who, string& reason,
                               int timeoutMs = KW_AUTH_DEFAULT_TIMEOUT_MS);

// Unix-domain peers: the kernel's credentials of the process at the other
// end (uid, gid and pid as of its connect). 1 with who set; 0 with the
// reason.
int kw_auth_peercred(int fd, Identity& who, string& reason);

// The two halves of the credential exchange without the connection.
// ttlSeconds 0 takes munged's default.
int kw_auth_make_credential(string& cred, string& reason, int ttlSeconds = 0);
// status (may be null) receives 0 or the refusal reason.
int kw_auth_verify_credential(const char* cred, Identity& who, string& reason,
                              int* status = nullptr);

// Text of a refusal reason.
const char* kw_auth_status_text(int status);

#endif
