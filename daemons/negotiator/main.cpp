// Vorax_negotiator: the central manager of the cluster.
#include <cstdio>
#include <unistd.h>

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
    // The machine records and their outbound queues belong to the process,
    // not to the daemon object: a queue's sender may still be finishing a
    // transaction, so the process ends without running the static
    // destructors under it.
    if (Printer* p = Printer::defPrinter())
        p->disablePrint();
    fflush(nullptr);
    _exit(rc);
}
