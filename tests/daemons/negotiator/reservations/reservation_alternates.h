// The host names of a reservation's alternate k (none for a partition
// alternate).
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_ALTERNATES_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_ALTERNATES_H

#include <string>
#include <vector>

#include "records/job/reservation.h"

inline std::vector<std::string> alternate_names(const Reservation* r, size_t k)
{
    std::vector<std::string> names;
    if (k < r->alternateMachines.size())
        for (const string& n : r->alternateMachines[k])
            names.push_back(n.chars());
    return names;
}

#endif
