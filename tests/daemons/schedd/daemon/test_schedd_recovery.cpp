// The daemon's stop and its next start around a step's end: a status that
// comes once the stop has begun changes nothing and is left for the next
// run; a step that ends while the stop begins gets its history record
// before the history closes; a step read back ended without its record
// gets exactly one at start-up; and a step its execution daemon vacated
// (its job killed by the vacate at that daemon's stop) is requeued unless
// its job command file said `restart = no`; a step stored pending after
// its machines had ended moves on at the next start. The usage and
// accounting events of every dispatch of a step, on the machine it left as
// on the one it ended on, outlive a restart and reach its history record.
// Orders and reports to other daemons are recorded, not sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/objects/attributed_list.h"
#include "file_text.h"
#include "history_steps.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/log/kw_error.h"
#include "kwapi/config/config_store.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "kwapi/jcf/jcf_parse.h"
#include "kwapi/spool/job_queue.h"
#include "log_capture.h"
#include "queue/kv_job.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "../ckpt_report.h"

namespace {

class QuietDaemon : public KvDaemon {
public:
    QuietDaemon() : KvDaemon(1) {}
    ~QuietDaemon() override { waitForBackground(); }
    void sendHierJobCmd(const string&, int command, const SimpleVector<string>& machines, const SimpleVector<string>*, int) override
    {
        for (int i = 0; i < machines.size(); i++) orders.push_back(command);
    }
    void hierarchicalJobStart(ScheddStep*, KvStep*, const SimpleVector<string>&, int, KwMCluster*) override {}
    void tellCM(ScheddStep*, int state, int) override { reports.push_back(state); }
    void tellCM(ScheddStep*, const string&, int) override { reports.push_back(Step::REJECTED); }
    // Runs before the step's history record is written.
    void notifyUser(ScheddStep*, int, int) override
    {
        if (onMail) onMail();
    }
    std::function<void()> onMail;
    std::vector<int> orders;
    std::vector<int> reports;
};

class ScheddRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-recovery");
        std::string cfg = dir + "/Vorax_config";
        path = dir + "/history";
        std::ofstream(cfg) << "HISTORY = " << path << "\n";
        ASSERT_EQ(ConfigStore::instance().load(cfg.c_str(), 1), 1);
        start();
        m = dynamic_cast<KwMachine*>(Machine::get_machine("rm0"));
    }
    void TearDown() override
    {
        delete d;
        if (m) m->rel_ref("test");
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // A run of the daemon on the same spool and history.
    void start()
    {
        delete d;
        d = new QuietDaemon();
        d->accountingFlags = 1;
        d->configuredAccounting = 1;
        d->setSpoolDirectory(dir.c_str());
        ASSERT_EQ(d->createJobQueue(), nullptr);
        d->makeHistoryFiles();
    }
    // Job "r.<n>" of `steps` restartable steps on rm0, stored and in the
    // trees, every step Running there.
    KvJob* runningJob(int n, int steps)
    {
        KvJob* j = static_cast<KvJob*>(KvJob::createKvJob());
        j->jobNumber = n;
        j->jobqueue_key = n;
        j->identifier = ("r." + std::to_string(n)).c_str();
        j->jobName = "rec";
        for (int i = 0; i < steps; i++) {
            Step* st = KvStep::createKvStep();
            st->number = i;
            st->setId(string(("r." + std::to_string(n) + "." + std::to_string(i)).c_str()));
            StepVars* v = StepVars::make();
            v->flags = StepVars::RESTART;
            st->stepVars(v);
            st->addMachine(*m)->state(Status::RUNNING);
            st->changeState(Step::RUNNING);
            st->dispatchTime = 1000;
            st->dispatchCount = 1;
            j->addStep(st);
        }
        j->get_ref("test");
        EXPECT_EQ(d->insertJob(j, 0), 0);
        EXPECT_EQ(d->jobQueue->commitJob(*j), 0);
        return j;
    }
    // The status report of rm0 (or of `from`, with no dispatch time) for
    // the step, as the execution daemon sends it; whether it was answered.
    int sendStatus(const std::string& stepId, int status, KwMachine* from = nullptr)
    {
        KwMachine* peer = from != nullptr ? from : m;
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            string id(stepId.c_str());
            int dispatch = from != nullptr ? 0 : 1000;
            Status* s = new Status();
            s->get_ref("test");
            s->state(status);
            Element* const e = s;
            EXPECT_TRUE(enc.route(id) && enc.route(dispatch) && enc.route(e) && enc.endofrecord(TRUE));
            s->rel_ref("test");
        }
        unsigned int sent = in.dsize;
        {
            KwStream dec(&in, XDR_DECODE);
            Identity who;
            who.set(Identity::MUNGE, 0, 0, "root", peer->name.chars());
            dec.setIdentity(who);
            d->statusUpdate(dec, peer);
        }
        int answered = static_cast<unsigned int>(in.dsize) > sent;
        free(in.dptr);
        return answered;
    }
    // The step ids of the job records in the history file, in file order.
    std::vector<std::string> records()
    {
        std::vector<std::string> out;
        for (const HistoryStep& h : history_steps(path)) out.push_back(h.id);
        return out;
    }
    int state(const char* id)
    {
        ScheddStep* ss = d->findStep(string(id), "test");
        if (ss == nullptr) return -1;
        int v = ss->step()->state();
        ss->rel_stepRef("test");
        return v;
    }
    // Bounded wait for the end of `n` jobs.
    void waitJobsEnded(int n)
    {
        for (int i = 0; i < 500 && d->jobsEnded.load() < n; i++) usleep(10000);
        EXPECT_EQ(d->jobsEnded.load(), n);
    }
    std::string dir, path;
    QuietDaemon* d = nullptr;
    KwMachine* m = nullptr;
};

