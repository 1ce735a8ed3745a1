// The job queue daemon's trees, step counts and job record form, on an
// in-process daemon object with a private spool.
#include <gtest/gtest.h>

#include <cstdarg>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <string>

#include "daemon/kv_daemon.h"
#include "kwapi/mail/mailer.h"
#include "file_text.h"
#include "free_port.h"
#include "log_capture.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "kwapi/config/fair_share.h"
#include "kwapi/config/config_store.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/spool/spool_file.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "step/kv_step.h"
#include "step/schedd_job_start_order.h"
#include "step/schedd_step.h"
#include "foundation/wire/identity.h"
#include "records/job/credential.h"
#include "records/job/perf_data.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class KvDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-kvd");
        d = new KvDaemon(1);
        d->setSpoolDirectory(dir.c_str());
        ASSERT_EQ(d->createJobQueue(), nullptr);
    }
    void TearDown() override
    {
        delete d;
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // The daemon stopped and started again on the same spool, its job
    // queue read back.
    void restart()
    {
        delete d;
        d = new KvDaemon(1);
        d->setSpoolDirectory(dir.c_str());
        ASSERT_EQ(d->createJobQueue(), nullptr);
        d->readJobQueue();
    }
    // A job "h.<n>" with one step per entry of states (hold flags in the
    // high bits of the entry).
    KvJob* makeJob(int n, std::initializer_list<std::pair<int, unsigned>> steps)
    {
        KvJob* j = static_cast<KvJob*>(KvJob::createKvJob());
        j->jobNumber = n;
        j->jobqueue_key = n;
        j->identifier = ("h." + std::to_string(n)).c_str();
        int i = 0;
        for (auto& s : steps) {
            Step* st = KvStep::createKvStep();
            st->number = i;
            st->setId(string((std::string(j->identifier.chars()) + "." + std::to_string(i++)).c_str()));
            st->changeState(s.first);
            st->flags(s.second);
            j->addStep(st);
        }
        j->get_ref("test");
        return j;
    }
    // The job's first step given machine m0, the job filed; the daemon's
    // step of it, referenced (null when the job was refused).
    ScheddStep* fileOnMachine(KvJob* job, Step*& st, KwMachine*& m)
    {
        UiLink<JobStep>* cur = nullptr;
        st = job->getFirstJobStep(cur);
        m = dynamic_cast<KwMachine*>(Machine::get_machine("m0"));
        st->addMachine(*m);
        if (d->insertJob(job, 0) != 0) return nullptr;
        return d->findStep(st->id(), "test");
    }
    // The job's first step given the machines, the job filed and the step
    // made Pending; the daemon's step of it, referenced.
    ScheddStep* pendingOn(KvJob* job, std::initializer_list<const char*> names, Step*& st,
                          std::vector<KwMachine*>& ms)
    {
        UiLink<JobStep>* cur = nullptr;
        st = job->getFirstJobStep(cur);
        for (const char* name : names) {
            ms.push_back(dynamic_cast<KwMachine*>(Machine::get_machine(name)));
            st->addMachine(*ms.back());
        }
        if (d->jobQueue->commitJob(*job) != 0 || d->insertJob(job, 0) != 0) return nullptr;
        ScheddStep* ss = d->findStep(st->id(), "test");
        ss->Lock("test");
        int pending = d->markStepPending(ss);
        ss->UnLock("test");
        if (pending == 1) return ss;
        ss->rel_stepRef("test");
        return nullptr;
    }
    std::string dir;
    KvDaemon* d = nullptr;
};

// A mailer that keeps the text it is given.
class TextMailer : public Mailer {
public:
    void initialize(const string&, const string&, const string&) override {}
    void append_line(const char* fmt, ...) override __attribute__((format(printf, 2, 3)))
    {
        char buf[4096];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
    }
    int send() override { return 0; }
    std::string text;
};

// The bodies of the mails of a rejection limit and of a completion that
// cannot be restarted: what the owner is told, in order.
TEST_F(KvDaemonTest, MailBodiesOfTheRejectionLimitAndOfANonRestartableCompletion)
{
    enum Kind { REJECTS, NONRESTARTABLE };
    struct {
        Kind kind;
        int state, holdType, onMachine;
        std::vector<std::string> lines;   // in this order
    } cases[] = {
        {REJECTS, Step::REMOVED, 0, 1,
         {"has been canceled because it has been rejected 3 time(s).\n", "\nThe reason for the rejection is:\n\tfirst",
          "\tsecond", "The job step was canceled at: ", "Please resubmit the job.\n",
          "Or contact your System Administrator.\n"}},
        {REJECTS, Step::REJECTED, 1, 1,
         {"has been put on system hold because it has been rejected 3 time(s).\n",
          "\nThe job step was put on system hold at: ", "Use kwhold to release the job.\n",
          "Or contact your System Administrator.\n"}},
        {REJECTS, Step::REJECTED, 0, 0,
         {"has been put on user hold because it has been rejected 3 time(s).\n",
          "\nThe job step was put on user hold at: ", "Use kwhold to release the job.\n"}},
        // Without a machine the text follows the header; with one, it is
        // that machine's message.
        {NONRESTARTABLE, Step::REMOVED, 0, 0,
         {"\nInteractive Vorlane Job Step: ", "\tNon restartable completion state.\n",
          "This job step was rejected by Starter 3 time(s).\n"}},
        {NONRESTARTABLE, Step::REMOVED, 0, 1,
         {"\tState for machine: m0\n\tNon restartable completion state.\n",
          "This job step was rejected by Starter 3 time(s).\n"}},
    };
    int n = 300;
    for (auto& c : cases) {
        SCOPED_TRACE(n);
        KvJob* job = makeJob(++n, {{Step::IDLE, 0}});
        Step* st = nullptr;
        KwMachine* m = nullptr;
        ScheddStep* ss = nullptr;
        if (c.onMachine) {
            ss = fileOnMachine(job, st, m);
            ASSERT_NE(ss, nullptr);
            if (c.kind == REJECTS) {
                st->machineStatus(*m)->setMessage(string("first"), 2);
                st->machineStatus(*m)->setMessage(string("second"), 2);
                ss->rejectMachineIndex = 0;
            }
        } else {
            UiLink<JobStep>* cur = nullptr;
            st = job->getFirstJobStep(cur);
            ASSERT_EQ(d->insertJob(job, 0), 0);
            ss = d->findStep(st->id(), "test");
            ASSERT_NE(ss, nullptr);
        }
        ss->rejectCount = 3;
        d->rejectHoldType = c.holdType;
        TextMailer mail;
        if (c.kind == REJECTS) d->mailJobMaxRejects(ss, mail, c.state);
        else d->mailCompleteNonrestartable(ss, mail);
        size_t at = 0;
        for (const std::string& want : c.lines) {
            size_t found = mail.text.find(want, at);
            EXPECT_NE(found, std::string::npos) << want << " in\n" << mail.text;
            if (found != std::string::npos) at = found + want.size();
        }
        ss->rel_stepRef("test");
        d->deleteJob(job);
        job->rel_ref("test");
    }
}

// Who is mailed at all: only an ended step (Completed, Rejected, Removed,
// Vacated, Not Run) of a job that is not interactive, not an NQS step and
// not one the remove command took before it ran; the start and every other
// state mail nobody.
TEST_F(KvDaemonTest, OnlyAnEndedStepOfABatchJobIsMailed)
{
    struct {
        const char* what;
        int jobType, mode, removedIdle, state, mailed;
    } cases[] = {
        {"completed", Job::BATCH, Step::SERIAL, 0, Step::COMPLETED, 1},
        {"rejected", Job::BATCH, Step::SERIAL, 0, Step::REJECTED, 1},
        {"removed", Job::BATCH, Step::PARALLEL, 0, Step::REMOVED, 1},
        {"vacated", Job::BATCH, Step::SERIAL, 0, Step::VACATED, 1},
        {"not run", Job::BATCH, Step::SERIAL, 0, Step::NOT_RUN, 1},
        {"running", Job::BATCH, Step::SERIAL, 0, Step::RUNNING, 0},
        {"idle", Job::BATCH, Step::SERIAL, 0, Step::IDLE, 0},
        {"interactive", Job::INTERACTIVE, Step::SERIAL, 0, Step::COMPLETED, 0},
        {"nqs", Job::BATCH, Step::NQS, 0, Step::COMPLETED, 0},
        {"removed before it ran", Job::BATCH, Step::SERIAL, 1, Step::REMOVED, 0},
    };
    int n = 400;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvJob* job = makeJob(++n, {{Step::IDLE, 0}});
        job->jobType = c.jobType;
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        st->mode = c.mode;
        StepVars* v = StepVars::make();
        v->notification = 3;   // never: the decision is logged, nothing is sent
        st->stepVars(v);
        ASSERT_EQ(d->insertJob(job, 0), 0);
        ScheddStep* ss = d->findStep(st->id(), "test");
        ASSERT_NE(ss, nullptr);
        if (c.removedIdle) ss->setFlag(ScheddStep::REMOVE_COMMAND);
        LogCapture log(D_FULLDEBUG);
        d->notifyUser(ss, KvDaemon::MAIL_JOB_COMPLETION, c.state);
        EXPECT_EQ(log.count("sendMail : Step " + std::string(st->id().chars()) + " with MailId 1"), c.mailed);
        ss->rel_stepRef("test");
        d->deleteJob(job);
        job->rel_ref("test");
    }
}

// The negotiator's preempt and resume orders: six states refuse either;
// a taken order moves the step to its pending state, a preempt records
// the preempting step and the time, a resume empties the step's preempting
// step and keeps the time.
TEST_F(KvDaemonTest, PreemptAndResumeOrdersOnEachKindOfState)
{
    const int P = CMD_PreemptJob, R = CMD_JobResume;
    struct {
        int state, command, taken, after;
    } cases[] = {
        {Step::IDLE, P, 0, Step::IDLE},
        {Step::COMPLETE_PENDING, R, 0, Step::COMPLETE_PENDING},
        {Step::REMOVE_PENDING, P, 0, Step::REMOVE_PENDING},
        {Step::VACATE_PENDING, R, 0, Step::VACATE_PENDING},
        {Step::COMPLETED, P, 0, Step::COMPLETED},
        {Step::REMOVED, R, 0, Step::REMOVED},
        {Step::RUNNING, P, 1, Step::PREEMPT_PENDING},
        {Step::PREEMPTED, P, 1, Step::PREEMPT_PENDING},   // taken again
        {Step::RUNNING, R, 1, Step::RESUME_PENDING},
        {Step::PREEMPTED, R, 1, Step::RESUME_PENDING},
    };
    int n = 400;
    for (auto& c : cases) {
        SCOPED_TRACE(n);
        KvJob* job = makeJob(++n, {{c.state, 0}});
        ASSERT_EQ(d->insertJob(job, 0), 0);
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        ScheddStep* ss = d->findStep(st->id(), "test");
        ASSERT_NE(ss, nullptr);
        st->preemptingStep = "h.1.0";
        st->preemptTime = 5;
        EXPECT_EQ(d->preemptOrResumeStep(ss, c.command, string("h.9.0")), c.taken);
        EXPECT_EQ(st->state(), c.after);
        if (c.taken && c.command == P) {
            EXPECT_STREQ(st->preemptingStep.chars(), "h.9.0");
            EXPECT_GT(st->preemptTime, 5);
        } else if (c.taken) {
            EXPECT_STREQ(st->preemptingStep.chars(), "");
            EXPECT_EQ(st->preemptTime, 5);
        } else {
            EXPECT_STREQ(st->preemptingStep.chars(), "h.1.0");
        }
        ss->rel_stepRef("test");
        d->deleteJob(job);
        job->rel_ref("test");
    }
}

