#include "records/job/task_instance.h"

#include <errno.h>
#include <string.h>

#include "foundation/log/kw_debug.h"
#include "records/job/kw_cpu_set.h"

int TaskInstance::setupRSet(string& names)
{
    if (cpus.size() == 0)
        return 0;
    rsetName = KwCpuSet::createCpuSet(cpus);
    if (rsetName.empty())
        return 0;
    if (!names.empty())
        names += " ";
    names += rsetName;
    dprintfx(D_FULLDEBUG, 0, "Task %d: CPU set %s made.\n", taskId, rsetName.chars());
    return 0;
}

int TaskInstance::attachRSet()
{
    if (rsetName.empty())
        return 0;
    if (KwCpuSet::attachCpuSet(rsetName, pid > 0 ? pid : 0) != 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, 0, "Task %d: process %d could not be attached to CPU set %s. errno=%d [%s]\n", taskId, pid,
                 rsetName.chars(), e, strerror(e));
        return -1;
    }
    return 0;
}
