// Named CPU sets of a step's task instances: each set is the affinity mask
// of an instance's CPUs, kept by name in this process until it is freed; a
// process attached to it may run on those CPUs only (sched_setaffinity).
#ifndef VORAX_RECORDS_JOB_KW_CPU_SET_H
#define VORAX_RECORDS_JOB_KW_CPU_SET_H

#include <sys/types.h>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

class KwCpuSet {
public:
    // Makes a set of the CPUs (numbers outside 0-1023 are left out): its
    // name, unique in this process; an empty name when no CPU is left.
    static string createCpuSet(const SimpleVector<int>& cpus);
    // Binds the process (0: the calling one) to the named set: 0, -1 when
    // the set is unknown or the kernel refuses (errno kept).
    static int attachCpuSet(const string& name, pid_t pid);
    // Forgets the named set: 0, -1 when there is none of that name.
    static int freeCpuSet(const string& name);
    // 1 while a set of that name exists.
    static int exists(const string& name);
};

#endif
