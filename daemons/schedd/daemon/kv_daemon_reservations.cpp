// The job queue daemon: reservation requests and records. A make request
// (123) is numbered here, forwarded to the negotiator and answered with
// the negotiator's code; the negotiator then keeps this daemon's copy in
// the reservation tree and store current (124, 125) and tells it the
// reservations of its steps (126). An ended or cancelled reservation or
// occurrence leaves a record in the reservation history file.
#include "daemon/kv_daemon.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "daemon/int_answer.h"
#include "foundation/concurrency/event.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/context.h"
#include "foundation/objects/element.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "history/reservation_history_file.h"
#include "kwapi/spool/job_queue.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/reservation.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/make_reservation_outbound_transaction.h"

// Keeps the daemon's reservation tree and its reservation store in step with the negotiator, and
// writes the history of what ends. Changes to the tree run under the write lock taken by
// res_tree_write and given back by res_tree_release, while syncReservations reads it under a
// shared lock just long enough to copy it. Decoded records arrive holding one reference, which is
// either given back by the handler or handed over to the tree. Lookups go by the id without its
// occurrence, so whole reservations and single occurrences lead to the same entry. Step bindings
// are changed under the step's lock and then stored.
void res_tree_write(Semaphore& l, const char* who)
{
    dprintfx(D_LOCKING, 0, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n", who,
             l.internal()->value.load());
    // This may block. The lines logged on either side of it show in the log which caller is still
    // waiting and which one has the lock; the values are read without any hold on the counter and
    // may be out of date when printed.
    l.p();
    dprintfx(D_LOCKING, 0, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", who,
             l.internal()->value.load());
}

void res_tree_release(Semaphore& l, const char* who)
{
    // Logged while the lock is still held, so the value shown is the one before the release.
    dprintfx(D_LOCKING, 0, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", who,
             l.internal()->value.load());
    l.v();
}

namespace {

// The one element of the record, as a T with the caller's reference; null
// (and whatever was decoded freed) when it cannot be read or is no T.
template <class T>
T* decode_record(KwStream& s, const char* label)
{
    s.decode();
    Element* e = nullptr;
    T* r = nullptr;
    // The cast is tried only after a successful decode. On either failure e may be null or hold an
    // element, and a null e passes through both branches below with nothing to free.
    if (!Element::route_decode(s, e) || (r = dynamic_cast<T*>(e)) == nullptr) {
        // A record of another kind, decoded with no reference yet, is
        // freed by one taken and given back; any other element as itself.
        if (Context* c = dynamic_cast<Context*>(e)) {
            c->get_ref(label);
            c->rel_ref(label);
        } else if (e) {
            e->deallocate();
        }
        return nullptr;
    }
    s.skiprecord();
    // The reference is taken under the caller's label, and the caller owes a rel_ref for it once
    // it is done with the record.
    r->get_ref(label);
    return r;
}

}  // namespace

