// The class query (119 QueryClasses): per job class the slots the cluster
// offers for it, the slots free now and the limits that hold them down.
//
// The answer is four parallel lists, sent in this order: the class names
// (each class once, in order of first appearance), the maximum slots, the
// free slots and the constraint flags, then the ending integer. Flag 1:
// the free slots are held down by a machine's starters (MAX_STARTERS, or
// a machine with no starter free); 2: the maximum slots are held down by
// a machine's starter limit (always with 1); 4: the class's running-step
// limit (maxjobs) is reached.
//
// The figures are summed over the machines of the current configuration
// that have reported; on the main cluster of scale-across scheduling they
// come from the class records instead. Anyone may ask: the request names
// no requester and nothing is checked.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_QUERY_CLASSES_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_QUERY_CLASSES_H

#include <map>
#include <string>

#include "usercmd/cm_user_command.h"

class cmMachine;

class QueryClassesInboundTransaction : public cmUserCommand {
public:
    enum { FREE_BY_STARTERS = 0x1, MAX_BY_STARTERS = 0x2, FREE_BY_MAXJOBS = 0x4 };

    QueryClassesInboundTransaction(KwStream& s, KwMachine* m)
        : cmUserCommand(s, m), class_names(0, 5), free_slots(0, 5), maximum_slots(0, 5), constraints(0, 5)
    {
    }
    void do_command() override;

    // What the class records say of a class, read once per request under
    // Update Queues (the records change there), so that the machine walk
    // needs no lock of the class records while it holds machine locks.
    struct ClassFigures {
        int steps_running = 0;
        int max_steps_running = -1;   // maxjobs; negative: no limit, 0: none may run
        int max_total_tasks = -1;     // the stanza's; negative: no limit
        int total_tasks = 0;          // tasks of the class's steps in use
        int is_data_stage = 0;
    };
    std::map<std::string, ClassFigures> classFigures;
    // Fills classFigures from the daemon's class records.
    void read_class_figures();

    // Adds the run classes of one machine (the caller holds its lock
    // shared): nothing for a null machine, one whose execution daemon is
    // "Down" or one without a run policy.
    void AddMachineClasses(KwMachine* m);
    // Sets every class from the class records (scale-across main cluster):
    // an entry is overwritten, not summed.
    void AddClusterClasses();

    Vector<string> class_names;
    Vector<int> free_slots;
    Vector<int> maximum_slots;
    Vector<int> constraints;

private:
    // The entry of the class, added with zero figures when it is new.
    int entry(const char* name, int alwaysLogged);
    // With query flag 0x20 only the classes of the class list are answered.
    int wanted(const char* name);
    static int add_machine(cmMachine* m, void* self);
};

#endif
