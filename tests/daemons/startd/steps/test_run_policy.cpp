// The run policy's pass over the starter table: SUSPEND, CONTINUE, VACATE
// and KILL against the machine's load, the forced kill and the pending
// step's verification on a clock the test moves.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/startd_machine.h"
#include "foundation/concurrency/timer.h"
#include "kwapi/expr/kw_expr.h"
#include "log_capture.h"
#include "offset_clock.h"
#include "steps/startd_step.h"
#include "steps/starter_process.h"
#include "steps/starter_table.h"

namespace {

// A stand-in starter: a child that writes one letter to its pipe for each
// order it takes (U SIGUSR1, C SIGCONT, V SIGUSR2, Q SIGQUIT, I SIGINT) and
// otherwise waits.
struct FakeStarter {
    pid_t pid = -1;
    int fd = -1;
    static int out;
    static void on(int sig)
    {
        char c = sig == SIGUSR1 ? 'U' : sig == SIGCONT ? 'C' : sig == SIGUSR2 ? 'V' : sig == SIGQUIT ? 'Q' : 'I';
        (void)!write(out, &c, 1);
    }
    void start()
    {
        int p[2];
        ASSERT_EQ(0, pipe(p));
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            out = p[1];
            for (int sig : {SIGUSR1, SIGCONT, SIGUSR2, SIGQUIT, SIGINT})
                signal(sig, &FakeStarter::on);
            (void)!write(out, "R", 1);
            for (;;)
                pause();
        }
        close(p[1]);
        fd = p[0];
        ASSERT_EQ('R', next(10000));
    }
    // The next letter, or 0 when none comes within ms.
    char next(int ms = 200)
    {
        struct pollfd w = {fd, POLLIN, 0};
        char c = 0;
        if (poll(&w, 1, ms) != 1 || read(fd, &c, 1) != 1)
            c = 0;
        return c;
    }
    // The child was ended by that signal (waited for at most ten seconds).
    bool endedBy(int sig)
    {
        int st = 0;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFSIGNALED(st) && WTERMSIG(st) == sig;
            }
            usleep(10000);
        }
        return false;
    }
    bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    ~FakeStarter()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0)
            close(fd);
    }
};
int FakeStarter::out = -1;

// A machine whose run policy is the four expressions (null: none) and
// whose load average is load.
struct PolicyMachine {
    StartdMachine m;
    std::vector<EXPR*> exprs;
    PolicyMachine(const char* suspend, const char* cont, const char* vacate, const char* killExpr, double load)
    {
        const char* texts[] = {suspend, cont, vacate, killExpr};
        for (int i = 0; i < StartdMachine::POLICY_COUNT; ++i) {
            EXPR* e = texts[i] != nullptr ? scan_expr_text(StartdMachine::policyName(i), texts[i], nullptr) : nullptr;
            if (texts[i] != nullptr) {
                EXPECT_NE(e, nullptr) << texts[i];
            }
            exprs.push_back(e);
            m.setPolicyExpr(i, e);
        }
        m.set_load_average(load);
    }
    ~PolicyMachine()
    {
        for (EXPR* e : exprs)
            if (e != nullptr)
                free_expr(e);
    }
};

// One step of the table with its own stand-in starter.
struct PolicyStep {
    FakeStarter starter;
    StartdStep step;
    explicit PolicyStep(int state)
    {
        starter.start();
        step.setId(string("h.1.0"));
        step._starter_pid = starter.pid;
        step._starter_start_time = StarterProcess::startTimeOf(starter.pid);
        step.change_state(state);
    }
};

