// The fields of a reservation object as kw_get_data answers them.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kwapi/client/kw_query_api.h"
#include "records/job/reservation.h"
#include "records/machine/qx_partition.h"

namespace {

int give_text(const string& text, void* out)
{
    char* copy = strdup(text.chars());
    if (!copy) return -1;
    *static_cast<char**>(out) = copy;
    return 0;
}

int give_int(int v, void* out)
{
    *static_cast<int*>(out) = v;
    return 0;
}

int give_list(const SimpleVector<string>& v, void* out)
{
    std::vector<std::string> names;
    for (int i = 0; i < v.size(); i++) names.push_back(v[i].chars());
    char** list = dup_list(names);
    if (!list) return -1;
    *static_cast<char***>(out) = list;
    return 0;
}

// A malloc'd copy of the numbers (at least one slot, so that an empty
// array is not a null answer).
int give_ints(const std::vector<int>& v, void* out)
{
    int* a = static_cast<int*>(calloc(v.size() + 1, sizeof(int)));
    if (!a) return -1;
    for (size_t i = 0; i < v.size(); i++) a[i] = v[i];
    *static_cast<int**>(out) = a;
    return 0;
}

}  // namespace

int reservation_data(Reservation& r, int code, void* out)
{
    const QxPartition* qx = r.reservationQxPartition;
    switch (code) {
    case KW_RES_ID: return give_text(r.id, out);
    case KW_RES_START_TIME: return give_int(r.start, out);
    case KW_RES_DURATION: return give_int(r.duration / 60, out);
    case KW_RES_MACHINES: return give_list(r.reserved_nodes, out);
    case KW_RES_JOB_STEPS: {
        SimpleVector<string> steps(0, 5);
        for (int i = 0; i < r.bound_steps.size(); i++) steps.insert(r.bound_steps[i].first);
        return give_list(steps, out);
    }
    case KW_RES_SHARED: return give_int((r.mode & Reservation::SHARED) ? 1 : 0, out);
    case KW_RES_REMOVE_ON_IDLE: return give_int((r.mode & Reservation::REMOVE_ON_IDLE) ? 1 : 0, out);
    case KW_RES_STATUS: return give_int(r.reservationStatus, out);
    case KW_RES_OWNER: return give_text(r.owner, out);
    case KW_RES_GROUP: return give_text(r.group, out);
    case KW_RES_CREATION_TIME: return give_int(r.created, out);
    case KW_RES_MODIFIED_BY: return give_text(r.modifiedBy, out);
    case KW_RES_MODIFY_TIME: return give_int(r.modifiedTime, out);
    case KW_RES_USERS: return give_list(r.users, out);
    case KW_RES_GROUPS: return give_list(r.groups, out);
    // The reserved partition's c-nodes, wiring, shape and base partitions;
    // without one none (the wiring 2, no wiring).
    case KW_RES_QX_C_NODES: return give_int(qx ? qx->size : 0, out);
    case KW_RES_QX_CONNECTION: return give_int(qx ? qx->connection : 2, out);
    case KW_RES_QX_SHAPE:
        if (qx) return give_ints({qx->shape.x, qx->shape.y, qx->shape.z}, out);
        return give_ints({0, 0, 0}, out);
    case KW_RES_QX_BASE_PARTITIONS:
        if (qx) return give_list(qx->bpIds, out);
        return give_list(SimpleVector<string>(0, 5), out);
    case KW_RES_QX_PARTITION: return give_text(r.partitionId, out);
    case KW_RES_EXPIRATION: return give_int(r.expiration > 0 ? r.expiration : -1, out);
    case KW_RES_CANCELED_OCCURRENCES: {
        std::vector<int> v;
        for (int i = 0; i < r.canceledOccurrences.size(); i++) v.push_back(r.canceledOccurrences[i]);
        return give_ints(v, out);
    }
    case KW_RES_CANCELED_COUNT: return give_int(r.canceledOccurrences.size(), out);
    case KW_RES_RECURRENCE: return give_text(r.recurringSchedule.text(), out);
    case KW_RES_TYPE: return give_int(r.isRecurring() ? Reservation::RECURRING : Reservation::ONE_TIME, out);
    case KW_RES_BINDING_METHOD:
        return give_int(r.mode & (Reservation::FIRM_BINDING | Reservation::SOFT_BINDING), out);
    case KW_RES_BOUND_OCCURRENCES: {
        std::set<int> seen;
        for (int i = 0; i < r.bound_steps.size(); i++)
            if (r.bound_steps[i].second >= 0) seen.insert(r.bound_steps[i].second);
        std::vector<int> v(seen.begin(), seen.end());
        v.push_back(-1);
        return give_ints(v, out);
    }
    case KW_RES_STEP_OCCURRENCES: {
        std::vector<int> v;
        for (int i = 0; i < r.bound_steps.size(); i++) v.push_back(r.bound_steps[i].second);
        return give_ints(v, out);
    }
    default: return -1;
    }
}
