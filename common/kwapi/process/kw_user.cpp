/*
 * Looks up users and groups through the reentrant library calls and answers a few questions built
 * on them: a user's ids, the group list, the real user's name and whether that name is in the
 * configured administrator list. The four *_kw calls share one template, lookup(), which owns the
 * retry with a growing buffer; the functions further down release that buffer themselves.
 */
#include "kwapi/process/kw_user.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kwapi/config/config_store.h"

namespace {

size_t startSize(int which) {
    long n = sysconf(which);
    return n > 0 ? (size_t)n : 16384;
}

// When realloc fails, *buf and *size still describe the old block, so the caller can free it as
// usual.
bool grow(char** buf, size_t* size, size_t want) {
    if (*buf && *size >= want) return true;
    char* nb = (char*)realloc(*buf, want);
    if (!nb) return false;
    *buf = nb;
    *size = want;
    return true;
}

template <typename Entry, typename Key, typename Fn>
int lookup(Fn fn, Key key, Entry* e, char** buf, size_t* size, int which) {
    // A buffer left from an earlier call is used at its present size, so one buffer can serve many
    // lookups.
    size_t want = *size > 0 ? *size : startSize(which);
    for (;;) {
        if (!grow(buf, size, want)) { errno = ENOMEM; return -1; }
        Entry* result = nullptr;
        int rc = fn(key, e, *buf, *size, &result);
        // Doubling stops at 64 MiB: from 16384 bytes that is 12 steps, after which ERANGE goes to
        // the caller as a failure.
        if (rc == ERANGE && *size < (1u << 26)) {
            want = *size * 2;
            continue;
        }
        if (rc != 0) { errno = rc; return -1; }
        // The library reports a missing entry as success with a null result; errno 0 tells this
        // from a real failure.
        if (!result) { errno = 0; return -1; }
        return 0;
    }
}

}  // namespace

int getpwnam_kw(const char* name, struct passwd* pw, char** buf, size_t* size) {
    if (!name || !*name) { errno = 0; return -1; }
    return lookup<struct passwd>(getpwnam_r, name, pw, buf, size, _SC_GETPW_R_SIZE_MAX);
}

int getpwuid_kw(uid_t uid, struct passwd* pw, char** buf, size_t* size) {
    return lookup<struct passwd>(getpwuid_r, uid, pw, buf, size, _SC_GETPW_R_SIZE_MAX);
}

int getgrnam_kw(const char* name, struct group* gr, char** buf, size_t* size) {
    if (!name || !*name) { errno = 0; return -1; }
    return lookup<struct group>(getgrnam_r, name, gr, buf, size, _SC_GETGR_R_SIZE_MAX);
}

int getgrgid_kw(gid_t gid, struct group* gr, char** buf, size_t* size) {
    return lookup<struct group>(getgrgid_r, gid, gr, buf, size, _SC_GETGR_R_SIZE_MAX);
}

int kw_getUserID(const char* name, uid_t& uid, gid_t& gid) {
    struct passwd pw;
    char* buf = nullptr;
    size_t size = 0;
    int rc = getpwnam_kw(name, &pw, &buf, &size);
    if (rc == 0) {
        uid = pw.pw_uid;
        gid = pw.pw_gid;
    }
    free(buf);
    return rc == 0 ? 0 : -1;
}

int kw_getUserGroups(const char* name, gid_t gid, gid_t** groups) {
    *groups = nullptr;
    if (!name) return -1;
    int n = 32;
    for (int tries = 0; tries < 16; tries++) {
        gid_t* g = (gid_t*)malloc(sizeof(gid_t) * (size_t)n);
        if (!g) return -1;
        int count = n;
        if (getgrouplist(name, gid, g, &count) >= 0) {
            *groups = g;
            return count;
        }
        free(g);
        // On a short array getgrouplist puts the needed number in count: a user in 50 groups fails
        // with 32 and gets 50 on the second try. Doubling covers a count that did not grow.
        n = count > n ? count : n * 2;
    }
    return -1;
}

char* get_userid() {
    struct passwd pw;
    char* buf = nullptr;
    size_t size = 0;
    char* name = nullptr;
    if (getpwuid_kw(getuid(), &pw, &buf, &size) == 0 && pw.pw_name) name = strdup(pw.pw_name);
    free(buf);
    return name;
}

int user_is_kw_administrator(const char*) {
    char* me = get_userid();
    if (!me) return 0;
    int found = 0;
    for (const std::string& a : ConfigStore::instance().get_list("VORAX_ADMIN"))
        if (a == me) found = 1;
    free(me);
    return found;
}
