// The job list.
#include "job_list.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app_data.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "list_sort.h"
#include "query_filters.h"

QueueStep** cmd_ProcList = nullptr;
char** cmd_ProcStrings = nullptr;
int cmd_Nprocs = 0;

namespace {

int proc_capacity = 0;
int string_capacity = 0;

bool runs_on_a_machine(int state)
{
    return state == 1 || state == 2 || state == 3 || state == 20 || state == 21 || state == 22;
}

// The state letters of a record.
const char* state_letters(const QueueStep* r)
{
    const int hold = r->step_flags & 0x18;
    switch (r->status) {
    case 0:
    case 15: return hold == 0x10 ? "H" : hold == 0x18 ? "HS" : hold == 0x08 ? "S" : "I";
    case 1: return "P";
    case 2: return "ST";
    case 3: return r->checkpointing == 1 ? "CK" : "R";
    case 4: return "CP";
    case 5: return "XP";
    case 6: return "RP";
    case 7: return "VP";
    case 8: return "C";
    case 9: return "X";
    case 10: return "RM";
    case 11: return "V";
    case 12: return "CA";
    case 13: return "NR";
    case 14: return "X";
    case 16: return "SX";
    case 17: return hold == 0x08 ? "S" : hold == 0x18 ? "HS" : "H";
    case 18: return "D";
    case 19: return "NQ";
    case 20: return "E";
    case 21: return "EP";
    case 22: return "MP";
    default: return "?";
    }
}

// Appends printf output to a line.
void addf(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));

void addf(std::string& line, const char* format, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    line += buf;
}

// A column's format made from its width (the builder takes the width once
// or twice), then the value printed with it.
std::string format_of(const char* builder, int n)
{
    char f[64];
    if (std::strstr(builder, ".%d")) std::snprintf(f, sizeof f, builder, n, n);
    else std::snprintf(f, sizeof f, builder, n);
    return f;
}

void text_column(std::string& line, const char* builder, int n, const char* value)
{
    addf(line, format_of(builder, n).c_str(), value ? value : "");
}

void int_column(std::string& line, const char* builder, int n, int value)
{
    addf(line, format_of(builder, n).c_str(), value);
}

void blank_field(std::string& line, int n) { addf(line, format_of(" %%%ds", n).c_str(), " "); }

void date_column(std::string& line, int n, int when, bool always)
{
    if (!always && when < 1) {
        blank_field(line, n);
        return;
    }
    std::time_t t = when;
    struct tm local;
    localtime_r(&t, &local);
    addf(line, " %2d/%-2d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    if (n > 11) addf(line, format_of("%%%ds", n - 11).c_str(), " ");
}

// A heading cut to its width and its blank.
void heading(std::string& line, const char* builder, int n, const char* label)
{
    std::string piece;
    text_column(piece, builder, n, label);
    if (static_cast<int>(piece.size()) > n + 1) piece.resize(static_cast<size_t>(n + 1));
    line += piece;
}

std::string identifier_column(const QueueStep* r)
{
    const int L = JobIdLen;
    int A = 18, B = 5;
    if (L > 24) {
        int H = (L - 24) / 2;
        A = H + 18;
        B = L - H - 19;
    }
    std::string host = r->id_host ? r->id_host : "";
    std::string step = r->step_name ? r->step_name : "";
    std::string withJob = host + "." + std::to_string(r->cluster);
    if (static_cast<int>(withJob.size() + step.size()) > L - 1) host = trim_domain(host.c_str());
    std::string I = host + "." + std::to_string(r->cluster);
    std::string S = step;
    auto cut = [](std::string& t, int len) {
        if (len < 1) len = 1;
        if (static_cast<int>(t.size()) > len) t.resize(static_cast<size_t>(len));
        t.back() = '-';
    };
    if (static_cast<int>(I.size() + S.size()) > L - 1) {
        const int li = static_cast<int>(I.size()), ls = static_cast<int>(S.size());
        if (li > A && ls > B) {
            cut(I, A);
            cut(S, B);
        } else if (ls > B) {
            cut(S, L - li - 1);
        } else {
            cut(I, L - ls - 1);
        }
    }
    std::string column;
    text_column(column, "%%-%ds", L, (I + "." + S).c_str());
    return column;
}

std::string host_text(const QueueStep* r)
{
    if (!runs_on_a_machine(r->status) || !r->running_host) return "";
    if (static_cast<int>(std::strlen(r->running_host)) > JobHostLen) return trim_domain(r->running_host);
    return r->running_host;
}

const char* account_no(const QueueStep* r) { return r->account ? r->account->account_no : nullptr; }
const char* unix_group(const QueueStep* r) { return r->account ? r->account->unix_group : nullptr; }

void grow_lists(int need)
{
    if (need < proc_capacity && need < string_capacity) return;
    cmd_ProcList = static_cast<QueueStep**>(
        gui_list_realloc(cmd_ProcList, need, &proc_capacity, 32, sizeof(QueueStep*)));
    cmd_ProcStrings =
        static_cast<char**>(gui_list_realloc(cmd_ProcStrings, need, &string_capacity, 32, sizeof(char*)));
    if (!cmd_ProcList || !cmd_ProcStrings) xl_no_memory(sizeof(void*) * static_cast<size_t>(proc_capacity + 33));
}

void release_records()
{
    for (int i = 0; cmd_ProcList && cmd_ProcList[i]; i++) {
        cmd_free_qproc(cmd_ProcList[i]);
        std::free(cmd_ProcList[i]);
        cmd_ProcList[i] = nullptr;
    }
}

void job_data_error()
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 156, "Error receiving job data.\n");
}

