// The opening of a connection: who is at the other end. TCP connections
// start with the sender's MUNGE credential, Unix-domain connections are
// identified by the kernel, and a datagram carries its credential in front
// of its transaction.
#ifndef VORAX_KWAPI_AUTH_KW_HANDSHAKE_H
#define VORAX_KWAPI_AUTH_KW_HANDSHAKE_H

class KwStream;
class string;

enum KwConnKind { KW_CONN_TCP = 1, KW_CONN_DGRAM = 2, KW_CONN_UNIX = 3 };

// Accepting side: establishes the sender's identity on the stream. 1 accepted; 0 refused, with the reason.
// timeoutMs: the whole time a TCP peer has to present its credential (0 or
// less: the authentication layer's default).
int kw_server_handshake(KwStream& s, int kind, string& reason, int timeoutMs = 0);
// Connecting side: presents this process's identity. 1 accepted; 0 refused
// or failed, with the reason.
int kw_client_handshake(KwStream& s, int kind, string& reason);

#endif
