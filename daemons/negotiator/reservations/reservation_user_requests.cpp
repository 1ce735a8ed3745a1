/*
 * Supplies what user requests on reservations share: a check that the running scheduler serves
 * them, the user's groups and a date as text, and a guard that holds the locks for the length of a
 * request. The guard's constructor and destructor must pair up, as they also switch
 * fastpathInterruptible off and on.
 */
#include "reservations/reservation_user_requests.h"

#include <ctime>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/semaphore.h"
#include "preempt/job_start_preempt_collection.h"
#include "scheduler/hard.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "records/job/reservation.h"
#include "scheduler/scheduler.h"

const char* reservation_scheduler_name(int kind)
{
    switch (kind) {
    case Scheduler::BACKFILL: return "BACKFILL";
    case Scheduler::API: return "API";
    default: return "KW_DEFAULT";
    }
}

int reservations_served(const char* refusal)
{
    cm* d = cm::thecm;
    // Without a negotiator object or scheduler the kind counts as HOLD_AND_DEFER, so the request
    // is refused and logged as KW_DEFAULT.
    const int kind = d != nullptr && d->scheduler != nullptr ? d->scheduler->scheduler_type : Scheduler::HOLD_AND_DEFER;
    if (kind == Scheduler::BACKFILL)
        return 1;
    // The refusal text is a format that must take the return code and the scheduler name, in that
    // order.
    dprintfx(D_ALWAYS, 0, refusal, reservation_rc(-14), reservation_scheduler_name(kind));
    return 0;
}

SimpleVector<string> reservation_user_groups(const char* user)
{
    SimpleVector<string> memberOf(0, 5);
    for (const std::string& g : config_user_groups(user, &ConfigStore::instance()))
        memberOf.insert(string(g.c_str()));
    return memberOf;
}

string reservation_date_text(long t)
{
    time_t tt = t;
    char buf[32];
    // ctime_r needs at least 26 bytes and ends its text with a newline, which stays in the result.
    ctime_r(&tt, buf);
    return string(buf);
}

ReservationRequestLocks::ReservationRequestLocks(const char* f, const char* l) : fn(f), label(l)
{
    cm* d = cm::thecm;
    traced_write_lock(d->serverpathLock, fn, "serverpath");
    queues_lock(label);
    traced_write_lock(JobStartPreemptCollection::theInstance()->lock, fn, "JobStartPreemptCollection");
    d->fastpathInterruptible = false;
}

ReservationRequestLocks::~ReservationRequestLocks()
{
    cm* d = cm::thecm;
    // Restored while all three locks are still held.
    d->fastpathInterruptible = true;
    traced_release(JobStartPreemptCollection::theInstance()->lock, fn, "JobStartPreemptCollection");
    traced_release(d->serverpathLock, fn, "serverpath");
    queues_unlock(label);
}

void ReservationRequestLocks::clearPlan()
{
    // Clearing applies only to a Hard scheduler; with another one, or none, nothing happens.
    Hard* hard = cm::thecm != nullptr ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
    if (hard != nullptr)
        hard->clearReservationVirtualSpace();
}
