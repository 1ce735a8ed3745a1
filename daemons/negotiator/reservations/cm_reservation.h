// cmReservation: the negotiator's advance reservation, and the object of
// the one live occurrence of a recurring reservation (the parent's first
// occurrence). It adds to the shared record the indexes of its bound
// steps (waiting and running) and of its reserved machines, a bitmap of
// those machines, the owner's user and group records and the machine of
// the job queue daemon that owns it. Registered reservations (never
// occurrence objects) count in the cluster's, user's and group's totals.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_CM_RESERVATION_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_CM_RESERVATION_H

#include <cstdio>
#include <vector>

#include "foundation/objects/btree.h"
#include "foundation/wire/bit_array.h"
#include "records/job/reservation.h"
#include "reservations/reservation_machine_selection.h"

class cmStep;
class cmMachine;
class Machine;
class UserRec;
class GroupRec;

class cmReservation : public Reservation {
public:
    cmReservation();
    // A received record: the shared copy, then the negotiator's fields as
    // the plain constructor makes them.
    explicit cmReservation(const Reservation& from);
    // Steps and machines must have left the indexes before.
    ~cmReservation() override;
    static Context* createNew() { return new cmReservation(); }

    // The shared record's copy; the user and group records are cleared and
    // the first occurrence counts again.
    void setData(Reservation* from) override;
    // Counts the reservation for the cluster, its owner and its group (the
    // negotiator's records for them when none are given) and finds the
    // machine of its job queue daemon.
    void initializeCM(UserRec* user, GroupRec* groupRec);
    // Makes the occurrence object of a recurring reservation as its first
    // occurrence, numbered `occurrence` (its id gets ".<occurrence>"; -1
    // keeps the parent's id). 0, or -1 when no object could be made.
    int createFirstOccurrence(int occurrence);
    // Moves the reservation to another owner (non-empty name) and/or group;
    // one unit of the records' counts moves with it.
    void changeReservationOwnerGroup(string owner, UserRec* user, string group, GroupRec* groupRecord);
    // Tells the owner and the administrators (VORAX_ADMIN) that a restart
    // reset the reservation's mode (the mode before is given); mailed
    // through the configured MAIL program.
    void modeResetMail(int oldMode) override;
    // Tells them that the restart exchange removed the reservation (it
    // lost a conflict or was displaced), with its job queue daemon and
    // start; mailRemoval does it for a received record not filed here.
    void reservationRemoveMail() override;
    static void mailRemoval(const Reservation& r);
    // Tells them which reserved machines (one value per reserved node
    // name, in their order) are not ready at set-up, then the machine-line
    // report and the nonpreemptable steps left running, each as given.
    void setupErrorMail(SimpleVector<RESAvailability>& availability, string invading_steps,
                        string qx_text) override;
    // Replaces the ended occurrences pending for the daemon's history,
    // under the write lock (traced with sig).
    void setHistoryPendingOccurrences(const std::vector<int>& numbers, const char* sig);
    // The set-up check: every reserved machine's readiness, the invading
    // steps preempted, and the notice when anything is not ready. The
    // state stays as it is.
    void setupReservation();
    // The steps that would run into this reservation (overlapWith, nothing
    // added) leave its machines: with PREEMPTION_SUPPORT 2 or 3 the
    // preemptable ones are preempted through the job-start collection with
    // DEFAULT_PREEMPT_METHOD, each preemption record naming this
    // reservation; a step waiting in the collection to start is preempted
    // there. Answers the ids of the nonpreemptable ones (each followed by
    // a newline), which keep running; empty with preemption off. The
    // caller holds Update Queues and neither the collection's lock nor
    // the step index's.
    // The reserved machine-line components not up, with the 2544-812
    // header; the 2512-305 or 2512-306 text without the line configured or
    // active; empty without a partition or with every component up.
    string checkQxResources();
    string preemptInvadingSteps();
    // ---- reserved machines ----
    // The machine joins reserved_nodes (once by name), resnodespath and the
    // bitmap; a reservation that is not an occurrence object registers on
    // the machine. Null is logged.
    void addMachine(cmMachine* m);
    // Each name: its machine through addMachine; a name without a machine
    // object joins reserved_nodes as it stands.
    void addMachines(Vector<string>& names);
    void addMachines(SimpleVector<cmMachine*>* machines);
    // A machine whose name is listed leaves resnodespath, the bitmap and
    // (not for an occurrence object) the machine's reservation_path; its
    // name leaves reserved_nodes unless keepName is 1.
    void removeMachine(cmMachine* m, int keepName);
    void removeMachines(SimpleVector<cmMachine*>* machines);
    // Every machine object named leaves the reservation; the names stay.
    void removeAllMachines();
    // All machines and names out, then the list in.
    void replaceMachines(SimpleVector<cmMachine*>* machines);
    // ---- bound steps ----
    // Binds a requesting step: its default method when it has none, its
    // reservation_id (the requested occurrence id when it names one of
    // this reservation's), then files it and tells its job queue daemon.
    void bind_step(cmStep* s);
    // Files a bound step: into bound_steps (a terminated step listed there
    // leaves it), then reswaitpath or resrunningstepspath by its state.
    void enqueue_step(cmStep* s);
    // Out of reswaitpath or resrunningstepspath; bound_steps keeps it.
    void dequeue_step(cmStep* s);
    // Out of bound_steps.
    void unbind_step(cmStep* s);
    // Every filed step is unbound: the waiting ones filed again as unbound
    // steps, the running ones only told.
    void unbind_all_steps();
    // Stores the state, then keeps the reserved machines' marks in line with
    // it through the backfill scheduler: held from SETUP (SETUP, ACTIVE,
    // with the set-up check at SETUP), released at ACTIVE_SHARED and
    // COMPLETE, freed by a cancel (CANCEL); nothing for WAITING. CANCEL and
    // COMPLETE take a registered reservation out of the cluster's, user's
    // and group's counts (once). A code that is no state is logged and
    // refused: the state stays.
    void setReservationStatus(Reservation_State_t s);
    // The shared record's text, then four lines of the negotiator's state.
    string& to_string(string& text) override;

