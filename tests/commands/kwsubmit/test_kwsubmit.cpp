// kwsubmit run as a program against a fake job queue daemon that answers
// the job number (30) and takes the job and its files (34): the reports,
// standard input, quiet mode, refusals with the library's messages on
// their streams, and the command-line scan.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "kwapi/net/remote_return_data_outbound_transaction.h"
#include "kwapi/trans/machine_queue.h"
#include "queue_send.h"
#include "records/command/return_data.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "foundation/wire/kw_stream.h"
#include "munge_fixture.h"
#include "records/job/job.h"
#include "wait_for.h"

namespace {

// Reads one file record (name, size, chunks).
bool skip_file(KwStream& s)
{
    string n;
    long long size = 0;
    if (!s.route(n) || !kw_linux_xdr_int64_t(s.xdr(), &size)) return false;
    for (long long got = 0; got < size;) {
        char* p = nullptr;
        unsigned int len = 0;
        if (!xdr_bytes(s.xdr(), &p, &len, 65536)) return false;
        got += len;
        free(p);
    }
    s.skiprecord();
    return true;
}

class Submit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        schedd = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) { return answer(code, s, keep); });
        ASSERT_TRUE(schedd->start());
        env.set("SCHEDD_RUNS_HERE", "false");
        env.set("PUBLIC_SCHEDDS", "localhost");
        env.set("SCHEDD_STREAM_PORT", std::to_string(schedd->port()));
        script = env.dir + "/run.sh";
        std::FILE* f = std::fopen(script.c_str(), "w");
        std::fputs("#!/bin/sh\necho run\n", f);
        std::fclose(f);
        chmod(script.c_str(), 0755);
    }
    Element* answer(int code, KwStream& s, int* keep)
    {
        if (code == 30) {
            s.skiprecord();
            schedd->record(nullptr);
            s.encode();
            string h("sched.example.org");
            int n = number;
            s.route(h);
            xdr_int(s.xdr(), &n);
            s.endofrecord(TRUE);
            return nullptr;
        }
        if (code != 34) {
            s.skiprecord();
            schedd->record(nullptr);
            return nullptr;
        }
        Element* e = nullptr;
        s.route(e);
        s.skiprecord();
        Job* j = dynamic_cast<Job*>(e);
        if (j) j->get_ref(nullptr);
        schedd->record(e);
        if (closeAt == 1) {
            // The daemon dies between its store and its first answer.
            *keep = 0;
            return e;
        }
        s.encode();
        int r = accept;
        xdr_int(s.xdr(), &r);
        s.endofrecord(TRUE);
        if (r != 1 || !j) {
            *keep = 0;
            return e;
        }
        s.decode();
        for (int i = 0; i < j->executables.size(); i++) skip_file(s);
        int flag = 0;
        xdr_int(s.xdr(), &flag);
        s.skiprecord();
        if (flag) skip_file(s);
        if (closeAt == 2) {
            *keep = 0;
            return e;
        }
        s.encode();
        int r2 = 1;
        xdr_int(s.xdr(), &r2);
        s.endofrecord(TRUE);
        if (j) {
            // What a job queue daemon sends on afterwards: the notices of
            // the step ends, the records of a job's road to another
            // cluster.
            std::string address = j->noticeAddress.chars(), token = j->noticeToken.chars();
            int steps = j->stepCount(), port = j->replyPort, road = j->clusterInfo() != nullptr;
            std::string id = j->id().chars();
            if (address.empty() && !road) return e;
            std::lock_guard<std::mutex> g(workersLock);
            workers.emplace_back([=] {
                if (!address.empty() && resetNotice) {
                    reset(address);
                } else if (!address.empty()) {
                    // Once the command has closed a notice it is waiting:
                    // the copy of its standard input is gone by then.
                    if (!tempDir.empty()) {
                        notice(address, "FOOBAR", true);
                        tempLeftWhileWaiting = !directory_empty(tempDir);
                    }
                    notice(address, "FOOBAR");
                    notice(address, "FOOBARnot-the-token");
                    for (int i = 0; i < steps; i++) notice(address, "FOOBAR" + token);
                }
                if (road && roadRc != -99) {
                    sendRecord(port, 0, 0, "Job " + id + " assigned to local outbound Schedd sched.\n");
                    sendRecord(port, 1, roadRc, roadText);
                }
            });
        }
        return e;
    }
    void TearDown() override
    {
        // The daemon first: no request it serves starts a sender after
        // the join.
        schedd.reset();
        std::lock_guard<std::mutex> g(workersLock);
        for (std::thread& t : workers) t.join();
        workers.clear();
    }
    // One notice; untilClosed: returns once the command has closed it.
    static void notice(const std::string& address, const std::string& text, bool untilClosed = false)
    {
        size_t colon = address.rfind(':');
        string why;
        int fd = kw_tcp_connect("127.0.0.1", std::atoi(address.c_str() + colon + 1), nullptr, 5000, why);
        if (fd < 0) return;
        ssize_t n = ::write(fd, text.data(), text.size());
        ::shutdown(fd, SHUT_WR);
        char c;
        while (untilClosed && (n = ::read(fd, &c, 1)) > 0) {
        }
        ::close(fd);
    }
    // A notice connection broken off (reset) before anything came.
    static void reset(const std::string& address)
    {
        size_t colon = address.rfind(':');
        string why;
        int fd = kw_tcp_connect("127.0.0.1", std::atoi(address.c_str() + colon + 1), nullptr, 5000, why);
        if (fd < 0) return;
        struct linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        ::close(fd);
    }
    static bool directory_empty(const std::string& dir)
    {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return false;
        bool empty = true;
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
        closedir(d);
        return empty;
    }
    std::atomic<bool> resetNotice{false};     // the notices of -s: one reset connection
    std::string tempDir;                      // set: checked by the notices of -s
    std::atomic<bool> tempLeftWhileWaiting{false};
    // One record of the road to the command's port, as a job queue daemon
    // delivers it.
    static void sendRecord(int port, int final, int rc, const std::string& text)
    {
        ReturnData* r = new ReturnData();
        r->get_ref("test");
        r->rc = rc;
        r->flags = final;
        r->type = final ? 1 : 0;
        r->desthostname = "localhost";
        r->socketport = port;
        r->messages.insert(string(text.c_str()));
        Machine* m = Machine::get_machine("localhost");
        SimpleVector<KwMachine*> list;
        if (KwMachine* km = dynamic_cast<KwMachine*>(m)) list.insert(km);
        RemoteReturnDataOutboundTransaction* t = new RemoteReturnDataOutboundTransaction(r, list, 1);
        MachineQueue q(MachineQueue::STREAM_QUEUE, "localhost", "127.0.0.1", port);
        send_and_wait(q, "localhost", t);
        t->rel_ref("test");
        q.shutdown();
        if (m) m->rel_ref("test");
        r->rel_ref("test");
    }
    std::mutex workersLock;
    std::vector<std::thread> workers;
    int roadRc = 0;   // the final record's result (-99: none is sent)
    std::string roadText = "Job sched.example.org.17 has been submitted to cluster \"west\"\n";
    std::string jobFile(int steps)
    {
        std::string text = "# @ job_name = demo\n# @ executable = " + script + "\n";
        for (int i = 0; i < steps; i++) text += "# @ step_name = s" + std::to_string(i) + "\n# @ queue\n";
        return text;
    }
    std::string writeJob(int steps)
    {
        std::string p = env.dir + "/job" + std::to_string(steps) + ".cmd";
        std::FILE* f = std::fopen(p.c_str(), "w");
        std::fputs(jobFile(steps).c_str(), f);
        std::fclose(f);
        return p;
    }
    CommandEnv env;
    std::unique_ptr<FakeDaemon> schedd;
    std::string script;
    int number = 17;
    int accept = 1;
    int closeAt = 0;   // 1 after the job, 2 after its files: no answer
};

