#include "offset_clock.h"

#include <sys/time.h>

#include "foundation/concurrency/timer.h"

long OffsetClock::offset = 0;

namespace {

void offset_time_of_day(struct timeval* tv)
{
    gettimeofday(tv, nullptr);
    tv->tv_sec += OffsetClock::offset;
}

}  // namespace

OffsetClock::OffsetClock()
{
    offset = 0;
    Timer::set_tod_source(&offset_time_of_day);
}

OffsetClock::~OffsetClock()
{
    Timer::set_tod_source(nullptr);
    offset = 0;
}
