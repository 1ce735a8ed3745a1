// Credential: user database look-ups and attribute access.
#include "records/job/credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
struct RegisterCredential {
    RegisterCredential() { context_factory().add_context_allocator(KWT_CREDENTIAL, Credential::createNew); }
} registerCredential;
}  // namespace

Credential::Credential() : uid(0), gid(0), afsToken(nullptr), dce_env(nullptr), flags(0) {}

Credential::~Credential() {}

int Credential::getCredentials(const char* userName) {
    if (!userName || !*userName)
        return 0;
    std::vector<char> buf(16384);
    struct passwd pw, *res = nullptr;
    if (getpwnam_r(userName, &pw, buf.data(), buf.size(), &res) != 0 || !res)
        return 0;
    uname = pw.pw_name;
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    homeDir = pw.pw_dir ? pw.pw_dir : "";
    std::vector<char> gbuf(16384);
    struct group gr, *gres = nullptr;
    if (getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &gres) == 0 && gres)
        gname = gr.gr_name;
    return 1;
}

int Credential::resetHomeDir() {
    std::vector<char> buf(16384);
    struct passwd pw, *res = nullptr;
    if (getpwnam_r(uname.chars(), &pw, buf.data(), buf.size(), &res) != 0 || !res)
        return 0;
    homeDir = pw.pw_dir ? pw.pw_dir : "";
    return 1;
}

void Credential::visit(jobcodec::FieldIO& io) {
    io.item(KWS_CREDENTIAL_OWNER, uname);
    io.item(JS_CRED_UID, uid);
    io.item(KWS_CREDENTIAL_GROUP, gname);
    io.item(JS_CRED_GID, gid);
    io.item(JS_CRED_FLAGS, flags);
    io.item(JS_CRED_HOME_DIR, homeDir);
    io.item(JS_CRED_PRINCIPAL, principal);
}
JOBCODEC_DEFINE(Credential)
