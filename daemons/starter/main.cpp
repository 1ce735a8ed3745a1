// Vorax_starter: the per-step starter that the execution daemon spawns.
#include "foundation/log/kw_debug.h"
#include "starter/starter.h"

int main(int argc, char** argv)
{
    dprintf_set_command("Vorax_starter");
    Starter* starter = new Starter(2);
    int rc = starter->main(argc, argv);
    delete starter;
    return rc;
}
