#include "reservations/reservation_queues.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "records/job/reservation.h"

namespace {

long long start_of(void* r) { return static_cast<Reservation*>(r)->start; }
long long end_of(void* r)
{
    Reservation* x = static_cast<Reservation*>(r);
    return static_cast<long long>(x->start) + x->duration;
}

int by_id(void* a, void* b)
{
    int c = strcmpx(static_cast<Reservation*>(a)->id.chars(), static_cast<Reservation*>(b)->id.chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int reservation_start_time_compare(void* a, void* b)
{
    long long x = start_of(a), y = start_of(b);
    if (x != y)
        return x < y ? -1 : 1;
    return by_id(a, b);
}

int reservation_end_time_compare(void* a, void* b)
{
    long long x = end_of(a), y = end_of(b);
    if (x != y)
        return x < y ? -1 : 1;
    return by_id(a, b);
}

ReservationTimedQueue::ReservationTimedQueue(int (*order)(void*, void*), int e, const char* w)
    : TimeDelayQueue(order), byEnd(e), what(w)
{
}

ReservationTimedQueue::~ReservationTimedQueue()
{
    update_interval(0);
    wait_till_inactive();
}

void ReservationTimedQueue::set_timestamp(Context*) {}

int ReservationTimedQueue::get_timestamp(Context* entry)
{
    long long t = byEnd ? end_of(entry) : start_of(entry);
    return t > 0x7fffffff ? 0x7fffffff : static_cast<int>(t);
}

int ReservationTimedQueue::process(Context* entry)
{
    dequeue(entry);
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
             dprintf_command(), what);
    return 0;
}

void ReservationRemoveQueue::set_timestamp(Context*)
{
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}
