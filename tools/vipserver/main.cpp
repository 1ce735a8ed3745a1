// replikon_vipserver: our stand-in for the checkpoint product's virtual-IP
// server (docs/formats.md, "Virtual-IP server protocol").
//
//   replikon_vipserver -s STATE -n NAME=FIRST-LAST/NETMASK [-n ...]
//                      [-c CLIENT_HOST ...] [-b ADDRESS] [-p PORT] [-v]
//
// It hands out the addresses of each network's range to the job queue
// daemons, keeping the owner (a step identifier) of each, and keeps what
// is held in the state file STATE across its own restarts. The port is
// REPLIKON_VIPSERVER_PORT of the Vorax configuration (VORAX_CONFIG, else
// the default path) unless -p gives one. Requests are served to root, to
// the server's own user and to the administrative account (VORAX_USER),
// from this machine or a CLIENT_HOST (by default the configuration's
// MACHINE_LIST and CENTRAL_MANAGER_LIST). It logs refused connections on
// standard error, and with -v every request and its answer. It runs until
// SIGTERM or SIGINT.
// Exit status 0 after a signal, 1 when it cannot start, 2 on wrong
// arguments.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <string>
#include <vector>

#include "kwapi/config/config_store.h"
#include "kwapi/process/kw_user.h"
#include "vip_pool.h"
#include "vip_server.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: replikon_vipserver -s STATE -n NAME=FIRST-LAST/NETMASK [-n ...] [-c CLIENT_HOST ...] "
                         "[-b ADDRESS] [-p PORT] [-v]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    VipPool pool;
    VipServer::Settings settings;
    std::string state, why;
    int port = -1, networks = 0;
    int opt;
    while ((opt = getopt(argc, argv, "s:n:c:b:p:v")) != -1) {
        switch (opt) {
        case 's': state = optarg; break;
        case 'n': {
            VipPool::Range r;
            if (!VipPool::parseRange(optarg, r, why) || !pool.addNetwork(r, why)) {
                std::fprintf(stderr, "replikon_vipserver: %s\n", why.c_str());
                return 2;
            }
            networks++;
            break;
        }
        case 'c': settings.clients.push_back(optarg); break;
        case 'b': settings.bindAddress = optarg; break;
        case 'p': port = std::atoi(optarg); break;
        case 'v': settings.logRequests = true; break;
        default: return usage();
        }
    }
    if (optind != argc || state.empty() || networks == 0) return usage();

    ConfigStore& c = ConfigStore::instance();
    int configured = c.load(nullptr, 1);
    if (port < 0) port = configured ? c.get_int("REPLIKON_VIPSERVER_PORT", 0) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "replikon_vipserver: no port: REPLIKON_VIPSERVER_PORT is not set\n");
        return 1;
    }
    settings.port = port;
    settings.privileged.push_back(geteuid());
    std::string admin = configured ? c.get_string("VORAX_USER") : std::string();
    uid_t uid;
    gid_t gid;
    if (!admin.empty() && kw_getUserID(admin.c_str(), uid, gid) == 0) settings.privileged.push_back(uid);
    if (settings.clients.empty() && configured)
        for (const char* list : {"MACHINE_LIST", "CENTRAL_MANAGER_LIST"})
            for (const std::string& h : c.get_list(list)) settings.clients.push_back(h);

    pool.setStateFile(state);
    int dropped = 0;
    if (!pool.load(why, &dropped)) {
        std::fprintf(stderr, "replikon_vipserver: %s\n", why.c_str());
        return 1;
    }
    if (dropped > 0)
        std::fprintf(stderr, "replikon_vipserver: %d entries of %s name addresses no longer served; they are dropped\n",
                     dropped, state.c_str());

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    VipServer server(pool, settings);
    if (!server.start(why)) {
        std::fprintf(stderr, "replikon_vipserver: %s\n", why.c_str());
        return 1;
    }
    std::fprintf(stderr, "replikon_vipserver: serving %d networks on port %d\n", networks, server.port());
    int sig = 0;
    do sigwait(&set, &sig);
    while (sig == SIGPIPE);
    server.stop();
    return 0;
}
