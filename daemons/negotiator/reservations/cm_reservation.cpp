// The negotiator's reservation object: construction, copy, counts, the
// occurrence object, owner and group moves, its text and the dump of the
// registry.
#include "reservations/cm_reservation.h"

#include <ctime>
#include <new>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_switch.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "reservations/reservation_machine_selection.h"
#include "reservations/reservation_registry.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"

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
    counted = true;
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
    locked("void cmReservation::changeReservationOwnerGroup(String, UserRec*, String, GroupRec*)", [&] {
        if (newOwner.length() > 0) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been changed "
                     "from %s to %s.\n",
                     id.chars(), owner.chars(), newOwner.chars());
            owner = newOwner;
            moveCount(owner_user_record, user);
        }
        if (newGroup.length() > 0) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has been "
                     "changed from %s to %s.\n",
                     id.chars(), group.chars(), newGroup.chars());
            group = newGroup;
            moveCount(owner_group_record, groupRecord);
        }
    });
}

namespace {

// One catalogued text of the reservation notices (set 53), formatted.
template <typename... Args>
string notice_text(int number, const char* fmt, Args... args)
{
    string out;
    dprintfToBuf(out, D_CATALOG, 53, number, fmt, args...);
    return out;
}

// The administrators (VORAX_ADMIN), each followed by a blank, then the
// owner.
string notice_recipients(const string& owner)
{
    string to;
    for (const std::string& a : ConfigStore::instance().get_list("VORAX_ADMIN")) {
        to += a.c_str();
        to += " ";
    }
    to += owner;
    return to;
}

const char* availability_text(int value)
{
    switch (value) {
    case RESAvailability::RES_AVAILABLE:
        return "Available for use by a reservation.";
    case RESAvailability::RES_NOT_IN_MACHINE_LIST:
        return "2544-802 This machine is not in the Central Manager's machine list.";
    case RESAvailability::RES_STARTD_NOT_RUNNING:
        return "2544-803 Startd is not running.";
    case RESAvailability::RES_NONPREEMPTABLE_STEPS:
        return "2544-804 One or more nonpreemptable steps are running.";
    case RESAvailability::RES_STARTD_FLUSH:
        return "2544-805 Startd is in flush state.";
    case RESAvailability::RES_STARTD_DRAIN:
        return "2544-806 Startd is in draining or drained state.";
    case RESAvailability::RES_STARTD_SUSPEND:
        return "2544-807 Startd is in suspend state.";
    default:
        return "UNKNOWN";
    }
}

// The catalogue number of an availability value's text (0: not catalogued).
int availability_message(int value)
{
    return value >= RESAvailability::RES_NOT_IN_MACHINE_LIST && value <= RESAvailability::RES_STARTD_SUSPEND
               ? value + 2
               : 0;
}

}  // namespace

void cmReservation::modeResetMail(int oldMode)
{
    LocalMailer mail;
    string subject = notice_text(9, "%1$s: 2544-808 Mode Reset For Reservation %2$s", dprintf_command(), id.chars());
    mail.initialize(notice_recipients(owner), string(""), subject);
    string body = notice_text(10,
                              "2544-809 Reservation %1$s was received from the\nSchedd on %2$s in state %3$s\nwith "
                              "mode %4$s after a Central Manager restart.\nThe reservation's mode has been set to "
                              "%5$s.\nThe mode can be restored to its previous value using the kwchres command.\n",
                              id.chars(), scheddHost.chars(), reservation_state(reservationStatus),
                              reservation_mode(oldMode), reservation_mode(mode));
    mail.append_line("%s", body.chars());
    mail.send();
}

void cmReservation::reservationRemoveMail() { mailRemoval(*this); }

