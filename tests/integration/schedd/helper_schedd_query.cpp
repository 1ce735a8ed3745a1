// Asks this host's job queue daemon for its jobs through the library's job
// query (KwQueryJobs, aimed at the job queue daemon), as a command of the
// user that runs it, and prints what came back:
//
//   job <id> owner=<user> group=<group> home=<dir> principal=<p> flags=<f>
//       submitter=<0|1> steps=<id>,<id>...      one line per job, in order
//   end err=<e> count=<n>                        last
//
//   helper_schedd_query --config FILE [--query KIND[:A,B...]]...
//                       [--claim NAME] [--claim-uid N]
//
// KIND is all, jobid, stepid, user, class, group, host or reservation; the
// list after it is the query's list of that kind. --claim and --claim-uid
// put a user name and a uid into the request record, as a client could.
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "records/command/query_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"

namespace {

class ClaimingQuery : public KwQueryJobs {
public:
    void claim(const std::string& name, int uid)
    {
        parms->userName = name.c_str();
        parms->userId = uid;
    }
};

int flag_of(const std::string& kind)
{
    if (kind == "all") return QueryParms::QUERY_ALL;
    if (kind == "jobid") return QueryParms::QUERY_JOBID;
    if (kind == "stepid") return QueryParms::QUERY_STEPID;
    if (kind == "user") return QueryParms::QUERY_USER;
    if (kind == "class") return QueryParms::QUERY_CLASS;
    if (kind == "group") return QueryParms::QUERY_GROUP;
    if (kind == "host") return QueryParms::QUERY_HOST;
    if (kind == "reservation") return QueryParms::QUERY_RESERVATION_ID;
    return 0;
}

std::string describe(Job* job)
{
    std::string line = std::string("job ") + job->id().chars();
    Credential* c = job->credential();
    line += std::string(" owner=") + (c ? c->uname.chars() : "") + " group=" + (c ? c->gname.chars() : "") +
            " home=" + (c ? c->homeDir.chars() : "") + " principal=" + (c ? c->principal.chars() : "") +
            " flags=" + std::to_string(c ? c->flags : 0) +
            " submitter=" + (job->submittingCredential() ? "1" : "0") + " steps=";
    UiList<JobStep>::cursor_t cur = nullptr;
    bool first = true;
    for (JobStep* js = job->stepList.steps.next(cur); js != nullptr; js = job->stepList.steps.next(cur)) {
        Step* st = dynamic_cast<Step*>(js);
        if (!st) continue;
        line += (first ? "" : ",") + std::string(st->id().chars());
        first = false;
    }
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    alarm(30);   // bounded whatever the daemon does
    std::vector<std::string> queries;
    std::string claimName;
    int claimUid = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--config") == 0) setenv("VORAX_CONFIG", argv[i + 1], 1);
        else if (std::strcmp(argv[i], "--query") == 0) queries.push_back(argv[i + 1]);
        else if (std::strcmp(argv[i], "--claim") == 0) claimName = argv[i + 1];
        else if (std::strcmp(argv[i], "--claim-uid") == 0) claimUid = std::atoi(argv[i + 1]);
    }
    ClaimingQuery q;
    if (!claimName.empty() || claimUid >= 0) q.claim(claimName, claimUid);
    std::vector<std::vector<std::string>> lists;
    for (const std::string& text : queries) {
        size_t colon = text.find(':');
        std::vector<std::string> names;
        if (colon != std::string::npos) {
            std::string rest = text.substr(colon + 1);
            for (size_t at = 0; at <= rest.size();) {
                size_t comma = rest.find(',', at);
                if (comma == std::string::npos) comma = rest.size();
                names.push_back(rest.substr(at, comma - at));
                at = comma + 1;
            }
        }
        std::vector<char*> list;
        for (std::string& n : names) list.push_back(&n[0]);
        list.push_back(nullptr);
        q.setRequest(flag_of(text.substr(0, colon)), list.data());
    }
    int count = 0, err = 0;
    for (Element* e = q.getObjs(KW_SCHEDD, nullptr, &count, &err); e != nullptr; e = q.nextObj())
        if (Job* job = dynamic_cast<Job*>(e)) std::printf("%s\n", describe(job).c_str());
    std::printf("end err=%d count=%d\n", err, count);
    return 0;
}