// Finds the whole reservation for an id that may name one of its occurrences, as the tree is keyed
// by the id with the occurrence cut off. No reference is added, so the pointer is good only while
// the caller holds the tree lock or takes a reference of its own.
Reservation* KvDaemon::heldReservation(const string& id)
{
    auto it = scheddReservationTree.find(cut_occurrence_id(id).chars());
    return it == scheddReservationTree.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- 123

void KvDaemon::makeReservationCommand(KwStream& s)
{
    static const char* const fn = "void KvDaemon::makeReservationCommand(KwStream&)";
    dprintfx(0, 0x200, "@@@ MakeReservationCmd\n");
    // Lives on this thread's stack and is handed by address to the outbound transaction, so the
    // method must not return between queueing that transaction and the end of the wait.
    Event answer;
    // The code, then the reservation's number and this daemon's name.
    auto reply = [&](int rc, int number, const string& host) {
        // The answer is two records: the code alone, then the number and the host name. A
        // requester has to read both, also when the code is a refusal. The host is copied because
        // route needs a string it may modify.
        s.encode();
        if (!s.route(rc) || !s.endofrecord(TRUE))
            dprintfx(D_ALWAYS, 0, "RES: KvDaemon::makeReservationCommand: Error sending ack\n");
        string h = host;
        if (s.route(number) && s.route(h)) s.endofrecord(TRUE);
    };
    KwMakeReservationParms* req = decode_record<KwMakeReservationParms>(s, fn);
    if (req == nullptr) {
        // Refused as not valid, at once: the requester is not left waiting
        // for an answer that would never come.
        dprintfx(D_ALWAYS, 0, "RES: KvDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        reply(-18, -1, hostName());
        return;
    }
    // Who asks is the connection's authenticated identity, whatever the
    // request says.
    const Identity& who = s.identity();
    // These fields overwrite whatever the requester sent. An identity that is not valid leaves the
    // owner empty, and the administrator mark comes from the connection too.
    req->reservation_number = createRid();
    req->schedd_host = hostName();
    req->owner = who.valid() ? who.userName() : "";
    req->is_admin = who.isAdministrator() ? 1 : 0;
    req->printData(fn);

    // This wait has to come before the request is queued below, or the negotiator could be asked
    // to reserve for a step that has not been queued to it yet. A step that is not found is no
    // error here; the request goes on.
    if (req->data_type == KwMakeReservationParms::RESERVATION_BY_JOBSTEP) {
        // The step's lock is held by whoever is still queueing it to the
        // negotiator; taking it waits for that.
        if (ScheddStep* ss = findStep(req->job_step, "RES: KvDaemon::makeReservationCommand: findStep")) {
            ss->Lock(fn);
            dprintfx(0, D_RESERVATION_HI, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", fn,
                     req->job_step.chars());
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }

    int rc;
    // A number below 1 means none could be assigned. The negotiator is then not asked at all, and
    // the requester gets -9 with that number.
    if (req->reservation_number < 1) {
        rc = -9;
        dprintfx(0, D_RESERVATION_HI, "RES: KvDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", rc,
                 reservation_rc(rc), req->reservation_number);
    } else {
        queueNegotiator(new MakeReservationOutboundTransaction(0, 2, -8, &answer, req));
        // Blocks this thread until the transaction posts the negotiator's code. The request's
        // reference is kept over the wait and given back only at the end of the method, since the
        // reply still reads it.
        rc = answer.wait();
        dprintfx(0, D_RESERVATION_HI, "RES: KvDaemon::makeReservationCommand: ack = %d(%s)\n", rc,
                 reservation_rc(rc));
    }

    // Done before the reply, so a requester that reads code 0 finds the steps of its job already
    // bound. Other kinds of reservation, and those that do not recur, are not bound here.
    if (rc == 0 && req->data_type == KwMakeReservationParms::RESERVATION_BY_JOBSTEP && req->isRecurring())
        bindJobTogether(req->job_step, req->schedd_host, req->reservation_number);

    reply(rc, req->reservation_number, req->schedd_host);
    req->rel_ref(fn);
}

// Binds the steps of the job that owns stepId to one reservation. The step named serves to reach
// the job; whether anything is bound depends on the first step of the job, not on the one named.
void KvDaemon::bindJobTogether(const string& stepId, const string& host, int number)
{
    static const char* const fn = "void KvDaemon::bindJobTogether(const string&, const string&, int)";
    ScheddStep* first = findStep(stepId, "RES: KvDaemon::makeReservationCommand: findStep");
    if (first == nullptr) return;
    Job* job = first->step()->job();
    std::vector<KvStep*> steps;
    if (job) {
        // The steps are gathered before any step is locked. The list holds bare pointers, so the
        // reference on the step found first is kept until the loop over them is finished.
        UiLink<JobStep>* cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
            if (KvStep* k = dynamic_cast<KvStep*>(st)) steps.push_back(k);
    }
    string rid = reservation_id(host, number);
    if (!steps.empty() && steps.front()->recurring == 1) {
        for (KvStep* k : steps) {
            // A step that this daemon no longer finds is passed over and the others are still
            // bound. Each one found brings a reference, given back after its lock is released.
            ScheddStep* ss = findStep(k, fn);
            if (ss == nullptr) continue;
            ss->Lock(fn);
            ss->step()->reservation_id = rid;
            // Kept in the job store too, or a restart loses the binding.
            storeStep(ss, "RES: bindJobTogether");
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }
    first->rel_stepRef(fn);
}

// ---------------------------------------------------------------- 124

void KvDaemon::changeReservationCommand(KwStream& s)
{
    static const char* const fn = "void KvDaemon::changeReservationCommand(KwStream&)";
    dprintfx(0, 0x200, "@@@ ChangeReservationCmd\n");
    Reservation* r = decode_record<Reservation>(s, fn);
    if (r == nullptr) {
        dprintfx(D_ALWAYS, 0, "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
        return;
    }
    // The 0 says that the reservation was received and decoded. It is sent before the tree or the
    // store is touched, so a failed store shows up only in the log.
    send_int_answer(s, 0);
    string text;
    dprintfx(0, D_RESERVATION_HI, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n", r->id.chars());
    dprintfx(0, D_RESERVATION_HI, "%s\n", r->to_string(text).chars());

    res_tree_write(globalScheddReservationTreeLock, fn);
    Reservation* held = heldReservation(r->id);
    // An occurrenceID of -1 marks the whole reservation, which is stored and takes the place of
    // any held copy. Any other value is a single occurrence, which is only attached to the
    // reservation already held.
    if (r->occurrenceID == -1) {
        if (held == nullptr) {
            int rc = storeReservation(r, 0);
            dprintfx(0, D_RESERVATION_HI, "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.chars(), rc);
        } else {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                     r->id.chars());
            // The entry goes first and the reference after it, because the key is read from the
            // held object and the release may free that object.
            scheddReservationTree.erase(held->id.chars());
            held->rel_ref(fn);
            int rc = storeReservation(r, 0);
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n", r->id.chars(),
                     rc);
        }
        // The tree needs a reference of its own: the one from decoding is given back at the end of
        // this method. Without this one the tree would be left with a pointer to a freed
        // reservation.
        r->get_ref(fn);
        scheddReservationTree[r->id.chars()] = r;
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
                 r->id.chars(), static_cast<int>(scheddReservationTree.size()));
    } else if (held == nullptr) {
        // An occurrence whose reservation is not held has nothing to attach to and is dropped,
        // although the sender was already answered with 0.
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: failed to find reservation  %s in globalScheddReservationTreePath.\n",
                 r->id.chars());
    } else {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: Update only an occurrence of existing reservation %s in "
                 "globalScheddReservationTreePath.\n",
                 r->id.chars());
        // This branch makes no storeReservation call; the occurrence is handed to the held
        // reservation, still under the tree lock.
        held->setFirstOccurrence(r);
    }
    res_tree_release(globalScheddReservationTreeLock, fn);
    r->rel_ref(fn);
}

// ---------------------------------------------------------------- 125

int KvDaemon::currentOccurrence(Reservation* r, time_t now)
{
    // Steps back from the next occurrence to see whether the one before it is still running. With
    // starts at 1000, 2000 and 3000 and a duration of 300, now = 2100 gives next = 3000 and index
    // 2; 2000 + 300 is later than 2100, so the result is 1. At now = 2500 that occurrence is over
    // and the result is 2.
    RecurringSchedule schedule(r->recurringSchedule);
    long next = schedule.nextOccurrence(now);
    int i = next < 0 ? -1 : schedule.indexAtTime(next);
    // Covers both the first occurrence, which has none before it, and a schedule that gives no
    // next one: either way the result is 0, so callers never get a negative number.
    if (i <= 0) return 0;
    long previous = schedule.timeAtIndex(i - 1);
    if (previous >= 0 && previous + r->duration > now) return i - 1;
    return i;
}

// Ends a whole reservation or some occurrences of a recurring one. It works out which occurrences
// are meant, writes the history record while the reservation is still held, and only then drops it
// or marks the occurrences cancelled. The answer is 0 when done, and -1 for an unreadable request
// or an unknown id.
int KvDaemon::removeReservationCommand(KwStream& s)
{
    static const char* const fn = "int KvDaemon::removeReservationCommand(KwStream&)";
    dprintfx(0, 0x200, "@@@ RemoveReservationCmd\n");
    s.decode();
    string id;
    int end = 0, type = 0;
    Vector<int> occurrences(0, 5);
    const char* failure = nullptr;
    // The fields must be read in the order they are sent: id, end time, type, occurrences. The
    // first one that fails sets the message and skips the rest, which leaves one exit that logs it
    // and answers -1.
    if (!s.route(id)) {
        failure = "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n";
    } else {
        dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: Received reservation_id=%s\n", id.chars());
        if (!s.route(end)) {
            failure = "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n";
        } else {
            dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n", end);
            if (!s.route(type))
                failure = "RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n";
            else if (!s.route(occurrences))
                failure = "RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n";
        }
    }
    if (failure) {
        dprintfx(D_ALWAYS, 0, failure);
        return send_int_answer(s, -1);
    }
    s.skiprecord();
    dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: Received the type of reservation to be removed %d\n",
             type);

    // Held until the tree and the store agree again, as r is borrowed from the tree. The answers
    // are sent after the release, so a slow peer does not keep others from the tree.
    res_tree_write(globalScheddReservationTreeLock, fn);
    Reservation* r = heldReservation(id);
    if (r == nullptr) {
        dprintfx(D_ALWAYS, 0, "RES: RemoveReservationCmd: Cannot locate reservation with id: %s.\n", id.chars());
        res_tree_release(globalScheddReservationTreeLock, fn);
        return send_int_answer(s, -1);
    }
    auto cancelled = [r](int n) {
        for (int i = 0; i < r->canceledOccurrences.size(); i++)
            if (r->canceledOccurrences[i] == n) return true;
        return false;
    };
    // The list is a field of the reservation itself, so it travels with r to
    // appendReservationHistory, which gets no other word of the occurrences to record. Entries
    // left from an earlier request are cleared first.
    std::vector<int>& pending = r->historyPendingOccurrences;
    pending.clear();
    bool whole = true;
    // A list that is empty or begins with -1 means the whole recurring reservation. Otherwise -1,
    // repeats and occurrences cancelled before are left out: {3, 3, -1, 5} with 5 already
    // cancelled leaves {3}, and the reservation itself stays.
    if (type == Reservation::RECURRING && occurrences.size() > 0 && occurrences[0] != -1) {
        // The occurrences listed, each once.
        for (int i = 0; i < occurrences.size(); i++) {
            int n = occurrences[i];
            if (n != -1 && !cancelled(n) && std::find(pending.begin(), pending.end(), n) == pending.end())
                pending.push_back(n);
        }
        whole = false;
    } else if (type == Reservation::RECURRING) {
        // Ending the whole recurring reservation records just the occurrence that is running or
        // due next, and none when that one was cancelled before.
        int n = currentOccurrence(r, time(nullptr));
        if (!cancelled(n)) pending.push_back(n);
    } else {
        // Here -1 stands for a reservation without occurrences.
        pending.push_back(-1);
    }

    // Without this bit no history is written, but the removal below goes on all the same.
    if (accountingFlags.load() & 8) {
        dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n",
                 id.chars());
        if (type == Reservation::RECURRING) {
            int n = -1;
            cut_occurrence_id(id, n);
            // A whole recurring reservation names no occurrence: the start
            // is the one of the occurrence recorded.
            if (n < 0 && !pending.empty()) n = pending.front();
            long start = n >= 0 ? r->recurringSchedule.timeAtIndex(n) : -1;
            // Set before the status is worked out below, since ended adds the duration to the
            // start. An occurrence the schedule gives no time for leaves the start as it was.
            if (start >= 0) r->setReservationStartTime(start, 0);
            if (r->firstOccurrence) r->firstOccurrence->setActualReservationEndTime(end);
        } else {
            r->setActualReservationEndTime(end);
        }
        // The copy here was last WAITING or ACTIVE: the record says how it
        // ended. So does the live occurrence's when it is one recorded, as
        // its own text is the one written for its number.
        auto ended = [end](Reservation* x) {
            // Complete when the end reaches the planned one, cancelled when it comes earlier. With
            // start 1000 and duration 600, an end of 1600 is COMPLETE and 1599 is CANCEL.
            x->setReservationStatus(end >= static_cast<long>(x->start) + x->duration ? RESERVATION_COMPLETE
                                                                                    : RESERVATION_CANCEL);
        };
        ended(r);
        if (type == Reservation::RECURRING && r->firstOccurrence) {
            int live = -1;
            cut_occurrence_id(r->firstOccurrence->id, live);
            if (live >= 0 && std::find(pending.begin(), pending.end(), live) != pending.end())
                ended(r->firstOccurrence);
        }
        appendReservationHistory(r);
    }

    if (whole) {
        // The store and the tree entry go before the reference does, because both calls still read
        // r. After the release r must not be used.
        int rc = storeReservation(r, 1);
        dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                 r->id.chars(), rc);
        dprintfx(0, D_RESERVATION_HI,
                 "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                 r->id.chars());
        scheddReservationTree.erase(r->id.chars());
        r->rel_ref(fn);
    } else {
        // The numbers move to the cancelled list only now, after the history was written from
        // them. Storing the reservation afterwards keeps the cancellations over a restart, and a
        // later request for the same occurrences finds them cancelled and skips them.
        for (int n : pending) r->canceledOccurrences.insert(n);
        pending.clear();
        int rc = storeReservation(r, 0);
        dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                 r->id.chars(), rc);
    }
    res_tree_release(globalScheddReservationTreeLock, fn);
    return send_int_answer(s, 0);
}