void cmReservation::mailRemoval(const Reservation& r)
{
    LocalMailer mail;
    string subject = notice_text(11, "%1$s: 2544-810 Reservation %2$s Removed", dprintf_command(), r.id.chars());
    mail.initialize(notice_recipients(r.owner), string(""), subject);
    string body = notice_text(12,
                              "2544-811 Reservation %1$s (owner=%2$s) of the Schedd on %3$s\nhas been removed after "
                              "a Central Manager restart:\nit conflicts with another reservation for the same "
                              "resources.\n",
                              r.id.chars(), r.owner.chars(), r.scheddHost.chars());
    mail.append_line("%s", body.chars());
    char when[32] = {0};
    time_t t = r.start;
    if (ctime_r(&t, when) == nullptr)
        when[0] = '\0';
    string line = notice_text(13, "2544-812 It was scheduled to start at %1$s", when);
    mail.append_line("%s", line.chars());
    mail.send();
}

void cmReservation::setupErrorMail(SimpleVector<RESAvailability>& availability, string invading_steps,
                                   string qx_text)
{
    LocalMailer mail;
    string subject =
        notice_text(1, "%1$s: 2544-800 Action Required for Reservation %2$s", dprintf_command(), id.chars());
    mail.initialize(notice_recipients(owner), string(""), subject);
    char when[32] = {0};
    time_t t = start;
    if (ctime_r(&t, when) == nullptr)
        when[0] = '\0';
    string head = notice_text(2,
                              "%1$s: 2544-801\nReservation \"%2$s\" (owner=%3$s)\nis scheduled to start at %4$sand "
                              "one or more reserved resources are not available for use.\n\nThe following machines "
                              "are not available:\n\n",
                              dprintf_command(), id.chars(), owner.chars(), when);
    mail.append_line("%s", head.chars());
    for (int i = 0; i < availability.size() && i < reserved_nodes.size(); i++) {
        int value = availability[i];
        if (value == RESAvailability::RES_AVAILABLE)
            continue;
        int number = availability_message(value);
        string text = number ? notice_text(number, "%s", availability_text(value)) : string(availability_text(value));
        mail.append_line("   %s:\t%s\n", reserved_nodes[i].chars(), text.chars());
    }
    if (qx_text.length() > 0)
        mail.append_line("%s", qx_text.chars());
    if (invading_steps.length() > 0) {
        mail.append_line("%s", notice_text(14, "2544-813 The following nonpreemptable steps are running:\n\n").chars());
        mail.append_line("%s", invading_steps.chars());
    }
    mail.send();
}

void cmReservation::setupReservation()
{
    static const char* const sig = "void cmReservation::setupReservation()";
    SimpleVector<RESAvailability> availability(0, 5);
    bool notReady = false;
    for (int i = 0; i < reserved_nodes.size(); i++) {
        RESAvailability value(RESAvailability::RES_NOT_IN_MACHINE_LIST);
        Machine* found = Machine::find_machine(reserved_nodes[i].chars());
        if (cmMachine* m = dynamic_cast<cmMachine*>(found)) {
            m->writeLock(sig);
            value = m->prepareForReservationUse();
            m->writeUnlock(sig);
        }
        if (found)
            found->rel_ref(sig);
        if (value != RESAvailability::RES_AVAILABLE)
            notReady = true;
        availability.insert(value);
    }
    string invading = preemptInvadingSteps();
    string qx = checkQxResources();
    if (invading.length() > 0 || qx.length() > 0)
        notReady = true;
    dprintfx(0, D_RESERVATION_HI, "RES: %s: invading_steps = %s\n", sig, invading.chars());
    dprintfx(0, D_RESERVATION_HI, "RES: %s: QX Availability = %s\n", sig, qx.chars());
    if (!notReady)
        return;
    readLock(sig);
    dprintfx(0, D_RESERVATION_HI, "RES: %s: One or more machines are not available for reservation %s.\n", sig,
             id.chars());
    dprintfx(0, D_RESERVATION_HI, "RES: Sending email notification to Vorlane administrators and reservation owner.\n");
    setupErrorMail(availability, invading, qx);
    readUnlock(sig);
}