// Once the stop has begun, a machine's final status is not taken: it is
// not answered (so the execution daemon sends it to the next run), the
// step stays as it was in the store (the stop has emptied the trees), job
// accounting stays on and nothing is written. The next run takes the status again and
// writes the step's one record. Before, the status completed the step
// after "Shutdown completed", its record failed with errno 2, accounting
// was switched off, and the next start deleted the job without a record.
TEST_F(ScheddRecovery, AStatusThatComesOnceTheStopBeganWaitsForTheNextRun)
{
    KvJob* j = runningJob(1, 1);
    j->rel_ref("test");
    d->shutdown();
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(sendStatus("r.1.0", Status::COMPLETED), 0);
    EXPECT_EQ(state("r.1.0"), -1);
    EXPECT_EQ(d->accountingFlags.load() & 1, 1);
    EXPECT_EQ(log.count("Accounting has been disabled"), 0);
    EXPECT_EQ(log.count("is not taken: the daemon is shutting down"), 1);
    EXPECT_EQ(records(), std::vector<std::string>{});

    start();
    d->readJobQueue();
    EXPECT_EQ(state("r.1.0"), Step::RUNNING);
    EXPECT_EQ(sendStatus("r.1.0", Status::COMPLETED), 1);
    waitJobsEnded(1);
    EXPECT_EQ(records(), std::vector<std::string>{"r.1.0"});
}

// A status taken just before the stop began ends its step while the stop
// runs: the stop waits for it, so the record is written (and marked) before
// the history closes, and accounting stays on.
TEST_F(ScheddRecovery, AStepEndingAsTheStopBeginsGetsItsRecordBeforeTheHistoryCloses)
{
    KvJob* j = runningJob(2, 1);
    UiLink<JobStep>* cur = nullptr;
    KvStep* st = static_cast<KvStep*>(j->getFirstJobStep(cur));
    std::atomic<int> markWhenStopped{-1};
    std::thread stopper;
    d->onMail = [&] {
        stopper = std::thread([&] {
            d->shutdown();
            markWhenStopped = st->historyWritten;
        });
        // The stop has begun before the record is written.
        for (int i = 0; i < 5000 && d->shuttingDownFlag.load() == 0; i++) usleep(2000);
        EXPECT_EQ(d->shuttingDownFlag.load(), 1);
    };
    EXPECT_EQ(sendStatus("r.2.0", Status::COMPLETED), 1);
    ASSERT_TRUE(stopper.joinable());
    stopper.join();
    EXPECT_EQ(markWhenStopped.load(), 1);
    EXPECT_EQ(d->accountingFlags.load() & 1, 1);
    EXPECT_EQ(records(), std::vector<std::string>{"r.2.0"});
    waitJobsEnded(1);
    j->rel_ref("test");
}

