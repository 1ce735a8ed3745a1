/*
 * Keeps the fair-share settings in static atomics that readConfiguration fills and adoptInterval
 * can later change. Both set the interval through setInterval, so the decay time in FairShareData
 * follows it. Each atomic is stored separately, so a reader may see a new total with an old
 * interval.
 */
#include "kwapi/config/fair_share.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/fair_share_data.h"
#include "kwapi/config/config_store.h"

std::atomic<int> FairShare::isOn(0);
std::atomic<int> FairShare::fair_share_total_shares(0);
std::atomic<int> FairShare::fair_share_interval(0);
const char* const FairShare::fair_share_orders[2] = {"RESET", "RESTORE"};

void FairShare::readConfiguration()
{
    ConfigStore& c = ConfigStore::instance();
    fair_share_total_shares = c.get_int("FAIR_SHARE_TOTAL_SHARES", 0);
    setInterval(c.get_int("FAIR_SHARE_INTERVAL", 168));
    isOn = fair_share_total_shares > 0 ? 1 : 0;
}

void FairShare::setInterval(int hours)
{
    // For example, 168 hours gives a decay of 604800 seconds, and 0 or a negative value gives 0.
    fair_share_interval = hours;
    // Usage halves over every interval.
    FairShareData::decay_seconds = hours > 0 ? static_cast<long>(hours) * 3600L : 0L;
}

void FairShare::adoptInterval(int hours, const char* label)
{
    // The old value is kept for the warning, which is logged before setInterval replaces it.
    int old = fair_share_interval;
    if (hours <= 0 || hours == old)
        return;
    if (label)
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent with the "
                 "CM.\n",
                 label, old, hours);
    else
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent with the "
                 "CM.\n",
                 old, hours);
    setInterval(hours);
}

void FairShare::printData(const char* label)
{
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: fair_share_total_shares=%d, fair_share_interval=%d hours\n", label,
             fair_share_total_shares.load(), fair_share_interval.load());
}
