// The listings of kwqres.
#include "listing/reservation_listing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/client/limit_format.h"
#include "records/job/reservation.h"

// Turns queried reservations into kwqres output: a table, a long block per reservation, or a raw
// line with fields split by "!". walk steps through the query's objects, pairs them with their -R
// requests and hands them to collect_row or show_long. Both read the reservation, and for a
// recurring one its current occurrence, into Fields. Table rows are gathered before printing,
// since they may widen the columns that heading, rule and cells share; the other two forms print
// at once. Options, times and the request list are globals that must be set before a listing
// starts, and reset_listing_state puts them back.
int query_mode = 0;
int s_option = 0, W_option = 0, R_option = 0, b_option = 0, e_option = 0;
int begin_time_int = 0, end_time_int = 0;
// Requests given with -R, possibly ending in an occurrence number. walk consumes this list: a
// matched entry is erased, so what is left afterwards matched no object walked.
std::vector<std::string> reservationlist_with_oid;
// Number of table rows collected. It keeps its value after the rows are printed and dropped, until
// reset_listing_state.
int res_rec_size = 0;
// Counts the reservations printed in the long or raw form; those filtered out before printing are
// not counted.
int display_record_number = 0;
// Column layouts, in the order in which the cells are printed. The seventh is used only when
// hexaspan_support is set.
DISPLAY_RECORD dispRecs[7];
int hexaspan_support = 0;

namespace {

// One row of the standard table.
struct RES_STD_RECORD {
    // Holds finished text, because the state word and the time are formatted when the row is
    // collected, not when it is printed.
    std::string id, owner, state, start;
    int duration = 0, nodes = 0, cnodes = 0;
};

std::vector<RES_STD_RECORD> rows;
// Set once the rows have been gathered, so that printing the table does not walk the query a
// second time.
int rowsCollected = 0;

// The fields one reservation shows, read through kw_get_data.
struct Fields {
    // The pointers own what kw_get_data delivered; the destructor frees it. Null means not read or
    // no value, and the list helpers accept it.
    char* id = nullptr;
    int start = 0, duration = 0, shared = 0, removeOnIdle = 0, state = 0, created = 0, modified = 0;
    char** machines = nullptr;
    char** steps = nullptr;
    char* owner = nullptr;
    char* group = nullptr;
    char* modifiedBy = nullptr;
    char** users = nullptr;
    char** groups = nullptr;
    int cnodes = 0, connection = 0;
    int* shape = nullptr;
    char** bps = nullptr;
    char* partition = nullptr;
    // -1 stands for a reservation that never expires.
    int expiration = -1;
    // Holds canceledCount occurrence numbers; the array has no end marker of its own.
    int* canceled = nullptr;
    int canceledCount = 0;
    char* recurrence = nullptr;
    int type = 0, binding = 0;
    int* boundOccurrences = nullptr;
    // Runs parallel to steps: entry i is the occurrence number that steps[i] is bound to.
    int* stepOccurrences = nullptr;

    ~Fields() { release(); }
    // Frees every value and sets the fields back to nothing.
    void clear()
    {
        // The values must be freed before the blank copy overwrites their pointers, or they would
        // leak. Afterwards the pointers are null, so the destructor has nothing left to free.
        release();
        static const Fields blank;
        *this = blank;
    }
    // Leaves the pointers as they were, so it may run only where they are overwritten or die right
    // after, as in clear and the destructor.
    void release()
    {
        char* texts[] = {id, owner, group, modifiedBy, partition, recurrence};
        for (char* t : texts) free(t);
        char** lists[] = {machines, steps, users, groups, bps};
        for (char** l : lists) free_list(l);
        free(shape);
        free(canceled);
        free(boundOccurrences);
        free(stepOccurrences);
    }
    // Copies the pointers, not the data behind them. That suits taking over the blank object in
    // clear; two filled objects sharing values would both free them.
    Fields& operator=(const Fields&) = default;

