// kwstatus -R (each machine's consumable resources, with footnotes) and
// -M (each machine's MCMs), over the sorted short records.
#ifndef VORAX_COMMANDS_KWSTATUS_LISTING_RESOURCE_LISTING_H
#define VORAX_COMMANDS_KWSTATUS_LISTING_RESOURCE_LISTING_H

#include <string>
#include <vector>

#include "listing/mach_status_short.h"

// The machine's name as -R and -M show it: cut with "-" past 30
// characters, "#" added when its execution daemon is down. Under -W the
// name is whole, except in the -R table (table set), which takes at most
// 128 of its characters (127 before a "#").
std::string decorated_machine_name(const MACH_STATUS_SHORT& r, bool table = false);
// The unit of the -R and -F separator lines (the catalogue's dash).
std::string separator_unit();
// Null prints the two header lines.
void DisplayMCMFormat(const MACH_STATUS_SHORT* r);
// Call type 1 header, 2 separator line, 4 row, 8 measure.
void DisplayMachineResourceFormat(int type, const MACH_STATUS_SHORT* r);
// The whole -R table with its footnotes, or the "not configured" message:
// 0. The same for -M.
int DisplayResourceTable(const std::vector<MACH_STATUS_SHORT>& recs);
int DisplayMCMTable(const std::vector<MACH_STATUS_SHORT>& recs);

#endif
