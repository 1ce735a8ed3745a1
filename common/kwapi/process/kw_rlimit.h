// Resource limits as 64-bit values, by the Linux resource numbers.
#ifndef VORAX_KWAPI_PROCESS_KW_RLIMIT_H
#define VORAX_KWAPI_PROCESS_KW_RLIMIT_H

#include <sys/resource.h>

// The limits of resource (0 .. RLIM_NLIMITS-1) of this process. 0, or -1
// with errno (EINVAL for a number out of range).
int kw_linux_getrlimit64(int resource, struct rlimit64* rl);
int kw_linux_setrlimit64(int resource, const struct rlimit64* rl);

// The printed name of resource numbers 0 to 10: "CPU", "FSIZE", "DATA",
// "STACK", "CORE", "RSS", "NPROC", "NOFILE", "MEMLOCK", "AS", "LOCKS";
// null for any other number.
const char* kw_rlimit_name(int resource);

#endif
