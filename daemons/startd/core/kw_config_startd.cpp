/*
 * Creates the dynamic machine record on demand under a lock, so concurrent first callers share one
 * object, which the destructor deletes.
 */
#include "core/kw_config_startd.h"

#include "kwapi/net/mavrid.h"

KwConfigStartd::~KwConfigStartd() { delete dynamicMachine; }

Context* KwConfigStartd::getDynamicMachine()
{
    if (MAVRID::get() == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(dynamicLock);
    if (dynamicMachine == nullptr) dynamicMachine = new KwDynamicMachine();
    return dynamicMachine;
}