TEST(RunPolicy, EachStateMeetsItsExpressionAndSuspendedStepsAreVacatedBeforeTheyContinue)
{
    enum { RUNNING = StartdStep::STARTD_JOB_RUNNING, SUSPENDED = StartdStep::STARTD_JOB_SUSPENDED,
           VACATED = StartdStep::STARTD_JOB_VACATED, KILLED = StartdStep::STARTD_JOB_KILLED };
    struct Case {
        const char* what;
        int state;
        const char *suspend, *cont, *vacate, *killExpr;
        char told;   // the starter's letter, 0: nothing
        int after;
    } cases[] = {
        {"a busy machine suspends a running step", RUNNING, "(LoadAvg > 3)", nullptr, nullptr, nullptr, 'U', SUSPENDED},
        {"a quiet machine leaves it running", RUNNING, "(LoadAvg > 5)", nullptr, nullptr, nullptr, 0, RUNNING},
        {"CONTINUE resumes a suspended step", SUSPENDED, nullptr, "(LoadAvg < 5)", "(LoadAvg > 5)", nullptr, 'C',
         RUNNING},
        {"VACATE wins over CONTINUE", SUSPENDED, nullptr, "(LoadAvg < 5)", "(LoadAvg > 3)", nullptr, 'V', VACATED},
        {"KILL ends a vacated step", VACATED, nullptr, nullptr, nullptr, "(LoadAvg > 3)", 'Q', KILLED},
        {"SUSPEND is not asked of a vacated step", VACATED, "(LoadAvg > 3)", nullptr, nullptr, nullptr, 0, VACATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyMachine pm(c.suspend, c.cont, c.vacate, c.killExpr, 4.0);
        PolicyStep ps(c.state);
        ASSERT_FALSE(HasFailure());
        StarterTable t;
        ASSERT_EQ(1, t.addEntry(&ps.step));
        t.evaluate_situation(&pm.m);
        EXPECT_EQ(c.told, ps.starter.next(c.told ? 5000 : 200));
        EXPECT_EQ(0, ps.starter.next(100)) << "told once only";
        EXPECT_EQ(c.after, ps.step._state.load());
        EXPECT_EQ(0, ps.step._flags.load() & (StartdStep::POLICY_KILL_MARK | StartdStep::POLICY_VACATE_MARK));
        t.removeEntry(&ps.step);
    }
}

TEST(RunPolicy, AnExpressionThatCannotBeEvaluatedCountsAsFalseAndIsLoggedOncePerStep)
{
    LogCapture log(D_ALWAYS);
    PolicyMachine pm("(NoSuchThing > 3)", nullptr, nullptr, nullptr, 4.0);
    PolicyStep ps(StartdStep::STARTD_JOB_RUNNING);
    ASSERT_FALSE(HasFailure());
    StarterTable t;
    ASSERT_EQ(1, t.addEntry(&ps.step));
    for (int pass = 0; pass < 3; ++pass)
        t.evaluate_situation(&pm.m);
    EXPECT_EQ(0, ps.starter.next());
    EXPECT_EQ(StartdStep::STARTD_JOB_RUNNING, ps.step._state.load());
    EXPECT_EQ(1, log.count("Can't evaluate machine boolean \"SUSPEND\""));
    EXPECT_EQ(1, log.count("The run policy's SUSPEND expression counts as false for step h.1.0."));
    t.removeEntry(&ps.step);
}

TEST(RunPolicy, ASuspendedMachineEvaluatesNothing)
{
    PolicyMachine pm("(LoadAvg > 3)", nullptr, nullptr, nullptr, 4.0);
    PolicyStep ps(StartdStep::STARTD_JOB_RUNNING);
    ASSERT_FALSE(HasFailure());
    StarterTable t;
    ASSERT_EQ(1, t.addEntry(&ps.step));
    t.setGlobalState(StarterTable::STATE_SUSPENDED);
    t.evaluate_situation(&pm.m);
    EXPECT_EQ(0, ps.starter.next());
    EXPECT_EQ(StartdStep::STARTD_JOB_RUNNING, ps.step._state.load());
    t.setGlobalState(0);
    t.evaluate_situation(&pm.m);
    EXPECT_EQ('U', ps.starter.next(5000));
    t.removeEntry(&ps.step);
}

// A kill order asks the starter to end the step (SIGINT) only when given
// as OK (1), any other mode kills it (SIGQUIT); the usage so far is kept for
// the final accounting and no longer collected.
TEST(RunPolicy, AKillOrderSignalsByItsModeAndKeepsTheUsageSoFar)
{
    const struct {
        int mode;
        char told;
    } cases[] = {{1, 'I'}, {0, 'Q'}, {2, 'Q'}, {-1, 'Q'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        PolicyStep ps(StartdStep::STARTD_JOB_RUNNING);
        ASSERT_FALSE(HasFailure());
        ps.step.makeDispatchUsage();
        ps.step._dispatch_usage->stepUsage.utime_sec = 12;
        ps.step._dispatch_usage->starterUsage.utime_sec = 3;
        ps.step.kill_job(c.mode);
        EXPECT_EQ(c.told, ps.starter.next(5000));
        EXPECT_EQ(StartdStep::STARTD_JOB_KILLED, ps.step._state.load());
        EXPECT_TRUE(ps.step._flags & StartdStep::USAGE_FROZEN);
        ASSERT_NE(nullptr, ps.step._saved_usage);
        EXPECT_EQ(12, ps.step._saved_usage->stepUsage.utime_sec);
        EXPECT_EQ(3, ps.step._saved_usage->starterUsage.utime_sec);
    }
}

TEST(RunPolicy, AKillIsForcedAfter240SecondsAndAPendingStepIsVerifiedEvery120)
{
    LogCapture log(D_ALWAYS | 0x20000 | 0x100000);
    // The clock stands: a real second ticking between the kill and the
    // first look would move the kill past the limit.
    OffsetClock clock;
    const long base = static_cast<long>(time(nullptr));
    OffsetClock::standing = base;
    PolicyMachine none(nullptr, nullptr, nullptr, nullptr, 0.0);
    StarterTable t;

    PolicyStep killed(StartdStep::STARTD_JOB_RUNNING);
    ASSERT_FALSE(HasFailure());
    killed.step.kill_job(0);
    EXPECT_EQ('Q', killed.starter.next(5000));
    ASSERT_EQ(1, t.addEntry(&killed.step));
    OffsetClock::standing = base + StartdStep::KILL_FORCE_SECONDS;
    t.evaluate_situation(&none.m);
    EXPECT_TRUE(killed.starter.alive()) << "forced at 240 seconds";
    OffsetClock::standing = base + StartdStep::KILL_FORCE_SECONDS + 2;
    t.evaluate_situation(&none.m);
    EXPECT_TRUE(killed.starter.endedBy(SIGKILL));
    EXPECT_EQ(1, log.count("Forcing job h.1.0"));
    t.removeEntry(&killed.step);

    // Pending since "now": verified once more than 120 seconds have gone
    // since, then not again for another 120.
    OffsetClock::standing = base;
    PolicyStep pending(StartdStep::STARTD_JOB_PENDING);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(1, t.addEntry(&pending.step));
    const char* verified = "Step h.1.0 found in pending state, verifying status with schedd.";
    struct Pass {
        long offset;
        int verifiedSoFar;
    } passes[] = {{100, 0}, {120, 0}, {122, 1}, {200, 1}, {242, 1}, {244, 2}};
    for (const Pass& p : passes) {
        SCOPED_TRACE(p.offset);
        OffsetClock::standing = base + p.offset;
        t.evaluate_situation(&none.m);
        EXPECT_EQ(p.verifiedSoFar, log.count(verified));
    }
    EXPECT_EQ(0, pending.starter.next());
    t.removeEntry(&pending.step);
}

}  // namespace
