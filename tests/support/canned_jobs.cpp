// Jobs made for the fakes that answer job queries.
#include "canned_jobs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "foundation/log/kw_error.h"
#include "kwapi/jcf/jcf_parse.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"

// Writes a command file, parses it, then overwrites the number, owner, states and dates of the
// parsed job.
Job* make_canned_job(const CannedJob& c, const std::string& dir, const std::string& host)
{
    std::string path = dir + "/j" + std::to_string(c.number) + ".cmd";
    std::ofstream f(path);
    f << "# @ executable = /bin/true\n# @ class = " << c.cls << "\n";
    // One queue line per state gives one step per state, which the loop below relies on when it
    // pairs steps and states by index.
    for (size_t i = 0; i < c.states.size(); i++) f << "# @ queue\n";
    // Closed before parsing, since text still in the stream's buffer would be missing from the
    // file the parser reads.
    f.close();
    JcfParseOptions opt;
    opt.submitHost = host;
    opt.submitDir = dir;
    Job* j = nullptr;
    KwError* err = nullptr;
    EXPECT_EQ(jcf_parse_file(path.c_str(), opt, &j, &err), 0) << (err ? err->text().chars() : "");
    delete err;
    if (!j) return nullptr;
    jcf_set_job_number(*j, c.number, host.c_str(), nullptr);
    // Owners of the canned jobs need not exist here.
    if (j->credential()) j->credential()->uname = c.owner;
    UiLink<JobStep>* cur = nullptr;
    size_t i = 0;
    for (JobStep* js = j->stepList.steps.next(cur); js; js = j->stepList.steps.next(cur), i++) {
        Step* s = dynamic_cast<Step*>(js);
        s->changeState(c.states[i]);
        s->q_sysprio = c.sysprio;
        // An age of 60 puts the queue date one minute before now.
        s->queue_date = static_cast<int>(time(nullptr)) - c.age;
    }
    return j;
}
