// What kwfs lists from the answer of its query: the one fair-share object
// whole, each entry typed "user" for type 0 and "group" for any other, and
// nothing at all for an answer of no object or of several.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "captured_output.h"
#include "kwapi/client/kw_fair_share_info.h"
#include "listing/fair_share_listing.h"

namespace {

// Runs the listing with its output captured and returns the text, while the function's own result
// goes out through printed. The Current Time line is removed because it differs from run to run
// and could not be compared with a fixed table.
std::string listed(Element* obj, int count, bool qx, bool* printed)
{
    std::string out = captured_output([&] { *printed = print_fair_share_listing(obj, count, qx); });
    return std::regex_replace(out, std::regex("^Current Time: [^\n]*\n"), "");
}

TEST(FairShareListing, OneObjectIsListedAndAnyOtherCountNothing)
{
    // The vectors are parallel: one index makes one row. Index 2 gives ops, type 7, 30 allocated,
    // 1 to 3 in used and 6 in used_qx, and it shows that a type other than 0 or 1 is still listed
    // as group.
    KwFairShareInfo f;
    f.total_shares = 100;
    f.interval = 24;
    f.names = {"alice", "staff", "ops"};
    f.types = {0, 1, 7};
    f.allocated = {10, 20, 30};
    f.used = {1, 2, 3};
    f.used_qx = {4, 5, 6};
    const std::string table =
        "FAIR_SHARE_TOTAL_SHARES = 100\n"
        "FAIR_SHARE_INTERVAL = 24 hours\n"
        "\n"
        "Name                 Type  Allocated Shares Used Shares\n"
        "-------------------- ----- ---------------- -----------\n"
        "alice                user                10           1\n"
        "staff                group               20           2\n"
        "ops                  group               30           3\n";
    const std::string qxTable =
        "FAIR_SHARE_TOTAL_SHARES = 100\n"
        "FAIR_SHARE_INTERVAL = 24 hours\n"
        "\n"
        "Name                 Type  Allocated Shares Used Shares QX Used Shares\n"
        "-------------------- ----- ---------------- ----------- --------------\n"
        "alice                user                10           1              4\n"
        "staff                group               20           2              5\n"
        "ops                  group               30           3              6\n";
    // The rows with count 2, 3 and 0 pass a valid object, so the count alone must suppress the
    // output. The last row has the right count but no object.
    const struct {
        Element* obj;
        int count;
        bool qx;
        std::string out;
    } cases[] = {
        {&f, 1, false, table},
        {&f, 1, true, qxTable},
        {&f, 2, false, ""},
        {&f, 3, true, ""},
        {&f, 0, false, ""},
        {nullptr, 1, false, ""},
    };
    for (const auto& c : cases) {
        bool printed = false;
        EXPECT_EQ(listed(c.obj, c.count, c.qx, &printed), c.out) << c.count;
        // The result must agree with the output: true when a table was printed and false when
        // nothing was.
        EXPECT_EQ(printed, !c.out.empty()) << c.count;
    }
}

}  // namespace
