// The negotiator's distribution of scale-across jobs: choosing the local
// clusters a step's job still has to reach and ordering its job queue
// daemon to send it there (main cluster), reporting an arrival to the
// main cluster (local clusters), and the job intake's hooks for a
// scale-across step.
#include "cm/cm.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/cluster_set.h"
#include "scaleacross/distribute_job_outbound_transaction.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_scheduler.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/scheduler.h"

namespace {

const char* const kLockName = "_scale_across_lock";

// Adds one line to the step's report without logging it; distribute_job logs the collected lines
// at the end of its selection. The format must hold exactly one %s, for the cluster name.
void report(cmStep* s, const char* fmt, const string& name)
{
    string line;
    dprintfToBuf(line, D_NOHEADER, fmt, name.chars());
    s->_distribution_report += line;
}

// This cluster is the scale-across main cluster.
bool main_cluster()
{
    KwCluster* k = KwConfig::this_cluster;
    if (k == nullptr || !k->scale_across_enabled)
        return false;
    KwMCluster* set = k->getMCluster();
    if (set == nullptr)
        return false;
    // Only the record's existence matters here, so the reference from getMCluster goes back at
    // once.
    set->rel_ref("bool main_cluster()");
    return k->isScaleAcrossMain() != 0;
}

// Every chosen cluster back to NOT_SENT (the job was not sent after all).
void roll_back(cmStep* s, KwMCluster* set, const Vector<string>& names)
{
    static const char* const fn = "void cm::distribute_job(cmJob*)";
    // The lock is taken here, so the caller must have let go of it first. The names are looked up
    // again because the list of chosen clusters holds no records.
    traced_write_lock(s->_scale_across_lock, fn, kLockName);
    for (int i = 0; i < names.size(); i++)
        if (KwMCluster* c = ScaleAcross::member(set, names[i])) {
            s->getScaleAcross()._distribution_states.postRetry(c);
            c->rel_ref(fn);
        }
    traced_release(s->_scale_across_lock, fn, kLockName);
}

}  // namespace

// Decides for one candidate cluster whether the job goes there now. The caller holds the step's
// _scale_across_lock for writing, since the state is read and then changed, and passes a non-null
// cluster.
void cm::insert_sending_list(cmStep* s, KwMCluster* c, Vector<string>& names)
{
    ScaleAcrossClusterStates& states = s->getScaleAcross()._distribution_states;
    ScaleAcross::ArrivalState now = states.stateOf(c);
    const bool up = c->flagIsSet(KwMCluster::CLUSTER_UP) != 0;
    if (up && c->flagIsSet(KwMCluster::CM_CONTACT_KNOWN)) {
        // A cluster with any other state has been dealt with before. For example, a first run
        // finds no entry, adds the name and sets SENT; a second run finds SENT and returns, so the
        // job is not ordered there twice.
        if (now != ScaleAcross::NOT_FOUND && now != ScaleAcross::NOT_SENT)
            return;
        names.insert(c->name);
        // Set before anything is queued; distribute_job undoes it through roll_back when the
        // schedd's machine cannot be found.
        states.state(c, ScaleAcross::SENT);
        return;
    }
    report(s, up ? "Cluster %s: CM contact is unknown.\n" : "Cluster %s: cluster is down\n", c->name);
    // An unreachable cluster still gets an entry, so the table shows it as waiting and a later run
    // can choose it. An existing state is left alone.
    if (now == ScaleAcross::NOT_FOUND)
        states.state(c, ScaleAcross::NOT_SENT);
}

