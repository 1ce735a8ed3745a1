// Stand-ins for the platform's checkpoint/restart calls, which this
// platform does not have (see the header).
#include "kwapi/ckpt/ckpt_restart.h"

int mkcrid(void*)
{
    return 0;
}

int getcrid(int pid)
{
    return pid;
}

int restart(const char*, int, unsigned int, const char*, int, const char*)
{
    return 0;
}

int restart_wait(void*, void*)
{
    return 0;
}