TEST_F(Submit, ReportsTheJobAndItsStepCount)
{
    CommandResult r = env.run("kwsubmit", {writeJob(1)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kwsubmit: The job \"sched.example.org.17\" has been submitted.\n");
    number = 18;
    r = env.run("kwsubmit", {writeJob(3)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kwsubmit: The job \"sched.example.org.18\" with 3 job steps has been submitted.\n");
    std::vector<FakeDaemon::Request> seen = schedd->requests();
    ASSERT_EQ(seen.size(), 4u);
    Job* j = dynamic_cast<Job*>(seen[3].record);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->stepCount(), 3);
    // The owner is the authenticated submitter.
    EXPECT_EQ(seen[3].user, std::string(getpwuid(getuid())->pw_name));
}

// -s: the job carries this machine's notice address and a token of the
// submission; the command ends once as many notices with the token as
// steps came (the daemon's notices here), those without it not counted.
TEST_F(Submit, WaitingForTheStepsCountsOnlyNoticesWithTheToken)
{
    CommandResult r = env.run("kwsubmit", {"-s", writeJob(2)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kwsubmit: The job \"sched.example.org.17\" with 2 job steps has been submitted.\n");
    std::vector<FakeDaemon::Request> seen = schedd->requests();
    ASSERT_EQ(seen.size(), 2u);
    Job* j = dynamic_cast<Job*>(seen[1].record);
    ASSERT_NE(j, nullptr);
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(std::string(j->noticeAddress.chars()).rfind(std::string(host) + ":", 0), 0u) << j->noticeAddress.chars();
    EXPECT_EQ(j->noticeToken.length(), 32);
    // Without -s the job names no notice address.
    r = env.run("kwsubmit", {writeJob(1)});
    EXPECT_EQ(r.status, 0) << r.err;
    seen = schedd->requests();
    ASSERT_EQ(seen.size(), 4u);
    j = dynamic_cast<Job*>(seen[3].record);
    ASSERT_NE(j, nullptr);
    EXPECT_TRUE(j->noticeAddress.empty());

    // From standard input: the temporary copy is removed before the wait.
    tempDir = env.dir + "/tmp";
    mkdir(tempDir.c_str(), 0700);
    r = env.run("kwsubmit", {"-s", "-"}, jobFile(1), {"TMPDIR=" + tempDir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kwsubmit: The job \"sched.example.org.17\" has been submitted.\n");
    TearDown();
    EXPECT_FALSE(tempLeftWhileWaiting);
}

// A notice that cannot be received ends the wait with 2512-096 on the
// printer of the command's reports: standard output, standard error
// under -q.
TEST_F(Submit, ANoticeThatCannotBeReceivedEndsTheWait)
{
    resetNotice = true;
    const std::string failed = "kwsubmit: 2512-096 Error receiving notification of job step completion.\n";
    struct {
        std::vector<std::string> options;
        std::string out, err;
    } rows[] = {{{"-s"}, "kwsubmit: The job \"sched.example.org.17\" has been submitted.\n" + failed, ""},
                {{"-s", "-q"}, "", failed}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.options.size());
        std::vector<std::string> args = row.options;
        args.push_back(writeJob(1));
        CommandResult r = env.run("kwsubmit", args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

TEST_F(Submit, StandardInputAndQuietMode)
{
    CommandResult r = env.run("kwsubmit", {"-"}, jobFile(2));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kwsubmit: The job \"sched.example.org.17\" with 2 job steps has been submitted.\n");
    ASSERT_EQ(r.err.rfind("kwsubmit: Stdin job command file written to \"", 0), 0u) << r.err;
    std::string tmp = r.err.substr(r.err.find('"') + 1);
    tmp = tmp.substr(0, tmp.find('"'));
    EXPECT_NE(access(tmp.c_str(), F_OK), 0) << "the temporary file is removed";

    // A named file followed by "-" reads standard input too.
    r = env.run("kwsubmit", {"-q", env.dir + "/missing.cmd", "-"}, jobFile(1));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(Submit, RefusalPrintsTheLibraryMessagesAnd2512051)
{
    accept = 0;
    CommandResult r = env.run("kwsubmit", {writeJob(1)});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("2512-462"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kwsubmit: 2512-051 This job has not been submitted to Vorlane.\n"), std::string::npos);

    // The refused job's number was given back in a report the daemon
    // takes without answering, maybe after kwsubmit ended: counted first.
    auto givenBack = [&] {
        for (const FakeDaemon::Request& q : schedd->requests())
            if (q.code == CMD_ClearJobQueueKeyCmd) return true;
        return false;
    };
    ASSERT_TRUE(wait_for(givenBack, 10000));
    // A file that does not parse: the parser's messages, nothing sent.
    size_t before = schedd->requests().size();
    std::string bad = env.dir + "/bad.cmd";
    std::FILE* f = std::fopen(bad.c_str(), "w");
    std::fputs("# @ executable = /bin/true\n", f);
    std::fclose(f);
    r = env.run("kwsubmit", {bad});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("2512-449"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2512-051"), std::string::npos);
    EXPECT_EQ(schedd->requests().size(), before);
}

// A job that went out but whose answer was lost may be stored and run:
// never "not submitted" for it, but its identifier, how to look for it and
// a status of its own.
TEST_F(Submit, AJobWhoseAnswerWasLostIsReportedAsPossiblySubmitted)
{
    const std::string possibly =
        "kwsubmit: 2512-052 The job \"sched.example.org.17\" may have been submitted to Vorlane: it was sent, but "
        "the answer of the job queue daemon was lost. Check with \"kwq sched.example.org.17\" before submitting it "
        "again.\n";
    for (int at : {1, 2}) {
        closeAt = at;
        for (const char* quiet : {"", "-q"}) {
            std::vector<std::string> args = {writeJob(1)};
            if (*quiet) args.insert(args.begin(), quiet);
            CommandResult r = env.run("kwsubmit", args);
            std::string what = "closed at " + std::to_string(at) + " " + quiet;
            EXPECT_EQ(r.status, 2) << what << r.err;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_NE(r.err.find("kwsubmit: 2512-478 The job sched.example.org.17 was sent to the job queue daemon on "
                                 "localhost, but its answer was lost"),
                      std::string::npos)
                << what << r.err;
            ASSERT_GE(r.err.size(), possibly.size()) << what << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - possibly.size()), possibly) << what << r.err;
            EXPECT_EQ(r.err.find("2512-051"), std::string::npos) << what << r.err;
        }
    }
    // The number of a job that may be stored is not given back.
    for (const FakeDaemon::Request& q : schedd->requests()) EXPECT_NE(q.code, 152);
}

// Only a regular file is read as a job command file: a device or a FIFO
// would be read for ever (or waited on), a directory is no file at all.
TEST_F(Submit, ACommandFileThatIsNoRegularFileIsRefusedByName)
{
    std::string fifo = env.dir + "/fifo.cmd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {env.dir, std::string("/dev/zero"), fifo}) {
        CommandResult r = env.run("kwsubmit", {name});
        EXPECT_EQ(r.status, 255) << name << r.err;
        EXPECT_NE(r.err.find("kwsubmit: 2512-469 The job command file " + name + " is not a regular file.\n"),
                  std::string::npos)
            << name << r.err;
        EXPECT_NE(r.err.find("kwsubmit: 2512-051 This job has not been submitted to Vorlane.\n"), std::string::npos);
    }
    EXPECT_TRUE(schedd->requests().empty());
}

TEST_F(Submit, CommandLineScan)
{
    std::string job = writeJob(1);
    std::string usage = "kwsubmit: Usage: kwsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] "
                        "[<cmdfile> | -]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;   // prefix of standard error
        std::string out;   // prefix of standard output
    };
    std::vector<std::string> ten(10, job);
    const Case cases[] = {
        {{}, 1, usage, ""},
        {ten, 1, usage, ""},
        {{job, job}, 1, usage, ""},
        {{"-X"}, 1, usage, ""},
        {{"-X", "east"}, 1, usage, ""},
        {{job, "-X", "east", job}, 1, usage, ""},
        {{"-k", job}, 1, usage, ""},
        {{"-X", "east", "-k"}, 1, usage, ""},
        {{job, "-v"}, 0, "", "kwsubmit         "},
        {{"-?", "-H"}, 0, usage, ""},
        {{"-H"}, 0, usage + "\n\t        -H  Provides extended help information.", ""},
    };
    for (const Case& c : cases) {
        CommandResult r = env.run("kwsubmit", c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + " ... " + std::to_string(c.args.size());
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << what << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << what << r.out;
    }
    EXPECT_TRUE(schedd->requests().empty());
}

TEST_F(Submit, DumpOfTheSubmittedJob)
{
    CommandResult r = env.run("kwsubmit", {"-P", writeJob(3)});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string& o = r.out;
    // The job's own lines, then its parts depth first.
    size_t job = o.find("---------- print_job        ----------\nJob::                     :0x");
    size_t cred = o.find("---------- print_credential ----------");
    size_t env = o.find("---------- print_environment ---------");
    size_t list = o.find("---------- print_steplist   ----------");
    size_t step = o.find("---------- print_step       ----------");
    size_t vars = o.find("---------- print_stepvars   ----------");
    size_t node = o.find("---------- print_node       ----------");
    size_t task = o.find("---------- print_taskvars   ----------");
    ASSERT_NE(job, std::string::npos) << o;
    EXPECT_TRUE(job < cred && cred < env && env < list && list < step && step < vars && vars < node && node < task)
        << o;
    EXPECT_NE(o.find("Job::number               :17\n"), std::string::npos);
    EXPECT_NE(o.find("Job::isBatch              :TRUE \n"), std::string::npos);
    EXPECT_NE(o.find("Job::stepCount            :3\n"), std::string::npos);
    EXPECT_NE(o.find("Step::mode                :SERIAL\nStep::isSerial            :TRUE \n"), std::string::npos);
    EXPECT_NE(o.find("StepVars::cpuLimit        : S = "), std::string::npos);
    EXPECT_NE(o.find("TaskVars::executable      :" + script + "\n"), std::string::npos);
    // A step with no flag bits: the two empty lines together.
    EXPECT_NE(o.find("Step::isSliceNotShared    :FALSE\n\n\n"), std::string::npos);
    auto occurrences = [&o](const std::string& text) {
        size_t n = 0;
        for (size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) n++;
        return n;
    };
    // Each step block opens and closes with its banner.
    EXPECT_EQ(occurrences("---------- print_step "), 6u);
    // One environment line per step, whatever the job holds.
    EXPECT_EQ(occurrences("Job::Environment          :"), 3u) << o;
    // Every block ends with its own banner: the credential's before the
    // environment's, the references' then the step variables', the job's
    // last, before the report.
    EXPECT_NE(o.find("Credential::dce_env       :0\n---------- print_credential ----------\n"
                     "---------- print_environment ---------\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("---------- print_envref     ----------\n---------- print_stepvars   ----------\n"
                     "Step::nodeCount"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("---------- print_taskvars   ----------\n---------- print_task       ----------\n"
                     "---------- print_node       ----------\n---------- print_step       ----------\n"
                     "---------- print_step       ----------\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("---------- print_step       ----------\n---------- print_job        ----------\n"
                     "kwsubmit: The job \"sched.example.org.17\" with 3 job steps has been submitted.\n"),
              std::string::npos)
        << o;
}

// -X: the names reach the job's multicluster record (two of them ask for
// the metric choice, so the job goes to this machine's job queue daemon);
// the command reports the road's records and ends with the final one.
TEST_F(Submit, ClusterListReachesTheLibraryAndTheRoadIsReported)
{
    CommandResult r = env.run("kwsubmit", {"-X", "east", "west", writeJob(1)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Job sched.example.org.17 assigned to local outbound Schedd sched.\n"), std::string::npos)
        << r.out;
    // The final record is no information of data type 0: it is on
    // standard error.
    EXPECT_NE(r.err.find("Job sched.example.org.17 has been submitted to cluster \"west\"\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("kwsubmit: The job \"sched.example.org.17\" has been submitted.\n"), std::string::npos);
    std::vector<FakeDaemon::Request> seen = schedd->requests();
    ASSERT_EQ(seen.size(), 2u);
    Job* j = dynamic_cast<Job*>(seen[1].record);
    ASSERT_NE(j, nullptr);
    ASSERT_NE(j->clusterInfo(), nullptr);
    ASSERT_EQ(j->clusterInfo()->requested_clusters.size(), 2);
    EXPECT_STREQ(j->clusterInfo()->requested_clusters[1].chars(), "west");
    EXPECT_EQ(j->clusterInfo()->metric_request, 1);
    EXPECT_GT(j->replyPort, 0);
    // The console's form: the names in one word, each followed by a blank.
    r = env.run("kwsubmit", {"-X", "east west ", writeJob(1)});
    EXPECT_EQ(r.status, 0) << r.err;
    seen = schedd->requests();
    ASSERT_EQ(seen.size(), 4u);
    j = dynamic_cast<Job*>(seen[3].record);
    ASSERT_NE(j, nullptr);
    ASSERT_NE(j->clusterInfo(), nullptr);
    ASSERT_EQ(j->clusterInfo()->requested_clusters.size(), 2);
    EXPECT_STREQ(j->clusterInfo()->requested_clusters[0].chars(), "east");
    EXPECT_STREQ(j->clusterInfo()->requested_clusters[1].chars(), "west");
    EXPECT_EQ(j->clusterInfo()->metric_request, 1);

    // A road that ends in a refusal: its text on standard error, the job
    // not submitted.
    roadRc = -1;
    roadText = "kwsubmit: 2539-844 The selected inbound Schedd west1 is in the drained state.\n";
    number = 18;
    r = env.run("kwsubmit", {"-X", "west", writeJob(1)});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("2539-844 The selected inbound Schedd west1 is in the drained state."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2512-051 This job has not been submitted"), std::string::npos) << r.err;

    // No final record within MULTICLUSTER_TIMEOUT.
    roadRc = -99;
    number = 19;
    env.set("MULTICLUSTER_TIMEOUT", "1");
    r = env.run("kwsubmit", {"-X", "west", writeJob(1)});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("no final answer of the job's road came within MULTICLUSTER_TIMEOUT"), std::string::npos)
        << r.err;
}

}  // namespace