// Works in two stages: it picks the clusters and marks them SENT under the step's lock, then, with
// the lock released, queues one transaction to the job's schedd and starts the arrival timer. It
// can be called again for the same job, because clusters already marked SENT are passed over.
void cm::distribute_job(cmJob* job)
{
    static const char* const fn = "void cm::distribute_job(cmJob*)";
    if (job == nullptr)
        return;
    UiLink<JobStep>* jc = nullptr;
    // The distribution state of the whole job is kept on its first step; a job whose first step
    // has no scale-across data is left alone.
    cmStep* s = dynamic_cast<cmStep*>(job->getFirstJobStep(jc));
    ClusterInfo* ci = job->clusterInfo();
    if (ci == nullptr) {
        dprintfx(D_ALWAYS, 0, "SA: Distribute: cluster info of job %s is NULL, cannot distribute.\n",
                 job->id().chars());
        return;
    }
    if (s == nullptr || s->_scale_across_step_data == nullptr)
        return;
    Vector<string> requested = ci->requested_clusters;
    KwMCluster* set = ScaleAcross::clusterSet();
    Vector<string> chosen;
    traced_write_lock(s->_scale_across_lock, fn, kLockName);
    s->_distribution_report = "";
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    // The word "any" counts only when it stands alone. A list of "any" and "A" takes the other
    // branch, where "any" is looked up as a cluster name like the rest.
    if (requested.size() == 0 || (requested.size() == 1 && requested[0] == "any")) {
        dprintfx(D_FULLDEBUG, 0, "SA: Distribute: request cluster list is empty or 'any'.\n");
        UiList<Assoc>::cursor_t cur = nullptr;
        while (Assoc* a = set != nullptr ? set->memberClusters.associations.next(cur) : nullptr) {
            KwMCluster* c = a->object;
            // A null cluster reads as flags 0 and so fails the SCALE_ACROSS_LOCAL test below,
            // which keeps null out of insert_sending_list.
            const int flags = c != nullptr ? c->readFlags() : 0;
            if (!(flags & KwMCluster::SCALE_ACROSS_MAIN) && (flags & KwMCluster::SCALE_ACROSS_LOCAL))
                insert_sending_list(s, c, chosen);
        }
    } else {
        for (int i = 0; i < requested.size(); i++) {
            // This lookup returns a reference, released at the end of each pass; the loop over all
            // members above borrows its pointers from the set instead.
            KwMCluster* c = ScaleAcross::member(set, requested[i]);
            const int flags = c != nullptr ? c->readFlags() : 0;
            if (c == nullptr)
                report(s, "Cluster %s: unknown cluster\n", requested[i]);
            else if (flags & KwMCluster::SCALE_ACROSS_MAIN)
                report(s, "Cluster %s: the main cluster\n", c->name);
            else if (!(flags & KwMCluster::SCALE_ACROSS_LOCAL))
                report(s, "Cluster %s: does not allow scale-across jobs\n", c->name);
            else
                insert_sending_list(s, c, chosen);
            if (c != nullptr)
                c->rel_ref(fn);
        }
    }
    if (!s->_distribution_report.empty())
        dprintfx(D_NEGOTIATE, 0, "SA: Distribute: %s", s->_distribution_report.chars());
    // Must come before roll_back, which takes the same lock for writing.
    traced_release(s->_scale_across_lock, fn, kLockName);
    // With nothing to send, no timer is started; the reasons stay in the step's report until the
    // next run clears it.
    if (chosen.size() == 0) {
        if (set != nullptr)
            set->rel_ref(fn);
        return;
    }
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
        string names;
        for (int i = 0; i < chosen.size(); i++)
            names += chosen[i] + " ";
        dprintfx(D_FULLDEBUG, 0, "SA: Distribute: job %s to clusters %s\n", job->id().chars(), names.chars());
    }
    cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine(job->scheddHost().chars()));
    if (schedd == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "SA: Distribute: schedd_machine(%s)==NULL\n", job->scheddHost().chars());
        // Nothing went: the chosen clusters wait for a later distribution
        // instead of an arrival that cannot come.
        roll_back(s, set, chosen);
        if (set != nullptr)
            set->rel_ref(fn);
        return;
    }
    if (set != nullptr)
        set->rel_ref(fn);
    schedd->enqueueToSchedd(new DistributeJobOutboundTransaction(job, chosen));
    schedd->rel_ref(fn);
    KwCluster* k = KwConfig::this_cluster;
    int timeout = k != nullptr ? k->scale_across_timeout : 0;
    ScaleAcrossStepData& sa = s->getScaleAcross();
    // waitForDistribute depends on this timer: when it wakes and the timer is no longer armed, it
    // treats the clusters still pending as timed out.
    sa._timer.enable(ScaleAcross::timeoutMillis(timeout), &sa._event);
    dprintfx(D_FULLDEBUG, 0, "SA: Timer started for %s. Will timeout in %d seconds\n",
             sa._distribution_states._name.chars(), timeout);
}

