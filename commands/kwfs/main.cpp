// kwfs: the central manager's fair-share table (total shares, interval,
// and for each user and group its allocated and used shares), for the
// users and groups named or for all of them; and the orders that save the
// table, reset it or restore it from a saved file.
#include <cstdlib>
#include <cstring>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_fair_share_api.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "listing/fair_share_listing.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"
#include "foundation/objects/kw_config.h"

namespace {

CmdFrame* frame = nullptr;
char** userList = nullptr;
char** groupList = nullptr;
int userCount = 0, groupCount = 0;
int rFlag = 0, sFlag = 0, uFlag = 0, gFlag = 0;
const char* saveDir = nullptr;
const char* savedFile = nullptr;
KwQuery* queryObject = nullptr;

[[noreturn]] void finish(int rc)
{
    if (queryObject) {
        kw_free_objs(queryObject);
        kw_deallocate(queryObject);
        queryObject = nullptr;
    }
    free_list(userList);
    free_list(groupList);
    userList = groupList = nullptr;
    frame->end(rc);
}

// The usage line: its fragments, then a plain newline.
const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 42, " ["}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"}, {1, 47, " |"}, {1, 51, " -s"}, {1, 70, " savedir"}, {1, 47, " |"}, {1, 92, " -r"},
    {1, 71, " [savedfile]"}, {1, 47, " |"}, {1, 42, " ["}, {1, 94, " -u"}, {1, 106, " userlist"},
    {1, 43, " ]"}, {1, 42, " ["}, {1, 85, " -g"}, {1, 107, " grouplist"}, {1, 43, " ]"}, {1, 43, " ]"},
    {0, 0, nullptr, "\n"},
};

// The extended help after the usage line: each option's heading, a
// newline and its paragraph, the options apart by a blank line.
const CmdFragment kHelp[] = {
    {1, 61, "Options:", "\n"},
    {1, 63, " -?  Provides a short usage message.", "\n\n"},
    {1, 62, " -H  Provides extended help information.", "\n\n"},
    {0, 0, kVersionLineDisplays, "\n\n"},
    {1, 51, " -s", "\n\n"},
    {1, 70, " savedir"},
    {57, 1, "     Saves a snapshot of the historic CPU data in the specified directory.\n"
            "     The central manager must be able to write to the savedir directory.\n"
            "     The directory does not need to be accessible on the node where the\n"
            "     command is issued.", "\n"},
    {1, 92, " -r", "\n\n"},
    {1, 71, " [savedfile]"},
    {57, 2, "     Resets fair share scheduling by either clearing all historic CPU data,\n"
            "     or restoring fair share scheduling to a state corresponding to a file\n"
            "     previously saved by the kwfs -s command. The savedfile file must be\n"
            "     readable by the central manager. A full path name should be specified\n"
            "     for the file. The file does not need to be accessible on the node where\n"
            "     the command is issued.", "\n"},
    {1, 94, " -u", "\n\n"},
    {1, 106, " userlist"},
    {57, 3, "     Is a blank-delimited list of users. Fair share allocation and\n"
            "     utilization information for these users will be displayed.", "\n"},
    {1, 85, " -g", "\n\n"},
    {1, 107, " grouplist"},
    {57, 4, "     Is a blank-delimited list of Vorlane groups. Fair share allocation\n"
            "     and utilization information for these groups will be displayed.", "\n"},
    {0, 0, nullptr, "\n\n"},
};

[[noreturn]] void usage(int rc)
{
    print_fragments(kUsage);
    finish(rc);
}

[[noreturn]] void extended_usage()
{
    print_fragments(kUsage);
    print_fragments(kHelp);
    finish(0);
}

char** read_list(KwGetOpt& opt, int* count)
{
    char** words = opt.list();
    if (opt.allocFailed()) OutOfMemory();
    if (!words) return nullptr;
    char** cursor = words;
    char** l = GetStrings2(&cursor, count);
    KwGetOpt::freelist(&words);
    return l;
}