// Called with the tree lock held, so the order is tree lock first and historyMutex second; code
// that holds historyMutex must not go on to take the tree lock. The shutdown mark, the file
// pointer and the append are all handled under one hold of the mutex.
void KvDaemon::appendReservationHistory(Reservation* r)
{
    ControlFreeLock g(historyMutex);
    if (historyClosed.load() || reservationHistoryFile == nullptr) {
        dprintfx(D_ALWAYS, 0, "RES: No history record is written for reservation %s: %s.\n", r->id.chars(),
                 historyClosed.load() ? "the daemon is shutting down" : "there is no reservation history file");
        return;
    }
    reservationHistoryFile->append(r);
}

// ---------------------------------------------------------------- 126

void KvDaemon::jobBindCommand(KwStream& s)
{
    static const char* const fn = "virtual void JobBindInboundTransaction::do_command()";
    dprintfx(0, D_RESERVATION_HI, "RES: Enter JobBindInboundTransaction::do_command\n");
    s.decode();
    string stepId, rid;
    int method = 0;
    // A field that cannot be read ends the command with no answer sent, unlike the removal
    // command, which answers -1.
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: Received stepid=%s\n", stepId.chars());
    dprintfx(0, 0x200, "@@@ JobBindCmd: stepid %s\n", stepId.chars());
    if (!s.route(rid)) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        return;
    }
    dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: Received reservation_id=%s\n", rid.chars());
    if (!s.route(method)) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
        return;
    }
    dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: Received reservation_binding_method=%d\n", method);
    s.skiprecord();
    // Acknowledges receipt only. A step that is not found, or whose store fails, is logged here
    // and not reported to the negotiator.
    int sent = send_int_answer(s, 0);
    dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: send_ack to CM, rc = %d\n", sent);
    ScheddStep* ss = findStep(stepId, "RES: JobBindCmd: findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: Cannot find step %s.\n", stepId.chars());
        return;
    }
    ss->Lock(fn);
    KvStep* st = ss->step();
    // Copied before the assignment, so that the log can show both the former and the new
    // reservation.
    string old = st->reservation_id;
    st->reservation_id = rid;
    st->requested_reservation_id = "";
    // Any value other than SOFT_BINDING is taken as FIRM_BINDING, so an unknown method never
    // reaches the store.
    st->reservation_binding_method = method == Reservation::SOFT_BINDING ? Reservation::SOFT_BINDING : Reservation::FIRM_BINDING;
    dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n",
             stepId.chars(), old.chars(), rid.chars());
    if (storeStep(ss, "RES: JobBindCmd") < 0)
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", stepId.chars());
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// ---------------------------------------------------------------- 131

