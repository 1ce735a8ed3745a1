// Vorax_kbdd: the keyboard-idle daemon of an execution machine.
#include <cstdio>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "kbdd/kbdd.h"

int main(int argc, char** argv)
{
    dprintf_set_command("Vorax_kbdd");
    Kbdd* daemon = new Kbdd();
    int rc = daemon->main(argc, argv);
    // The timer may still be running: the process ends without tearing the
    // daemon object down.
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    fflush(nullptr);
    _exit(rc);
}