TEST_F(KvDaemonTest, CountsFollowStatesAndHoldsWhenFiledAndRemoved)
{
    KvJob* a = makeJob(1, {{Step::IDLE, 0}, {Step::IDLE, Step::USER_HOLD}, {Step::RUNNING, 0}});
    KvJob* b = makeJob(2, {{Step::REMOVE_PENDING, 0}, {Step::HOLD, Step::SYSTEM_HOLD}, {Step::COMPLETED, 0}});
    ASSERT_EQ(d->insertJob(a, 0), 0);
    ASSERT_EQ(d->insertJob(b, 0), 0);
    KvDaemon::StepCounts c = d->stepCounts();
    EXPECT_EQ(c.idle, 2);
    EXPECT_EQ(c.running, 1);
    EXPECT_EQ(c.removePending, 1);
    EXPECT_EQ(c.completed, 1);
    EXPECT_EQ(c.held, 1);   // the Idle step on user hold; not the one in state Hold
    EXPECT_EQ(d->stepCount(), 6);
    // A requeue files every step again under its state: the same counts.
    d->requeueAllSteps();
    c = d->stepCounts();
    EXPECT_EQ(c.idle + c.running + c.removePending + c.completed, 5);
    EXPECT_EQ(c.held, 1);
    // The counts change under count_lock held alone; a reader takes a share
    // of it.
    {
        LogCapture log(D_LOCKING);
        d->requeueAllSteps();
        d->stepCounts("KvDaemon::scheddIsIdle");
        EXPECT_GE(log.count("KvDaemon::setStepCounts: Got count_lock, value = "), 1);
        EXPECT_EQ(log.count("KvDaemon::setStepCounts: Got share of count_lock"), 0);
        EXPECT_EQ(log.count("KvDaemon::scheddIsIdle: Attempting to get share of count_lock, value = "), 1);
        EXPECT_EQ(log.count("KvDaemon::scheddIsIdle: Got share of count_lock, value = "), 1);
        EXPECT_EQ(log.count("KvDaemon::scheddIsIdle: Releasing count_lock, value = "), 1);
    }
    d->deleteJob(a);
    d->deleteJob(b);
    c = d->stepCounts();
    EXPECT_EQ(c.idle + c.running + c.removePending + c.completed + c.held, 0);
    EXPECT_EQ(d->jobCount(), 0);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(KvDaemonTest, DuplicatesAreRefusedWithoutTouchingWhatIsThere)
{
    KvJob* a = makeJob(5, {{Step::IDLE, 0}});
    KvJob* again = makeJob(5, {{Step::IDLE, 0}, {Step::IDLE, 0}});
    ASSERT_EQ(d->insertJob(a, 0), 0);
    EXPECT_EQ(d->insertJob(again, 0), 1);
    EXPECT_EQ(d->jobCount(), 1);
    EXPECT_EQ(d->stepCount(), 1);

    // A job whose two steps share an id is refused whole, and the daemon
    // goes on.
    KvJob* twin = makeJob(6, {{Step::IDLE, 0}, {Step::IDLE, 0}});
    UiLink<JobStep>* cur = nullptr;
    Step* first = twin->getFirstJobStep(cur);
    Step* second = twin->getNextJobStep(cur);
    second->setId(first->id());
    EXPECT_EQ(d->insertJob(twin, 0), 1);
    EXPECT_EQ(d->jobCount(), 1);
    EXPECT_EQ(d->stepCount(), 1);
    EXPECT_EQ(d->stepCounts().idle, 1);

    // A read-back step carries the start-up mark until the requeue.
    KvJob* back = makeJob(7, {{Step::IDLE, 0}});
    ASSERT_EQ(d->insertJob(back, 1), 0);
    ScheddStep* s = d->findStep(string("h.7.0"), "test");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->flags() & ScheddStep::READ_BACK);
    d->requeueAllSteps();
    EXPECT_FALSE(s->flags() & ScheddStep::READ_BACK);
    s->rel_stepRef("test");
    ScheddStep* fresh = d->findStep(string("h.5.0"), "test");
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->flags() & ScheddStep::READ_BACK);
    fresh->rel_stepRef("test");

    // fetchJob hands out a referenced job, even when the tree drops it.
    Job* j = d->fetchJob(string("h.5"));
    ASSERT_EQ(j, a);
    d->deleteJob(a);
    EXPECT_EQ(j->id(), string("h.5"));
    j->rel_ref("test");
    EXPECT_EQ(d->fetchJob(string("h.404")), nullptr);
    for (KvJob* x : {a, again, twin, back}) x->rel_ref("test");
}

TEST_F(KvDaemonTest, JobQueueKeysInUseAreNotGivenBack)
{
    int n = d->createCluster();
    ASSERT_GT(n, 0);
    KvJob* a = makeJob(n, {{Step::IDLE, 0}});
    ASSERT_EQ(d->insertJob(a, 0), 0);
    EXPECT_EQ(d->clearJobQueueKey(n), -1);
    EXPECT_EQ(d->clearJobQueueKey(0), -1);
    int m = d->createCluster();
    EXPECT_EQ(d->clearJobQueueKey(m), 0);
    EXPECT_GT(d->createCluster(), m);   // numbers are never reused
    d->deleteJob(a);
    a->rel_ref("test");
}

// The two fields of the daemon's job travel into the job queue file only.
TEST(KvJobForm, ClusterFileFlagsAndMoveSpoolCountTravelOnlyToTheJobQueue)
{
    Job::_allocFcn = &KvJob::createKvJob;   // as the daemon object installs it
    KvJob* j = static_cast<KvJob*>(KvJob::createKvJob());
    j->get_ref("test");
    Element* e = j->fetch(KWS_JOB_CLUSTER_FILE_FLAGS);
    long long v = -1;
    ASSERT_TRUE(e && e->to_int64(v));
    EXPECT_EQ(v, 0);
    e->deallocate();
    j->insert(KWS_JOB_MOVESPOOL_STEP_COUNT, Element::allocate_int(5));
    e = j->fetch(KWS_JOB_MOVESPOOL_STEP_COUNT);
    int n = 0;
    ASSERT_TRUE(e && e->to_int(n));
    EXPECT_EQ(n, 5);
    e->deallocate();
    j->clusterFileFlags = KvJobStructure::ARRIVING | 3;
    j->identifier = "h.9";

    struct {
        unsigned int route;
        long long flags;
        int count;
    } cases[] = {{JobQueue::SPOOL_ROUTE, KvJobStructure::ARRIVING | 3, 5}, {0x23000019, 0, 0}};
    for (auto& c : cases) {
        datum d{nullptr, 0};
        {
            KwStream enc(&d, XDR_ENCODE);
            enc.setRouteFlag(c.route);
            Element* out = j;
            ASSERT_TRUE(enc.route(static_cast<Element* const&>(out)));
        }
        KwStream dec(&d, XDR_DECODE);
        dec.setRouteFlag(c.route);
        Element* in = nullptr;
        ASSERT_TRUE(Element::route_decode(dec, in));
        KvJob* back = dynamic_cast<KvJob*>(in);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->clusterFileFlags, c.flags) << std::hex << c.route;
        EXPECT_EQ(back->movespool_step_count, c.count);
        EXPECT_EQ(back->id(), string("h.9"));
        back->get_ref("test");
        back->rel_ref("test");
        free(d.dptr);
    }
    j->rel_ref("test");
}

}  // namespace

namespace {

TEST(ScheddCommandTable, SixtyEightCodesUnderTheirNames)
{
    KvDaemon d(1);
    d.initCommandTable();
    int before = d.commandTable()->count();
    char prog[] = "Vorax_schedd";
    char* argv[] = {prog, nullptr};
    d.initialize(1, argv);
    EXPECT_EQ(d.commandTable()->count() - before, 68);
    struct {
        int code;
        const char* name;
    } some[] = {{25, "SendAllJobs"},     {181, "RemoteSendAllJobs"},   {34, "JobArrived"},
                {3, "JobStart"},         {110, "ScaleAcrossDispatch"}, {30, "GetJobid"},
                {59, "SendExecutable"},  {81, "SendCredentials"},      {63, "JobStatus"},
                {118, "EnableNegotiatorQueue"}, {182, "RemoteEnableNegotiatorQueue"},
                {152, "ClearJobQueueKeyCmd"}, {93, "CkptUpdate"},     {94, "CkptOrder"},
                {137, "RemoteJobCmd"},   {135, "RemoteCmd"},           {116, "RefetchJobsTx"},
                {102, "HierarchicalFailureCmd"}, {187, "ClusterFailure"}, {104, "RemoteCMContact"}};
    for (auto& c : some) {
        const CommandTableEntry* e = d.commandTable()->lookup(c.code);
        ASSERT_NE(e, nullptr) << c.code;
        EXPECT_STREQ(e->name.chars(), c.name);
        EXPECT_NE(e->run, nullptr);
    }
    // Codes of other daemons stay unregistered.
    for (int code : {7, 19, 22, 24}) EXPECT_EQ(d.commandTable()->lookup(code), nullptr) << code;
}

// The stream and status ports serve the one table: every code in it, the
// layer's own included, says who may send it.
TEST(ScheddCommandTable, EveryCodeSaysWhoMaySendIt)
{
    KvDaemon d(1);
    d.initCommandTable();
    char prog[] = "Vorax_schedd";
    char* argv[] = {prog, nullptr};
    d.initialize(1, argv);
    const CommandTable* t = d.commandTable();
    ASSERT_NE(t, nullptr);
    for (int code : t->codes()) {
        const CommandTableEntry* e = t->lookup(code);
        ASSERT_NE(e, nullptr) << code;
        EXPECT_NE(e->privilege, CommandPrivilege::UNCLASSIFIED)
            << "code " << code << " (" << e->name.chars() << ") has no class";
    }
    // The negotiator's orders and requests, the step's machines' requests
    // and reports, the master's orders; and what any user may ask.
    struct {
        int code;
        const CommandPrivilege& who;
    } rows[] = {
        {CMD_SendAllJobs, CommandPrivilege::DAEMON_ONLY_FROM_CM},
        {CMD_EnableNegotiatorQueue, CommandPrivilege::DAEMON_ONLY_FROM_CM},
        {CMD_JobRemove, CommandPrivilege::DAEMON_ONLY_FROM_CM},
        {CMD_JobStart, CommandPrivilege::DAEMON_ONLY_FROM_CM},
        {CMD_PreemptJob, CommandPrivilege::DAEMON_ONLY_FROM_CM},
        {CMD_JobResume, CommandPrivilege::DAEMON_ONLY_FROM_CM},
        // A starter's port, end of run, fetch of its step, program and
        // credentials, and the step's reports (status, usage, checkpoint)
        // and undelivered machines,
        // come from a daemon of the cluster or of a machine another cluster
        // gave a scale-across step; the handler then checks the machine is
        // the step's.
        {CMD_JobStatus, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_AcctUpdate, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_CkptUpdate, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_SendExecutable, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_SendCredentials, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_HierarchicalFailureCmd, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_MpichReadyCmd, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_MpichTerminateStepCmd, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_SendJobStep, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_HierarchicalStatusCmd, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_HierarchicalAcctCmd, CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE},
        {CMD_ControlAccounting, CommandPrivilege::DAEMON_ONLY_LOCAL},
        // A move and the removal of another cluster's duplicate are the
        // central manager's orders; a moved job's removal comes from a job
        // queue daemon of this cluster that heard the target's answer.
        {CMD_MoveJob, CommandPrivilege::DAEMON_ONLY_FROM_CM},
        {CMD_RemoveDuplicateRemoteJobCmd, CommandPrivilege::DAEMON_ONLY_FROM_CM},
        {CMD_RemoveMovedJobCmd, CommandPrivilege::DAEMON_ONLY_FROM_SCHEDD},
        // The maps of a cluster come from a central manager of any cluster:
        // the handler judges the sending machine.
        {CMD_SendJobMapCmd, CommandPrivilege::DAEMON_ONLY_ANY_HOST},
        // A central manager's first contact is a daemon's of another
        // cluster, also over the TLS listener; the handler takes only the
        // named cluster's central manager.
        {CMD_RemoteCMContact, CommandPrivilege::DAEMON_ONLY_FROM_REMOTE_CLUSTER},
        {CMD_GetJobid, CommandPrivilege::USER_REQUEST},
        {CMD_JobArrived, CommandPrivilege::USER_REQUEST},
        {CMD_ClearJobQueueKeyCmd, CommandPrivilege::USER_REQUEST},
        {CMD_CompleteJob, CommandPrivilege::USER_REQUEST},
        {CMD_QueryJobs, CommandPrivilege::QUERY},
    };
    for (const auto& r : rows) {
        const CommandTableEntry* e = t->lookup(r.code);
        ASSERT_NE(e, nullptr) << r.code;
        EXPECT_EQ(e->privilege, r.who) << "code " << r.code << " (" << e->name.chars() << ") is "
                                        << e->privilege.name() << ", not " << r.who.name();
    }
}

}  // namespace

