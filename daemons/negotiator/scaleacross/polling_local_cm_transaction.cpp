/*
 * Both ends of a one-integer exchange between two negotiators. The asking end is queued for the
 * target cluster, sends an empty record, reads the answer and hands it to answered(). The
 * answering end replies first and only then treats the request itself as a sign of life from the
 * main cluster. On either end the contact flag is set before the thread that marks a cluster up is
 * started, and a cluster already up is not marked again.
 */
#include "scaleacross/polling_local_cm_transaction.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "scaleacross/cluster_set.h"

namespace {

const char* const kRecvFn = "virtual void PollingLocalCMInboundTransaction::do_command()";

}  // namespace

PollingLocalCMOutboundTransaction::PollingLocalCMOutboundTransaction(KwMCluster* target, int asked)
    : OutboundTransAction(CMD_PollingLocalCMCmd, KW_SOCK_STREAM), _target(target), _asked(asked)
{
    if (_target != nullptr)
        _target->get_ref("PollingLocalCMOutboundTransaction::PollingLocalCMOutboundTransaction(KwMCluster*)");
}

PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction()
{
    // Without a target no reference was taken, so there is nothing to give back.
    if (_target == nullptr)
        return;
    // Ending the contact here covers an exchange that succeeded, failed or never ran. It has to
    // precede the release below, which may drop the last reference to the cluster.
    if (_asked)
        _target->endContact();
    _target->rel_ref("virtual PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction()");
}

void PollingLocalCMOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    const char* name = _target != nullptr ? _target->name.chars() : "";
    // The request has no body. Whether it went out shows in the answer:
    // the status is the read's and the skip's.
    s.endofrecord(TRUE);
    s.decode();
    int answer = 0;
    status = s.route(answer);
    // The answer counts only once the rest of its record has been skipped too; if either step
    // fails, the target's flags stay untouched.
    if (status)
        status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "SA: can't receive ack from cm of local cluster, %s, errorCode = %d\n", name, status);
        return;
    }
    answered(answer);
}

void PollingLocalCMOutboundTransaction::answered(int answer)
{
    if (_target == nullptr)
        return;
    dprintfx(D_FULLDEBUG, 0,
             "SA: Received polling response from cm of local cluster, %s. Cluster %s scale across jobs.\n",
             _target->name.chars(), answer == 1 ? "allows" : "does not allow");
    // Its central manager answered: the contact is known, so that a
    // cluster marked up now goes through the whole marking.
    _target->setFlagBits(KwMCluster::CM_CONTACT_KNOWN, KwMCluster::CM_CONTACT_KNOWN);
    // Only the value 1 means acceptance. An answer of 0 or 2 still leaves the contact flag set
    // above, but starts no thread.
    if (answer == 1 && !_target->flagIsSet(KwMCluster::CLUSTER_UP) && cm::thecm != nullptr)
        cm::thecm->startClusterUpThread(_target);
}

void PollingLocalCMOutboundTransaction::queue(KwMCluster* target, int asked)
{
    static const char* const fn = "static void PollingLocalCMOutboundTransaction::queue(KwMCluster*, int)";
    if (target == nullptr)
        return;
    PollingLocalCMOutboundTransaction* t = new PollingLocalCMOutboundTransaction(target, asked);
    // This extra reference keeps the transaction alive across the queueing call, whatever the
    // queue does with it meanwhile.
    t->get_ref(fn);
    dprintfx(0, D_MUSTER_HI, "SA: queue polling request for local CM, %s.\n", target->name.chars());
    target->forceQueueCM(t);
    t->rel_ref(fn);   // t may be gone from here on
}

int PollingLocalCMInboundTransaction::answer()
{
    KwCluster* k = KwConfig::this_cluster;
    // With no cluster configured the answer is 0.
    return k != nullptr && k->isScaleAcrossLocal() ? 1 : 0;
}

void PollingLocalCMInboundTransaction::polledBy(KwMCluster* sender)
{
    // These tests come before getMainCluster, so a return here has no reference to give back.
    if (!answer() || sender == nullptr || !sender->flagIsSet(KwMCluster::SCALE_ACROSS_MAIN))
        return;
    KwMCluster* main = KwMCluster::getMainCluster();
    if (main == nullptr)
        return;
    // The sender must be the very object that getMainCluster returned; carrying the main flag is
    // not enough.
    if (main == sender && !main->flagIsSet(KwMCluster::CLUSTER_UP) && cm::thecm != nullptr) {
        // Its own central manager asked: the main cluster's contact is
        // known, and it is marked up.
        main->setFlagBits(KwMCluster::CM_CONTACT_KNOWN, KwMCluster::CM_CONTACT_KNOWN);
        cm::thecm->startClusterUpThread(main);
    }
    // Gives back the reference from getMainCluster, whether or not the cluster was marked up.
    main->rel_ref(kRecvFn);
}

void PollingLocalCMInboundTransaction::do_command()
{
    KwStream& s = *stream;
    int reply = answer();
    dprintfx(D_FULLDEBUG, 0, "SA: get polling request from main CM.\n");
    dprintfx(0, D_PERF_HI, "@@@ PollingLocalCMCmd\n");
    s.encode();
    status = s.route(reply);
    if (status)
        status = s.endofrecord(TRUE) ? 1 : 0;
    // A failed reply is only logged. The request did arrive, so the sender is still looked up and
    // credited below.
    if (!status)
        dprintfx(D_ALWAYS, 0,
                 "SA: can't send ack back to main cm when responding PollingLocalCMCmd. errorCode = %d\n", status);
    // Only the main cluster's own central manager vouches for the main
    // cluster being up.
    KwMCluster* sender = ScaleAcross::senderCluster(s, machine);
    polledBy(sender);
    // senderCluster hands over a reference, which is returned only after polledBy has finished
    // with the cluster.
    if (sender != nullptr)
        sender->rel_ref("KwMCluster* KwCluster::getRemoteCluster(KwMachine*)");
}
