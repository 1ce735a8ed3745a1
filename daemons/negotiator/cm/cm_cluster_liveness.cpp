// Liveness of the other clusters' central managers: the hooks that start
// the marking threads, the marking itself with its rewrite of the
// scale-across steps' distribution entries on the main cluster, and the
// polling of the local central managers not marked up.
#include "cm/cm.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/cluster_down_outbound_tx.h"
#include "scaleacross/polling_local_cm_transaction.h"
#include "scaleacross/scale_across_step_data.h"

namespace {

const char* const kDownSig = "virtual void cm::startClusterDownThread(KwMCluster*)";
const char* const kUpSig = "virtual void cm::startClusterUpThread(KwMCluster*)";
const char* const kResetSig = "void cm::startResetClusterThread(KwMCluster*)";
const char* const kMarkDownSig = "void cm::markClusterDown(KwMCluster*)";
const char* const kMarkUpSig = "void cm::markClusterUp(KwMCluster*)";
const char* const kSaLock = "_scale_across_lock";

bool isUp(KwMCluster* c) { return c->flagIsSet(KwMCluster::CLUSTER_UP) != 0; }

// The marking threads under way, for cm::waitForClusterMarkings.
std::mutex markingMutex;
std::condition_variable markingsDone;
int markingsRunning = 0;

void markingBegins()
{
    std::lock_guard<std::mutex> g(markingMutex);
    markingsRunning++;
}

void markingEnds()
{
    std::lock_guard<std::mutex> g(markingMutex);
    if (--markingsRunning == 0)
        markingsDone.notify_all();
}

// Starts body on a thread of its own holding a reference on the cluster;
// a thread that cannot start logs why and gives the reference back.
void startMarking(KwMCluster* c, void (*body)(void*), const char* threadName, const char* sig, const char* what)
{
    c->get_ref(threadName);
    markingBegins();
    int rc = Thread::start(Thread::default_attrs, body, c, 0, threadName);
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "%s: Can not start new thread to %s cluster state. rc = %d\n", sig, what, rc);
        c->rel_ref(threadName);
        markingEnds();
    }
}

void collect_step(cmStep* s, void* out, void*)
{
    s->get_ref(kMarkDownSig);
    static_cast<std::vector<cmStep*>*>(out)->push_back(s);
}

// Every step of the index, in index order, each with a reference.
std::vector<cmStep*> indexedSteps(cm& d, const char* sig)
{
    std::vector<cmStep*> steps;
    traced_read_lock(d.global_steppath.lock, sig, "global_steppath");
    d.global_steppath.do_scan(&collect_step, &steps, nullptr);
    traced_release(d.global_steppath.lock, sig, "global_steppath");
    return steps;
}

// Arms the step's exchange timer for SCALE_ACROSS_TIMEOUT seconds.
void armTimer(ScaleAcrossStepData& sa)
{
    KwCluster* k = KwConfig::this_cluster;
    int secs = k != nullptr ? k->scale_across_timeout : 0;
    sa._timer.enable(secs * 1000, &sa._event);
    dprintfx(D_FULLDEBUG, 0, "SA: Timer started for %s. Will timeout in %d seconds\n",
             sa._distribution_states._name.chars(), secs);
}

bool inExchange(ScaleAcross::ArrivalState s)
{
    return s == ScaleAcross::SENT || s == ScaleAcross::RECEIVED || s == ScaleAcross::TIMEOUT;
}

// Runs fn on each scale-across step of the index under its step lock
// (read) and its _scale_across_lock (write), then lets the step go.
template <class Fn>
void forEachScaleAcrossStep(cm& d, const char* sig, Fn fn)
{
    for (cmStep* s : indexedSteps(d, sig)) {
        s->readLock(sig);
        traced_write_lock(s->_scale_across_lock, sig, kSaLock);
        if (s->_scale_across_step_data != nullptr)
            fn(s, *s->_scale_across_step_data);
        traced_release(s->_scale_across_lock, sig, kSaLock);
        s->unlock(sig);
        s->rel_ref(kMarkDownSig);
    }
}

}  // namespace

void cm::startClusterDownThread(KwMCluster* c)
{
    if (c == nullptr || !isUp(c))
        return;
    dprintfx(0, D_MUSTER_HI, "SA: Starting thread to mark cluster %s to DOWN state.\n", c->name.chars());
    startMarking(c, &cm::markClusterDownThread, "cm::markClusterDownThread", kDownSig, "change");
}

