/*
 * Carries lists of orders and responses between the negotiators of scale-across clusters and files
 * what arrives. On the sending side, MetaOutboundTransaction writes its list, waits for a
 * one-integer answer and lets reInit decide between another attempt and giving the cluster up. On
 * the receiving side, MetaInboundTransaction reads the list, identifies the sending cluster,
 * answers, and only then hands the entries one by one to file, which checks them against this
 * cluster's role and the sender. Filing mostly means updating a ScaleAcrossClusterStates and
 * posting it to wake its waiter: the negotiator's own for the dispatch cycle, or one of the two
 * kept per step. The negotiator's synchronization fields and the step data each have their own
 * _scale_across_lock; the code here takes these one after the other, not nested.
 */
#include "scaleacross/meta_transaction.h"

#include "cm/cm.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "model/cm_step.h"
#include "scaleacross/scale_across_cluster_states.h"
#include "scaleacross/scale_across_step_data.h"

#include <cstring>

namespace {
const char* const kSendFn = "virtual void MetaOutboundTransaction::do_command()";
}

// Entries go to the end because the receiver handles them in list order:
// assign_and_start_step_main adds the assignment before the start. That caller also adds one start
// wrapper to several transactions and drops its own reference afterwards, so it relies on the list
// holding one.
void MetaTransaction::add(MetaData* m)
{
    ContextList<MetaData>::cursor_t cur = nullptr;
    _list.insert_last(m, cur);
}

// The limit of 3 counts resends, not attempts; see reInit.
MetaOutboundTransaction::MetaOutboundTransaction()
    : OutboundTransAction(CMD_MetaCmd, KW_SOCK_STREAM), _transaction_lock(1, 0), _retry_count(0), _max_retries(3),
      _check_acceptance(0), _acknowledgement(0)
{
}

// Runs one attempt: list, end of record, then the answer. Each stage runs only while status is
// nonzero, so the first failure skips the rest and leaves status 0 for the caller.
void MetaOutboundTransaction::do_command()
{
    traced_read_lock(_transaction_lock, kSendFn, "MetaOutboundTransaction");
    KwStream& s = *stream;
    s.encode();
    status = _list.routeFastPath(s);
    if (!status)
        dprintfx(D_FULLDEBUG, 0, "%s: unable to send the MetaData ContextList\n", kSendFn);
    if (status) {
        status = s.endofrecord(TRUE) ? 1 : 0;
        if (!status)
            dprintfx(D_FULLDEBUG, 0, "%s: unable to send endofrecord\n", kSendFn);
    }
    // The same object is used again for a resend, so the answer of an earlier attempt is cleared
    // before a new one is read.
    _acknowledgement = 0;
    if (status) {
        s.decode();
        status = s.route(_acknowledgement);
        if (status)
            status = s.skiprecord() ? 1 : 0;
        if (!status)
            dprintfx(D_FULLDEBUG, 0, "%s: unable to receive ack for MetaData ContextList\n", kSendFn);
    }
    // After accepting a transaction, the receiving do_command sends one more end of record to a
    // peer of version 180 or lower. This reads that extra record; the two version tests have to
    // stay in step.
    if (remoteVersion() <= 180 && status) {
        status = s.skiprecord() ? 1 : 0;
        if (!status)
            dprintfx(D_FULLDEBUG, 0, "%s: unable to send skiprecord\n", kSendFn);
    }
    // A refusal is a failed send, whoever sends: the queue tries again
    // and in the end the cluster is given up.
    if (status && _acknowledgement == -1) {
        dprintfx(D_ALWAYS, 0, "SA: Receiving cluster was unable to accept the transaction.\n");
        status = 0;
        setRefused(1);
    }
    if (!status) {
        dprintfx(D_ALWAYS, 0, "SA: Could not send the MetaOutboundTransaction\n");
    } else if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
        ContextList<MetaData>::cursor_t cur = nullptr;
        while (MetaData* m = _list.list.next(cur))
            dprintfx(D_FULLDEBUG, 0, "SA: MetaOutboundTransaction: sent %s for %s%s\n", type_to_string(m->sub_type()),
                     m->_step_id.empty() ? "[dispatch cycle]" : "step ", m->_step_id.chars());
    }
    traced_release(_transaction_lock, kSendFn, "MetaOutboundTransaction");
}