[[noreturn]] void display()
{
    queryObject = kw_query(KW_QUERY_FAIR_SHARE);
    if (!queryObject) {
        dprintfx(0x83, 0, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
        finish(1);
    }
    int rc = 0;
    if (uFlag) rc = kw_set_request(queryObject, QueryParms::QUERY_USER, userList, 0);
    if (gFlag) rc = kw_set_request(queryObject, QueryParms::QUERY_GROUP, groupList, 0);
    if (!uFlag && !gFlag) rc = kw_set_request(queryObject, QueryParms::QUERY_ALL, nullptr, 0);
    if (rc != 0) {
        kw_error(nullptr, 1);
        dprintfx(0x83, 0, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
        finish(1);
    }
    int obj_count = 0, err_code = 0;
    frame->toNull();
    Element* obj = kw_get_objs(queryObject, KW_CM, nullptr, &obj_count, &err_code);
    frame->toStdout();
    free_list(userList);
    free_list(groupList);
    userList = groupList = nullptr;
    switch (err_code) {
    case 0: break;
    case KW_FAIR_SHARE_NOT_ENABLED:
        dprintfx(0x83, 0, 1, 148, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", MyName);
        finish(1);
    case KW_FAIR_SHARE_NOT_SUPPORTED:
        dprintfx(0x83, 0, 1, 75,
                 "%1$s: The scheduler in use does not support this function. This function is only available under "
                 "the \"%2$s\" scheduler.\n",
                 MyName, "BACKFILL");
        finish(1);
    case KW_FAIR_SHARE_NO_PERMISSION:
        dprintfx(0x83, 0, 1, 18, "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n",
                 MyName);
        finish(1);
    default:
        dprintfx(0x83, 0, 1, 33, "%1$s: 2512-041 Failed to connect to Vorlane.\n", MyName);
        finish(1);
    }
    // With the machine line its used shares have a column of their own.
    const bool qx = KwConfig::this_cluster != nullptr && KwConfig::this_cluster->qxSupported();
    print_fair_share_listing(obj, obj_count, qx);
    finish(0);
}

// Save (-s) or reset and restore (-r) through the central manager.
[[noreturn]] void order()
{
    KwFairShareRequest r;
    r.operation = sFlag ? 1 : 0;
    r.savedir = const_cast<char*>(saveDir);
    r.savefile = const_cast<char*>(savedFile);
    KwError* err = nullptr;
    frame->toNull();
    int rc = kw_fair_share(KW_FAIR_SHARE_INTERFACE_VERSION, &err, &r);
    frame->toStdout();
    if (rc == 0) {
        if (sFlag) kw_error(err, 1);
        else dprintfx(0x83, 0, 1, 73, "%1$s: request has been sent to Vorlane.\n", MyName);
        delete err;
        finish(0);
    }
    kw_error(err, 1);
    delete err;
    if (rc == KW_FAIR_SHARE_SCHEDD_DOWN || rc == KW_FAIR_SHARE_CANNOT_READ || rc == KW_FAIR_SHARE_CANNOT_WRITE)
        dprintfx(0x83, 0, 1, 150, "%1$s: Check the %2$s log for more information.\n", MyName, "central manager");
    finish(1);
}

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwfs");
    frame = &f;
    f.checkArguments(argc, argv);
    KwGetOpt opt(argc, argv, "?Hvs:r:u^g^");
    // The scan answers '?' for "-?" and for a letter it does not know
    // alike: an unknown option is the usage with status 1.
    if (!opt.check_valid_optlist()) usage(1);
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case '?': usage(0);
        case 'H': extended_usage();
        case 'v':
            f.printVersion();
            finish(0);
        case 's':
            if (sFlag || rFlag || uFlag || gFlag || !opt.value()) usage(1);
            sFlag = 1;
            saveDir = opt.value();
            break;
        case 'r':
            if (sFlag || rFlag || uFlag || gFlag) usage(1);
            rFlag = 1;
            savedFile = opt.value();
            break;
        case 'u':
            if (sFlag || rFlag) usage(1);
            free_list(userList);
            userList = read_list(opt, &userCount);
            if (!userList) {
                dprintfx(0x83, 0, 14, 318,
                         "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                         MyName);
                usage(1);
            }
            if (userCount <= 0) {
                dprintfx(0x83, 0, 14, 323,
                         "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                         MyName);
                finish(1);
            }
            uFlag = 1;
            break;
        case 'g':
            if (sFlag || rFlag) usage(1);
            free_list(groupList);
            groupList = read_list(opt, &groupCount);
            if (!groupList) {
                dprintfx(0x83, 0, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                         MyName, "grouplist", "grouplist", "-g");
                usage(1);
            }
            if (groupCount <= 0) {
                dprintfx(0x83, 0, 43, 4,
                         "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                         MyName);
                finish(1);
            }
            gFlag = 1;
            break;
        default: usage(1);
        }
    }
    f.toNull();
    ApiProcess::create(1);
    f.toStdout();
    if (sFlag || rFlag) order();
    display();
}
