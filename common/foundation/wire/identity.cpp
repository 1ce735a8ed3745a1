/*
 * Holds the identity of a stream's sender and the process-wide administrator list its name is
 * tested against. An Identity is filled in one step by set() or, for this process, by ofProcess(),
 * which keeps its last answer. isAdministrator() looks the name up at each call, so a changed list
 * affects identities that already exist.
 */
#include "foundation/wire/identity.h"

#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex adminLock;
// Callers hold adminLock for as long as they use the returned reference.
std::vector<string>& adminList()
{
    static std::vector<string> names;
    return names;
}

} // namespace

Identity::Identity() : src(NONE), uidNum((uid_t)-1), gidNum((gid_t)-1), pidNum(0) {}

void Identity::set(Source s, uid_t u, gid_t g, const char* name, const char* hostName, pid_t p)
{
    src = s;
    uidNum = u;
    gidNum = g;
    pidNum = p;
    user = name ? name : "";
    originHost = hostName ? hostName : "";
    // User "ann" on host "n1" gives "ann@n1"; the "@" is added even when both parts are empty.
    identityText = user;
    identityText += "@";
    identityText += originHost;
}

void Identity::clear()
{
    src = NONE;
    uidNum = (uid_t)-1;
    gidNum = (gid_t)-1;
    pidNum = 0;
    user = "";
    originHost = "";
    identityText = "";
}

int Identity::isAdministrator() const
{
    if (src == NONE || user.empty()) return 0;
    return kw_is_administrator(user.chars());
}

Identity Identity::ofProcess()
{
    // Memory streams ask for this often: keep the answer for as long as
    // the effective uid stays the same.
    static std::mutex cacheLock;
    static Identity cached;
    uid_t u = geteuid();
    {
        // The lock is dropped before the account lookup, so threads that miss together each build
        // an identity and the last one stored stays.
        std::lock_guard<std::mutex> g(cacheLock);
        // A forked child has a pid of its own.
        if (cached.valid() && cached.uid() == u && cached.gid() == getegid() && cached.pid() == getpid())
            return cached;
    }
    Identity id;
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    string name;
    if (getpwuid_r(u, &pw, buf, sizeof buf, &res) == 0 && res)
        name = res->pw_name;
    else
        name = string((int)u);
    char host[256];
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    // gethostname may leave a truncated name without a terminating NUL.
    host[sizeof host - 1] = '\0';
    id.set(PROCESS, u, getegid(), name.chars(), host, getpid());
    std::lock_guard<std::mutex> g(cacheLock);
    cached = id;
    return id;
}

void kw_set_administrators(const char* const* names, int n)
{
    // One hold covers clearing and refilling, so no lookup sees a partly filled list.
    std::lock_guard<std::mutex> g(adminLock);
    adminList().clear();
    for (int i = 0; i < n; i++)
        if (names && names[i] && names[i][0]) adminList().push_back(string(names[i]));
}

void kw_add_administrator(const char* name)
{
    if (!name || !name[0]) return;
    std::lock_guard<std::mutex> g(adminLock);
    adminList().push_back(string(name));
}

void kw_clear_administrators()
{
    std::lock_guard<std::mutex> g(adminLock);
    adminList().clear();
}

int kw_is_administrator(const char* name)
{
    if (!name || !name[0]) return 0;
    std::lock_guard<std::mutex> g(adminLock);
    for (const string& s : adminList())
        if (s == name) return 1;
    return 0;
}