bool owner_filtered(const QueueStep* r)
{
    const int f = JobSelectionParameters;
    if (f >= 0 && f <= 2 && JobUserSelectionString && JobUserSelectionString[0] == '(')
        if (regmatch(r->owner ? r->owner : "", JobUserSelectionString) != 0) return true;
    if (f >= 10 && f <= 12 && regmatch(r->group ? r->group : "", JobGroupCompareString ? JobGroupCompareString : "") != 0)
        return true;
    if ((f == 0 || f == 3 || f == 7 || f == 10) && r->status != 3) return true;
    if ((f == 1 || f == 4 || f == 8 || f == 11) && r->status == 3) return true;
    return false;
}

void dce_notice()
{
    if (!config_info.dce_enabled) return;
    int life = xl_get_dce_cred_life();
    if (life > 299) return;
    if (life <= 0) xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 279, "Your DCE credentials have expired.\n");
    else xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 280, "Your DCE credentials expire in %1$d seconds.\n", life);
}

}  // namespace

void parse_step_id(const char* text, QueueStep* r)
{
    if (!text) return;
    std::string t = text;
    size_t last = t.rfind('.');
    if (last == std::string::npos) return;
    size_t before = last == 0 ? std::string::npos : t.rfind('.', last - 1);
    if (before == std::string::npos) return;
    std::free(r->id_host);
    r->id_host = xl_strdup(t.substr(0, before).c_str());
    r->cluster = std::atoi(t.substr(before + 1, last - before - 1).c_str());
    r->proc = std::atoi(t.substr(last + 1).c_str());
}

