/*
 * Carries one distribute order through its whole life: the constructor pins the job, do_command
 * sends the order and reads the answer, and the destructor lets the job go. The stream steps run
 * in a fixed sequence, and the first that fails leaves status at zero and ends the exchange. A
 * failed exchange and a refusal are kept apart: reInit counts failed attempts, while a non-zero
 * answer goes to refused, which changes the step's distribution states itself.
 */
#include "scaleacross/distribute_job_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "scaleacross/cluster_set.h"
#include "scaleacross/scale_across_step_data.h"

namespace {
const char* const kSendFn = "virtual void DistributeJobOutboundTransaction::do_command()";
const char* const kRef = "DistributeJobOutboundTransaction";
}  // namespace

DistributeJobOutboundTransaction::DistributeJobOutboundTransaction(cmJob* job, const Vector<string>& clusters)
    : OutboundTransAction(CMD_DistributeJobCmd, KW_SOCK_STREAM), _retry_count(0), _max_retries(3), _job(job),
      _cluster_names(clusters)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
    // The order may run long after the cycle that made it: the job stays.
    if (_job != nullptr)
        _job->get_ref(kRef);
}

DistributeJobOutboundTransaction::~DistributeJobOutboundTransaction()
{
    _cluster_names.clear();
    if (_job != nullptr)
        _job->rel_ref(kRef);
}

void DistributeJobOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    s.encode();
    string id = _job != nullptr ? _job->id() : string();
    // An order without a job still sends an empty id, so the receiver meets the same record layout
    // in either case.
    if (!(status = s.route(id))) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s:can't send job id\n", kSendFn);
        return;
    }
    // The element array wraps the name list for routing and must be deallocated whether or not the
    // routing worked.
    Element* names = Element::allocate_array(KWT_STRING, &_cluster_names);
    status = names != nullptr && names->route(s);
    if (names != nullptr)
        names->deallocate();
    if (status)
        status = s.endofrecord(TRUE) ? 1 : 0;
    if (!status) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s:can't send cluster list\n", kSendFn);
        return;
    }
    int ack = 0;
    s.decode();
    status = s.route(ack);
    if (status)
        s.skiprecord();
    if (!status) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s:can't receive ack\n", kSendFn);
        return;
    }
    // Stored only after the whole answer record was read, so a broken exchange keeps the value
    // from before it.
    _acknowledgement = ack;
    if (ack != 0) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s:get ack=%d\n", kSendFn, ack);
        refused();
    }
}

void DistributeJobOutboundTransaction::refused()
{
    UiLink<JobStep>* cur = nullptr;
    cmStep* s = _job != nullptr ? dynamic_cast<cmStep*>(_job->getFirstJobStep(cur)) : nullptr;
    if (s == nullptr || s->_scale_across_step_data == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s failed\n", kSendFn);
        return;
    }
    KwMCluster* set = ScaleAcross::clusterSet();
    // The lock covers the whole loop, so the named clusters change state as one step for other
    // holders of the lock.
    traced_write_lock(s->_scale_across_lock, kSendFn, "_scale_across_lock");
    for (int i = 0; i < _cluster_names.size(); i++) {
        KwMCluster* c = ScaleAcross::member(set, _cluster_names[i]);
        s->getScaleAcross()._distribution_states.postRetry(c);
        // The lookup hands back a referenced cluster or null, so the reference is given up in each
        // pass.
        if (c != nullptr)
            c->rel_ref(kSendFn);
    }
    traced_release(s->_scale_across_lock, kSendFn, "_scale_across_lock");
    if (set != nullptr)
        set->rel_ref(kSendFn);
}

OutboundTransAction::_reinit_rc DistributeJobOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc DistributeJobOutboundTransaction::reInit(int)";
    // The count rises before the test: with a limit of 3, calls one to three resend and the fourth
    // gives up.
    if (++_retry_count <= _max_retries)
        return REINIT_RESEND;
    Machine* m = queue != nullptr ? queue->machine() : nullptr;
    dprintfx(D_ALWAYS, 0, "%s: Could not send distribute order for job %s to schedd on %s.\n", fn,
             _job != nullptr ? _job->id().chars() : "",
             m != nullptr ? m->name.chars() : (queue != nullptr ? queue->hostName() : ""));
    return REINIT_GIVE_UP;
}
