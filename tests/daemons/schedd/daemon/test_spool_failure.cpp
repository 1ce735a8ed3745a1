// A failing spool: what the job queue daemon records, mails and drains,
// and when it declares the spool recovered. The stores fail for real: the
// process's file size limit below one block makes every growing write of
// the stores, and their own probe write, fail (EFBIG), as a full disk
// would; lifting it lets them work again. Mails go to a recording program.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/spool/job_queue.h"
#include "log_capture.h"
#include "queue/kv_job.h"
#include "records/job/credential.h"
#include "records/job/reservation.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "wait_for.h"

namespace {

class QuietDaemon : public KvDaemon {
public:
    QuietDaemon() : KvDaemon(1) {}
    ~QuietDaemon() override { waitForBackground(); }
    void sendHierJobCmd(const string&, int, const SimpleVector<string>&, const SimpleVector<string>*, int) override {}
    void hierarchicalJobStart(ScheddStep*, KvStep*, const SimpleVector<string>&, int, KwMCluster*) override {}
    void tellCM(ScheddStep*, int, int) override {}
    void tellCM(ScheddStep*, const string&, int) override {}
    void notifyUser(ScheddStep*, int, int) override {}
};

class SpoolFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGXFSZ, SIG_IGN);
        dir = make_temp_dir("vorax-spoolfail");
        mails = dir + "/mails";
        mkdir(mails.c_str(), 0700);
        spool = dir + "/spool";
        mkdir(spool.c_str(), 0700);
        std::string prog = dir + "/mail.sh";
        // One file per mail, named by the time it came and the process.
        std::ofstream(prog) << "#!/bin/sh\nf=\"" << mails << "/mail.$(date +%s%N).$$\"\n"
                            << "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; cat; } > \"$f\"\n";
        chmod(prog.c_str(), 0755);
        LocalMailer::setTimeout(10000);
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "VORAX_ADMIN = vxadm1 vxadm2\nMAIL = " << prog << "\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
        d = new QuietDaemon();
        d->setSpoolDirectory(spool.c_str());
        ASSERT_EQ(d->createJobQueue(), nullptr);
        ASSERT_EQ(d->createReservationQueue(), nullptr);
        ASSERT_EQ(d->createFairShareQueue(), nullptr);
    }
    void TearDown() override
    {
        lift();
        delete d;
        LocalMailer::setProgram(nullptr);
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    // Every growing write fails from now on, until lift().
    void fill()
    {
        struct rlimit r;
        getrlimit(RLIMIT_FSIZE, &r);
        saved = r;
        limited = true;
        r.rlim_cur = 512;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    void lift()
    {
        if (limited) setrlimit(RLIMIT_FSIZE, &saved);
        limited = false;
    }
    // A failing write of the job store (a number drawn).
    void failAWrite() { EXPECT_EQ(d->jobQueue->getCluster(), -1); }
    // The local commands run on the daemon's local queue.
    bool awaitState(int s) { return wait_for([&] { return d->scheddState.load() == s; }, 5000); }
    std::vector<std::string> mailTexts()
    {
        std::vector<std::string> names, out;
        if (DIR* dp = opendir(mails.c_str())) {
            while (dirent* e = readdir(dp))
                if (std::string(e->d_name).compare(0, 5, "mail.") == 0) names.push_back(e->d_name);
            closedir(dp);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) out.push_back(read_file(mails + "/" + n));
        return out;
    }
    bool contains(const std::string& t, const std::string& w) { return t.find(w) != std::string::npos; }

    std::string dir, mails, spool;
    QuietDaemon* d = nullptr;
    struct rlimit saved {};
    bool limited = false;
};

// The episode: one mail naming the job store's file and directory, a drain
// of the daemon's own; further failures of any store change nothing; no
// recovery while the stores still fail; when they work, one recovery mail
// and the daemon resumes itself.
TEST_F(SpoolFailure, OneMailOneDrainAndRecoveryOnlyWhenEveryStoreWorks)
{
    LogCapture log(D_ALWAYS);
    fill();
    failAWrite();
    ASSERT_TRUE(awaitState(1));
    EXPECT_FALSE(d->scheddDrainedBeforeSpoolError.load());
    EXPECT_EQ(log.count("DRAIN_COMMAND: scheddDrainedBeforeSpoolError : false"), 1);
    EXPECT_GE(log.count("2512-971"), 1);
    // The reservation store fails too: the episode's path stays the job
    // store's.
    d->setSpoolError("update", d->reservationQueuePath.chars());
    failAWrite();
    EXPECT_EQ(d->spoolErrorPath, d->jobQueuePath);
    EXPECT_GE(log.count("DrainSchedd: spool access function"), 3);
    std::vector<std::string> m = mailTexts();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(contains(m[0], "Vorlane Problem")) << m[0];
    EXPECT_TRUE(contains(m[0], "vxadm1")) << m[0];
    EXPECT_TRUE(contains(m[0], "vxadm2")) << m[0];
    EXPECT_TRUE(contains(m[0], "2539-780 An error occurred in the function getCluster")) << m[0];
    EXPECT_TRUE(contains(m[0], "the file job_queue in the spool directory " + spool + ".")) << m[0];
    EXPECT_TRUE(contains(m[0], "Cannot access the Vorlane spool file system, " + std::string(d->jobQueuePath.chars())))
        << m[0];

    // Ticks while the disk stays full declare nothing.
    for (int i = 0; i < 3; i++) d->checkSpool();
    EXPECT_EQ(d->spoolError, 1);
    EXPECT_EQ(mailTexts().size(), 1u);
    EXPECT_EQ(d->scheddState.load(), 1);

    lift();
    d->checkSpool();
    EXPECT_EQ(d->spoolError, 0);
    EXPECT_TRUE(d->spoolErrorPath.empty());
    ASSERT_TRUE(awaitState(0));
    m = mailTexts();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(contains(m[1], "Vorlane Recovery")) << m[1];
    EXPECT_TRUE(contains(m[1], "The Vorlane spool file system, " + std::string(d->jobQueuePath.chars()) +
                                   ", on machine"))
        << m[1];
    // A later tick with nothing failed touches nothing.
    d->checkSpool();
    EXPECT_EQ(mailTexts().size(), 2u);
    EXPECT_GE(d->jobQueue->getCluster(), 1);
}

// The rows of the state table that do not need the store to fail: what a
// failure does against the drain state, and what recovery does against the
// origin of the drain.
TEST_F(SpoolFailure, DrainStateDecidesWhatAFailureAndARecoveryDo)
{
    struct Row {
        const char* what;
        std::vector<std::string> before;   // "admindrain", "flush", "resume"
        int mailsAfterFailure;
        int stateAfterRecovery;
        int mailsAfterRecovery;
    };
    const std::vector<Row> rows = {
        {"running", {}, 1, 0, 2},
        {"flushed", {"flush"}, 1, 0, 2},
        // Drained by an administrator before: only the log lines.
        {"drained by an administrator", {"admindrain"}, 0, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        for (const std::string& c : r.before) {
            if (c == "admindrain") d->drainCommand(false);
            else if (c == "flush") d->flushCommand();
        }
        d->setSpoolError("update", d->jobQueuePath.chars());
        if (r.mailsAfterFailure) {
            ASSERT_TRUE(awaitState(1));
        }
        EXPECT_EQ(static_cast<int>(mailTexts().size()), r.mailsAfterFailure);
        d->checkSpool();
        if (r.stateAfterRecovery == 0) {
            ASSERT_TRUE(awaitState(0));
        }
        EXPECT_EQ(d->scheddState.load(), r.stateAfterRecovery);
        EXPECT_EQ(static_cast<int>(mailTexts().size()), r.mailsAfterRecovery);
        EXPECT_EQ(d->spoolError, 0);
    }

    // An administrator's drain during the episode: the recovery mail goes,
    // the daemon stays drained. An administrator's resume during it: the
    // recovery mail goes, nothing else is queued.
    for (const char* during : {"admindrain", "resume"}) {
        SCOPED_TRACE(during);
        TearDown();
        SetUp();
        d->setSpoolError("update", d->jobQueuePath.chars());
        ASSERT_TRUE(awaitState(1));
        if (std::string(during) == "admindrain") d->drainCommand(false);
        else d->resumeCommand();
        LogCapture log(D_ALWAYS);
        d->setSpoolError("update", d->jobQueuePath.chars());
        d->checkSpool();
        EXPECT_EQ(mailTexts().size(), 2u);
        EXPECT_EQ(d->scheddState.load(), std::string(during) == "admindrain" ? 1 : 0);
        EXPECT_EQ(log.count("RESUME_COMMAND"), 0);
    }
}

// A store path without "/": the mail goes without its first line.
TEST_F(SpoolFailure, APathWithoutASlashLeavesOutTheFirstLine)
{
    LogCapture log(D_ALWAYS);
    KvDaemon::sendSpoolFailureMail("job_queue", "update");
    EXPECT_EQ(log.count("DrainSchedd: JobQueue path job_queue is invalid, Ignored."), 1);
    std::vector<std::string> m = mailTexts();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_FALSE(contains(m[0], "2539-780")) << m[0];
    EXPECT_TRUE(contains(m[0], "Cannot access the Vorlane spool file system, job_queue, on machine")) << m[0];
}

// A job whose step rewrite failed during the episode is written again
// before the recovery is declared: read back from the store, its step is as
// it ended, not as it was before.
TEST_F(SpoolFailure, RewritesThatFailedAreDoneAgainBeforeTheRecovery)
{
    KvJob* job = static_cast<KvJob*>(KvJob::createKvJob());
    job->jobNumber = 7;
    job->jobqueue_key = 7;
    job->identifier = "h.7";
    job->jobType = Job::BATCH;
    Step* st = KvStep::createKvStep();
    st->number = 0;
    st->setId(string("h.7.0"));
    StepVars* v = StepVars::make();
    v->flags = StepVars::RESTART;
    st->stepVars(v);
    job->addStep(st);
    job->get_ref("test");
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ASSERT_EQ(d->jobQueue->commitJob(*job), 0);
    ScheddStep* ss = d->findStep(st->id(), "test");
    ASSERT_NE(ss, nullptr);
    ss->Lock("test");
    d->requeueStep(ss, Step::RUNNING);
    ss->UnLock("test");

    fill();
    ss->Lock("test");
    d->requeueStep(ss, Step::REMOVE_PENDING);
    ss->UnLock("test");
    EXPECT_EQ(d->spoolRedoCount(), 1);
    d->checkSpool();
    EXPECT_EQ(d->spoolRedoCount(), 1) << "redone while the store still fails";
    lift();
    d->checkSpool();
    EXPECT_EQ(d->spoolRedoCount(), 0);
    EXPECT_EQ(d->spoolError, 0);

    // What the store holds now, as the next start reads it.
    int found = 0;
    for (Job* j : d->jobQueue->scan_all()) {
        j->get_ref("test");
        if (std::string(j->id().chars()) == "h.7") {
            found = 1;
            UiLink<JobStep>* cur = nullptr;
            Step* back = j->getFirstJobStep(cur);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->state(), Step::REMOVE_PENDING);
        }
        j->rel_ref("test");
    }
    EXPECT_EQ(found, 1);
    ss->rel_stepRef("test");
    job->rel_ref("test");
}

// Reservations marked for the redo are written as the tree holds them when
// it runs: one changed since its failed write is written as it is now, one
// that has left the tree is removed from the store (whichever mark it
// has), and a removal followed by a write of the same id writes it.
TEST_F(SpoolFailure, ReservationsMarkedForTheRedoLeaveTheStoreAsTheTreeIs)
{
    std::vector<Reservation*> made;
    auto reservation = [&](const char* id, int count) {
        Reservation* r = new Reservation();
        r->get_ref("test");
        r->id = id;
        r->occurrenceID = -1;
        r->reservationUpdateCount = count;
        made.push_back(r);
        return r;
    };
    auto hold = [&](Reservation* r) {
        r->get_ref("test");
        d->scheddReservationTree[r->id.chars()] = r;
    };
    auto drop = [&](Reservation* r) {
        d->scheddReservationTree.erase(r->id.chars());
        r->rel_ref("test");
    };
    Reservation* changed = reservation("h.1.r", 1);
    Reservation* gone = reservation("h.2.r", 1);
    Reservation* removedThenBack = reservation("h.3.r", 1);
    Reservation* neverStored = reservation("h.4.r", 1);
    for (Reservation* r : {changed, gone, removedThenBack}) {
        ASSERT_EQ(d->reservationQueue->store(r), 0);
        hold(r);
    }
    // As the notices leave them after their writes failed.
    changed->reservationUpdateCount = 2;
    d->markSpoolRedo(changed, 0);
    drop(gone);
    d->markSpoolRedo(gone, 0);
    drop(removedThenBack);
    d->markSpoolRedo(removedThenBack, 1);
    removedThenBack->reservationUpdateCount = 3;
    hold(removedThenBack);
    d->markSpoolRedo(removedThenBack, 0);
    d->markSpoolRedo(neverStored, 1);
    EXPECT_EQ(d->spoolRedoCount(), 4);

    LogCapture log(D_ALWAYS);
    d->checkSpool();
    EXPECT_EQ(d->spoolRedoCount(), 0);
    EXPECT_EQ(log.count("Reservation h.1.r written to the reservation queue again after the spool failure."), 1);
    EXPECT_EQ(log.count("Reservation h.3.r written to the reservation queue again after the spool failure."), 1);
    EXPECT_EQ(log.count("Reservation h.2.r removed from the reservation queue after the spool failure."), 1);
    EXPECT_EQ(log.count("Reservation h.4.r removed from the reservation queue after the spool failure."), 1);
    std::vector<std::string> stored;
    for (Reservation* r : d->reservationQueue->scan_all()) {
        r->get_ref("test");
        stored.push_back(std::string(r->id.chars()) + " " + std::to_string(r->reservationUpdateCount));
        r->rel_ref("test");
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"h.1.r 2", "h.3.r 3"}));
    for (Reservation* r : made) r->rel_ref("test");
}