    BTreeManager<cmStep, cmStep> reswaitpath;          // bound steps that wait (step_prio_compare)
    BTreeManager<cmStep, cmStep> resrunningstepspath;  // bound steps that run (step_compare)
    BTreeManager<cmMachine, cmMachine> resnodespath;   // reserved machines (machine_index_compare)
    BitVector reservation_bitmap;                      // bit n: machine number n is reserved
    UserRec* owner_user_record;
    GroupRec* owner_group_record;
    Machine* owner_schedd_machine;
    bool includeFirstOccurrence;
    // Counted by initializeCM and not yet taken out of the counts.
    bool counted = false;

    // Registered reservations of the cluster.
    static int cur_total_reservations;

private:
    // The counts of a registered reservation go down once, under its lock.
    void uncount();
};

// Sets the flag of the registered reservation with that id; an id not
// registered does nothing.
void setIncludeFirstOccurrence(string id, bool include);
// Writes every registered reservation's text, in id order, each followed
// by a newline (the negotiator's "CM.KwReservation" dump).
void print_cmReservation(FILE* out);

// A step leaves its reservation (requested and bound ids cleared, its
// messages too); callers unfile it first.
void unbind_step(cmStep* s);
// The message that tells the step's user why it cannot start yet in its
// reservation (none while the reservation or occurrence is active).
void setStepBindMessage(string id, cmStep* s, cmReservation* r);
// Tells the step's job queue daemon of its binding (JobBind, 126).
void sendJobBindInfo(cmStep* s);

// The machines a reservation holds (resnodespath), in index order.
std::vector<cmMachine*> reserved_machines_in_order(cmReservation* r);
// A plan record of the reservation from start on: its reserved partition
// of the machine line when it holds one, else its machines in index order.
class ReservationAllocation;
ReservationAllocation* reservation_record(cmReservation* r, long start);

#endif