int KvDaemon::syncReservations(KwStream& s)
{
    static const char* const fn = "int KvDaemon::syncReservations(KwStream&)";
    dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES_SYNC: Sending all reservations to CM.\n");

    // A snapshot with one reference for each entry. It lets the tree lock go before anything is
    // sent, and the references keep the reservations alive if another thread takes them out of the
    // tree meanwhile.
    std::vector<Reservation*> list;
    traced_read_lock(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock");
    for (auto& held : scheddReservationTree) {
        held.second->get_ref(fn);
        list.push_back(held.second);
    }
    traced_release(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock");

    int sent = 0;
    for (size_t i = 0; i < list.size(); i++) {
        Reservation* r = list[i];
        // Held over the encoding, so the record sent is not a mix of states from before and after
        // a change made under this lock.
        r->reservationLock.pr();
        dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Sending reservation %s.\n", r->id.chars());
        int ok = r->route(s);
        r->reservationLock.v();
        r->rel_ref(fn);
        if (!ok) {
            dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending reservations to CM.\n");
            // The reference of the one that failed is already back, as are those before it. With
            // five in the list and a failure at index 2, this gives back 3 and 4.
            for (size_t k = i + 1; k < list.size(); k++) list[k]->rel_ref(fn);
            return 0;
        }
        sent++;
    }
    list.clear();

    dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Sending end of reservations marker.\n");
    // An integer element in place of a reservation closes the list. The loop that receives the
    // negotiator's list below ends on the same kind of element.
    Element* marker = Element::allocate_int(-1);
    int ok = marker->route(s);
    marker->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        return 0;
    }
    dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending endofrecord to CM.\n");
        return 0;
    }

    s.decode();
    dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES_SYNC: Receiving reservations from CM.\n");
    int result = 1;
    for (;;) {
        Element* e = nullptr;
        result = Element::route_decode(s, e);
        // A failed read gives result 0 but does not undo anything: the reservations decoded before
        // it are still installed below.
        if (!result || e == nullptr) {
            dprintfx(D_ALWAYS, 0, "RES_SYNC: Error receiving reservations from CM.\n");
            result = 0;
            break;
        }
        if (Reservation* r = dynamic_cast<Reservation*>(e)) {
            // This reference becomes the tree's own when the reservation is installed below, so no
            // further one is taken there and none is given back.
            r->get_ref(fn);
            list.push_back(r);
            dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n",
                     r->id.chars(), r->reservationUpdateCount);
            continue;
        }
        const int kind = e->sub_type();
        if (kind == KWT_INTEGER) {
            dprintfx(0, D_RESERVATION_HI, "RES_SYNC: End of reservations from CM.\n");
        } else {
            dprintfx(D_ALWAYS, 0, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", kind,
                     type_to_string(kind));
        }
        // A record of another kind has no reference yet: one taken and
        // given back frees it.
        if (Context* c = dynamic_cast<Context*>(e)) {
            c->get_ref(fn);
            c->rel_ref(fn);
        } else {
            e->deallocate();
        }
        break;
    }

    // The negotiator's copy replaces the held one whatever the update
    // counts; a held reservation it did not send stays as it is.
    for (Reservation* r : list) {
        // Taken anew for each reservation, so other threads can get at the tree between two of
        // them. The lookup has to be made again under each hold.
        res_tree_write(globalScheddReservationTreeLock, fn);
        auto it = scheddReservationTree.find(r->id.chars());
        if (it == scheddReservationTree.end()) {
            // Done only for a reservation new to this daemon, and before it is stored. The queue
            // pointer may be null, in which case this step is left out.
            if (reservationQueue) reservationQueue->setCluster(r->number);
            int rc = storeReservation(r, 0);
            dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n", r->id.chars(),
                     rc);
        } else {
            dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            Reservation* old = it->second;
            scheddReservationTree.erase(it);
            int rc = storeReservation(r, 0);
            dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.chars(), rc);
            // Released last, after the tree has let go of the old copy and the new one has been
            // stored.
            old->rel_ref(fn);
        }
        scheddReservationTree[r->id.chars()] = r;
        res_tree_release(globalScheddReservationTreeLock, fn);
    }
    dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
             sent, static_cast<int>(list.size()));
    return result;
}
