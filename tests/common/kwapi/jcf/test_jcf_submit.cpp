// The client side of submission against a small job queue listener on
// loopback: job number (30), the job and its files (34), the number given
// back (152) when the job does not arrive, and the messages of each
// failure; the standard-input copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "records/job/credential.h"
#include "kwapi/jcf/jcf_submit.h"
#include "jcf_test_util.h"
#include "munge_fixture.h"
#include "kwapi/auth/kw_handshake.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_protocol.h"
#include "foundation/wire/kw_stream.h"

using namespace jcftest;

namespace {

// The threads of this process now.
int thread_count()
{
    // Linux lists each thread of a process as a directory here, so counting entries counts
    // threads. The names are numbers, and skipping those that start with a dot leaves out "." and
    // "..". The -1 for an unreadable directory fails the caller's check that the count is above 0.
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// What the listener answers and what it saw.
struct Listener {
    // Behaviour.
    std::string answerHost = "schedd.example.org";
    // Sent with the host in the answer to 30; -1 is how a test says there is no number to give.
    int answerNumber = 17;
    // With 1 the exchange goes on to the files. With another value the listener takes no files and
    // waits for the next request on the same connection.
    int firstReply = 1;
    // Sent once the files are in. Only 2 is followed by copyText, in the same record.
    int secondReply = 1;
    std::string copyText;
    int closeAfterJob = 0;      // drop the connection instead of answering 34
    int closeAfterFiles = 0;    // drop it after the files, before the second answer

    // Seen.
    std::mutex mtx;
    // Requests in the order they were read, the closing 0 included. Each is noted before its
    // payload is read, so a code here does not yet mean that its data has arrived.
    std::vector<int> codes;
    std::vector<std::string> users;
    int connections = 0;   // authenticated ones
    // Stays at -1 until a job has been decoded, which lets a test tell "no job arrived" from a job
    // without steps.
    int jobSteps = -1;
    std::string jobId, jobName, jobOwner;
    std::vector<std::pair<std::string, std::string>> files;   // base name, content
    // The value the client sends after the executables; nonzero announces one more file, the
    // command file.
    int jcfFlag = 0;
    std::vector<int> cleared;
    std::vector<int> threads;   // of the process, as each job number was asked

    int fd = -1;
    int port = 0;
    // Atomic because the listener thread reads it without taking mtx.
    std::atomic<int> stop{0};
    std::thread thr;

    // Port 0 lets the system pick a free port, which comes back in port. The socket is listening
    // before the thread starts, so a client may connect as soon as this returns, even if accept
    // has not been reached yet.
    bool start()
    {
        string err;
        fd = kw_tcp_listen("127.0.0.1", 0, 5, &port, err);
        if (fd < 0) return false;
        thr = std::thread([this] { run(); });
        return true;
    }
    // The order matters: stop is set first, then shutdown wakes a thread blocked in accept, and
    // join waits until it is gone. Closing the descriptor before the join could let its number be
    // reused while the thread still works with it. If start never ran, fd is -1 and nothing is
    // done.
    ~Listener()
    {
        stop = 1;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thr.joinable()) thr.join();
        if (fd >= 0) ::close(fd);
    }
    // A file arrives as its name, its size as a 64-bit number and then its bytes in counted
    // pieces. Returns 0 as soon as a read fails, possibly with a part of the content already
    // filled in.
    static int read_file(KwStream& s, std::string& name, std::string& content)
    {
        string n;
        long long size = 0;
        if (!s.route(n) || !kw_linux_xdr_int64_t(s.xdr(), &size)) return 0;
        name = n.chars();
        content.clear();
        // The size alone ends the loop: for the 19 bytes of run.sh it reads pieces until 19 are
        // in, and for an empty file it reads none.
        while (static_cast<long long>(content.size()) < size) {
            char* p = nullptr;
            unsigned int len = 0;
            // With p null, xdr_bytes allocates the buffer itself, hence the free below. A piece
            // longer than 65536 bytes makes the call fail.
            if (!xdr_bytes(s.xdr(), &p, &len, 65536)) return 0;
            content.append(p, len);
            free(p);
        }
        // Each file is a record of its own, so the stream must be moved past this one before the
        // next name can be read.
        s.skiprecord();
        return 1;
    }
    // Serves one connection at a time, and all requests on it in order. Some tests rely on this:
    // when a later submission has been answered, everything sent on earlier connections has been
    // handled.
    void run()
    {
        while (!stop) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            // The stream lives for one pass of the outer loop. Breaking out of the request loop
            // therefore ends the connection, which is how closeAfterJob and closeAfterFiles take
            // effect.
            KwStream s(new ConnectionSocket(c), XDR_DECODE);
            string reason;
            // A peer that fails the handshake is dropped without being counted, and the listener
            // goes on to the next one.
            if (!kw_server_handshake(s, KW_CONN_TCP, reason)) continue;
            {
                std::lock_guard<std::mutex> g(mtx);
                connections++;
            }
            for (;;) {
                // Answers leave the stream encoding, so each request has to start by turning it
                // back to decoding.
                s.decode();
                unsigned int route = 0;
                int version = 0;
                // Every request opens with these two words. A failed read means the client has
                // gone, and ends this connection only.
                if (!xdr_u_int(s.xdr(), &route) || !xdr_int(s.xdr(), &version)) break;
                // The request code is the low 24 bits: 0x22 gives 34. The whole word is kept
                // because decoding a job needs the rest as well.
                int code = static_cast<int>(route & 0xFFFFFF);
                // The behaviour as the test set it for this exchange.
                std::string answerHost, copyText;
                int answerNumber, firstReply, secondReply, closeAfterJob, closeAfterFiles;
                {
                    // The settings are copied in one go, so the lock need not be held during
                    // network reads and writes, and one exchange sees one consistent set.
                    std::lock_guard<std::mutex> g(mtx);
                    codes.push_back(code);
                    users.push_back(s.userName() ? s.userName() : "");
                    answerHost = this->answerHost;
                    copyText = this->copyText;
                    answerNumber = this->answerNumber;
                    firstReply = this->firstReply;
                    secondReply = this->secondReply;
                    closeAfterJob = this->closeAfterJob;
                    closeAfterFiles = this->closeAfterFiles;
                }
                // The client's goodbye: noted in codes above, but not answered.
                if (code == 0) break;
                if (code == 30) {
                    {
                        std::lock_guard<std::mutex> g(mtx);
                        // Counted while the client is still waiting for its number, so a helper
                        // thread it had started for the exchange would show up here.
                        threads.push_back(thread_count());
                    }
                    s.skiprecord();
                    s.encode();
                    string h(answerHost.c_str());
                    int n = answerNumber;
                    s.route(h);
                    xdr_int(s.xdr(), &n);
                    // TRUE sends the record at once. Left in the buffer, the answer would never
                    // reach the client, which waits for it before it goes on.
                    s.endofrecord(TRUE);
                } else if (code == 152) {
                    // Stays -1 if the number cannot be read, so a broken request is still noted
                    // but matches no expected number. This request gets no answer.
                    int n = -1;
                    xdr_int(s.xdr(), &n);
                    s.skiprecord();
                    std::lock_guard<std::mutex> g(mtx);
                    cleared.push_back(n);
                } else if (code == 34) {
                    // Has to come before the decode below, which depends on the flags carried in
                    // the request word.
                    s.setRouteFlag(route);
                    Element* e = nullptr;
                    int ok = s.route(e);
                    s.skiprecord();
                    // If decoding fails, or yields something other than a job, j is null. The
                    // fields seen stay as they were and no executables are expected.
                    Job* j = ok ? dynamic_cast<Job*>(e) : nullptr;
                    {
                        std::lock_guard<std::mutex> g(mtx);
                        if (j) {
                            jobSteps = j->stepCount();
                            jobId = j->identifier.chars();
                            jobName = j->jobName.chars();
                            jobOwner = j->credential() ? j->credential()->uname.chars() : "";
                        }
                    }
                    // Taken now because the job is released just below, while the number is still
                    // needed to know how many files follow.
                    int executables = j ? j->executables.size() : 0;
                    if (j) {
                        // Takes one hold and drops it again, which disposes of the job; j must not
                        // be used after this.
                        j->get_ref(nullptr);   // a decoded record starts without holders
                        j->rel_ref(nullptr);
                    }
                    if (closeAfterJob) break;
                    s.encode();
                    int r = firstReply;
                    xdr_int(s.xdr(), &r);
                    s.endofrecord(TRUE);
                    // No files follow a refusal, so the next thing to read is another request,
                    // such as the 152 that gives the number back.
                    if (r != 1) continue;
                    s.decode();
                    // The count comes from the job, not from the wire. The two steps of the demo
                    // job share one executable, so one file is read here and the command file
                    // below makes two.
                    for (int i = 0; i < executables; i++) {
                        std::string n, content;
                        if (!read_file(s, n, content)) break;
                        std::lock_guard<std::mutex> g(mtx);
                        files.push_back({n, content});
                    }
                    int flag = 0;
                    // The flag has a record to itself; the command file, if announced, starts a
                    // new one.
                    xdr_int(s.xdr(), &flag);
                    s.skiprecord();
                    jcfFlag = flag;
                    if (flag) {
                        std::string n, content;
                        if (read_file(s, n, content)) {
                            std::lock_guard<std::mutex> g(mtx);
                            files.push_back({n, content});
                        }
                    }
                    if (closeAfterFiles) break;
                    s.encode();
                    int r2 = secondReply;
                    xdr_int(s.xdr(), &r2);
                    if (r2 == 2) {
                        string t(copyText.c_str());
                        s.route(t);
                    }
                    s.endofrecord(TRUE);
                } else {
                    // Other requests are noted in codes and passed over without an answer.
                    s.skiprecord();
                }
            }
        }
    }
};

