// The fair-share object of the fair-share query (kw_query type 10): the
// central manager's fair-share table as kwfs reads it with kw_get_data.
//
// Values kw_get_data gives:
//   int (int*)       4900 the central manager's time, 4901
//                    FAIR_SHARE_TOTAL_SHARES, 4902 FAIR_SHARE_INTERVAL
//                    (hours), 4903 the number of entries
//   list (char***)   4904 the entry names, null-ended, each entry and the
//                    array malloc'd
//   ints (int**)     4905 the entry types (0 user, 1 group), 4906 the
//                    allocated shares, 4907 the used shares, 4908 the used
//                    shares of the machine line; one per entry, malloc'd
#ifndef VORAX_KWAPI_CLIENT_KW_FAIR_SHARE_INFO_H
#define VORAX_KWAPI_CLIENT_KW_FAIR_SHARE_INFO_H

#include <string>
#include <vector>

#include "foundation/objects/context.h"

enum KwFairShareField {
    KWFS_CURRENT_TIME = 4900,
    KWFS_TOTAL_SHARES = 4901,
    KWFS_INTERVAL = 4902,
    KWFS_NUM_ENTRIES = 4903,
    KWFS_ENTRY_NAMES = 4904,
    KWFS_ENTRY_TYPES = 4905,
    KWFS_ALLOCATED_SHARES = 4906,
    KWFS_USED_SHARES = 4907,
    KWFS_USED_QX_SHARES = 4908,
};

class KwFairShareInfo : public Context {
public:
    const char* type_name() const override { return "KwFairShareInfo"; }
    // kw_get_data for this object: 0 and *out set, -1 for a field it does
    // not have.
    int get_data(int code, void* out);

    int current_time = 0, total_shares = 0, interval = 0;
    std::vector<std::string> names;
    std::vector<int> types, allocated, used, used_qx;
};

#endif