// What a start finds for a step that had ended: without its mark and its
// record (the daemon stopped between the two writes), it gets its record
// before its job leaves; with its record but not the mark, it gets none
// again; ended through the daemon (the mark stored with the step), none
// again either. A removed step is no different.
TEST_F(ScheddRecovery, AStepReadBackEndedGetsExactlyOneRecord)
{
    struct Case {
        const char* what;
        int finalState;
        int recordBefore;   // the record was written before the stop
        int throughDaemon;  // ended by a status of this daemon's run
    } cases[] = {
        {"completed, no record", Step::COMPLETED, 0, 0},
        {"removed, no record", Step::REMOVED, 0, 0},
        {"completed, record but no mark", Step::COMPLETED, 1, 0},
        {"completed by a status, mark stored", Step::COMPLETED, 1, 1},
    };
    int n = 10;
    for (const Case& c : cases) {
        n++;
        std::string id = "r." + std::to_string(n) + ".0";
        start();
        // Two steps: the job stays in the store while its second runs.
        KvJob* j = runningJob(n, 2);
        UiLink<JobStep>* cur = nullptr;
        KvStep* st = static_cast<KvStep*>(j->getFirstJobStep(cur));
        if (c.throughDaemon) {
            EXPECT_EQ(sendStatus(id, Status::COMPLETED), 1) << c.what;
        } else {
            st->changeState(c.finalState);
            if (c.recordBefore) d->writeHistory(st);
            st->historyWritten = 0;
            EXPECT_EQ(d->jobQueue->commitJob(*j), 0) << c.what;
        }
        size_t before = records().size();
        EXPECT_EQ(before, static_cast<size_t>(c.recordBefore)) << c.what;
        j->rel_ref("test");

        start();
        d->readJobQueue();
        std::vector<std::string> after = records();
        EXPECT_EQ(after.size(), 1u) << c.what;
        if (!after.empty()) {
            EXPECT_EQ(after.back(), id) << c.what;
        }
        // The second step ends: the job leaves with two records.
        EXPECT_EQ(sendStatus("r." + std::to_string(n) + ".1", Status::COMPLETED), 1) << c.what;
        waitJobsEnded(1);
        EXPECT_EQ(records().size(), 2u) << c.what;
        std::string cmd = "rm -f '" + path + "'";
        (void)!system(cmd.c_str());
    }
}

// The final state of an ended step is stored, and so is the mark of its
// history record while its job stays; the job's last step leaves its mark
// to the job's end, which removes the job from the store (a stop before
// that end is the case "record but no mark" above).
TEST_F(ScheddRecovery, TheJobsLastStepLeavesItsHistoryMarkToTheJobsEnd)
{
    KvJob* j = runningJob(1, 2);
    j->rel_ref("test");
    LogCapture log(0x1000000);
    EXPECT_EQ(sendStatus("r.1.0", Status::COMPLETED), 1);
    EXPECT_EQ(log.count("(r.1.0)Writing to job Q"), 2);
    EXPECT_EQ(sendStatus("r.1.1", Status::COMPLETED), 1);
    waitJobsEnded(1);
    EXPECT_EQ(log.count("(r.1.1)Writing to job Q"), 1);
    EXPECT_EQ(records(), (std::vector<std::string>{"r.1.0", "r.1.1"}));
}

