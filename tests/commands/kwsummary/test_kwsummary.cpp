// kwsummary over small history files: the default sections with their
// job, step and CPU counts, the selections, the other sections and
// reports, several files in one report, the local history file by default,
// the machines the steps ran on, and the option errors.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command_env.h"
#include "file_text.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"

namespace {

time_t local_noon(int y, int m, int d)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

struct StepSpec {
    int queued;      // queue date
    int started;     // 0: never ran
    int ended;
    int cpu;         // user seconds of the step usage
    std::vector<std::string> machines = {};   // the machines it ran on
};

Job* make_job(int number, const char* owner, const char* unixGroup, const char* group, const char* cls,
              const char* account, const std::vector<StepSpec>& steps)
{
    Job* job = Job::createNew();
    job->jobNumber = number;
    job->name((std::string("job") + std::to_string(number)).c_str());
    job->scheddHost("node1.example.org");
    job->createId();
    Credential* c = new Credential();
    c->uname = owner;
    c->gname = unixGroup;
    c->uid = 1000 + number;
    job->credential(*c);
    for (size_t i = 0; i < steps.size(); i++) {
        Step* s = Step::createNew();
        s->number = (int)i;
        StepVars* v = new StepVars();
        v->group = group;
        v->jobClass = cls;
        v->account = account;
        s->stepVars(v);
        s->changeState(Step::COMPLETED);
        s->queue_date = steps[i].queued;
        s->startTime = steps[i].started;
        s->dispatchTime = steps[i].started;
        s->completionDate = steps[i].ended;
        s->stepUsageTotal.make().utime_sec = steps[i].cpu;
        for (const std::string& m : steps[i].machines) {
            KwMachine* km = dynamic_cast<KwMachine*>(Machine::get_machine(m.c_str()));
            if (km) s->addMachine(*km)->state(Status::COMPLETED);
        }
        job->addStep(s);
    }
    return job;
}

void append_all(const std::string& path, Job* job)
{
    HistoryRecordWriter w;
    ASSERT_EQ(w.open(path.c_str(), 0600), 0);
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
        ASSERT_EQ(kw_history_append_job(w, *job, s->number), 0);
    delete job;
}

// The row of name in the section headed title, blanks squeezed.
std::string row(const std::string& out, const std::string& title, const std::string& name)
{
    size_t at = out.find(title);
    std::string squeezed;
    while (at != std::string::npos) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.empty()) break;
        std::string w, first;
        std::istringstream in(line);
        in >> first;
        if (first == name) {
            squeezed = first;
            while (in >> w) squeezed += " " + w;
            return squeezed;
        }
        at = nl == std::string::npos ? nl : nl + 1;
    }
    return "";
}

class KwSummary : public ::testing::Test {
protected:
    void SetUp() override
    {
        march5 = local_noon(2024, 3, 5);
        march20 = local_noon(2024, 3, 20);
        first = env.dir + "/globalhist.1";
        second = env.dir + "/globalhist.2";
        // alice: one job of two steps on March 5, one never ran; bob: one
        // step on March 20. A second file holds another job of alice's.
        append_all(first, make_job(1, "alice", "staff", "physics", "small", "a1",
                                   {{(int)march5, (int)march5 + 60, (int)march5 + 660, 3600},
                                    {(int)march5, 0, (int)march5 + 100, 0}}));
        append_all(first, make_job(2, "bob", "users", "chemistry", "large", "b7",
                                   {{(int)march20, (int)march20 + 600, (int)march20 + 1200, 90}}));
        append_all(second, make_job(3, "alice", "staff", "physics", "large", "a1",
                                    {{(int)march20, (int)march20 + 30, (int)march20 + 90, 10}}));
    }
    CommandResult run(const std::vector<std::string>& args) { return env.run("kwsummary", args); }

    CommandEnv env;
    time_t march5 = 0, march20 = 0;
    std::string first, second;
};

