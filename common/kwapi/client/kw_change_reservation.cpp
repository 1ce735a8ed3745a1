// The library call of kwchres.
#include "kwapi/client/kw_change_reservation.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_reservation_api.h"
#include "records/command/cmd_parms.h"

namespace {

// Turns a list of reservation changes into one request record and sends it. kw_change_reservation
// completes the identifier and passes the changes one by one to ChangeForm::add, which checks each
// and writes it into the shared KwChangeReservationParms. A job command file is only noted on the
// way and submitted after the list, just before the request is sent. The first failure stops the
// work and no request goes out; messages reach the caller through err.
const char* const kProgram = "kwchres";

// The attribute a change code changes: two changes of one attribute in
// one request cannot both be applied.
int attribute_of(int code)
{
    // The result is a bit number in ChangeForm::seen. All ways to choose nodes share 2, so a host
    // list and a job step in one request are refused.
    switch (code) {
    case RESERVATION_START_TIME:
    case RESERVATION_ADD_START_TIME: return 0;
    case RESERVATION_DURATION:
    case RESERVATION_ADD_DURATION: return 1;
    case RESERVATION_BY_NODE:
    case RESERVATION_ADD_NUM_NODE:
    case RESERVATION_BY_HOSTLIST:
    case RESERVATION_ADD_HOSTS:
    case RESERVATION_DEL_HOSTS:
    case RESERVATION_BY_JOBSTEP:
    case RESERVATION_BY_JCF:
    case RESERVATION_BY_QX_CNODE:
    case RESERVATION_BY_HOSTFILE: return 2;
    case RESERVATION_USERLIST:
    case RESERVATION_ADD_USERS:
    case RESERVATION_DEL_USERS: return 3;
    case RESERVATION_GROUPLIST:
    case RESERVATION_ADD_GROUPS:
    case RESERVATION_DEL_GROUPS: return 4;
    // A code in this range is an attribute of its own. Its value serves as a shift count in add,
    // so it must differ from 0 to 4 and stay below the number of bits of an unsigned.
    default: return code >= RESERVATION_MODE_SHARED && code <= RESERVATION_OCCURRENCE ? code : -1;
    }
}

// The codes whose value is a text; the others carry an int or a list.
bool carries_text(int code)
{
    return code == RESERVATION_START_TIME || code == RESERVATION_BY_JOBSTEP || code == RESERVATION_BY_JCF ||
           code == RESERVATION_OWNER || code == RESERVATION_GROUP || code == RESERVATION_BY_HOSTFILE ||
           code == RESERVATION_EXPIRATION || code == RESERVATION_RECURRENCE;
}

bool carries_list(int code)
{
    // Rests on the numeric order of the codes: a new code placed inside one of the two ranges is
    // treated as a list. A code that is neither text nor list has its value read as an int by add.
    return (code >= RESERVATION_BY_HOSTLIST && code <= RESERVATION_DEL_HOSTS) ||
           (code >= RESERVATION_USERLIST && code <= RESERVATION_DEL_GROUPS);
}

// A message for the command: "kwchres: " and the text.
void fault(void** err, const std::string& text)
{
    kw_reservation_message(err, (std::string(kProgram) + ": " + text).c_str());
}

// The change list turned into the request; 0, or -1 for a change this
// library cannot form (a message in *err). A job command file is left in
// jcf for the caller to submit last.
class ChangeForm {
public:
    // Keeps a reference to the request and the caller's err pointer, so both must outlive the
    // form.
    ChangeForm(KwChangeReservationParms& r, void** err) : r(r), err(err) {}