// Runs on a local cluster and only queues the notice for the main cluster's central manager; it
// does not wait for the result.
void cm::distributed_step_arrived(string stepId)
{
    dprintfx(D_FULLDEBUG, 0, "SA: Step %s arrived\n", stepId.chars());
    MetaResponseStepArrived* m = new MetaResponseStepArrived();
    m->_step_id = stepId;
    MetaOutboundTransaction* t = new MetaOutboundTransaction();
    t->add(m);
    t->_retry_count = 0;
    t->_max_retries = 3;
    t->_check_acceptance = 1;
    t->queueMainCM();
}

void cm::processNewScaleAcrossStep(cmStep* s)
{
    static const char* const fn = "void cm::processNewScaleAcrossStep(cmStep*)";
    if (!(s->stepVarsFlags() & STEPVARS_SCALE_ACROSS))
        return;
    // The test above is a cheap way out without the lock. The flags are read again under it, since
    // they may have changed in between.
    s->writeLock(fn);
    const int flags = s->stepVarsFlags();
    if (flags & STEPVARS_SCALE_ACROSS) {
        if (main_cluster()) {
            // The step is passed as its own counterpart, so the cluster list that came with it
            // rebuilds its table. With an empty list the entries go back to NOT_SENT and, unless a
            // hold prevents it, distribute_job is called from there, still under this step's write
            // lock.
            s->reconcileStepClusters(s);
            switch (s->state()) {
            case Step::PENDING:
            case Step::STARTING:
            case Step::RUNNING:
            case Step::VACATE_PENDING:
                MetaScheduler::reassign_step_main_node(s);
                break;
            default:
                break;
            }
        } else if (flags & STEPVARS_SCALE_ACROSS_MAPPED)
            distributed_step_arrived(s->id());
    }
    s->unlock(fn);
}

// Handles a step that arrives again while the negotiator already has it: the existing object is
// kept and brought up to date, and the received one serves only as a source for its cluster list.
void cm::processDuplicateScaleAcrossStep(cmStep* existing, cmStep* received)
{
    static const char* const fn = "void cm::processDuplicateScaleAcrossStep(cmStep*, cmStep*)";
    if (!(existing->stepVarsFlags() & STEPVARS_SCALE_ACROSS))
        return;
    JobStartPreemptCollection* collection = nullptr;
    // Only the BACKFILL scheduler brings in the collection; with another one the pointer stays
    // null and retire does nothing. Its lock is taken before the step's and released after it, an
    // order to keep wherever both are held.
    if (scheduler != nullptr && scheduler->scheduler_type == Scheduler::BACKFILL) {
        collection = JobStartPreemptCollection::theInstance();
        traced_write_lock(collection->lock, fn, "JobStartPreemptCollection");
    }
    existing->writeLock(fn);
    const int flags = existing->stepVarsFlags();
    auto retire = [&] {
        // Only an IDLE step is retired. The first handler's result is the second one's input, so
        // the two calls belong together under both locks.
        if (existing->state() == Step::IDLE && collection != nullptr)
            collection->postTerminateSuccessEventHandler(existing,
                                                         collection->terminateSuccessEventHandler(existing));
    };
    if (flags & STEPVARS_SCALE_ACROSS) {
        if (main_cluster()) {
            retire();
            existing->reconcileStepClusters(received);
        } else if (flags & STEPVARS_SCALE_ACROSS_MAPPED) {
            // The main cluster is told again even though the step is already known here, so its
            // table can record the arrival.
            distributed_step_arrived(existing->id());
            retire();
        }
    }
    existing->unlock(fn);
    if (collection != nullptr)
        traced_release(collection->lock, fn, "JobStartPreemptCollection");
}
