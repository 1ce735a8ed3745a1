#include "core/kw_config_startd.h"

#include <atomic>

#include "foundation/log/kw_debug.h"

namespace {
std::atomic<int> dynamicMachineLogged{0};
}

int KwDynamicMachine::ready()
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 17, "%1$s: %2$s is not available in this release.\n",
             dprintf_command(), "The machine's dynamic adapter data (the adapter event libraries)");
    return 0;
}

Context* KwConfigStartd::getDynamicMachine()
{
    if (dynamicMachineLogged.exchange(1) == 0)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 17,
                 "%1$s: %2$s is not available in this release.\n", dprintf_command(),
                 "The machine's dynamic adapter data (the adapter event libraries)");
    return nullptr;
}