int cmd_get_proc_from_obj(Element* job, Element* step, QueueStep* r)
{
    int rc;
    auto failed = [](int code, const char* item) {
        xvorax_dprintf(XD_FULLDEBUG, 0, "cmd_get_proc_from_obj: rc = %ld trying to get %s\n", static_cast<long>(code),
                       item);
        return code;
    };
    char* id = nullptr;
    if ((rc = kw_get_data(step, KW_STEP_ID, &id)) != 0) return failed(rc, "step id");
    parse_step_id(id, r);
    std::free(id);
    if ((rc = kw_get_data(job, KW_JOB_NAME, &r->job_name)) != 0) return failed(rc, "job name");
    if ((rc = kw_get_data(step, KW_STEP_NAME, &r->step_name)) != 0) return failed(rc, "step name");
    if (!r->account) r->account = static_cast<AccountBlock*>(xl_malloc(sizeof(AccountBlock)));
    Element* cred = nullptr;
    if ((rc = kw_get_data(job, KW_JOB_CREDENTIAL, &cred)) != 0) cred = nullptr;
    if (cred) {
        if ((rc = kw_get_data(cred, KW_CRED_OWNER, &r->owner)) != 0) return failed(rc, "owner name");
        if ((rc = kw_get_data(cred, KW_CRED_UNIX_GROUP, &r->account->unix_group)) != 0) return failed(rc, "group name");
    }
    if ((rc = kw_get_data(job, KW_JOB_SUBMIT_TIME, &r->q_date)) != 0) return failed(rc, "q_date");
    int remote = 0;
    if ((rc = kw_get_data(job, KW_JOB_IS_REMOTE, &remote)) != 0) return failed(rc, "IsRemote");
    struct {
        int code;
        char** into;
        const char* item;
    } clusters[] = {
        {KW_JOB_SUBMITTING_CLUSTER, &r->submitting_cluster, "submitting cluster"},
        {KW_JOB_SCHEDULING_CLUSTER, &r->scheduling_cluster, "scheduling_cluster"},
        {KW_JOB_SENDING_CLUSTER, &r->sending_cluster, "sending_cluster"},
        {KW_JOB_REQUESTED_CLUSTER, &r->requested_cluster, "requested_cluster"},
        {KW_JOB_SUBMITTING_USER, &r->submitting_user, "submitting_user"},
    };
    for (auto& c : clusters)
        if ((rc = kw_get_data(job, c.code, c.into)) != 0) return failed(rc, c.item);
    if ((rc = kw_get_data(step, KW_STEP_STATE, &r->status)) != 0) return failed(rc, "step status");
    if ((rc = kw_get_data(step, KW_STEP_CHECKPOINTING, &r->checkpointing)) != 0) return failed(rc, "checkpointing flag");
    if ((rc = kw_get_data(step, KW_STEP_PRIORITY, &r->user_priority)) != 0) return failed(rc, "step prio");
    if ((rc = kw_get_data(step, KW_STEP_CLASS, &r->class_)) != 0) return failed(rc, "step class");
    if (runs_on_a_machine(r->status)) {
        Element* machine = nullptr;
        if (kw_get_data(step, KW_STEP_FIRST_MACHINE, &machine) == 0 && machine)
            kw_get_data(machine, KW_MACHINE_NAME, &r->running_host);
    }
    if ((rc = kw_get_data(step, KW_STEP_CHECKPOINTABLE, &r->checkpointable)) != 0) return failed(rc, "checkpointable");
    if ((rc = kw_get_data(step, KW_STEP_CKPT_FILE, &r->ckpt_file)) != 0) return failed(rc, "ckpt file");
    r->limits = static_cast<int*>(xl_malloc(LIMIT_SLOTS * sizeof(int)));
    if ((rc = kw_get_data(step, KW_STEP_CKPT_TIME_HARD_LIMIT, &r->limits[CKPT_TIME_HARD_SLOT])) != 0)
        return failed(rc, "ckpt time limit hard");
    if ((rc = kw_get_data(step, KW_STEP_CKPT_TIME_SOFT_LIMIT, &r->limits[CKPT_TIME_SOFT_SLOT])) != 0)
        return failed(rc, "ckpt time limit soft");
    if ((rc = kw_get_data(step, KW_STEP_RESERVATION_ID, &r->reservation_id)) != 0) return failed(rc, "reservation id");
    if (JobRidLen > 0) xl_trunc_reservation_id(r->reservation_id, JobRidLen);
    xl_get_stepfields(step, r);
    return 0;
}

void cmd_free_qproc(QueueStep* r)
{
    if (!r) return;
    freeProc(r);
}

