/*
 * Establishes identity at the start of a connection, choosing the method by the connection kind.
 * TCP exchanges a credential on the descriptor itself and gets an answer, Unix-domain asks the
 * kernel, and a datagram carries the credential through the stream. On the accepting side the
 * stream receives an identity only after its check succeeded.
 */
#include "kwapi/auth/kw_handshake.h"

#include "kwapi/auth/kw_auth.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/kw_stream.h"

int kw_server_handshake(KwStream& s, int kind, string& reason, int timeoutMs)
{
    Identity who;
    int ok = 0;
    switch (kind) {
    case KW_CONN_TCP:
        ok = kw_auth_receive_credential(s.get_fd(), who, reason,
                                        timeoutMs > 0 ? timeoutMs : KW_AUTH_DEFAULT_TIMEOUT_MS);
        break;
    case KW_CONN_UNIX:
        ok = kw_auth_peercred(s.get_fd(), who, reason);
        break;
    case KW_CONN_DGRAM: {
        string cred;
        if (!s.route(cred)) {
            reason = "datagram without a credential";
            return 0;
        }
        // No status is asked for, as a datagram sender gets no answer.
        ok = kw_auth_verify_credential(cred.chars(), who, reason);
        break;
    }
    default:
        reason = "unknown connection kind";
        return 0;
    }
    if (!ok) return 0;
    // A new record stream already stands at its first record.
    s.setIdentity(who);
    return 1;
}

int kw_client_handshake(KwStream& s, int kind, string& reason)
{
    switch (kind) {
    case KW_CONN_TCP:
        return kw_auth_send_credential(s.get_fd(), reason);
    case KW_CONN_UNIX:
        return 1;   // the kernel tells the other end who we are
    // Success here means the credential was written, not that the peer accepted it.
    case KW_CONN_DGRAM: {
        string cred;
        if (!kw_auth_make_credential(cred, reason)) return 0;
        if (!s.route(cred)) {
            reason = "cannot write the credential";
            return 0;
        }
        return 1;
    }
    default:
        reason = "unknown connection kind";
        return 0;
    }
}
