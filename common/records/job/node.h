// Node: one node request of a step (minimum and maximum machine count,
// preference and requirement texts) with its tasks and its consumable
// requirements per node instance (the node_resources statement).
#ifndef VORAX_RECORDS_JOB_NODE_H
#define VORAX_RECORDS_JOB_NODE_H

#include "foundation/containers/rare_text.h"
#include "foundation/containers/rare_texts.h"
#include "foundation/objects/context.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/objects/record_slot.h"

class Task;
class KwMachine;
class NodeMachineUsage;
template <class Object, class Attribute>
class AttributedList;
template <class Object, class Attribute>
struct EmptyAttributedList;

class Node : public Context {
public:
    Node();
    ~Node() override;
    KW_Type sub_type() const override { return KWT_NODE; }
    const char* type_name() const override { return "Node"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new Node(); }
    int verify_content() override;

    // Adds a task (the node keeps one reference).
    void addTask(Task* t);
    int taskCount() const { return tasks.count; }
    // Tasks per node instance; the master task counts only when asked.
    int initiatorCount(int withMaster = 0);
    Task* getTask(const char* taskName);
    // The node's own consumable requirements (once per node instance,
    // whatever its tasks ask), paired by index as a task's are.
    // addResourceReq adds one or sets the amount of the one of that name
    // (found without regard to case); resourceReq answers -1 for a name
    // the node does not request.
    void addResourceReq(const char* name, long long amount);
    long long resourceReq(const char* name) const;
    void clearResourceReqs();
    int resourceReqCount() const { return resourceNames.size(); }
    // The machines the node runs on, each with its usage record.
    // addMachine answers the usage (new, or the one already there);
    // removeMachine 1 when the machine was there.
    NodeMachineUsage* addMachine(KwMachine& m);
    int removeMachine(KwMachine& m);
    NodeMachineUsage* machineUsage(KwMachine& m);
    int machineCount() const;
    // The list, made on first use.
    AttributedList<KwMachine, NodeMachineUsage>& machineList();

    // A one-line description for logs.
    string& format(string& out);

    RareText name;
    int minInstances;
    int maxInstances;
    RareText preferences;
    RareText requirements;
    int hostIndex;           // index into the step's host list (-1 none)
    RareText virtualName;
    UiList<Task> tasks;
    RareTexts resourceNames;
    RareTexts resourceCounts;   // decimal amounts, paired by index

private:
    // Held once the node has a machine (a queued step's nodes have none).
    RecordSlot<AttributedList<KwMachine, NodeMachineUsage>, EmptyAttributedList<KwMachine, NodeMachineUsage>> machines;
};

#endif
