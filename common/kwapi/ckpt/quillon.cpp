#include "kwapi/ckpt/quillon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"

int Quillon::findReplikon(const std::string& configured, const std::string& binDir, std::string& path,
                          std::string& reason)
{
    reason.clear();
    if (!configured.empty()) {
        path = configured;
    } else if (!binDir.empty()) {
        path = binDir;
        if (path.back() != '/') path += '/';
        path += "replikon";
    } else {
        path.clear();
        reason = "neither REPLIKON_PROGRAM nor BIN is set";
        return -1;
    }
    if (path[0] != '/') {
        reason = path + " is not an absolute path";
        return -1;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        reason = path + ": " + strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = path + " is not a regular file";
        return -1;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        reason = path + " is not executable";
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        reason = path + " is owned by another user";
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = path + " is writable by others";
        return -1;
    }
    return 0;
}

int Quillon::checkReplikon()
{
    const ConfigStore& c = ConfigStore::instance();
    std::string program, why;
    int rc = findReplikon(c.get_string("REPLIKON_PROGRAM"), c.get_string("BIN"), program, why);
    if (rc != 0)
        dprintfx(D_ALWAYS, 0, "Replikon program not usable: %s.\n", why.c_str());
    else
        dprintfx(D_FULLDEBUG, 0, "Replikon program is %s.\n", program.c_str());
    return rc;
}