namespace {

TEST(ScheddMail, NotificationSettingDecides)
{
    enum { ALWAYS = 0, ERROR = 1, START = 2, NEVER = 3, COMPLETE = 4, REF = 5 };
    const int C = Step::COMPLETED, R = Step::REMOVED, N = Step::NOT_RUN;
    const int done = KvDaemon::MAIL_JOB_COMPLETION, lost = KvDaemon::MAIL_COMPLETE_NONRESTARTABLE;
    struct {
        int setting, id, state, code, error, mailed;
    } cases[] = {
        {ALWAYS, done, R, 0, 0, 1},
        {ERROR, done, C, 3 << 8, 0, 0},   // exit code 3, no signal
        {ERROR, done, C, 9, 0, 1},        // ended by signal 9
        {ERROR, done, N, 0, 0, 1},
        {ERROR, done, R, 0, 1, 1},        // a machine message of level 2
        {ERROR, lost, R, 0, 0, 1},
        {COMPLETE, done, C, 0, 0, 1},
        {COMPLETE, done, R, 0, 0, 0},
        {COMPLETE, done, R, 0, 1, 1},
        {START, done, C, 0, 1, 0},
        {NEVER, lost, C, 9, 1, 0},
        {REF, done, C, 0, 0, 0},
        {42, done, C, 0, 0, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(KvDaemon::mailWanted(c.setting, c.id, c.state, c.code, c.error), c.mailed)
            << c.setting << " " << c.id << " " << c.state << " " << c.code << " " << c.error;
}

TEST(ScheddMail, DurationLines)
{
    struct {
        int seconds;
        const char* text;
    } cases[] = {
        {86400 + 3600 + 60 + 1, "Real Time:   1 01:01:01\n"},
        {0, "Real Time:   0 00:00:00\n"},
        {-1, "Real Time:   0 00:00:-1\n"},
    };
    for (auto& c : cases) {
        std::string line = KvDaemon::mailFormatTime("Real Time:", c.seconds).chars();
        EXPECT_EQ(line.size(), 25u + strlen(c.text) - strlen("Real Time:")) << line;
        EXPECT_EQ(line.substr(line.size() - strlen(c.text)), c.text) << line;
    }
}

// The Globus log's class of every step state, and of codes outside the
// table.
TEST(ScheddGlobusLog, StateClasses)
{
    const int classes[] = {1, 1, 2, 2, 2, 1, 4, 1, 8, 1, 4, 1, 4, 4, 4, 4, 4, 1, 1, 1, 16, 2, 16};
    for (int state = 0; state <= 22; state++) EXPECT_EQ(KvDaemon::globusStateClass(state), classes[state]) << state;
    for (int state : {-1, 23, 1000}) EXPECT_EQ(KvDaemon::globusStateClass(state), 4) << state;
}

TEST(ScheddMail, AddressesThatCouldBeReadAsOptionsOrSeveralAreRefused)
{
    for (const char* ok : {"alice", "alice@example.org", "a.b-c@x"})
        EXPECT_EQ(KvDaemon::acceptableAddress(string(ok)), 1) << ok;
    for (const char* bad : {"-f", "alice bob", "alice\nbcc", "a\tb", "-"})
        EXPECT_EQ(KvDaemon::acceptableAddress(string(bad)), 0) << bad;
}

}  // namespace

namespace {

// A step's state after the statuses its machines report, in order.
TEST_F(KvDaemonTest, StepStateFollowsTheMachineStatuses)
{
    struct Report {
        int machine;
        int status;
        int stepState;   // expected after the report
    };
    struct {
        int machines;
        std::vector<Report> reports;
        int jobEnds;
    } cases[] = {
        {1, {{0, Status::STARTING, Step::STARTING}, {0, Status::RUNNING, Step::RUNNING},
             {0, Status::COMPLETED, Step::COMPLETED}}, 1},
        // The first report may already say running.
        {1, {{0, Status::RUNNING, Step::RUNNING}, {0, Status::RUNNING, Step::RUNNING}}, 0},
        // Two machines: one completed machine does not end the step.
        {2, {{0, Status::RUNNING, Step::RUNNING}, {1, Status::STARTING, Step::RUNNING},
             {1, Status::COMPLETED, Step::RUNNING}, {0, Status::COMPLETED, Step::COMPLETED}}, 1},
    };
    int n = 100;
    for (auto& c : cases) {
        KvJob* job = makeJob(++n, {{Step::IDLE, 0}});
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        std::vector<KwMachine*> ms;
        for (int i = 0; i < c.machines; i++) {
            Machine* m = Machine::get_machine(("m" + std::to_string(i)).c_str());
            ms.push_back(dynamic_cast<KwMachine*>(m));
            st->addMachine(*ms.back());
        }
        ASSERT_EQ(d->insertJob(job, 0), 0);
        ScheddStep* ss = d->findStep(st->id(), "test");
        ASSERT_NE(ss, nullptr);
        ss->Lock("test");
        ASSERT_EQ(d->markStepPending(ss), 1);
        EXPECT_EQ(st->state(), Step::PENDING);
        EXPECT_EQ(d->stepCounts().pending, 1);
        int ended = d->jobsEnded.load();
        for (const Report& r : c.reports) {
            st->machineStatus(*ms[static_cast<size_t>(r.machine)])->state(r.status);
            d->updateJobStatus(ss, r.status, r.machine);
            EXPECT_EQ(st->state(), r.stepState) << n << " " << r.machine << " " << r.status;
        }
        ss->UnLock("test");
        ss->rel_stepRef("test");
        if (c.jobEnds) {
            // The job leaves the trees once, after its step.
            for (int i = 0; i < 500 && d->jobsEnded.load() == ended; i++) usleep(10000);
            EXPECT_EQ(d->jobsEnded.load(), ended + 1);
            EXPECT_EQ(d->findJob(job->id()), nullptr);
        } else {
            EXPECT_EQ(d->stepCounts().running, 1);
            d->deleteJob(job);
        }
        EXPECT_EQ(d->stepCounts().running + d->stepCounts().pending, 0);
        for (KwMachine* m : ms) m->rel_ref("test");
        job->rel_ref("test");
    }
}

}  // namespace

namespace {

// The ends of a running step on one machine, by the status its machine
// reports and the step's settings: the state it is left in, the status
// kept for the machine, and whether its job left the trees.
TEST_F(KvDaemonTest, RunningStepEndsAsItsMachineSays)
{
    enum { BATCH = 0, INTERACTIVE = 1 };
    struct {
        const char* what;
        int kind;
        int restart;
        unsigned holdFlags;
        int report;
        int state;
        int machineStatus;
        int jobEnds;
    } cases[] = {
        {"vacated", BATCH, 1, 0, Status::VACATED, Step::IDLE, Status::NONE, 0},
        {"failed machine", BATCH, 1, 0, Status::TERMINATED_VACATE, Step::IDLE, Status::NONE, 0},
        {"rejected", BATCH, 1, 0, Status::REJECTED, Step::IDLE, Status::NONE, 0},
        {"removed", BATCH, 1, 0, Status::REMOVED, Step::REMOVED, Status::REMOVED, 1},
        {"removed by the system", BATCH, 1, 0, Status::TERMINATED_REMOVE, Step::REMOVED, Status::REMOVED, 1},
        // It ran once and may not run again: a vacate ends it.
        {"vacated, not restartable", BATCH, 0, 0, Status::VACATED, Step::REMOVED, Status::REMOVED, 1},
        {"vacated on user hold", BATCH, 1, Step::USER_HOLD, Status::VACATED, Step::IDLE, Status::NONE, 0},
        // An interactive step is never put back to Idle.
        {"interactive vacated", INTERACTIVE, 1, 0, Status::VACATED, Step::REMOVED, Status::REMOVED, 1},
        {"interactive rejected", INTERACTIVE, 1, 0, Status::REJECTED, Step::REMOVED, Status::REMOVED, 1},
    };
    int n = 200;
    for (auto& c : cases) {
        KvJob* job = makeJob(++n, {{Step::IDLE, 0}});
        job->jobType = c.kind == INTERACTIVE ? Job::INTERACTIVE : Job::BATCH;
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        StepVars* v = StepVars::make();
        v->flags = c.restart ? static_cast<unsigned int>(StepVars::RESTART) : 0u;
        st->stepVars(v);
        KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("m0"));
        st->addMachine(*m);
        ASSERT_EQ(d->insertJob(job, 0), 0);
        ScheddStep* ss = d->findStep(st->id(), "test");
        ASSERT_NE(ss, nullptr);
        int ended = d->jobsEnded.load();
        int vacated = d->vacatedReportsCount, rejected = d->rejectedReportsCount;
        ss->Lock("test");
        ASSERT_EQ(d->markStepPending(ss), 1);
        // Starting, then running (an interactive step runs once all its
        // machines are starting).
        for (int report : {Status::STARTING, Status::RUNNING}) {
            st->machineStatus(*m)->state(report);
            d->updateJobStatus(ss, report, 0);
        }
        ASSERT_EQ(st->state(), Step::RUNNING) << c.what;
        st->flags(st->flags() | c.holdFlags);
        st->machineStatus(*m)->state(c.report);
        LogCapture log(D_ALWAYS);
        d->updateJobStatus(ss, c.report, 0);
        EXPECT_EQ(st->state(), c.state) << c.what;
        EXPECT_EQ(st->machineStatus(*m)->state(), c.machineStatus) << c.what;
        if (c.state == Step::IDLE) {
            // Back to Idle the negotiator hears why, once; the dispatch is
            // gone and a vacate of a held step says so.
            EXPECT_EQ(d->vacatedReportsCount - vacated + d->rejectedReportsCount - rejected, 1) << c.what;
            EXPECT_EQ(d->rejectedReportsCount - rejected, c.report == Status::REJECTED ? 1 : 0) << c.what;
            EXPECT_EQ(st->dispatchTime, 0) << c.what;
            EXPECT_EQ(ss->step()->vacateHoldMark, c.holdFlags ? 1 : 0) << c.what;
            EXPECT_EQ(log.count(std::string("Vacate and Hold step ") + st->id().chars() + "\n"), c.holdFlags ? 1 : 0)
                << c.what;
            EXPECT_EQ(d->stepCounts().idle, 1) << c.what;
        }
        if (c.report == Status::TERMINATED_REMOVE) {
            string text;
            EXPECT_NE(std::string(st->getMessages(text).chars()).find("Vorlane"), std::string::npos);
        }
        ss->UnLock("test");
        d->waitForBackground();
        ss->rel_stepRef("test");
        if (c.jobEnds) {
            for (int i = 0; i < 500 && d->jobsEnded.load() == ended; i++) usleep(10000);
            EXPECT_EQ(d->jobsEnded.load(), ended + 1) << c.what;
        } else {
            EXPECT_EQ(d->jobsEnded.load(), ended) << c.what;
            d->deleteJob(job);
        }
        m->rel_ref("test");
        job->rel_ref("test");
    }
}

// Rejections counted against the limit: the action cancels, or holds and
// starts counting again, each logged; with no limit (negative) a step
// rejected twice just goes back to Idle. The daemon's own rejections of a
// step it cannot start count the same way.
TEST_F(KvDaemonTest, RejectionLimitCancelsOrHolds)
{
    struct {
        int max, action;
        int state;
        const char* logged;
        bool own = false;
    } cases[] = {
        {2, 0, Step::REMOVED, "REJECT_STEP: Step %s canceled because it has been rejected 2 times.\n"},
        {2, 1, Step::IDLE, "REJECT_STEP: Step %s put on hold because it has been rejected 2 times.\n"},
        {-1, 0, Step::IDLE, nullptr},
        {2, 0, Step::REMOVED, "REJECT_STEP: Step %s canceled because it has been rejected 2 times.\n", true},
        {2, 1, Step::IDLE, "REJECT_STEP: Step %s put on hold because it has been rejected 2 times.\n", true},
        {-1, 0, Step::IDLE, nullptr, true},
    };
    int n = 300;
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max) + " " + std::to_string(c.action) + (c.own ? " own" : ""));
        d->maxRejects = c.max;
        d->rejectAction = c.action;
        d->rejectHoldType = 0;
        KvJob* job = makeJob(n++, {{Step::IDLE, 0}});
        Step* st = nullptr;
        KwMachine* m = nullptr;
        ScheddStep* ss = fileOnMachine(job, st, m);
        ASSERT_NE(ss, nullptr);
        LogCapture log(D_ALWAYS);
        ss->Lock("test");
        for (int round = 1; round <= 2; round++) {
            ASSERT_EQ(d->markStepPending(ss), 1) << round;
            if (c.own) {
                // The start never reached the machine.
                st->machineStatus(*m)->state(Status::NONE);
                d->scheddRejectStep(ss);
                continue;
            }
            st->machineStatus(*m)->state(Status::REJECTED);
            d->updateJobStatus(ss, Status::REJECTED, 0);
        }
        EXPECT_EQ(st->state(), c.state);
        if (c.logged) {
            string line;
            line.sprintf(c.logged, st->id().chars());
            EXPECT_EQ(log.count(line.chars()), 1);
        } else {
            EXPECT_EQ(log.count("because it has been rejected"), 0);
        }
        const bool held = c.max >= 0 && c.action != 0;
        EXPECT_EQ((st->flags() & Step::USER_HOLD) != 0, held);
        if (c.state == Step::IDLE) {
            EXPECT_EQ(ss->rejectCount, held ? 0 : 2);
        }
        EXPECT_EQ(d->stepCounts().held, held ? 1 : 0);
        ss->UnLock("test");
        // The orders sent down the tree log on the daemon's threads: they
        // are done before the capture goes.
        d->waitForBackground();
        ss->rel_stepRef("test");
        if (c.state == Step::IDLE) d->deleteJob(job);
        m->rel_ref("test");
        job->rel_ref("test");
    }
    d->maxRejects = -1;
}

