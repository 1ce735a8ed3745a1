/*
 * Defines the three kinds of data a communique can carry, a job start order, a job command and a
 * master port, on a common base that keeps the list of failed machines. Each kind's visit names
 * its fields once for encoding and decoding and begins with the base's error list, which is how
 * failures travel back with the data. The kinds are registered with the context factory during
 * static initialization, so a decoder can build them by type.
 */
#include "kwapi/trans/hierarchical_data.h"

#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/field_io.h"
#include "records/job/job.h"
#include "records/job/step.h"

namespace {
// The factories go through the kinds' _allocFcn, read at each decode, so a
// daemon's own factory installed later is used.
Context* makeOrder() { return JobStartOrder::createNew(); }
Context* makeJobCmd() { return HierJobCmd::createNew(); }
Context* makeMasterPort() { return HierMasterPort::createNew(); }

struct RegisterHierarchicalData {
    RegisterHierarchicalData() {
        ContextFactory& f = context_factory();
        f.add_context_allocator(KWT_JOB_START_ORDER, makeOrder);
        f.add_context_allocator(KWT_HIER_JOB_CMD, makeJobCmd);
        f.add_context_allocator(KWT_HIER_MASTER_PORT, makeMasterPort);
    }
} registerHierarchicalData;
}  // namespace

JobStartOrder* (*JobStartOrder::_allocFcn)(int) = &JobStartOrder::allocJobStartOrder;
HierJobCmd* (*HierJobCmd::_allocFcn)() = &HierJobCmd::allocHierJobCmd;
HierMasterPort* (*HierMasterPort::_allocFcn)() = &HierMasterPort::allocHierMasterPort;

// ---- HierarchicalData ----

HierarchicalData::HierarchicalData() : errorMachines(0, 5), errorCodes(0, 5) {}

HierarchicalData::~HierarchicalData() {}

// Gives up one reference instead of deleting, so the object lives on while a communique still
// holds it.
void HierarchicalData::destroy() { rel_ref("HierarchicalData::destroy"); }

// The default does nothing but signal, as deliverHere waits on the semaphore. The result is left
// untouched and so counts as taken.
void HierarchicalData::deliver(Semaphore* sem, int&, HierarchicalCommunique&)
{
    if (sem) sem->v();
}

void HierarchicalData::addError(const char* machine, int code)
{
    // Entries past MAX_ERRORS are dropped silently, so the count can be lower than the number of
    // machines that failed. Name and code are added together, so that one index serves both
    // vectors.
    if (errorMachines.size() >= MAX_ERRORS) return;
    errorMachines.insert(string(machine ? machine : ""));
    errorCodes.insert(code);
}

int HierarchicalData::getErrorMachine(int i, string& machine, int& code) const
{
    // An index out of range returns 0 and leaves machine and code as they were.
    if (i < 0 || i >= errorCount()) return 0;
    machine = errorMachines[i];
    code = errorCodes[i];
    return 1;
}

void HierarchicalData::clearErrors()
{
    errorMachines.clear();
    errorCodes.clear();
}

const char* HierarchicalData::hicErrorString(int code)
{
    switch (code) {
    case DELIVERED: return "delivered";
    case HIC_UNREACHABLE: return "the node could not be reached";
    case HIC_NOT_HELD: return "the step is not held on the node";
    case 16: return "the step had already ended on the node";
    case 17: return "the step had ended on the node under the same dispatch";
    case JobStartOrder::NOT_INITIALIZED: return "the step could not be set up on the node";
    case JobStartOrder::OTHER_DISPATCH: return "another dispatch of the step is active on the node";
    default: return "delivery failed on the node";
    }
}

int HierarchicalData::takenResult() const
{
    // Start orders have a success code of their own. deliverHere compares against this value, so
    // another result from deliver is recorded as an error.
    return sub_type() == KWT_JOB_START_ORDER ? static_cast<int>(JobStartOrder::STARTED) : static_cast<int>(DELIVERED);
}

void HierarchicalData::visitErrors(jobcodec::FieldIO& io)
{
    io.item(HS_ERROR_MACHINES, errorMachines);
    io.item(HS_ERROR_CODES, errorCodes);
}

// ---- JobStartOrder ----

JobStartOrder::JobStartOrder(int f) : stepId(""), first(f) {}

JobStartOrder::~JobStartOrder()
{
    if (orderJob) orderJob->rel_ref("void JobStartOrder::setJob(Job*)");
}

