// Who sent what a stream carries: the identity that the connection's
// authentication established (a MUNGE credential on TCP, the kernel's peer
// credentials on Unix-domain sockets). Request fields never change it.
#ifndef VORAX_FOUNDATION_WIRE_IDENTITY_H
#define VORAX_FOUNDATION_WIRE_IDENTITY_H

#include <sys/types.h>

#include "foundation/containers/kw_string.h"

class Identity {
public:
    enum Source {
        NONE = 0,       // nothing established: no user, never an administrator
        MUNGE = 1,      // a verified MUNGE credential (TCP)
        PEERCRED = 2,   // kernel peer credentials (Unix-domain socket)
        PROCESS = 3,    // this process itself (local and memory streams)
        TLS = 4,        // a daemon of another cluster, by its pinned certificate
    };

    Identity();

    // Set by the authentication layer only. pid: the peer process, where
    // the kernel names it (Unix-domain peers and this process; 0 unknown).
    void set(Source src, uid_t uid, gid_t gid, const char* user, const char* host, pid_t pid = 0);
    void clear();

    int valid() const { return src != NONE; }
    Source source() const { return src; }
    uid_t uid() const { return uidNum; }
    gid_t gid() const { return gidNum; }
    // The process at the other end of a Unix-domain connection (from the
    // kernel's peer credentials, taken when the connection was accepted);
    // this process for PROCESS; 0 when unknown (MUNGE, NONE).
    pid_t pid() const { return pidNum; }
    // Empty when nothing is established.
    const char* userName() const { return user.chars(); }
    // The host the credential was made on ("localhost" for local peers).
    const char* host() const { return originHost.chars(); }
    // "user@host" (or "" when nothing is established): the security
    // identity that request logs show.
    const char* getIdentity() const { return identityText.chars(); }
    // 1 when the user is on the configured administrator list.
    int isAdministrator() const;

    // The identity of this process (its effective uid, gid and user name).
    static Identity ofProcess();

private:
    Source src;
    uid_t uidNum;
    gid_t gidNum;
    pid_t pidNum;
    string user;
    string originHost;
    string identityText;
};

// The administrator list that isAdministrator() tests against. It is filled
// by the configuration; until then it is empty and nobody is an
// administrator.
void kw_set_administrators(const char* const* names, int n);
void kw_add_administrator(const char* name);
void kw_clear_administrators();
// 1 when name is on the list (exact match), else 0.
int kw_is_administrator(const char* name);

#endif
