/*
 * Checks the resource number and the pointer, then hands limit requests to the C library's 64-bit
 * calls and returns their result and errno unchanged; names come from a fixed table.
 */
#include "kwapi/process/kw_rlimit.h"

#include <errno.h>

namespace {
// Indexed by resource number, so the order matters: 7 gives "NOFILE".
const char* const kNames[] = {"CPU", "FSIZE", "DATA", "STACK", "CORE", "RSS",
                              "NPROC", "NOFILE", "MEMLOCK", "AS", "LOCKS"};
int inRange(int r) { return r >= 0 && r < RLIM_NLIMITS; }
}  // namespace

int kw_linux_getrlimit64(int resource, struct rlimit64* rl)
{
    if (!inRange(resource) || !rl) {
        errno = EINVAL;
        return -1;
    }
    return getrlimit64((__rlimit_resource_t)resource, rl);
}

int kw_linux_setrlimit64(int resource, const struct rlimit64* rl)
{
    if (!inRange(resource) || !rl) {
        errno = EINVAL;
        return -1;
    }
    return setrlimit64((__rlimit_resource_t)resource, rl);
}

const char* kw_rlimit_name(int resource)
{
    return resource >= 0 && resource < (int)(sizeof kNames / sizeof kNames[0]) ? kNames[resource] : nullptr;
}
