/*
 * Flattens one machine record into a MACH_STATUS_LONG and prints such a record as a block of
 * "label = value" lines. CreateMachStatusLong does the gathering: it derives states and class
 * lists, and borrows the adapter, connectivity, resource and MCM texts from the builders behind
 * the short record. DisplayLongFormat then reads the filled record alone, so a value has to be in
 * the record before it can be printed. Some negative values are clamped while filling and others
 * while printing, so check both places when adding a field. The adapter block has its own small
 * printer, which shares the separator line with the long one.
 */
#include "listing/mach_status_long.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "kwapi/client/limit_format.h"
#include "records/job/rset_req.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_runclass.h"

namespace {

// Does no clamping, unlike mb() below; a caller that must not show a negative size clamps it
// first, as the VirtualMemory line does.
std::string kb(long long v) { return std::to_string(v) + " kb"; }
std::string mb(long long v) { return std::to_string(v < 0 ? 0 : v) + " mb"; }

// Bytes as the layer abbreviates them ("16 mb", "1.5 kb").
std::string abbreviated_bytes(long long v)
{
    string out;
    return AbbreviatedByteFormat2(out, v < 0 ? 0 : v).chars();
}

// A machine without a policy, or a policy with fewer expressions than asked for, gives an empty
// text. The index is checked only against the upper end, so it must not be negative.
std::string expression(KwRunpolicy* p, int i)
{
    return p != nullptr && i < p->expressions.size() ? p->expressions[i].chars() : "";
}

// The type of the value picks the overload, and the conversion in fmt has to agree with it: %1$s
// for a string, %1$d for an int, %1$lld for a long long, %1$f for a double. Widening a record
// field from int to long long therefore means changing its format too.
void line(int number, const char* fmt, const std::string& v) { dprintfx(0x83, 0, 15, number, fmt, v.c_str()); }
void line(int number, const char* fmt, int v) { dprintfx(0x83, 0, 15, number, fmt, v); }
void line(int number, const char* fmt, long long v) { dprintfx(0x83, 0, 15, number, fmt, v); }
void line(int number, const char* fmt, double v) { dprintfx(0x83, 0, 15, number, fmt, v); }

}  // namespace

// The text is copied into the returned string before buf goes away, so callers may keep it.
std::string long_listing_time(int when)
{
    char buf[64];
    return NLS_Time_r(when, buf, sizeof buf);
}

