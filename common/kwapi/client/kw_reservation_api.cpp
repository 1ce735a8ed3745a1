// The library calls of the reservation commands.
#include "kwapi/client/kw_reservation_api.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "kwapi/jcf/jcf_parse.h"
#include "kwapi/jcf/jcf_submit.h"
#include "kwapi/jcf/jcf_text.h"
#include "kwapi/spool/spool_file.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/recurring_schedule.h"
#include "records/job/reservation.h"
#include "records/job/step.h"

namespace {

// The blank-separated words of a text (none for null).
std::vector<std::string> words_of(const char* text) { return jcf::split_words(text ? text : "", " \t\n\v\f\r"); }

// The length bounds are inclusive. The callers' upper bounds, at most nine digits, also keep the
// later atoi inside an int.
bool all_digits(const std::string& s, size_t lo, size_t hi)
{
    if (s.size() < lo || s.size() > hi) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "HH:MM" into hour and minute.
bool clock_of(const std::string& w, int& h, int& m)
{
    // The hour may have one digit but the minute needs two: "9:05" gives 9 and 5, "9:5" is
    // refused. A second colon stays in the minute part and fails the digit check there.
    size_t colon = w.find(':');
    if (colon == std::string::npos || !all_digits(w.substr(0, colon), 1, 2) || !all_digits(w.substr(colon + 1), 2, 2))
        return false;
    h = std::atoi(w.substr(0, colon).c_str());
    m = std::atoi(w.substr(colon + 1).c_str());
    return h < 24 && m < 60;
}

// "mm/dd[/[cc]yy]"; year -1 when none is given.
bool date_of(const std::string& w, int& mon, int& day, int& year)
{
    // Empty pieces are kept, so "3//24" becomes three parts with an empty middle and is refused,
    // not read as month 3, day 24.
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t slash = w.find('/', at);
        parts.push_back(w.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    if (parts.size() < 2 || parts.size() > 3 || !all_digits(parts[0], 1, 2) || !all_digits(parts[1], 1, 2))
        return false;
    mon = std::atoi(parts[0].c_str());
    day = std::atoi(parts[1].c_str());
    year = -1;
    if (parts.size() == 3) {
        if (!all_digits(parts[2], 2, 2) && !all_digits(parts[2], 4, 4)) return false;
        year = std::atoi(parts[2].c_str());
        // Two-digit years cover 1970 to 2069: "69" becomes 2069 and "70" becomes 1970. A year
        // written with four digits is taken as it stands.
        if (parts[2].size() == 2) year += year < 70 ? 2000 : 1900;
    }
    return mon >= 1 && mon <= 12 && day >= 1 && day <= 31;
}

// Checks the form only and throws the parsed values away. One word must be a clock time, two words
// a date and then a clock time; a date alone fails, and so does an empty list.
bool is_one_time(const std::vector<std::string>& w)
{
    int h, m, mon, day, year;
    if (w.size() == 1) return clock_of(w[0], h, m);
    return w.size() == 2 && date_of(w[0], mon, day, year) && clock_of(w[1], h, m);
}

// Appends the messages to the chain in *err (taken over; dropped without
// err).
void add_errors(void** err, KwError* e)
{
    // Owns e from here on, whichever way it goes. *err must be null or point to a KwError chain
    // beforehand, because a non-null value is cast and appended to.
    if (err == nullptr) {
        delete e;
        return;
    }
    KwError* chain = static_cast<KwError*>(*err);
    if (chain) chain->append(e);
    else *err = e;
}

void add_message(void** err, const char* text)
{
    // Tested before the allocation, so that no message object is built when nobody collects it.
    if (err) add_errors(err, new KwError(0x83, 1, 0, 0, 0, text));
}

// MakeReservation (123): the request, then the code record and the
// (number, host) record.
class MakeReservationTrans : public ParmsTransAction {
public:
    explicit MakeReservationTrans(CmdParms* p) : ParmsTransAction(CMD_MakeReservation, KW_ROUTE_SCHEDD, p) {}
    void readAnswer(KwStream& s) override
    {
        int r = 0, n = 0;
        string h;
        // Without a complete first record, status is cleared and rc keeps its initial -5, the code
        // for no answer.
        if (!s.route(r) || !s.skiprecord()) {
            status = 0;
            return;
        }
        rc = r;
        answered = 1;
        // number and host are set together, and only once the whole second record has been read;
        // the code and the answered mark from the first record stand either way.
        if (s.route(n) && s.route(h) && s.skiprecord()) {
            number = n;
            host = h.chars();
        }
    }
    int rc = -5, number = -1;
    std::string host;
};

// The job command file is submitted with every step asking for the
// reservation being made; the request then names its first step.
int submit_for_reservation(const char* path, const char* program, const JcfSubmitTarget& target, int recurring,
                           std::string& firstStep, void** err)
{
    JcfParseOptions opt;
    ConfigStore& cfg = ConfigStore::instance();
    // The store is handed over only once a configuration has been loaded into it (generation above
    // 0); otherwise opt.config keeps its default.
    if (cfg.generation() > 0) opt.config = &cfg;
    opt.program = program;
    opt.requestedReservationId = "MAKERES";
    opt.recurringSteps = recurring;
    Job* job = nullptr;
    KwError* msgs = nullptr;
    // The job comes back only with its management record.
    JobManagement* jm = nullptr;
    int rc = jcf_submit(path, opt, target, &jm, &job, &msgs);
    // Passed on before the result is looked at, so texts of a successful submission reach the
    // caller as well as the reasons of a failed one. The chain now belongs to add_errors and must
    // not be deleted here.
    if (msgs) add_errors(err, msgs);
    if (rc != 0 || job == nullptr) {
        delete jm;
        return -1;
    }
    UiLink<JobStep>* cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    // The step's id is copied into the caller's string, and the job's id into the message below,
    // before jm is deleted; neither job nor first is touched after that.
    if (first) firstStep = first->id().chars();
    string line;
    line.sprintf("%s: The job \"%s\" has been submitted.\n", program, job->id().chars());
    add_message(err, line.chars());
    delete jm;
    // A job without a first step counts as a failure, since the request would have no step to
    // name.
    return first ? 0 : -1;
}

}  // namespace

void kw_reservation_message(void** err, const char* text) { add_message(err, text); }

int kw_reservation_job(const char* path, const char* program, int recurring, std::string& firstStep, void** err)
{
    JcfSubmitTarget target;
    // The target is settled before the job command file is touched, so nothing is submitted when
    // there is no daemon to send the reservation request to.
    if (jcf_default_target(target) != 0) {
        string line;
        line.sprintf("%s: No job queue daemon is configured to take the request.\n", program);
        add_message(err, line.chars());
        return -1;
    }
    return submit_for_reservation(path, program, target, recurring, firstStep, err);
}

int kw_reservation_step_id(const char* text, string& full)
{
    PROC_ID* id = ConvertToProcId(text);
    // A negative proc marks an identifier that names a job without a step number. kw_bind accepts
    // that form, but a reservation by job step needs the step itself.
    if (id == nullptr || id->proc < 0) return -1;
    full.sprintf("%s.%d.%d", id->host, id->cluster, id->proc);
    return 0;
}

int kw_reservation_seconds(int minutes, const char* program, int& seconds, void** err)
{
    // Formed wide: the product must fit.
    long long s = static_cast<long long>(minutes) * 60;
    // The largest value that fits is 35791394 minutes, 2147483640 seconds; one minute more passes
    // INT_MAX. On failure seconds is left as it was.
    if (s < INT_MIN || s > INT_MAX) {
        string line;
        line.sprintf("%s: %d minutes is out of range.\n", program, minutes);
        add_message(err, line.chars());
        return -1;
    }
    seconds = static_cast<int>(s);
    return 0;
}

int kw_reservation_host_file(const char* path, const char* program, std::vector<std::string>& hosts, void** err)
{
    // A regular file of a bounded size only: a device or a FIFO named here
    // is never read without end, or waited on.
    string why;
    int fd = path ? kw_open_regular(path, O_RDONLY, KW_HOST_FILE_MAX, &why) : -1;
    // Once fdopen succeeds, the stream owns the descriptor and fclose closes both. When it fails,
    // the descriptor is still open and has to be closed here.
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    string line;
    if (f == nullptr) {
        if (fd >= 0) {
            // The text is taken before close, which may change errno.
            why = strerror(errno);
            ::close(fd);
        }
        line.sprintf("%s: The host file %s cannot be read: %s.\n", program, path ? path : "",
                     path ? why.chars() : strerror(EINVAL));
        add_message(err, line.chars());
        return -1;
    }
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
        // Only the first word of a line counts, so "node1 rack3" names node1. Splitting also drops
        // the newline and leading blanks, so an indented "#" starts a comment line too.
        std::vector<std::string> w = words_of(buf);
        if (w.empty() || w[0][0] == '#') continue;
        hosts.push_back(formFullHostname(w[0].c_str()));
    }
    fclose(f);
    // The names are appended to the caller's list and the whole list is tested here, so it must
    // come in empty for the test to speak of this file.
    if (hosts.empty()) {
        line.sprintf("%s: The host file names no host.\n", program);
        add_message(err, line.chars());
        return -1;
    }
    return 0;
}

int isRecurringReservation(const char* text)
{
    std::vector<std::string> w = words_of(text);
    if (w.empty()) return -1;
    // The one-time forms are tried before the crontab rule. They have at most two words and a rule
    // has at least five, so no text fits both.
    if (is_one_time(w)) return 0;
    // The first word of a two-word one-time start: its date.
    int mon, day, year;
    // A date alone gives 0 here, although cvt_dateTime_to_utc refuses it: a 0 from this function
    // does not yet promise a complete start time.
    if (w.size() == 1 && date_of(w[0], mon, day, year)) return 0;
    if (w.size() < 5) return -1;
    std::string rule = w[0] + " " + w[1] + " " + w[2] + " " + w[3] + " " + w[4];
    RecurringSchedule s;
    if (!s.setRule(string(rule.c_str()))) return -1;
    // Whatever follows the five fields must be a full one-time start: "0 8 * * 1 12/01 08:00" has
    // the rule "0 8 * * 1" and the start "12/01 08:00".
    std::vector<std::string> rest(w.begin() + 5, w.end());
    if (!rest.empty() && !is_one_time(rest)) return -1;
    return 1;
}

// Only splits; neither part is checked, which is the work of isRecurringReservation. Runs of
// blanks shrink to one, exactly five words leave start empty, and with fewer than five both
// outputs stay untouched.
int parseCmdTimeInput(string& crontab, string& start, const char* text)
{
    std::vector<std::string> w = words_of(text);
    if (w.size() < 5) return -1;
    std::string rule = w[0] + " " + w[1] + " " + w[2] + " " + w[3] + " " + w[4];
    std::string rest;
    for (size_t i = 5; i < w.size(); i++) rest += (rest.empty() ? "" : " ") + w[i];
    crontab = rule.c_str();
    start = rest.c_str();
    return 0;
}

KW_crontab_time* cvt_string_to_crontab(char* text, int* err)
{
    RecurringSchedule s;
    // The schedule object serves only to check the rule; what is kept is a copy of the text,
    // parsed again wherever it is used.
    if (text == nullptr || !s.setRule(string(text))) {
        if (err) *err = 1;
        return nullptr;
    }
    // Set before the allocation, so a null result with *err 0 means that memory ran out, not that
    // the rule was bad.
    if (err) *err = 0;
    KW_crontab_time* c = static_cast<KW_crontab_time*>(calloc(1, sizeof(KW_crontab_time)));
    if (c) c->rule = strdup(text);
    return c;
}

void free_crontab(KW_crontab_time* c)
{
    // Null is accepted. The record and its text come from calloc and strdup, so they are released
    // with free, not delete.
    if (c == nullptr) return;
    free(c->rule);
    free(c);
}

time_t cvt_dateTime_to_utc(const char* text, time_t now)
{
    std::vector<std::string> w = words_of(text);
    // This check covers the form and ranges of both words, which is why the results of clock_of
    // and date_of are not tested again below.
    if (!is_one_time(w)) return -1;
    int h = 0, m = 0, mon = 0, day = 0, year = -1;
    clock_of(w.back(), h, m);
    struct tm t;
    // Starting from the local fields of now fills in what the text omits: today's date for a bare
    // clock time, the current year for a date without one.
    localtime_r(&now, &t);
    bool dated = w.size() == 2;
    if (dated) {
        date_of(w[0], mon, day, year);
        // struct tm counts months from 0 and years from 1900, so December is 11 and 2031 is 131.
        t.tm_mon = mon - 1;
        t.tm_mday = day;
        if (year > 0) t.tm_year = year - 1900;
    }
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = 0;
    // With -1 mktime works out for itself whether daylight saving time holds on the target day.
    // The flag copied from now could be wrong for that date and shift the result by an hour.
    t.tm_isdst = -1;
    time_t at = mktime(&t);
    // Only a bare clock time rolls forward; a dated one is returned even when it has passed. At
    // 14:00:20 the text "14:00" means tomorrow, because the seconds were set to 0.
    if (!dated && at < now) {
        // The next such time: tomorrow.
        t.tm_mday += 1;
        // The first mktime call filled the flag in for today, so it is reset for the new day.
        // Moving tm_mday instead of adding 86400 seconds keeps the clock time across a daylight
        // saving change, and mktime carries day 32 into the next month.
        t.tm_isdst = -1;
        at = mktime(&t);
    }
    return at;
}

int compareFirstOccurrence(const char* start, KW_crontab_time* c)
{
    if (c == nullptr || c->rule == nullptr) return -1;
    time_t at = cvt_dateTime_to_utc(start, time(nullptr));
    if (at < 0) return -1;
    RecurringSchedule s;
    // The schedule is set from the start itself, so the start fits exactly when it is also the
    // first time produced. For "0 8 * * *", "08:00" gives 0 and "08:30" gives 1; input that cannot
    // be read gives -1.
    if (s.set(string(c->rule), at) != 0) return -1;
    return s.firstTime() == at ? 0 : 1;
}

int kw_init_reservation_param(int, void** err, KW_reservation_param** p)
{
    // Overwrites the pointer without releasing a chain it may hold, so messages from an earlier
    // call must be taken out first.
    if (err) *err = nullptr;
    if (p == nullptr || *p == nullptr) return -1;
    // The caller supplies the record. Zeroed lists read as empty, but reserve_by 0 matches no case
    // in kw_make_reservation, so the caller has to choose a kind.
    memset(*p, 0, sizeof(KW_reservation_param));
    return 0;
}

int kw_make_reservation(int, void** err, KW_reservation_param** pp)
{
    KW_reservation_param* p = pp ? *pp : nullptr;
    if (p == nullptr) return -18;
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.generation() == 0) cfg.load(nullptr, 0);
    JcfSubmitTarget target;
    if (jcf_default_target(target) != 0) {
        add_message(err, "kwmkres: No job queue daemon is configured to take the request.\n");
        return -18;
    }
    KwMakeReservationParms* r = new KwMakeReservationParms();
    // This reference keeps the request alive through all the tries below. Both ways out from here
    // on release it.
    r->get_ref("kw_make_reservation");
    time_t now = time(nullptr);
    // Problems are noted in rc instead of returning at once, so one call can report several of
    // them and the request is released in one place.
    int rc = 0;
    // The request names the first step of a job this call submits.
    bool justSubmitted = false;
    // With a rule, the start time is only the point the schedule counts from; the request carries
    // the rule and the first time it produces.
    if (p->recurrence) {
        r->schedule = p->recurrence->rule;
        RecurringSchedule s;
        time_t from = p->start_time ? cvt_dateTime_to_utc(p->start_time, now) : now;
        if (s.set(string(p->recurrence->rule), from) == 0) r->start_time = static_cast<int>(s.firstTime());
        else rc = -1;
    } else {
        // A missing start also ends up here as -1, since a null text has no words; only a
        // recurring request may leave it out.
        time_t at = cvt_dateTime_to_utc(p->start_time, now);
        if (at < 0) rc = -1;
        r->start_time = static_cast<int>(at);
    }
    if (p->expiration) {
        time_t at = cvt_dateTime_to_utc(p->expiration, now);
        if (at < 0) rc = -1;
        r->expiration = static_cast<int>(at);
    }
    if (kw_reservation_seconds(p->duration, "kwmkres", r->duration, err) != 0) rc = -1;
    r->mode = p->mode;
    for (char** u = p->users; u && *u; u++) r->users.insert(string(*u));
    for (char** g = p->groups; g && *g; g++) r->groups.insert(string(*g));
    // The zeroed buffer and the size less one guarantee a terminating null even if gethostname
    // cuts a long name short.
    char me[256] = {0};
    gethostname(me, sizeof me - 1);
    r->submit_host = me;
    if (p->owner_group) {
        r->kw_group = p->owner_group;
    } else {
        // The owner's default group (the job queue daemon takes the owner
        // from the connection).
        struct passwd* pw = getpwuid(getuid());
        std::vector<std::string> g = config_user_groups(pw ? pw->pw_name : nullptr, &cfg);
        if (!g.empty()) r->kw_group = g.front().c_str();
    }
    // reserve_by decides how reserve_data is read: an int for 4 and 21, a null-ended array of
    // texts for 6, a single text for 9, 10 and 22. The two must be set together, as the pointer
    // itself carries no type.
    switch (p->reserve_by) {
    case 4:
        r->data_type = KwMakeReservationParms::RESERVATION_BY_NODE;
        r->number_of_nodes = p->reserve_data ? *static_cast<int*>(p->reserve_data) : 0;
        break;
    case 21:
        r->data_type = KwMakeReservationParms::RESERVATION_BY_QX_CNODE;
        r->number_of_qx_cnodes = p->reserve_data ? *static_cast<int*>(p->reserve_data) : 0;
        break;
    case 6:
        r->data_type = KwMakeReservationParms::RESERVATION_BY_HOSTLIST;
        // The word "free" goes into the list as it is; anything else is taken as a host name and
        // brought to its full form.
        for (char** h = static_cast<char**>(p->reserve_data); h && *h; h++)
            r->node_list.insert(string(strcmp(*h, "free") == 0 ? *h : formFullHostname(*h).c_str()));
        break;
    case 9: {
        r->data_type = KwMakeReservationParms::RESERVATION_BY_JOBSTEP;
        if (kw_reservation_step_id(static_cast<char*>(p->reserve_data), r->job_step) != 0) {
            add_message(err, "kwmkres: The job step is not of the form [host.]jobid.stepid.\n");
            rc = -1;
        }
        break;
    }
    case 10: {
        r->data_type = KwMakeReservationParms::RESERVATION_BY_JOBSTEP;
        justSubmitted = true;
        std::string first;
        // Submitting a job cannot be undone by returning an error, so it happens only when
        // everything checked before is in order. A bad expiration, for instance, leaves no job
        // behind.
        if (rc == 0 &&
            submit_for_reservation(static_cast<char*>(p->reserve_data), "kwmkres", target, p->recurrence ? 1 : 0, first,
                                   err) != 0)
            rc = -1;
        r->job_step = first.c_str();
        break;
    }
    case 22: {
        // One host name per line; blank lines and lines starting with "#"
        // are skipped.
        r->data_type = KwMakeReservationParms::RESERVATION_BY_HOSTLIST;
        std::vector<std::string> hosts;
        if (kw_reservation_host_file(static_cast<char*>(p->reserve_data), "kwmkres", hosts, err) != 0) rc = -1;
        for (const std::string& h : hosts) r->node_list.insert(string(h.c_str()));
        break;
    }
    default:
        rc = -1;
        break;
    }
    // A request this library cannot form is not valid data.
    if (rc == -1) rc = -18;
    if (rc != 0) {
        r->rel_ref("kw_make_reservation");
        return rc;
    }
    // A job submitted just now reaches the central manager from its job
    // queue daemon, on a way of its own: until it has, the central manager
    // does not know its step (-15), and the request is sent again, for a
    // bounded time.
    const int kNewStepTries = 40;
    // Forty tries have 39 pauses of half a second between them, about 19.5 seconds in all, plus
    // the time the requests themselves take.
    const useconds_t kNewStepPauseUs = 500000;
    for (int tries = 1;; tries++) {
        // Each try gets a new transaction, so that no code, number or host of an earlier answer
        // remains; the request r is the same throughout.
        MakeReservationTrans* t = new MakeReservationTrans(r);
        t->get_ref("kw_make_reservation");
        int ok = kw_run_client_transaction(t, target.address.empty() ? target.host.c_str() : target.address.c_str(),
                                           target.port, target.timeoutMs);
        rc = ok ? t->rc : -5;
        if (rc == 0) {
            // Two zeroed slots make a null-ended list of one. Number 12 from host "node1" gives
            // "node1.12.r". The text is built before the transaction, which holds the host, is
            // released.
            p->ids = static_cast<char**>(calloc(2, sizeof(char*)));
            string id;
            id.sprintf("%s.%d.r", t->host.c_str(), t->number);
            if (p->ids) p->ids[0] = strdup(id.chars());
        }
        t->rel_ref("kw_make_reservation");
        // Only -15 for a job submitted by this very call is tried again. For a step the caller
        // named (reserve_by 9), -15 is returned at once.
        if (!justSubmitted || rc != -15 || tries >= kNewStepTries) break;
        usleep(kNewStepPauseUs);
    }
    r->rel_ref("kw_make_reservation");
    return rc;
}

