// Vorax_startd: the execution daemon of a machine.
#include <cstdio>
#include <unistd.h>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"

int main(int argc, char** argv)
{
    dprintf_set_command("Vorax_startd");
    Startd* daemon = new Startd(1);
    int rc = daemon->main(argc, argv);
    // The timers and queues of the daemon may still be running: the
    // process ends without tearing the daemon object down.
    if (Printer* p = Printer::defPrinter())
        p->disablePrint();
    fflush(nullptr);
    _exit(rc);
}
