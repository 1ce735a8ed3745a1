/*
 * Swaps the timer's time-of-day source for one steered by two static values. They are shared, and
 * any instance's destructor removes the source, so clocks must not overlap.
 */
#include "offset_clock.h"

#include <sys/time.h>

#include "foundation/concurrency/timer.h"

long OffsetClock::offset = 0;
long OffsetClock::standing = 0;

namespace {

void offset_time_of_day(struct timeval* tv)
{
    long standing = OffsetClock::standing;
    if (standing > 0) {
        tv->tv_sec = standing;
        tv->tv_usec = 0;
        return;
    }
    gettimeofday(tv, nullptr);
    tv->tv_sec += OffsetClock::offset;
}

}  // namespace

OffsetClock::OffsetClock()
{
    offset = 0;
    standing = 0;
    Timer::set_tod_source(&offset_time_of_day);
}

OffsetClock::~OffsetClock()
{
    Timer::set_tod_source(nullptr);
    offset = 0;
    standing = 0;
}