// With _max_retries 3, the first three calls raise the count to 1, 2 and 3 and ask for a resend;
// the fourth makes it 4 and gives up. Giving up also starts the cluster-down handling for the
// cluster whose central manager could not be reached.
OutboundTransAction::_reinit_rc MetaOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc MetaOutboundTransaction::reInit(int)";
    if (++_retry_count <= _max_retries)
        return REINIT_RESEND;
    // The queue may be absent or know no machine; the log then falls back to the queue's host name
    // or an empty one, and without a machine no cluster is taken down.
    Machine* m = queue != nullptr ? queue->machine() : nullptr;
    dprintfx(D_ALWAYS, 0, "%s: Could not send MetaOutboundTransaction to CM on %s.\n", fn,
             m != nullptr ? m->name.chars() : (queue != nullptr ? queue->hostName() : ""));
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    KwCluster* k = KwConfig::this_cluster;
    if (km != nullptr && k != nullptr) {
        if (KwMCluster* c = k->getRemoteCluster(km)) {
            if (cm::thecm != nullptr)
                cm::thecm->startClusterDownThread(c);
            // getRemoteCluster returned the cluster with a reference, which is dropped here
            // whether or not the thread was started.
            c->rel_ref(fn);
        }
    }
    return REINIT_GIVE_UP;
}

// Hands this transaction to the main cluster's queue. The caller must not use the object
// afterwards, since without a main cluster it is disposed of here.
void MetaOutboundTransaction::queueMainCM()
{
    static const char* const fn = "void MetaOutboundTransaction::queueMainCM()";
    KwMCluster* main = KwMCluster::getMainCluster();
    // A new transaction carries no reference yet, so taking one and dropping it brings the count
    // from 0 to 1 and back to 0, which frees it.
    if (main == nullptr) {
        // Nobody takes it: the creator's transaction goes.
        get_ref(fn);
        rel_ref(fn);
        return;
    }
    main->queueCM(this);
    main->rel_ref(fn);
}