void cm::startClusterUpThread(KwMCluster* c)
{
    if (c == nullptr || isUp(c))
        return;
    if (!c->flagIsSet(KwMCluster::CM_CONTACT_KNOWN)) {
        // Marked up later, when its central manager is heard from.
        if (KwConfig::this_cluster != nullptr)
            KwConfig::this_cluster->requestRemoteCMContact(c);
        return;
    }
    dprintfx(0, D_MUSTER_HI, "SA: Starting thread to mark cluster %s to UP state.\n", c->name.chars());
    startMarking(c, &cm::markClusterUpThread, "cm::markClusterUpThread", kUpSig, "change");
}

void cm::startResetClusterThread(KwMCluster* c)
{
    if (c == nullptr)
        return;
    dprintfx(0, D_MUSTER_HI, "SA: Starting thread to reset cluster %s state.\n", c->name.chars());
    startMarking(c, &cm::resetClusterThread, "cm::resetClusterThread", kResetSig, "reset");
}

namespace {

// A thread body's frame: the cluster its starter referenced, given back
// once the marking is done.
template <class Body>
void onCluster(void* cluster, const char* threadName, Body body)
{
    KwMCluster* c = static_cast<KwMCluster*>(cluster);
    if (c == nullptr)
        KWEXCEPT("cluster!=__null");
    if (cm::thecm != nullptr)
        body(*cm::thecm, c);
    c->rel_ref(threadName);
    markingEnds();
}

}  // namespace

void cm::markClusterDownThread(void* cluster)
{
    onCluster(cluster, "cm::markClusterDownThread", [](cm& d, KwMCluster* c) { d.markClusterDown(c); });
}

void cm::markClusterUpThread(void* cluster)
{
    onCluster(cluster, "cm::markClusterUpThread", [](cm& d, KwMCluster* c) { d.markClusterUp(c); });
}

void cm::resetClusterThread(void* cluster)
{
    onCluster(cluster, "cm::resetClusterThread", [](cm& d, KwMCluster* c) {
        if (isUp(c))
            d.markClusterDown(c);
        d.markClusterUp(c);
    });
}

void cm::markClusterDown(KwMCluster* c)
{
    dprintfx(0, D_MUSTER_HI, "%s: Attempting to mark cluster %s DOWN.\n", kMarkDownSig, c->name.chars());
    if (!c->set_cluster_up(0)) {
        dprintfx(0, D_MUSTER_HI, "%s: Cluster %s is already down. No action taken.\n", kMarkDownSig,
                 c->name.chars());
        return;
    }
    dprintfx(0, D_MUSTER_HI, "%s: Cluster %s is marked DOWN.\n", kMarkDownSig, c->name.chars());
    KwCluster* k = KwConfig::this_cluster;
    if (k == nullptr || !k->isScaleAcrossMain())
        return;
    // The ids of the steps that wait again, by the host of their job queue
    // daemon, in order of first use; the machines are looked up once every
    // step lock is released.
    std::vector<std::pair<string, Vector<string>>> notices;
    forEachScaleAcrossStep(*this, kMarkDownSig, [&](cmStep* s, ScaleAcrossStepData& sa) {
        ScaleAcrossClusterStates& states = sa._distribution_states;
        if (!inExchange(states.stateOf(c)))
            return;
        const int state = s->state();
        bool waitsAgain = false;
        UiList<StepCluster>::cursor_t cur = nullptr;
        while (StepCluster* e = states._clusters.next(cur)) {
            if (e->_cluster == c) {
                if (state == Step::IDLE || state == Step::PENDING)
                    states.state(c, ScaleAcross::TIMEOUT);
            } else if (state == Step::PENDING && e->_state == ScaleAcross::RECEIVED) {
                states.state(e->_cluster, ScaleAcross::SENT);
                waitsAgain = true;
            }
        }
        if (!waitsAgain)
            return;
        const string host = s->job() != nullptr ? s->job()->scheddHost() : string();
        size_t i = 0;
        while (i < notices.size() && !(notices[i].first == host))
            i++;
        if (i == notices.size())
            notices.emplace_back(host, Vector<string>(0, 5));
        notices[i].second.insert(s->id());
        armTimer(sa);
    });
    for (auto& n : notices) {
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(n.first.chars()));
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0,
                     "%s: No machine is known for the job queue daemon on \"%s\": the ClusterDown notice for "
                     "cluster %s and %d steps is dropped.\n",
                     kMarkDownSig, n.first.chars(), c->name.chars(), n.second.size());
            continue;
        }
        m->enqueueToSchedd(new ClusterDownOutboundTx(c->name, n.second));
        m->rel_ref(kMarkDownSig);
    }
}

