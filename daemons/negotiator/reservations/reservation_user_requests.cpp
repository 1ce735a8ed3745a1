#include "reservations/reservation_user_requests.h"

#include "cm/cm.h"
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

int reservations_served(const char* request)
{
    cm* d = cm::thecm;
    const int kind = d != nullptr && d->scheduler != nullptr ? d->scheduler->scheduler_type : Scheduler::HOLD_AND_DEFER;
    if (kind == Scheduler::BACKFILL)
        return 1;
    dprintfx(D_ALWAYS, 0, "RES: %s: %s: Advance Reservation does not support the %s scheduler.\n", request,
             reservation_rc(-14), reservation_scheduler_name(kind));
    return 0;
}

SimpleVector<string> reservation_user_groups(const char* user)
{
    SimpleVector<string> memberOf(0, 5);
    for (const std::string& g : config_user_groups(user, &ConfigStore::instance()))
        memberOf.insert(string(g.c_str()));
    return memberOf;
}