    // Every field of the object; false (all freed) when one read fails.
    bool read(Element* o)
    {
        // Pairs a query code with the address of the member that receives it. The member's type
        // has to match what the code delivers, since the void pointer hides a mismatch from the
        // compiler.
        struct Item {
            int code;
            void* out;
        } items[] = {
            {KW_RES_ID, &id}, {KW_RES_START_TIME, &start}, {KW_RES_DURATION, &duration},
            {KW_RES_MACHINES, &machines}, {KW_RES_JOB_STEPS, &steps}, {KW_RES_SHARED, &shared},
            {KW_RES_REMOVE_ON_IDLE, &removeOnIdle}, {KW_RES_STATUS, &state}, {KW_RES_OWNER, &owner},
            {KW_RES_GROUP, &group}, {KW_RES_CREATION_TIME, &created}, {KW_RES_MODIFIED_BY, &modifiedBy},
            {KW_RES_MODIFY_TIME, &modified}, {KW_RES_USERS, &users}, {KW_RES_GROUPS, &groups},
            {KW_RES_QX_C_NODES, &cnodes}, {KW_RES_QX_CONNECTION, &connection}, {KW_RES_QX_SHAPE, &shape},
            {KW_RES_QX_BASE_PARTITIONS, &bps}, {KW_RES_QX_PARTITION, &partition},
            {KW_RES_EXPIRATION, &expiration}, {KW_RES_CANCELED_OCCURRENCES, &canceled},
            {KW_RES_CANCELED_COUNT, &canceledCount}, {KW_RES_RECURRENCE, &recurrence}, {KW_RES_TYPE, &type},
            {KW_RES_BINDING_METHOD, &binding}, {KW_RES_BOUND_OCCURRENCES, &boundOccurrences},
            {KW_RES_STEP_OCCURRENCES, &stepOccurrences},
        };
        // Stops at the first failing read and drops the values already fetched, so callers see
        // either a complete set or a blank one.
        for (const Item& i : items)
            if (kw_get_data(o, i.code, i.out) != 0) {
                clear();
                return false;
            }
        return true;
    }
    bool isCanceled(int n) const
    {
        for (int i = 0; i < canceledCount; i++)
            if (canceled[i] == n) return true;
        return false;
    }
};

int list_size(char** l)
{
    int n = 0;
    while (l && l[n]) n++;
    return n;
}

// Gives the reservation itself when it is not recurring or has no current occurrence. Callers test
// the result against r to decide whether a second set of Fields is needed.
Reservation* occurrence_of(Reservation* r)
{
    return r->isRecurring() && r->firstOccurrence ? r->firstOccurrence : r;
}

// The start value -1 survives when the identifier holds no occurrence number, and callers read it
// as "none named".
int occurrence_number(const char* id)
{
    int n = -1;
    cut_occurrence_id(string(id ? id : ""), n);
    return n;
}

std::string base_id(const char* id) { return cut_occurrence_id(string(id ? id : "")).chars(); }

// Formats local time in 11 characters, the width of the Start Time column: 7 March, 09:05 gives "
// 3/7  09:05". tm_mon counts from 0, hence the +1.
std::string table_time(int when)
{
    char buf[32];
    time_t t = when;
    struct tm tmv;
    localtime_r(&t, &tmv);
    snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    return buf;
}

std::string nls_time(int when)
{
    char buf[64];
    return NLS_Time_r(when, buf, sizeof buf);
}

// The -b/-e test of a reservation by its start and duration (minutes).
bool in_window(int start, int duration)
{
    // Both tests are strict. A start of 1000 with 10 minutes ends at 1600, so it passes a begin
    // time of 1599 but not 1600. The sum is done in long so that a late start with a long duration
    // does not overflow int.
    if (b_option && !(static_cast<long>(start) + 60L * duration > begin_time_int)) return false;
    if (e_option && !(start < end_time_int)) return false;
    return true;
}

// The -R walk: the request for the object (removed from the list), or its
// own identifier when none names it.
std::string take_request(const std::string& id)
{
    std::string full;
    // Entries are compared by full identifier without occurrence number, so the object's id is
    // completed first; if that fails, it is compared as it stands.
    if (formFullRid(id.c_str(), full) < 0) full = id;
    for (auto it = reservationlist_with_oid.begin(); it != reservationlist_with_oid.end(); ++it)
        if (base_id(it->c_str()) == full) {
            std::string req = *it;
            // Erasing the match lets the next call find a further request for the same
            // reservation, such as another occurrence of it. The text is copied first, because the
            // erase destroys the entry.
            reservationlist_with_oid.erase(it);
            return req;
        }
    return id;
}

// Uses the same comparison as take_request but leaves the list alone; the two must keep agreeing,
// or walk would repeat or miss a request.
bool another_request(const std::string& id)
{
    std::string full;
    if (formFullRid(id.c_str(), full) < 0) full = id;
    for (const std::string& e : reservationlist_with_oid)
        if (base_id(e.c_str()) == full) return true;
    return false;
}

// Walks the objects; for each (once per request with -R) calls show with
// the object and its current request.
template <class F>
void walk(KwQuery* query, Element* first, F show)
{
    for (Element* o = first; o; o = kw_next_obj(query)) {
        Reservation* r = dynamic_cast<Reservation*>(o);
        // The query yields general elements; those that are not reservations are passed over.
        if (!r) continue;
        if (!R_option) {
            show(r, std::string());
            continue;
        }
        // One object may answer several requests, for example for occurrences 2 and 5, and is
        // shown once for each. The bound of 65536 rounds keeps the loop finite.
        for (int n = 0; n < 1 << 16; n++) {
            std::string req = take_request(r->id.chars());
            show(r, req);
            if (!another_request(r->id.chars())) break;
        }
        // Once every request has been served, the remaining objects need no visit.
        if (reservationlist_with_oid.empty()) return;
    }
}

void collect_row(Reservation* r, const std::string& request)
{
    // For a recurring reservation the start and state come from the current occurrence, while id,
    // owner, machines and expiration come from the reservation itself.
    Reservation* occ = occurrence_of(r);
    Fields f, o;
    if (!f.read(r)) return;
    if (occ != r && !o.read(occ)) return;
    Fields& of = occ != r ? o : f;
    bool recurring = f.type == Reservation::RECURRING;
    if (recurring) {
        // A recurring reservation goes on past its current occurrence, so the begin time is tested
        // against the expiration instead of that occurrence's end.
        if (b_option && !(f.expiration == -1 || f.expiration > begin_time_int)) return;
        if (e_option && !(of.start < end_time_int)) return;
    } else if (!in_window(of.start, f.duration)) {
        return;
    }
    RES_STD_RECORD row;
    // Without -W the id is cut to 24, the default width of the ID column; -W passes 0 instead and
    // widens the column further down.
    row.id = trunc_reservation_id(f.id, W_option ? 0 : 24);
    int a = -1, b = -1;
    if (R_option && r->isRecurring()) {
        a = occurrence_number(request.c_str());
        b = occurrence_number(of.id);
        // Added after the cut, so that shortening the base id cannot remove the occurrence number.
        if (a != -1) row.id += "." + std::to_string(a);
    }
    // The request names an occurrence other than the current one. There is no object to read for
    // it, so its start is computed from the schedule and its state is the reservation's own. With
    // current 3 and request 5, the row shows timeAtIndex(5). A start past the expiration gives no
    // row.
    if (R_option && a != -1 && b != -1 && a != b) {
        row.state = reservation_state_string(f.state);
        long at = r->recurringSchedule.timeAtIndex(a);
        if (f.expiration != -1 && at > f.expiration) return;
        row.start = table_time(static_cast<int>(at));
        row.duration = f.duration;
    } else {
        row.state = reservation_state_string(of.state);
        row.start = table_time(of.start);
        row.duration = occ != r ? o.duration : f.duration;
    }
    row.owner = f.owner;
    row.nodes = list_size(f.machines);
    row.cnodes = f.cnodes;
    if (W_option) {
        // Widening happens while rows are collected, so with -W the collection has to run before
        // the heading is printed.
        resize_disp_rec(&dispRecs[0], row.id.c_str());
        resize_disp_rec(&dispRecs[1], row.owner.c_str());
    }
    rows.push_back(row);
    res_rec_size = static_cast<int>(rows.size());
}

int column_count() { return hexaspan_support ? 7 : 6; }

void print_cells(const std::vector<std::string>& cells)
{
    std::string line;
    for (size_t i = 0; i < cells.size(); i++) line += (i ? " " : "") + cells[i];
    print_listing_line(line.c_str());
}

// The long-form lines (set 52, flags 0x83).
void line52(int number, const char* fmt) { dprintfx(0x83, 0, 52, number, fmt); }
void line52(int number, const char* fmt, const char* text) { dprintfx(0x83, 0, 52, number, fmt, text); }
// Takes a long to match the %1$ld formats; callers cast their counts, since a variadic call does
// not convert them.
void line52(int number, const char* fmt, long value) { dprintfx(0x83, 0, 52, number, fmt, value); }

void print_list_longFormat(char** l, int kind)
{
    for (int i = 0; l && l[i]; i++) {
        // Names are shortened only with -s and a nonzero kind; users, groups and similar lists
        // pass 0 and stay whole.
        std::string name = kind && s_option ? chop_domain(l[i], kind) : std::string(l[i]);
        dprintfx(0x83, 0, 52, 28, "                   %1$s\n", name.c_str());
    }
}

void print_list_longFormat(const std::vector<std::string>& l, int kind)
{
    for (const std::string& e : l) {
        std::string name = kind && s_option ? chop_domain(e, kind) : e;
        dprintfx(0x83, 0, 52, 28, "                   %1$s\n", name.c_str());
    }
}

// The bound job steps, their host always shortened; with a last
// occurrence only those bound to it or an earlier one. Nothing without
// both the steps and their occurrence numbers.
void print_jobstep_longFormat(char** steps, const int* occurrences, const int* lastOccurrence)
{
    if (!steps || !occurrences) return;
    for (int i = 0; steps[i]; i++) {
        if (lastOccurrence && occurrences[i] > *lastOccurrence) continue;
        dprintfx(0x83, 0, 52, 28, "                   %1$s\n", chop_domain(steps[i], 8).c_str());
    }
}

const char* yes_no(int v) { return v ? "yes" : "no"; }

void raw_field(const std::string& text, bool last = false)
{
    dprintfx(0x83, 0, 14, 408, "%1$s", text.c_str());
    // The last field of a line goes without "!", so the separators stand between fields.
    if (!last) dprintfx(0x83, 0, 14, 634, "!");
}

void raw_number(long v)
{
    dprintfx(0x83, 0, 14, 633, "%1$ld", v);
    dprintfx(0x83, 0, 14, 634, "!");
}

void print_list_rawFormat(char** l, int kind, bool separator = true)
{
    for (int i = 0; l && l[i]; i++) {
        if (i) dprintfx(0x83, 0, 1, 115, ",");
        std::string name = kind && s_option ? chop_domain(l[i], kind) : std::string(l[i]);
        dprintfx(0x83, 0, 14, 408, "%1$s", name.c_str());
    }
    // The separator follows even an empty or null list, which keeps the position of later fields
    // fixed.
    if (separator) dprintfx(0x83, 0, 14, 634, "!");
}

// The three shape numbers as one text; empty when there is no shape.
std::string numbers_to_shape(const int* shape)
{
    if (!shape) return "";
    char buf[64];
    // The shape must hold at least three numbers; 4, 4 and 8 give "4x4x8".
    snprintf(buf, sizeof buf, "%dx%dx%d", shape[0], shape[1], shape[2]);
    return buf;
}

// One reservation in the long or raw form.
void show_long(Reservation* r, const std::string& request)
{
    Reservation* occ = occurrence_of(r);
    Fields f, o;
    if (!f.read(r)) return;
    if (occ != r && !o.read(occ)) return;
    Fields& of = occ != r ? o : f;
    const bool recurring = f.type == Reservation::RECURRING;
    const RecurringSchedule& sched = r->recurringSchedule;
    // The shown values start out as those of the current occurrence; the branches below replace
    // them when -R or -b selects another one.
    std::string shownId = of.id;
    std::string shownGroup = of.group;
    int shownStart = of.start;
    int shownDuration = f.duration;
    int shared = f.shared, removeOnIdle = of.removeOnIdle, state = of.state;
    // The users and groups shown: the occurrence's, or the reservation's
    // own when -R names another occurrence than the current one.
    const Fields* lists = &of;
    int current = recurring ? occurrence_number(of.id) : -1;
    int first = 0, last = 0;
    bool window = false, namedNone = false;

    if (!recurring) {
        if (!in_window(of.start, f.duration)) return;
    } else {
        if (R_option && !b_option && !e_option) {
            int a = occurrence_number(request.c_str());
            int b = current;
            // The request named no occurrence, so the current one is meant. namedNone remembers
            // this, because such a request also gets the future occurrences.
            if (a == -1 && b != -1) {
                a = b;
                namedNone = true;
            }
            if (a != b) {
                // Another occurrence was named, so its id and start are computed. With current 3
                // and request 5, the id ends in ".5" and the start is timeAtIndex(5). Group,
                // state, users and groups then come from the reservation, as the current
                // occurrence's do not apply.
                shownId = base_id(of.id) + "." + std::to_string(a);
                shownGroup = f.group;
                shownStart = static_cast<int>(sched.timeAtIndex(a));
                if (f.expiration != -1 && f.expiration < shownStart) return;
                state = f.state;
                removeOnIdle = f.removeOnIdle;
                lists = &f;
            }
        }
        // The window is the range of occurrences first to last, and the Future Occurrences part is
        // printed only when one was computed. A bound of 0 tells CalculateOid that none was given;
        // -1 from it means nothing falls in the window, so the reservation is not shown.
        if (!R_option) {
            window = true;
            if (CalculateOid(r, &first, &last, b_option ? begin_time_int : 0, e_option ? end_time_int : 0) == -1)
                return;
        } else if (e_option) {
            window = true;
            if (CalculateOid(r, &first, &last, b_option ? begin_time_int : 0, end_time_int) == -1) return;
        } else if (namedNone && current != -1) {
            window = true;
            if (CalculateOid(r, &first, &last, 0, 0) == -1) return;
        }
        if (window) {
            // The state is judged by where the window begins. With current 3, a window from 5
            // gives WAITING and one from 2 gives COMPLETE; from 3 the occurrence keeps its own
            // state. Cancellation is tested first because it outranks the position.
            if (f.isCanceled(first)) state = RESERVATION_CANCEL;
            else if (current < first) state = RESERVATION_WAITING;
            else if (current > first) state = RESERVATION_COMPLETE;
            // With -b the heading part describes the first occurrence of the window rather than
            // the current one.
            if (b_option) {
                shownId = base_id(of.id) + "." + std::to_string(first);
                shownStart = static_cast<int>(sched.timeAtIndex(first));
            }
        }
    }

    // Occurrence numbers of bound steps past a cancelled one move on.
    std::vector<int> stepOcc;
    int stepCount = list_size(f.steps);
    for (int i = 0; i < stepCount; i++) {
        // A step bound to 2 while 2 and 3 are cancelled ends up at 4. Negative numbers are left as
        // they are.
        int n = f.stepOccurrences[i];
        while (n >= 0 && f.isCanceled(n)) n++;
        stepOcc.push_back(n);
    }
    // FIRM_BINDING is tested first, so it wins if both bits are set; with neither bit the text
    // names the default.
    const char* binding = (f.binding & Reservation::FIRM_BINDING)   ? "firm"
                          : (f.binding & Reservation::SOFT_BINDING) ? "soft"
                                                                    : "firm (by default)";
    if (s_option) {
        int n = -1;
        // The occurrence number is taken off before shortening and put back afterwards, so only
        // the base id is shortened.
        std::string base = cut_occurrence_id(string(shownId.c_str()), n).chars();
        std::string cut = trunc_reservation_id(base.c_str(), static_cast<int>(shownId.size()));
        shownId = n >= 0 ? cut + "." + std::to_string(n) : cut;
    }
    // The machines of the shown occurrence, and the steps it holds.
    std::vector<std::string> machines;
    char** machineList = of.machines;
    if (recurring) {
        bool found = false;
        // alternateTimes and alternateMachines are parallel: the entry whose time equals the shown
        // start gives that occurrence's machines. This needs shownStart to be final, so it must
        // stay below the -R and -b handling.
        for (size_t i = 0; i < r->alternateTimes.size() && i < r->alternateMachines.size(); i++)
            if (r->alternateTimes[i] == shownStart) {
                for (const string& m : r->alternateMachines[i]) machines.push_back(m.chars());
                found = true;
                break;
            }
        // No alternate entry matches: the reservation's own machines apply if it starts at the
        // shown time, otherwise those of the current occurrence.
        if (!found) machineList = f.start == shownStart ? f.machines : of.machines;
    }
    if (machines.empty())
        for (int i = 0; machineList && machineList[i]; i++) machines.push_back(machineList[i]);
    std::vector<std::string> steps;
    // Without -R the steps are those of the current occurrence, whatever
    // occurrence -b shows.
    int shownOcc = !recurring ? -1 : R_option ? occurrence_number(shownId.c_str()) : current;
    // A step counts from its occurrence onwards. For shown occurrence 3, steps bound to 1 and 3
    // are listed and one bound to 5 is not. A reservation that is not recurring lists all its
    // steps.
    for (int i = 0; i < stepCount; i++)
        if (!recurring || stepOcc[i] <= shownOcc) steps.push_back(f.steps[i]);
    // Durations are in minutes, times in seconds.
    int end = shownStart + 60 * shownDuration;
    display_record_number++;

    // The raw form is a single line whose fields are told apart by position alone, so their order
    // and number matter. Each list is preceded by its count. The job steps here are all those of
    // the reservation, not the filtered list.
    if (query_mode & KWQRES_RAW) {
        raw_field(shownId);
        raw_field(nls_time(f.created));
        raw_field(f.owner);
        raw_field(shownGroup);
        raw_field(nls_time(shownStart));
        raw_number(f.duration);
        raw_field(nls_time(end));
        raw_field(yes_no(of.removeOnIdle));
        raw_field(yes_no(f.shared));
        raw_field(reservation_state_string(state));
        raw_field(f.modifiedBy);
        raw_field(nls_time(f.modified));
        raw_number(list_size(lists->users));
        print_list_rawFormat(lists->users, 0);
        raw_number(list_size(lists->groups));
        print_list_rawFormat(lists->groups, 0);
        raw_number(static_cast<long>(machines.size()));
        // The raw printer wants a null-terminated array of char pointers. These point into
        // machines, which must not change until the list is printed.
        std::vector<char*> m;
        for (std::string& e : machines) m.push_back(&e[0]);
        m.push_back(nullptr);
        print_list_rawFormat(m.data(), 4);
        raw_number(stepCount);
        // The "!" after the steps is written only when the QX fields follow; otherwise the steps
        // end the line.
        print_list_rawFormat(f.steps, 8, hexaspan_support != 0);
        if (hexaspan_support) {
            raw_number(f.cnodes);
            raw_field(enum_to_connection(f.connection));
            // A shape is shown only with a positive C-node count; the null pointer yields an empty
            // text.
            raw_field(numbers_to_shape(f.cnodes > 0 ? f.shape : nullptr));
            raw_number(list_size(f.bps));
            print_list_rawFormat(f.bps, 0);
            raw_field(f.partition ? f.partition : "", true);
        }
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n");
        return;
    }

    line52(11, "=============== Reservation %1$s ===============\n", shownId.c_str());
    line52(12, "               ID: %1$s\n", shownId.c_str());
    line52(13, "    Creation Time: %1$s\n", nls_time(f.created).c_str());
    line52(14, "            Owner: %1$s\n", f.owner);
    line52(15, "            Group: %1$s\n", shownGroup.c_str());
    line52(16, "       Start Time: %1$s\n", nls_time(shownStart).c_str());
    line52(17, "         Duration: %1$ld minutes\n", static_cast<long>(shownDuration));
    line52(18, "Expected End Time: %1$s\n", nls_time(end).c_str());
    line52(19, "           SHARED: %1$s\n", yes_no(shared));
    line52(20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(removeOnIdle));
    line52(54, "   Binding Method: %1$s\n", binding);
    line52(21, "           Status: %1$s\n", reservation_state_string(state));
    line52(22, "      Modified By: %1$s\n", f.modifiedBy);
    line52(23, "Modification Time: %1$s\n", nls_time(f.modified).c_str());
    line52(24, "            Users: %1$ld\n", static_cast<long>(list_size(lists->users)));
    print_list_longFormat(lists->users, 0);
    line52(25, "           Groups: %1$ld\n", static_cast<long>(list_size(lists->groups)));
    print_list_longFormat(lists->groups, 0);
    line52(26, "            Nodes: %1$ld\n", static_cast<long>(machines.size()));
    print_list_longFormat(machines, 4);
    line52(27, "        Job Steps: %1$ld\n", static_cast<long>(steps.size()));
    print_list_longFormat(steps, 8);
    if (hexaspan_support) {
        line52(32, "       QX C-nodes: %1$ld\n", static_cast<long>(f.cnodes));
        line52(33, "    QX Connection: %1$s\n", enum_to_connection(f.connection));
        line52(34, "         QX Shape: %1$s\n", numbers_to_shape(f.cnodes > 0 ? f.shape : nullptr).c_str());
        // Calls dprintfx directly, because this format takes an int while line52 offers only a
        // long.
        dprintfx(0x83, 0, 52, 35, "           QX BPs: %1$1d\n", list_size(f.bps));
        print_list_longFormat(f.bps, 0);
        line52(44, "     QX Partition: %1$s\n", f.partition ? f.partition : "");
    }
    // What follows describes the series as a whole, so it needs a recurring reservation and a
    // computed window.
    if (!recurring || !window) return;

    line52(45, "--------------------------- Future Occurrences ---------------------------\n");
    line52(46, "       Expiration: %1$s\n", f.expiration == -1 ? "none" : nls_time(f.expiration).c_str());
    line52(47, "       Recurrence: %1$s\n", f.recurrence);
    // Some description lines may be empty, for instance when the rule names no week days, and are
    // left out.
    for (const std::string& l : recurrence_description(f.recurrence))
        if (!l.empty()) line52(48, "                   %1$s\n", l.c_str());
    // A last of -2 means the series has no end, so only the occurrences of one period are listed.
    // Otherwise first 3 and last 6 give 4, and a last below first gives 0.
    int count = last == -2 ? sched.calcOccurrenceNumInOnePeriod(sched.timeAtIndex(first)) : std::max(0, last + 1 - first);
    if (count == 0) {
        line52(49, "       Start Time: (none)\n");
    } else {
        line52(50, "       Start Time:");
        bool firstLine = true;
        for (int n = first; n < first + count; n++) {
            // Cancelled occurrences are skipped but still use up their number, so the printed
            // numbers may have gaps.
            if (f.isCanceled(n)) continue;
            long at = n == first ? shownStart : sched.timeAtIndex(n);
            // The first line printed continues the "Start Time:" label, while later ones carry
            // their own indent. A flag is used rather than n == first, because the first
            // occurrence may be cancelled.
            if (firstLine)
                dprintfx(0x83, 0, 52, 51, " (%1$ld) (%2$s)\n", static_cast<long>(n), nls_time(static_cast<int>(at)).c_str());
            else
                dprintfx(0x83, 0, 52, 52, "                   (%1$ld) (%2$s)\n", static_cast<long>(n),
                         nls_time(static_cast<int>(at)).c_str());
            firstLine = false;
        }
        // If every occurrence in the range was cancelled, the label's line is still open and is
        // ended here.
        if (firstLine) dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n");
    }
    std::string canceledText;
    if (f.canceledCount == 0) canceledText = "(none)";
    for (int i = 0; i < f.canceledCount; i++) canceledText += std::to_string(f.canceled[i]) + " ";
    line52(53, "    Canceled OIDs: %1$s\n", canceledText.c_str());
    // From here on the values are the reservation's own, which may differ from those of the
    // occurrence printed above.
    line52(17, "         Duration: %1$ld minutes\n", static_cast<long>(f.duration));
    line52(19, "           SHARED: %1$s\n", yes_no(f.shared));
    line52(20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(f.removeOnIdle));
    line52(24, "            Users: %1$ld\n", static_cast<long>(list_size(f.users)));
    print_list_longFormat(f.users, 0);
    line52(25, "           Groups: %1$ld\n", static_cast<long>(list_size(f.groups)));
    print_list_longFormat(f.groups, 0);
    line52(27, "        Job Steps: %1$ld\n", static_cast<long>(stepCount));
    // The null limit lists every step, whichever occurrence it is bound to.
    if (stepCount > 0) print_jobstep_longFormat(f.steps, f.stepOccurrences, nullptr);
}

}  // namespace

