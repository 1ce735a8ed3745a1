// kw_tavr-restart (see restart_helper.h).
#include "restart_helper.h"

int main(int argc, char** argv)
{
    return restartMain(argc, argv);
}
