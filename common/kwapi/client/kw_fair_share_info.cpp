#include "kwapi/client/kw_fair_share_info.h"

#include <cstdlib>

#include "kwapi/client/kw_query_api.h"

namespace {

int* dup_ints(const std::vector<int>& v)
{
    int* a = static_cast<int*>(malloc((v.size() + 1) * sizeof(int)));
    if (!a) return nullptr;
    for (size_t i = 0; i < v.size(); i++) a[i] = v[i];
    a[v.size()] = 0;
    return a;
}

}  // namespace

int KwFairShareInfo::get_data(int code, void* out)
{
    if (!out) return -1;
    switch (code) {
    case KWFS_CURRENT_TIME: *static_cast<int*>(out) = current_time; return 0;
    case KWFS_TOTAL_SHARES: *static_cast<int*>(out) = total_shares; return 0;
    case KWFS_INTERVAL: *static_cast<int*>(out) = interval; return 0;
    case KWFS_NUM_ENTRIES: *static_cast<int*>(out) = static_cast<int>(names.size()); return 0;
    case KWFS_ENTRY_NAMES: *static_cast<char***>(out) = dup_list(names); return 0;
    case KWFS_ENTRY_TYPES: *static_cast<int**>(out) = dup_ints(types); return 0;
    case KWFS_ALLOCATED_SHARES: *static_cast<int**>(out) = dup_ints(allocated); return 0;
    case KWFS_USED_SHARES: *static_cast<int**>(out) = dup_ints(used); return 0;
    case KWFS_USED_QX_SHARES: *static_cast<int**>(out) = dup_ints(used_qx); return 0;
    default: return -1;
    }
}