namespace {

// The occurrence number after "rid.r."; -1 when the text has none.
int occurrence_part(const std::string& t, std::string& base)
{
    // In "h.12.r.3" the last dot follows ".r", so base becomes "h.12.r" and the result is 3. In
    // "h.12.r" the two characters before the last dot are "12", so there is no occurrence and base
    // is left alone. Requiring dot to be at least 2 keeps dot - 2 from wrapping around.
    size_t dot = t.rfind('.');
    if (dot == std::string::npos || dot < 2 || t.compare(dot - 2, 2, ".r") != 0) return -1;
    std::string n = t.substr(dot + 1);
    if (!all_digits(n, 1, 9)) return -1;
    base = t.substr(0, dot);
    return atoi(t.c_str() + dot + 1);
}

std::string stripped(const char* text)
{
    std::vector<std::string> w = words_of(text);
    // Text with several words gives the same empty result as blank or null text, so two
    // identifiers in one argument are not taken for one.
    return w.size() == 1 ? w[0] : std::string();
}


}  // namespace

void kw_reservation_start(CmdParms* r, const char* tag)
{
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.generation() == 0) cfg.load(nullptr, 0);
    // The caller must release this reference under the same tag, also when it ends up not sending
    // the request.
    r->get_ref(tag);
}

int kw_reservation_request(int code, const char* name, CmdParms* p)
{
    KwCommand cmd(string(name), code);
    cmd.sendTransaction(p, KW_CM);
    // reply counts only if an answer came; otherwise the code for no answer takes its place.
    return cmd.answered ? cmd.reply : -5;
}