void CreateMachStatusLong(KwMachine& m, MACH_STATUS_LONG& r, string clusterName, KwCluster* cluster)
{
    // Clears whatever the record held. The lists below are built with +=, so a reused record would
    // otherwise carry over the previous machine's entries.
    r = MACH_STATUS_LONG();
    // Null when no run policy came with the machine; each use below tests for that or goes through
    // a helper that does.
    KwRunpolicy* p = m.currentRunpolicy;
    r.name = m.name.chars();
    r.running = m.startd_running;
    r.scheddAvail = m.schedd_state != 7;
    // The unmodified state is kept beside r.state because the class lists below test for "Drain",
    // which r.state has by then turned into "Draining" (tasks still running) or "Drained" (none).
    const std::string raw = m.startd_state.chars();
    r.startdAvail = strcasecmp(raw.c_str(), "Down") != 0;
    r.state = raw == "Drain" ? (r.running ? "Draining" : "Drained") : raw;
    r.opsys = m.opsys.chars();
    r.arch = m.architecture.chars();
    r.machine = m.name.chars();
    r.start = expression(p, 0);
    r.suspend = expression(p, 1);
    r.cont = expression(p, 2);
    r.vacate = expression(p, 3);
    r.kill = expression(p, 4);
    // 1 and 2 have their own words and any other mode reads "general"; without a policy the text
    // stays empty.
    if (p != nullptr) r.machineMode = p->machineMode == 1 ? "batch" : p->machineMode == 2 ? "interactive" : "general";
    if (cluster != nullptr) {
        r.machprio = cluster->machprioText.chars();
        r.sysprio = cluster->sysprioText.chars();
    }
    r.virtualMemory = m.swap_space;
    r.enteredCurrentState = m.startd_enteredstate;
    r.disk = m.disk;
    r.keyboardIdle = m.keyboard_idle > 9999 ? 9999 : m.keyboard_idle;
    r.tmp = m.tmp;
    r.loadAvg = m.load_average < 0 ? 0 : m.load_average;
    r.freeRealMemory = m.free_real_memory;
    r.pagesFreed = m.pages_freed;
    r.pagesScanned = m.pages_scanned;
    r.pagesPagedIn = m.pages_paged_in;
    r.pagesPagedOut = m.pages_paged_out;
    r.largePageSize = m.large_page_size;
    r.largePageCount = m.large_page_count;
    r.largePageFree = m.large_page_free;
    r.totalMemory = m.total_real_memory;

    // The class lists, from the machine's run classes.
    const int cap = m.startd_runs_here ? INT_MAX : 0;
    // A negative max_starters means no limit and becomes INT_MAX, so it drops out of the minimums
    // below. No policy gives 0.
    const int starters = p == nullptr ? 0 : p->max_starters < 0 ? INT_MAX : p->max_starters;
    int used = 0;
    const int classes = p != nullptr ? p->classCount() : 0;
    // Summed over all classes before the main loop, because the room left on the machine depends
    // on the total and not on one class.
    for (int i = 0; i < classes; i++) used += p->runclass(i)->startersUsed;
    const bool offers = m.startd_runs_here && raw != "Down" && raw != "Suspend" && raw != "Drain" && raw != "Flush";
    // With max_starters 4 and 3 starters used, 1 is left. A machine in one of the states excluded
    // above offers 0, and so does one with more starters used than allowed.
    const int available = offers ? (starters - used > 0 ? starters - used : 0) : 0;
    std::vector<std::string> steps;
    for (int i = 0; i < classes; i++) {
        KwRunclass* c = p->runclass(i);
        // The class limit, cut to the machine's limit: a class allowing 5 on a machine with
        // max_starters 4 is listed as 4. When the daemon does not run here cap is 0, and a class
        // whose result is 0 is left out.
        int n = std::min(std::min(c->maxStarters, cap), starters);
        if (n != 0) r.configuredClasses += std::string(c->name.chars()) + "(" + std::to_string(n) + ") ";
        // A class that is not draining goes to the available list; a draining one goes to the
        // draining list while it still has starters in use and to the drained list once it has
        // none. On a machine that is "Down" a draining class appears in neither.
        if (!(c->flags & KwRunclass::DRAINING)) {
            int free = c->maxStarters - c->startersUsed;
            // The class's own free starters, limited by the machine's. Continuing the example, a
            // class with 3 starters of which 1 is used has 2 free but shows 1. The machine's room
            // is not reduced from class to class, so the numbers listed can add up to more than
            // it.
            n = std::min(free > 0 ? free : 0, available);
            if (n != 0) r.availableClasses += std::string(c->name.chars()) + "(" + std::to_string(n) + ") ";
        } else if (raw != "Down") {
            (c->startersUsed ? r.drainingClasses : r.drainedClasses) += std::string(c->name.chars()) + " ";
        }
        // A step may be recorded under several classes; it is kept once, at the place where it was
        // first met.
        for (int s = 0; s < c->stepIds.size(); s++) {
            std::string id = c->stepIds[s].chars();
            bool seen = false;
            for (const std::string& k : steps) seen = seen || k == id;
            if (!seen) steps.push_back(id);
        }
    }
    // Blanks go between the steps only, whereas the class, pool and feature texts keep one blank
    // after every entry.
    for (const std::string& s : steps) r.runningSteps += (r.runningSteps.empty() ? "" : " ") + s;

    for (int i = 0; i < m.poolList.size(); i++) r.pool += std::to_string(m.poolList[i]) + " ";
    string conn;
    MachineConnectivityInfo(&m, conn);
    r.fabricConnectivity = conn.chars();
    // Reuses the text of the adapter listing, which has one line per adapter. Its newlines become
    // blanks here so that everything fits on the one Adapter line, and the blank left by the last
    // newline is removed.
    ADAPTER_STATUS_LONG a;
    CreateAdapterStatusLong(m, a);
    for (char ch : a.adapters) r.adapter += ch == '\n' ? ' ' : ch;
    while (!r.adapter.empty() && r.adapter.back() == ' ') r.adapter.pop_back();
    for (int i = 0; i < m.featureList.size(); i++) r.feature += std::string(m.featureList[i].chars()) + " ";
    // Building this text also raises the footnote flags for marked resources, so the call matters
    // beyond the string it returns.
    r.resources = MachineResourcesText(m);
    // MachineResourcesText passes a different limit when W_option is set; this cut holds the long
    // listing to 2048 characters either way.
    if (r.resources.size() > 2048) r.resources.resize(2048);
    r.rsetSupportType = enum_to_string(static_cast<RSetSupportType>(m.rset_support_type));
    if (m.rset_support_type == RSET_MCM_AFFINITY) {
        // One line: every newline, tab and run of four blanks becomes a blank.
        const std::string text = MachineMcmText(m, 0);
        for (size_t i = 0; i < text.size(); i++) {
            if (text.compare(i, 4, "    ") == 0) {
                r.mcms += ' ';
                // Together with the loop's own increment this steps over all four blanks. A
                // newline followed by five blanks comes out as three: one for the newline, one for
                // the run of four and one for the blank left over.
                i += 3;
            } else {
                r.mcms += text[i] == '\n' || text[i] == '\t' ? ' ' : text[i];
            }
        }
    }
    r.memory = m.real_memory;
    if (p != nullptr) {
        r.maxStarters = p->max_starters;
        // A negative limit is stored as INT_MAX and so prints as 2147483647, while max_starters
        // above is copied unchanged.
        r.maxDstgStarters = p->dstg_max_starters < 0 ? INT_MAX : p->dstg_max_starters;
        r.prestartedStarters = p->prestarted;
    }
    // The configuration time of a daemon that is down is replaced by 0, which the time formatter
    // prints as "UNKNOWN".
    r.configTimeStamp = r.startdAvail ? m.startd_configtime : 0;
    r.cpus = m.cpus;
    r.speed = m.machine_speed;
    r.subnet = m.subnet.chars();
    r.masterMachPriority = m.master_node_exclusive ? 1.0 : 0.0;
    r.customMetric = m.custom_metric;
    // From here to totalJobs the counts are steps as the scheduling daemon holds them; r.running
    // above is the execution daemon's own count and is printed as "Running Tasks".
    r.scheddRunning = m.running_steps;
    r.pending = m.pending_steps;
    r.starting = m.starting_steps;
    r.idle = m.idle_steps;
    r.unexpanded = m.unexpanded_steps;
    r.held = m.held_steps;
    r.removed = m.removed_steps;
    r.removedPending = m.remove_pending_steps;
    r.completed = m.completed_steps;
    r.totalJobs = m.total_steps;
    r.scheddState = schedd_state_text(m.schedd_state);
    r.timeStamp = m.status_time;
    for (int i = 0; i < m.reservationList.size(); i++)
        r.reservations += (i ? " " : "") + std::string(m.reservationList[i].chars());
    r.reservationPermitted = m.reservation_permitted;
    r.clusterName = clusterName.chars();
    // Three outcomes from one number: 1 is enabled, 0 is disabled, and any other value means the
    // machine does not support it.
    r.smt = m.smt_state == 1 ? "Enabled" : m.smt_state == 0 ? "Disabled" : "Not Supported";
}

