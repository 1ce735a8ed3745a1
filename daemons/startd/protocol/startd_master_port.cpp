/*
 * Turns a master port record into a transaction queued to the starter of the step it names, after
 * looking the step up in the starter table and checking who sent the record.
 */
#include "protocol/startd_master_port.h"

#include <string>

#include "core/startd.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_job_start_order.h"
#include "protocol/startd_outbound_transaction.h"
#include "steps/startd_step.h"
#include "steps/starter_table.h"

void StartdMasterPort::deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc)
{
    static const char* const fn = "virtual void StartdMasterPort::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    dprintfx(D_STARTD, 0, "H_SENDPORT: StartdMasterPort::deliver is called.\n");
    Startd* d = Startd::theStartd;
    // A malformed id never reaches the table; it ends like a step that is not held, logged with rc
    // left at DELIVERED.
    StartdStep* step = d != nullptr && StartdStep::validStepId(stepName) ? d->starter_table.getEntry(stepName) : nullptr;
    rc = HierarchicalData::DELIVERED;
    if (step == nullptr) {
        dprintfx(D_ALWAYS, 0, "H_SENDPORT: Unable to locate job data for step %s. Can't contact starter.\n",
                 stepName.chars());
    } else {
        // Where the step's tasks connect to comes only from the step's own
        // job queue daemon, or the node above in its tree.
        std::string above = hc.level() > 0 ? hc.from().chars() : "";
        // currentPeer is kept per thread, so this check must run on the thread delivering the
        // message; on another it would see an empty address.
        if (!StartdJobCmd::fromStepsScheduler(step, StartdHierarchicalMessageIn::currentPeer(), above)) {
            rc = REFUSED_SENDER;
        } else {
            dprintfx(D_STARTD, 0, "H_SENDPORT: master port %d on %s for step %s goes to its starter.\n", masterPort,
                     masterHost.chars(), stepName.chars());
            SendMasterPortOutboundTransaction* t = new SendMasterPortOutboundTransaction(step, masterPort, masterHost);
            t->get_ref(fn);
            step->queueToStarter(t);
        }
        // Gives back the entry from getEntry, on refusal too.
        StarterTable::release(step);
    }
    // Posted on every path, after rc is final, since the waiter may read rc at once.
    if (sem != nullptr)
        sem->v();
}