// A step whose execution daemon vacated it (its stop killed the job) comes
// back Idle to run again, its negotiator told; only a job command file
// that says `restart = no` makes it end as not restartable. Before, a file
// without the keyword gave a step that could not be restarted, and the
// step of a stored job ended Removed without ever running to its end.
TEST_F(ScheddRecovery, AStepVacatedAtItsExecutionDaemonsStopRunsAgainUnlessRestartIsNo)
{
    struct Case {
        const char* restartLine;
        int after;
    } cases[] = {{"", Step::IDLE}, {"# @ restart = yes\n", Step::IDLE}, {"# @ restart = no\n", Step::REMOVED}};
    int n = 40;
    for (const Case& c : cases) {
        n++;
        std::string file = dir + "/job" + std::to_string(n) + ".cmd";
        std::ofstream(file) << "# @ executable = /bin/true\n" << c.restartLine << "# @ queue\n";
        JcfParseOptions opt;
        opt.submitDir = dir;
        Job* parsed = nullptr;
        KwError* err = nullptr;
        ASSERT_EQ(jcf_parse_file(file.c_str(), opt, &parsed, &err), 0) << c.restartLine;
        delete err;
        ASSERT_EQ(jcf_set_job_number(*parsed, n, "localhost", nullptr), 0);
        KvJob* j = dynamic_cast<KvJob*>(parsed);
        ASSERT_NE(j, nullptr);
        j->jobqueue_key = n;
        UiLink<JobStep>* cur = nullptr;
        Step* st = j->getFirstJobStep(cur);
        ASSERT_NE(st, nullptr);
        st->addMachine(*m);
        st->dispatchTime = 1000;
        ASSERT_EQ(d->insertJob(j, 0), 0);
        ASSERT_EQ(d->jobQueue->commitJob(*j), 0);
        ScheddStep* ss = d->findStep(st->id(), "test");
        ASSERT_NE(ss, nullptr);
        ss->Lock("test");
        ASSERT_EQ(d->markStepPending(ss), 1);
        ss->UnLock("test");
        std::string id = st->id().chars();
        EXPECT_EQ(sendStatus(id, Status::RUNNING), 1);
        EXPECT_EQ(st->state(), Step::RUNNING) << c.restartLine;
        d->reports.clear();
        EXPECT_EQ(sendStatus(id, Status::VACATED), 1);
        EXPECT_EQ(st->state(), c.after) << "restart line \"" << c.restartLine << "\"";
        if (c.after == Step::IDLE) {
            EXPECT_EQ(d->reports, std::vector<int>{Step::VACATED}) << c.restartLine;
        }
        ss->rel_stepRef("test");
        parsed->rel_ref(nullptr);
    }
}

}  // namespace

namespace {

// A step stored Vacate, Reject or Remove Pending after its one machine had
// ended there (the daemon was killed between that store and the step's
// move on, as while the vacate mail was sent): the next start finishes the
// vacate, the rejection or the removal. Before, the step stayed pending
// for good, the execution daemon's status sent again was refused as
// already terminated, and the step never ran again nor got its record.
TEST_F(ScheddRecovery, AStepStoredPendingAfterItsMachinesEndedMovesOnAtStart)
{
    struct Case {
        const char* what;
        int pending;
        int after;        // -1: the step ended and its job left
        int reported;     // told to the negotiator
    } cases[] = {
        {"vacate pending", Step::VACATE_PENDING, Step::IDLE, Step::VACATED},
        {"reject pending", Step::REJECT_PENDING, Step::IDLE, Step::REJECTED},
        {"remove pending", Step::REMOVE_PENDING, -1, Step::REMOVED},
    };
    int n = 60;
    for (const Case& c : cases) {
        n++;
        std::string id = "r." + std::to_string(n) + ".0";
        start();
        KvJob* j = runningJob(n, 1);
        UiLink<JobStep>* cur = nullptr;
        KvStep* st = static_cast<KvStep*>(j->getFirstJobStep(cur));
        st->machineStatus(*m)->state(Status::NONE);
        st->changeState(c.pending);
        EXPECT_EQ(d->jobQueue->commitJob(*j), 0) << c.what;
        j->rel_ref("test");

        start();
        d->readJobQueue();
        d->waitForBackground();
        EXPECT_EQ(state(id.c_str()), c.after) << c.what;
        EXPECT_NE(std::find(d->reports.begin(), d->reports.end(), c.reported), d->reports.end()) << c.what;
        if (c.after == -1) {
            EXPECT_EQ(records(), std::vector<std::string>{id}) << c.what;
        }
        std::string cmd = "rm -f '" + path + "'";
        (void)!system(cmd.c_str());
    }
}

}  // namespace

