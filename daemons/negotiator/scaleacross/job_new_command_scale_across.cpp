// The new-job intake on a local cluster of a scale-across set: a job that
// came by distribution leaves its maps with the job queue daemon that
// holds it (SendJobMapCmd, 108).
#include "trans/negotiator_cmd.h"

#include "cm/cm.h"
#include "foundation/objects/kw_config.h"
#include "model/cm_job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/send_job_map_outbound_transaction.h"

void JobNewCommand::receive_steps(bool recurring)
{
    static const char* const fn = "virtual void JobNewCommand::receive_steps(bool)";
    InboundScheddTransAction::receive_steps(recurring);
    cm* d = cm::thecm;
    KwCluster* k = KwConfig::this_cluster;
    if (!status || d == nullptr || k == nullptr || !k->isScaleAcrossLocal())
        return;
    Vector<cmJob*> found(0, 5);
    d->jobpath.lock.p();
    for (int i = 0; i < received.size(); i++) {
        cmJob* job = received[i];
        UiLink<JobStep>* cur = nullptr;
        Step* first = job->getFirstJobStep(cur);
        if (first == nullptr || first->stepVars() == nullptr || !(first->stepVars()->flags & StepVars::SCALE_ACROSS))
            continue;
        // A job new here is filed by the negotiation thread later: until
        // then the copy just read is the job.
        cmJob* held = d->jobpath.do_find(const_cast<char*>(job->id().chars()));
        if (held == nullptr) {
            job->get_ref(fn);
            held = job;
        }
        found.insert(held);
    }
    d->jobpath.lock.v();
    for (int i = 0; i < found.size(); i++) {
        cmJob* job = found[i];
        UiLink<JobStep>* cur = nullptr;
        Step* first = job->getFirstJobStep(cur);
        if (first != nullptr && first->stepVars() != nullptr &&
            (first->stepVars()->flags & StepVars::SCALE_ACROSS_COPY))
            SendJobMapOutboundTransaction::queueMaps(job, true, true);
        job->rel_ref(fn);
    }
}
