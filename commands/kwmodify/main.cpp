// kwmodify: changes one attribute of one waiting or running job step
// through the central manager, which checks the change against the step
// and the requester and answers with its reasons when it refuses.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_modify_api.h"
#include "kwapi/client/kw_query_api.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"
#include "scan/modify_scan.h"

// The cluster a request goes to; the library reads it by name.
string clusterName;

namespace {

CmdFrame* frame = nullptr;

// The usage line: its fragments, then a plain newline.
const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"}, {1, 47, " |"}, {1, 42, " ["}, {1, 65, " -q"}, {1, 43, " ]"}, {1, 42, " ["},
    {38, 30, " -X cluster_name"}, {1, 43, " ]"}, {1, 44, " {"}, {38, 14, " -c consumable_cpus"}, {1, 47, " |"},
    {38, 15, " -m consumable_real_memory"}, {1, 47, " |"}, {38, 20, " -W wclimit_add_min"}, {1, 47, " |"},
    {38, 21, " -C job_class"}, {1, 47, " |"}, {38, 22, " -a account_no"}, {1, 47, " |"},
    {38, 28, " -s q_sysprio"}, {1, 47, " |"}, {38, 26, " -p {preempt|nopreempt}"}, {1, 47, " |"},
    {38, 32, " -k keyword=value"}, {1, 45, " }"}, {1, 69, " jobstep"}, {1, 45, " }"},
    {0, 0, nullptr, "\n"},
};

[[noreturn]] void usage(int rc)
{
    print_fragments(kUsage);
    frame->end(rc);
}

// The extended help after the usage and the standard options: each entry
// after what stands before it; each option's heading is followed by its
// paragraph, which ends with the blank line before the next heading.
const CmdFragment kHelp[] = {
    {1, 66, " -q  Specifies quiet mode: print no messages other than error messages.", "\n\n"},
    {38, 30, " -X cluster_name", "\n\n"},
    {38, 31, "     Indicates that the job step specified by jobstep should be modified\n     in the remote cluster "
             "specified by cluster_name.\n\n", "\n\n"},
    {38, 14, " -c consumable_cpus"},
    {38, 17, "     Specifies the consumable cpu value.\n\n\t        Allows the CPU resource requirement to be reset to "
             "the specified value.\n\t        This value can be any integer equal or greater than zero (0) and "
             "should\n\t        follow the rules for the resources keyword in the job command file.\n\n", "\n\n"},
    {38, 15, " -m consumable_real_memory"},
    {38, 18, "     Specifies the consumable real memory value.\n\n\t        Allows the real memory requirement to be "
             "reset to the specified value.\n\t        No units should be specified, as megabytes (MB) is "
             "assumed.\n\t        This value can be any integer greater than zero (0) and should\n\t        follow "
             "the rules for the resources keyword in the job command file.\n\n", "\n\n"},
    {38, 20, " -W wclimit_add_min"},
    {38, 23, "     Specifies the additional time in minutes to add to the wall clock limits.\n\n\t        Both the "
             "hard and soft limits will be increased by the specified value.\n\t        This value can be any "
             "integer greater than 0.\n\n\t        The increase will only be effective if a limit is originally "
             "set and\n\t        not already exceeded. Please avoid making this modification right before\n\t     "
             "   a limit is going to expire. Due to the inter-daemon communication delays,\n\t        a last minute "
             "modification may not succeed, even when it appears to be successful.\n\n", "\n\n"},
    {38, 21, " -C job_class"},
    {38, 24, "     Specifies the job class name.\n\n\t        Allows the job class name to be reset to the specified "
             "value.\n\n", "\n\n"},
    {38, 22, " -a account_no"},
    {38, 25, "     Specifies the account number.\n\n\t        Allows the account number to be reset to the specified "
             "value.\n\n", "\n\n"},
    {38, 28, " -s q_sysprio"},
    {38, 29, "     For Backfill scheduling only, specifies the system priority.\n\nAllows the system priority of the "
             "step to be modified.\n\n", "\n\n"},
    {38, 26, " -p preempt|nopreempt"},
    {38, 27, "     For Backfill scheduling only, specifies if the job step is preemptable.\n\nAllows the job step to "
             "be marked as preemptable or non preemptable.\n\n", "\n\n"},
    {38, 32, " -k keyword=value .."},
    {38, 33, "     Allows an arbitrary JCF keyword to be changed.\n\n     Valid values for 'keyword' are:\n          "
             "account_no\n          qx_connection\n          qx_partition\n          qx_rotate\n          "
             "qx_shape\n          qx_size\n          qx_requirements\n          class\n          cluster_option\n   "
             "       consumableCpus\n          consumableMemory\n          node_resources\n          preemptable\n "
             "         resources\n          sysprio\n          wallclock\n          dstg_resources\n", "\n\n"},
    {38, 19, " jobstep\n\nIs the name of a job step to be modified using the form host.jobid.stepid\nhost   : the name "
             "of machine to which the job was submitted.\nThe default is the local machine.\njobid  : the job ID "
             "assigned to the job when it was submitted\nusing the kwsubmit command. jobid is required.\nstepid : "
             "the step ID assigned to the job when it was submitted\nusing the kwsubmit command. stepid is "
             "required.\n"},
};

[[noreturn]] void help()
{
    print_fragments(kUsage);
    print_help_options();
    print_fragments(kHelp);
    frame->end(0);
}

[[noreturn]] void not_sent()
{
    dprintfx(0x83, 0, 1, 74, "%1$s: request has not been sent to Vorlane.\n", MyName);
    frame->end(1);
}

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwmodify");
    frame = &f;
    f.checkArguments(argc, argv);
    ModifyScan scan;
    // "-?" is looked at before the configuration is read.
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "-?", 2) == 0)
            usage(0);
    f.toNull();
    ApiProcess* process = ApiProcess::create(1);
    f.toStdout();
    if (process == nullptr || process->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }

    switch (modify_scan(argc, argv, scan)) {
    case MODIFY_SCAN_OK: break;
    case MODIFY_SCAN_HELP: usage(0);
    case MODIFY_SCAN_EXTENDED_HELP: help();
    case MODIFY_SCAN_VERSION:
        f.printVersion();
        f.end(0);
    case MODIFY_SCAN_INCOMPATIBLE:
        dprintfx(0x83, 0, 1, 31,
                 "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n", MyName,
                 scan.option, "-x, -c, -m, -W, -C, -a, -s, -p");
        usage(1);
    case MODIFY_SCAN_INVALID:
        dprintfx(0x83, 0, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
                 MyName, scan.word.c_str(), scan.name.c_str());
        not_sent();
    case MODIFY_SCAN_NOT_ASSIGNMENT:
        dprintfx(0x83, 0, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, scan.word.c_str());
        usage(1);
    case MODIFY_SCAN_UNKNOWN_KEYWORD:
        dprintfx(0x83, 0, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, scan.word.c_str());
        not_sent();
    case MODIFY_SCAN_RESERVED:
        dprintfx(0x83, 0, 1, 136, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 MyName, scan.word.c_str());
        usage(1);
    case MODIFY_SCAN_USAGE:
    default: usage(1);
    }

    // "-X": the clusters in the order given; "all" is this cluster and the
    // other members of its multicluster, each once.
    SimpleVector<string> clusters;
    if (!scan.clusters.empty()) {
        KwCluster* local = f.apiProcess(1) ? KwConfig::this_cluster : nullptr;
        KwMCluster* mc = local && local->multiclusterIndicator ? local->getMCluster() : nullptr;
        if (mc == nullptr) {
            dprintfx(0x83, 0, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            f.end(1);
        }
        mc->rel_ref(nullptr);
        for (const std::string& name : scan.clusters) {
            if (name == "all") {
                char* words[] = {const_cast<char*>("all"), nullptr};
                char** cursor = words;
                GetClusters(&cursor, local, clusters);
            } else if (!clusters.find(string(name.c_str()), nullptr)) {
                clusters.insert(string(name.c_str()));
            }
        }
    }
    KW_modify_entry entry = scan.entry();
    KW_modify_entry* entries[] = {&entry, nullptr};
    char* steps[] = {const_cast<char*>(scan.step.c_str()), nullptr};
    // No -X: one request to this cluster; otherwise one to each named
    // cluster, KW_CLUSTER_LIST naming it for that call only.
    const int sends = clusters.size() > 0 ? clusters.size() : 1;
    for (int i = 0; i < sends; i++) {
        static std::string road;
        if (clusters.size() > 0) {
            road = std::string("KW_CLUSTER_LIST=") + clusters[i].chars();
            putenv(const_cast<char*>(road.c_str()));
        }
        KwError* err = nullptr;
        f.toNull();
        int rc = kw_modify(KW_MODIFY_INTERFACE_VERSION, &err, entries, steps);
        f.toStdout();
        if (clusters.size() > 0) {
            static char cleared[] = "KW_CLUSTER_LIST=";
            putenv(cleared);
            // What the road to the other cluster brought back.
            kw_error(nullptr, 1);
        }
        // A refused change was sent all the same: the reasons follow.
        const bool sent = rc == KW_MODIFY_SENT || rc == KW_MODIFY_REFUSED;
        if (sent && (rc == KW_MODIFY_REFUSED || !scan.quiet))
            dprintfx(0x83, 0, 1, 73, "%1$s: request has been sent to Vorlane.\n", MyName);
        if (err != nullptr) {
            kw_error(err, 1);
            delete err;
        }
        if (!sent)
            not_sent();
    }
    f.end(0);
}