void DisplayLongFormat(const MACH_STATUS_LONG* r)
{
    if (r == nullptr) {
        dprintfx(0x83, 0, 15, 74, "===============================================================================\n");
        return;
    }
    // Each factor is clamped before multiplying, since a count of -1 and a size of -1 would
    // otherwise give 1 byte. For example, 16 pages of 16777216 bytes give 268435456 bytes.
    auto large = [](long long count, long long size) {
        return abbreviated_bytes((count < 0 ? 0 : count) * (size < 0 ? 0 : size));
    };
    // The numbers belong to the individual texts and do not follow the printing order, so a line
    // can be moved only together with its number.
    line(8, "Name                = %1$s\n", r->name);
    line(9, "Machine             = %1$s\n", r->machine);
    line(10, "Arch                = %1$s\n", r->arch);
    line(11, "OpSys               = %1$s\n", r->opsys);
    line(12, "SYSPRIO             = %1$s\n", r->sysprio);
    line(13, "MACHPRIO            = %1$s\n", r->machprio);
    line(116, "VirtualMemory       = %1$s\n", kb(r->virtualMemory < 0 ? 0 : r->virtualMemory));
    line(117, "Disk                = %1$s\n", kb(r->disk));
    line(16, "KeyboardIdle        = %1$d\n", r->keyboardIdle);
    line(118, "Tmp                 = %1$s\n", kb(r->tmp));
    line(18, "LoadAvg             = %1$f\n", r->loadAvg);
    line(19, "ConfiguredClasses   = %1$s\n", r->configuredClasses);
    line(20, "AvailableClasses    = %1$s\n", r->availableClasses);
    line(21, "DrainingClasses     = %1$s\n", r->drainingClasses);
    line(22, "DrainedClasses      = %1$s\n", r->drainedClasses);
    line(23, "Pool                = %1$s\n", r->pool);
    line(92, "FabricConnectivity  = %1$s\n", r->fabricConnectivity);
    line(24, "Adapter             = %1$s\n", r->adapter);
    line(25, "Feature             = %1$s\n", r->feature);
    line(26, "Max_Starters        = %1$d\n", r->maxStarters);
    line(244, "Max_Dstg_Starters   = %1$d\n", r->maxDstgStarters);
    line(131, "Prestarted_Starters = %1$d\n", r->prestartedStarters);
    line(130, "Total Memory        = %1$s\n", mb(r->totalMemory));
    line(119, "Memory              = %1$s\n", mb(r->memory));
    line(120, "FreeRealMemory      = %1$s\n", std::to_string(r->freeRealMemory) + " mb");
    // A page size of 0 or less reads "undefined"; the two lines after it then show zero bytes,
    // because large() multiplies by 0.
    line(127, "LargePageSize       = %1$s\n",
         r->largePageSize <= 0 ? std::string("undefined") : abbreviated_bytes(r->largePageSize));
    line(128, "LargePageMemory     = %1$s\n", large(r->largePageCount, r->largePageSize));
    line(129, "FreeLargePageMemory = %1$s\n", large(r->largePageFree, r->largePageSize));
    line(121, "PagesFreed          = %1$lld\n", r->pagesFreed);
    line(122, "PagesScanned        = %1$lld\n", r->pagesScanned);
    line(123, "PagesPagedIn        = %1$lld\n", r->pagesPagedIn);
    line(124, "PagesPagedOut       = %1$lld\n", r->pagesPagedOut);
    line(98, "ConsumableResources = %1$s\n", r->resources);
    line(28, "ConfigTimeStamp     = %1$s\n", long_listing_time(r->configTimeStamp));
    line(29, "Cpus                = %1$d\n", r->cpus);
    dprintfx(3, 0, "RSetSupportType     = %s\n", r->rsetSupportType.c_str());
    // Compares the text stored by CreateMachStatusLong, which fills mcms under the matching enum
    // value. The Mcms line appears only while enum_to_string gives exactly this spelling for it.
    if (r->rsetSupportType == "RSET_MCM_AFFINITY") {
        dprintfx(3, 0, "Mcms                = ");
        dprintfx(3, 0, "%s\n", r->mcms.c_str());
    }
    line(30, "Speed               = %1$f\n", r->speed);
    line(31, "Subnet              = %1$s\n", r->subnet);
    line(32, "MasterMachPriority  = %1$f\n", r->masterMachPriority);
    line(33, "CustomMetric        = %1$d\n", r->customMetric);
    line(34, "StartdAvail         = %1$d\n", r->startdAvail);
    line(35, "State               = %1$s\n", r->state);
    line(36, "EnteredCurrentState = %1$s\n", long_listing_time(r->enteredCurrentState));
    line(37, "START               = %1$s\n", r->start);
    line(38, "SUSPEND             = %1$s\n", r->suspend);
    line(39, "CONTINUE            = %1$s\n", r->cont);
    line(40, "VACATE              = %1$s\n", r->vacate);
    line(41, "KILL                = %1$s\n", r->kill);
    line(82, "Machine Mode        = %1$s\n", r->machineMode);
    line(230, "Running Tasks       = %1$d\n", r->running);
    line(43, "ScheddAvail         = %1$d\n", r->scheddAvail);
    line(44, "ScheddState         = %1$s\n", r->scheddState);
    line(45, "ScheddRunning       = %1$d\n", r->scheddRunning);
    line(46, "Pending             = %1$d\n", r->pending);
    line(47, "Starting            = %1$d\n", r->starting);
    line(48, "Idle                = %1$d\n", r->idle);
    line(49, "Unexpanded          = %1$d\n", r->unexpanded);
    line(50, "Held                = %1$d\n", r->held);
    line(51, "Removed             = %1$d\n", r->removed);
    line(52, "RemovedPending      = %1$d\n", r->removedPending);
    line(53, "Completed           = %1$d\n", r->completed);
    line(54, "TotalJobs           = %1$d\n", r->totalJobs);
    line(132, "Running Steps       = %1$s\n", r->runningSteps);
    line(133, "ReservationPermitted= %1$s\n", std::string(r->reservationPermitted ? "T" : "F"));
    line(134, "Reservations        = %1$s\n", r->reservations);
    line(211, "SMT                 = %1$s\n", r->smt);
    line(55, "TimeStamp           = %1$s\n", long_listing_time(r->timeStamp));
}

void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r)
{
    if (r == nullptr) {
        // Hands null on so that both listings end a block with the same separator line.
        DisplayLongFormat(nullptr);
        return;
    }
    dprintfx(3, 0, "%s\n", r->name.c_str());
    // Works on a copy because the record is const. The last newline is dropped since the format
    // adds one; without this a blank line would follow the adapters. A machine with no adapters
    // prints one empty line under its name.
    std::string a = r->adapters;
    if (!a.empty() && a.back() == '\n') a.pop_back();
    dprintfx(3, 0, "%s\n", a.c_str());
}
