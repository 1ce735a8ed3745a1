// kwstatus: the machines of the cluster as the central manager sees them:
// the standard table with the machine summary, the long, adapter, MCM,
// consumable-resource, chosen-column and raw listings, the cluster's
// floating resources and multicluster definition.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/display_record.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "foundation/objects/kw_config.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "listing/cluster_listing.h"
#include "listing/hexaspan_listing.h"
#include "listing/kwstatus_options.h"
#include "listing/mach_status_long.h"
#include "listing/mach_status_short.h"
#include "listing/resource_listing.h"
#include "listing/user_format.h"

namespace {

// Points at main's local CmdFrame. main sets it before reading any argument, because usage and
// extended_usage end the command through it.
CmdFrame* frame = nullptr;
// The first central manager of the cluster's configuration (the one that
// answers is activeCM, listing/hexaspan_listing.h).
std::string CentralManager;
// The cluster's negotiator interval is 0 or less.
int negotiatorIntervalDisabled = 0;
// 1 while another cluster (-X) is shown.
int cluster_is_remote = 0;
// Some record needs the wider job and task columns.
int ShortFormat_wide = 0;

const char* const kUsage =
    "%1$s: Usage: kwstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}] "
    "[-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h hostlist | "
    "hostlist]\n";

// Does not return, and callers rely on that: main's first switch has no break after it, and the
// option checks carry on as if the bad case were gone.
[[noreturn]] void usage(int rc)
{
    dprintfx(0x83, 0, 15, 104, kUsage, MyName);
    frame->end(rc);
}

[[noreturn]] void extended_usage()
{
    // The whole text is handed to dprintfx as a format, so a literal percent sign has to be
    // written twice: "%%n" is shown as "%n". The "%1$s" at the start of kUsage takes MyName.
    std::string text = std::string(kUsage) +
                       "\n"
                       "\n"
                       "Options:\n"
                       "\n"
                       "                -?  Provides a short usage message.\n"
                       "\n"
                       "                -H  Provides extended help information.\n"
                       "\n"
                       "                -v  Outputs the name of the command, release number, service level,\n"
                       "                    service level date, and operating system used to build the command.\n"
                       "\n"
                       "                -W  Specifies that the width of columns in tabular output will be\n"
                       "                    increased to fit widest entry.\n"
                       "\n"
                       "                -R  Displays status of consumable resources associated with\n"
                       "                    selected machines.\n"
                       "\n"
                       "                -F  Displays status of floating consumable resources associated with\n"
                       "                    the Vorlane cluster.\n"
                       "\n"
                       "                -M  Displays status of MCMs associated with the selected machines.\n"
                       "                -l  Specifies that a long listing be generated for each machine for\n"
                       "                    which status is requested.\n"
                       "\n"
                       "                -a  Displays status of the the actual physical adapters on each machine.\n"
                       "\n"
                       "                -C  Displays cluster information defined in the administration file.\n"
                       "\n"
                       "                -b  Displays status information for the HexaspanOne system.\n"
                       "\n"
                       "                -B  Displays status information for the specified base partitions in the Hexaspan system.\n"
                       "\n"
                       "                -P  Displays status information for the specified partitions in the Hexaspan system.\n"
                       "\n"
                       "                -X  List of clusters (or all) where kwstatus is to be executed.\n"
                       "\n"
                       "                -f category_list\n"
                       "\n"
                       "                    Specifies that a short listing consisting of fields specified in\n"
                       "                    category list be generated for each machine for which status is\n"
                       "                    requested. Each category that you specify must be preceded by\n"
                       "                    a percent sign. This flag allows you to create a customized\n"
                       "                    version of the standard kwstatus listing. The category list is a\n"
                       "                    blank delimited list and can be any combinations and permutations\n"
                       "                    of the following categories:\n"
                       "\n"
                       "                    %%n     Machine Name\n"
                       "                    %%sca   Schedd Availability\n"
                       "                    %%sta   Startd Availability\n"
                       "                    %%scs   State of the schedd daemon\n"
                       "                    %%sts   State of the startd daemon\n"
                       "                    %%inq   Number of jobs in the queue that are\n"
                       "                    scheduled from this machine\n"
                       "                    %%act   Number of jobs that the schedd has dispatched\n"
                       "                    %%r     Number of jobs running on this machine\n"
                       "                    %%l     Berkeley one-minute load average\n"
                       "                    %%i     Number of seconds since keyboard or mouse\n"
                       "                    activity was detected\n"
                       "                    %%o     OpSys. Operating System\n"
                       "                    %%a     Arch. Hardware Architecture\n"
                       "                    %%v     Free virtual memory. Available swap space\n"
                       "                    %%d     Available disk space in Vorlane execute directory\n"
                       "                    %%m     Physical memory\n"
                       "                    %%mt    Maximum number of Vorlane tasks allowed\n"
                       "                    %%cpu   Number of CPUs on this machine\n"
                       "                    %%cm    CustomMetric\n"
                       "\n"
                       "                    %%X     ClusterName\n"
                       "\n"
                       "                -r category_list\n"
                       "\n"
                       "                    Specifies that a short raw listing consisting of fields\n"
                       "                    specified in category list be generated for each machine for which\n"
                       "                    status is requested. The supported categories of -r option are the\n"
                       "                    same as those associated with the -f option.\n"
                       "\n"
                       "                hostlist\n"
                       "\n"
                       "                    Is a blank-delimited list of machine names.\n"
                       "\n"
                       "                NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.\n"
                       "\n"
                       "                NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n";
    dprintfx(0x83, 0, 15, 105, text.c_str(), MyName);
    frame->end(0);
}

// Options refused after the ones named, and the list the message prints.
struct Conflict {
    // opt is the option just read, refused holds the single letters it cannot follow, and listed
    // is the same set spelled out for the message. The two strings have to be changed together.
    char opt;
    const char* refused;
    const char* listed;
};
// An option is checked just against those read before it, so a pair that must be refused in either
// order needs a letter in both rows. Options without a row here, such as -W, -X and -D, combine
// with anything.
const Conflict kConflicts[] = {
    {'B', "CFMPRabfhlr", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
    {'C', "BFMPRbfl", "-B, -F, -M, -P, -R, -b, -f, -l"},
    {'F', "BCMPRabflr", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
    {'M', "BCFPabflr", "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
    {'P', "BCFMRabfhlr", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
    {'R', "BCFMPabflr", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
    {'a', "BCFMPRbfr", "-B, -C, -F, -M, -P, -R, -b, -f, -r"},
    {'b', "BCFMPRafhr", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
    {'f', "BCFMPRablr", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
    {'h', "BPb", "-b, -B, -P"},
    {'l', "BCFMPRfr", "-B, -C, -F, -M, -P, -R, -f, -r"},
    {'r', "BCFMPRbfl", "-B, -C, -F, -M, -P, -R, -b, -f, -l"},
};

void flagIncompatibility(char opt, const std::string& seen)
{
    for (const Conflict& c : kConflicts) {
        if (c.opt != opt) continue;
        // For "-f ... -l", the l row is searched while seen holds "f"; f is among its refused
        // letters, so the message and the usage text are printed and the command ends with status
        // 1. An option without a row passes straight through.
        for (const char* p = c.refused; *p; p++)
            if (seen.find(*p) != std::string::npos) {
                dprintfx(0x83, 0, 1, 31, "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
                         MyName, opt, c.listed);
                usage(1);
            }
    }
}

// Sets ShortFormat_wide when a record has more than 9999 jobs in queue, or
// 1000 or more dispatched jobs or running tasks.
void Set_ShortFormat_Flags(const MACH_STATUS_SHORT* recs, int count)
{
    // A cluster with no records leaves the flag as it was.
    if (!recs || count <= 0) return;
    for (int i = 0; i < count; i++)
        if (recs[i].inq > 9999 || recs[i].act >= 1000 || recs[i].running >= 1000) ShortFormat_wide = 1;
}

// The columns of the standard table, matched to cells by position. A new column means changing
// this size, the table and loop in init_default_disp_recs, and the row built in
// DisplayShortFormat, all in the same order.
DISPLAY_RECORD dispRecs[10];

void init_default_disp_recs()
{
    // The narrow widths of 4, 3 and 3 for InQ, Act and Run just hold 9999, 999 and 999, which is
    // where Set_ShortFormat_Flags draws its limits. Past them the three columns get 6, enough for
    // the cap of 999999 used in the rows.
    const bool wide = ShortFormat_wide != 0;
    const struct {
        const char* h;
        int n, w;
    } e[] = {{"Name", 213, 25},  {"Schedd", 214, 6}, {"InQ", 215, wide ? 6 : 4}, {"Act", 216, wide ? 6 : 3},
             {"Startd", 217, 6}, {"Run", 218, wide ? 6 : 3}, {"LdAvg", 219, 5}, {"Idle", 220, 4},
             {"Arch", 221, 9},   {"OpSys", 222, 9}};
    for (int i = 0; i < 10; i++) set_disp_rec(&dispRecs[i], e[i].h, 15, e[i].n, e[i].w);
}

// Joins the cells with one space between them, each printed through the column at the same index,
// so there must be no more cells than columns. The int of a pair goes unchanged to
// print_with_width.
std::string row(const std::vector<std::pair<std::string, int>>& cells)
{
    std::string line;
    for (size_t i = 0; i < cells.size(); i++) {
        string c;
        print_with_width(c, &dispRecs[i], cells[i].first.c_str(), cells[i].second);
        line += std::string(i ? " " : "") + c.chars();
    }
    return line;
}

void DisplayShortFormat(const std::vector<MACH_STATUS_SHORT>& recs)
{
    // The flag has to be known before the columns are set up, and the columns before anything is
    // resized or printed.
    Set_ShortFormat_Flags(recs.data(), static_cast<int>(recs.size()));
    init_default_disp_recs();
    // Under -W the name column is measured over all records before the header is printed;
    // otherwise the header and the rows would be laid out with different widths.
    if (W_option)
        for (const MACH_STATUS_SHORT& r : recs) resize_disp_rec(&dispRecs[0], r.name.c_str());
    std::vector<std::pair<std::string, int>> head;
    // Each heading is measured as well, because a translated heading may not have the length of
    // the default text.
    for (DISPLAY_RECORD& d : dispRecs) {
        string h = disp_heading(&d);
        resize_disp_rec(&d, h.chars());
        head.push_back({h.chars(), 0});
    }
    print_listing_line(row(head).c_str());
    for (const MACH_STATUS_SHORT& r : recs) {
        char load[64];
        // The format itself comes from p_ndec and depends on the load, while the printed number
        // goes through p_dmax with 99999 as its limit.
        std::snprintf(load, sizeof(load), p_ndec(r.load), p_dmax(r.load, 99999));
        print_listing_line(row({{r.name, 0},
                                {ShortenState(r.scheddState.c_str()), 0},
                                {std::to_string(p_imax(r.inq, 999999)), 1},
                                {std::to_string(p_imax(r.act, 999999)), 1},
                                {ShortenState(r.startdState.c_str()), 0},
                                {std::to_string(p_imax(r.running, 999999)), 1},
                                {load, 0},
                                {std::to_string(p_imax(r.idle, 9999)), 1},
                                {r.arch, 0},
                                {r.opsys, 0}})
                               .c_str());
    }
}

// Held where every exit of the command still reaches them.
char** hosts = nullptr;
// The host names as the user typed them, kept beside the resolved ones until the options are read.
// main then either moves them into hosts, when -X is given, or frees them.
char** typedHosts = nullptr;
// Owns the cluster record while show_cluster runs. Each return from that function releases the
// query and sets this back to null, and the next cluster starts a new one.
KwQuery* clusterQuery = nullptr;
// The -B or -P list, and the machine-line query flags (1 -b, 0x4000 -B,
// 0x8000 -P).
char** qxList = nullptr;
int qxFlags = 0;


// One machine of the cluster's machine list in the summary.
struct MACH_STATUS_SUMMARY {
    // The name as adjustHostName gives it. The availability, queue and running values stay 0 until
    // a machine record of that name arrives and sets present.
    std::string name;
    int scheddAvail = 0, startdAvail = 0, submitOnly = 0, inq = 0, running = 0, present = 0;
};

// The machines of the cluster's machine list. The cluster answer carries
// no machine list: the list, and the submit-only marks, are those of the
// cluster's configuration as this command reads it.
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary(KwCluster* cluster)
{
    ConfigStore& c = ConfigStore::instance();
    std::vector<std::string> submitOnly = c.get_list("SUBMIT_ONLY_MACHINES");
    std::vector<MACH_STATUS_SUMMARY> sum;
    // Another cluster's machine list is the one its cluster record carries.
    std::vector<std::string> machines;
    if (cluster_is_remote) {
        // The list read above belongs to this cluster's own configuration and says nothing about
        // another cluster's machines, so no remote machine is marked submit-only.
        submitOnly.clear();
        // A null cluster record gives an empty list, and the summary then has no machines to call
        // absent.
        for (int i = 0; cluster && i < cluster->machineList.size(); i++) machines.push_back(cluster->machineList[i].chars());
    } else {
        machines = c.get_list("MACHINE_LIST");
    }
    for (const std::string& n : machines) {
        MACH_STATUS_SUMMARY e;
        // The adjusted name is stored because UpdateMachStatusSummary compares it with the
        // record's name character by character.
        e.name = adjustHostName(n.c_str());
        // A name that cannot be adjusted is dropped from the summary, so it is not reported as
        // absent either; just the debug option shows it.
        if (e.name.empty()) {
            if (Cmd_Debug) dprintfx(3, 0, "Cannot locate machine %s in configuration file.\n", n.c_str());
            continue;
        }
        // The two configuration lists may write the same machine differently, so the entries are
        // compared both as written and in adjusted form.
        for (const std::string& s : submitOnly)
            if (s == n || adjustHostName(s.c_str()) == e.name) e.submitOnly = 1;
        sum.push_back(e);
    }
    return sum;
}

void UpdateMachStatusSummary(const MACH_STATUS_SHORT& r, std::vector<MACH_STATUS_SUMMARY>& sum,
                             std::vector<std::string>& notListed)
{
    // A record that matches an entry marks that machine present and copies its figures, then
    // returns, so it cannot reach notListed as well.
    for (MACH_STATUS_SUMMARY& e : sum)
        if (e.name == r.name) {
            e.present = 1;
            e.scheddAvail = r.scheddAvail;
            e.startdAvail = r.startdAvail;
            e.inq = r.inq;
            e.running = r.running;
            return;
        }
    // With an empty machine list each record ends up here; DisplaySummary suppresses the message
    // in that case.
    notListed.push_back(r.name);
}

// One line of the totals, counting machines, queued jobs and running tasks under one Arch/OpSys
// name.
struct ARCH_OPSYS_SUMMARY {
    std::string name;
    int machines = 0, jobs = 0, running = 0;
};

// 0 once the machine is counted under its Arch/OpSys pair.
int AppendToArchOpsysSummary(const MACH_STATUS_SHORT& r, std::vector<ARCH_OPSYS_SUMMARY>& arch)
{
    // The unknown row is made first, with zero counts, so it leads the list; DisplaySummary skips
    // it while it has no machines.
    if (arch.empty()) arch.push_back({"Unknown Arch", 0, 0, 0});
    // Just a machine with both values empty counts as unknown. With one of them missing the slash
    // stays, so an arch of "A" and no opsys gives "A/".
    std::string key = r.arch.empty() && r.opsys.empty() ? "Unknown Arch" : r.arch + "/" + r.opsys;
    for (ARCH_OPSYS_SUMMARY& e : arch)
        if (e.name == key) {
            e.machines++;
            e.jobs += r.inq;
            e.running += r.running;
            return 0;
        }
    // The first machine of a new pair is counted by the initial values, so the row starts at 1 and
    // not at 0.
    arch.push_back({key, 1, r.inq, r.running});
    return 0;
}

// The cluster object says the machine line is supported.
bool hexaspan_supported(Element* cluster)
{
    // The cast gives null both for a null pointer and for an object of another type, so either
    // counts as not supported.
    KwCluster* c = dynamic_cast<KwCluster*>(cluster);
    return c != nullptr && c->qxSupported();
}

// Prints nothing when the scheduler type cannot be read. The string that kw_get_data hands back
// belongs to this function, which frees it after printing.
void ProcessClusterSchedulerTypeInfo(Element* cluster)
{
    char* type = nullptr;
    if (kw_get_data(cluster, KW_CLUSTER_SCHEDULER_TYPE_NAME, &type) != 0 || !type) return;
    if (hexaspan_supported(cluster))
        dprintfx(0x83, 0, 15, 182, "The %1$s scheduler with Hexaspan support is in use\n\n", type);
    else
        dprintfx(0x83, 0, 15, 126, "The %1$s scheduler is in use\n\n", type);
    std::free(type);
}

// Names the same machine: as typed, or in canonical form.
bool same_machine(const std::string& a, const std::string& b)
{
    // The plain comparison comes first and spares two adjustHostName calls when the names are
    // already equal.
    return a == b || adjustHostName(a.c_str()) == adjustHostName(b.c_str());
}

// Prints the totals, the central manager, the cluster name and then the machine lists. The totals
// add up the arch rows, which are built from received records: rows of 4, 2 and 1 machines give a
// total of 7, however many the machine list names.
void DisplaySummary(const std::vector<MACH_STATUS_SUMMARY>& sum, const std::vector<ARCH_OPSYS_SUMMARY>& arch,
                    const std::vector<std::string>& notListed, const std::string& clusterName, Element* cluster)
{
    int machines = 0, jobs = 0, running = 0;
    for (const ARCH_OPSYS_SUMMARY& e : arch) {
        if (e.name == "Unknown Arch" && e.machines == 0) continue;
        dprintfx(0x83, 0, 15, 231, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", e.name.c_str(),
                 e.machines, e.jobs, e.running);
        machines += e.machines;
        jobs += e.jobs;
        running += e.running;
    }
    dprintfx(0x83, 0, 15, 232, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", machines,
             jobs, running);
    NewLine();
    // The two names are compared exactly. They differ when the manager that answered is not the
    // first one configured, and the scheduler type is then not printed.
    if (activeCM != CentralManager) {
        dprintfx(0x83, 0, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n", CentralManager.c_str());
        dprintfx(0x83, 0, 33, 105, "Alternate Central Manager is serving from %s\n", activeCM.c_str());
        NewLine();
    } else {
        dprintfx(0x83, 0, 15, 77, "The Central Manager is defined on %1$s\n\n", activeCM.c_str());
        ProcessClusterSchedulerTypeInfo(cluster);
    }
    if (negotiatorIntervalDisabled) print_listing_line("Negotiator interval has been disabled.");
    if (!clusterName.empty()) {
        dprintfx(0x83, 0, 15, 150, "Cluster name is %1$s\n", clusterName.c_str());
        NewLine();
    }
    if (hexaspan_supported(cluster)) {
        // The cast needs no null check here, because hexaspan_supported has just proved that the
        // object is a KwCluster.
        if (dynamic_cast<KwCluster*>(cluster)->qxActive())
            dprintfx(0x83, 0, 15, 180, "Hexaspan is present\n");
        else
            dprintfx(0x83, 0, 15, 181, "Hexaspan is absent\n");
    }
    std::vector<std::string> submitOnly, absent;
    for (const MACH_STATUS_SUMMARY& e : sum) {
        // A submit-only machine is listed as such whether or not it sent a record, so it cannot
        // appear as absent too. The active central manager is not called absent either, even
        // without a machine record, since it is the one that answered.
        if (e.submitOnly) submitOnly.push_back(e.name);
        else if (!e.present && !same_machine(e.name, activeCM)) absent.push_back(e.name);
    }
    if (!submitOnly.empty()) {
        if (submitOnly.size() == 1)
            dprintfx(0x83, 0, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            dprintfx(0x83, 0, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (const std::string& n : submitOnly) print_listing_line(n.c_str());
        NewLine();
    }
    if (!absent.empty()) {
        if (absent.size() == 1)
            dprintfx(0x83, 0, 15, 80, "The following machine is absent\n");
        else
            dprintfx(0x83, 0, 15, 81, "The following %1$d machines are marked absent\n", static_cast<int>(absent.size()));
        for (const std::string& n : absent) print_listing_line(n.c_str());
        NewLine();
    } else {
        // Also printed when the machine list is empty, because then nothing can be absent from it.
        dprintfx(0x83, 0, 15, 2, "All machines on the machine_list are present.\n");
    }
    // Without a machine list every machine belongs to the cluster: none is
    // reported as missing from it.
    if (!notListed.empty() && !sum.empty()) {
        NewLine();
        if (notListed.size() == 1)
            dprintfx(0x83, 0, 15, 83, "The following machine is present, but not on the machine_list.\n");
        else
            dprintfx(0x83, 0, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                     static_cast<int>(notListed.size()));
        for (const std::string& n : notListed) print_listing_line(n.c_str());
    }
}

}  // namespace

// One cluster's listing (this one's, or the -X cluster's that
// KW_CLUSTER_LIST names): 0, with rc set to 1 on a failure; stop set when
// the remaining clusters are not shown.
int show_cluster(CmdFrame& f, ApiProcess* api, const std::string& current, int mode, int* categories, int categoryCount,
                 int machineLine, int clusterInfo, int floating, int& rc, int& stop)
{
    // The cluster object of the central manager.
    clusterQuery = kw_query(KW_QUERY_CLUSTER);
    if (!clusterQuery) InternalErrors();
    if (kw_set_request(clusterQuery, QueryParms::QUERY_ALL, nullptr, 0) != 0) InternalErrors();
    int count = 0, err = 0;
    // Output is turned off for the length of the library call, so that the messages below are the
    // ones the user sees. It has to be turned on again before any of them is printed.
    f.toNull();
    Element* cluster = kw_get_objs(clusterQuery, KW_CM, nullptr, &count, &err);
    f.toStdout();
    if (!cluster) {
        // The cause is narrowed down in order: missing authorisation first, then a remote cluster,
        // named by its cluster name, then the local manager, named by its host.
        if (err == KWQ_NOT_AUTHORISED)
            dprintfx(0x83, 0, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName, MyName);
        else if (cluster_is_remote)
            dprintfx(0x83, 0, 15, 154,
                     "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                     MyName, "Vorax_negotiator", current.c_str());
        else
            dprintfx(0x83, 0, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Vorax_negotiator", api->centralManager().c_str());
        kw_error(nullptr, 1);
        // No objects came back, so just the query is released; the other paths free its objects
        // first.
        kw_deallocate(clusterQuery);
        clusterQuery = nullptr;
        // stop stays 0, so under -X the remaining clusters are still shown, although the command
        // ends with status 1.
        rc = 1;
        return 0;
    }
    // A cluster query has to give exactly one cluster object; the code below works on that single
    // record.
    if (count != 1) {
        dprintfx(0x83, 0, 15, 109,
                 "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                 "manager.\n",
                 MyName);
        kw_error(nullptr, 1);
        kw_free_objs(clusterQuery);
        kw_deallocate(clusterQuery);
        clusterQuery = nullptr;
        rc = 1;
        // Unlike a cluster that cannot be reached, an answer with the wrong number of objects ends
        // the whole run.
        stop = 1;
        return 0;
    }
    // The negotiator interval and the central managers are the cluster
    // record's (an older central manager sends none: this command's own
    // configuration's then).
    KwCluster* theCluster = dynamic_cast<KwCluster*>(cluster);
    // The record's interval counts just when it is not negative and the record also names central
    // managers. An interval of 0 sent with managers disables the negotiator line, while -1 falls
    // back to the configuration, with 60 as the default.
    int interval = theCluster && theCluster->negotiatorInterval >= 0 && theCluster->centralManagers.size() > 0
                       ? theCluster->negotiatorInterval
                       : ConfigStore::instance().get_int("NEGOTIATOR_INTERVAL", 60);
    negotiatorIntervalDisabled = interval <= 0;
    // CentralManager becomes the first manager in the record and activeCM the one serving;
    // DisplaySummary compares the two. The local session's manager is a substitute for this
    // cluster alone, as it says nothing about a remote one.
    if (theCluster && !theCluster->cmName.empty()) {
        if (theCluster->centralManagers.size() > 0) CentralManager = theCluster->centralManagers[0].chars();
        activeCM = theCluster->cmName.chars();
    } else if (!api->centralManager().empty() && !cluster_is_remote) {
        activeCM = api->centralManager();
    }
    // The cluster information overrides every listing.
    if (clusterInfo) {
        // The three branches from here on each print their own listing, release the query and
        // return, so the machine query further down is not sent for them.
        if (ProcessClusterInfo(hosts, theCluster, &f) != 0) rc = 1;
        kw_free_objs(clusterQuery);
        kw_deallocate(clusterQuery);
        clusterQuery = nullptr;
        return 0;
    }
    if (floating) {
        // The conflict table has no entry for -F with hosts, so the check is made here, on the
        // finished list. It therefore covers names given with -h as well as bare ones.
        if (hosts) {
            dprintfx(0x83, 0, 15, 108, "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n",
                     MyName);
            usage(1);
        }
        if (ProcessClusterResourceInfo(theCluster) != 0) rc = 1;
        kw_free_objs(clusterQuery);
        kw_deallocate(clusterQuery);
        clusterQuery = nullptr;
        return 0;
    }
    if (machineLine) {
        // Support is tested before activity, and a null record counts as unsupported. Both
        // messages leave rc as it is; just a failing listing sets it to 1.
        if (!theCluster || !theCluster->qxSupported()) {
            dprintfx(0x83, 0, 15, 155, "%1$s: 2512-305 Support for Hexaspan is not enabled.\n", MyName);
        } else if (!theCluster->qxActive()) {
            dprintfx(0x83, 0, 15, 156, "%1$s: 2512-306 The Hexaspan system is not active.\n", MyName);
        } else {
            KwQueryHexaspanOne query;
            // Passes on the list and flags that main took from -b, -B or -P; with -l the long form
            // is asked for.
            if (ProcessHexaspanOneResourceInfo(&query, qxList, qxFlags, mode == 'l', &f) != 0) rc = 1;
        }
        kw_free_objs(clusterQuery);
        kw_deallocate(clusterQuery);
        clusterQuery = nullptr;
        return 0;
    }
    // The summary is shown for the whole cluster only, after the standard
    // table and -f.
    bool summary = !hosts && (mode == 0 || mode == 'f');
    // The list is shared by all clusters of one run, so the names of the previous cluster must go
    // before the next one's are read.
    schedule_by_resources_list.clear();
    // Read before the machine loop, so that the list is complete when the first record is
    // converted.
    if (mode == 'l' || mode == 'a' || mode == 'R') GetScheduleByResourcesList(theCluster);
    std::vector<MACH_STATUS_SUMMARY> sum;
    std::vector<ARCH_OPSYS_SUMMARY> arch;
    std::vector<std::string> notListed;
    // The entries must exist before the machine loop, which marks them present one record at a
    // time.
    if (summary) sum = CreateMachStatusSummary(theCluster);

    KwQueryMachines query;
    // Without a host list all machines are asked for. A negative result alone is treated as a
    // failure of the request.
    if (int set = query.setRequest(hosts ? QueryParms::QUERY_HOST : QueryParms::QUERY_ALL, hosts); set < 0) {
        if (Cmd_Debug) dprintfx(3, 0, "KwQueryMachines::setRequest() failed. error code = %d\n", set);
        InternalErrors();
    }
    count = 0;
    err = 0;
    f.toNull();
    Element* first = query.getObjs(KW_CM, nullptr, &count, &err);
    f.toStdout();
    // No object can mean a failure or just that nothing matched. The last branch takes the second
    // case, prints a plain notice and leaves rc alone.
    if (!first) {
        if (err == KWQ_NOT_AUTHORISED) {
            dprintfx(0x83, 0, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName, MyName);
            rc = 1;
        } else if (err < 0 && err != KWQ_NOTHING_MATCHED) {
            dprintfx(0x83, 0, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Vorax_negotiator", activeCM.c_str());
            kw_error(nullptr, 1);
            rc = 1;
        } else {
            dprintfx(0x83, 0, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        }
    } else {
        std::vector<MACH_STATUS_SHORT> recs;
        const string clusterName(current.c_str());
        // One long record serves all machines in turn, whereas the adapter record is made anew for
        // each machine.
        MACH_STATUS_LONG lrec;
        // The long and adapter listings print each machine as it arrives and go on to the next
        // one. The other modes collect the records first, because sorting, column widths and
        // footnotes depend on all of them.
        for (Element* e = first; e; e = query.nextObj())
            if (KwMachine* m = dynamic_cast<KwMachine*>(e)) {
                if (mode == 'l') {
                    DisplayLongFormat(nullptr);
                    CreateMachStatusLong(*m, lrec, clusterName, theCluster);
                    DisplayLongFormat(&lrec);
                    continue;
                }
                if (mode == 'a') {
                    ADAPTER_STATUS_LONG a;
                    CreateAdapterStatusLong(*m, a);
                    DisplayAdapterLongFormat(nullptr);
                    DisplayAdapterLongFormat(&a);
                    continue;
                }
                // The record is added empty and filled in place, which saves a copy. The reference
                // from back() is good until the next push_back, so it must not be kept beyond this
                // round.
                recs.push_back(MACH_STATUS_SHORT());
                CreateMachStatusShort(*m, recs.back(), clusterName);
                // Both steps work on the record just filled: the first compares it with the
                // machine list, the second counts it under its platform.
                if (summary) {
                    UpdateMachStatusSummary(recs.back(), sum, notListed);
                    if (AppendToArchOpsysSummary(recs.back(), arch) != 0) {
                        if (Cmd_Debug) dprintfx(3, 0, "Error encountered in creating kwstatus summary table. Exiting\n");
                        InternalErrors();
                    }
                }
            }
        // Records that Name_Comp finds equal stay in the order in which they were received. The
        // test must be "less than 0", because a comparison that is true for equal names breaks the
        // ordering std::stable_sort requires.
        std::stable_sort(recs.begin(), recs.end(), [](const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b) {
            return Name_Comp(&a, &b) < 0;
        });
        if (mode == 0) {
            DisplayShortFormat(recs);
        } else if (mode == 'f') {
            // The order matters: flags from the data, widths from the flags, measuring under -W,
            // then header and rows. The explicit init sets the columns up afresh for each cluster
            // under -X, where DisplayUser_F_Format alone would keep those of the one before.
            Set_F_FORMAT_Flags(recs.data(), static_cast<int>(recs.size()));
            init_user_format_columns();
            if (W_option)
                for (const MACH_STATUS_SHORT& r : recs) DisplayUser_F_Format(8, categories, categoryCount, &r);
            DisplayUser_F_Format(1, categories, categoryCount, nullptr);
            for (const MACH_STATUS_SHORT& r : recs) DisplayUser_F_Format(4, categories, categoryCount, &r);
        } else if (mode == 'r') {
            // Raw lines need no header or measuring, so the records go out directly in sorted
            // order.
            for (const MACH_STATUS_SHORT& r : recs) DisplayUser_R_Format(categories, categoryCount, &r);
        } else if (mode == 'R') {
            DisplayResourceTable(recs);
        } else if (mode == 'M') {
            DisplayMCMTable(recs);
        }
        // Reached when at least one object came back; without any, the notice above stands in for
        // both table and summary.
        if (summary) {
            NewLine();
            DisplaySummary(sum, arch, notListed, current, cluster);
        }
    }
    // The objects are freed before the query that holds them. The summary above still uses
    // cluster, so this cannot move up.
    kw_free_objs(clusterQuery);
    kw_deallocate(clusterQuery);
    clusterQuery = nullptr;
    return 0;
}

// Works in four steps: a quick scan for -?, -H and -v, the start of the library and its
// configuration, the options, and one show_cluster call for each cluster. Failures met in
// show_cluster are gathered in rc, which becomes the exit status.
int main(int argc, char** argv)
{
    CmdFrame f("kwstatus");
    frame = &f;
    f.checkArguments(argc, argv);
    // These three are answered before the library starts, so they work without any configuration.
    // None of the cases falls into the next, since usage, extended_usage and f.end finish the
    // command.
    switch (cmd_first_scan(argc, argv)) {
    case '?': usage(0);
    case 'H': extended_usage();
    case 'v':
        f.printVersion();
        f.end(0);
    default: break;
    }
    // Whatever is printed while the library starts goes to the error stream and stays out of the
    // listing.
    f.toStderr();
    ApiProcess* api = ApiProcess::create(1);
    f.toStdout();
    if (api->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }
    std::vector<std::string> cms = ConfigStore::instance().get_list("CENTRAL_MANAGER_LIST");
    if (cms.empty()) {
        dprintfx(0x83, 0, 15, 86, "%1$s: 2512-294 The central manager is not defined in the Vorlane administration file.\n",
                 MyName);
        f.end(1);
    }
    // Both names start equal, so the summary speaks of an alternate manager just when a later
    // answer changes one of them.
    CentralManager = cms[0];
    activeCM = CentralManager;

    std::string seen;
    SimpleVector<string> clusters;   // -X, in order
    int categories[CMD_MAX_CATEGORIES] = {0};
    int categoryCount = 0;
    // mode holds the letter of the listing asked for, 0 being the standard table. Where two
    // listings are allowed together, as -l and -a are, the last one read wins. plain is set once a
    // bare host list has been taken.
    int plain = 0, mode = 0, machineLine = 0, clusterInfo = 0, floating = 0;
    KwGetOpt opt(argc, argv, "DlaRMFr!%f!%h^X^CbB^P^W");
    char c = 0;
    while (opt.next(&c) != -1) {
        // Bare host names arrive as '@' and are checked as -h. The check runs before the letter
        // joins seen, so an option is compared just with those in front of it.
        flagIncompatibility(c == '@' ? 'h' : c, seen);
        switch (c) {
        case '@':
            // After -h, a bare list is passed over and the hosts from -h stay. A second bare list
            // is a usage error, and the first one falls through to be read like -h.
            if (seen.find('h') != std::string::npos && !plain) break;
            if (plain) usage(1);
            plain = 1;
            /* fall through */
        case 'h': {
            char** words = opt.list();
            if (opt.allocFailed()) OutOfMemory();
            // GetHosts gets the address of cur and may move it, so words keeps the start of the
            // list for the second pass and for freelist.
            char** cur = words;
            // Freeing the earlier list lets a repeated -h replace the hosts instead of adding to
            // them.
            free_list(hosts);
            hosts = words ? GetHosts(&cur, 1) : nullptr;
            // The names as typed too: another cluster's (-X) go so.
            cur = words;
            free_list(typedHosts);
            typedHosts = words ? GetHosts(&cur, 0) : nullptr;
            KwGetOpt::freelist(&words);
            break;
        }
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'X': {
            char** words = opt.list();
            int ok = GetRemoteClusters(words, clusters);
            KwGetOpt::freelist(&words);
            // A zero result ends the command here with status 0; the word list has already been
            // released.
            if (!ok) f.end(0);
            break;
        }
        case 'B':
        case 'P': {
            // The base partitions or partitions named, or "all".
            char** words = opt.list();
            if (opt.allocFailed()) OutOfMemory();
            // A missing list and an empty one are treated alike: both options need at least one
            // name, or "all".
            if (!words || !words[0]) {
                KwGetOpt::freelist(&words);
                if (c == 'B')
                    dprintfx(0x83, 0, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                             MyName, "base partition list", "A base partition list", "-B");
                else
                    dprintfx(0x83, 0, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                             MyName, "partition list", "A partition list", "-P");
                usage(1);
            }
            // A repeated option replaces the earlier list. Ownership of words passes to qxList, so
            // it is not freed in this case but at the end of main.
            KwGetOpt::freelist(&qxList);
            qxList = words;
            qxFlags = c == 'B' ? QueryParms::QUERY_QX_BASE_PARTITION : QueryParms::QUERY_QX_PARTITION;
            machineLine = 1;
            break;
        }
        case 'b':
            // -b names no partitions, so qxList stays null. The conflict table keeps it apart from
            // -B and -P, so no earlier flags are overwritten.
            qxFlags = QueryParms::QUERY_ALL;
            machineLine = 1;
            break;
        case 'C': clusterInfo = 1; break;
        case 'F': floating = 1; break;
        case 'f':
        case 'r': {
            mode = c;
            char** words = opt.list();
            if (opt.allocFailed()) OutOfMemory();
            char** cur = words;
            // A non-zero result is a usage error even when some categories were accepted. The
            // message below is for the case where none was, and in the other case this code prints
            // the usage text alone.
            if (GetUserFormatList(&cur, categories, &categoryCount) != 0 || categoryCount == 0) {
                if (categoryCount == 0)
                    dprintfx(0x83, 0, 15, 88,
                             "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                             MyName);
                KwGetOpt::freelist(&words);
                usage(1);
            }
            KwGetOpt::freelist(&words);
            break;
        }
        case 'l': case 'a': case 'R': case 'M':
            mode = c;
            break;
        default: usage(1);
        }
        // A bare host list leaves no letter behind, which is how the '@' case can tell an earlier
        // -h from it.
        if (c != '@') seen += c;
    }

    // Another cluster gets the names as typed, because this cluster's configuration need not know
    // them. The list changes owner here, and the null keeps the free below from releasing what
    // hosts now holds.
    if (clusters.size() > 0) {
        free_list(hosts);
        hosts = typedHosts;
        typedHosts = nullptr;
    }
    free_list(typedHosts);
    typedHosts = nullptr;
    int rc = 0;
    int remoteRun = clusters.size() > 0;
    // Without -X the loop runs once, for this cluster.
    for (int i = 0; i < (remoteRun ? clusters.size() : 1); i++) {
        // The library sends every query to the cluster KW_CLUSTER_LIST names.
        static std::string env;
        // The text is rebuilt for each round. Without -X the value stays empty, so no cluster is
        // named to the library.
        env = "KW_CLUSTER_LIST=";
        cluster_is_remote = 0;
        std::string current = localClusterName().chars();
        if (remoteRun) {
            current = clusters[i].chars();
            env += current;
            // This cluster may itself be named under -X; it then keeps its own machine list and
            // the messages for a local manager.
            cluster_is_remote = !isThisMyLocalCluster(clusters[i]);
            dprintfx(0x83, 0, 1, 135, "=================== Cluster %1$s ====================================\n\n",
                     current.c_str());
        }
        // putenv keeps the pointer and does not copy the text, so env is static and outlives the
        // loop. The call is repeated each round because assigning to the string may move its
        // buffer and leave the environment with the old address.
        putenv(const_cast<char*>(env.c_str()));
        int stop = 0;
        // rc is handed in by reference and just ever raised to 1, so one failing cluster decides
        // the exit status even when later ones succeed. stop starts at 0 for each cluster.
        if (show_cluster(f, api, current, mode, categories, categoryCount, machineLine, clusterInfo, floating, rc, stop) ||
            stop)
            break;
    }
    // Freed after the loop, because each cluster's queries use the same host and partition lists.
    free_list(hosts);
    KwGetOpt::freelist(&qxList);
    f.end(rc);
}