    // Writes into the request as it goes and undoes nothing on failure, so after -1 the request
    // may be half filled and must not be sent.
    int add(const KW_res_change& c)
    {
        int attribute = attribute_of(c.type);
        if (attribute < 0) {
            fault(err, std::to_string(c.type) + " is not a reservation change code.\n");
            return -1;
        }
        if (c.value == nullptr) {
            fault(err, "A change of the reservation carries no value.\n");
            return -1;
        }
        // A start time followed by an added start time shows the rule: both are attribute 0, so
        // the second finds bit 0 set and is refused.
        if (seen & (1u << attribute)) {
            fault(err, "One attribute of the reservation is changed more than once.\n");
            return -1;
        }
        seen |= 1u << attribute;
        const char* text = static_cast<const char*>(c.value);
        // The value is read as an int only for codes that carry one. text and names are views of
        // the same pointer, and each case may use only the view that fits its code.
        int number = carries_text(c.type) || carries_list(c.type) ? 0 : *static_cast<const int*>(c.value);
        char** names = static_cast<char**>(c.value);
        switch (c.type) {
        case RESERVATION_START_TIME:
            r.start_time_change = 0;
            return when(text, "start time", r.start_time_input);
        case RESERVATION_ADD_START_TIME:
            r.start_time_change = 1;
            return seconds(number, r.start_time_input);
        case RESERVATION_DURATION:
        case RESERVATION_ADD_DURATION:
            r.duration_change = c.type;
            return seconds(number, r.duration_input);
        case RESERVATION_BY_NODE:
        case RESERVATION_ADD_NUM_NODE:
            r.node_change = c.type;
            r.node_number_input = number;
            return 0;
        case RESERVATION_BY_HOSTLIST:
        case RESERVATION_ADD_HOSTS:
        case RESERVATION_DEL_HOSTS:
            r.node_change = c.type;
            // The list ends at a null pointer. The word "free" goes through unchanged; other names
            // are completed to full host names first.
            for (char** h = names; *h; h++)
                r.node_list_input.insert(string(strcmp(*h, "free") == 0 ? *h : formFullHostname(*h).c_str()));
            return 0;
        case RESERVATION_BY_HOSTFILE: {
            std::vector<std::string> hosts;
            if (kw_reservation_host_file(text, kProgram, hosts, err) != 0) return -1;
            // From here on a host file is the same as a host list: the request carries the names,
            // not the file.
            r.node_change = RESERVATION_BY_HOSTLIST;
            for (const std::string& h : hosts) r.node_list_input.insert(string(h.c_str()));
            return 0;
        }
        case RESERVATION_BY_JOBSTEP:
            r.node_change = RESERVATION_BY_JOBSTEP;
            if (kw_reservation_step_id(text, r.job_step) == 0) return 0;
            fault(err, std::string("The job step ") + text + " is not of the form [host.]jobid.stepid.\n");
            return -1;
        case RESERVATION_BY_JCF:
            // The request shows a plain job step change. job_step is filled in by
            // kw_change_reservation once the job has been submitted.
            r.node_change = RESERVATION_BY_JOBSTEP;
            jcf = text;
            return 0;
        case RESERVATION_BY_QX_CNODE:
            r.node_change = RESERVATION_BY_QX_CNODE;
            r.number_of_qx_cnodes = number;
            return 0;
        case RESERVATION_USERLIST:
        case RESERVATION_ADD_USERS:
        case RESERVATION_DEL_USERS:
            r.user_list_change = c.type;
            for (char** u = names; *u; u++) r.user_list.insert(string(*u));
            return 0;
        case RESERVATION_GROUPLIST:
        case RESERVATION_ADD_GROUPS:
        case RESERVATION_DEL_GROUPS:
            r.group_list_change = c.type;
            for (char** g = names; *g; g++) r.group_list.insert(string(*g));
            return 0;
        case RESERVATION_MODE_SHARED: r.shared_mode = number ? 1 : 0; return 0;
        case RESERVATION_MODE_REMOVE_ON_IDLE: r.remove_on_idle_mode = number ? 1 : 0; return 0;
        case RESERVATION_OWNER:
            r.owner_change = 1;
            r.new_owner = text;
            return 0;
        case RESERVATION_GROUP:
            r.group_change = 1;
            r.new_group = text;
            return 0;
        case RESERVATION_BINDING_METHOD:
            if (number == 4 || number == 8) {
                r.binding_method = number;
                return 0;
            }
            fault(err, "The binding method must be soft or firm.\n");
            return -1;
        case RESERVATION_EXPIRATION: return when(text, "expiration", r.expiration);
        case RESERVATION_RECURRENCE: {
            int bad = 0;
            // Parsed only to check the rule. The request takes the text, so the parsed form is
            // freed before bad is looked at, for good and bad rules alike.
            KW_crontab_time* rule = cvt_string_to_crontab(const_cast<char*>(text), &bad);
            free_crontab(rule);
            if (bad == 0) {
                r.recurringSchedule(string(text));
                recurring = 1;
                return 0;
            }
            fault(err, std::string(text) + " is not a crontab rule.\n");
            return -1;
        }
        default: r.single_occurrence = 1; return 0;
        }
    }

