// The job queue daemons kwq asks under "-x".
#include "listing/schedd_records.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "listing/standard_listing.h"
#include "records/command/query_parms.h"
#include "records/job/job.h"
#include "records/machine/kw_machine.h"


namespace {

[[noreturn]] void cm_unreachable()
{
    dprintfx(0x83, 0, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Vorax_negotiator", ApiProcess::create(1)->centralManager().c_str());
    std::exit(1);
}

// "host.number" with the host's domain removed.
std::string short_id(const std::string& id)
{
    std::string::size_type dot = id.rfind('.');
    if (dot == std::string::npos) return id;
    return trim_domain(id.substr(0, dot).c_str()) + id.substr(dot);
}

SCHEDD_RECORD* record_of(SCHEDD_RECORD** records, const std::string& host)
{
    for (int i = 0; records[i]; i++)
        if (host == records[i]->host) return records[i];
    return nullptr;
}

// Files the text under its owner's record, making the record when needed.
void file_under(SCHEDD_RECORD** records, int& used, const std::string& owner, char* text, bool step)
{
    SCHEDD_RECORD* r = record_of(records, owner);
    if (!r) {
        r = static_cast<SCHEDD_RECORD*>(std::calloc(1, sizeof(SCHEDD_RECORD)));
        if (!r) OutOfMemory();
        r->host = strdup(owner.c_str());
        records[used++] = r;
    }
    char*** list = step ? &r->steps : &r->jobs;
    if (*list) add_string_to_list(list, text);
    else *list = create_new_list(text);
}

}  // namespace

int getActiveScheddList(Vector<string>& names)
{
    KwQueryMachines q;
    int rc = q.setRequest(QueryParms::QUERY_ALL, nullptr);
    if (rc < 0) {
        if (Cmd_Debug) dprintfx(3, 0, "KwQueryMachines::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, err = 0;
    Element* e = q.getObjs(KW_CM, activeCM.c_str(), &count, &err);
    if (!e) {
        if (err >= 0) return 0;
        if (err == KWQ_NOTHING_MATCHED) return -1;
        cm_unreachable();
    }
    for (int n = 0; e && n < count; e = q.nextObj(), n++) {
        KwMachine* m = dynamic_cast<KwMachine*>(e);
        if (m && m->schedd_state != 7) names.insert(m->name);
    }
    return names.size();
}

SCHEDD_RECORD** CreateScheddRecords(char** jobs, char** steps, char** hosts, char**)
{
    std::vector<std::string> ids, owners;
    if (jobs || steps) {
        KwQueryJobs q;
        if (jobs) q.setRequest(QueryParms::QUERY_JOBID, jobs);
        if (steps) q.setRequest(QueryParms::QUERY_STEPID, steps);
        q.setTransactionCode(CMD_QueryJobSchedd);
        int count = 0, err = 0;
        Element* e = q.getObjs(KW_CM, nullptr, &count, &err);
        if (!e && err < 0 && err != KWQ_NOTHING_MATCHED) cm_unreachable();
        for (int n = 0; e && n < count; e = q.nextObj(), n++) {
            Job* j = dynamic_cast<Job*>(e);
            if (!j) continue;
            ids.push_back(j->id().chars());
            owners.push_back(j->scheddHost().chars());
        }
    }
    int slots = size_of_list(reinterpret_cast<void**>(jobs)) + size_of_list(reinterpret_cast<void**>(steps));
    int hostCount = size_of_list(reinterpret_cast<void**>(hosts));
    if (!jobs && !steps) slots = hostCount ? hostCount : 1;
    SCHEDD_RECORD** records = static_cast<SCHEDD_RECORD**>(std::calloc(static_cast<size_t>(slots) + 1, sizeof(SCHEDD_RECORD*)));
    if (!records) OutOfMemory();
    int used = 0;
    // The job text as given, else (a host typed without its domain) the
    // same job number on the same short host name.
    auto owner_of = [&](const std::string& id) -> const std::string* {
        for (size_t i = 0; i < ids.size(); i++)
            if (ids[i] == id) return &owners[i];
        for (size_t i = 0; i < ids.size(); i++)
            if (short_id(ids[i]) == short_id(id)) return &owners[i];
        return nullptr;
    };
    for (int i = 0; jobs && jobs[i]; i++)
        if (const std::string* o = owner_of(jobs[i])) file_under(records, used, *o, jobs[i], false);
    for (int i = 0; steps && steps[i]; i++) {
        std::string job = steps[i];
        std::string::size_type dot = job.rfind('.');
        if (dot != std::string::npos) job.resize(dot);
        if (const std::string* o = owner_of(job)) file_under(records, used, *o, steps[i], true);
    }
    if (!jobs && !steps) {
        std::vector<std::string> names;
        if (hostCount)
            for (int i = 0; hosts[i]; i++) names.push_back(hosts[i]);
        else
            names.push_back(ApiProcess::create(1)->officialHostname());
        for (const std::string& h : names) {
            SCHEDD_RECORD* r = static_cast<SCHEDD_RECORD*>(std::calloc(1, sizeof(SCHEDD_RECORD)));
            if (!r) OutOfMemory();
            r->host = strdup(h.c_str());
            records[used++] = r;
        }
    }
    return records;
}

void FreeScheddRecords(SCHEDD_RECORD** records)
{
    for (int i = 0; records && records[i]; i++) {
        std::free(records[i]->host);
        free_list(records[i]->jobs);
        free_list(records[i]->steps);
        std::free(records[i]);
    }
    std::free(records);
}

void DisplayUsersJCF(Job* job)
{
    // The job queue daemon sends the text of the requester's own jobs only.
    if (job == nullptr || job->usersJcf().empty()) {
        dprintfx(0x83, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        return;
    }
    dprintfx(0x83, 0, 14, 689, "================== Job %1$s ==================\n", job->id().chars());
    dprintfx(0x83, 0, 14, 408, "%1$s", job->usersJcf().chars());
}