int parseReservationIdType(const char* text)
{
    std::string t = stripped(text), base, full;
    if (t.empty()) return 4;
    // The occurrence number is split off first and only the base is checked as a reservation
    // identifier, so a well-formed number after a bad base still gives 4.
    if (occurrence_part(t, base) >= 0) return formFullRid(base.c_str(), full) == 0 ? 3 : 4;
    return formFullRid(t.c_str(), full) == 0 ? 1 : 4;
}

int formFullReservationId(const char* text, std::string& full)
{
    std::string t = stripped(text), base;
    full.clear();
    int oid = occurrence_part(t, base);
    if (formFullRid(oid >= 0 ? base.c_str() : t.c_str(), full) != 0) return -1;
    // The number is put back after the base has been completed: "12.r.3" is expanded as "12.r" and
    // then gets ".3". It is printed from the int, so "03" comes out as "3".
    if (oid >= 0) full += "." + std::to_string(oid);
    return 0;
}

int kw_init_remove_reservation_param(int, KW_remove_reservation_param* p)
{
    if (p == nullptr) return -1;
    memset(p, 0, sizeof(KW_remove_reservation_param));
    return 0;
}

int kw_remove_reservation_xtnd(int, void** err, KW_remove_reservation_param* p)
{
    if (err) *err = nullptr;
    if (p == nullptr) return -18;
    KwRemoveReservationParms* r = new KwRemoveReservationParms();
    kw_reservation_start(r, "kw_remove_reservation");
    int rc = 0;
    // The loop goes on after a bad identifier, so each one gets its message. The empty entry it
    // leaves in the list does no harm, because rc is then not 0 and the request is not sent.
    for (char** id = p->ids; id && *id; id++) {
        std::string full;
        if (strcmp(*id, "all") == 0) {
            full = "all";
        } else if (formFullReservationId(*id, full) != 0) {
            string line;
            line.sprintf("kwrmres: %s is not a reservation identifier.\n", *id);
            add_message(err, line.chars());
            rc = -18;
        }
        r->reservationList.insert(string(full.c_str()));
    }
    for (char** u = p->users; u && *u; u++) r->userList.insert(string(*u));
    for (char** g = p->groups; g && *g; g++) r->groupList.insert(string(*g));
    for (char** h = p->hosts; h && *h; h++)
        r->hostList.insert(string(strcmp(*h, "all") == 0 ? *h : formFullHostname(*h).c_str()));
    for (char** b = p->base_partitions; b && *b; b++) r->basePartitionList.insert(string(*b));
    // One reading of the clock serves both ends of the window, so bare clock times are measured
    // against the same moment.
    time_t now = time(nullptr);
    const char* window[2] = {p->begin, p->end};
    int* bound[2] = {&r->beginTime, &r->endTime};
    for (int i = 0; i < 2; i++) {
        // An end that is not given keeps the value the request record was created with.
        if (window[i] == nullptr) continue;
        time_t at = cvt_dateTime_to_utc(window[i], now);
        if (at < 0) {
            add_message(err, "kwrmres: The time must be of the form [mm/dd[/[cc]yy] ]HH:MM.\n");
            rc = -18;
        }
        *bound[i] = static_cast<int>(at);
    }
    if (rc == 0) rc = kw_reservation_request(CMD_RemoveReservation, "kw_remove_reservation", r);
    r->rel_ref("kw_remove_reservation");
    return rc;
}

