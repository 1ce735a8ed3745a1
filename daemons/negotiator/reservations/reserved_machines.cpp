// The machines a reservation holds: by name in reserved_nodes, by object
// in resnodespath with the bitmap of their numbers; and, on each machine,
// the reservations that hold it. The reservation's lock is always given
// back before the machine's is taken.
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "records/job/recurring_schedule.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "scheduler/reservation_allocation.h"

namespace {

// Keeps the two sides of a reservation's hold on machines in step: the reservation's names,
// machine objects and bitmap, and each machine's reservation_path. The cmReservation methods
// change their own side under the reservation's lock, then call the cmMachine methods, which take
// the machine's lock. Names can exist without a machine object; joinReservations ties them up once
// there is one. Lookups in either path return a reference that must be released. The last methods
// tell which reservation stands in the way of a machine.
int name_index(const SimpleVector<string>& names, const string& name)
{
    for (int i = 0; i < names.size(); i++)
        if (names[i] == name)
            return i;
    return -1;
}

// The machine object of a name, referenced, or null.
cmMachine* machine_named(const string& name)
{
    Machine* m = Machine::find_machine(name.chars());
    cmMachine* c = dynamic_cast<cmMachine*>(m);
    // A machine of another type is answered as null, so the caller could never release the
    // reference; it has to be given back here.
    if (m && !c)
        m->rel_ref("cmMachine* machine_named(const String&)");
    return c;
}

const char* outcome(int done) { return done ? "OK" : "FAILED"; }

// A null reservation given to a machine operation is logged with the
// operation's line and ignored.
bool no_reservation(const cmReservation* r, const char* line, const cmMachine* m)
{
    // The text is used as the format and must take exactly one string, the machine's name.
    if (!r)
        dprintfx(0, D_RESERVATION_HI, line, m->name.chars());
    return !r;
}

}  // namespace

// Adds the machine by name and by object, each only if it is not there yet, and then lists the
// reservation on the machine. A null machine is logged and ignored. Adding the same machine twice
// changes nothing.
void cmReservation::addMachine(cmMachine* m)
{
    static const char* const sig = "void cmReservation::addMachine(cmMachine*)";
    if (!m) {
        dprintfx(0, D_RESERVATION_HI, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", id.chars());
        return;
    }
    bool added = false;
    locked(sig, [&] {
        // The name and the object are checked separately, because the name may have been stored
        // before the machine had an object. In that case only the object and its bit are added.
        if (name_index(reserved_nodes, m->name) < 0) {
            reserved_nodes.insert(m->name);
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
                     m->name.chars(), id.chars());
        }
        if (cmMachine* there = resnodespath.find(m)) {
            dprintfx(D_QUEUE, D_RESERVATION_HI,
                     "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of "
                     "reservation %s.\n",
                     m->name.chars(), m->machine_number, id.chars());
            // Gives back the reference from find. The return leaves only the lambda, so added
            // stays false and the machine is not told a second time.
            there->rel_ref(sig);
            return;
        }
        int done = resnodespath.enqueue(m, m);
        // The bit follows the machine's presence in resnodespath; removeMachine clears it together
        // with the dequeue.
        reservation_bitmap.set(m->machine_number);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation "
                 "%s(%s).\n",
                 m->name.chars(), m->machine_number, id.chars(), outcome(done));
        added = true;
    });
    // Occurrences hold machines but are not entered in a machine's reservation_path, and
    // removeMachine makes the same exception.
    if (added && !isOccurrence)
        m->addReservation(this);
}

void cmReservation::addMachines(Vector<string>& names)
{
    for (int i = 0; i < names.size(); i++) {
        if (cmMachine* m = machine_named(names[i])) {
            addMachine(m);
            // This releases the reference from machine_named, held until addMachine is done with
            // the machine.
            m->rel_ref("void cmReservation::addMachines(Vector<String>&)");
        } else {
            // A host with no machine object is kept by name, under the
            // same lock as every change of the names.
            locked("void cmReservation::addMachines(Vector<String>&)", [&] { reserved_nodes.insert(names[i]); });
        }
    }
}

// A null list does nothing, and a null entry is logged and skipped by addMachine.
void cmReservation::addMachines(SimpleVector<cmMachine*>* machines)
{
    if (!machines)
        return;
    for (int i = 0; i < machines->size(); i++)
        addMachine((*machines)[i]);
}