// Clearing rowsCollected along with the rows lets the next table gather afresh. Column layouts and
// hexaspan_support are not touched; init_default_disp_recs restores the layouts.
void reset_listing_state()
{
    query_mode = 0;
    s_option = W_option = R_option = b_option = e_option = 0;
    begin_time_int = end_time_int = 0;
    reservationlist_with_oid.clear();
    res_rec_size = 0;
    display_record_number = 0;
    rows.clear();
    rowsCollected = 0;
}

const char* reservation_state_string(int state)
{
    static const char* const shortWords[] = {"W", "S", "A", "AS", "CA", "C"};
    static const char* const longWords[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    // The wording depends on query_mode at the time of the call: state 2 is "A" in the table and
    // "ACTIVE" in the long and raw forms. The mode must therefore be set before rows are
    // collected.
    bool longForm = (query_mode & (KWQRES_LONG | KWQRES_RAW)) != 0;
    // The bounds match the six entries of both word tables; adding a state means extending both
    // tables and this test.
    if (state < 0 || state > 5) return longForm ? "UNDEFINED" : "U";
    return longForm ? longWords[state] : shortWords[state];
}

const char* enum_to_connection(int connection)
{
    switch (connection) {
    case 0: return "MESH";
    case 1: return "TORUS";
    case 2: return "";
    default: return "<unknown>";
    }
}

std::string chop_domain(const std::string& name, int kind)
{
    // Keeps the part before the first dot; without a dot, find returns npos and substr returns the
    // whole name.
    if (kind == 4) return name.substr(0, name.find('.'));
    if (kind != 8) return name;
    // host.job.step: the host is everything before the last two parts.
    size_t stepDot = name.rfind('.');
    // A dot at position 0 is ruled out too, because stepDot - 1 would wrap around in the next
    // search.
    if (stepDot == std::string::npos || stepDot == 0) return name;
    size_t jobDot = name.rfind('.', stepDot - 1);
    if (jobDot == std::string::npos) return name;
    std::string host = name.substr(0, jobDot);
    std::string job = name.substr(jobDot + 1, stepDot - jobDot - 1);
    std::string step = name.substr(stepDot + 1);
    // With "node1.site.org.12.0" the host is "node1.site.org", cut here to "node1", and the result
    // is "node1.12.0". Names with fewer than two dots were returned unchanged above.
    host = host.substr(0, host.find('.'));
    string out;
    dprintfToBuf(out, 3, "%s.%s.%s", host.c_str(), job.c_str(), step.c_str());
    return out.chars();
}

// Finds the range of occurrence numbers between begin and end, where 0 means no bound. Returns the
// first number, or -1 when nothing fits; first and last are written only on success. A last of -2
// means that the series has neither an end bound nor an expiration.
int CalculateOid(Reservation* r, int* first, int* last, int begin, int end)
{
    if (!r) return -1;
    if ((begin != 0 && begin <= 0) || (end != 0 && end <= 0)) return -1;
    if (begin < 0 || end < 0) return -1;
    if (begin && end && begin > end) return -1;
    if (!r->isRecurring()) {
        *first = *last = 0;
        return 0;
    }
    const RecurringSchedule& s = r->recurringSchedule;
    const long S = r->start;
    const long D = r->duration;
    // Any expiration that is not positive becomes -1, so the tests below need to check for one
    // "none" value only.
    const long X = r->expiration > 0 ? r->expiration : -1;
    // next(t): the number of the first occurrence at or after t. An end
    // bound (or an expiration under it) keeps the occurrences that start
    // before it.
    auto next = [&](long t) { long n = s.nextOccurrence(t); return n < 0 ? -1 : s.indexAtTime(n); };
    // The first occurrence not over at t.
    auto from = [&](long t) {
        int i = next(t);
        if (i < 0) return -1;
        if (i == 0) return 0;
        return s.timeAtIndex(i - 1) + D < t ? i : i - 1;
    };
    int f = -1;
    if (begin && end) {
        if (S > begin && S > end) return -1;
        // The series starts at or after begin, so its range opens with occurrence 0. The next test
        // rejects a series that expired before begin.
        if (S >= begin) f = 0;
        else if (X != -1 && X < begin) return -1;
        else f = from(begin);
    } else if (begin) {
        if (S >= begin) f = 0;
        else if (X != -1 && X < begin) return -1;
        else f = from(begin);
    } else if (end) {
        // With an end bound alone the range opens at the current occurrence, whose number is taken
        // from its id, or at 0 if there is none.
        if (S > end) return -1;
        Reservation* occ = r->firstOccurrence;
        int n = -1;
        if (occ) cut_occurrence_id(occ->id, n);
        f = n >= 0 ? n : 0;
    } else {
        // With no bounds the range opens at the present time, which therefore plays the part of
        // begin.
        long now = time(nullptr);
        if (S >= now) f = 0;
        else if (X != -1 && X < now) return -1;
        else f = from(now);
    }
    if (f < 0) return -1;
    int l;
    if (end) {
        // The earlier of expiration and end bound applies. With starts at 100, 200 and 300 and a
        // bound of 250, next gives 2 and the last occurrence is 1.
        long x = X != -1 && X <= end ? X : end;
        l = s.indexAtTime(s.timeAtIndex(next(x) - 1));
    } else if (X == -1) {
        l = -2;
    } else {
        long t = s.nextOccurrence(X);
        // With an expiration alone, an occurrence that starts exactly at it still counts. As t is
        // not before X, X >= t holds only when they are equal; otherwise the occurrence before t
        // is the last.
        l = t >= 0 && X >= t ? s.indexAtTime(t) : s.indexAtTime(s.timeAtIndex(s.indexAtTime(t) - 1));
    }
    *first = f;
    *last = l;
    return f;
}

// Sets the default widths, undoing earlier widening, so it has to run before rows are collected
// with -W. The widths 24 and 11 match the cut in collect_row and the text of table_time.
void init_default_disp_recs()
{
    set_disp_rec(&dispRecs[0], "ID", 52, 36, 24);
    set_disp_rec(&dispRecs[1], "Owner", 52, 37, 10);
    set_disp_rec(&dispRecs[2], "ST", 52, 38, 2);
    set_disp_rec(&dispRecs[3], "Start Time", 52, 39, 11);
    set_disp_rec(&dispRecs[4], "Duration", 52, 40, 8);
    set_disp_rec(&dispRecs[5], "#Nodes", 52, 41, 6);
    set_disp_rec(&dispRecs[6], "#QX C-nodes", 52, 42, 11);
}

void DisplayStandardList(int type, KwQuery* query, Element* first)
{
    int n = column_count();
    // Type 8 only collects, 1 prints the heading, 2 the rule and 4 the rows. Type 4 collects by
    // itself if that has not happened, but by then any heading is already printed at the old
    // widths.
    if (type == 8 || (type == 4 && !rowsCollected)) {
        rowsCollected = 1;
        walk(query, first, collect_row);
        if (type == 8) return;
    }
    if (type == 1 || type == 2) {
        std::vector<std::string> cells;
        for (int i = 0; i < n; i++) {
            string cell;
            if (type == 1) {
                string heading = disp_heading(&dispRecs[i]);
                // The column is fitted to its heading here, so the heading must be printed before
                // the rule and the rows for all three to line up.
                resize_disp_rec(&dispRecs[i], heading.chars());
                print_with_width(cell, &dispRecs[i], heading.chars(), 0);
            } else {
                DISPLAY_RECORD ruleText = {"-", 52, 43, 0};
                string unit = disp_heading(&ruleText);
                print_separator(cell, &dispRecs[i], unit.chars());
            }
            cells.push_back(cell.chars());
        }
        print_cells(cells);
        return;
    }
    for (const RES_STD_RECORD& row : rows) {
        const std::string texts[] = {row.id, row.owner, row.state, row.start};
        // Columns 4 to 6 take these numbers as i - 4; the C-nodes are reached only when
        // column_count returns 7.
        const int numbers[] = {row.duration, row.nodes, row.cnodes};
        std::vector<std::string> cells;
        for (int i = 0; i < n; i++) {
            string cell;
            if (i < 4) print_with_width(cell, &dispRecs[i], texts[i].c_str(), 0);
            else print_with_width(cell, &dispRecs[i], std::to_string(numbers[i - 4]).c_str(), 1);
            cells.push_back(cell.chars());
        }
        print_cells(cells);
    }
    // The rows are dropped but rowsCollected stays set, so a second type 4 call prints nothing
    // until reset_listing_state.
    rows.clear();
}

void DisplayLongList(KwQuery* query, Element* first) { walk(query, first, show_long); }

std::vector<std::string> recurrence_description(const std::string& rule)
{
    RecurringSchedule s;
    s.setRule(string(rule.c_str()));
    int period = s.period();
    std::string times = s.timesOfTheDay().chars();
    std::string week = s.daysOfTheWeek().chars();
    std::vector<std::string> lines;
    // Period 0 yields two lines and drops week days and days of the month, as a daily rule has no
    // use for them.
    if (period == 0) {
        lines.push_back(times.empty() ? times : times + " of");
        lines.push_back("every day");
        return lines;
    }
    lines.push_back(times);
    // An empty text is pushed unchanged rather than with its suffix, so the caller can recognise
    // and skip it.
    lines.push_back(week.empty() ? week : week + " of each week");
    if (period == 1) {
        lines.push_back("Every month");
        return lines;
    }
    std::string days = s.daysOfTheMonth().chars();
    // The wording joins on to the week line: a day text of "5" becomes "day 5 of" on its own and
    // "And day 5 of" after week days.
    if (!days.empty()) days = (week.empty() ? "day " : "And day ") + days + " of";
    lines.push_back(days);
    // Period 2 covers every month; for any other value left here the schedule's own months are
    // named.
    lines.push_back(period == 2 ? "every month" : s.months().chars());
    return lines;
}

