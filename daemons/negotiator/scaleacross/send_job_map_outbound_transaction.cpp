/*
 * Sends a job's map, and optionally its credential map, from the negotiator to the Schedd that
 * holds the job. queueMaps prepares the buffers, finds the Schedd's machine and queues a
 * transaction that from then on owns both buffers. do_command writes them to the stream and waits
 * for an acknowledgement, while reInit decides after a failure whether to send again. The buffers
 * stay with the transaction across retries and are freed by its destructor.
 */
#include "scaleacross/send_job_map_outbound_transaction.h"

#include <cstdlib>

#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/credential.h"
#include "records/machine/kw_cluster.h"

namespace {

const char* const kSendFn = "virtual void SendJobMapOutboundTransaction::do_command()";

// The host of the queue the transaction is on.
const char* queueHost(OutboundTransAction& t)
{
    // The host is used for log lines only, so a transaction that is on no queue yields an empty
    // text instead of a null pointer.
    MachineQueue* q = t.getQueue();
    return q != nullptr ? q->hostName() : "";
}

}  // namespace

SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(cmJob* job, datum* jobMap, datum* credMap)
    : OutboundTransAction(CMD_SendJobMapCmd, KW_SOCK_STREAM), _retry_count(0), _max_retries(3), _job_map(jobMap),
      _cred_map(credMap)
{
    static const char* const fn = "SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(cmJob*, datum*, datum*)";
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
    KwCluster* k = KwConfig::this_cluster;
    if (KwMCluster* self = k != nullptr ? k->getMCluster() : nullptr) {
        // The name and the job's id are copied, so sending and retrying later need neither the
        // cluster object nor the job. The reference that came with getMCluster is given back once
        // the name is copied.
        _cluster_name = self->name;
        self->rel_ref(fn);
    }
    if (job != nullptr)
        _job_id = job->id();
}

SendJobMapOutboundTransaction::~SendJobMapOutboundTransaction()
{
    freeMap(_cred_map);
    freeMap(_job_map);
}

// Takes the pointer by reference and nulls it, so a second call does nothing; a null map is
// accepted, which lets queueMaps free both without checking.
void SendJobMapOutboundTransaction::freeMap(datum*& d)
{
    if (d == nullptr)
        return;
    freeMapBytes(*d);
    delete d;
    d = nullptr;
}

void SendJobMapOutboundTransaction::freeMapBytes(datum& d)
{
    // The bytes are released by the stream's own routing code: in free mode, route gives back the
    // datum's buffer instead of decoding, so the empty source is enough.
    datum none{nullptr, 0};
    KwStream s(&none, XDR_DECODE);
    s.setFree();
    s.route(&d);
}

void SendJobMapOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    const char* host = queueHost(*this);
    const char* job = _job_id.chars();
    // status stays 0 on every early return and becomes 1 only after the acknowledgement has been
    // read.
    status = 0;
    s.encode();
    if (!s.route(_cluster_name)) {
        dprintfx(D_ALWAYS, 0, "%s: SA: Failed to route cluster name, %s, to Schedd on %s for job %s.\n", kSendFn,
                 _cluster_name.chars(), host, job);
        return;
    }
    // Each flag goes out ahead of its buffer, so the receiver knows whether one follows. The chain
    // below stops at the first failure, and failed names that step.
    int jobMapFlag = _job_map != nullptr ? 1 : 0;
    int credMapFlag = _cred_map != nullptr ? 1 : 0;
    const char* failed = nullptr;
    if (!s.route(_job_id))
        failed = "%s: SA: Failed to route job id to Schedd on %s for job %s.\n";
    else if (!s.route(jobMapFlag))
        failed = "%s: SA: Failed to route job map flag to Schedd on %s for job %s.\n";
    else if (jobMapFlag && !s.route(_job_map))
        failed = "%s: SA: Failed to route job map buffer to Schedd on %s for job %s.\n";
    else if (!s.route(credMapFlag))
        failed = "%s: SA: Failed to route cred map flag to Schedd on %s for job %s.\n";
    else if (credMapFlag && !s.route(_cred_map))
        failed = "%s: SA: Failed to route cred map buffer to Schedd on %s for job %s.\n";
    else if (!s.endofrecord(TRUE))
        failed = "%s: SA: Failed to route to Schedd on %s for job %s.\n";
    if (failed == nullptr) {
        // The answer is read and its value left alone.
        s.decode();
        int ack = 0;
        // skiprecord moves past the rest of the reply record, so nothing of it is left in the
        // stream.
        if (!s.route(ack) || !s.skiprecord())
            failed = "%s: SA: Failed to receive ack from Schedd on %s for job %s.\n";
    }
    if (failed != nullptr) {
        dprintfx(D_ALWAYS, 0, failed, kSendFn, host, job);
        return;
    }
    status = 1;
}

