// A scale-across set of three registered clusters as the central managers'
// control transactions see it: the main cluster M and the locals A and B,
// each with its central manager's host; this cluster is one of them (or
// one with scale-across scheduling off). The daemon object's up and down
// hooks set and clear a cluster's up mark.
#ifndef VORAX_TESTS_NEGOTIATOR_SCALEACROSS_CENTRAL_MANAGER_SET_H
#define VORAX_TESTS_NEGOTIATOR_SCALEACROSS_CENTRAL_MANAGER_SET_H

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cm/cm.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"

namespace cm_set {

inline cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

struct CentralManagerSet {
    // self: 'M', 'A', 'B', or 0 for a cluster with scale-across scheduling off.
    explicit CentralManagerSet(char self, int upFlags = 0) : saved(KwConfig::this_cluster)
    {
        daemon_object();
        M = make("M", KwMCluster::SCALE_ACROSS_MAIN | (upFlags & 1 ? KwMCluster::CLUSTER_UP : 0));
        A = make("A", KwMCluster::SCALE_ACROSS_LOCAL | (upFlags & 2 ? KwMCluster::CLUSTER_UP : 0));
        B = make("B", KwMCluster::SCALE_ACROSS_LOCAL | (upFlags & 4 ? KwMCluster::CLUSTER_UP : 0));
        here.scale_across_enabled = self != 0;
        here.scale_across_timeout = 2;
        here.multiclusterIndicator = 1;
        if (self != 0)
            here.setLocalMCluster(named(self));
        KwConfig::this_cluster = &here;
    }
    ~CentralManagerSet()
    {
        here.setLocalMCluster(nullptr);
        // A marking may queue a poll, and a queued exchange holds its
        // cluster: both end before the set lets the clusters go, so that
        // what a case queued is done with inside that case.
        cm::waitForClusterMarkings();
        for (KwMCluster* c : {M, A, B})
            c->cmQueues.drainAndBlock(10000);
        for (KwMCluster* c : {M, A, B}) {
            KwMCluster::remove(c->name.chars());
            c->rel_ref("test");
        }
        cm::waitForClusterMarkings();
        KwConfig::this_cluster = saved;
    }
    CentralManagerSet(const CentralManagerSet&) = delete;
    CentralManagerSet& operator=(const CentralManagerSet&) = delete;

    static KwMCluster* make(const char* name, int flags)
    {
        KwMCluster* c = new KwMCluster();
        c->name = name;
        c->cmName = std::string("cm-").append(name).c_str();
        c->get_ref("test");
        c->setFlagBits(~0, flags);
        KwMCluster::add(c);
        return c;
    }
    KwMCluster* named(char n) { return n == 'M' ? M : n == 'A' ? A : n == 'B' ? B : nullptr; }
    bool up(char n) { return named(n)->flagIsSet(KwMCluster::CLUSTER_UP) != 0; }

    KwCluster here;
    KwCluster* saved;
    KwMCluster* M;
    KwMCluster* A;
    KwMCluster* B;
};

// Runs an inbound transaction on a socket pair, after feeding writes the
// peer's request; the bytes it answered are left for reply to read.
template <class T, class Feed, class Reply>
int runInbound(const char* peerName, Feed feed, Reply reply)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return -1;
    {
        KwStream out(new FileDesc(dup(fds[0])), XDR_ENCODE);
        feed(out);
    }
    int status;
    {
        KwStream in(new FileDesc(fds[1]), XDR_DECODE);
        Machine* peer = Machine::get_machine(peerName);
        T* t = new T(in, peer);
        t->get_ref("test");
        t->status = 1;
        t->do_command();
        status = t->status;
        t->stream = nullptr;
        t->rel_ref("test");
        peer->rel_ref("test");
    }
    {
        KwStream back(new FileDesc(fds[0]), XDR_DECODE);
        reply(back);
    }
    return status;
}

}  // namespace cm_set

#endif