namespace {

// A good checkpoint's end is stored with the step: a daemon that restarts
// after it reads back the mark to restart from the checkpoint, the
// checkpoint's times and the product's job id, so the step's next run goes
// on from its checkpoint. A failed checkpoint after the good one keeps the
// mark (the good generation is still there). The reports are handed to
// the daemon as the execution daemon's would be.
TEST_F(ScheddRecovery, AGoodCheckpointOutlivesARestartOfTheDaemon)
{
    auto report = [&](const std::string& id, int event, int rc, int startTime, int endTime) {
        hand_ckpt_report(string(id.c_str()), event, rc, startTime, endTime);
    };
    struct Case {
        const char* what;
        int failedAfter;   // a failed checkpoint follows the good one
    } cases[] = {{"one good checkpoint", 0}, {"a good checkpoint, then a failed one", 1}};
    int n = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        n++;
        start();
        KvJob* j = runningJob(n, 1);
        UiLink<JobStep>* cur = nullptr;
        KvStep* st = static_cast<KvStep*>(j->getFirstJobStep(cur));
        ASSERT_NE(st, nullptr);
        st->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
        st->replikonId = "4711";
        ASSERT_EQ(d->jobQueue->commitJob(*j), 0);
        const std::string id = st->id().chars();
        st->ckptRunning = 1;
        st->ckptOrderType = CkptParms::CKPT_DEFAULT;
        st->ckptReplyPort = -1;
        report(id, CkptUpdateData::STARTED, 0, 2000, 0);
        report(id, CkptUpdateData::ENDED, 0, 2000, 2007);
        if (c.failedAfter) {
            st->ckptRunning = 1;
            st->ckptOrderType = CkptParms::CKPT_DEFAULT;
            report(id, CkptUpdateData::STARTED, 0, 2100, 0);
            report(id, CkptUpdateData::ENDED, -1, 2100, 2103);
        }
        j->rel_ref("test");

        start();
        d->readJobQueue();
        ScheddStep* ss = d->findStep(string(id.c_str()), "test");
        ASSERT_NE(ss, nullptr);
        KvStep* back = ss->step();
        ASSERT_NE(back->stepVars(), nullptr);
        EXPECT_NE(back->stepVars()->flags & StepVars::RESTART_FROM_CKPT, 0);
        EXPECT_EQ(back->ckptGoodTime, 2000);
        EXPECT_EQ(back->ckptFailedTime, c.failedAfter ? 2103 : 0);
        EXPECT_EQ(back->ckptAccumTime, c.failedAfter ? 10 : 7);
        EXPECT_EQ(back->ckptRunning, 0);
        EXPECT_STREQ(back->replikonId.chars(), "4711");
        ss->rel_stepRef("test");
    }
}

}  // namespace