// The orders the daemon sends down the tree of execution daemons, and the
// job ends, run on threads of their own that call back into the daemon:
// the daemon is not taken down under them, however long a send takes.
TEST_F(KvDaemonTest, TheDaemonGoesOnlyAfterTheWorkItHandedToItsThreads)
{
    struct SlowNet : HierarchicalCommunique::Transport {
        std::atomic<int> sent{0}, done{0};
        int send(const char*, int, HierarchicalCommunique&) override
        {
            sent++;
            usleep(200000);
            done++;
            return 0;   // not reached: the failure comes back to the daemon
        }
    } net;
    HierarchicalCommunique::setTransport(&net);
    KvJob* job = makeJob(350, {{Step::RUNNING, 0}});
    Step* st = nullptr;
    KwMachine* m = nullptr;
    ScheddStep* ss = fileOnMachine(job, st, m);
    ASSERT_NE(ss, nullptr);
    ss->Lock("test");
    d->completeStep(ss, Step::COMPLETED);   // the files order goes to m0, the job ends
    ss->UnLock("test");
    ss->rel_stepRef("test");
    m->rel_ref("test");
    job->rel_ref("test");
    for (int i = 0; i < 200 && net.sent.load() == 0; i++) usleep(5000);
    EXPECT_EQ(net.sent.load(), 1);
    delete d;
    d = nullptr;
    EXPECT_EQ(net.done.load(), net.sent.load());
    HierarchicalCommunique::setTransport(nullptr);
}

// A removal of a step that no machine runs ends it at once; a step the
// negotiator said cannot run becomes Removed without a second end.
TEST_F(KvDaemonTest, RemovalWithoutMachinesEndsAtOnce)
{
    KvJob* job = makeJob(400, {{Step::IDLE, 0}, {Step::IDLE, 0}});
    UiLink<JobStep>* cur = nullptr;
    Step* idle = job->getFirstJobStep(cur);
    Step* notRun = job->getNextJobStep(cur);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep* a = d->findStep(idle->id(), "test");
    ScheddStep* b = d->findStep(notRun->id(), "test");
    int removed = d->removedReportsCount;
    LogCapture locks(D_LOCKING);
    a->Lock("test");
    d->doJobRemoveCommand(a);
    EXPECT_EQ(idle->state(), Step::REMOVED);
    EXPECT_TRUE(a->flags() & ScheddStep::REMOVE_COMMAND);
    // A second order finds the removal done.
    d->doJobRemoveCommand(a);
    a->UnLock("test");
    EXPECT_EQ(d->removedReportsCount, removed + 1);
    // The report is counted under count_lock held alone.
    EXPECT_EQ(locks.count("KvDaemon::doTellCM: Got count_lock, value = "), 1);
    int ended = d->jobsEnded.load();
    b->Lock("test");
    b->setFlag(ScheddStep::NOT_TO_RUN);
    d->completeStep(b, Step::NOT_RUN);
    d->removeStep(b);
    EXPECT_EQ(notRun->state(), Step::REMOVED);
    b->UnLock("test");
    EXPECT_EQ(d->removedReportsCount, removed + 1);   // the negotiator is not told of a step it refused
    a->rel_stepRef("test");
    b->rel_stepRef("test");
    // Both steps ended: the job leaves once.
    for (int i = 0; i < 500 && d->jobsEnded.load() == ended; i++) usleep(10000);
    EXPECT_EQ(d->jobsEnded.load(), ended + 1);
    job->rel_ref("test");
}

}  // namespace

namespace {

// A machine status stored before the state machine saw it (the daemon
// stopped in between) is applied once after the restart.
TEST_F(KvDaemonTest, StatusNotYetAppliedIsReplayedAfterARestart)
{
    KvJob* job = makeJob(500, {{Step::RUNNING, 0}});
    job->jobqueue_key = 500;
    UiLink<JobStep>* cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("m0"));
    Status* s = st->addMachine(*m);
    s->state(Status::COMPLETED);
    s->exitStatus(3 << 8);
    s->int3 = 1;
    ASSERT_EQ(d->jobQueue->commitJob(*job), 0);
    job->rel_ref("test");
    m->rel_ref("test");

    restart();
    for (int i = 0; i < 500 && d->jobsEnded.load() == 0; i++) usleep(10000);
    EXPECT_EQ(d->jobsEnded.load(), 1);
    EXPECT_EQ(d->completedReportsCount, 1);
    EXPECT_EQ(d->jobCount(), 0);
}

}  // namespace

