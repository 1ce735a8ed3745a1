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

bool Credential::sameAs(const Credential& o) const {
    return uid == o.uid && gid == o.gid && flags == o.flags && uname == o.uname && gname == o.gname &&
           homeDir == o.homeDir && principal == o.principal && !afsToken && !o.afsToken && !dce_env && !o.dce_env;
}

Credential* Credential::exactCopy() const {
    Credential* n = new Credential();
    n->uname = uname;
    n->uid = uid;
    n->gname = gname;
    n->gid = gid;
    n->flags = flags;
    n->homeDir = homeDir;
    n->principal = principal;
    return n;
}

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
    io.item(JS_CRED_FLAGS, flags, jobcodec::S_NO_CLIENT);
    io.item(JS_CRED_HOME_DIR, homeDir, jobcodec::S_NO_CLIENT);
    io.item(JS_CRED_PRINCIPAL, principal, jobcodec::S_NO_CLIENT);
}
JOBCODEC_DEFINE(Credential)

// ---- identity set-up ----

int Credential::verifyUid()
{
    struct passwd* pw = getpwnam(uname.chars());
    if (!pw)
        return CRED_NO_USER;
    return pw->pw_uid == uid ? CRED_OK : CRED_BAD_UID;
}

int Credential::verifyGid()
{
    struct passwd* pw = getpwnam(uname.chars());
    if (!pw)
        return CRED_NO_USER;
    if (pw->pw_gid == gid)
        return CRED_OK;
    // A supplementary group of the user will do as well.
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(uname.chars(), pw->pw_gid, groups.data(), &n) < 0)
        return CRED_BAD_GID;
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == gid)
            return CRED_OK;
    return CRED_BAD_GID;
}

int Credential::setUserEuid()
{
    if (geteuid() != 0 && seteuid(0) != 0)
        return CRED_SETEUID;
    if (setegid(gid) != 0)
        return CRED_SETGID;
    return seteuid(uid) == 0 ? CRED_OK : CRED_SETEUID;
}

int Credential::unsetUserEuid()
{
    if (seteuid(0) != 0)
        return CRED_SETEUID;
    return setegid(0) == 0 ? CRED_OK : CRED_SETGID;
}

int Credential::setGroups()
{
    if (geteuid() != 0 && seteuid(0) != 0)
        return CRED_SETGROUPS;
    return initgroups(uname.chars(), gid) == 0 ? CRED_OK : CRED_SETGROUPS;
}

int Credential::setUserRgidEgid()
{
    if (geteuid() != 0 && seteuid(0) != 0)
        return CRED_SETGID;
    return setregid(gid, gid) == 0 ? CRED_OK : CRED_SETGID;
}

int Credential::setUserRuidEuid()
{
    if (geteuid() != 0 && seteuid(0) != 0)
        return CRED_SETUID;
    return setreuid(uid, uid) == 0 ? CRED_OK : CRED_SETUID;
}

int Credential::setProcessCredentials(int flags)
{
    (void)flags;
    if (geteuid() != 0 && seteuid(0) != 0)
        return CRED_SETEUID;
    if (initgroups(uname.chars(), gid) != 0)
        return CRED_SETGROUPS;
    if (setresgid(gid, gid, gid) != 0)
        return CRED_SETGID;
    if (setresuid(uid, uid, uid) != 0)
        return CRED_SETUID;
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid)
        return CRED_VERIFY;
    if (uid != 0 && setuid(0) == 0)
        return CRED_VERIFY;
    return CRED_OK;
}

string Credential::getSupplimentalMsg() const
{
    return string();
}

void Credential::errorMsg(int code, const char* program, string& out) const
{
    static const char* const texts[] = {
        "no error", "the user is not known on this machine", "the user's uid differs on this machine",
        "the user's gid differs on this machine", "the user's groups cannot be set", "the group id cannot be set",
        "the user id cannot be set", "the effective user id cannot be set", "the identity did not take",
    };
    const char* t = code >= 0 && code <= CRED_VERIFY ? texts[code] : "unknown error";
    out.sprintf("%s: %s (user %s, uid %u, gid %u).\n", program ? program : "", t, uname.chars(), uid, gid);
}
