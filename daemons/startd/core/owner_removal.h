// Removal of what a step left in the execute directory, done as the
// entry's owner: a child process takes the owner's identity (groups, gid,
// uid) and removes the tree below a directory by descriptors (openat,
// unlinkat, no symbolic link followed, never leaving the directory's
// device). The daemon itself keeps its identity; it only unlinks the
// top-level entry afterwards, which follows no link.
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
    // device dev (descriptors only). 0, or -1 when something stayed.
    static int removeBelow(int dirFd, dev_t dev);

private:
    explicit OwnerRemoval(const std::string& p) : path(p) {}
    int child_main() override;
    std::string path;
};

#endif
