// The locks the slot tables add their records under.
#include "foundation/objects/record_slot.h"

#include <cstdint>

std::mutex& slot_table_lock(const void* table)
{
    static std::mutex locks[16];
    return locks[(reinterpret_cast<std::uintptr_t>(table) >> 4) % 16];
}
