// The reservation lists of the restart exchange as a job queue daemon
// holds and sends them, for the fake job queue daemon and the tests that
// speak for one: a reservation of root's on one node, a list written with
// its end marker, and a list read up to the marker or of a count given;
// and the reservation query with its answer.
#ifndef VORAX_TESTS_INTEGRATION_NEGOTIATOR_RESERVATION_LISTS_H
#define VORAX_TESTS_INTEGRATION_NEGOTIATOR_RESERVATION_LISTS_H

#include <functional>
#include <vector>

#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/query_parms.h"
#include "records/job/reservation.h"

namespace reslists {

// WAITING, without expiration, its set-up lead seconds before its start;
// one reference, the caller's.
inline Reservation* held_reservation(const char* id, const char* host, long start, int duration, const char* node,
                                     int created, int count, int lead)
{
    Reservation* r = new Reservation();
    r->get_ref(nullptr);
    r->id = id;
    r->scheddHost = host;
    r->owner = "root";
    r->group = "staff";
    r->start = static_cast<int>(start);
    r->duration = duration;
    r->setupLead = lead;
    r->setupTime = static_cast<int>(start - lead);
    r->expiration = -1;
    r->created = created;
    r->reservationUpdateCount = count;
    r->reserved_nodes.insert(node);
    return r;
}

// Each reservation as an element, then the end marker; 0 on a failed write.
inline int write_reservations(KwStream& s, const std::vector<Reservation*>& list)
{
    int ok = 1;
    for (Reservation* r : list) {
        Element* e = r;
        ok = ok && s.route(e);
    }
    Element* marker = Element::allocate_int(-1);
    ok = ok && s.route(marker);
    marker->deallocate();
    return ok;
}

// Each reservation up to the end marker (or, for a list without one,
// the count given), given to seen and freed; 0 when the list broke off.
inline int read_reservations(KwStream& s, const std::function<void(Reservation*)>& seen, int count = -1)
{
    for (int i = 0; count < 0 || i < count; i++) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return 0;
        Reservation* r = dynamic_cast<Reservation*>(e);
        if (r == nullptr) {
            e->deallocate();
            return 1;
        }
        seen(r);
        r->get_ref(nullptr);
        r->rel_ref(nullptr);
    }
    return 1;
}

// The reservation query (127) for all of them, as the library sends it.
inline int write_query_all(KwStream& s)
{
    QueryParms p(0);
    p.queryFlags = QueryParms::QUERY_ALL;
    Element* const e = &p;
    return s.route(e);
}

// The negotiator's answer to it: the count, then that many reservations,
// each given to seen and freed; 0 when the answer broke off.
inline int read_query_answer(KwStream& s, const std::function<void(Reservation*)>& seen)
{
    int count = -1;
    return s.route(count) && s.skiprecord() && read_reservations(s, seen, count) && s.skiprecord();
}

}  // namespace reslists

#endif