// Detaches the machine from the reservation and the reservation from the machine. A nonzero
// keepName leaves the name in reserved_nodes, so the machine can be joined again later. The name
// is the entry condition: a machine whose name is not listed is left untouched.
void cmReservation::removeMachine(cmMachine* m, int keepName)
{
    static const char* const sig = "void cmReservation::removeMachine(cmMachine*, int)";
    if (!m) {
        dprintfx(0, D_RESERVATION_HI, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n",
                 id.chars());
        return;
    }
    cmMachine* there = nullptr;
    locked(sig, [&] {
        int at = name_index(reserved_nodes, m->name);
        // The return ends only the lambda; there is still null, which stops the method after the
        // lock is given back.
        if (at < 0) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
                     m->name.chars(), id.chars());
            return;
        }
        if (keepName == 0) {
            reserved_nodes.remove(at);
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
                     m->name.chars(), id.chars());
        }
        // The object may be missing while the name is listed; then there is no bit, path entry or
        // machine side to undo.
        there = resnodespath.find(m);
        if (!there)
            return;
        reservation_bitmap.clear(m->machine_number);
        int done = resnodespath.dequeue(m);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of "
                 "reservation %s(%s).\n",
                 m->name.chars(), m->machine_number, id.chars(), outcome(done));
    });
    if (!there)
        return;
    if (!isOccurrence)
        m->removeReservation(this);
    // The reference from find is held across the dequeue and the call on the machine, and is given
    // back last.
    there->rel_ref(sig);
}

void cmReservation::removeMachines(SimpleVector<cmMachine*>* machines)
{
    if (!machines)
        return;
    for (int i = 0; i < machines->size(); i++)
        removeMachine((*machines)[i], 0);
}

// Detaches the machines but keeps their names. A name without a machine object has nothing to
// detach and is passed over.
void cmReservation::removeAllMachines()
{
    // The names are copied: removeMachine takes the lock that guards them.
    std::vector<string> names;
    for (int i = 0; i < reserved_nodes.size(); i++)
        names.push_back(reserved_nodes[i]);
    for (auto n = names.rbegin(); n != names.rend(); ++n) {
        if (cmMachine* m = machine_named(*n)) {
            removeMachine(m, 1);
            m->rel_ref("void cmReservation::removeAllMachines()");
        }
    }
}

void cmReservation::replaceMachines(SimpleVector<cmMachine*>* machines)
{
    // The order matters: removeMachine does nothing for a name that is not listed, so clearing the
    // names first would leave the old machines attached. With a null list the reservation ends up
    // with no machines.
    removeAllMachines();
    locked("void cmReservation::replaceMachines(SimpleVector<cmMachine*>*)", [&] { reserved_nodes.clear(); });
    addMachines(machines);
}

// Lists the reservation on this machine under the machine's write lock. One already listed is
// logged and not entered again; only the reference from the lookup is released.
void cmMachine::addReservation(cmReservation* r)
{
    static const char* const fn = "void cmMachine::addReservation(cmReservation*)";
    if (no_reservation(r, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", this))
        return;
    writeLock(fn);
    if (cmReservation* there = reservation_path.find(r)) {
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to reservation_path "
                 "of machine %s(%s).\n",
                 r->id.chars(), name.chars(), "OK");
        there->rel_ref(fn);
    } else {
        int done = reservation_path.enqueue(r, r);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine "
                 "%s(%s).\n",
                 r->id.chars(), name.chars(), outcome(done));
    }
    writeUnlock(fn);
}

// Takes the reservation off this machine's path; one that is not listed is only logged. r is still
// read for the log after the dequeue and the release, so the caller needs its own hold on it.
void cmMachine::removeReservation(cmReservation* r)
{
    static const char* const fn = "void cmMachine::removeReservation(cmReservation*)";
    if (no_reservation(r, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", this))
        return;
    writeLock(fn);
    if (cmReservation* there = reservation_path.find(r)) {
        int done = reservation_path.dequeue(r);
        there->rel_ref(fn);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of "
                 "machine %s(%s).\n",
                 r->id.chars(), name.chars(), outcome(done));
    } else {
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path of "
                 "machine %s.\n",
                 r->id.chars(), name.chars());
    }
    writeUnlock(fn);
}

// Takes the reservation out and enters it again under one hold of the write lock, so others who
// take that lock do not see it missing. One that was not listed is simply entered.
void cmMachine::requeueReservation(cmReservation* r)
{
    static const char* const fn = "void cmMachine::requeueReservation(cmReservation*)";
    if (no_reservation(r, "RES: cmMachine::requeueReservation: machine %s: cm_res==NULL\n", this))
        return;
    writeLock(fn);
    // The lookup's reference keeps the reservation while it is out.
    cmReservation* there = reservation_path.find(r);
    if (there && reservation_path.dequeue(r))
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: cmMachine::requeueReservation: reservation %s has been dequeued from reservation_path of "
                 "machine %s.\n",
                 r->id.chars(), name.chars());
    if (reservation_path.enqueue(r, r))
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: cmMachine::requeueReservation: reservation %s has been enqueued to reservation_path of "
                 "machine %s.\n",
                 r->id.chars(), name.chars());
    if (there)
        there->rel_ref(fn);
    writeUnlock(fn);
}

