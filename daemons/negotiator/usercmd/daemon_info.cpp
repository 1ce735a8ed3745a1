/*
 * Decodes one request record, keeps it by reference until the transaction is destroyed, and writes
 * the preemption dumps to the log if the record's type asks for them. A failed decode or a record
 * of another kind sets status to 0 and returns before any lock is taken.
 */
#include "usercmd/daemon_info.h"

#include "cm/cm.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"
#include "records/command/daemon_info_parms.h"

namespace {

const char* const FN = "virtual void DaemonInfoInboundTransaction::do_command()";

}  // namespace

DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction()
{
    // Still null when do_command ended without a usable record, so there is no reference to give
    // back.
    if (parms != nullptr)
        parms->rel_ref("DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction()");
}

void DaemonInfoInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ DaemonInfo\n");
    stream->decode();
    Element* e = nullptr;
    status = stream->route(e);
    DaemonInfoParms* info = status && e != nullptr ? dynamic_cast<DaemonInfoParms*>(e) : nullptr;
    CmdParms* cmd = status && e != nullptr && info == nullptr ? dynamic_cast<CmdParms*>(e) : nullptr;
    Context* p = info != nullptr ? static_cast<Context*>(info) : cmd;
    if (p == nullptr) {
        // Anything but a request record is not a request either.
        if (e != nullptr) {
            if (Context* c = dynamic_cast<Context*>(e)) {
                // Taking and dropping a reference lets the count dispose of the unwanted record;
                // an element that is not a Context is deallocated directly.
                c->get_ref(FN);
                c->rel_ref(FN);
            } else {
                e->deallocate();
            }
        }
        status = 0;
        dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    stream->skiprecord();
    p->get_ref(FN);
    parms = p;
    const int type = info != nullptr ? info->dataType : cmd->commandType;
    // Only this bit is tested, so 0x81 passes and 0x01 is refused. A refusal leaves status as
    // route set it, and the destructor still releases parms.
    if (!(type & DAEMON_INFO_PREEMPTION)) {
        dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Got request for daemon info.\n");
    // The dumps read what the cycle and the status handlers change: under
    // Update Queues for reading, which those writers hold for writing.
    cm* d = cm::thecm;
    if (d != nullptr)
        traced_read_lock(d->queuesLock(), FN, "Update Queues");
    PreemptResourcesTracker::printAnalysis();
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    // Nested inside Update Queues, the order HoldCommand also uses; reversing it here could
    // deadlock the two.
    traced_read_lock(c->lock, FN, "JobStartPreemptCollection");
    c->print();
    traced_release(c->lock, FN, "JobStartPreemptCollection");
    PreemptResourcesTracker::printGlobalStepPath();
    PreemptResourcesTracker::printInventory();
    if (d != nullptr)
        traced_release(d->queuesLock(), FN, "Update Queues");
}