void cmReservation::setReservationStatus(Reservation_State_t s)
{
    static const char* const sig = "void cmReservation::setReservationStatus(Reservation_State_t)";
    // An unknown code is not stored: the job queue daemon's copy of the
    // record would fail its check, and no effect belongs to it.
    if (s < RESERVATION_WAITING || s > RESERVATION_COMPLETE) {
        dprintfx(D_ALWAYS, 0, "%s: unknown state (%d).\n", sig, static_cast<int>(s));
        return;
    }
    Reservation::setReservationStatus(s);
    if (s == RESERVATION_CANCEL || s == RESERVATION_COMPLETE)
        uncount();
    Hard* hard = cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
    if (hard == nullptr) {
        if (s == RESERVATION_SETUP)
            setupReservation();
        return;
    }
    switch (s) {
    case RESERVATION_SETUP:
        hard->change_reserved_machine_status(this, 1);
        setupReservation();
        break;
    case RESERVATION_ACTIVE:
        hard->change_reserved_machine_status(this, 1);
        break;
    case RESERVATION_ACTIVE_SHARED:
    case RESERVATION_COMPLETE:
        hard->change_reserved_machine_status(this, 0);
        break;
    case RESERVATION_CANCEL:
        hard->cancel_reservation(this);
        break;
    default:
        break;
    }
}

void cmReservation::setHistoryPendingOccurrences(const std::vector<int>& numbers, const char* sig)
{
    locked(sig, [&] { historyPendingOccurrences = numbers; });
}

void cmReservation::uncount()
{
    locked("void cmReservation::setReservationStatus(Reservation_State_t)", [&] {
        if (isOccurrence || !owner_user_record || !owner_group_record || !counted)
            return;
        owner_user_record->cur_total_reservations--;
        owner_group_record->cur_total_reservations--;
        cur_total_reservations--;
        counted = false;
    });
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

std::vector<cmMachine*> reserved_machines_in_order(cmReservation* r)
{
    std::vector<cmMachine*> machines;
    BTreeManager<cmMachine, cmMachine>::Path p(0, 5);
    for (cmMachine* m = static_cast<cmMachine*>(r->resnodespath.path.locate_first(p)); m;
         m = static_cast<cmMachine*>(r->resnodespath.path.locate_next(p)))
        machines.push_back(m);
    return machines;
}

ReservationAllocation* reservation_record(cmReservation* r, long start)
{
    if (r->reservationQxPartition != nullptr)
        return new ReservationAllocation(r, std::vector<cmMachine*>(), start, r->reservationQxPartition);
    return new ReservationAllocation(r, reserved_machines_in_order(r), start);
}

string cmReservation::checkQxResources()
{
    if (reservationQxPartition == nullptr)
        return string();
    KwCluster* cluster = KwConfig::this_cluster;
    string out;
    if (cluster == nullptr || !cluster->qxSupported()) {
        dprintfToBuf(out, D_CATALOG | D_NOHEADER, 15, 155, "%1$s: 2512-305 Support for Hexaspan is not enabled.\n",
                     "Vorlane");
        return out;
    }
    if (!cluster->qxActive()) {
        dprintfToBuf(out, D_CATALOG | D_NOHEADER, 15, 156, "%1$s: 2512-306 The Hexaspan system is not active.\n",
                     "Vorlane");
        return out;
    }
    cmQxMachine* m = cm::thecm != nullptr ? cm::thecm->qxMachine() : nullptr;
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "QX: %s: qx_mach or _reservation_qx_partition == NULL\n",
                 "String cmReservation::checkQxResources()");
        return out;
    }
    string bps, switches;
    for (int i = 0; i < reservationQxPartition->bpIds.size(); i++) {
        const string& name = reservationQxPartition->bpIds[i];
        auto it = m->bpsByName.find(name);
        if (it == m->bpsByName.end() || it.value()->state != QX_BP_UP)
            bps += name + " ";
    }
    UiList<QxSwitch>::cursor_t c = nullptr;
    while (QxSwitch* sw = reservationQxPartition->switchList.list.next(c)) {
        auto it = m->switchesByName.find(sw->id);
        if (it == m->switchesByName.end() || it.value()->state != QX_SWITCH_UP)
            switches += sw->id + " ";
    }
    if (bps.length() > 0)
        out += string("BP       : ") + bps + "\n";
    if (switches.length() > 0)
        out += string("Switch   : ") + switches + "\n";
    if (out.length() > 0)
        out = notice_text(13, "2544-812 The following Hexaspan components are not in the UP state:\n\n") + out;
    return out;
}