void JobStartOrder::setJob(Job* j)
{
    // The new job is referenced before the old one is released, so setting the same job again does
    // not lose it.
    if (j) j->get_ref("void JobStartOrder::setJob(Job*)");
    if (orderJob) orderJob->rel_ref("void JobStartOrder::setJob(Job*)");
    orderJob = j;
}

// Lets everything through but steps, and of those only the one named by stepId: in a job of three
// steps whose second is named, the other two are left out. With an empty stepId no step passes.
int JobStartOrder::enableRoute(Element* e)
{
    if (e == nullptr || e->sub_type() != KWT_STEP) return 1;
    Step* s = dynamic_cast<Step*>(e);
    return s != nullptr && stepId.length() > 0 && strcmpx(s->id().chars(), stepId.chars()) == 0;
}

namespace {
// The order's say over what of its job is written, together with the
// filter that was set before (both must let a record through).
class OrderRouteFilter : public RouteFilter {
public:
    // Reads the current filter when constructed, so it has to be made before it is installed
    // itself; otherwise outer would point back to this object and enableRoute would call itself
    // without end.
    explicit OrderRouteFilter(HierarchicalData& d) : order(d), outer(RouteFilter::current()) {}
    int enableRoute(Element* e) override
    {
        return order.enableRoute(e) && (outer == nullptr || outer->enableRoute(e));
    }

private:
    HierarchicalData& order;
    RouteFilter* outer;
};
}  // namespace

void JobStartOrder::visit(jobcodec::FieldIO& io)
{
    visitErrors(io);
    // Only writing is filtered. A reader takes the job as it comes, and could not filter it
    // anyway, since stepId is visited after the job.
    if (io.mode == jobcodec::FieldIO::ENCODE) {
        OrderRouteFilter filter(*this);
        RouteFilter::Scope scope(&filter);
        io.record(HS_ORDER_JOB, orderJob, &Job::make);
    } else {
        io.record(HS_ORDER_JOB, orderJob, &Job::make);
    }
    io.item(HS_ORDER_STEP_ID, stepId);
    io.item(HS_ORDER_FIRST, first);
}
JOBCODEC_DEFINE(JobStartOrder)

// ---- HierJobCmd ----

HierJobCmd::HierJobCmd() : stepId("") {}

HierJobCmd::~HierJobCmd() { delete machineList; }

void HierJobCmd::setMachineList(const SimpleVector<string>* list)
{
    // The object owns a copy of the names, so the caller's list may go afterwards. A null or empty
    // list leaves machineList null, which visit treats as no field at all.
    delete machineList;
    machineList = nullptr;
    if (!list || list->size() == 0) return;
    machineList = new SimpleVector<string>(0, 5);
    for (int i = 0; i < list->size(); i++) machineList->insert((*list)[i]);
}

void HierJobCmd::visit(jobcodec::FieldIO& io)
{
    visitErrors(io);
    io.item(HS_JOBCMD_STEP_ID, stepId);
    io.item(HS_JOBCMD_COMMAND, command);
    io.item(HS_JOBCMD_DISPATCH_TIME, dispatchTime);
    if (io.mode == jobcodec::FieldIO::ENCODE) {
        if (machineList && machineList->size() > 0) io.item(HS_JOBCMD_MACHINES, *machineList);
        return;
    }
    // The list is made only when its own field comes in, so a command sent without machines still
    // has a null list after decoding.
    if (io.spec == HS_JOBCMD_MACHINES && !machineList &&
        (io.mode == jobcodec::FieldIO::DECODE || io.mode == jobcodec::FieldIO::INSERT))
        machineList = new SimpleVector<string>(0, 5);
    if (machineList) io.item(HS_JOBCMD_MACHINES, *machineList);
}
JOBCODEC_DEFINE(HierJobCmd)

// ---- HierMasterPort ----

HierMasterPort::HierMasterPort() : stepName(""), masterHost("") {}

HierMasterPort::~HierMasterPort() {}

void HierMasterPort::visit(jobcodec::FieldIO& io)
{
    // The error list comes first here as in the other kinds; the remaining fields are plain values
    // that need no handling by mode.
    visitErrors(io);
    io.item(HS_PORT_STEP_NAME, stepName);
    io.item(HS_PORT_MASTER_PORT, masterPort);
    io.item(HS_PORT_MASTER_HOST, masterHost);
}
JOBCODEC_DEFINE(HierMasterPort)
