// The negotiator's reservation object: construction, copy, counts, the
// occurrence object, owner and group moves, its text and the dump of the
// registry.
#include "reservations/cm_reservation.h"

#include <new>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/concurrency/semaphore.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/machine/machine.h"

int cmReservation::cur_total_reservations = 0;

cmReservation::cmReservation()
    : reswaitpath(step_prio_compare), resrunningstepspath(step_compare), resnodespath(machine_index_compare),
      reservation_bitmap(0), owner_user_record(nullptr), owner_group_record(nullptr),
      owner_schedd_machine(nullptr), includeFirstOccurrence(true)
{
    dprintfx(0, D_RESERVATION_HI, "RES: A new cmReservation object has been created.\n");
}

cmReservation::cmReservation(const Reservation& from)
    : Reservation(from), reswaitpath(step_prio_compare), resrunningstepspath(step_compare),
      resnodespath(machine_index_compare), reservation_bitmap(0), owner_user_record(nullptr),
      owner_group_record(nullptr), owner_schedd_machine(nullptr), includeFirstOccurrence(true)
{
    dprintfx(0, D_RESERVATION_HI, "RES: A new cmReservation object has been created.\n");
}

// The members go in reverse order: the bitmap, the machines, the running
// and the waiting steps, then the shared record.
cmReservation::~cmReservation()
{
    dprintfx(0, D_RESERVATION_HI, "RES: cmReservation destructor entered for %s.\n", id.chars());
}

void cmReservation::setData(Reservation* from)
{
    if (!from)
        return;
    Reservation::setData(from);
    owner_user_record = nullptr;
    owner_group_record = nullptr;
    includeFirstOccurrence = true;
    dprintfx(0, D_RESERVATION_HI, "RES: set cmReservation date from %s\n", from->id.chars());
}

void cmReservation::initializeCM(UserRec* user, GroupRec* groupRec)
{
    // The daemon's machine record is kept without a reference of its own,
    // like every machine of the daemon's machine table.
    if (scheddHost.length() > 0) {
        string host(scheddHost);
        Machine* m = Machine::get_machine(host.chars());
        owner_schedd_machine = m;
        if (m)
            m->rel_ref("void cmReservation::initializeCM(UserRec*, GroupRec*)");
    }
    cm* d = cm::thecm;
    owner_user_record = user ? user : (d ? d->do_get_user(owner.chars()) : nullptr);
    owner_group_record = groupRec ? groupRec : (d ? d->do_get_group(group.chars()) : nullptr);
    if (owner_user_record)
        owner_user_record->cur_total_reservations++;
    if (owner_group_record)
        owner_group_record->cur_total_reservations++;
    cur_total_reservations++;
    dprintfx(0, D_RESERVATION_HI,
             "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d for "
             "Group %s\n",
             id.chars(), owner_schedd_machine ? owner_schedd_machine->name.chars() : scheddHost.chars(),
             cur_total_reservations, owner_user_record ? owner_user_record->cur_total_reservations : 0,
             owner.chars(), owner_group_record ? owner_group_record->cur_total_reservations : 0,
             group.chars());
}

int cmReservation::createFirstOccurrence(int occurrence)
{
    static const char* const sig = "int cmReservation::createFirstOccurrence(int)";
    int rc = 0;
    locked(sig, [&] {
        setFirstOccurrence(nullptr);
        cmReservation* o = new (std::nothrow) cmReservation();
        if (!o) {
            rc = -1;
            return;
        }
        o->isOccurrence = 1;
        o->setData(this);
        if (occurrence != -1) {
            o->setOccurrenceID(occurrence);
            string suffix;
            suffix.sprintf(".%d", occurrence);
            o->id += suffix;
        }
        setFirstOccurrence(o);   // the pointer's reference
    });
    return rc;
}

namespace {
// One reservation's unit moves from the held record to the new one.
template <class R>
void moveCount(R*& held, R* to)
{
    if (held)
        held->cur_total_reservations--;
    held = to;
    if (held)
        held->cur_total_reservations++;
}
}  // namespace

void cmReservation::changeReservationOwnerGroup(string newOwner, UserRec* user, string newGroup,
                                                GroupRec* groupRecord)
{
    // The name changes with a log line of its own kind.
    auto rename = [&](const char* kind, string& name, const string& to) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: cmReservation::changeReservationOwnerGroup: The %s of reservation %s has been changed from %s "
                 "to %s.\n",
                 kind, id.chars(), name.chars(), to.chars());
        name = to;
    };
    locked("void cmReservation::changeReservationOwnerGroup(String, UserRec*, String, GroupRec*)", [&] {
        if (newOwner.length() > 0) {
            rename("owner", owner, newOwner);
            moveCount(owner_user_record, user);
        }
        if (newGroup.length() > 0) {
            rename("group owner", group, newGroup);
            moveCount(owner_group_record, groupRecord);
        }
    });
}

void cmReservation::modeResetMail(int oldMode)
{
    dprintfx(D_ALWAYS, 0,
             "RES: cmReservation::modeResetMail: reservation %s: the mail that its mode %s was reset is not sent: "
             "reservation mail is not available in this release.\n",
             id.chars(), reservation_mode(oldMode));
}

string& cmReservation::to_string(string& text)
{
    Reservation::to_string(text);
    SimpleVector<int> bits(0, 5);
    reservation_bitmap.output_vector(bits);
    string map;
    for (int i = 0; i < bits.size(); i++) {
        string n;
        n.sprintf(i ? " %d" : "%d", bits[i]);
        map += n;
    }
    string tail;
    tail.sprintf("\n\t RES: reservation_bitmap = %s\n\t RES: resnodespath.count() = %d\n"
                 "\t RES: reswaitpath.count() = %d\n\t RES: resrunningstepspath.count() = %d\n",
                 map.chars(), resnodespath.count(), reswaitpath.count(), resrunningstepspath.count());
    text += tail;
    return text;
}

void setIncludeFirstOccurrence(string id, bool include)
{
    cm* d = cm::thecm;
    if (!d)
        return;
    cmReservation* r = d->global_reservation_path.find_r(&id);
    if (!r)
        return;
    r->includeFirstOccurrence = include;
    r->rel_ref("void setIncludeFirstOccurrence(String, bool)");
}

void print_cmReservation(FILE* out)
{
    static const char* const fn = "void print_cmReservation(char*)";
    cm* d = cm::thecm;
    if (!d || !out)
        return;
    BTreeManager<cmReservation, string>& index = d->global_reservation_path;
    BTreeManager<cmReservation, string>::Path p(0, 5);
    string text;
    traced_read_lock(index.lock, fn, "global_reservation_path.lock");
    for (cmReservation* r = static_cast<cmReservation*>(index.path.locate_first(p)); r;
         r = static_cast<cmReservation*>(index.path.locate_next(p))) {
        r->to_string(text);
        text += "\n";
        fputs(text.chars(), out);
    }
    fflush(out);
    traced_release(index.lock, fn, "global_reservation_path.lock");
}