namespace {

// The run's start time comes from the first machine that reports starting
// or running (its own start time when it carries one, else the time the
// report came in); later reports do not move it, the store keeps it
// across a restart, and a step back to Idle loses it.
TEST_F(KvDaemonTest, RunStartIsRecordedFromTheFirstStartingReportAndKeptAcrossARestart)
{
    struct {
        int firstReport;
        int carried;   // start time the status carries (0: none)
    } cases[] = {{Status::STARTING, 0}, {Status::RUNNING, 0}, {Status::STARTING, 12345}};
    int n = 450;
    for (auto& c : cases) {
        KvJob* job = makeJob(++n, {{Step::IDLE, 0}});
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("m0"));
        st->addMachine(*m);
        ASSERT_EQ(d->jobQueue->commitJob(*job), 0);
        ASSERT_EQ(d->insertJob(job, 0), 0);
        ScheddStep* ss = d->findStep(st->id(), "test");
        ASSERT_NE(ss, nullptr);
        ss->Lock("test");
        ASSERT_EQ(d->markStepPending(ss), 1);
        EXPECT_EQ(st->startTime, 0);
        int before = static_cast<int>(time(nullptr));
        Status* s = st->machineStatus(*m);
        s->state(c.firstReport);
        s->startTime(c.carried);
        d->jobStatusCommand(m, ss);
        int started = st->startTime;
        if (c.carried) EXPECT_EQ(started, c.carried);
        else EXPECT_GE(started, before);
        EXPECT_LE(started, static_cast<int>(time(nullptr)));
        s->state(Status::RUNNING);
        s->startTime(0);
        d->jobStatusCommand(m, ss);
        ASSERT_EQ(st->state(), Step::RUNNING);
        EXPECT_EQ(st->startTime, started);
        ss->UnLock("test");
        ss->rel_stepRef("test");
        std::string id = st->id().chars();
        job->rel_ref("test");
        m->rel_ref("test");

        restart();
        ScheddStep* back = d->findStep(string(id.c_str()), "test");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->step()->startTime, started);
        back->Lock("test");
        back->step()->restoreStepToIdle(true);
        EXPECT_EQ(back->step()->startTime, 0);
        back->UnLock("test");
        back->rel_stepRef("test");
        Job* j = d->fetchJob(string(id.substr(0, id.rfind('.')).c_str()));
        ASSERT_NE(j, nullptr);
        d->deleteJob(j);
        d->jobQueue->terminate(*j);
        j->rel_ref("test");
    }
}

}  // namespace

namespace {

// What the tree could not deliver: an entry with 0x20 only has its
// machine's status cleared; the first other entry of a known machine
// rejects the step there, once, however many failed. A master port clears
// nothing; machines and steps the daemon does not know only log.
TEST_F(KvDaemonTest, FailedStartOrdersAndMasterPortsRejectTheStepOnTheFirstFailedMachine)
{
    KvJob* job = makeJob(650, {{Step::IDLE, 0}});
    Step* st = nullptr;
    std::vector<KwMachine*> ms;
    ScheddStep* ss = pendingOn(job, {"m0", "m1", "m2"}, st, ms);
    ASSERT_NE(ss, nullptr);
    for (KwMachine* m : ms) st->machineStatus(*m)->state(Status::STARTING);
    auto state = [&](int i) { return st->machineStatus(*ms[i])->state(); };
    auto said = [&](int i) {
        SimpleVector<string>& l = st->machineStatus(*ms[i])->messages;
        return l.size() > 0 ? std::string(l[l.size() - 1].chars()) : std::string();
    };
    std::string id = st->id().chars();
    LogCapture log(D_ALWAYS | D_SCHEDD);
    ScheddJobStartOrder* order = new ScheddJobStartOrder(1);
    order->get_ref("test");
    order->stepId = st->id();
    HierMasterPort* port = HierMasterPort::_allocFcn();
    port->get_ref("test");
    port->stepName = st->id();

    // Only 0x20 entries: the start order clears those statuses, the master
    // port not even that; nothing is rejected.
    port->addError("m0", 0x20);
    port->reportFailure();
    EXPECT_EQ(state(0), Status::STARTING);
    order->addError("m0", 0x20 | 0x4);
    order->reportFailure();
    EXPECT_EQ(state(0), Status::NONE);
    EXPECT_EQ(state(1), Status::STARTING);
    EXPECT_EQ(st->state(), Step::PENDING);

    // A machine the daemon does not know is logged on both walks.
    order->clearErrors();
    order->addError("nosuch", 0x8);
    order->reportFailure();
    EXPECT_EQ(log.count("The Machine object for machine(nosuch) is NOT found."), 2);
    EXPECT_EQ(st->state(), Step::PENDING);

    // Three failed machines: one rejection, on the first without 0x20.
    st->machineStatus(*ms[0])->state(Status::STARTING);
    order->clearErrors();
    order->addError("m0", 0x20 | 0x4);
    order->addError("m1", 0x4);
    order->addError("m2", 0x8);
    order->reportFailure();
    d->waitForBackground();
    EXPECT_EQ(st->state(), Step::IDLE);
    EXPECT_EQ(log.count("The Step (" + id + ") is being rejected due to error(the node could not be reached) on node (m1)."),
              1);
    EXPECT_EQ(log.count("is being rejected"), 1);
    EXPECT_EQ(log.count("forceReject: Thread TI-"), 1);
    EXPECT_NE(said(1).find("Hierarchical Job Start error (the node could not be reached) for Job (" + id + ") on (m1)."),
              std::string::npos);
    EXPECT_EQ(said(2), "");

    ss->Lock("test");
    ASSERT_EQ(d->markStepPending(ss), 1);
    for (KwMachine* m : ms) st->machineStatus(*m)->state(Status::STARTING);
    ss->UnLock("test");
    port->clearErrors();
    port->addError("m2", 0x8);
    port->reportFailure();
    d->waitForBackground();
    EXPECT_NE(said(2).find("Sending Master Port Hierarchically for Job (" + id +
                           ") is failed due to error (the step is not held on the node) on (m2)."),
              std::string::npos);

    order->stepId = "gone.1.0";
    order->reportFailure();
    EXPECT_EQ(log.count("The schedd Step is not found for the step (gone.1.0)."), 1);
    // The orders the rejection sent log while the capture still stands.
    d->waitForBackground();
    order->rel_ref("test");
    port->rel_ref("test");
    ss->rel_stepRef("test");
    for (KwMachine* m : ms) m->rel_ref("test");
    job->rel_ref("test");
}

}  // namespace

namespace {

// The negotiator's new flags or priority for a step that is being removed
// or has ended change nothing and are answered by telling it again that
// the step is removed; a step the daemon does not hold is reported removed
// by its id alone.
TEST_F(KvDaemonTest, FlagsAndPriorityOfAnEndedStepTellTheNegotiatorItIsRemoved)
{
    struct {
        int state;
        int told;   // the removal reported again
    } cases[] = {{Step::IDLE, 0}, {Step::REMOVE_PENDING, 1}, {Step::COMPLETED, 1}, {Step::REMOVED, 1}};
    int n = 660;
    auto send = [&](int code, const std::string& id, int value) {
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            string step(id.c_str());
            int zero = 0;
            EXPECT_TRUE(enc.route(step) && enc.route(value));
            if (code == CMD_JobFlags) {
                EXPECT_TRUE(enc.route(zero) && enc.route(zero) && enc.route(zero));
            }
            enc.endofrecord(1);
        }
        KwStream dec(&in, XDR_DECODE);
        if (code == CMD_JobFlags) d->jobFlagsCommand(dec);
        else d->jobPrioCommand(dec);
        free(in.dptr);
    };
    for (auto& c : cases) {
        KvJob* job = makeJob(++n, {{c.state, 0}});
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        st->prio = 5;
        ASSERT_EQ(d->jobQueue->commitJob(*job), 0);
        ASSERT_EQ(d->insertJob(job, 0), 0);
        std::string id = st->id().chars();
        SCOPED_TRACE(Step::stateName(c.state));
        int removed = d->removedReportsCount;
        send(CMD_JobPrio, id, 9);
        EXPECT_EQ(d->removedReportsCount, removed + c.told);
        EXPECT_EQ(st->prio, c.told ? 5 : 9);
        send(CMD_JobFlags, id, Step::USER_HOLD);
        EXPECT_EQ(d->removedReportsCount, removed + 2 * c.told);
        EXPECT_EQ((st->flags() & Step::USER_HOLD) != 0, c.told == 0);
        d->deleteJob(job);
        job->rel_ref("test");
    }
    LogCapture log(D_ALWAYS | D_SCHEDD);
    send(CMD_JobPrio, "nosuch.1.0", 9);
    send(CMD_JobFlags, "nosuch.2.0", Step::USER_HOLD);
    EXPECT_EQ(log.count("PRIO: Cannot find step nosuch.1.0. Sending Step::STATE_REMOVED to CM."), 1);
    EXPECT_EQ(log.count("instantiated with STRING step id = nosuch.1.0."), 1);
    EXPECT_EQ(log.count("instantiated with STRING step id = nosuch.2.0."), 1);
}

}  // namespace

namespace {

// A forced removal starts its thread only on a machine where the step has
// not ended (removed or completed there) and that is one of the step's.
// A verification that a machine answers "not held" for the dispatch the
// step runs rejects a Pending step there, whichever machine of the step it
// is; an unreachable machine or another dispatch rejects nothing.
TEST_F(KvDaemonTest, ForcedRemovalsAndFailedVerificationsActOnlyWhereTheStepIsAlive)
{
    KvJob* job = makeJob(670, {{Step::IDLE, 0}});
    Step* st = nullptr;
    std::vector<KwMachine*> ms;
    ScheddStep* ss = pendingOn(job, {"m0", "m1", "m2"}, st, ms);
    ASSERT_NE(ss, nullptr);
    KwMachine* stranger = dynamic_cast<KwMachine*>(Machine::get_machine("m9"));
    std::string id = st->id().chars();
    LogCapture log(D_ALWAYS | D_SCHEDD);

    struct {
        const char* machine;
        int code;
        int otherDispatch;
        int rejected;
    } verifies[] = {
        {"m0", HierarchicalData::HIC_UNREACHABLE, 0, 0},
        {"m0", HierarchicalData::HIC_NOT_HELD, 1, 0},
        {"m0", HierarchicalData::HIC_NOT_HELD, 0, 1},
        {"m1", HierarchicalData::HIC_NOT_HELD, 0, 1},
    };
    for (auto& v : verifies) {
        SCOPED_TRACE(std::string(v.machine) + " code " + std::to_string(v.code));
        for (KwMachine* m : ms) st->machineStatus(*m)->state(Status::STARTING);
        ScheddJobCmd* cmd = new ScheddJobCmd();
        cmd->get_ref("test");
        cmd->stepId = st->id();
        cmd->command = CMD_VerifyJob;
        cmd->dispatchTime = st->dispatchTime + v.otherDispatch;
        cmd->addError(v.machine, v.code);
        cmd->reportFailure();
        cmd->rel_ref("test");
        d->waitForBackground();
        EXPECT_EQ(log.count("forceReject: Thread TI-"), v.rejected);
        EXPECT_EQ(log.count("Verification of step " + id + " on " + v.machine + " failed."), v.rejected);
        log.clear();
        if (st->state() != Step::PENDING) {
            ss->Lock("test");
            st->restoreStepToIdle(true);
            ASSERT_EQ(d->markStepPending(ss), 1);
            ss->UnLock("test");
        }
    }

    int ended[] = {Status::RUNNING, Status::REMOVED, Status::COMPLETED};
    for (size_t i = 0; i < ms.size(); i++) st->machineStatus(*ms[i])->state(ended[i]);
    for (KwMachine* m : ms) d->forceRemoveByMachine(ss, m);
    d->forceRemoveByMachine(ss, stranger);
    d->waitForBackground();
    EXPECT_EQ(log.count("forceRemove: Thread TI-"), 1);
    EXPECT_EQ(log.count("Status requested for machine m9 not allocated to step " + id + "."), 1);
    EXPECT_EQ(st->machineStatus(*ms[2])->state(), Status::COMPLETED);

    ss->rel_stepRef("test");
    for (KwMachine* m : ms) m->rel_ref("test");
    stranger->rel_ref("test");
    job->rel_ref("test");
}

}  // namespace