// Gives each test its own listener, directory and command file. The client connects to the
// loopback address, while the messages name the host "schedd-test".
class JcfSubmit : public ::testing::Test {
protected:
    void SetUp() override
    {
        munge = MungeDaemon::shared();
        // The skip leaves SetUp at once but TearDown still runs. It copes because dir is still
        // empty and the pointers are null.
        if (munge == nullptr) GTEST_SKIP() << "no munged available";
        dir = make_dir();
        opt.submitHost = "submit.example.org";
        opt.submitDir = dir;
        ASSERT_TRUE(listener.start());
        target.host = "schedd-test";
        target.address = "127.0.0.1";
        target.port = listener.port;
        target.timeoutMs = 3000;
        // A single attempt keeps the test without a daemon from repeating its connection.
        target.attempts = 1;
        script = write_file(dir + "/run.sh", "#!/bin/sh\necho run\n");
        chmod(script.c_str(), 0755);
        // The second step names neither an executable nor an output. It takes both from the first,
        // so the $(stepid) in the shared pattern must be expanded for each step.
        cmdfile = write_file(dir + "/job.cmd", "# @ job_name = demo\n# @ executable = " + script +
                                                   "\n# @ output = out.$(jobid).$(stepid)\n# @ queue\n"
                                                   "# @ step_name = two\n# @ queue\n");
    }
    void TearDown() override
    {
        // The job is not deleted separately: it is the one jm->job() returns and goes with jm.
        delete jm;
        delete err;
        if (!dir.empty()) remove_dir(dir);
    }
    std::vector<std::string> msgs() { return texts(err); }
    // The client sends its last records (the closing 0, the number given
    // back with 152) without waiting for an answer, so the listener may
    // still be reading them when the call returns: wait (bounded) until
    // it has seen what the check needs.
    template <typename Pred>
    bool seen(Pred pred, int ms = 5000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            {
                // The predicate runs with the lock held, so it must not lock mtx itself, and a
                // caller must not hold it either. The lock is released before the sleep so that
                // the listener can make progress.
                std::lock_guard<std::mutex> g(listener.mtx);
                if (pred()) return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    MungeDaemon* munge = nullptr;
    Listener listener;
    JcfSubmitTarget target;
    JcfParseOptions opt;
    std::string dir, script, cmdfile;
    JobManagement* jm = nullptr;
    Job* job = nullptr;
    KwError* err = nullptr;
};

TEST_F(JcfSubmit, JobNumberThenTheJobAndItsFiles)
{
    ASSERT_EQ(jcf_submit(cmdfile.c_str(), opt, target, &jm, &job, &err), 0) << (err ? err->text().chars() : "");
    EXPECT_EQ(err, nullptr);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(jm->job(), job);
    EXPECT_EQ(job->number(), 17);
    EXPECT_STREQ(job->scheddHost().chars(), "schedd.example.org");
    EXPECT_STREQ(job->identifier.chars(), "schedd.example.org.17");
    auto steps = all_fields(*job);
    ASSERT_EQ(steps.size(), 2u);
    // The number is known only after the exchange for 30, so these names show that $(jobid) was
    // filled in with the answer: 17, with steps counted from 0.
    EXPECT_EQ(steps[0]["output"], "out.17.0");
    EXPECT_EQ(steps[1]["output"], "out.17.1");

    // The third code is the closing 0, which may come in after the call has returned.
    EXPECT_TRUE(seen([&] { return listener.codes.size() >= 3; }));
    std::lock_guard<std::mutex> g(listener.mtx);
    // 30 and 34 on one connection (one credential), which ends with 0.
    EXPECT_EQ(listener.codes, (std::vector<int>{30, 34, 0}));
    EXPECT_EQ(listener.connections, 1);
    EXPECT_FALSE(listener.users[0].empty()) << "the listener knows who submits";
    EXPECT_EQ(listener.jobSteps, 2);
    EXPECT_EQ(listener.jobId, "schedd.example.org.17");
    EXPECT_EQ(listener.jobName, "demo");
    EXPECT_EQ(listener.jcfFlag, 1) << "our protocol level is above 100";
    ASSERT_EQ(listener.files.size(), 2u);
    EXPECT_EQ(listener.files[0].first, "run.sh");
    EXPECT_EQ(listener.files[0].second, "#!/bin/sh\necho run\n");
    EXPECT_EQ(listener.files[1].first, "job.cmd");
    EXPECT_EQ(listener.files[1].second.compare(0, 21, "# @ job_name = demo\n#"), 0);
    EXPECT_TRUE(listener.cleared.empty());
}

// The exchanges run on the caller's thread, which would otherwise only
// wait for a sending thread: while the daemon answers, the process has the
// threads it had before the call (this one and the listener's).
TEST_F(JcfSubmit, TheExchangesRunOnTheCallersThread)
{
    // Taken after SetUp has started the listener, so its thread is part of the count.
    const int before = thread_count();
    ASSERT_GT(before, 0);
    ASSERT_EQ(jcf_submit(cmdfile.c_str(), opt, target, &jm, &job, &err), 0) << (err ? err->text().chars() : "");
    // No wait is needed: the entry is made before the number is sent, and the call cannot succeed
    // without that number.
    std::lock_guard<std::mutex> g(listener.mtx);
    ASSERT_EQ(listener.threads.size(), 1u);
    EXPECT_EQ(listener.threads[0], before);
}

// Runs the same submission against a different listener behaviour each time. Each failure must
// give exactly one message and leave jm and job null; clears says whether the number must come
// back with 152.
TEST_F(JcfSubmit, FailuresGiveTheirMessagesAndFreeTheNumber)
{
    struct Case {
        const char* what;
        std::string host;
        int number, first, second, closeAfterJob;
        std::string copyText;
        std::string message;
        int clears;
    };
    // The host name "Drained" is itself the sign of a drained daemon. A number is given back after
    // a plain refusal, whether in the first answer (5) or the second (7), but not after a failed
    // copy (6), and there is none to give back when -1 was answered.
    const Case cases[] = {
        {"drained", "Drained", -1, 1, 1, 0, "", "kwsubmit: 2512-461 The job queue daemon on schedd-test is drained and accepts no jobs.\n", 0},
        {"no number", "schedd.example.org", -1, 1, 1, 0, "",
         "kwsubmit: 2512-460 Cannot obtain a job number from the job queue daemon on schedd-test: the daemon has no free job number.\n", 0},
        {"refused", "schedd.example.org", 5, 0, 1, 0, "",
         "kwsubmit: 2512-462 The job queue daemon on schedd-test refused the job schedd.example.org.5.\n", 1},
        {"copy failed", "schedd.example.org", 6, 1, 2, 0, "disk full",
         "kwsubmit: 2512-466 The job queue daemon on schedd-test could not copy a file of the job schedd.example.org.6: disk full\n", 0},
        {"files refused", "schedd.example.org", 7, 1, 0, 0, "",
         "kwsubmit: 2512-462 The job queue daemon on schedd-test refused the job schedd.example.org.7.\n", 1},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(listener.mtx);
            listener.answerHost = c.host;
            listener.answerNumber = c.number;
            listener.firstReply = c.first;
            listener.secondReply = c.second;
            listener.closeAfterJob = c.closeAfterJob;
            listener.copyText = c.copyText;
            listener.cleared.clear();
        }
        // The messages belong to the caller, so those of the previous case are freed before the
        // pointer is used again.
        delete err;
        err = nullptr;
        EXPECT_NE(jcf_submit(cmdfile.c_str(), opt, target, &jm, &job, &err), 0) << c.what;
        EXPECT_EQ(jm, nullptr);
        EXPECT_EQ(job, nullptr);
        EXPECT_EQ(msgs(), std::vector<std::string>{c.message}) << c.what;
        if (c.clears) {
            EXPECT_TRUE(seen([&] { return static_cast<int>(listener.cleared.size()) >= c.clears; })) << c.what;
        }
        std::lock_guard<std::mutex> g(listener.mtx);
        EXPECT_EQ(static_cast<int>(listener.cleared.size()), c.clears) << c.what;
        if (c.clears) {
            EXPECT_EQ(listener.cleared[0], c.number) << c.what;
        }
    }
}

// The daemon stores a job before its first answer: once the job went out,
// a lost answer means the job may be stored (and run). That is said with
// the job's identifier, and the number is not given back.
TEST_F(JcfSubmit, ALostAnswerAfterTheJobWentOutLeavesTheOutcomeOpen)
{
    struct Case {
        const char* what;
        int closeAfterJob, closeAfterFiles;
        int files;   // files the daemon received
        const char* why;
    };
    // The files column tells how far the exchange got: 0 when the connection ends right after the
    // job, 2 when run.sh and job.cmd were taken before it ended.
    const Case cases[] = {
        {"closed after the job", 1, 0, 0, "no answer"},
        {"closed after the files", 0, 1, 2, "no answer after the files"},
    };
    int number = 30;
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(listener.mtx);
            listener.answerNumber = ++number;
            listener.closeAfterJob = c.closeAfterJob;
            listener.closeAfterFiles = c.closeAfterFiles;
            listener.files.clear();
            listener.cleared.clear();
        }
        delete err;
        err = nullptr;
        // Unlike the plain failures, this outcome hands back a job, so each round has one to free.
        // The last is left to TearDown.
        delete jm;
        jm = nullptr;
        std::string id = "schedd.example.org." + std::to_string(number);
        // A result apart from 0 and -1, so that a caller can tell "may be stored" from "not
        // submitted" and still has the job with its identifier.
        EXPECT_EQ(jcf_submit(cmdfile.c_str(), opt, target, &jm, &job, &err), JCF_SUBMIT_OUTCOME_UNKNOWN) << c.what;
        ASSERT_NE(jm, nullptr) << c.what;
        ASSERT_EQ(job, jm->job());
        EXPECT_EQ(std::string(job->identifier.chars()), id);
        EXPECT_EQ(msgs(), std::vector<std::string>{"kwsubmit: 2512-478 The job " + id +
                                                   " was sent to the job queue daemon on schedd-test, but its answer "
                                                   "was lost (" + c.why + "): the job may have been stored.\n"})
            << c.what;
        {
            // The listener closed the connection itself, after it had
            // taken what it took.
            std::lock_guard<std::mutex> g(listener.mtx);
            EXPECT_EQ(static_cast<int>(listener.files.size()), c.files) << c.what;
            // Both are reset so that the next submission is answered in full. The lock ends with
            // this block, since the listener needs it to serve that submission.
            listener.closeAfterJob = listener.closeAfterFiles = 0;
        }
        // The listener answers one connection after the other: once a
        // later submission is answered, a number given back before it
        // would have been seen.
        JobManagement* next = nullptr;
        Job* nextJob = nullptr;
        KwError* nextErr = nullptr;
        EXPECT_EQ(jcf_submit(cmdfile.c_str(), opt, target, &next, &nextJob, &nextErr), 0);
        delete next;
        delete nextErr;
        std::lock_guard<std::mutex> g(listener.mtx);
        EXPECT_TRUE(listener.cleared.empty()) << c.what << ": the number of a job that may be stored is kept";
    }
}