// Names the reservation behind a conflict in planning space vs. Space 0 is the present, answered
// from the active reservations; later spaces are answered from the plan's records. The answer is
// empty for a negative vs, without a daemon or when nothing matches.
string cmMachine::getOverlapReservationID(int vs)
{
    static const char* const fn = "String cmMachine::getOverlapReservationID(int)";
    string answer;
    cm* d = cm::thecm;
    if (vs < 0 || !d)
        return answer;
    if (vs == 0) {
        BTreeManager<cmReservation, cmReservation>& active = d->active_reservation_path;
        BTreeManager<cmReservation, cmReservation>::Path p(0, 5);
        traced_read_lock(active.lock, fn, "active_reservation_path.lock");
        for (cmReservation* r = static_cast<cmReservation*>(active.path.locate_first(p)); r;
             r = static_cast<cmReservation*>(active.path.locate_next(p))) {
            // The match is by name, so it also works for a machine that the reservation does not
            // yet hold as an object.
            if (name_index(r->reserved_nodes, name) >= 0) {
                answer = r->id;
                break;
            }
        }
        traced_release(active.lock, fn, "active_reservation_path.lock");
        return answer;
    }
    SimpleVector<ResourceAllocation*>& plan = d->resource_allocation_list;
    // A number outside the table of spaces, or above the number of planned records, gets the empty
    // answer.
    if (vs >= virtual_spaces().count() || vs > plan.size())
        return answer;
    for (int i = 0; i < plan.size(); i++) {
        ReservationAllocation* a = dynamic_cast<ReservationAllocation*>(plan[i]);
        if (plan[i] == nullptr || plan[i]->virtualSpace != vs || !a)
            continue;
        // An occurrence is reported under the id cut_occurrence_id makes from its own. The search
        // ends at the first reservation record placed in this space, even if it has no
        // reservation.
        if (a->reservation)
            answer = a->reservation->isOccurrence ? cut_occurrence_id(a->reservation->id) : a->reservation->id;
        break;
    }
    return answer;
}

// Replaces the contents of ids with the ids in path order. It takes no lock itself, so the path
// must not change while the caller runs it.
void cmMachine::build_reservation_list(Vector<string>& ids)
{
    ids.clear();
    BTreeManager<cmReservation, cmReservation>::Path p(0, 5);
    for (cmReservation* r = static_cast<cmReservation*>(reservation_path.path.locate_first(p)); r;
         r = static_cast<cmReservation*>(reservation_path.path.locate_next(p)))
        ids.insert(r->id);
}

// Attaches this machine to every registered reservation that already lists its name, as happens
// when addMachines stored a host that had no machine object.
void cmMachine::joinReservations()
{
    static const char* const fn = "void cmMachine::joinReservations()";
    cm* d = cm::thecm;
    if (!d)
        return;
    // Collected under the registry's read lock, joined after it.
    std::vector<cmReservation*> naming;
    BTreeManager<cmReservation, string>& index = d->global_reservation_path;
    BTreeManager<cmReservation, string>::Path p(0, 5);
    traced_read_lock(index.lock, fn, "global_reservation_path.lock");
    for (cmReservation* r = static_cast<cmReservation*>(index.path.locate_first(p)); r;
         r = static_cast<cmReservation*>(index.path.locate_next(p))) {
        if (name_index(r->reserved_nodes, name) >= 0) {
            // The reference keeps the reservation alive between the release of the registry lock
            // and the join below.
            r->get_ref(fn);
            naming.push_back(r);
        }
    }
    traced_release(index.lock, fn, "global_reservation_path.lock");
    for (cmReservation* r : naming) {
        // The name is already there, so addMachine adds just the object and its bit and, unless it
        // is an occurrence, lists the reservation on this machine. It takes further locks, which
        // is why it runs outside the registry's.
        r->addMachine(this);
        r->rel_ref(fn);
    }
}

// Tells whether a reservation keeps this machine from being used, and which one. id is written
// only when the answer is true, and can be empty if no reservation is found for the failing space.
bool cmMachine::overlappingReservation(string& id)
{
    cm* d = cm::thecm;
    if (d == nullptr || d->global_reservation_path.count() == 0)
        return false;
    int failed = -1;
    // A nonzero result means the request fits and nothing overlaps. Otherwise failed is used as
    // the number of the planning space to look up; left at -1 it yields an empty id.
    if (reservation_occupancy.testVirtual(1, 1, failed))
        return false;
    id = getOverlapReservationID(failed);
    return true;
}
