#include "protocol/local_job_start_transaction.h"

#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/startd.h"
#include "core/startd_machine.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/attributed_list.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/spool/element_datum.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_job_start_order.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"
#include "steps/startd_step.h"

namespace {

// The accepted start orders whose local start has not ended, by step id
// and dispatch time.
std::mutex inFlightMutex;
std::map<std::pair<std::string, int>, int> inFlightOrders;

// The steps whose local start runs now: two orders for one step (a
// repeat sent while the first is being started) start one after the
// other, so that the second finds the first's step entered, as when all
// starts took turns; starts of other steps run side by side.
std::mutex startingMutex;
std::condition_variable startingDone;
std::set<std::string> startingSteps;

class StepStartTurn {
public:
    explicit StepStartTurn(const string& stepId) : id(stepId.chars())
    {
        std::unique_lock<std::mutex> g(startingMutex);
        startingDone.wait(g, [this] { return startingSteps.count(id) == 0; });
        startingSteps.insert(id);
    }
    ~StepStartTurn()
    {
        std::lock_guard<std::mutex> g(startingMutex);
        startingSteps.erase(id);
        startingDone.notify_all();
    }
    StepStartTurn(const StepStartTurn&) = delete;
    StepStartTurn& operator=(const StepStartTurn&) = delete;

private:
    std::string id;
};

}  // namespace

void LocalJobStartTransaction::hold()
{
    Step* named = fullJob != nullptr && stepId.length() > 0 ? fullJob->findStep(stepId) : nullptr;
    if (named == nullptr || dispatchTime != -1)
        return;
    dispatchTime = named->dispatchTime;
    std::lock_guard<std::mutex> g(inFlightMutex);
    inFlightOrders[{stepId.chars(), dispatchTime}]++;
}

int LocalJobStartTransaction::inFlight(const string& stepId, int dispatchTime)
{
    std::lock_guard<std::mutex> g(inFlightMutex);
    return inFlightOrders.count({stepId.chars(), dispatchTime}) != 0;
}

LocalJobStartTransaction::LocalJobStartTransaction(Semaphore* sem, Job* job, int* result, HierarchicalCommunique& hc)
    : OutboundTransAction(CMD_LocalJobStart, KW_SOCK_STREAM), deliverySemaphore(sem), fullJob(job),
      deliveryResult(result), buffer(nullptr), trimmedJob(nullptr), step(nullptr), communique(hc), ran(0),
      dispatchTime(-1)
{
    if (fullJob != nullptr)
        fullJob->get_ref("LocalJobStartTransaction::LocalJobStartTransaction");
    Startd* d = Startd::theStartd;
    if (d != nullptr && d->machine() != nullptr)
        localName = d->machine()->name;
}

LocalJobStartTransaction::~LocalJobStartTransaction()
{
    static const char* const fn = "LocalJobStartTransaction::~LocalJobStartTransaction";
    if (dispatchTime != -1) {
        std::lock_guard<std::mutex> g(inFlightMutex);
        auto it = inFlightOrders.find({stepId.chars(), dispatchTime});
        if (it != inFlightOrders.end() && --it->second == 0)
            inFlightOrders.erase(it);
    }
    // A transaction dropped unrun (the daemon is going) started nothing.
    if (!ran && deliveryResult != nullptr)
        *deliveryResult = JobStartOrder::NO_STEP;
    if (deliverySemaphore != nullptr)
        deliverySemaphore->v();
    delete buffer;
    if (trimmedJob != nullptr)
        trimmedJob->rel_ref(fn);
    if (fullJob != nullptr)
        fullJob->rel_ref(fn);
}

int LocalJobStartTransaction::enableRoute(Element* e)
{
    if (e == nullptr)
        return 1;
    if (e->sub_type() == KWT_STEP) {
        // Of the steps only the one the order starts: the job handed on to
        // the starter then carries that step alone.
        Step* s = dynamic_cast<Step*>(e);
        return s != nullptr && stepId.length() > 0 && strcmpx(s->id().chars(), stepId.chars()) == 0;
    }
    if (e->sub_type() == KWT_MACHINE) {
        KwMachine* m = dynamic_cast<KwMachine*>(e);
        if (m == nullptr || Machine::nameCompare(localName.chars(), m->name.chars()) != 0)
            return 0;
        dprintfx(D_STARTD, 0, "JOB_START: Comparing local machine %s with %s.\n", localName.chars(), m->name.chars());
        return 1;
    }
    if (e->sub_type() == KWT_NODE) {
        Node* n = dynamic_cast<Node*>(e);
        if (n == nullptr)
            return 0;
        UiLink<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>* cur = nullptr;
        while (auto* a = n->machineList().associations.next(cur)) {
            if (Machine::nameCompare(localName.chars(), a->object->name.chars()) == 0) {
                dprintfx(D_STARTD, 0, "JOB_START: Step is received on node  %s.\n", localName.chars());
                return 1;
            }
            dprintfx(D_STARTD, 0, "JOB_START: Local machine is %s, the first machine in the node object is %s.\n",
                     localName.chars(), a->object->name.chars());
        }
        dprintfx(D_STARTD, 0, "JOB_START: Node type is not received.\n");
        return 0;
    }
    if (e->sub_type() == KWT_TASK) {
        // The master task travels only to the machine of its instance: on
        // every other machine of a parallel step the step has none, and
        // neither this daemon nor the starter there takes itself for the
        // master's machine. A master task whose instance names no machine
        // yet travels everywhere.
        Task* t = dynamic_cast<Task*>(e);
        if (t == nullptr || !t->isMaster())
            return 1;
        UiList<TaskInstance>::cursor_t ic = nullptr;
        TaskInstance* first = t->instances.next(ic);
        if (first == nullptr || first->machineName.empty() ||
            Machine::nameCompare(localName.chars(), first->machineName.chars()) == 0)
            return 1;
        dprintfx(D_STARTD, 0, "JOB_START: The master task runs on %s, not on the local machine %s.\n",
                 first->machineName.chars(), localName.chars());
        return 0;
    }
    return 1;
}