    std::string jcf;
    // Set by a valid recurrence rule and handed to the job submission. As that runs after the
    // whole list, it does not matter which of the two changes comes first.
    int recurring = 0;

private:
    int seconds(int minutes, int& out) { return kw_reservation_seconds(minutes, kProgram, out, err); }
    // A one-time form as seconds since the epoch.
    int when(const char* text, const char* what, int& out)
    {
        // The upper bound keeps the cast to int from overflowing: with a 32-bit int, times after
        // January 2038 are refused with the same message as unreadable text.
        time_t at = cvt_dateTime_to_utc(text, time(nullptr));
        if (at < 0 || at > INT_MAX) {
            fault(err, std::string("The ") + what + " " + text + " is not of the form [mm/dd[/[cc]yy] ]HH:MM.\n");
            return -1;
        }
        out = static_cast<int>(at);
        return 0;
    }

    KwChangeReservationParms& r;
    void** err;
    // One bit for each attribute changed so far; 0x5 means that the start time (bit 0) and the
    // nodes (bit 2) are taken.
    unsigned seen = 0;
};

}  // namespace

int kw_change_reservation(int, void** err, char** id, KW_res_change** list)
{
    if (err) *err = nullptr;
    std::string full;
    // A null id or *id is handled like a malformed identifier and appears as an empty name in the
    // message.
    if (id == nullptr || *id == nullptr || formFullReservationId(*id, full) != 0) {
        fault(err, std::string("The reservation identifier ") + (id && *id ? *id : "") +
                       " is not of the form [host.]rid[.r[.oid]].\n");
        return -18;
    }
    KwChangeReservationParms* r = new KwChangeReservationParms();
    kw_reservation_start(r, "kw_change_reservation");
    r->reservation_id = full.c_str();
    ChangeForm form(*r, err);
    int rc = 0, n = 0;
    // A null list, or one that begins with a null entry, makes no change and the request is still
    // sent. The entry with index KW_RES_CHANGE_MAX is refused before add sees it.
    for (KW_res_change** c = list; rc == 0 && c && *c; c++, n++) {
        if (n == KW_RES_CHANGE_MAX) {
            fault(err, "A request holds at most " + std::to_string(KW_RES_CHANGE_MAX) + " changes.\n");
            rc = -1;
        } else {
            rc = form.add(**c);
        }
    }
    // The job is submitted only for a request that is otherwise formed.
    if (rc == 0 && !form.jcf.empty()) {
        std::string first;
        rc = kw_reservation_job(form.jcf.c_str(), kProgram, form.recurring, first, err);
        r->job_step = first.c_str();
    }
    // A failure in the list or the job submission becomes -18; otherwise the result of
    // kw_reservation_request is returned as it is.
    rc = rc == 0 ? kw_reservation_request(CMD_ChangeReservation, "kw_change_reservation", r) : -18;
    // Comes after the last use of the request. form still refers to it and must not be used below
    // this line.
    r->rel_ref("kw_change_reservation");
    return rc;
}
