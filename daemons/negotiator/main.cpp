// Vorax_negotiator: the central manager of the cluster.
#include <cstdio>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"

// Has no effect; nothing calls it.
void SetSyscalls() {}

int main(int argc, char** argv)
{
    dprintf_set_command("Vorax_negotiator");
    cm* daemon = new cm();
    int rc = daemon->main(argc, argv);
    // A normal stop ends here, after the listeners have closed. The daemon
    // object's tear-down stops the negotiation thread, the timers and the
    // timed queues before it releases what they use.
    delete daemon;
    fflush(nullptr);
    return rc;
}
