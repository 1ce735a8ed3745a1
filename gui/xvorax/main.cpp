// xvorax and xvorax_so: the X/Motif console. XVORAX_REDUCED (set for
// xvorax_so) selects the reduced menus and the class "Xvorax_so".
#include "console_startup.h"
#include "menus.h"

#ifndef XVORAX_REDUCED
#define XVORAX_REDUCED 0
#endif

int main(int argc, char** argv)
{
    XvoraxReduced = XVORAX_REDUCED;
    select_menu_tables(XVORAX_REDUCED);
    return startup(argc, argv);
}