namespace {

// A step entering the tree raises the counter of its state; a held one
// raises the held count as well while it waits for a start or a removal,
// not once it has ended. One being removed has its machine entries of
// status 6 or 7 filed again as running.
TEST_F(KvDaemonTest, StepsEnteringTheTreeAreCountedAndTheirMachineEntriesSynchronised)
{
    struct {
        int state;
        unsigned flags;
        int KvDaemon::*counter;
        int held;
    } cases[] = {
        {Step::RUNNING, Step::USER_HOLD, &KvDaemon::runningCount, 1},
        {Step::IDLE, Step::SYSTEM_HOLD, &KvDaemon::idleCount, 1},
        {Step::IDLE, Step::USER_HOLD | Step::SYSTEM_HOLD, &KvDaemon::idleCount, 1},
        {Step::COMPLETED, Step::USER_HOLD, &KvDaemon::completedCount, 0},
        {Step::PREEMPTED, Step::USER_HOLD, &KvDaemon::preemptedCount, 0},
        {Step::VACATED, Step::USER_HOLD, nullptr, 0},
    };
    int n = 680;
    for (auto& c : cases) {
        SCOPED_TRACE(Step::stateName(c.state));
        KvJob* job = makeJob(++n, {{c.state, c.flags}});
        int before = c.counter ? d->*c.counter : 0, held = d->heldCount;
        ASSERT_EQ(d->insertJob(job, 0), 0);
        if (c.counter) {
            EXPECT_EQ(d->*c.counter, before + 1);
        }
        EXPECT_EQ(d->heldCount, held + c.held);
        d->deleteJob(job);
        job->rel_ref("test");
    }

    KvJob* job = makeJob(++n, {{Step::REMOVE_PENDING, 0}});
    UiLink<JobStep>* cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    std::vector<KwMachine*> ms;
    int was[] = {6, Status::STARTING, 7}, now[] = {Status::RUNNING, Status::STARTING, Status::RUNNING};
    for (int i = 0; i < 3; i++) {
        ms.push_back(dynamic_cast<KwMachine*>(Machine::get_machine(("sync" + std::to_string(i)).c_str())));
        st->addMachine(*ms.back())->state(was[i]);
    }
    ASSERT_EQ(d->insertJob(job, 0), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(st->machineStatus(*ms[i])->state(), now[i]) << i;
    d->deleteJob(job);
    for (KwMachine* m : ms) m->rel_ref("test");
    job->rel_ref("test");
}

}  // namespace

namespace {

// CompleteJob is judged on the connection's authenticated identity: the
// job's owner (name and uid), or an administrator; never a stranger or a
// connection that established nobody.
TEST_F(KvDaemonTest, OnlyTheOwnerOrAnAdministratorMayCompleteAJob)
{
    KvJob* job = makeJob(600, {{Step::IDLE, 0}});
    Credential* c = new Credential();
    c->uname = "alice";
    c->uid = 1001;
    job->credential(*c);   // the job holds the one reference
    ASSERT_EQ(d->insertJob(job, 0), 0);
    kw_clear_administrators();
    kw_add_administrator("vadmin");
    struct Case {
        Identity::Source src;
        unsigned uid;
        const char* user;
        int allowed;
    } cases[] = {
        {Identity::MUNGE, 1001, "alice", 1},
        {Identity::PEERCRED, 1001, "alice", 1},
        {Identity::MUNGE, 1002, "bob", 0},
        {Identity::MUNGE, 1002, "alice", 0},   // the name alone is not enough
        {Identity::MUNGE, 0, "root", 0},
        {Identity::MUNGE, 1003, "vadmin", 1},
        {Identity::NONE, 1001, "alice", 0},
    };
    for (const Case& k : cases) {
        Identity who;
        if (k.src != Identity::NONE) who.set(k.src, k.uid, k.uid, k.user, "somehost");
        EXPECT_EQ(d->mayCompleteJob(who, job->id()), k.allowed) << k.user << " uid " << k.uid;
    }
    kw_clear_administrators();
    d->deleteJob(job);
    job->rel_ref("test");
}

TEST_F(KvDaemonTest, CompleteJobEndsTheJobOnceAndRefusesWhatDoesNotMatch)
{
    KvJob* job = makeJob(610, {{Step::IDLE, 0}, {Step::REMOVED, 0}});
    job->queueTime = 1700000000;
    UiLink<JobStep>* cur = nullptr;
    Step* idle = job->getFirstJobStep(cur);
    Step* removed = job->getNextJobStep(cur);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    int ended = d->jobsEnded.load();

    // Unknown job, another submission time, a job already being completed:
    // -1, and nothing changes.
    EXPECT_EQ(d->completeJobCommand(string("h.9999"), 0), -1);
    EXPECT_EQ(d->completeJobCommand(job->id(), 1700000001), -1);
    ScheddJob* rec = d->findJob(job->id());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->completing(), 0);   // a refused order leaves no mark
    rec->markCompleting();
    EXPECT_EQ(d->completeJobCommand(job->id(), 0), -1);
    rec->clearCompleting();
    EXPECT_EQ(idle->state(), Step::IDLE);
    EXPECT_EQ(rec->completedCount(), 0);

    // Accepted: the Idle step without machines ends as Removed; the step
    // that had already ended is counted once; the job ends once.
    EXPECT_EQ(d->completeJobCommand(job->id(), 1700000000), 0);
    EXPECT_EQ(idle->state(), Step::REMOVED);
    EXPECT_EQ(removed->state(), Step::REMOVED);
    for (int i = 0; i < 500 && d->jobsEnded.load() == ended; i++) usleep(10000);
    EXPECT_EQ(d->jobsEnded.load(), ended + 1);
    EXPECT_EQ(rec->completedCount(), 2);
    schedd_job_release(rec, "test");
    EXPECT_EQ(d->jobCount(), 0);
    EXPECT_EQ(d->completeJobCommand(job->id(), 0), -1);
    job->rel_ref("test");
}

// A step that is still under removal is counted when its removal ends,
// not by CompleteJob: the job does not end while that step is out.
TEST_F(KvDaemonTest, CompleteJobDoesNotEndAJobWhoseStepIsStillBeingRemoved)
{
    KvJob* job = makeJob(620, {{Step::REMOVE_PENDING, 0}, {Step::COMPLETED, 0}});
    ASSERT_EQ(d->insertJob(job, 0), 0);
    int ended = d->jobsEnded.load();
    EXPECT_EQ(d->completeJobCommand(job->id(), 0), 0);
    ScheddJob* rec = d->findJob(job->id());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->completedCount(), 1);
    EXPECT_EQ(d->jobsEnded.load(), ended);
    EXPECT_EQ(d->completeJobCommand(job->id(), 0), -1);   // already being completed
    schedd_job_release(rec, "test");
    d->deleteJob(job);
    job->rel_ref("test");
}

}  // namespace

namespace {

// The performance record counts Idle and Unexpanded steps together, and
// travels as one element that reads back as the same record.
TEST_F(KvDaemonTest, PerformanceRecordCountsTheStepsAndTravelsWhole)
{
    KvJob* job = makeJob(700, {{Step::IDLE, 0}, {Step::UNEXPANDED, 0}, {Step::RUNNING, 0}, {Step::PENDING, 0}});
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddPerfData r;
    d->fillPerformanceData(r);
    EXPECT_EQ(r.values[ScheddPerfData::IDLE], 2);
    EXPECT_EQ(r.values[ScheddPerfData::PENDING], 1);
    EXPECT_EQ(r.values[ScheddPerfData::STARTING], 0);
    EXPECT_EQ(r.values[ScheddPerfData::RUNNING], 1);
    EXPECT_EQ(r.values[ScheddPerfData::STEP_RECORDS], 4);

    datum m{nullptr, 0};
    {
        KwStream enc(&m, XDR_ENCODE);
        d->performanceDataRequest(enc);
    }
    KwStream dec(&m, XDR_DECODE);
    Element* in = nullptr;
    ASSERT_TRUE(Element::route_decode(dec, in));
    ScheddPerfData* back = dynamic_cast<ScheddPerfData*>(in);
    ASSERT_NE(back, nullptr);
    for (int i = 0; i < ScheddPerfData::COUNT; i++) EXPECT_EQ(back->values[i], r.values[i]) << i;
    delete back;
    free(m.dptr);
    d->deleteJob(job);
    job->rel_ref("test");
}

}  // namespace

