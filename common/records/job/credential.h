// Credential: who a job runs as (user and group names and ids, home
// directory, principal) and the flags that tell the starter what to fetch.
// Shared by reference: a job holds one reference on its credential and one
// on its submitting credential. Tokens (afsToken, dce_env) never travel.
#ifndef VORAX_RECORDS_JOB_CREDENTIAL_H
#define VORAX_RECORDS_JOB_CREDENTIAL_H

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"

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

    // Fills names, ids and home directory from the user database; 1 ok,
    // 0 when the user is unknown.
    int getCredentials(const char* userName);
    // Home directory again from the user database (after a mapping).
    int resetHomeDir();
    // 1 when the starter must ask for credentials (command 81).
    int needsCredentials() const { return (flags & (NEEDS_CREDENTIALS_1 | NEEDS_CREDENTIALS_4 | NEEDS_CREDENTIALS_1000)) != 0; }
    int isPrivileged() const { return uid == 0; }

    string uname;
    unsigned int uid;
    string gname;
    unsigned int gid;
    void* afsToken;     // not routed
    void* dce_env;      // not routed
    unsigned int flags;
    string homeDir;
    string principal;
};

#endif