// A job whose exported credentials could not be had, on the fixture's
// stores and mail: not run, or put on user hold.
class ArrivalWithoutCredentials : public SpoolFailure {
protected:
    KvJob* storedJob(int n, int steps, const char* owner)
    {
        KvJob* job = static_cast<KvJob*>(KvJob::createKvJob());
        job->jobNumber = n;
        job->jobqueue_key = n;
        job->identifier = ("c." + std::to_string(n)).c_str();
        job->jobName = "cred";
        job->jobType = Job::BATCH;
        Credential* c = new Credential();
        c->uname = owner;
        c->uid = 1001;
        job->credential(*c);
        for (int i = 0; i < steps; i++) {
            Step* st = KvStep::createKvStep();
            st->number = i;
            st->setId(string(("c." + std::to_string(n) + "." + std::to_string(i)).c_str()));
            StepVars* v = StepVars::make();
            st->stepVars(v);
            job->addStep(st);
        }
        job->get_ref("test");
        EXPECT_EQ(d->insertJob(job, 0), 0);
        EXPECT_EQ(d->jobQueue->commitJob(*job), 0);
        return job;
    }
};

// Three steps, one Not Run already: all end Not Run with 1002 and the
// reason; two state-change lines, the one already Not Run keeps its time.
TEST_F(ArrivalWithoutCredentials, NotRunEndsEveryStepOnce)
{
    KvJob* job = storedJob(1, 3, "vxowner");
    UiLink<JobStep>* cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    first->changeState(Step::NOT_RUN);
    int firstTime = first->stateChangeTime();
    LogCapture log(D_ALWAYS);
    d->dontRun(job, string("no credentials for c.1"));
    EXPECT_EQ(log.count("state change"), 2);
    cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        EXPECT_EQ(st->state(), Step::NOT_RUN) << st->id().chars();
        EXPECT_EQ(st->completionCode, 1002);
        string m;
        st->getMessages(m);
        EXPECT_NE(std::string(m.chars()).find("no credentials for c.1"), std::string::npos) << m.chars();
    }
    EXPECT_EQ(first->stateChangeTime(), firstTime);
    job->rel_ref("test");
}

