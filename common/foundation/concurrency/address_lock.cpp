// The mutexes shared by address.
#include "foundation/concurrency/address_lock.h"

#include <cstdint>

std::mutex& address_lock(const void* object)
{
    static std::mutex locks[16];
    // Small objects lie 16 bytes apart at least; larger ones further, so a
    // few bits above that spread neighbours over the locks.
    return locks[(reinterpret_cast<std::uintptr_t>(object) >> 6) % 16];
}
