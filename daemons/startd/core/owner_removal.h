// Removal of what a step left in the execute directory, done as the
// entry's owner: a child process takes the owner's identity (groups, gid,
// uid) and removes the tree below a directory by descriptors (openat,
// unlinkat, no symbolic link followed, never leaving the directory's
// device). The daemon itself keeps its identity; it only unlinks the
// top-level entry afterwards, which follows no link. What the child could
// not remove it reports back, and the daemon logs it ("Unable to open %s,
// errno(%d)", "Unable to fetch status on %s, errno(%d)", "Failed to remove
// %s inode(%d), errno(%d)", "Failed to remove %s, errno(%d)", with its
// "ruid(%d) euid(%d)" first).
#ifndef VORAX_DAEMONS_STARTD_CORE_OWNER_REMOVAL_H
#define VORAX_DAEMONS_STARTD_CORE_OWNER_REMOVAL_H

#include <sys/types.h>

#include <string>

#include "kwapi/process/process.h"

class OwnerRemoval : public Process {
public:
    // Empties the directory at path as user uid. 0 when the child removed
    // everything below it, -1 otherwise (the owner unknown, the child
    // failed, or something could not be removed).
    static int emptyAs(const std::string& path, uid_t uid, int timeoutMs);

    // Removes everything below the open directory dirFd that lies on
    // device dev (descriptors only); path (len characters, in a buffer of
    // PATH_BUF) names it in the reports. 0, or -1 when something stayed.
    enum { PATH_BUF = 4096 };
    static int removeBelow(int dirFd, dev_t dev, char* path, size_t len);

private:
    explicit OwnerRemoval(const std::string& p) : path(p) {}
    int child_main() override;
    std::string path;
};

#endif
