// The fair-share table kwfs lists from the central manager's answer.
#include "listing/fair_share_listing.h"

#include <cstdlib>

#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_fair_share_info.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/client/limit_format.h"

bool print_fair_share_listing(Element* obj, int count, bool qx)
{
    if (!obj || count != 1) return false;
    int now = 0, total = 0, interval = 0, n = 0;
    char** names = nullptr;
    int *types = nullptr, *allocated = nullptr, *used = nullptr;
    kw_get_data(obj, KWFS_CURRENT_TIME, &now);
    kw_get_data(obj, KWFS_TOTAL_SHARES, &total);
    kw_get_data(obj, KWFS_INTERVAL, &interval);
    kw_get_data(obj, KWFS_NUM_ENTRIES, &n);
    kw_get_data(obj, KWFS_ENTRY_NAMES, &names);
    kw_get_data(obj, KWFS_ENTRY_TYPES, &types);
    kw_get_data(obj, KWFS_ALLOCATED_SHARES, &allocated);
    kw_get_data(obj, KWFS_USED_SHARES, &used);
    char when[64];
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "Current Time: %s\n", NLS_Time_r(now, when, sizeof when));
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "FAIR_SHARE_TOTAL_SHARES = %d\n", total);
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "FAIR_SHARE_INTERVAL = %d hours\n", interval);
    // With the machine line its used shares have a column of their own.
    int* usedQx = nullptr;
    if (qx) {
        kw_get_data(obj, KWFS_USED_QX_SHARES, &usedQx);
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "\nName                 Type  Allocated Shares Used Shares QX Used Shares\n");
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "-------------------- ----- ---------------- ----------- --------------\n");
    } else {
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "\nName                 Type  Allocated Shares Used Shares\n");
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "-------------------- ----- ---------------- -----------\n");
    }
    for (int i = 0; i < n && names && names[i]; i++) {
        const char* type = types && types[i] == 0 ? "user" : "group";
        if (qx)
            dprintfx(D_ALWAYS | D_NOHEADER, 0, "%-20s %-5s %16d %11d %14d\n", names[i], type, allocated ? allocated[i] : 0,
                     used ? used[i] : 0, usedQx ? usedQx[i] : 0);
        else
            dprintfx(D_ALWAYS | D_NOHEADER, 0, "%-20s %-5s %16d %11d\n", names[i], type, allocated ? allocated[i] : 0,
                     used ? used[i] : 0);
    }
    free(usedQx);
    free_list(names);
    free(types);
    free(allocated);
    free(used);
    return true;
}
