// Vorax_schedd: the job queue daemon of a machine.
#include <unistd.h>

#include <cstdio>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"

int main(int argc, char** argv)
{
    dprintf_set_command("Vorax_schedd");
    KvDaemon* daemon = new KvDaemon(1);
    int rc = daemon->main(argc, argv);
    // The timers and queue threads are still alive after a stop: the
    // process ends without tearing the daemon object down.
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    fflush(nullptr);
    _exit(rc);
}