// The first held job since the start mails the administrators and its
// owner, every later one its owner alone, also when they come at once;
// the hold is in the store.
TEST_F(ArrivalWithoutCredentials, UserHoldMailsTheAdministratorsForTheFirstJobOnly)
{
    const int kJobs = 6;
    std::vector<KvJob*> jobs;
    for (int i = 0; i < kJobs; i++) jobs.push_back(storedJob(10 + i, 1, "vxowner"));
    std::vector<std::thread> t;
    for (KvJob* j : jobs) t.emplace_back([this, j] { d->putJobOnUserHold(j); });
    for (std::thread& x : t) x.join();
    std::vector<std::string> m = mailTexts();
    ASSERT_EQ(m.size(), static_cast<size_t>(kJobs));
    int withAdmins = 0;
    for (const std::string& text : m) {
        EXPECT_TRUE(contains(text, "vxowner")) << text;
        EXPECT_TRUE(contains(text, "Job will be placed on User Hold.")) << text;
        if (contains(text, "vxadm1") && contains(text, "vxadm2")) withAdmins++;
    }
    EXPECT_EQ(withAdmins, 1);
    // Read back as a restart does.
    int held = 0;
    for (Job* j : d->jobQueue->scan_all()) {
        j->get_ref("test");
        UiLink<JobStep>* cur = nullptr;
        for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur))
            if ((st->flags() & Step::USER_HOLD) && st->stepVars() && st->stepVars()->hold == StepVars::USER_HOLD)
                held++;
        j->rel_ref("test");
    }
    EXPECT_EQ(held, kJobs);
    for (KvJob* j : jobs) j->rel_ref("test");
}

}  // namespace
