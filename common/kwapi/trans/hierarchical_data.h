// The data a hierarchical communique carries down the tree of execution
// daemons: HierarchicalData (with the error entries the tree reports back)
// and its three kinds, the start order (JobStartOrder, 149), the job
// command (HierJobCmd, 150) and the master port (HierMasterPort, 151).
//
// Each kind is created through its own factory pointer (_allocFcn), which
// a daemon replaces at configuration with its own subclass's factory, so
// everything the library decodes in that daemon is the daemon's class.
//
// A start order carries its job with only the step it starts (its
// enableRoute), so what a start ships does not grow with the job's number
// of steps.
//
// Item numbers of their routed forms (our own, never renumbered):
//   49601 error machines (text vector), 49602 error codes (int vector)
//   49611 step id, 49612 command code, 49613 dispatch time,
//   49614 machine list (text vector; left out when empty)
//   49621 step name, 49622 master port, 49623 master host
//   49631 job (record; left out when none), 49632 step id, 49633 first
#ifndef VORAX_KWAPI_TRANS_HIERARCHICAL_DATA_H
#define VORAX_KWAPI_TRANS_HIERARCHICAL_DATA_H

#include "foundation/containers/simple_vector.h"
#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"

class HierarchicalCommunique;
class Job;
class Semaphore;

enum : int {
    HS_ERROR_MACHINES = 49601,
    HS_ERROR_CODES = 49602,
    HS_JOBCMD_STEP_ID = 49611,
    HS_JOBCMD_COMMAND = 49612,
    HS_JOBCMD_DISPATCH_TIME = 49613,
    HS_JOBCMD_MACHINES = 49614,
    HS_PORT_STEP_NAME = 49621,
    HS_PORT_MASTER_PORT = 49622,
    HS_PORT_MASTER_HOST = 49623,
    HS_ORDER_JOB = 49631,
    HS_ORDER_STEP_ID = 49632,
    HS_ORDER_FIRST = 49633,
};

class HierarchicalData : public Context {
public:
    // Delivery results a node leaves in deliver's int: 3 taken (a start
    // order: 1, JobStartOrder::STARTED); anything else goes back to the
    // originator as that node's error code.
    enum { DELIVERED = 3 };
    // Error codes the library itself gives a node.
    enum {
        HIC_UNREACHABLE = 0x4,   // the node (or the node above it) could not be reached
        HIC_NOT_HELD = 0x8,      // the node does not hold the step
    };
    // At most this many error entries travel in one report.
    enum { MAX_ERRORS = 1 << 16 };

    HierarchicalData();
    ~HierarchicalData() override;

    // Added slots, in order.
    // Releases the holder's reference (the object goes with its last one).
    virtual void destroy();
    // The tree could not deliver to the machines of the error entries
    // (on the originator). The base does nothing.
    virtual void reportFailure() {}
    // Applies the data on this node, leaves the result in rc and posts sem
    // (may be null) when done. The base only posts sem.
    virtual void deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc);
    // A different slot from Context's enableRoute(), which stays in scope:
    // this one asks about an element of the data's own encode.
    using Context::enableRoute;
    virtual int enableRoute(Element*) { return 1; }

    int errorCount() const { return errorMachines.size(); }
    const string& errorMachine(int i) const { return errorMachines[i]; }
    int errorCode(int i) const { return errorCodes[i]; }
    // The machine name and error code of entry i: 1, or 0 with both left
    // as they were when there is no such entry.
    int getErrorMachine(int i, string& machine, int& code) const;
    // Adds an entry (dropped beyond MAX_ERRORS).
    void addError(const char* machine, int code);
    void clearErrors();
    // A text for an error code.
    static const char* hicErrorString(int code);
    // The result that means the data was taken on a node.
    int takenResult() const;

protected:
    // The base's items (the error entries), for the kinds' visit.
    void visitErrors(jobcodec::FieldIO& io);
    int verifyErrors() const { return errorMachines.size() == errorCodes.size(); }

    SimpleVector<string> errorMachines;
    SimpleVector<int> errorCodes;
};

class JobStartOrder : public HierarchicalData {
public:
    explicit JobStartOrder(int first = 0);
    ~JobStartOrder() override;
    KW_Type sub_type() const override { return KWT_JOB_START_ORDER; }
    const char* type_name() const override { return "JobStartOrder"; }
    JOBCODEC_DECLARE();
    int verify_content() override { return verifyErrors(); }

    // The factory of decoded start orders (given the first flag).
    // Results of a start order on a node: 1 taken (started, ignored as a
    // repeat, or refused and the refusal reported as the step's status);
    // 4 no step, or the job could not be rebuilt; 128 the step could not be
    // set up on the node; 256 another dispatch of the step is active there.
    enum { STARTED = 1, NO_STEP = 4, NOT_INITIALIZED = 128, OTHER_DISPATCH = 256 };

    static JobStartOrder* (*_allocFcn)(int);
    static JobStartOrder* allocJobStartOrder(int first) { return new JobStartOrder(first); }
    static Context* createNew() { return _allocFcn(0); }

    // Keeps one reference on the job (the new one is taken before the old
    // one is released, so setting the same job again is safe).
    void setJob(Job* j);
    Job* job() const { return orderJob; }

    // What of the job travels with the order: of its steps only the one
    // the order starts (stepId); everything else. While the order's job is
    // written, this is the thread's route filter (on top of any filter
    // already set), so every node of the tree, and the failure report back
    // to the originator, carries that one step however many the job has.
    int enableRoute(Element* e) override;

    string stepId;
    int first;

private:
    Job* orderJob = nullptr;
};

class HierJobCmd : public HierarchicalData {
public:
    HierJobCmd();
    ~HierJobCmd() override;
    KW_Type sub_type() const override { return KWT_HIER_JOB_CMD; }
    const char* type_name() const override { return "HierJobCmd"; }
    JOBCODEC_DECLARE();
    int verify_content() override { return verifyErrors(); }

    static HierJobCmd* (*_allocFcn)();
    static HierJobCmd* allocHierJobCmd() { return new HierJobCmd(); }
    static Context* createNew() { return _allocFcn(); }

    // A copy of the list (none when empty).
    void setMachineList(const SimpleVector<string>* list);

    string stepId;
    int command = 0;
    int dispatchTime = 0;
    SimpleVector<string>* machineList = nullptr;   // owned; null when none
};

class HierMasterPort : public HierarchicalData {
public:
    HierMasterPort();
    ~HierMasterPort() override;
    KW_Type sub_type() const override { return KWT_HIER_MASTER_PORT; }
    const char* type_name() const override { return "HierMasterPort"; }
    JOBCODEC_DECLARE();
    int verify_content() override { return verifyErrors(); }

    static HierMasterPort* (*_allocFcn)();
    static HierMasterPort* allocHierMasterPort() { return new HierMasterPort(); }
    static Context* createNew() { return _allocFcn(); }

    string stepName;
    int masterPort = 0;
    string masterHost;
};

#endif
