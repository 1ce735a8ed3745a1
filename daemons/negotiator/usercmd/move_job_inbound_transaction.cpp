/*
 * Carries an administrator's move request from the wire to the job queue daemon. do_command
 * decodes the parameters, answers, and then runs process_step_list under the queues lock, which
 * first checks the steps and then marks them. Because the answer has gone out by then, a refusal
 * found there travels through the remote-command record instead. The steps vector carries the
 * selection from the scan to the outbound transaction, and the destructor gives its references
 * back.
 */
#include "usercmd/move_job_inbound_transaction.h"

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "records/job/remote_cmd_parms.h"
#include "records/machine/kw_cluster.h"
#include "trans/move_job_outbound_transaction.h"

namespace {

const char* const kDoCommand = "MoveCommand::do_command";

// The scale-across checks of a move: a scale-across step on the main
// cluster, or a job whose maps came from the main cluster.
int scale_across_on_main(cmStep* s)
{
    // Steps without the scale-across flag leave here with 0, so the cluster and the job are
    // examined for scale-across steps only.
    if (!(s->stepVarsFlags() & STEPVARS_SCALE_ACROSS))
        return 0;
    KwCluster* c = KwConfig::this_cluster;
    if (c != nullptr && c->multiclusterIndicator && c->isScaleAcrossMain())
        return 1;
    // Away from the main cluster the mapped flag is read from the job's first step, not from s. No
    // job, no first step, or one that is not a cmStep counts as 0, since dynamic_cast then yields
    // null.
    Job* j = s->job();
    UiLink<JobStep>* cur = nullptr;
    Step* first = j != nullptr ? j->getFirstJobStep(cur) : nullptr;
    cmStep* f = dynamic_cast<cmStep*>(first);
    return f != nullptr && (f->stepVarsFlags() & STEPVARS_SCALE_ACROSS_MAPPED);
}

}  // namespace

MoveJobInboundTransaction::~MoveJobInboundTransaction()
{
    // The references must go while the pointers are still in the vector; clearing it first would
    // lose them.
    release_refs(&steps);
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
    steps.clear();
}

void MoveJobInboundTransaction::anchor_return_address(KwMoveJobParms* p)
{
    // Must run before p is used further, because process_step_list and the outbound transaction
    // both work from this same record.
    RemoteCmdParms* r = p->remoteParms;
    if (r == nullptr || connectionIsPrivileged())
        return;
    r->origHostName = peerName();
    r->origCluster = localClusterName();
    r->origSchedd = "";
}

void MoveJobInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "Got MoveJob command\n");
    dprintfx(0, D_PERF_HI, "@@@ MoveJob\n");
    KwMoveJobParms* p = new KwMoveJobParms();
    // do_command's own hold on the parameters; every return below releases it.
    p->get_ref(kDoCommand);
    if (!decode_request(p)) {
        dprintfx(D_ALWAYS, 0, "Error found processing MoveJob command\n");
        p->rel_ref(kDoCommand);
        status = 0;
        return;
    }
    anchor_return_address(p);
    job_list.insert(p->jobId);
    int reply = 0;
    if (!requesterIsAdministrator()) {
        dprintfx(D_ALWAYS, 0, "Vorlane administrator must issue MoveJob command\n");
        reply = -1;
    } else {
        scan_cmdjoblist(&steps);
        if (steps.size() == 0) {
            dprintfx(D_ALWAYS, 0, "Job %s does not exist.\n", p->jobId.chars());
            reply = -2;
        }
    }
    // Goes on only if the answer was sent and was 0. With -1 or -2, or when sending fails, no step
    // has been touched yet.
    if (!send_answer(reply) || reply != 0) {
        p->rel_ref(kDoCommand);
        return;
    }
    dprintfx(D_ALWAYS, 0, "User %s requested to move job %s to cluster %s\n", requesterName.chars(),
             p->jobId.chars(), p->targetCluster.chars());
    // One hold of the lock spans both checking and marking, and it is given up before the daemon
    // is looked up.
    queues_lock(kDoCommand);
    int rc = process_step_list(&steps, p);
    queues_unlock(kDoCommand);
    cm* d = cm::thecm;
    if (rc == 0 && d != nullptr) {
        // steps[0] exists, since an empty selection ended with -2 above. The first step stands for
        // the whole job in this lookup.
        cmMachine* schedd = d->scheddMachine(steps[0]);
        if (schedd != nullptr) {
            MoveJobOutboundTransaction* t = new MoveJobOutboundTransaction(p, schedd, steps);
            schedd->enqueueToSchedd(t);
            schedd->rel_ref(kDoCommand);
        } else {
            dprintfx(D_ALWAYS, 0, "MoveJob: the job queue daemon of job %s is not known.\n", p->jobId.chars());
        }
        if (d->negotiationRequested.load() == 1) {
            dprintfx(D_ALWAYS, 0, "Tapping the negotiator thread.\n");
            d->tapNegotiatorThread();
        }
    }
    p->rel_ref(kDoCommand);
}

int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* list, KwMoveJobParms* p)
{
    static const char* const fn = "int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>*, KwMoveJobParms*)";
    const char* job = p->jobId.chars();
    string text;
    int rc = 0;
    // This pass only reads and stops at the first refusal, so a job is marked whole or not at all.
    // If the second of three steps is not idle, rc becomes -32 and the first is still unmarked.
    for (int i = 0; i < list->size() && rc == 0; i++) {
        cmStep* s = (*list)[i];
        Job* j = s->job();
        // The first test that applies decides code and text: an interactive job that is also
        // running gets -1, not -32.
        if (j != nullptr && j->isInteractive()) {
            dprintfToBuf(text, 0x82, 55, 4, "%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n",
                         "kwmovejob", job);
            rc = -1;
        } else if (s->state() != Step::IDLE && s->state() != Step::HOLD && s->state() != Step::NOT_QUEUED) {
            dprintfToBuf(text, 0x82, 55, 2,
                         "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, current state is %s.\n",
                         "kwmovejob", job, s->id().chars(), s->stateName());
            // The mark set in the second pass is what turns away a further move of the same job
            // here.
            rc = -32;
        } else if (s->stepFlags & Step::MOVEJOB_HOLD) {
            dprintfToBuf(text, 0x82, 55, 7,
                         "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n",
                         "kwmovejob", job);
            rc = -32;
        } else if (scale_across_on_main(s)) {
            dprintfToBuf(text, 0x82, 55, 8,
                         "%s: 2512-390 Cannot move job %s because it is a scale_across job on the main cluster.\n",
                         "kwmovejob", job);
            rc = -1;
        }
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "%s", text.chars());
        if (p->remoteParms != nullptr && cm::thecm != nullptr)
            cm::thecm->sendCmdReturnData(p->remoteParms, 2, 1, CMD_MoveJob, rc, text);
        return rc;
    }
    cm* d = cm::thecm;
    for (int i = 0; i < list->size(); i++) {
        cmStep* s = (*list)[i];
        s->writeLock(fn);
        // The step is off the queues while its flag changes, so it is filed again with the mark
        // already in place.
        if (d != nullptr)
            d->dequeue_step(s);
        s->stepFlags |= Step::MOVEJOB_HOLD;
        if (d != nullptr)
            d->enqueue_step(s);
        s->unlock(fn);
    }
    // Set once, after the last step is filed again; do_command reads it to decide whether to tap
    // the thread.
    if (d != nullptr)
        d->negotiationRequested = 1;
    return 0;
}