namespace {

// Job "r.<n>" of one restartable step, Idle and without machines,
// referenced for the caller; not yet in the trees.
KvJob* idle_job(int n)
{
    KvJob* j = static_cast<KvJob*>(KvJob::createKvJob());
    j->jobNumber = n;
    j->jobqueue_key = n;
    j->identifier = ("r." + std::to_string(n)).c_str();
    j->jobName = "usage";
    Step* st = KvStep::createKvStep();
    st->number = 0;
    st->setId(string(("r." + std::to_string(n) + ".0").c_str()));
    StepVars* v = StepVars::make();
    v->flags = StepVars::RESTART;
    st->stepVars(v);
    j->addStep(st);
    j->get_ref("test");
    return j;
}

// A machine's usage of a step as an execution daemon sends it: its events
// in order, the step's user seconds.
Status* usage_status(int state, const std::vector<const char*>& events, int utime)
{
    Status* s = new Status();
    s->state(state);
    DispatchUsage* u = DispatchUsage::make();
    u->stepUsage.utime_sec = utime;
    int t = 1700000000;
    for (const char* e : events) u->update_event(1, e, t++);
    s->dispatchUsage(u);
    return s;
}

// Hands the daemon one request from `from` (authenticated as root there):
// the step id, then the element; whether it was answered.
template <class Handler>
int hand_request(const std::string& stepId, Element* e, KwMachine* from, Handler run)
{
    datum in{nullptr, 0};
    {
        KwStream enc(&in, XDR_ENCODE);
        string id(stepId.c_str());
        EXPECT_TRUE(enc.route(id) && enc.route(e) && enc.endofrecord(TRUE));
    }
    const unsigned int sent = in.dsize;
    {
        KwStream dec(&in, XDR_DECODE);
        Identity who;
        who.set(Identity::MUNGE, 0, 0, "root", from->name.chars());
        dec.setIdentity(who);
        run(dec);
    }
    const int answered = static_cast<unsigned int>(in.dsize) > sent;
    free(in.dptr);
    return answered;
}

// "machine:utime:event,event,...|" for each dispatch of the step, in the
// step's machine and dispatch order.
std::string dispatches_of(Step* st)
{
    std::string out;
    UiList<MachineUsage>::cursor_t mc = nullptr;
    for (MachineUsage* mu = st->machineUsageList().next(mc); mu; mu = st->machineUsageList().next(mc)) {
        UiList<DispatchUsage>::cursor_t dc = nullptr;
        for (DispatchUsage* du = mu->dispatches.next(dc); du; du = mu->dispatches.next(dc)) {
            out += std::string(mu->machineName.chars()) + ":" + std::to_string(du->stepUsage.utime_sec) + ":";
            UiList<EventUsage>::cursor_t ec = nullptr;
            int n = 0;
            for (EventUsage* e = du->events.next(ec); e; e = du->events.next(ec))
                out += (n++ ? "," : "") + std::string(e->name.chars());
            out += "|";
        }
    }
    return out;
}

// A step checkpointed on rm2, vacated from it and started again on rm3 by
// the negotiator, the daemon restarted in between: its history record
// holds both dispatches with their events, those of the machine it left
// ("checkpoint_start", "checkpoint_end") as those of the machine it ended
// on, and its usage totals count both, whether the usage came alone (AcctUpdate, 60) or from the root of a
// tree (HierarchicalAcctCmd, 160). Before, a machine's usage lived only in
// its status, which the next start order's machine list replaced, and the
// history record carried none of it.
TEST_F(ScheddRecovery, TheUsageOfEveryDispatchOfAVacatedStepReachesItsHistoryRecord)
{
    KwMachine* m2 = dynamic_cast<KwMachine*>(Machine::get_machine("rm2"));
    KwMachine* m3 = dynamic_cast<KwMachine*>(Machine::get_machine("rm3"));
    ASSERT_NE(m2, nullptr);
    ASSERT_NE(m3, nullptr);
    auto acct = [&](const std::string& id, KwMachine* from, Status* st) {
        st->get_ref("test");
        const int answered =
            hand_request(id, st, from, [&](KwStream& s) { d->acctUpdateCommand(s, from); });
        st->rel_ref("test");
        return answered;
    };
    auto treeAcct = [&](const std::string& id, KwMachine* from, Status* st) {
        AttributedList<KwMachine, Status>* list = new AttributedList<KwMachine, Status>();
        list->get_ref("test");
        AttributedList<KwMachine, Status>::cursor_t c = nullptr;
        list->add(*from, st, c);
        const int answered =
            hand_request(id, list, from, [&](KwStream& s) { d->hierarchicalAcctUpdate(s, from); });
        list->rel_ref("test");
        return answered;
    };
    // The negotiator's start order: its copy of the step, on `on`.
    auto startOn = [&](const std::string& id, KwMachine* on) {
        KvStep* copy = static_cast<KvStep*>(KvStep::createKvStep());
        copy->get_ref("test");
        copy->setId(string(id.c_str()));
        copy->addMachine(*on)->state(Status::PENDING);
        copy->dispatchCount = 1;
        int answer = 0;
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            enc.setRouteFlag(0x32000000u | CMD_JobStart);
            string sid(id.c_str());
            Element* const e = copy;
            EXPECT_TRUE(enc.route(sid) && enc.route(e) && enc.endofrecord(TRUE));
        }
        const int sent = in.dsize;
        {
            KwStream dec(&in, XDR_DECODE);
            d->jobStartCommand(dec);
        }
        if (in.dsize > sent) {
            datum reply{static_cast<char*>(malloc(in.dsize - sent)), in.dsize - sent};
            memcpy(reply.dptr, in.dptr + sent, reply.dsize);
            KwStream back(&reply, XDR_DECODE);
            back.route(answer);
            free(reply.dptr);
        }
        free(in.dptr);
        copy->rel_ref("test");
        return answer;
    };