char* format_proc_gui(QueueStep* r)
{
    static std::string line;
    line.clear();
    if (!r) {
        text_column(line, "%%-%ds", JobIdLen, JobIdLabel);
        struct Head {
            int width;
            const char* label;
            const char* builder;
        } heads[] = {
            {JobNameLen, JobNameLabel, " %%-%d.%ds"},     {JobOwnerLen, JobOwnerLabel, " %%-%d.%ds"},
            {JobSTimeLen, JobSTimeLabel, " %%-%ds"},      {JobDhLen, JobDhLabel, " %%-%ds"},
            {JobDdLen, JobDdLabel, " %%-%ds"},            {JobDsLen, JobDsLabel, " %%-%ds"},
            {JobStatLen, JobStatLabel, " %%-%ds"},        {JobPrioLen, JobPrioLabel, " %%-%ds"},
            {JobClassLen, JobClassLabel, " %%-%ds"},      {JobGroupLen, JobGroupLabel, " %%-%ds"},
            {JobJtLen, JobJtLabel, " %%-%ds"},            {JobHostLen, JobHostLabel, " %%-%ds"},
            {JobNhLen, JobNhLabel, " %%%ds"},             {JobNwLen, JobNwLabel, " %%%ds"},
            {JobDcLen, JobDcLabel, " %%-%ds"},            {JobCcLen, JobCcLabel, " %%%ds"},
            {JobALen, JobALabel, " %%-%ds"},              {JobGuLen, JobGuLabel, " %%-%ds"},
            {JobIsLen, JobIsLabel, " %%%ds"},             {JobRidLen, JobRidLabel, " %%-%ds"},
            {JobSchedulingClusterLen, JobSchedulingClusterLabel, " %%-%ds"},
            {JobSubmittingClusterLen, JobSubmittingClusterLabel, " %%-%ds"},
            {JobSendingClusterLen, JobSendingClusterLabel, " %%-%ds"},
            {JobRequestedClusterLen, JobRequestedClusterLabel, " %%-%ds"},
            {JobSubmittingUserLen, JobSubmittingUserLabel, " %%-%ds"},
            {JobFavoredJobLen, JobFavoredJobLabel, " %%-%ds"},
        };
        for (const Head& h : heads)
            if (h.width > 0) heading(line, h.builder, h.width, h.label ? h.label : "");
        return const_cast<char*>(line.c_str());
    }
    line = identifier_column(r);
    const char* const cut = " %%-%d.%ds";
    if (JobNameLen) text_column(line, cut, JobNameLen, r->job_name);
    if (JobOwnerLen) text_column(line, cut, JobOwnerLen, r->owner);
    if (JobSTimeLen) date_column(line, JobSTimeLen, r->q_date, true);
    if (JobDhLen) date_column(line, JobDhLen, r->hold_date, false);
    if (JobDdLen) date_column(line, JobDdLen, r->dispatch_date, false);
    if (JobDsLen) date_column(line, JobDsLen, r->step_start_date, false);
    if (JobStatLen) text_column(line, " %%-%ds", JobStatLen, state_letters(r));
    if (JobPrioLen) int_column(line, " %%-%dd", JobPrioLen, r->user_priority);
    if (JobClassLen) text_column(line, cut, JobClassLen, r->class_);
    if (JobGroupLen) text_column(line, cut, JobGroupLen, r->group);
    if (JobJtLen) text_column(line, cut, JobJtLen, r->job_type_text);
    text_column(line, cut, JobHostLen, host_text(r).c_str());
    if (JobNhLen) int_column(line, " %%%dd", JobNhLen, r->host_count);
    if (JobNwLen) text_column(line, " %%%ds", JobNwLen, " ");
    if (JobDcLen) date_column(line, JobDcLen, r->completion_date, false);
    if (JobCcLen) {
        if (r->completion_date < 1) blank_field(line, JobCcLen);
        else int_column(line, " %%%dd", JobCcLen, r->completion_code);
    }
    if (JobALen) text_column(line, cut, JobALen, account_no(r));
    if (JobGuLen) text_column(line, cut, JobGuLen, unix_group(r));
    if (JobIsLen) addf(line, format_of(" %%%dlld", JobIsLen).c_str(), r->virtual_image_size);
    if (JobRidLen) text_column(line, cut, JobRidLen, r->reservation_id);
    if (JobSchedulingClusterLen) text_column(line, cut, JobSchedulingClusterLen, r->scheduling_cluster);
    if (JobSubmittingClusterLen) text_column(line, cut, JobSubmittingClusterLen, r->submitting_cluster);
    if (JobSendingClusterLen) text_column(line, cut, JobSendingClusterLen, r->sending_cluster);
    if (JobRequestedClusterLen) text_column(line, cut, JobRequestedClusterLen, r->requested_cluster);
    if (JobSubmittingUserLen) text_column(line, cut, JobSubmittingUserLen, r->submitting_user);
    if (JobFavoredJobLen) text_column(line, cut, JobFavoredJobLen, (r->step_flags & 0x04) ? "Yes" : "No");
    return const_cast<char*>(line.c_str());
}

