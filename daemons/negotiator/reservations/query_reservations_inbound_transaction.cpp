/*
 * Answers a reservation query in two phases: it walks the global index under its read lock to pick
 * the matches, then streams them to the client after that lock is gone. What ties the phases
 * together is a reference on each match, taken during the walk and dropped after its own send. The
 * request's flags and lists are held in members, so the parameter record can be released before
 * the walk starts.
 */
#include "reservations/query_reservations_inbound_transaction.h"

#include <cstring>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/query_parms.h"
#include "reservations/cm_reservation.h"

namespace {

const char* const kFn = "virtual void QueryReservationsInboundTransaction::do_command()";
const unsigned int kReservationRoute = 0x3800007f;

// An empty list yields an empty string, so the %s in the traces below is given a valid pointer.
const char* first_name(const SimpleVector<string>& v) { return v.size() > 0 ? v[0].chars() : ""; }

// The match is exact and case-sensitive. An empty list matches nothing, so a query by id without
// ids is answered with a count of 0.
bool listed(const SimpleVector<string>& v, const string& id)
{
    for (int i = 0; i < v.size(); i++)
        if (strcmp(v[i].chars(), id.chars()) == 0)
            return true;
    return false;
}

}  // namespace

void QueryReservationsInboundTransaction::do_command()
{
    cm& d = *cm::thecm;
    dprintfx(D_FULLDEBUG, D_RESERVATION_HI, "RES: Got QueryReservationsCmd\n");
    dprintfx(0, D_PERF_HI, "@@@ QueryReservations\n");
    QueryParms* p = new QueryParms(0);
    p->get_ref(nullptr);
    stream->decode();
    Element* const e = p;
    if (stream->route(e))
        stream->skiprecord();
    command_type = static_cast<unsigned int>(p->queryFlags);
    users = p->list(QueryParms::USERS);
    hosts = p->list(QueryParms::HOSTS);
    groups = p->list(QueryParms::GROUPS);
    ids = p->list(QueryParms::RESERVATIONS);
    basePartitions = p->list(QueryParms::BASE_PARTITIONS);
    // The last use of p: from here on the members hold what the walk needs.
    p->rel_ref(nullptr);

    const bool byId = (command_type & QueryParms::QUERY_RESERVATION_ID) != 0;
    bool filtering = false;
    if (command_type & QueryParms::QUERY_ALL) {
        dprintfx(0, D_RESERVATION_HI, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (byId) {
        dprintfx(0, D_RESERVATION_HI, "RES: QueryReservationsCmd: %d reservations are on the list\n", ids.size());
    } else {
        // Set even when none of the four flags below is present. Those flags only choose the
        // traces; the selection passes all four lists to selectReservation regardless.
        filtering = true;
        if (command_type & QueryParms::QUERY_HOST)
            dprintfx(0, D_RESERVATION_HI, "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one is %s\n",
                     hosts.size(), first_name(hosts));
        if (command_type & QueryParms::QUERY_USER)
            dprintfx(0, D_RESERVATION_HI, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n",
                     users.size());
        if (command_type & QueryParms::QUERY_GROUP)
            dprintfx(0, D_RESERVATION_HI, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     groups.size());
        if (command_type & QueryParms::QUERY_QX_BASE_PARTITION)
            dprintfx(0, D_RESERVATION_HI,
                     "RES: QueryReservationsCmd: QUERY_QX_BASE_PARTITION: %d QX BPs are on the list; first one is %s\n",
                     basePartitions.size(), first_name(basePartitions));
    }

    // Matches are gathered first because their number goes out ahead of them.
    std::vector<cmReservation*> answer;
    traced_read_lock(d.global_reservation_path.lock, kFn, "global_reservation_path.lock");
    BTreeManager<cmReservation, string>::Path walk(0, 5);
    BTreePath<cmReservation, string>& index = d.global_reservation_path.path;
    for (cmReservation* r = static_cast<cmReservation*>(index.locate_first(walk)); r != nullptr;
         r = static_cast<cmReservation*>(index.locate_next(walk))) {
        bool take = true;
        if (byId)
            take = listed(ids, r->id);
        else if (filtering)
            take = r->selectReservation(users, groups, hosts, basePartitions) != 0;
        if (!take) {
            dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                     r->id.chars());
            continue;
        }
        // Taken while the index is still locked, so the reservation stays valid for the send after
        // the lock is released.
        r->get_ref(kFn);
        answer.push_back(r);
    }
    // Released before any network output, so a slow client does not hold up threads that need the
    // index.
    traced_release(d.global_reservation_path.lock, kFn, "global_reservation_path.lock");

    stream->encode();
    int count = static_cast<int>(answer.size());
    // The end of record is attempted only if the count was encoded.
    if (xdr_int(stream->xdr(), &count) && stream->endofrecord(TRUE))
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    stream->setRouteFlag(kReservationRoute);
    for (cmReservation* r : answer) {
        dprintfx(0, D_RESERVATION_HI, "RES: QueryReservationsCmd: send reservation %s to API.\n", r->id.chars());
        // Each reservation is locked only for its own send, so its fields hold still while they
        // are written out.
        r->readLock(kFn);
        Element* record = r;
        status = stream->route(record);
        // A failed send does not end the loop: the remaining reservations still have to be
        // unlocked and their references dropped.
        if (!status)
            dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n", r->id.chars());
        r->readUnlock(kFn);
        // Comes after the unlock, since r may be gone once its reference is dropped.
        r->rel_ref(kFn);
    }
    if (!stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
    else
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    // Puts the route word back to 0, so it applies only to the reservations sent above.
    stream->setRouteFlag(0);
}
