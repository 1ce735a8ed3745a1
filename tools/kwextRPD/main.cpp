// kwextRPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]
//
// Prints the machines and network interfaces of the active peer domain of
// the cluster technology as machine and adapter stanzas of the
// administration file. It talks to no daemon of ours.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/containers/host_list.h"
#include "kwapi/net/kw_version.h"
#include "rpd_catalog.h"
#include "rpd_extractor.h"

namespace {

void usage(const RpdCatalog& cat, FILE* to)
{
    cat.print(to, 20, "%1$s: Usage: kwextRPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n",
              RpdCatalog::CmdName);
}

void help(const RpdCatalog& cat)
{
    cat.print(stdout, 21,
              "%1$s: Usage: kwextRPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n"
              "\t -H : display long help information.\n"
              "\t -? : display usage.\n"
              "\t -v : display version number.\n"
              "\t -m : generate only machine stanzas.\n"
              "\t -a : the adapter name to use for the machine stanza\n"
              "\t -h : specify one or more host match terms.\n\n"
              "\tThis command extracts information for the machine and adapter stanzas from the\n"
              "\tcurrently active MAVRID Peer Domain.\n\n",
              RpdCatalog::CmdName);
}

}  // namespace

int main(int argc, char** argv)
{
    time_t now = time(nullptr);
    char startTime[64] = "";
    ctime_r(&now, startTime);
    char host[258] = "";
    gethostname(host, 257);
    host[257] = '\0';

    setlocale(LC_ALL, "");
    RpdCatalog cat;

    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "-?", 2) == 0) {
            usage(cat, stdout);
            return 0;
        }
    }

    RpdOptions options;
    std::unique_ptr<HostList> hosts;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "va:H?m-h:")) != -1) {
        switch (c) {
        case 'v': kw_print_version(RpdCatalog::CmdName); return 0;
        case 'H': help(cat); return 0;
        case 'm': options.machinesOnly = true; break;
        case 'a': options.adapter = optarg; break;
        case 'h':
            try {
                hosts.reset(new HostList(optarg, -1, HostList::WHOLE_NAME));
            } catch (int e) {
                cat.print(stderr, 19,
                          "%1$s: 2512-693 An error %2$d occurred while processing the host list. Error is "
                          "\"%3$s.\"  Unable to continue.\n",
                          RpdCatalog::CmdName, e, strerror(e));
                return e;
            }
            options.hosts = hosts.get();
            break;
        default: usage(cat, stderr); return 1;
        }
    }
    // Words that are no option have no meaning for this command.
    if (optind < argc) {
        usage(cat, stderr);
        return 1;
    }

    RpdExtractor extractor(options, cat, string(host), string(startTime));
    return extractor.run();
}