// An executable the submitter cannot open is known before the job goes
// out: the job is refused with the reason, never reported as a lost
// answer, the daemon never hears of the job and its number is given back.
TEST_F(JcfSubmit, AnExecutableThatCannotBeOpenedRefusesTheJobBeforeItGoesOut)
{
    // A directory exists and can be opened for reading, so it shows that the check looks at the
    // type of the file too.
    ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string exe;
        std::string why;
    };
    const Case cases[] = {
        {"missing", dir + "/missing", "cannot open " + dir + "/missing: No such file or directory"},
        {"a directory", dir + "/adir", dir + "/adir: not a regular file"},
    };
    int number = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(listener.mtx);
            listener.answerNumber = ++number;
            listener.codes.clear();
            listener.cleared.clear();
            // Back to the "no job" value, so that what an earlier case left cannot be taken for
            // this one.
            listener.jobSteps = -1;
        }
        // The first step has a good executable and only the second a bad one, so one unusable file
        // must hold back the whole job.
        std::string file = write_file(dir + "/bad-exe.cmd", "# @ executable = " + script +
                                                                "\n# @ queue\n# @ executable = " + c.exe +
                                                                "\n# @ queue\n");
        delete err;
        err = nullptr;
        EXPECT_EQ(jcf_submit(file.c_str(), opt, target, &jm, &job, &err), -1);
        EXPECT_EQ(jm, nullptr);
        EXPECT_EQ(job, nullptr);
        EXPECT_EQ(msgs(), std::vector<std::string>{"kwsubmit: 2512-463 The job schedd.example.org." +
                                                   std::to_string(number) +
                                                   " could not be sent to the job queue daemon on schedd-test: " +
                                                   c.why + ".\n"});
        // The 152 is the last thing expected of the client here. Once it is in, a 34 sent before
        // it would already be in codes.
        EXPECT_TRUE(seen([&] { return listener.cleared.size() == 1; }));
        std::lock_guard<std::mutex> g(listener.mtx);
        EXPECT_EQ(std::count(listener.codes.begin(), listener.codes.end(), 34), 0) << "the job went out";
        EXPECT_EQ(listener.jobSteps, -1);
        EXPECT_EQ(listener.cleared, std::vector<int>{number});
    }
}