void cmdJobList()
{
    if (!cmd_ProcList) {
        proc_capacity = string_capacity = 128;
        cmd_ProcList = static_cast<QueueStep**>(gui_list_realloc(nullptr, 0, &proc_capacity, 0, sizeof(QueueStep*)));
        cmd_ProcStrings = static_cast<char**>(gui_list_realloc(nullptr, 0, &string_capacity, 0, sizeof(char*)));
    } else {
        release_records();
    }
    cmd_Nprocs = 0;
    const int f = JobSelectionParameters;
    if (f >= 3 && f <= 5 && JobHostSelectionString && JobHostSelectionString[0] == '(')
        cmdParseQueryParms(JobHostSelectionString);
    const int daemon = Query_Host ? KW_SCHEDD : KW_CM;
    const char* host = Query_Host ? Query_Host : (Override_Host ? Override_Host : CM_connected);

    int kept = 0;
    KwQuery* q = kw_query(KW_QUERY_JOBS);
    if (!q) {
        job_data_error();
        xvorax_dprintf(XD_FULLDEBUG, 0, "kw_query(JOBS) did not return an object.\n");
    } else {
        int rc = 0;
        switch (QuParms.flags) {
        case 8: rc = kw_set_request(q, 8, QuParms.users, 2); break;
        case 64: rc = kw_set_request(q, 64, QuParms.hosts, 2); break;
        case 4:
            rc = kw_set_request(q, 2, QuParms_procstring, 2);
            if (rc != -1) rc = kw_set_request(q, 4, QuParms_procstring, 2);
            break;
        default: rc = kw_set_request(q, QuParms.flags, nullptr, 2); break;
        }
        int count = 0, err = 0;
        Element* obj = nullptr;
        bool ok = true;
        if (rc == -1) {
            job_data_error();
            xvorax_dprintf(XD_FULLDEBUG, 0, "kw_set_request error is %1$ld.\n", static_cast<long>(rc));
            ok = false;
        } else {
            obj = kw_get_objs(q, daemon, host, &count, &err);
            if (err != 0) {
                dce_notice();
                if (err == KWQ_NOTHING_MATCHED) {
                    xvorax_dprintf(XD_FULLDEBUG, 0, "No job objects meet request.\n");
                } else {
                    job_data_error();
                    xvorax_dprintf(XD_FULLDEBUG, 0, "kw_get_objs error is %1$ld.\n", static_cast<long>(err));
                    ok = false;
                }
                obj = nullptr;
            }
        }
        for (Element* job = ok ? obj : nullptr; job; job = kw_next_obj(q)) {
            Element* step = nullptr;
            for (int code = KW_JOB_FIRST_STEP; kw_get_data(job, code, &step) == 0 && step; code = KW_JOB_NEXT_STEP) {
                grow_lists(kept);
                QueueStep* r = static_cast<QueueStep*>(xl_malloc(sizeof(QueueStep)));
                r->version = 10;
                const int filled = cmd_get_proc_from_obj(job, step, r);
                if (filled != 0 || r->cluster == 0) {
                    // The rest of this job's steps are skipped.
                    if (filled != 0)
                        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 156, "2539-046 Error receiving job data.\n");
                    cmd_free_qproc(r);
                    std::free(r);
                    break;
                }
                if (owner_filtered(r)) {
                    cmd_free_qproc(r);
                    std::free(r);
                    continue;
                }
                cmd_ProcList[kept++] = r;
                step = nullptr;
            }
        }
        kw_deallocate(q);
    }
    cmd_Nprocs = kept;
    cmdResortJobList(JobSortParametersPrimary, JobSortParametersSecondary);
}
