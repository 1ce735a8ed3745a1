/*
 * Receives a checkpoint report, checks that the sending daemon owns the step's job, and applies
 * the report to the step before do_command returns. The report and the step it names are
 * reference-counted, and each path out of do_command gives back the references it took.
 */
#include "trans/cm_ckpt_update_inbound_transaction.h"

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "trans/cm_ckpt_update_data.h"
#include "trans/negotiator_cmd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/ckpt_transactions.h"

void CmCkptUpdateInboundTransaction::log_trans_start()
{
    CkptUpdateInboundTransaction::log_trans_start();
    cmMachine* m = sender_machine(*this);
    if (m == nullptr)
        KWEXCEPT("CmCkptUpdateInboundTransaction created with kwmachine NULL.");
    if (!m->fenced)
        m->schedd_up();
}

void CmCkptUpdateInboundTransaction::do_command()
{
    static const char* const fn = "virtual void CmCkptUpdateInboundTransaction::do_command()";
    static const char* const queues = "CmCkptUpdate::do_command";
    CmCkptUpdateData* data = new CmCkptUpdateData();
    data->get_ref(fn);
    stream->decode();
    if (kw_receive_ckpt_update(*stream, data) != 0) {
        status = 0;
        data->rel_ref(fn);
        return;
    }
    stream->skiprecord();
    string id = data->stepId;
    cm* d = cm::thecm;
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    cmStep* s = d != nullptr ? d->global_steppath.find_r(const_cast<char*>(id.chars())) : nullptr;
    dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
    dprintfx(0, D_PERF_HI, "@@@ CkptUpdate machine %s\n", id.chars());
    if (s != nullptr) {
        cmMachine* m = sender_machine(*this);
        Job* j = s->job();
        // A step without a job, or a sender without a machine record, is treated like a wrong
        // sender: the report is logged and dropped.
        if (m == nullptr || j == nullptr || !names_sending_host(j->scheddHost().chars(), m->name.chars())) {
            dprintfx(D_ALWAYS, 0, "CkptUpdate for step %s from %s ignored: the step belongs to schedd %s.\n",
                     id.chars(), peerName(), j != nullptr ? j->scheddHost().chars() : "");
        } else {
            // Update Queues is taken before the step's lock and released after it; processData
            // changes the wall-clock queues as well as the step, so it needs both.
            queues_lock(queues);
            s->writeLock(fn);
            data->processData(s);
            s->unlock(fn);
            queues_unlock(queues);
        }
        // The step came with a reference from find_r, which is released whether the report was
        // applied or ignored.
        s->rel_ref(fn);
    }
    data->rel_ref(fn);
}
