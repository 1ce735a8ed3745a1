// The alternate resources of a recurring reservation changed as a whole.
// PLACEHOLDER: the search over the series' later occurrences is not built
// here; a change keeps one machine set for every occurrence. When the
// first selection found nothing the change fails with -13, and the
// missing search is logged.
#include "foundation/log/kw_debug.h"
#include "records/job/reservation.h"
#include "reservations/cm_reservation.h"
#include "reservations/make_reservation_inbound_transaction.h"

int ChangeReservationInboundTransaction::selectAltResourceForRecurringReservation(int)
{
    rc = 0;
    const bool found = is_qx_request ? selected_partition != nullptr : selected_machines != nullptr;
    if (single_occurrence || !wholeSeries() || found)
        return 0;
    dprintfx(D_ALWAYS, 0,
             "RES: ChangeReservationInboundTransaction: selectAltResourceForRecurringReservation: No enough resource "
             "for %d occurrence.\n",
             recurring_schedule.indexAtTime(start_time));
    dprintfx(D_ALWAYS, 0,
             "RES: ChangeReservationInboundTransaction: selectAltResourceForRecurringReservation: alternate resources "
             "of a changed series are not searched: one machine set must serve every occurrence.\n");
    alternate_times.clear();
    alternate_hosts.clear();
    alternate_partitions.clear();
    return rc = -13;
}
