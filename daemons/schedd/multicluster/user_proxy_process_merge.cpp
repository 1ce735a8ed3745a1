// UserProxyProcess: the re-parsed job read from the child and merged into
// the job the daemon holds.
//
// What a process running as the user sends is never decoded over the held
// job: it is read into a job of its own, whose steps' parse results (the
// step variables, the nodes with their tasks, the adapter and resource-set
// requests, the keywords a step is parsed from, the step's environment)
// then replace those of the held steps. The held job keeps its identity,
// credentials, hosts, multicluster record and every step its identity and
// state; the executables of the held master tasks come back over the
// re-parsed ones (route command 140).
#include "multicluster/user_proxy_process.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "queue/kv_job.h"
#include "records/job/node.h"
#include "records/machine/adapter_req.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "step/schedd_step.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

template <class T>
void take_list(UiList<T>& to, UiList<T>& from)
{
    while (T* x = to.delete_first()) x->rel_ref(nullptr);
    while (T* x = from.delete_first()) to.insert_last(x);   // the reference moves with it
}

}  // namespace

// The parse results of one step. The mark of a copy the main scale-across
// cluster distributed is this cluster's, not the file's: it stays. So does
// the copy's cluster option, which the main cluster may have changed since
// the file was written (a waiting job made a scale-across job).
void UserProxyProcess::mergeStep(Step& held, Step& parsed)
{
    StepVars* hv = held.stepVars();
    const bool copy = hv != nullptr && (hv->flags & StepVars::SCALE_ACROSS_COPY) != 0;
    const string option = copy ? hv->cluster_option : string();
    const unsigned int spread = copy ? (hv->flags & StepVars::SCALE_ACROSS) : 0;
    held.stepVars(parsed.stepVars());
    if (copy && held.stepVars() != nullptr) {
        StepVars* v = held.stepVars();
        v->flags = (v->flags & ~static_cast<unsigned int>(StepVars::SCALE_ACROSS)) | spread | StepVars::SCALE_ACROSS_COPY;
        v->cluster_option = option;
    }
    take_list(held.nodes, parsed.nodes);
    take_list(held.adapterReqs, parsed.adapterReqs);
    held.name = parsed.name;
    held.mode = parsed.mode;
    held.nodeUsage = parsed.nodeUsage;
    held.taskGeometry = parsed.taskGeometry;
    held.taskGeometryCount = parsed.taskGeometryCount;
    held.dependency = parsed.dependency;
    held.tracker = parsed.tracker;
    held.trackerArgs = parsed.trackerArgs;
    held.umask = parsed.umask;
    held.preemptable = parsed.preemptable;
}

int UserProxyProcess::routeJobObject()
{
    static const char* const fn = "int UserProxyProcess::routeJobObject()";
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (routeCommand == 140) {
        dprintfx(0, D_MUSTER_HI,
                 "(MUSTER) %s: Walking each step in the job: clearing the environment variable vector, saving the "
                 "master tasks TaskVars and resetting the blocking value.\n",
                 fn);
        UiLink<JobStep>* cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
            KvStep* kv = dynamic_cast<KvStep*>(st);
            ScheddStep* ss = kv && d ? d->findStep(kv, fn) : nullptr;
            if (ss == nullptr) continue;
            Task* master = st->masterTask();
            delete ss->masterTaskVars;
            ss->masterTaskVars = master && master->taskVars() ? new TaskVars(*master->taskVars()) : nullptr;
            ss->rel_stepRef(fn);
        }
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Reading job object over stdout.\n", fn);
    readStream->setRouteFlag(0x82000000u | (static_cast<unsigned int>(routeCommand) & 0xFFFFFFu));
    readStream->decode();
    Element* e = nullptr;
    int ok = Element::route_decode(*readStream, e);
    if (ok) ok = readStream->skiprecord();
    Job* parsed = ok ? dynamic_cast<Job*>(e) : nullptr;
    if (parsed) parsed->get_ref(fn);
    else if (e) e->deallocate();
    int rc = 0;
    // The re-parse must give the same steps, under the same identifiers.
    int same = parsed != nullptr && parsed->stepCount() == job->stepCount();
    if (same) {
        UiLink<JobStep>* a = nullptr;
        UiLink<JobStep>* b = nullptr;
        for (Step *h = job->getFirstJobStep(a), *p = parsed->getFirstJobStep(b); h && p;
             h = job->getNextJobStep(a), p = parsed->getNextJobStep(b))
            if (!(h->id() == p->id())) same = 0;
    }
    if (!same && parsed) {
        parsed->rel_ref(fn);
        parsed = nullptr;
    }
    if (parsed == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error occurred during transmission of Job object from the kwuserproxy process.\n",
                 fn);
        dprintfToBuf(errorText, kMsg, 56, 53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                     "", localHost.chars());
        rc = -1;
    } else {
        // The held job's write lock serialises the merge with every user of
        // its steps (the queries that encode them).
        job->jobLock.p();
        UiLink<JobStep>* a = nullptr;
        UiLink<JobStep>* b = nullptr;
        int index = 0;
        for (Step *h = job->getFirstJobStep(a), *p = parsed->getFirstJobStep(b); h && p;
             h = job->getNextJobStep(a), p = parsed->getNextJobStep(b), index++) {
            mergeStep(*h, *p);
            job->Environment(index, parsed->Environment(index));
        }
        job->jobLock.v();
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Done reading job object for job %s\n", fn, job->name().chars());
        parsed->rel_ref(fn);
    }
    if (routeCommand == 140) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Walking each step in the updated job and restoring the TaskVars.\n", fn);
        UiLink<JobStep>* cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
            KvStep* kv = dynamic_cast<KvStep*>(st);
            ScheddStep* ss = kv && d ? d->findStep(kv, fn) : nullptr;
            if (ss == nullptr || ss->masterTaskVars == nullptr) {
                if (ss) ss->rel_stepRef(fn);
                dprintfToBuf(errorText, kMsg, 56, 53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                             "", localHost.chars());
                return -1;
            }
            TaskVars& saved = *ss->masterTaskVars;
            UiList<Node>::cursor_t nc = nullptr;
            for (Node* n = st->nodes.next(nc); n; n = st->nodes.next(nc)) {
                UiList<Task>::cursor_t tc = nullptr;
                for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
                    TaskVars* tv = t->taskVars();
                    if (tv == nullptr) continue;
                    tv->executable(saved.exec);
                    tv->execArgs = saved.execArgs;
                    tv->taskExecutable(saved.taskExec);
                    tv->taskExecArgs = saved.taskExecArgs;
                    tv->execSize = saved.execSize;
                    tv->executableIndex = saved.executableIndex;
                }
            }
            ss->rel_stepRef(fn);
            StepVars* v = st->stepVars();
            if (v) {
                v->cluster_option = string(v->cluster_option);
                if (stricmp(v->cluster_option.chars(), "scale_across") == 0) v->flags |= StepVars::SCALE_ACROSS;
                else v->flags &= ~static_cast<unsigned int>(StepVars::SCALE_ACROSS);
            }
        }
    }
    return rc;
}