namespace {

// A starter fetching the executable holds the step's executable lock
// shared; the spool clean-up of the job's end waits for it and removes the
// files only once the fetch is over.
TEST_F(KvDaemonTest, SpoolCleanupWaitsForAnExecutableFetchInProgress)
{
    KvJob* job = makeJob(710, {{Step::RUNNING, 0}});
    job->executables.insert(string("/bin/true"));
    std::string exe = spoolExecName(dir.c_str(), 710, 0).chars();
    std::string jcf = spoolJcfName(dir.c_str(), 710).chars();
    std::ofstream(exe) << "#!/bin/sh\n";
    std::ofstream(jcf) << "# @ queue\n";
    UiLink<JobStep>* cur = nullptr;
    KvStep* st = dynamic_cast<KvStep*>(job->getFirstJobStep(cur));
    ASSERT_NE(st, nullptr);

    st->executableLock.pr();   // the fetch in progress
    std::atomic<int> cleared{0};
    std::thread cleanup([&] {
        d->clearSpoolDirectory(job, 1);
        cleared = 1;
    });
    usleep(200000);
    EXPECT_EQ(cleared.load(), 0);
    EXPECT_EQ(access(exe.c_str(), F_OK), 0);
    EXPECT_EQ(access(jcf.c_str(), F_OK), 0);
    st->executableLock.v();   // the fetch ends
    cleanup.join();
    EXPECT_NE(access(exe.c_str(), F_OK), 0);
    EXPECT_NE(access(jcf.c_str(), F_OK), 0);
    job->rel_ref("test");
}

// An arrival notice the negotiator's queue cannot take is logged and let
// go of, whichever way it was refused; one queued while notices are held
// waits for their release, and what waits stays queued when the central
// manager changes.
TEST_F(KvDaemonTest, ArrivalNoticesThatCannotBeQueuedAreLetGoAndHeldOnesWait)
{
    KvJob* j = makeJob(41, {{Step::IDLE, 0}});
    ASSERT_EQ(d->insertJob(j, 0), 0);
    ScheddJob* rec = d->findJob(j->id());
    ASSERT_NE(rec, nullptr);
    const int baseline = rec->display_ref();
    LogCapture log(D_ALWAYS);

    // No negotiator configured.
    EXPECT_EQ(d->announceJob(rec, 0), 0);
    EXPECT_EQ(rec->display_ref(), baseline);

    // Held until the negotiator enables the queues.
    d->useNegotiator("127.0.0.1", free_loopback_port());
    MachineQueue* q = d->cmQueue;
    ASSERT_NE(q, nullptr);
    q->blockQueue();
    d->holdNegotiatorNotices();
    EXPECT_EQ(d->announceJob(rec, 0), 1);
    EXPECT_EQ(q->queuedCount(), 0);
    EXPECT_EQ(rec->display_ref(), baseline + 1);
    d->releaseNegotiatorNotices();
    EXPECT_EQ(q->queuedCount(), 1);
    // Another central manager: the same queue, turned to it, with the
    // notice still on it.
    int other = free_loopback_port();
    d->useNegotiator("127.0.0.1", other);
    EXPECT_EQ(d->cmQueue, q);
    EXPECT_EQ(q->port(), other);
    EXPECT_EQ(q->queuedCount(), 1);
    EXPECT_EQ(rec->display_ref(), baseline + 1);

    // A queue that is shut down drops what it held and gives a new notice
    // back.
    q->shutdown();
    EXPECT_EQ(rec->display_ref(), baseline);
    EXPECT_EQ(d->announceJob(rec, 0), 0);
    EXPECT_EQ(rec->display_ref(), baseline);
    EXPECT_EQ(log.count("could not be queued to the negotiator"), 2);
    schedd_job_release(rec, "test");
    j->rel_ref("test");
}

// While notices are held for a negotiator's request for all jobs, the
// daemon's own machine record still goes out: a negotiator that asked and
// ended before enabling the queues leaves them held, and the record is
// what makes the one that follows ask again.
TEST_F(KvDaemonTest, TheMachineRecordIsNotHeldWithTheNoticesForARequestForAllJobs)
{
    KvJob* j = makeJob(42, {{Step::IDLE, 0}});
    ASSERT_EQ(d->insertJob(j, 0), 0);
    ScheddJob* rec = d->findJob(j->id());
    ASSERT_NE(rec, nullptr);
    d->useNegotiator("127.0.0.1", free_loopback_port());
    MachineQueue* nq = d->getNegotiatorQueue();
    MachineQueue* cq = d->cmQueue;
    ASSERT_NE(nq, nullptr);
    ASSERT_NE(cq, nullptr);
    nq->blockQueue();
    cq->blockQueue();
    d->holdNegotiatorNotices();
    EXPECT_EQ(d->announceJob(rec, 0), 1);
    d->resetCM();
    ASSERT_EQ(d->updateCentralManager(), 1);
    EXPECT_EQ(nq->queuedCount(), 1);   // the machine record alone
    EXPECT_EQ(cq->queuedCount(), 0);
    d->releaseNegotiatorNotices();
    EXPECT_EQ(nq->queuedCount(), 2);   // and the reset request
    EXPECT_EQ(cq->queuedCount(), 1);   // the arrival notice
    nq->shutdown();
    cq->shutdown();
    schedd_job_release(rec, "test");
    j->rel_ref("test");
}

// The step dump goes to the log directory under its name, through a
// temporary file: a link planted under that name is replaced, not
// followed, and no temporary file stays. An empty tree makes no file. The
// trees are also logged, one line a record.
TEST_F(KvDaemonTest, StepDumpIsWrittenIntoTheLogDirectoryWithoutFollowingLinks)
{
    std::string logs = dir + "/log";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    std::string outside = dir + "/outside";
    { std::ofstream(outside) << "keep\n"; }
    ASSERT_EQ(symlink(outside.c_str(), (logs + "/SCHEDD.KwStep").c_str()), 0);
    KvJob* j = makeJob(42, {{Step::IDLE, 0}});
    ASSERT_EQ(d->insertJob(j, 0), 0);
    d->setLogDirectory(logs.c_str());
    d->print_Step("SCHEDD.KwStep");
    d->print_Reservation("SCHEDD.KwReservation");

    struct stat st;
    ASSERT_EQ(lstat((logs + "/SCHEDD.KwStep").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(read_file(logs + "/SCHEDD.KwStep").find("h.42.0 "), std::string::npos);
    EXPECT_EQ(read_file(outside), "keep\n");
    std::vector<std::string> names;
    if (DIR* dp = opendir(logs.c_str())) {
        while (dirent* e = readdir(dp))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dp);
    }
    EXPECT_EQ(names, std::vector<std::string>{"SCHEDD.KwStep"});

    LogCapture log(0x8000);
    d->displayScheddStepTree("updateKwMachine");
    d->displayScheddJobTree("fetchJob");
    EXPECT_EQ(log.count("updateKwMachine: Display ScheddStepTree: "), 1);
    EXPECT_EQ(log.count("Step id: h.42.0, State: "), 1);
    EXPECT_EQ(log.count("fetchJob: Display ScheddJobTree: "), 1);
    EXPECT_EQ(log.count("Job id: h.42 "), 1);
    j->rel_ref("test");
}

// A report from one of the step's machines that also names a machine the
// step does not have: the known machine's status is applied; the other is
// logged and sent nothing, and neither is the sender (a remove order to the
// sender would end its part of a step it runs rightly).
TEST_F(KvDaemonTest, HierarchicalReportNamingAStrangerAppliesTheRestAndOrdersNoRemoval)
{
    KvJob* job = makeJob(43, {{Step::IDLE, 0}});
    UiLink<JobStep>* cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    KwMachine* mine = dynamic_cast<KwMachine*>(Machine::get_machine("hs0"));
    KwMachine* stranger = dynamic_cast<KwMachine*>(Machine::get_machine("hs_stranger"));
    st->addMachine(*mine);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep* ss = d->findStep(st->id(), "test");
    ASSERT_NE(ss, nullptr);
    ss->Lock("test");
    ASSERT_EQ(d->markStepPending(ss), 1);
    ss->UnLock("test");

    datum in{nullptr, 0};
    {
        KwStream enc(&in, XDR_ENCODE);
        string id = st->id();
        int dispatch = 0;
        AttributedList<KwMachine, Status> report;
        report.sharedObjects = 1;
        Status* a = new Status();
        a->state(Status::STARTING);
        a->smtState = 1;
        Status* b = new Status();
        b->state(Status::RUNNING);
        AttributedList<KwMachine, Status>::cursor_t c = nullptr;
        report.add(*mine, a, c);
        report.add(*stranger, b, c);
        Element* const e = &report;
        ASSERT_TRUE(enc.route(id) && enc.route(dispatch) && enc.route(e));
    }
    LogCapture log(D_ALWAYS | D_SCHEDD);
    {
        KwStream dec(&in, XDR_DECODE);
        d->hierarchicalStatusUpdate(dec, mine);
    }
    free(in.dptr);
    EXPECT_EQ(st->machineStatus(*mine)->state(), Status::STARTING);
    EXPECT_EQ(st->state(), Step::STARTING);
    // A starting machine's SMT setting is recorded in the step.
    EXPECT_EQ(st->smtStatus(mine->name), 1);
    EXPECT_EQ(st->smtStatus(stranger->name), -1);
    EXPECT_EQ(log.count("Cannot find status object for machine hs_stranger"), 1);
    EXPECT_EQ(log.count("sendHierJobCmd:"), 0);
    ss->rel_stepRef("test");
    d->deleteJob(job);
    mine->rel_ref("test");
    stranger->rel_ref("test");
    job->rel_ref("test");
}

// A report for another dispatch of the step than the one it runs is
// refused whole: nothing of it is applied.
TEST_F(KvDaemonTest, HierarchicalReportOfAnotherDispatchIsRefused)
{
    KvJob* job = makeJob(44, {{Step::IDLE, 0}});
    UiLink<JobStep>* cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    KwMachine* mine = dynamic_cast<KwMachine*>(Machine::get_machine("hs1"));
    st->addMachine(*mine);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep* ss = d->findStep(st->id(), "test");
    ASSERT_NE(ss, nullptr);
    ss->Lock("test");
    ASSERT_EQ(d->markStepPending(ss), 1);
    ss->UnLock("test");

    datum in{nullptr, 0};
    {
        KwStream enc(&in, XDR_ENCODE);
        string id = st->id();
        int dispatch = ss->step()->dispatchTime + 1;
        AttributedList<KwMachine, Status> report;
        report.sharedObjects = 1;
        Status* a = new Status();
        a->state(Status::STARTING);
        AttributedList<KwMachine, Status>::cursor_t c = nullptr;
        report.add(*mine, a, c);
        Element* const e = &report;
        ASSERT_TRUE(enc.route(id) && enc.route(dispatch) && enc.route(e));
    }
    LogCapture log(D_ALWAYS | D_SCHEDD);
    {
        KwStream dec(&in, XDR_DECODE);
        d->hierarchicalStatusUpdate(dec, mine);
    }
    free(in.dptr);
    EXPECT_EQ(st->machineStatus(*mine)->state(), Status::PENDING);
    EXPECT_EQ(log.count("H_STATUS_UPDATE: The transaction dispatch time ("), 1);
    ss->rel_stepRef("test");
    d->deleteJob(job);
    mine->rel_ref("test");
    job->rel_ref("test");
}

}  // namespace


namespace {

// A job number is the user's it was granted to; one user drawing many
// numbers loses only its own oldest grants.
TEST(ScheddJobNumbers, GrantsBelongToTheirUserAndOneUserCannotCrowdOutAnother)
{
    KvDaemon d(1);
    const uid_t alice = 1001, bob = 1002;
    d.noteKeyDrawn(1, "hostA", alice);
    d.noteKeyDrawn(2, "hostA", bob);
    EXPECT_TRUE(d.keyGrantedTo(1, alice));
    EXPECT_FALSE(d.keyGrantedTo(1, bob));
    EXPECT_FALSE(d.keyGrantedTo(3, alice));
    EXPECT_TRUE(d.keyDrawnBy(1, "hostA", alice));
    EXPECT_FALSE(d.keyDrawnBy(1, "hostB", alice));
    EXPECT_FALSE(d.keyDrawnBy(1, "hostA", bob));

    for (int n = 3; n < 3 + KvDaemon::KEY_GRANT_PER_USER; n++) d.noteKeyDrawn(n, "hostA", alice);
    EXPECT_FALSE(d.keyGrantedTo(1, alice));   // alice's oldest went
    EXPECT_TRUE(d.keyGrantedTo(3, alice));
    EXPECT_TRUE(d.keyGrantedTo(2 + KvDaemon::KEY_GRANT_PER_USER, alice));
    EXPECT_TRUE(d.keyGrantedTo(2, bob));      // bob's stays

    d.dropKeyGrant(2);
    EXPECT_FALSE(d.keyGrantedTo(2, bob));
}

}  // namespace

namespace {

// A vacated step's usage joins the daemon's fair-share table when it is a
// machine-line step that started and fair share is on; any other vacate
// leaves the table as it was.
TEST_F(KvDaemonTest, VacatedMachineLineStepAddsItsUsage)
{
    struct {
        const char* what;
        int mode;
        int fairShareOn;
        double wantCpu;   // -1: no record
    } cases[] = {
        {"machine line, fair share on", Step::HEXASPAN, 1, 4.5},
        {"machine line, fair share off", Step::HEXASPAN, 0, -1},
        {"serial step", Step::SERIAL, 1, -1},
    };
    FairShare::setInterval(0);   // no decay: the sum is exact
    int n = 700;
    for (auto& c : cases) {
        FairShare::isOn = c.fairShareOn;
        d->fairShareTable->clear("test");
        KvJob* job = makeJob(++n, {{Step::IDLE, 0}});
        Credential* cred = new Credential();
        cred->uname = "alice";
        job->credential(*cred);
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        st->mode = c.mode;
        StepVars* v = StepVars::make();
        v->flags = static_cast<unsigned int>(StepVars::RESTART);
        v->group = "staff";
        st->stepVars(v);
        KwMachine* m = nullptr;
        ScheddStep* ss = fileOnMachine(job, st, m);
        ASSERT_NE(ss, nullptr);
        ss->Lock("test");
        ASSERT_EQ(d->markStepPending(ss), 1);
        for (int report : {Status::STARTING, Status::RUNNING}) {
            st->machineStatus(*m)->state(report);
            d->jobStatusCommand(m, ss);
        }
        EXPECT_GT(st->startTime, 0) << c.what;
        Status* s = st->machineStatus(*m);
        s->stepUsage.utime_sec = 3;
        s->stepUsage.stime_sec = 1;
        s->stepUsage.stime_usec = 500000;
        s->state(Status::VACATED);
        d->jobStatusCommand(m, ss);
        EXPECT_EQ(st->state(), Step::IDLE) << c.what;
        for (const char* key : {"USER_alice", "GROUP_staff"}) {
            FairShareData* r = d->fairShareTable->do_find(string(key));
            if (c.wantCpu < 0) {
                EXPECT_EQ(r, nullptr) << c.what << " " << key;
            } else {
                EXPECT_NE(r, nullptr) << c.what << " " << key;
                EXPECT_DOUBLE_EQ(r ? r->fs_cpu : -1, c.wantCpu) << c.what << " " << key;
                EXPECT_GT(r ? r->time_stamp : 0, 0) << c.what << " " << key;
            }
        }
        ss->UnLock("test");
        ss->rel_stepRef("test");
        d->deleteJob(job);
        m->rel_ref("test");
        job->rel_ref("test");
    }
    FairShare::isOn = 0;
}

// Each start gives the machine's usage in the step a new, empty record
// after those of earlier dispatches, and the machine's status an empty
// record of its own, its own usage cleared. A step an older writer stored
// kept the machine's usage in its status alone: that usage becomes the
// machine's first dispatch rather than being dropped.
TEST_F(KvDaemonTest, EachStartAddsADispatchAndKeepsTheUsageAnOlderWriterLeft)
{
    struct {
        const char* what;
        int olderWriter;
        const char* want;   // "utime:events|" per dispatch of m0
    } cases[] = {
        {"stored by an older writer", 1, "6:vacated|0:|"},
        {"with usage per machine", 0, "4:started|0:|"},
    };
    int n = 720;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvJob* job = makeJob(++n, {{Step::IDLE, 0}});
        Step* st = nullptr;
        KwMachine* m = nullptr;
        ScheddStep* ss = fileOnMachine(job, st, m);
        ASSERT_NE(ss, nullptr);
        DispatchUsage* earlier = DispatchUsage::make();
        earlier->stepUsage.utime_sec = c.olderWriter ? 6 : 4;
        earlier->update_event(1, c.olderWriter ? "vacated" : "started", 1700000000);
        Status* s = st->machineStatus(*m);
        s->dispatchUsage(earlier);
        if (!c.olderWriter) st->addMachineUsage(m->name)->addDispatchUsage(earlier->dup());
        s->stepUsage.utime_sec = 8;
        s->starterUsage.stime_sec = 1;

        ss->Lock("test");
        ASSERT_EQ(d->markStepPending(ss), 1);
        ss->UnLock("test");
        std::string got;
        MachineUsage* mu = st->findMachineUsage(m->name);
        ASSERT_NE(mu, nullptr);
        UiList<DispatchUsage>::cursor_t dc = nullptr;
        for (DispatchUsage* du = mu->dispatches.next(dc); du; du = mu->dispatches.next(dc)) {
            got += std::to_string(du->stepUsage.utime_sec) + ":";
            UiList<EventUsage>::cursor_t ec = nullptr;
            for (EventUsage* e = du->events.next(ec); e; e = du->events.next(ec)) got += e->name.chars();
            got += "|";
        }
        EXPECT_EQ(got, c.want);
        DispatchUsage* now = s->dispatchUsage();
        ASSERT_NE(now, nullptr);
        EXPECT_NE(now, earlier);
        EXPECT_NE(now, mu->current());
        EXPECT_EQ(now->stepUsage.utime_sec, 0);
        EXPECT_EQ(now->events.count, 0);
        EXPECT_EQ(s->stepUsage.utime_sec, 0);
        EXPECT_EQ(s->starterUsage.stime_sec, 0);
        ss->rel_stepRef("test");
        d->deleteJob(job);
        m->rel_ref("test");
        job->rel_ref("test");
    }
}

// The daemon's timers as the configuration sets them: the machine report
// every SCHEDD_INTERVAL seconds (120 when it is not given, 0 or negative),
// the store compression at half-empty stores every twelve hours (not the
// threshold the timer was made with), the checkpoint file cleanup only for
// a positive CKPT_CLEANUP_INTERVAL.
TEST_F(KvDaemonTest, TheTimersTakeTheirIntervalsFromTheConfiguration)
{
    const char* const kDefault = "init_wakeup_timers: Using default SCHEDD_INTERVAL 120.";
    struct {
        const char* config;
        int contextMs;
        const char* line;
    } cases[] = {
        {"", 120000, kDefault},
        {"SCHEDD_INTERVAL = 0\nCKPT_CLEANUP_INTERVAL = 0\n", 120000, kDefault},
        {"SCHEDD_INTERVAL = -5\n", 120000, kDefault},
        {"SCHEDD_INTERVAL = 30\nCKPT_CLEANUP_INTERVAL = -1\n", 30000, "init_wakeup_timers: Set SCHEDD_INTERVAL to 30."},
    };
    const std::string cfg = dir + "/Vorax_config";
    for (auto& c : cases) {
        SCOPED_TRACE(c.config);
        std::ofstream(cfg) << c.config;
        ASSERT_EQ(ConfigStore::instance().load(cfg.c_str(), 1), 1);
        LogCapture log(D_ALWAYS);
        d->init_wakeup_timers();
        EXPECT_EQ(log.count(c.line), 1);
        EXPECT_EQ(log.count("CKPT_CLEANUP_INTERVAL"), 0);
        EXPECT_EQ(d->contextTimer.interval.load(), c.contextMs);
        EXPECT_EQ(d->jobQueueTimer.threshold(), 50);
        EXPECT_EQ(d->jobQueueTimer.interval.load(), 43200000);
        EXPECT_EQ(d->ckptCleanupTimer.interval.load(), 0);
    }
    d->contextTimer.update_interval(0);
    d->jobQueueTimer.update_interval(0);
    std::ofstream(cfg) << "";
    ConfigStore::instance().load(cfg.c_str(), 1);
}

// A machine failure order changes the statuses of the named machines that
// are still under way to 14 (a machine named twice once, keeping its former
// status for an undo) and gives the last changed one the list of every
// named machine; a machine not of the step changes nothing, and when no
// status needs a change the answer is -2.
TEST_F(KvDaemonTest, AFailureOrderChangesOnlyTheStatusesStillUnderWay)
{
    const int RUN = Status::RUNNING, CMP = Status::COMPLETED, NON = Status::NONE, NOC = Status::NO_COLLECTION,
              FAILED = Status::TERMINATED_VACATE;
    const std::string text = "The following machines failed while attempting to run the job step:\n";
    struct {
        std::vector<int> before;
        std::vector<const char*> named;
        int answer;
        std::vector<int> after;
        int messageOn;   // the machine that carries the list, -1 none
        std::string list;
    } cases[] = {
        {{RUN}, {"f0"}, 1, {FAILED}, 0, "\tf0\n"},
        {{RUN, RUN}, {"f0", "f1"}, 1, {FAILED, FAILED}, 1, "\tf0\n\tf1\n"},
        {{RUN, CMP}, {"f0", "f1"}, 1, {FAILED, CMP}, 0, "\tf0\n\tf1\n"},
        {{RUN}, {"f0", "f0"}, 1, {FAILED}, 0, "\tf0\n\tf0\n"},
        {{CMP}, {"f0"}, -2, {CMP}, -1, ""},
        {{NOC}, {"f0"}, -2, {NOC}, -1, ""},
        {{NON}, {"f0"}, -2, {NON}, -1, ""},
        {{RUN}, {"f0", "elsewhere"}, -1, {RUN}, -1, ""},
    };
    int n = 700;
    for (auto& c : cases) {
        SCOPED_TRACE(n);
        KvJob* job = makeJob(++n, {{Step::IDLE, 0}});
        Step* st = nullptr;
        std::vector<KwMachine*> ms;
        ScheddStep* ss = c.before.size() == 1 ? pendingOn(job, {"f0"}, st, ms) : pendingOn(job, {"f0", "f1"}, st, ms);
        ASSERT_NE(ss, nullptr);
        ss->Lock("test");
        for (size_t i = 0; i < ms.size(); i++) {
            st->machineStatus(*ms[i])->state(c.before[i]);
            st->machineStatus(*ms[i])->messages.clear();
        }
        SimpleVector<string> failed(0, 2);
        for (const char* name : c.named) failed.insert(string(name));
        std::vector<Status*> changed;
        KwMachine* last = nullptr;
        EXPECT_EQ(d->updateStatusObjects(ss, failed, changed, &last), c.answer);
        for (size_t i = 0; i < ms.size(); i++) {
            Status* s = st->machineStatus(*ms[i]);
            EXPECT_EQ(s->state(), c.after[i]) << i;
            if (c.after[i] == FAILED) {
                EXPECT_EQ(s->old_state, c.before[i]) << i;
            }
            EXPECT_EQ(s->int3, 0) << i;
            std::string got;
            for (int k = 0; k < s->messages.size(); k++) got += s->messages[k].chars();
            EXPECT_EQ(got, static_cast<int>(i) == c.messageOn ? text + c.list : std::string()) << i;
        }
        EXPECT_EQ(last, c.messageOn >= 0 ? ms[c.messageOn] : nullptr);
        ss->UnLock("test");
        ss->rel_stepRef("test");
        for (KwMachine* m : ms) m->rel_ref("test");
        job->rel_ref("test");
    }
}

}  // namespace
