#include "records/job/task_instance.h"

#include "foundation/log/kw_debug.h"

int TaskInstance::attachRSet()
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 17, "%1$s: %2$s is not available in this release.\n", dprintf_command(),
             "Attaching a task's processes to its resource set");
    return 0;
}

int TaskInstance::setupRSet(string&)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 17, "%1$s: %2$s is not available in this release.\n", dprintf_command(),
             "Creating a task's resource set");
    return 0;
}