TEST_F(JcfSubmit, NothingIsSentForABadFileOrWithoutADaemon)
{
    // The value is not accepted for this keyword. The file is parsed before any connection is
    // made, so codes must stay empty.
    std::string bad = write_file(dir + "/bad.cmd", "# @ notification = sometimes\n# @ queue\n");
    EXPECT_EQ(jcf_submit(bad.c_str(), opt, target, &jm, &job, &err), -1);
    ASSERT_EQ(msgs().size(), 1u);
    EXPECT_NE(msgs()[0].find("2512-443 " + bad + ", line 1"), std::string::npos);
    {
        std::lock_guard<std::mutex> g(listener.mtx);
        EXPECT_TRUE(listener.codes.empty());
    }
    delete err;
    err = nullptr;
    // No daemon at the address.
    string e;
    int p = 0;
    // Listening and closing again yields a port that was free a moment ago, where a connection is
    // refused at once instead of timing out.
    int fd = kw_tcp_listen("127.0.0.1", 0, 1, &p, e);
    ASSERT_GE(fd, 0);
    close(fd);
    target.port = p;
    EXPECT_EQ(jcf_submit(cmdfile.c_str(), opt, target, &jm, &job, &err), -1);
    ASSERT_EQ(msgs().size(), 1u);
    EXPECT_EQ(msgs()[0],
              "kwsubmit: 2512-460 Cannot obtain a job number from the job queue daemon on schedd-test: the daemon "
              "cannot be reached.\n");
}