namespace ScaleAcross {

// The product is formed in 64 bits and capped at the largest int. For example, 300 gives 300000
// and 2147483 gives 2147483000, while 2147484 would give 2147484000 and is cut to 2147483647.
int timeoutMillis(int secs)
{
    long long ms = (long long)secs * 1000;
    return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

// The callers hold the write lock that guards t: the negotiator's for _sync_states, the step's for
// its _order_states. Without a cluster configuration the wait is 300 seconds.
void startTimer(ScaleAcrossClusterStates& t)
{
    KwCluster* k = KwConfig::this_cluster;
    int secs = k != nullptr ? k->scale_across_timeout : 300;
    t._timer->enable(timeoutMillis(secs), t._event);
    dprintfx(D_FULLDEBUG, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", t._name.chars(), secs);
}

}  // namespace ScaleAcross

namespace {

const char* const kRecvFn = "virtual void MetaInboundTransaction::do_command()";
// This format and the next take the entry's type name, the step id and the sending cluster's name,
// in that order.
const char* const kNoStep = "SA: receive %s for non-existing step %s from %s\n";
const char* const kNotScaleAcross =
    "SA: MetaInboundTransaction(): ERROR - %s for step %s from cluster %s, which is not a scale-across step. "
    "Ignored.\n";

// A peer may name any step: only one holding scale-across data is served.
bool refuseOrdinary(cmStep* s, MetaData* m, KwMCluster* from)
{
    // The test has to come before getScaleAcross is used on a step that a peer named.
    if (s->_scale_across_step_data != nullptr)
        return false;
    dprintfx(D_ALWAYS, 0, kNotScaleAcross, m->type_name(), s->id().chars(), from->name.chars());
    // A refusal uses up the caller's reference from findStep, so the caller returns at once and
    // must not release the step again. When the result is false the reference is still the
    // caller's.
    s->rel_ref(kRecvFn);
    return true;
}

// Returns null for an unknown id. Otherwise the caller owes one rel_ref on every path, either
// directly or through refuseOrdinary.
cmStep* findStep(cm* d, const string& id)
{
    // The index hands the step over with a reference of its own.
    return d->global_steppath.find_r(const_cast<char*>(id.chars()));
}

// Ends a wait that no cluster answered, hence the post without a cluster. The timer is cancelled
// first, as the wait it limits is over. The caller holds the lock that guards t.
void cancelAndWake(ScaleAcrossClusterStates& t)
{
    t._timer->cancel();
    dprintfx(D_FULLDEBUG, 0, "SA: Timer canceled for %s.\n", t._name.chars());
    t.post(nullptr);
}

// Ends the wait at step p (its timer cancelled), under its lock.
void endStepWait(cmStep* p)
{
    // Takes the step's lock itself, so it must be called without that lock held.
    traced_write_lock(p->_scale_across_lock, kRecvFn, "_scale_across_lock");
    cancelAndWake(p->getScaleAcross()._order_states);
    traced_release(p->_scale_across_lock, kRecvFn, "_scale_across_lock");
}

// Tells whether the cluster is among those tracked in t, whatever state it is in. The caller holds
// the lock that guards t.
bool hasEntry(ScaleAcrossClusterStates& t, KwMCluster* c)
{
    return t.stateOf(c) != ScaleAcross::NOT_FOUND;
}

// Serves both directions: an order from the main cluster and a response from a local one. Either
// is taken only while this negotiator is synchronized on exactly the step named. The nested entry,
// if there is one, is queued at the step, and the step's waiter is woken. True means it was filed.
bool forScheduling(cm* d, MetaData* m, MetaData* nested, bool isResponse, KwMCluster* from)
{
    const string& S = m->_step_id;
    const char* bad = nullptr;
    traced_read_lock(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    // The tests run from general to specific and the first that fails picks the message: no step
    // id, not synchronized, synchronized on the dispatch cycle only, synchronized on another step.
    if (S.empty())
        bad = "%s: ERROR - receive ForScheduling request but no step id received. Request ignored.\n";
    else if (!d->_scale_across_synchronized)
        bad = "%s: ERROR - receive ForScheduling request for step %s but not synchronized. Request ignored.\n";
    else if (d->_scale_across_synchronize_step.empty())
        bad = "%s: ERROR - receive ForScheduling request for step %s but synchronized on [dispatch cycle]. Request "
              "ignored.\n";
    else if (strcmp(d->_scale_across_synchronize_step.chars(), S.chars()) != 0)
        bad = "%s: ERROR - receive ForScheduling request for step %s but synchronized on different step %s. Request "
              "ignored.\n";
    // One call serves all four formats, so they must name their arguments in this order; the
    // shorter ones leave the last ones unused.
    if (bad != nullptr)
        dprintfx(D_NEGOTIATE, 0, bad, kRecvFn, S.chars(), d->_scale_across_synchronize_step.chars());
    traced_release(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    if (bad != nullptr)
        return false;
    cmStep* s = findStep(d, S);
    if (s == nullptr) {
        dprintfx(D_FULLDEBUG, 0, kNoStep, m->type_name(), S.chars(), from->name.chars());
        return false;
    }
    if (refuseOrdinary(s, m, from))
        return false;
    bool filed = true;
    traced_write_lock(s->_scale_across_lock, kRecvFn, "_scale_across_lock");
    ScaleAcrossStepData& sa = s->getScaleAcross();
    if (isResponse && !hasEntry(sa._distribution_states, from)) {
        // Only a cluster the step was distributed to answers for it.
        dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - %s for step %s from cluster %s, to which the "
                 "step was not distributed. Ignored.\n", m->type_name(), S.chars(), from->name.chars());
        filed = false;
    } else {
        if (nested != nullptr) {
            // The source is set before queueing and the post comes last, all under the step's
            // lock, so a woken waiter finds the entry complete and in the queue.
            nested->setSourceCluster(from);
            sa.queueMetaData(nested);
        }
        // A response counts for the cluster that sent it; an order only wakes the waiter and names
        // no cluster.
        sa._order_states.post(isResponse ? from : nullptr);
    }
    traced_release(s->_scale_across_lock, kRecvFn, "_scale_across_lock");
    s->rel_ref(kRecvFn);
    return filed;
}

// Synchronization has two levels. An empty step id asks for the dispatch cycle and can come at any
// time; a step id is accepted only once some synchronization stands. Moving on to a new target
// also ends the wait at the step synchronized before.
bool synchronize(cm* d, MetaData* m, KwMCluster* from)
{
    const string S = m->_step_id;
    traced_read_lock(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    bool general = d->_scale_across_synchronized;
    // A copy, because the field is overwritten below while the old id is still needed to find the
    // previous step.
    string previous = d->_scale_across_synchronize_step;
    traced_release(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    if (!S.empty() && !general) {
        dprintfx(D_NEGOTIATE, 0, "%s: ERROR - synchronization on step %s requested, but no general "
                 "synchonization established. Ignoring request.\n", kRecvFn, S.chars());
        return true;
    }
    cmStep* T = S.empty() ? nullptr : findStep(d, S);
    if (T != nullptr && refuseOrdinary(T, m, from))
        return false;
    cmStep* P = previous.empty() ? nullptr : findStep(d, previous);
    if (S.empty()) {
        dprintfx(D_NEGOTIATE, 0, "SA: synchronization requested on [dispatch cycle]\n");
        traced_write_lock(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
        d->_scale_across_respond_to_main = true;
        d->_scale_across_synchronized = true;
        d->_scale_across_synchronize_step = "";
        // The dispatch cycle waits on the negotiator's own states, a step on its _order_states, so
        // the timer is started on the one that matches the target.
        ScaleAcross::startTimer(*d->_sync_states);
        traced_release(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    } else if (T == nullptr) {
        dprintfx(D_FULLDEBUG, 0, kNoStep, m->type_name(), S.chars(), from->name.chars());
    } else {
        dprintfx(D_NEGOTIATE, 0, "SA: synchronization requested on step %s\n", S.chars());
        traced_write_lock(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
        d->_scale_across_respond_to_main = true;
        d->_scale_across_synchronized = true;
        d->_scale_across_synchronize_step = S;
        traced_release(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
        // The negotiator's lock has been released before the step's lock is taken; keep them
        // apart, as the other functions here do.
        traced_write_lock(T->_scale_across_lock, kRecvFn, "_scale_across_lock");
        ScaleAcross::startTimer(T->getScaleAcross()._order_states);
        traced_release(T->_scale_across_lock, kRecvFn, "_scale_across_lock");
        T->rel_ref(kRecvFn);
    }
    if (P != nullptr) {
        dprintfx(D_NEGOTIATE, 0, "SA: unsynchronize the dispatch cycle on step %s, keep synchronization on "
                 "step %s\n", P->id().chars(), S.chars());
        endStepWait(P);
        P->rel_ref(kRecvFn);
    }
    traced_write_lock(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    d->_sync_states->post(nullptr);
    traced_release(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    if (S.empty()) {
        // The request is set before the thread is tapped, so that the thread finds it when it
        // wakes.
        d->negotiationRequested = 1;
        d->tapNegotiatorThread();
    }
    return true;
}

// Leaves both levels at once: the fields are cleared first, and only then are the waits at the
// step and at the dispatch cycle ended, so a woken waiter already sees the negotiator as not
// synchronized.
void unsynchronize(cm* d)
{
    traced_read_lock(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    string previous = d->_scale_across_synchronize_step;
    traced_release(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    cmStep* P = previous.empty() ? nullptr : findStep(d, previous);
    traced_write_lock(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    d->_scale_across_respond_to_main = false;
    d->_scale_across_synchronized = false;
    d->_scale_across_synchronize_step = "";
    traced_release(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    if (P == nullptr) {
        dprintfx(D_NEGOTIATE, 0, "SA: unsynchronize the [dispatch cycle]\n");
    } else {
        dprintfx(D_NEGOTIATE, 0, "SA: unsynchronize the step %s\n", P->id().chars());
        endStepWait(P);
        P->rel_ref(kRecvFn);
    }
    traced_write_lock(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
    cancelAndWake(*d->_sync_states);
    traced_release(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
}

}  // namespace

// Role and sender are checked before the concrete type is looked at, so the branches below can
// rely on them. The result tells whether the entry was taken; do_command does not pass it on to
// the sender. The sender must not be null.
bool MetaInboundTransaction::file(MetaData* m, KwMCluster* from)
{
    cm* d = cm::thecm;
    KwCluster* k = KwConfig::this_cluster;
    const string& S = m->_step_id;
    if (dprintf_flag_is_set(D_FULLDEBUG, 0))
        dprintfx(D_FULLDEBUG, 0, "SA: MetaInboundTransaction: receive %s for %s%s from cluster %s\n", m->type_name(),
                 S.empty() ? "[dispatch cycle]" : "step ", S.chars(), from->name.chars());
    const bool isOrder = dynamic_cast<MetaOrder*>(m) != nullptr;
    const bool isResponse = dynamic_cast<MetaResponse*>(m) != nullptr;
    // Without a cluster configuration both roles are false and neither role test applies; the
    // check on the sender of an order still does.
    const bool main = k != nullptr && k->isScaleAcrossMain();
    const bool local = k != nullptr && k->isScaleAcrossLocal();
    if (main && isOrder) {
        dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders.\n");
        return false;
    }
    if (local && isResponse) {
        dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses.\n");
        return false;
    }
    // Orders come from the main cluster only.
    if (isOrder && !from->flagIsSet(KwMCluster::SCALE_ACROSS_MAIN)) {
        dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - %s from cluster %s, which is not the main "
                 "cluster. Ignored.\n", m->type_name(), from->name.chars());
        return false;
    }
    if (d == nullptr)
        return false;
    if (dynamic_cast<MetaResponseStepArrived*>(m) != nullptr) {
        cmStep* s = findStep(d, S);
        if (s == nullptr) {
            dprintfx(D_FULLDEBUG, 0, kNoStep, m->type_name(), S.chars(), from->name.chars());
            return false;
        }
        if (refuseOrdinary(s, m, from))
            return false;
        traced_write_lock(s->_scale_across_lock, kRecvFn, "_scale_across_lock");
        ScaleAcrossClusterStates& t = s->getScaleAcross()._distribution_states;
        // Only a cluster in the step's distribution list can report an arrival. The result is kept
        // in a local so that the logging and the event come after the lock is released.
        const bool known = hasEntry(t, from);
        if (known)
            t.post(from);
        traced_release(s->_scale_across_lock, kRecvFn, "_scale_across_lock");
        s->rel_ref(kRecvFn);
        if (!known) {
            dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - %s for step %s from cluster %s, to which the "
                     "step was not distributed. Ignored.\n", m->type_name(), S.chars(), from->name.chars());
            return false;
        }
        if (d->Max_CM_cycle_delay.load() > 0)
            d->postEvent(1);
        return true;
    }
    // The wrapper is passed for its step id and type name, its content for queueing; the content
    // may be null.
    if (MetaOrderForScheduling* o = dynamic_cast<MetaOrderForScheduling*>(m))
        return forScheduling(d, m, o->_meta_data, false, from);
    if (MetaResponseForScheduling* r = dynamic_cast<MetaResponseForScheduling*>(m))
        return forScheduling(d, m, r->_meta_data, true, from);
    if (dynamic_cast<MetaOrderSynchronize*>(m) != nullptr) {
        return synchronize(d, m, from);
    }
    if (dynamic_cast<MetaOrderUnSynchronize*>(m) != nullptr) {
        unsynchronize(d);
        return true;
    }
    if (dynamic_cast<MetaResponseSynchronize*>(m) != nullptr) {
        traced_write_lock(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
        // Only clusters tracked for the current synchronization count; an answer from another one
        // is logged and dropped without waking the waiter.
        const bool known = hasEntry(*d->_sync_states, from);
        if (known)
            d->_sync_states->post(from);
        traced_release(d->_scale_across_lock, kRecvFn, "_scale_across_lock");
        if (!known)
            dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - MetaResponseSynchronize from cluster %s, "
                     "which is not being synchronized. Ignored.\n", from->name.chars());
        return known;
    }
    dprintfx(D_FULLDEBUG, 0, "SA: receive unkown MetaInboundTransaction\n");
    return false;
}

// The answer goes out before the entries are filed, so it tells the sender that the transaction
// was accepted, not that each entry was usable.
void MetaInboundTransaction::do_command()
{
    KwStream& s = *stream;
    s.decode();
    dprintfx(0, D_PERF_HI, "@@@ MetaCmd\n");
    if (status)
        status = _list.routeFastPath(s);
    // A list that could not be read gets no answer; the sender then sees its attempt fail while
    // waiting for one.
    if (!status) {
        dprintfx(D_FULLDEBUG, 0, "%s: unable to receive the MetaData ContextList\n", kRecvFn);
        return;
    }
    KwCluster* k = KwConfig::this_cluster;
    KwMCluster* from = nullptr;
    // 0 accepts and -1 refuses the whole transaction; the sending do_command tests for exactly -1.
    int ack = 0;
    if (k == nullptr || k->scale_across_enabled == 0) {
        dprintfx(D_ALWAYS, 0,
                 "SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not accept MetaTransactions.\n");
        ack = -1;
    } else {
        // The cluster comes with a reference that each path below has to drop: after a failed
        // address check, after a refusal or failed answer, and at the end.
        from = k->getRemoteCluster(dynamic_cast<KwMachine*>(machine));
        // The sender must speak from that central manager's address, not
        // only carry its name.
        if (from != nullptr && cm::thecm != nullptr && !cm::thecm->peerIsHost(s, from->cmName.chars())) {
            from->rel_ref("KwMCluster* KwCluster::getRemoteCluster(KwMachine*)");
            from = nullptr;
        }
        if (from == nullptr) {
            dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine %s\n",
                     machine != nullptr ? machine->name.chars() : "");
            ack = -1;
        }
    }
    s.encode();
    status = s.route(ack);
    if (status)
        status = s.endofrecord(TRUE) ? 1 : 0;
    if (!status)
        dprintfx(D_FULLDEBUG, 0, "%s: unable to send the ack for the MetaInboundTransaction\n", kRecvFn);
    // A refusal that was sent properly still ends with status 0, so it counts as a failed
    // transaction here as well, and nothing is filed.
    if (!status || ack == -1) {
        status = 0;
        if (from != nullptr)
            from->rel_ref("KwMCluster* KwCluster::getRemoteCluster(KwMachine*)");
        return;
    }
    // The counterpart of the extra skiprecord in the sending do_command. A failure is only logged;
    // the entries have been accepted and are filed all the same.
    if (remoteVersion() <= 180 && !s.endofrecord(TRUE))
        dprintfx(D_FULLDEBUG, 0, "%s: unable to send endofrecord\n", kRecvFn);
    // A transaction from a cluster not marked up shows that its central manager is running again,
    // so the cluster-up handling starts; reInit starts the opposite one.
    if (!from->flagIsSet(KwMCluster::CLUSTER_UP) && cm::thecm != nullptr)
        cm::thecm->startClusterUpThread(from);
    // Entries are filed in the order they were added, and one that is refused does not keep the
    // later ones from being filed.
    ContextList<MetaData>::cursor_t cur = nullptr;
    while (MetaData* m = _list.list.next(cur))
        file(m, from);
    from->rel_ref("KwMCluster* KwCluster::getRemoteCluster(KwMachine*)");
}