int kw_bind(int, void** err, KW_bind_param** pp)
{
    if (err) *err = nullptr;
    KW_bind_param* p = pp ? *pp : nullptr;
    if (p == nullptr) return -18;
    KwBindParms* r = new KwBindParms();
    kw_reservation_start(r, "kw_bind");
    int rc = 0;
    for (char** s = p->steps; s && *s; s++) {
        PROC_ID* id = ConvertToProcId(*s);
        if (id == nullptr) {
            string line;
            line.sprintf("kwbind: %s is not of the form [host.]jobid[.stepid].\n", *s);
            add_message(err, line.chars());
            rc = -18;
            continue;
        }
        string text;
        // Step numbers start at 0, so only a negative proc means a whole job: "h.12" goes to the
        // job list, "h.12.0" to the step list.
        if (id->proc < 0) {
            text.sprintf("%s.%d", id->host, id->cluster);
            r->jobList.insert(text);
        } else {
            text.sprintf("%s.%d.%d", id->host, id->cluster, id->proc);
            r->stepList.insert(text);
        }
    }
    r->unbind = p->unbind ? 1 : 0;
    r->bindingMethod = p->binding_method;
    // An unbind needs no reservation: an identifier given with it is neither checked nor sent. For
    // a bind, a missing one is refused like a malformed one.
    if (!p->unbind) {
        std::string full;
        if (p->reservation_id == nullptr || formFullReservationId(p->reservation_id, full) != 0) {
            add_message(err, "kwbind: The reservation identifier must be of the form [host.]rid[.r[.oid]].\n");
            rc = -18;
        }
        r->reservationId = full.c_str();
    }
    // Sent only if every step and the reservation could be read, so a request with one bad name
    // binds nothing at all.
    if (rc == 0) rc = kw_reservation_request(CMD_JobBind, "kw_bind", r);
    r->rel_ref("kw_bind");
    return rc;
}
