// Start (84): an external scheduler's start of a step on machines it
// names, served under SCHEDULER_TYPE API for a Vorlane administrator.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_START_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_START_COMMAND_H

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/containers/ui_list.h"
#include "foundation/wire/vector.h"
#include "usercmd/cm_user_command.h"

class cmMachine;
class KwAdapter;
class Machine_Allocation;
class Node;

class StartCommand : public cmUserCommand {
public:
    StartCommand(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    // Reads the StartParms, checks the scheduler in force, the requester
    // (the connection's authenticated identity), the step and each named
    // machine, starts the step and answers one integer: 0 or a refusal.
    void do_command() override;

    // Whether the machine can take the step now: on the server path (-10),
    // a run-class record of the step's class with a free initiator (-11),
    // every node's requirements true there unless the step names its own
    // hosts (-12), a free starter of the step's kind (-10). 0 after
    // appending the machine to the list. Changes no counter; the caller
    // holds the machine's lock.
    static int check_mach(cmStep* s, cmMachine* m, Vector<cmMachine*>* list);

    // Lays the step's nodes over the machine list (the instance of a node
    // runs on the machine of its first task's entry), assigns each node
    // and dispatches the step. A node that cannot be assigned takes back
    // every machine usage this start gave the step: a failed start leaves
    // the step as it came, with nothing counted. 0, or the code refused.
    static int start_step(cmStep* s, Vector<cmMachine*>* list);
    static int start_step_ext(cmStep* s, Vector<cmMachine*>* list, Vector<string>& devices, Vector<string>& protocols,
                              Vector<string>& subsystems, Vector<int>& windows, Vector<unsigned long long>& memory);
    // One node on the machines of its instances, the adapters chosen by
    // the scheduler's adapter check (-12 when a machine fails it; then the
    // node has been given nothing).
    static int assign_step(cmStep* s, UiList<cmMachine>* machines, Node* n);
    // One machine of the node, under its write lock: one instance more of
    // the node there, and for each of its k tasks the windows of the
    // requirements the allocation's adapters took in the check (or, for a
    // parallel step without requirements, the machine's IP adapter); i is
    // the machine's number within the node.
    static void assign_step_to_mach(cmStep* s, Node* n, Machine_Allocation* a, int k, int i);
    // One node with the adapter usages the request lists, from usage index
    // 'next' on, u per task: -21 a device the machine lacks or one that is
    // not a physical adapter, -26 user space on a non-switch adapter.
    static int assign_step_ext(cmStep* s, UiList<cmMachine>* machines, Node* n, int& next, int u,
                               Vector<string>& devices, Vector<string>& protocols, Vector<string>& subsystems,
                               Vector<int>& windows, Vector<unsigned long long>& memory);
    // Restarting a preempted step on the machines it held: 0 when it is
    // Resume Pending with its counts taken again; -5 not on the
    // system-preempted index; -12 its adapters cannot serve it; -1 the
    // cluster's preemptable resources the suspension gave back are not
    // that free again, or an adapter refuses to take back a usage the
    // suspension gave back (its window held by another step). On -12 and
    // -1 nothing is taken again and the step stays Preempted on the
    // system-preempted index.
    static int reassign_step(cmStep* s);
    // The windows steps resumed together take back: adapter (as the
    // node's usage names it), the member adapter's name, window id.
    typedef std::set<std::tuple<const KwAdapter*, std::string, int>> Windows;
    // The adapter check reassign_step makes before it changes anything:
    // whether the adapters of every machine the step's nodes hold can
    // serve it again. With claimed, a window that a step resumed with it
    // takes back refuses it too, and the windows it would take back are
    // added when it passes. 0, or -12; the caller holds the step's lock.
    static int check_reassign_adapters(cmStep* s, Windows* claimed = nullptr);
    // Whether a coscheduled set can be resumed whole: every member on the
    // system-preempted index (else -5) and passing the adapter check, the
    // windows of the members before it counted as taken (else -12), and
    // the cluster's preemptable resources the members gave back free
    // again for all of them together (else -1). 0, or the first refusal
    // with its member in refused. Changes nothing.
    static int check_reassign_set(const std::vector<cmStep*>& members, cmStep** refused);
    // Gives back the preempted-initiator counts (data-staging ones for a
    // data-staging step) the step holds on every machine it uses.
    static void decrement_preempted_initiators(cmStep* s);

    // Whether a start description fits the step: the machine list (one
    // entry per task, a machine's entries together), the adapter devices
    // (a fixed number per task), the protocols (one per window, each the
    // same for every task) and their subsystems ("US" or "IP"). 0, or the
    // code the requester is told: -13 counts or grouping that do not fit
    // the nodes, -15 a machine's entries apart, -21 an adapter the machine
    // lacks, -22 protocols and devices that do not pair up, -1 a task's
    // protocols unlike the first task's, -24 an unknown protocol, -23 one
    // protocol with both subsystems, -25 MPI_ZOMA or PVM with another, -26
    // an unknown subsystem. Nothing is changed.
    static int verifyUsage(cmStep* s, Vector<cmMachine*>* machines, Vector<string>& devices,
                           Vector<string>& protocols, Vector<string>& subsystems);
};

#endif
