/*
 * Creates and removes a local account through the system's user tools, run by the shell.
 */
#include "step_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

bool make_step_user(const std::string& name, const std::string& home, uid_t& uid, gid_t& gid)
{
    remove_step_user(name);
    std::string cmd = "useradd -M -d " + home + " -s /bin/sh " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    struct passwd* pw = getpwnam(name.c_str());
    if (pw == nullptr) return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // useradd -M makes no home. An existing directory is accepted; if none could be made, the
    // chown fails and reports it.
    mkdir(home.c_str(), 0755);
    return chown(home.c_str(), uid, gid) == 0;
}

void remove_step_user(const std::string& name)
{
    std::string cmd = "userdel " + name + " >/dev/null 2>&1; groupdel " + name + " >/dev/null 2>&1";
    (void)!std::system(cmd.c_str());
}