    struct Case {
        const char* what;
        int tree;   // the usage comes from the root of a tree (160)
    } cases[] = {{"usage alone", 0}, {"usage from the root of a tree", 1}};
    int n = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        n++;
        start();
        const std::string id = "r." + std::to_string(n) + ".0";
        auto send = [&](KwMachine* from, Status* st) { return c.tree ? treeAcct(id, from, st) : acct(id, from, st); };
        {
            // An Idle restartable step, stored; the negotiator starts it on
            // rm2.
            KvJob* j = idle_job(n);
            ASSERT_EQ(d->insertJob(j, 0), 0);
            ASSERT_EQ(d->jobQueue->commitJob(*j), 0);
            j->rel_ref("test");
        }
        ASSERT_EQ(startOn(id, m2), 1);
        EXPECT_EQ(sendStatus(id, Status::RUNNING, m2), 1);
        EXPECT_EQ(state(id.c_str()), Step::RUNNING);
        // Its final usage goes ahead of its final status, as the execution
        // daemon sends them.
        EXPECT_EQ(send(m2, usage_status(Status::VACATED,
                                        {"started", "checkpoint_start", "checkpoint_end", "vacated"}, 4)),
                  1);
        EXPECT_EQ(sendStatus(id, Status::VACATED, m2), 1);
        EXPECT_EQ(state(id.c_str()), Step::IDLE);

        // The daemon starts again; the negotiator starts the step on rm3.
        start();
        d->readJobQueue();
        EXPECT_EQ(state(id.c_str()), Step::IDLE);
        ASSERT_EQ(startOn(id, m3), 1);
        EXPECT_EQ(sendStatus(id, Status::RUNNING, m3), 1);
        // A late usage of the machine the step left finds no status there
        // and changes nothing of what that machine did.
        EXPECT_EQ(send(m2, usage_status(Status::RUNNING, {"started"}, 5)), 1);
        EXPECT_EQ(send(m3, usage_status(Status::RUNNING, {"started", "preempt_start"}, 1)), 1);
        EXPECT_EQ(send(m3, usage_status(Status::COMPLETED,
                                        {"started", "preempt_start", "preempt_end", "completed"}, 9)),
                  1);
        LogCapture log(D_ACCOUNT);
        EXPECT_EQ(sendStatus(id, Status::COMPLETED, m3), 1);
        waitJobsEnded(1);

        const std::string both = "rm2:4:started,checkpoint_start,checkpoint_end,vacated|"
                                 "rm3:9:started,preempt_start,preempt_end,completed|";
        std::vector<std::string> got;
        std::vector<int> totals;
        HistoryRecordReader r;
        ASSERT_EQ(r.open(path.c_str()), 0);
        HistoryRecord rec;
        while (r.next(rec) == 1) {
            Job* hj = kw_history_decode_job(rec);
            ASSERT_NE(hj, nullptr);
            UiLink<JobStep>* cur = nullptr;
            for (Step* s = hj->getFirstJobStep(cur); s; s = hj->getNextJobStep(cur)) {
                got.push_back(dispatches_of(s));
                totals.push_back(s->stepUsageTotal->utime_sec);
            }
            hj->get_ref(nullptr);
            hj->rel_ref(nullptr);
        }
        EXPECT_EQ(got, std::vector<std::string>{both});
        // The step's totals are those of both dispatches, the machine it
        // left included.
        EXPECT_EQ(totals, std::vector<int>{4 + 9});
        // The usage dump that goes with the record names both machines.
        EXPECT_EQ(log.count("Machine rm2"), 1);
        EXPECT_EQ(log.count("Machine rm3"), 1);
        EXPECT_EQ(log.count("Event checkpoint_end -"), 1);
        std::string cmd = "rm -f '" + path + "'";
        (void)!system(cmd.c_str());
    }
    m2->rel_ref("test");
    m3->rel_ref("test");
}

}  // namespace
