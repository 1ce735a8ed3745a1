// Credential: who a job runs as (user and group names and ids, home
// directory, principal) and the flags that tell the starter what to fetch.
// Shared by reference: a job holds one reference on its credential and one
// on its submitting credential. Tokens (afsToken, dce_env) never travel.
#ifndef VORAX_RECORDS_JOB_CREDENTIAL_H
#define VORAX_RECORDS_JOB_CREDENTIAL_H

#include "foundation/containers/rare_text.h"
#include "foundation/containers/shared_text.h"
#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"

class GetDceProcess;
class Step;

class Credential : public Context {
public:
    enum Flag : unsigned int {
        NEEDS_CREDENTIALS_1 = 0x1, NEEDS_CREDENTIALS_4 = 0x4, NEEDS_CREDENTIALS_1000 = 0x1000,
        MAPPED_USER = 0x2000   // mapped to a user of this cluster
    };

    Credential();
    ~Credential() override;
    KW_Type sub_type() const override { return KWT_CREDENTIAL; }
    const char* type_name() const override { return "Credential"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new Credential(); }
    // Whether o holds what this holds in every routed field, neither with
    // a token.
    bool sameAs(const Credential& o) const;
    // A new credential with the routed fields (the tokens, which never
    // travel, stay null).
    Credential* exactCopy() const;

    // Fills names, ids and home directory from the user database; 1 ok,
    // 0 when the user is unknown.
    int getCredentials(const char* userName);
    // Home directory again from the user database (after a mapping).
    int resetHomeDir();
    // 1 when the starter must ask for credentials (command 81).
    int needsCredentials() const { return (flags & (NEEDS_CREDENTIALS_1 | NEEDS_CREDENTIALS_4 | NEEDS_CREDENTIALS_1000)) != 0; }
    int isPrivileged() const { return uid == 0; }

    // ---- identity set-up (single-threaded callers: the starter) ----
    // Each answers 0 on success, else a code that errorMsg explains.
    enum SetupCode { CRED_OK = 0, CRED_NO_USER = 1, CRED_BAD_UID = 2, CRED_BAD_GID = 3, CRED_SETGROUPS = 4,
                     CRED_SETGID = 5, CRED_SETUID = 6, CRED_SETEUID = 7, CRED_VERIFY = 8 };
    // The user exists on this machine with the credential's uid / gid.
    int verifyUid();
    int verifyGid();
    // The effective uid becomes the user's (real uid stays root).
    int setUserEuid();
    // Back to root as the effective uid.
    int unsetUserEuid();
    // The user's supplementary groups (initgroups), as root.
    int setGroups();
    int setUserRgidEgid();
    int setUserRuidEuid();
    // In a child: groups, then real, effective and saved gid, then real,
    // effective and saved uid, verified afterwards (root cannot come back).
    int setProcessCredentials(int flags);
    // Limits that belong to the user and not to the step: none here.
    int setLimitCredentials() { return 0; }
    int authorized(string& text) { return 0; }
    // Receives the credentials a submitter exported with its job: above 0
    // received, 0 none sent, below 0 failed. No credentials are exported
    // in this release: 0.
    int receiveExportedCreds() { return 0; }
    int setCredentials() { return 0; }
    void removeCredentials() {}
    // The step's credential proxy, started for it: one reference for the
    // caller, or null when none could be started. Defined with the proxy
    // (kwapi/process/get_dce_process.cpp).
    GetDceProcess* startProxy(Step* step);
    // Ends the proxies the credential's job started: none run in this
    // release.
    void proxyPurge() {}
    void mailMsg(const char* program, string& msg) {}
    string getSupplimentalMsg() const;
    // The text for a code of the set-up operations above.
    void errorMsg(int code, const char* program, string& out) const;

    SharedText uname;
    unsigned int uid;
    SharedText gname;
    unsigned int gid;
    void* afsToken;     // not routed
    void* dce_env;      // not routed
    unsigned int flags;
    SharedText homeDir;
    RareText principal;
};

#endif
