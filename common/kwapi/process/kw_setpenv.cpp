/*
 * Builds a user's login environment from the password entry and a given list, and replaces the
 * calling process with a program that runs in it. kwsetpenv gets its strings from
 * kw_login_environment, sets the supplementary groups while still root, and then calls execve, so
 * it comes back only on failure.
 */
#include "kwapi/process/kw_setpenv.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// The '=' test keeps longer names apart: "HOMEDIR=/x" begins with HOME but does not match it.
bool named(const char* entry, const char* name)
{
    size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

}  // namespace

bool kw_login_environment(const char* user, char* const env[], std::vector<std::string>& out)
{
    struct passwd* pw = user ? getpwnam(user) : nullptr;
    if (!pw)
        return false;
    static const char* const login[] = {"HOME", "USER", "LOGNAME", "SHELL"};
    const char* values[] = {pw->pw_dir, pw->pw_name, pw->pw_name, pw->pw_shell};
    bool havePath = false;
    out.clear();
    for (int i = 0; i < 4; ++i)
        out.push_back(std::string(login[i]) + "=" + values[i]);
    for (int i = 0; env && env[i]; ++i) {
        bool skip = false;
        for (const char* l : login)
            if (named(env[i], l))
                skip = true;
        if (named(env[i], "PATH")) {
            // Index 5 is the first character after "PATH=". An empty value is dropped, and so is a
            // second PATH, so the result holds exactly one.
            if (env[i][5] == '\0' || havePath)
                skip = true;
            else
                havePath = true;
        }
        if (!skip)
            out.push_back(env[i]);
    }
    if (!havePath)
        out.push_back("PATH=/usr/bin:/bin");
    return true;
}

int kwsetpenv(const char* user, int flags, char* const env[], char* const argv[])
{
    (void)flags;
    std::vector<std::string> built;
    if (!kw_login_environment(user, env, built)) {
        errno = ENOENT;
        return -1;
    }
    struct passwd* pw = getpwnam(user);
    if (geteuid() == 0 && pw && initgroups(user, pw->pw_gid) != 0)
        return -1;
    // These pointers borrow from built, which must stay unchanged until execve.
    std::vector<char*> envp;
    for (auto& e : built)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    execve(argv[0], argv, envp.data());
    return -1;
}
