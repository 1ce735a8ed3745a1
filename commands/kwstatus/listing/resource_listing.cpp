/*
 * Prints the consumable-resource table and the MCM table from short machine records that the
 * caller has already collected and sorted. Both table functions first check that some record has
 * something to show, and otherwise print a single message. The resource table then calls
 * DisplayMachineResourceFormat in a fixed order over two file-wide columns: measure, header,
 * separator, rows, so that the widths are settled before the first line is printed. Printing the
 * rows can raise some_startd_is_down, which is why the footnotes come last.
 */
#include "listing/resource_listing.h"

#include "common/display_record.h"
#include "foundation/log/kw_debug.h"
#include "common/cmd_lists.h"
#include "listing/kwstatus_options.h"

namespace {

DISPLAY_RECORD columns[2];
bool filled = false;

void fill()
{
    // A second fill would put the starting widths back and lose what measuring has changed.
    if (filled) return;
    set_disp_rec(&columns[0], "Machine", 15, 225, 30);
    set_disp_rec(&columns[1], "Consumable Resource(Available, Total)", 15, 226, -49);
    filled = true;
}

void not_configured(const char* what)
{
    dprintfx(0x83, 0, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
             MyName, what);
}

}  // namespace

std::string separator_unit()
{
    string unit;
    dprintfToBuf(unit, 0x83, 15, 212, "-");
    return unit.chars();
}

std::string decorated_machine_name(const MACH_STATUS_SHORT& r, bool table)
{
    const std::string& n = r.name;
    if (W_option) {
        // A 200-character name under -W gives 128 characters with the daemon up and 127 plus "#"
        // with it down, so neither form passes 128.
        const size_t most = table ? (r.startdAvail ? 128 : 127) : n.size();
        return n.substr(0, most) + (r.startdAvail ? "" : "#");
    }
    // Without -W the result stays within 30 characters, marks included: a 35-character name
    // becomes 29 characters plus "-", or 28 plus "-#".
    if (r.startdAvail) return n.size() <= 30 ? n : n.substr(0, 29) + "-";
    return n.size() <= 29 ? n + "#" : n.substr(0, 28) + "-#";
}

void DisplayMCMFormat(const MACH_STATUS_SHORT* r)
{
    if (r == nullptr) {
        dprintfx(3, 0, "Machine               MCM details \n");
        dprintfx(3, 0, "--------------------- -------------------------------------------------\n");
        return;
    }
    dprintfx(3, 0, "%s\n", decorated_machine_name(*r).c_str());
    dprintfx(3, 0, "%s\n", r->mcm.c_str());
}

void DisplayMachineResourceFormat(int type, const MACH_STATUS_SHORT* r)
{
    fill();
    if (type == 8) {
        if (r != nullptr) resize_disp_rec(&columns[0], decorated_machine_name(*r, true).c_str());
        return;
    }
    string a, b;
    if (type == 1) {
        string h0 = disp_heading(&columns[0]), h1 = disp_heading(&columns[1]);
        resize_disp_rec(&columns[0], h0.chars());
        resize_disp_rec(&columns[1], h1.chars());
        print_with_width(a, &columns[0], h0.chars(), 0);
        print_with_width(b, &columns[1], h1.chars(), 0);
    } else if (type == 2) {
        const std::string unit = separator_unit();
        print_separator(a, &columns[0], unit.c_str());
        print_separator(b, &columns[1], unit.c_str());
    } else if (type == 4 && r != nullptr) {
        // Noted while the row is printed; DisplayResourceTable reads it afterwards to decide on
        // the "#" footnote.
        if (!r->startdAvail) some_startd_is_down = 1;
        print_with_width(a, &columns[0], decorated_machine_name(*r, true).c_str(), 0);
        print_with_width(b, &columns[1], r->resources.c_str(), 0);
    } else {
        // An unknown type, or a row without a record, prints nothing at all, not even an empty
        // line.
        return;
    }
    print_listing_line((std::string(a.chars()) + " " + b.chars()).c_str());
}

int DisplayResourceTable(const std::vector<MACH_STATUS_SHORT>& recs)
{
    bool any = false;
    for (const MACH_STATUS_SHORT& r : recs) any = any || !r.resources.empty();
    if (!any) {
        not_configured("consumable resources");
        return 0;
    }
    if (W_option)
        for (const MACH_STATUS_SHORT& r : recs) DisplayMachineResourceFormat(8, &r);
    DisplayMachineResourceFormat(1, nullptr);
    DisplayMachineResourceFormat(2, nullptr);
    for (const MACH_STATUS_SHORT& r : recs) DisplayMachineResourceFormat(4, &r);
    bool first = true;
    auto note = [&](int set, int number, const char* text) {
        if (!set) return;
        // The blank line belongs to the first footnote that applies, so a table without footnotes
        // ends at its last row.
        if (first) NewLine();
        first = false;
        dprintfx(0x83, 0, 15, number, text);
    };
    note(schedule_by_resources_flag1, 110,
         "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    note(resources_from_startd, 113, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    note(resource_generated, 153, "Resources with \"<\" appended to their names were created automatically.\n");
    note(some_startd_is_down, 111, "Vorax_startd daemons of machines with \"#\" appended to their names are down.\n");
    return 0;
}

int DisplayMCMTable(const std::vector<MACH_STATUS_SHORT>& recs)
{
    bool any = false;
    for (const MACH_STATUS_SHORT& r : recs) any = any || !r.mcm.empty();
    if (!any) {
        not_configured("MCMs");
        return 0;
    }
    DisplayMCMFormat(nullptr);
    // Machines without MCM text are left out here, whereas the resource table gives each record a
    // row.
    for (const MACH_STATUS_SHORT& r : recs)
        if (!r.mcm.empty()) DisplayMCMFormat(&r);
    return 0;
}
