// The selection of the cancel and hold commands.
#include "common/job_selection.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/config/cluster_lists.h"

namespace {

// A list reader that runs out of memory ends the command: going on with an
// empty list would widen the selection.
char** option_list(KwGetOpt& opt)
{
    char** l = opt.list();
    if (opt.allocFailed()) {
        dprintfx(0x83, 0, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        std::exit(1);
    }
    return l;
}

// Each call walks its own cursor, so the caller's words pointer still stands at the start of the
// list for a second reading and for freelist. A null result is a failure only when there were
// words to read.
char** read_hosts(char** words, int canonical)
{
    char** cursor = words;
    char** r = GetHosts(&cursor, canonical);
    if (words && !r) {
        // GetHosts printed 2512-010.
        std::exit(1);
    }
    return r;
}

}  // namespace

JobSelection::JobSelection() {}

// Frees the six lists the object owns, so a list handed from one field to another must leave null
// behind.
JobSelection::~JobSelection()
{
    std::free(ids);
    for (char** l : {hosts, plainHosts, users, steps, jobs}) free_list(l);
}

int JobSelection::take(int c, KwGetOpt& opt, void (*usage)(int))
{
    switch (c) {
    case '@': {
        // Job words that follow -h or -u are refused here, before they are read.
        if (selected) {
            dprintfx(0x83, 0, 1, 13,
                     "%1$s: 2512-019 Job ids must not be specified when host or user names are also specified.\n",
                     MyName);
            std::exit(1);
        }
        char** words = option_list(opt);
        char** cursor = words;
        PROC_ID* got = nullptr;
        int ok = GetProcs(&cursor, &got);
        KwGetOpt::freelist(&words);
        if (!ok) std::exit(1);
        // The earlier identifiers are dropped only once the new run has been read, so a later run
        // of job words replaces the one before instead of adding to it.
        std::free(ids);
        ids = got;
        return 1;
    }
    case 'h': {
        char** words = option_list(opt);
        selected = 1;
        free_list(hosts);
        free_list(plainHosts);
        // The same words are read twice, with the canonical flag on and off, because -X may still
        // come later on the command line; finish decides which of the two lists is used.
        hosts = read_hosts(words, 1);
        plainHosts = read_hosts(words, 0);
        KwGetOpt::freelist(&words);
        return 1;
    }
    case 'u': {
        char** words = option_list(opt);
        selected = 1;
        free_list(users);
        char** cursor = words;
        users = words ? GetStrings(&cursor) : nullptr;
        if (words && !users) std::exit(1);
        KwGetOpt::freelist(&words);
        return 1;
    }
    case 'X': {
        const char* v = opt.value();
        if (!v || !*v) {
            dprintfx(0x83, 0, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", MyName);
            usage(1);
        }
        // The reserved words match in any case, so "ALL" is refused like "all".
        if (strcasecmp(v, "all") == 0 || strcasecmp(v, "any") == 0) {
            dprintfx(0x83, 0, 1, 136, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                     MyName, v);
            usage(1);
        }
        cluster = v;
        remote = 1;
        return 1;
    }
    default: return 0;
    }
}

// Run this after the whole scan, since it needs to know whether -X, -h and -u were given. The
// steps build on each other: the host list is settled first, then empty lists are dropped, then
// the checks run, and the defaults are filled in last.
void JobSelection::finish(int cancel, const char* remoteText, void (*usage)(int))
{
    if (remote) {
        free_list(hosts);
        // Ownership moves to hosts, and clearing plainHosts keeps the destructor from freeing the
        // same list twice.
        hosts = plainHosts;
        plainHosts = nullptr;
    }
    // For a cancel, a list whose first entry is null becomes a null pointer, so the tests below
    // treat it as not given.
    if (cancel) {
        if (hosts && !hosts[0]) {
            free_list(hosts);
            hosts = nullptr;
        }
        if (users && !users[0]) {
            free_list(users);
            users = nullptr;
        }
    }
    if (remote && users && !hosts && !isThisMyLocalCluster(string(cluster.c_str()))) {
        dprintfx(D_ALWAYS | D_NOHEADER, 0, remoteText, MyName);
        usage(1);
    }
    // A zero cluster in the first entry marks an empty identifier list. With real identifiers the
    // user and host defaults are not applied.
    if (ids && ids[0].cluster != 0) return;
    if (!selected) {
        dprintfx(0x83, 0, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n",
                 MyName);
        usage(1);
    }
    if (!users) {
        // The caller's password entry is looked up first: without one both
        // commands end with 2512-230, before kwcancel asks for a host list.
        struct passwd* pw = getpwuid(getuid());
        if (!pw) {
            dprintfx(0x83, 0, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName,
                     (int)getuid());
            std::exit(1);
        }
        if (cancel && !hosts) usage(1);
        if (cancel) {
            users = create_new_list(pw->pw_name);
            if (!users) OutOfMemory();
        }
    }
    // With "-u ann" alone, users stays as read and hosts becomes a list holding just the local
    // machine's official name. With "-h n1" alone, hosts stays, and a cancel has already set users
    // to the caller's login name.
    if (!hosts) {
        hosts = create_new_list(const_cast<char*>(ApiProcess::create(1)->officialHostname()));
        if (!hosts) OutOfMemory();
    }
}

void JobSelection::makeLists()
{
    // Without identifiers steps and jobs stay null.
    if (ids && ids[0].cluster != 0 && !CreateSteplistJoblist(&steps, &jobs, ids)) std::exit(1);
}

int JobSelection::send(KwCommand& cmd, CmdParms* parms, CmdFrame& frame)
{
    frame.toNull();
    // Another cluster's central manager is reached through this cluster's
    // outbound job queue daemon; what the road brought back is printed.
    int rc = remote ? cmd.sendRemoteCommand(parms, string(cluster.c_str())) : cmd.sendTransaction(parms, KW_CM, nullptr);
    frame.toStdout();
    // Errors are printed only after standard output is back, or they would go to the null printer.
    if (remote) kw_error(nullptr, 1);
    return rc;
}
