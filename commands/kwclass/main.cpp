// kwclass: the job classes of the cluster as the central manager counts
// them, in a short table or a long listing, with the notes that name the
// classes whose slot figures a limit holds down.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_class_info.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/config/config_store.h"
#include "listing/class_listing.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"

namespace {

CmdFrame* frame = nullptr;
char** Selected_Classes = nullptr;
int Verbose = 0;
KwQuery* queryObject = nullptr;

const char* const kUsage =
    "%1$s: Usage: kwclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";

// 1 once a cluster of -X could not be asked.
int exit_code = 0;

[[noreturn]] void finish(int rc)
{
    if (queryObject) {
        kw_free_objs(queryObject);
        kw_deallocate(queryObject);
        queryObject = nullptr;
    }
    free_list(Selected_Classes);
    Selected_Classes = nullptr;
    frame->end(rc);
}

[[noreturn]] void usage(int rc)
{
    dprintfx(0x83, 0, 7, 1, kUsage, MyName);
    finish(rc);
}

[[noreturn]] void extended_usage()
{
    dprintfx(0x83, 0, 7, 2,
             "%1$s: Usage: kwclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n\n"
             "\t        Options:\n\n"
             "\t        -?  Provides a short usage message.\n\n"
             "\t        -H  Provides extended help information.\n\n"
             "\t        -v  Outputs the name of the command, release number, service level,\n"
             "\t        service level date, and operating system used to build the command.\n\n"
             "\t        -W  Specifies that the width of columns in tabular output will be\n"
             "\t        increased to fit widest entry.\n\n"
             "\t        -l  Specifies that a long listing be generated for each class for\n"
             "\t        which status is requested. If -l is not specified, then the standard\n"
             "\t        listing is generated.\n\n"
             "\t        -X  {cluster_list | all}\n\n"
             "\t        List of clusters (or all) where kwclass is to be executed.\n\n"
             "\t        -c  classlist | classlist\n\n"
             "\t        Is a blank-delimited list of classes for which you are requesting\n"
             "\t        status. If no classlist is specified, all classes are queried.\n\n"
             "\t        The -c classlist flag is used to distinguish a classlist when\n"
             "\t        specified in combination with the -X flag.\n\n",
             MyName);
    finish(0);
}

char** read_list(KwGetOpt& opt)
{
    char** words = opt.list();
    if (opt.allocFailed()) OutOfMemory();
    char** cursor = words;
    char** l = words ? GetStrings(&cursor) : nullptr;
    if (words && !l) finish(1);
    KwGetOpt::freelist(&words);
    return l;
}

void DisplayClassInformation()
{
    int obj_count = 0, err_code = 0;
    frame->toNull();
    Element* first = kw_get_objs(queryObject, KW_CM, nullptr, &obj_count, &err_code);
    frame->toStdout();
    if (!first) {
        if (err_code == KWQ_NOT_AUTHORISED) {
            dprintfx(0x83, 0, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName,
                     MyName);
            finish(1);
        }
        const char* list = std::getenv("KW_CLUSTER_LIST");
        int remote = list && *list;
        // The central manager answered with no class: nothing to show.
        if (err_code == KWQ_NOTHING_MATCHED) {
            if (remote) return;
            finish(0);
        }
        kw_error(nullptr, 1);
        if (remote) {
            dprintfx(1, 0, "%1$s: Failed to connect to Vorlane in %2$s.\n", "kwclass", list);
            exit_code = 1;
            return;
        }
        dprintfx(0x83, 0, 1, 33, "%1$s: 2512-041 Failed to connect to Vorlane.\n", MyName);
        finish(1);
    }
    if (obj_count < 1) {
        if (std::getenv("KW_CLUSTER_LIST") && *std::getenv("KW_CLUSTER_LIST")) return;
        finish(0);
    }
    ConstraintLists constrained;
    std::vector<CLASS_STD_RECORD> rows;
    int scaleAcross = ConfigStore::instance().get_bool("SCALE_ACROSS_ENABLED", 0);
    for (Element* a_class = first; a_class; a_class = kw_next_obj(queryObject)) {
        char* name = nullptr;
        int flags = 0;
        if (kw_get_data(a_class, KWC_CLASS_NAME, &name) != 0 || !name) continue;
        kw_get_data(a_class, KWC_CLASS_CONSTRAINTS, &flags);
        constrained.add(name, flags);
        if (Verbose) {
            PrintClassLong(a_class, scaleAcross);
            free(name);
            continue;
        }
        CLASS_STD_RECORD r;
        r.name = name;
        free(name);
        kw_get_data(a_class, KWC_CLASS_JOB_CPU_HARD, &r.jobCpuLimit);
        kw_get_data(a_class, KWC_CLASS_CPU_HARD, &r.cpuLimit);
        kw_get_data(a_class, KWC_CLASS_FREE_SLOTS, &r.freeSlots);
        kw_get_data(a_class, KWC_CLASS_MAX_SLOTS, &r.maxSlots);
        char* comment = nullptr;
        if (kw_get_data(a_class, KWC_CLASS_COMMENT, &comment) == 0 && comment) {
            r.comment = comment;
            free(comment);
        }
        rows.push_back(r);
    }
    if (!rows.empty()) DisplayShortTable(rows);
    if (Selected_Classes) DisplayConstrainedClassListInfo(constrained, Selected_Classes);
    else DisplayConstrainedGlobalInfo(constrained);
}

}  // namespace