TEST_F(KwSummary, TheDefaultReportCountsJobsStepsAndCpuPerUserGroupClassAndAccount)
{
    CommandResult r = run({first});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(row(r.out, "User", "alice"), "alice 1 2 01:00:00") << r.out;
    EXPECT_EQ(row(r.out, "User", "bob"), "bob 1 1 00:01:30") << r.out;
    EXPECT_EQ(row(r.out, "User", "TOTAL"), "TOTAL 2 3 01:01:30") << r.out;
    EXPECT_EQ(row(r.out, "Group", "physics"), "physics 1 2 01:00:00") << r.out;
    EXPECT_EQ(row(r.out, "Class", "large"), "large 1 1 00:01:30") << r.out;
    EXPECT_EQ(row(r.out, "Account", "b7"), "b7 1 1 00:01:30") << r.out;
    EXPECT_EQ(r.out.find("UnixGroup"), std::string::npos) << r.out;

    // Two files: one report after both, alice's jobs added up.
    r = run({first, second});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(row(r.out, "User", "alice"), "alice 2 3 01:00:10") << r.out;
    size_t heads = 0;
    for (size_t at = r.out.find("User "); at != std::string::npos; at = r.out.find("User ", at + 1)) heads++;
    EXPECT_EQ(heads, 1u) << r.out;

    // Without a file the configuration's HISTORY is read.
    env.set("HISTORY", second);
    r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(row(r.out, "User", "TOTAL"), "TOTAL 1 1 00:00:10") << r.out;
}