void cm::markClusterUp(KwMCluster* c)
{
    dprintfx(0, D_MUSTER_HI, "%s: Attempting to mark cluster %s UP.\n", kMarkUpSig, c->name.chars());
    if (!c->set_cluster_up(1)) {
        dprintfx(0, D_MUSTER_HI, "%s: Cluster %s is already up. No action taken.\n", kMarkUpSig, c->name.chars());
        return;
    }
    dprintfx(0, D_MUSTER_HI, "%s: Cluster %s is marked UP.\n", kMarkUpSig, c->name.chars());
    KwCluster* k = KwConfig::this_cluster;
    if (k != nullptr && k->isScaleAcrossMain()) {
        forEachScaleAcrossStep(*this, kMarkUpSig, [&](cmStep* s, ScaleAcrossStepData& sa) {
            ScaleAcrossClusterStates& states = sa._distribution_states;
            const ScaleAcross::ArrivalState entry = states.stateOf(c);
            const bool idle = s->state() == Step::IDLE;
            if (!c->flagIsSet(KwMCluster::CM_CONTACT_KNOWN)) {
                // The next distribution sends the job there again.
                if (idle)
                    states.state(c, ScaleAcross::NOT_SENT);
            } else if (inExchange(entry)) {
                if (idle)
                    states.state(c, ScaleAcross::SENT);
                armTimer(sa);
            }
        });
        if (c->flagIsSet(KwMCluster::CM_CONTACT_KNOWN))
            send_status(&cm::sendRefetchTx, c);
    }
    if (k != nullptr)
        k->requestRemoteCMContact(c);
}

void cm::pollingLocalCM()
{
    static const char* const fn = "void cm::pollingLocalCM()";
    dprintfx(D_FULLDEBUG, 0, "SA: polling local CMs.\n");
    KwMCluster* self = KwConfig::this_cluster != nullptr ? KwConfig::this_cluster->getMCluster() : nullptr;
    if (self == nullptr)
        return;
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    UiList<Assoc>::cursor_t cur = nullptr;
    while (Assoc* a = self->memberClusters.associations.next(cur)) {
        KwMCluster* member = a->object;
        if (member->flagIsSet(KwMCluster::SCALE_ACROSS_MAIN) || isUp(member))
            continue;
        // A central manager that cannot be reached holds its poll for as
        // long as the connection may take, which can be more than the
        // interval: its polls are not stacked up, one at a time.
        if (!member->beginContact()) {
            dprintfx(D_FULLDEBUG, 0, "SA: a polling request for local CM, %s, is still under way.\n",
                     member->name.chars());
            continue;
        }
        PollingLocalCMOutboundTransaction::queue(member, 1);
    }
    self->rel_ref(fn);
}

MonitorLocalCMs::~MonitorLocalCMs()
{
    update_interval(0);
    wait_till_inactive();
}

void MonitorLocalCMs::IntervalAction()
{
    dprintfx(0, D_PERF_HI, "MonitorLocalCMs::IntervalAction: Entered\n");
    if (cm::thecm != nullptr)
        cm::thecm->pollingLocalCM();
    dprintfx(0, D_PERF_HI, "MonitorLocalCMs::IntervalAction: Exiting\n");
}


void cm::markMainClusterHeardFrom()
{
    KwMCluster* main = KwMCluster::getMainCluster();
    if (main == nullptr)
        return;
    if (!isUp(main) && thecm != nullptr)
        thecm->startClusterUpThread(main);
    main->rel_ref("static void cm::markMainClusterHeardFrom()");
}

void cm::contactCentralManager(KwMCluster* from, KwMCluster* target)
{
    const bool toMain = target->flagIsSet(KwMCluster::SCALE_ACROSS_MAIN) && from != nullptr &&
                        !from->flagIsSet(KwMCluster::SCALE_ACROSS_MAIN);
    if (toMain)
        queueMainCMContact(from, target, 1);
    else
        PollingLocalCMOutboundTransaction::queue(target, 1);
}

void cm::waitForClusterMarkings()
{
    std::unique_lock<std::mutex> g(markingMutex);
    markingsDone.wait(g, [] { return markingsRunning == 0; });
}
