// The notices a local cluster's negotiator gives the main cluster's:
//
//   LocalCMResetCmd (185):    it (re)joined the scale-across set;
//   LocalCMShutdownCmd (186): it shuts down or left the set.
//
// Each is one record holding one string, the local cluster's name; no
// reply. The receiver acts only when the named cluster is configured and
// the sender runs its central manager (machine name and address both):
// a reset marks the cluster up, a shutdown marks it down. Neither notice
// is sent again after a failure.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_LOCAL_CM_NOTICE_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_LOCAL_CM_NOTICE_TRANSACTION_H

#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class KwMCluster;

class LocalCMResetOutboundTransaction : public OutboundTransAction {
public:
    LocalCMResetOutboundTransaction();
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

class LocalCMShutdownOutboundTransaction : public OutboundTransAction {
public:
    // Posted once the notice is sent or given up (the transaction is
    // destroyed). Shared, so that a creator that stopped waiting leaves
    // nothing dangling.
    class Completion {
    public:
        void post();
        // True when posted within secs seconds.
        bool wait(int secs);

    private:
        std::mutex _mtx;
        std::condition_variable _cv;
        bool _posted = false;
    };

    // An empty name: this cluster's name when the notice is sent.
    LocalCMShutdownOutboundTransaction(std::shared_ptr<Completion> done, const string& name);
    ~LocalCMShutdownOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

    std::shared_ptr<Completion> _done;
    string _cluster_name;
};

class LocalCMResetInboundTransaction : public InboundTransAction {
public:
    LocalCMResetInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // The notice naming name from the cluster whose central manager sent
    // it (null: none): marks the named cluster up when they agree.
    static void noticed(const string& name, KwMCluster* sender);
};

class LocalCMShutdownInboundTransaction : public InboundTransAction {
public:
    LocalCMShutdownInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // As the reset notice's, marking the cluster down.
    static void noticed(const string& name, KwMCluster* sender);
};

#endif