TEST_F(KwSummary, SelectionsSectionsAndReportsAreAsTheOptionsSay)
{
    const std::string mar10 = "03/10/2024";
    struct Case {
        std::vector<std::string> args;
        std::string title, name, want;   // want "": no such row
    } cases[] = {
        {{"-u", "bob"}, "User", "TOTAL", "TOTAL 1 1 00:01:30"},
        {{"-G", "staff"}, "User", "TOTAL", "TOTAL 2 3 01:00:10"},
        {{"-g", "chemistry"}, "Group", "physics", ""},
        {{"-c", "large"}, "Class", "TOTAL", "TOTAL 2 2 00:01:40"},
        {{"-j", "node1.example.org.3"}, "User", "alice", "alice 1 1 00:00:10"},
        {{"-s", "03/01/2024", "to", mar10}, "User", "TOTAL", "TOTAL 1 2 01:00:00"},
        {{"-s", "all", "to", "03/05/2024"}, "User", "TOTAL", "TOTAL 1 2 01:00:00"},
        {{"-s", mar10, "to", "all"}, "User", "TOTAL", "TOTAL 2 2 00:01:40"},
        {{"-s", mar10}, "User", "TOTAL", "TOTAL 2 2 00:01:40"},
        {{"-e", "03/05/24", "to", "03/05/24"}, "User", "TOTAL", "TOTAL 1 2 01:00:00"},
        {{"-s", std::to_string(march20)}, "User", "TOTAL", "TOTAL 2 2 00:01:40"},
        // A range that ends where it starts holds that second.
        {{"-s", std::to_string(march20), "to", std::to_string(march20)}, "User", "TOTAL", "TOTAL 2 2 00:01:40"},
        {{"-d", "USER", "-d", "unixgroup"}, "UnixGroup", "staff", "staff 2 3 01:00:10"},
        {{"-d", "jobid"}, "JobID", "node1.example.org.2", "node1.example.org.2 1 1 00:01:30"},
        {{"-d", "day"}, "Day", "03/20/2024", "03/20/2024 2 2 00:01:40"},
        {{"-d", "month"}, "Month", "03/2024", "03/2024 3 4 01:01:40"},
        {{"-r", "numeric"}, "User", "alice", "alice 2 3 3610"},
        {{"-d", "week"}, "Group", "physics", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(first);
        args.push_back(second);
        CommandResult r = run(args);
        ASSERT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << r.err;
        EXPECT_EQ(row(r.out, c.title, c.name), c.want) << c.args[0] << " " << c.args[1] << "\n" << r.out;
    }

    // Throughput over the steps that ran: queue, run and CPU time; the
    // step that never ran counts as a step but not in the times.
    CommandResult r = run({"-r", "throughput", "-r", "numeric", "-d", "user", first, second});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(row(r.out, "AVERAGE", "alice"), "alice 2 3 45 330 1805") << r.out;
    EXPECT_EQ(row(r.out, "MINIMUM", "alice"), "alice 2 3 30 60 10") << r.out;
    EXPECT_EQ(row(r.out, "MAXIMUM", "alice"), "alice 2 3 60 600 3600") << r.out;
    EXPECT_EQ(r.out.find("Job Cpu"), std::string::npos) << r.out;
}

// carol's job ran its first step on two machines and its second on one of
// them: the allocated section counts a step under each of its machines,
// the steps of records naming none under "unknown", and its TOTAL every
// step once; -a keeps the steps one of whose machines is the name given.
TEST_F(KwSummary, TheAllocatedSectionAndSelectionFollowTheMachinesAStepRanOn)
{
    const std::string third = env.dir + "/globalhist.3";
    append_all(third, make_job(4, "carol", "staff", "physics", "small", "c1",
                               {{(int)march20, (int)march20 + 10, (int)march20 + 110, 100,
                                 {"node1.example.org", "node2.example.org"}},
                                {(int)march20, (int)march20 + 20, (int)march20 + 80, 20, {"node2.example.org"}}}));
    CommandResult r = run({"-d", "allocated", first, third});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(row(r.out, "Allocated", "node1.example.org"), "node1.example.org 1 1 00:01:40") << r.out;
    EXPECT_EQ(row(r.out, "Allocated", "node2.example.org"), "node2.example.org 1 2 00:02:00") << r.out;
    EXPECT_EQ(row(r.out, "Allocated", "unknown"), "unknown 2 3 01:01:30") << r.out;
    EXPECT_EQ(row(r.out, "Allocated", "TOTAL"), "TOTAL 3 5 01:03:30") << r.out;
    EXPECT_EQ(r.out.find("User"), std::string::npos) << r.out;

    struct Case {
        std::string machine, want;   // the User TOTAL row
    } cases[] = {
        {"node2.example.org", "TOTAL 1 2 00:02:00"},
        {"NODE1.example.org", "TOTAL 1 1 00:01:40"},
        {"node3.example.org", "TOTAL 0 0 00:00:00"},
    };
    for (const Case& c : cases) {
        r = run({"-a", c.machine, first, second, third});
        ASSERT_EQ(r.status, 0) << c.machine << r.err;
        EXPECT_EQ(row(r.out, "User", "TOTAL"), c.want) << c.machine << "\n" << r.out;
    }
    // With the allocated section too, only the selected machine's steps
    // are listed (the other machine of the first step still shows).
    r = run({"-a", "node1.example.org", "-d", "allocated", third});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(row(r.out, "Allocated", "node2.example.org"), "node2.example.org 1 1 00:01:40") << r.out;
    EXPECT_EQ(row(r.out, "Allocated", "TOTAL"), "TOTAL 1 1 00:01:40") << r.out;
}

TEST_F(KwSummary, BadKeywordsDatesAndFilesEndWithStatusOne)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-r", "fast"}, "2512-311 fast is not a valid option for the -r flag."},
        {{"-d", "planet"}, "2512-318 planet is not a valid option for the -d flag."},
        {{"-s", "13/45/2024"}, "2512-125 Unable to convert \"date = 13/45/2024\" to a valid date/time format."},
        {{"-s", "02/30/2024"}, "2512-125 Unable to convert \"date = 02/30/2024\""},
        {{"-s", "03/01/2024", "to"}, "2512-312 Missing date for -s or -e flag"},
        {{"-e", "03/02/2024", "to", "03/01/2024"}, "2512-313 The date range specified is not valid."},
        {{"-q"}, "Usage: kwsummary"},
        {{env.dir + "/missing"}, "cannot open the history file"},
        // What is not a regular file is refused, not read without end.
        {{"/dev/zero"}, "cannot open the history file /dev/zero: not a regular file"},
    };
    for (const Case& c : cases) {
        CommandResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.args[0] << "\n" << r.out << r.err;
    }

    // A torn tail is reported and the whole records still count.
    std::ofstream(first, std::ios::app) << std::string("\x80\x00\x00\x40torn", 8);
    CommandResult r = run({first});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("ends in an incomplete record of 8 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(row(r.out, "User", "TOTAL"), "TOTAL 2 3 01:01:30") << r.out;
}

}  // namespace