void LocalJobStartTransaction::set_thread_control() { Thread::loseControl(); }

void LocalJobStartTransaction::do_command()
{
    static const char* const fn = "virtual void LocalJobStartTransaction::do_command()";
    Startd* d = Startd::theStartd;
    ran = 1;
    dprintfx(D_ALWAYS, 0, "JOB_START: Received start order using Hierarchical Communication.\n");
    // The step the order names, and no other: a job of several steps runs
    // here only the one being started.
    Step* named = fullJob != nullptr && stepId.length() > 0 ? fullJob->findStep(stepId) : nullptr;
    if (named == nullptr || d == nullptr) {
        if (fullJob != nullptr && fullJob->stepCount() > 0)
            dprintfx(D_ALWAYS, 0, "JOB_START: The Job %s received has no step %s.\n", fullJob->id().chars(),
                     stepId.chars());
        else
            dprintfx(D_ALWAYS, 0, "JOB_START: The Job received has no steps.\n");
        *deliveryResult = JobStartOrder::NO_STEP;
        return;
    }
    dprintfx(D_HIERARCHICAL, 0, "The Step node count in full Job is %d.\n", named->nodeCount());

    StepStartTurn turn(stepId);
    buffer = new datum{nullptr, 0};
    int code = 0;
    int reached = 0;
    // Orders about this step wait until it is entered (or refused); the
    // starts of other steps and the orders about them go on meanwhile.
    StepGate::Held gate(d->HIC, stepId.chars(), StepGate::Held::WORK);
    // The step's machine list names this machine's own record (a shared
    // object): the copy reads it and its rebuilding writes it, both under
    // the machine's lock, as the daemon's evaluation writes it.
    StartdMachine* m = d->machine();
    if (m != nullptr)
        m->writeLock(__PRETTY_FUNCTION__);
    int encoded;
    {
        Trim trim(*this);
        RouteFilter::Scope scope(&trim);
        encoded = encode_element_datum(fullJob, StartdJobStartOrder::START_ORDER_ROUTE, *buffer) == 0;
    }
    int rebuilt = 0;
    if (encoded) {
        trimmedJob = Job::createNew();
        trimmedJob->get_ref(fn);
        rebuilt = decode_element_datum(trimmedJob, StartdJobStartOrder::START_ORDER_ROUTE, *buffer) == 0;
    }
    if (m != nullptr)
        m->releaseLock(__PRETTY_FUNCTION__);
    if (!encoded) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Job cannot be send to buffer.\n");
        *deliveryResult = JobStartOrder::NO_STEP;
    } else {
        dprintfx(D_HIERARCHICAL, 0, "Buffering the Job Object is completed successfully.\n");
        if (!rebuilt) {
            dprintfx(D_ALWAYS, 0, "Rebuilding the Job from buffer is failed.\n");
            *deliveryResult = JobStartOrder::NO_STEP;
        } else {
            dprintfx(D_HIERARCHICAL, 0, "Rebuild the trimmed Job Object  from buffer Stream.\n");
            step = dynamic_cast<StartdStep*>(trimmedJob->findStep(stepId));
            if (step == nullptr) {
                dprintfx(D_ALWAYS, 0, "JOB_START: The Job received has no steps.\n");
                *deliveryResult = JobStartOrder::NO_STEP;
            } else {
                StartdStep::getRef(step, fn, __LINE__);
                dprintfx(D_HIERARCHICAL, 0, "The Step node count in trimmed Job is %d.\n", step->nodeCount());
                StartdJobStartOrder::received(step);
                // The step's place in the tree.
                step->_parent_node = communique.from();
                step->_child_count = communique.childCount();
                step->_tree_level = communique.level();
                dprintfx(D_HIERARCHICAL, 0, "The Step is received from node (%s) Hierarchically.\n",
                         step->_parent_node.chars());
                dprintfx(D_HIERARCHICAL, 0, "The Job is sent to  (%d) children  Hierarchically.\n",
                         step->_child_count);
                dprintfx(D_HIERARCHICAL, 0, "My current level in Hierarchical Tree is (%d).\n", step->_tree_level);
                for (int i = 0; i < communique.destinationCount(); i++) {
                    step->allChildren(communique.destination(i));
                    dprintfx(D_HIERARCHICAL, 0, "The children (%s) is added to children list.\n",
                             communique.destination(i).chars());
                }
                reached = 1;
                code = StartdJobStartOrder::prepare(step);
                if (code == 1)
                    code = StartdJobStartOrder::enter(step);
            }
        }
    }
    gate.release();
    free(buffer->dptr);
    buffer->dptr = nullptr;
    buffer->dsize = 0;
    if (reached) {
        // enter has started an accepted step already; the others settle
        // the result.
        switch (code) {
        case 0: *deliveryResult = JobStartOrder::NOT_INITIALIZED; break;
        case -1: *deliveryResult = JobStartOrder::OTHER_DISPATCH; break;
        default: *deliveryResult = JobStartOrder::STARTED; break;
        }
    }
    if (step != nullptr) {
        StartdStep::relRef(step, fn, __LINE__);
        step = nullptr;
    }
}