TEST(JcfStdin, CopyIsExclusiveAndPrivate)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const char text[] = "# @ queue\necho from stdin\n";
    // The text fits in the pipe's buffer, so it can be written before anybody reads. Closing the
    // write end then gives the reader its end of file. The -1 leaves out the terminating null,
    // giving 26 bytes.
    ASSERT_EQ(write(p[1], text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(p[1]);
    char* name = write_stdin_from(p[0]);
    close(p[0]);
    ASSERT_NE(name, nullptr);
    struct stat sb;
    // lstat does not follow links, so the checks apply to the name itself and a symbolic link
    // would fail them.
    ASSERT_EQ(lstat(name, &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(sb.st_size, static_cast<off_t>(sizeof(text) - 1));
    // Empty input is no failure: it gives a file and a name as well.
    char* second = write_stdin_from(open("/dev/null", O_RDONLY));
    ASSERT_NE(second, nullptr);
    EXPECT_STRNE(name, second) << "every copy gets a fresh name";
    rm_temp_file(name);
    rm_temp_file(second);
    // Removing the file leaves the name string intact, so it can still be looked up here and is
    // freed afterwards.
    EXPECT_NE(lstat(name, &sb), 0);
    free(name);
    free(second);
}

// Standard input is copied up to the reader's bound and no further: an
// endless input ends the copy instead of filling the disk, and nothing of
// it is left behind.
TEST(JcfStdin, InputPastTheBoundIsRefusedAndLeavesNoFile)
{
    std::string d = make_dir();
    const char* old = getenv("TMPDIR");
    // A copy is needed because setenv may invalidate the string that getenv returned.
    std::string saved = old ? old : "";
    // With a directory of its own for temporary files, anything left behind can be found by
    // listing it.
    setenv("TMPDIR", d.c_str(), 1);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe holds far less than the bound, so the writing needs its own thread; on this one it
    // would block before the reader had started.
    std::thread writer([&] {
        std::string block(1 << 16, '#');
        // One byte over the bound, the smallest input that must be refused.
        long long left = JCF_MAX_FILE + 1;
        while (left > 0) {
            ssize_t n = write(p[1], block.data(), static_cast<size_t>(std::min<long long>(left, block.size())));
            if (n <= 0) break;   // the reader stopped
            left -= n;
        }
        close(p[1]);
    });
    char* name = write_stdin_from(p[0]);
    // Must come before the join: the reader may stop early, and a writer blocked on a full pipe is
    // released only when the read end closes.
    close(p[0]);
    writer.join();
    // Restored before the checks, so that a failed one cannot leave later tests with this
    // directory.
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(name, nullptr);
    free(name);
    std::string left = d + "/left";
    // The shell creates "left" before ls runs, so the listing contains that name itself. With
    // nothing else in the directory the result is exactly "left" and a newline.
    std::string cmd = "ls -A '" + d + "' > '" + left + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FILE* f = fopen(left.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {0};
    std::string names;
    while (fgets(line, sizeof(line), f)) names += line;
    fclose(f);
    EXPECT_EQ(names, "left\n") << "the partial copy is removed";
    remove_dir(d);
}

}  // namespace
