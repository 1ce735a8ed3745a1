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
    // A normal stop ends here, after the listeners have closed: the
    // negotiation thread and the timers are still alive, so the process
    // ends without tearing the daemon object down.
    daemon->collectorListener.close();
    if (Printer* p = Printer::defPrinter())
        p->disablePrint();
    fflush(nullptr);
    _exit(rc);
}