// Read by nothing: -D only sets it.
int Cmd_Debug = 0;

int main(int argc, char** argv)
{
    CmdFrame f("kwclass");
    frame = &f;
    f.checkArguments(argc, argv);
    switch (cmd_first_scan(argc, argv)) {
    case '?': usage(0);
    case 'H': extended_usage();
    case 'v':
        f.printVersion();
        f.end(0);
    default: break;
    }

    KwGetOpt opt(argc, argv, "?HvlDc^X^W");
    int bare = 0, byOption = 0, remote = 0;
    SimpleVector<string> clusters(0, 5);
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case 'l': Verbose = 1; break;
        case 'W': W_option = 1; break;
        case 'D': Cmd_Debug = 1; break;
        case 'c':
            free_list(Selected_Classes);
            Selected_Classes = read_list(opt);
            byOption = 1;
            break;
        case '@': {
            // One bare class list is taken, and only when -c gave none.
            if (bare++) usage(1);
            char** l = read_list(opt);
            if (byOption) free_list(l);
            else Selected_Classes = l;
            break;
        }
        case 'X': {
            char** words = opt.list();
            char** cursor = words;
            f.toNull();
            ApiProcess* early = ApiProcess::create(1);
            f.toStdout();
            if (early->startupStatus() < 0)
                dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
            GetClusters(&cursor, KwConfig::this_cluster, clusters);
            KwGetOpt::freelist(&words);
            remote = 1;
            break;
        }
        default: usage(1);
        }
    }

    f.toNull();
    ApiProcess* api = ApiProcess::create(1);
    f.toStdout();
    if (api->startupStatus() < 0 && !remote)
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
    std::string ownName;
    if (remote) {
        KwMCluster* mc = KwConfig::this_cluster ? KwConfig::this_cluster->getMCluster() : nullptr;
        if (!mc) {
            dprintfx(0x83, 0, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            finish(0);
        }
        ownName = mc->name.chars();
        mc->rel_ref(nullptr);
    }

    int rounds = remote && clusters.size() > 0 ? clusters.size() : 1;
    for (int i = 0; i < rounds; i++) {
        // The library sends every query to the cluster KW_CLUSTER_LIST names.
        static std::string env;
        env = "KW_CLUSTER_LIST=";
        if (remote) {
            std::string name = clusters.size() > 0 ? clusters[i].chars() : ownName;
            if (clusters.size() > 0) env += name;
            if (i > 0) dprintfx(3, 0, "\n\n");
            dprintfx(0x83, 0, 1, 135, "=================== Cluster %1$s ====================================\n\n",
                     name.c_str());
        }
        putenv(const_cast<char*>(env.c_str()));
        queryObject = kw_query(KW_QUERY_CLASSES);
        if (!queryObject) {
            dprintfx(0x83, 0, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
            finish(1);
        }
        int rc = Selected_Classes ? kw_set_request(queryObject, QueryParms::QUERY_CLASS, Selected_Classes, 0)
                                  : kw_set_request(queryObject, QueryParms::QUERY_ALL, nullptr, 0);
        if (rc != 0) {
            kw_error(nullptr, 1);
            dprintfx(0x83, 0, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
            finish(1);
        }
        init_default_disp_recs();
        DisplayClassInformation();
        kw_free_objs(queryObject);
        kw_deallocate(queryObject);
        queryObject = nullptr;
    }
    finish(exit_code);
}