OutboundTransAction::_reinit_rc SendJobMapOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc SendJobMapOutboundTransaction::reInit(int)";
    // The count is raised before the test: with _max_retries at 3, the first three calls resend
    // and the fourth gives up, logging 4.
    if (++_retry_count <= _max_retries) {
        dprintfx(0, D_MUSTER_HI,
                 "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, will retry. Retry count = %d.\n",
                 fn, queueHost(*this), _job_id.chars(), _retry_count);
        return REINIT_RESEND;
    }
    dprintfx(0, D_MUSTER_HI,
             "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, %d times, Giving up.\n", fn,
             queueHost(*this), _job_id.chars(), _retry_count);
    return REINIT_GIVE_UP;
}

void SendJobMapOutboundTransaction::queueMaps(cmJob* job, bool withCredMap, bool markScheddUp)
{
    static const char* const fn = "static void SendJobMapOutboundTransaction::queueMaps(cmJob*, bool, bool)";
    datum* jobMap = job->prepareMap(JOB_MAP_ROUTE);
    datum* credMap = nullptr;
    // The credential map is prepared only once the job map exists. Both are required when
    // withCredMap is set: if either is missing, the other is freed and nothing is queued.
    if (jobMap != nullptr && withCredMap) {
        Credential* c = job->credential();
        credMap = job->prepareMap(c != nullptr && (c->flags & 0x2000) ? MAPPED_CRED_MAP_ROUTE : CRED_MAP_ROUTE);
    }
    if (jobMap == nullptr || (withCredMap && credMap == nullptr)) {
        freeMap(jobMap);
        freeMap(credMap);
        return;
    }
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(job->scheddHost().chars()));
    if (m == nullptr) {
        freeMap(jobMap);
        freeMap(credMap);
        return;
    }
    if (markScheddUp) {
        m->lockMachine(fn);
        // Only a Schedd not yet marked up is changed, under the machine's lock, so the state and
        // time stamp of one already up stay untouched.
        if (!m->scheddUp()) {
            m->stateFlags |= cmMachine::SCHEDD_UP;
            m->state = 0;
            m->timeStamp = Timer::now();
            dprintfx(0, D_MUSTER_HI, "Remote Schedd on machine %s is up\n", m->name.chars());
        }
        m->unlockMachine(fn);
    }
    // Ownership of both maps passes to the transaction here, so they must not be freed afterwards.
    m->enqueueToSchedd(new SendJobMapOutboundTransaction(job, jobMap, credMap));
    m->rel_ref(fn);
}

void SendJobMapOutboundTransaction::queueJobMap(cmStep* s)
{
    // Steps without the mapped flag send nothing. For the others only the job map goes out, and
    // the machine's Schedd state is left alone.
    if (!(s->stepVarsFlags() & STEPVARS_SCALE_ACROSS_MAPPED))
        return;
    if (cmJob* job = dynamic_cast<cmJob*>(s->job()))
        queueMaps(job, false, false);
}
