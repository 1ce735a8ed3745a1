// Advance reservations on the one-machine cluster, made, listed, bound,
// changed and cancelled with the real commands by test users: kwmkres,
// kwqres, kwbind, kwchres and kwrmres. Start times have minute
// resolution, so a case makes its reservation at the next minute but one
// and waits for it; every wait is bounded. The jobs note when they ran,
// so that whether a bound job ran only while its reservation was active
// shows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "kwapi/history/history_record.h"
#include "wait_for.h"

namespace {

const char* const kReservationPrograms[] = {"kwmkres", "kwqres", "kwbind", "kwrmres", "kwcancel"};

// The reservation history texts of a history file, in order.
std::vector<std::string> reservation_records(const std::string& path)
{
    std::vector<std::string> out;
    HistoryRecordReader r;
    if (r.open(path.c_str()) != 0) return out;
    HistoryRecord rec;
    for (int i = 0; i < 10000 && r.next(rec) == 1; i++)
        if (rec.mark == HISTORY_RESERVATION_MARK) out.emplace_back(rec.body, rec.length);
    return out;
}

// A time in local time, formatted by strftime's format.
std::string local_time(time_t t, const char* format)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// "HH:MM", as the table shows a start.
std::string hh_mm(time_t t) { return local_time(t, "%H:%M"); }

// The -t form of a time, with its date, so that a start after midnight
// is not taken for today's.
std::string start_text(time_t t) { return local_time(t, "%m/%d/%Y %H:%M"); }

class ReservationCase : public ClusterCase {
protected:
    void SetUp() override
    {
        ClusterCase::SetUp();
        if (IsSkipped()) return;
        std::vector<std::string> extra(std::begin(kReservationPrograms), std::end(kReservationPrograms));
        std::string m = missingOf(extra);
        if (!m.empty()) GTEST_SKIP() << "not built yet in " VORAX_BIN_DIR ": " << m;
    }

    // The cluster with this machine open to reservations, u1 allowed a few
    // and every other user none.
    // More configuration lines, the cluster's options, more administration
    // file lines and the permitted user's maximum may be given.
    void start(const std::string& permitted, const std::vector<std::string>& more = {},
               const std::vector<std::string>& options = {}, const std::vector<std::string>& moreAdmin = {},
               int most = 4)
    {
        ClusterRun::Lines lines;
        lines.config = {"ACCT = A_ON A_RES", "RESERVATION_SETUP_TIME = 10", "RESERVATION_MIN_ADVANCE_TIME = 0",
                        "NEGOTIATOR_REMOVE_COMPLETED = 60", "CM_DEBUG = D_FULLDEBUG D_RESERVATION",
                        "SCHEDD_DEBUG = D_FULLDEBUG D_RESERVATION"};
        lines.config.insert(lines.config.end(), more.begin(), more.end());
        lines.admin = {c->host() + ": type = machine",
                       "    speed = 1.0",
                       "    reservation_permitted = true",
                       "default: type = user",
                       "    default_class = No_Class",
                       "    default_group = No_Group",
                       "    max_reservations = 0",
                       permitted + ": type = user",
                       "    default_class = No_Class",
                       "    default_group = No_Group",
                       "    max_reservations = " + std::to_string(most)};
        lines.admin.insert(lines.admin.end(), moreAdmin.begin(), moreAdmin.end());
        ASSERT_NO_FATAL_FAILURE(startCluster(options, {}, lines));
        // A machine is reserved once its execution daemon has reported.
        ASSERT_TRUE(wait_for([&] { return startdState() == "Idle"; }, kShowMs, 200)) << kwstatus();
    }

    // The start of a reservation made now: the next minute but one, so at
    // least a minute ahead and never more than two.
    static time_t nextStart() { return (time(nullptr) / 60 + 2) * 60; }
    // The next minute when it is at least `lead` seconds ahead, else the
    // one after.
    static time_t soonStart(int lead)
    {
        time_t now = time(nullptr), m = (now / 60 + 1) * 60;
        return m - now >= lead ? m : m + 60;
    }

    // A job of u whose script notes the time it began and ended, once the
    // central manager lists it: the job reaches it from the job queue
    // daemon after kwsubmit has ended, and a request on the job (kwbind)
    // sent before then finds no job.
    CaseJob job(TestUser& u, const std::string& name, const std::string& keywords, int seconds = 3)
    {
        CaseJob j;
        j.name = name;
        j.dir = c->jobDir(u);
        std::string script = "date +%s > " + name + ".ran\nsleep " + std::to_string(seconds) + "\ndate +%s >> " +
                             name + ".ran";
        j.job = submit(u, jobFile(u, name, script, keywords));
        j.step = j.job + ".0";
        EXPECT_TRUE(wait_for([&] { return !lineOf(j.step).empty(); }, kShowMs, 100))
            << "the central manager never listed " << j.step << ": " << queue();
        return j;
    }
    // The times j's script began and ended, 0 when it did not (yet).
    long began(const CaseJob& j) const { return std::atol(read_file(j.ran()).c_str()); }
    long ended(const CaseJob& j) const
    {
        std::vector<std::string> w = words(read_file(j.ran()));
        return w.size() >= 2 ? std::atol(w[1].c_str()) : 0;
    }

    CommandResult as(TestUser& u, const std::vector<std::string>& args) { return c->run(u.name(), args, c->jobDir(u)); }

    // The reservation kwmkres's answer says it made, empty when none. The
    // job queue daemon numbers requests as they come, and a request it
    // refused takes a number too; kwmkres -f sends its request again, for a
    // new number, while the central manager has not yet filed the job it
    // submitted. So after a kwmkres -f a case reads the name given, never
    // counts on one.
    static std::string madeName(const std::string& output)
    {
        const std::string head = "The reservation ", tail = " has been successfully made.";
        const size_t at = output.find(head);
        if (at == std::string::npos) return "";
        const size_t from = at + head.size(), to = output.find(tail, from);
        return to == std::string::npos ? "" : output.substr(from, to - from);
    }

    // kwqres's table line of the reservation (its first word the id).
    std::vector<std::string> tableRow(const std::string& id)
    {
        return row_of(c->run("root", {"kwqres"}, "/").output, id);
    }
    // The state column of the table ("W", "A", "C", "CA"...), empty when
    // the reservation is not listed.
    std::string stateOf(const std::string& id)
    {
        std::vector<std::string> w = tableRow(id);
        return w.size() >= 3 ? w[2] : "";
    }
    // The kwq -l line of a step that names the reservation it is bound to,
    // empty when there is none.
    std::string bindingLine(const CaseJob& j)
    {
        std::istringstream in(c->run("root", {"kwq", "-l", j.step}, "/").output);
        for (std::string l; std::getline(in, l);)
            if (contains(l, "Reservation ID:") && !contains(l, "Requested")) return l;
        return "";
    }
    // The reservation that line names.
    std::string boundTo(const CaseJob& j)
    {
        std::vector<std::string> w = words(bindingLine(j));
        return w.size() >= 3 ? w[2] : "";
    }
    std::vector<std::string> history() { return reservation_records(c->dir() + "/spool/reservation_history"); }
    // The history texts of one reservation.
    // The records of reservation id and of its occurrences ("<id>.<n>": a
    // recurring reservation's live occurrence is recorded as itself).
    std::vector<std::string> historyOf(const std::string& id)
    {
        std::vector<std::string> out;
        const std::string mark = "Reservation: " + id;
        for (const std::string& t : history()) {
            size_t at = t.find(mark);
            if (at == std::string::npos) continue;
            at += mark.size();
            if (at < t.size() && t[at] == '.') {
                size_t digits = at + 1;
                while (digits < t.size() && isdigit(static_cast<unsigned char>(t[digits]))) digits++;
                if (digits > at + 1) at = digits;
            }
            if (at < t.size() && t[at] == '\n') out.push_back(t);
        }
        return out;
    }
    std::string logs() const
    {
        return read_file(c->dir() + "/log/NegotiatorLog") + read_file(c->dir() + "/log/ScheddLog");
    }
};

using cluster = ReservationCase;

// A one-time reservation of this host by u1: made, listed in its three
// forms, refused to u2; a bound job waits for it and runs while it is
// active, u2's job only after its end; it completes, is listed as such
// until the remove interval and leaves one COMPLETE history record.
TEST_F(cluster, ABoundJobRunsOnlyWhileItsReservationIsActive)
{
    TestUser& u1 = user("vxrs1a");
    TestUser& u2 = user("vxrs1b");
    ASSERT_NO_FATAL_FAILURE(start(u1.name()));
    const std::string host = c->host();

    time_t start = nextStart();
    CommandResult r = as(u1, {"kwmkres", "-t", start_text(start), "-d", "2", "-h", host});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string id = host + ".1.r";
    EXPECT_TRUE(contains(r.output, "The reservation " + id + " has been successfully made.")) << r.output;

    // The table: ID, owner, state, start, duration, nodes.
    std::vector<std::string> row = tableRow(id);
    ASSERT_GE(row.size(), 6u) << c->run("root", {"kwqres"}, "/").output;
    EXPECT_EQ(row[1], u1.name());
    EXPECT_EQ(row[2], "W");
    EXPECT_TRUE(contains(join(row), hh_mm(start))) << join(row);
    EXPECT_EQ(row[row.size() - 2], "2") << join(row);
    EXPECT_EQ(row.back(), "1") << join(row);
    std::string longForm = c->run("root", {"kwqres", "-l", "-R", id}, "/").output;
    EXPECT_TRUE(contains(longForm, id)) << longForm;
    EXPECT_TRUE(contains(longForm, u1.name())) << longForm;
    EXPECT_TRUE(contains(longForm, host)) << longForm;
    std::string raw = c->run("root", {"kwqres", "-r"}, "/").output;
    std::vector<std::string> rawLines;
    std::istringstream rin(raw);
    for (std::string l; std::getline(rin, l);)
        if (contains(l, "!")) rawLines.push_back(l);
    ASSERT_EQ(rawLines.size(), 1u) << raw;
    EXPECT_EQ(rawLines[0].compare(0, id.size() + 1, id + "!"), 0) << raw;

    // u2 may make none: the negotiator's -7, named by its token.
    r = as(u2, {"kwmkres", "-t", start_text(start + 600), "-d", "2", "-h", host});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-876")) << r.output;
    EXPECT_TRUE(contains(r.output, "RESERVATION_USER_LIMIT_EXCEEDED")) << r.output;
    EXPECT_EQ(stateOf(host + ".2.r"), "");

    // A job that fits in the reservation but not before it, bound to it;
    // u2's job, submitted meanwhile, fits in neither.
    CaseJob mine = job(u1, "mine", "# @ wall_clock_limit = 00:01:50\n");
    r = as(u1, {"kwbind", "-R", id, mine.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return boundTo(mine) == id; }, kShowMs, 200))
        << c->run("root", {"kwq", "-l", mine.step}, "/").output;
    CaseJob theirs = job(u2, "theirs", "");
    EXPECT_EQ(cellAfterTime(mine.step, 1), "I") << queue();

    // The bound job runs once the reservation is set up, within it.
    ASSERT_TRUE(wait_for([&] { return ended(mine) > 0; }, (int)(start - time(nullptr) + 90) * 1000, 500))
        << queue() << c->run("root", {"kwqres"}, "/").output;
    EXPECT_GE(began(mine), (long)start - 10) << "ran before its reservation was active";
    EXPECT_LT(ended(mine), (long)start + 120);
    EXPECT_EQ(field(finalRecord(mine), "state"), "Completed");
    EXPECT_TRUE(stateOf(id) == "A" || stateOf(id) == "AI") << c->run("root", {"kwqres"}, "/").output;
    EXPECT_EQ(began(theirs), 0) << "u2's job ran inside u1's reservation";

    // After the end: u2's job runs, the reservation is listed as complete
    // and its one history record says so.
    ASSERT_TRUE(wait_for([&] { return ended(theirs) > 0; }, (int)(start + 120 - time(nullptr) + 90) * 1000, 500))
        << queue() << c->run("root", {"kwqres"}, "/").output;
    EXPECT_GE(began(theirs), (long)start + 120 - 2);
    EXPECT_TRUE(wait_for([&] { return stateOf(id) == "C"; }, kShowMs, 500)) << c->run("root", {"kwqres"}, "/").output;
    std::vector<std::string> texts;
    EXPECT_TRUE(wait_for([&] { return !(texts = historyOf(id)).empty(); }, kShowMs, 500)) << join(history());
    ASSERT_EQ(texts.size(), 1u) << join(texts);
    EXPECT_TRUE(contains(texts[0], "Status: COMPLETE")) << texts[0];
}

// An administrator reserves this host while a preemptable job of u2 runs
// there (RESERVATION_PRIORITY = HIGH lets an administrator reserve over
// preemptable steps). At the set-up the job is vacated by the default
// method, requeued, and runs again only after the reservation's end; a
// job bound to the reservation whose wall-clock limit would outlive it is
// never placed in it. Two starters, so the reservation's set-up, not a
// full machine, is what keeps the requeued job waiting.
TEST_F(cluster, SetUpVacatesAPreemptableJobAndAFirmBoundJobThatWouldOutliveItIsNeverPlaced)
{
    TestUser& u2 = user("vxrs7b");
    ASSERT_NO_FATAL_FAILURE(start(admin_name(),
                                  {"PREEMPTION_SUPPORT = 2", "DEFAULT_PREEMPT_METHOD = vacate",
                                   "RESERVATION_PRIORITY = HIGH"},
                                  {"--max-starters", "2"}));
    TestUser& a = *admin;
    const std::string host = c->host();

    // u2's job notes each start of its script and stays until its go file
    // appears (bounded).
    CaseJob invader;
    invader.name = "invader";
    invader.dir = c->jobDir(u2);
    invader.job = submit(u2, jobFile(u2, "invader",
                                     "echo $$ > invader.pid\ndate +%s >> invader.ran\n"
                                     "n=0; while [ ! -e invader.go ] && [ $n -lt 3000 ]; do sleep 0.1; n=$((n+1)); done",
                                     "# @ restart = yes\n"));
    invader.step = invader.job + ".0";
    auto starts = [&] { return words(read_file(invader.ran())); };
    ASSERT_TRUE(wait_for([&] { return starts().size() == 1 && taskAlive(invader); }, kJobMs, 200)) << queue();
    ASSERT_TRUE(awaitState(invader, "R")) << queue();

    // Time enough before the set-up (10 s ahead of the start) to make the
    // reservation and bind the job.
    const time_t start = soonStart(30), end = start + 60;
    CommandResult r = as(a, {"kwmkres", "-t", start_text(start), "-d", "1", "-h", host});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string id = host + ".1.r";
    EXPECT_TRUE(contains(r.output, "The reservation " + id + " has been successfully made.")) << r.output;

    // Five minutes in a reservation of one: firmly bound, never placed.
    CaseJob tooLong = job(a, "toolong", "# @ wall_clock_limit = 00:05:00\n");
    r = as(a, {"kwbind", "-R", id, tooLong.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return boundTo(tooLong) == id; }, kShowMs, 200))
        << c->run("root", {"kwq", "-l", tooLong.step}, "/").output;
    EXPECT_FALSE(contains(bindingLine(tooLong), "(soft)")) << bindingLine(tooLong);

    // The set-up vacates u2's job: its task ends, the step is Idle again,
    // and it stays so while the reservation lasts.
    ASSERT_TRUE(wait_for([&] { return !taskAlive(invader); }, (int)(start - time(nullptr) + 30) * 1000, 200))
        << queue() << c->run("root", {"kwqres"}, "/").output << logs();
    EXPECT_GE((long)time(nullptr), (long)start - 10 - 2) << "vacated before the set-up";
    EXPECT_TRUE(awaitState(invader, "I")) << queue();
    EXPECT_TRUE(wait_for([&] { return stateOf(id) == "A" || stateOf(id) == "AI"; }, kShowMs, 500))
        << c->run("root", {"kwqres"}, "/").output;

    // After the end it runs again; the bound job never ran in the
    // reservation.
    ASSERT_TRUE(wait_for([&] { return starts().size() >= 2; }, (int)(end - time(nullptr) + 90) * 1000, 500))
        << queue() << c->run("root", {"kwqres"}, "/").output << logs();
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_GE(std::atol(starts()[1].c_str()), (long)end - 2) << "ran again inside the reservation";
    EXPECT_TRUE(began(tooLong) == 0 || began(tooLong) >= (long)end - 2) << "the bound job ran inside the reservation";
    r = as(a, {"kwcancel", tooLong.job});
    EXPECT_EQ(r.status, 0) << r.output;
    let_go(invader);
    EXPECT_EQ(field(finalRecord(invader), "state"), "Completed");
}

// Two reservations, the later one with a bound job, outlive a kill -9 of
// the negotiator and of the job queue daemon: once the master has started
// both again, kwqres lists each with the same owner, state and times, the
// job is still bound and still waits for its reservation, runs only once
// it is active, and the next reservation made takes a new number.
TEST_F(cluster, ReservationsAndTheirBoundJobOutliveARestartOfBothDaemons)
{
    TestUser& u1 = user("vxrs4a");
    ASSERT_NO_FATAL_FAILURE(start(u1.name()));
    const std::string host = c->host();

    CommandResult r = as(u1, {"kwmkres", "-t", start_text(nextStart() + 1800), "-d", "2", "-h", "free"});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string far = host + ".1.r";
    // Ahead enough that both daemons are back well before its set-up.
    const time_t start = nextStart() + 120;
    r = as(u1, {"kwmkres", "-t", start_text(start), "-d", "5", "-h", host});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string id = host + ".2.r";
    EXPECT_TRUE(contains(r.output, "The reservation " + id + " has been successfully made.")) << r.output;

    // A job that fits in the reservation but not before it (its set-up is
    // at most 230 s away): one that fitted could start before the bind.
    CaseJob mine = job(u1, "mine", "# @ wall_clock_limit = 00:04:00\n");
    r = as(u1, {"kwbind", "-R", id, mine.job});
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(wait_for([&] { return boundTo(mine) == id; }, kShowMs, 200))
        << c->run("root", {"kwq", "-l", mine.step}, "/").output;
    const std::vector<std::string> farRow = tableRow(far), row = tableRow(id);
    ASSERT_GE(row.size(), 6u) << c->run("root", {"kwqres"}, "/").output;
    ASSERT_GE(farRow.size(), 6u) << c->run("root", {"kwqres"}, "/").output;
    EXPECT_EQ(row[2], "W");

    // Both killed at once; the master starts both again.
    std::vector<pid_t> negotiator = running("Vorax_negotiator"), schedd = running("Vorax_schedd");
    ASSERT_EQ(negotiator.size(), 1u);
    ASSERT_EQ(schedd.size(), 1u);
    ASSERT_EQ(kill(negotiator[0], SIGKILL), 0);
    ASSERT_EQ(kill(schedd[0], SIGKILL), 0);
    auto restarted = [&](const char* program, pid_t old) {
        std::vector<pid_t> now = running(program);
        return now.size() == 1 && now[0] != old;
    };
    ASSERT_TRUE(wait_for([&] { return restarted("Vorax_negotiator", negotiator[0]) &&
                                      restarted("Vorax_schedd", schedd[0]); },
                         90000, 500))
        << "the master did not start both daemons again";

    // The same listing and the same binding once the two have exchanged
    // their reservations and jobs.
    EXPECT_TRUE(wait_for([&] { return tableRow(id) == row && tableRow(far) == farRow; }, 60000, 500))
        << join(row) << " / " << join(farRow) << "\n"
        << c->run("root", {"kwqres"}, "/").output << logs();
    EXPECT_TRUE(wait_for([&] { return boundTo(mine) == id; }, kShowMs, 500))
        << c->run("root", {"kwq", "-l", mine.step}, "/").output;
    EXPECT_LT(time(nullptr), start - 10) << "the daemons came back too late to show that the job waits";
    EXPECT_EQ(began(mine), 0) << "the bound job ran before its reservation";
    EXPECT_EQ(cellAfterTime(mine.step, 1), "I") << queue();

    // The next reservation is numbered after the two.
    r = as(u1, {"kwmkres", "-t", start_text(nextStart() + 2400), "-d", "2", "-h", "free"});
    EXPECT_EQ(r.status, 0) << r.output << logs();
    EXPECT_TRUE(contains(r.output, "The reservation " + host + ".3.r has been successfully made.")) << r.output;

    // The job runs once its reservation is set up, within it.
    ASSERT_TRUE(wait_for([&] { return ended(mine) > 0; }, (int)(start - time(nullptr) + 90) * 1000, 500))
        << queue() << c->run("root", {"kwqres"}, "/").output << logs();
    EXPECT_GE(began(mine), (long)start - 10) << "ran before its reservation was active";
    EXPECT_LT(ended(mine), (long)start + 120);
    EXPECT_EQ(field(finalRecord(mine), "state"), "Completed");
    std::vector<std::string> after = tableRow(far);
    EXPECT_EQ(after.size() >= 3 ? after[2] : "", "W") << c->run("root", {"kwqres"}, "/").output;
}

// Binding and unbinding, kwmkres by job step and by job command file, and
// cancels: another user's kwrmres is sent and changes nothing; the
// owner's cancel ends the reservation with a CANCEL record, and its bound
// job, no longer waiting for it, runs as an ordinary job.
TEST_F(cluster, CancellingAReservationFreesItsBoundJob)
{
    TestUser& u1 = user("vxrs2a");
    TestUser& u2 = user("vxrs2b");
    // Cancelled reservations are listed for 20 s, not a minute.
    ASSERT_NO_FATAL_FAILURE(start(u1.name(), {"NEGOTIATOR_REMOVE_COMPLETED = 20"}));
    const std::string host = c->host();

    // Far enough ahead that the cancel below comes before its set-up.
    time_t start = nextStart() + 180;
    CommandResult r = as(u1, {"kwmkres", "-t", start_text(start), "-d", "6", "-h", "free"});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string free = host + ".1.r";
    EXPECT_TRUE(contains(r.output, "The reservation " + free + " has been successfully made.")) << r.output;

    // A job too long to run before the reservation waits; kwmkres -j makes
    // a later reservation for it and binds it.
    CaseJob waiting = job(u1, "waiting", "# @ wall_clock_limit = 00:05:00\n");
    EXPECT_TRUE(wait_for([&] { return cellAfterTime(waiting.step, 1) == "I"; }, kShowMs, 200)) << queue();
    r = as(u1, {"kwmkres", "-t", start_text(start + 600), "-d", "6", "-j", waiting.step});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string byStep = host + ".2.r";
    EXPECT_TRUE(contains(r.output, "The reservation " + byStep + " has been successfully made.")) << r.output;
    EXPECT_EQ(tableRow(byStep).size() >= 6 ? tableRow(byStep).back() : "", "1");

    // Bound to the first, unbound, bound again.
    r = as(u1, {"kwbind", "-R", free, waiting.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return boundTo(waiting) == free; }, kShowMs, 200))
        << c->run("root", {"kwq", "-l", waiting.step}, "/").output;
    r = as(u1, {"kwbind", "-r", waiting.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return boundTo(waiting).empty(); }, kShowMs, 200))
        << c->run("root", {"kwq", "-l", waiting.step}, "/").output;
    // Another user's steps are not the requester's to bind.
    r = as(u2, {"kwbind", "-R", free, waiting.job});
    EXPECT_TRUE(wait_for([&] { return boundTo(waiting).empty(); }, 3000, 200)) << r.output;
    r = as(u1, {"kwbind", "-R", free, waiting.job});
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(wait_for([&] { return boundTo(waiting) == free; }, kShowMs, 200))
        << c->run("root", {"kwq", "-l", waiting.step}, "/").output;

    // u2's cancel is sent and changes nothing.
    r = as(u2, {"kwrmres", "-R", free});
    EXPECT_TRUE(contains(r.output, "sent")) << r.output;
    EXPECT_EQ(stateOf(free), "W") << c->run("root", {"kwqres"}, "/").output;
    EXPECT_EQ(boundTo(waiting), free);

    // The owner's: cancelled, then gone, one CANCEL record; the job runs
    // before the reservation would have begun.
    r = as(u1, {"kwrmres", "-R", free});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return stateOf(free) == "CA"; }, kShowMs, 200))
        << c->run("root", {"kwqres"}, "/").output;
    EXPECT_TRUE(wait_for([&] { return stateOf(free).empty(); }, 90000, 500)) << c->run("root", {"kwqres"}, "/").output;
    std::vector<std::string> texts;
    EXPECT_TRUE(wait_for([&] { return !(texts = historyOf(free)).empty(); }, kShowMs, 500)) << join(history());
    ASSERT_EQ(texts.size(), 1u) << join(texts);
    EXPECT_TRUE(contains(texts[0], "Status: CANCEL")) << texts[0];
    ASSERT_TRUE(wait_for([&] { return ended(waiting) > 0; }, kJobMs, 500)) << queue();
    EXPECT_LT(began(waiting), (long)start - 10) << "ran only once its cancelled reservation would have begun";
    EXPECT_EQ(field(finalRecord(waiting), "state"), "Completed");

    // kwmkres -f submits the job command file and binds all its steps.
    std::string jcf = c->jobDir(u1) + "/two.cmd";
    std::ofstream(jcf) << "#!/bin/sh\n# @ job_name = two\n# @ initialdir = " << c->jobDir(u1)
                       << "\n# @ wall_clock_limit = 00:01:00\n# @ step_name = a\n# @ queue\n"
                          "# @ step_name = b\n# @ queue\nsleep 1\n";
    ASSERT_EQ(chown(jcf.c_str(), u1.uid(), u1.gid()), 0);
    time_t later = nextStart() + 1200;
    r = as(u1, {"kwmkres", "-t", start_text(later), "-d", "2", "-f", jcf});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string byFile = madeName(r.output);
    ASSERT_EQ(byFile.rfind(host + ".", 0), 0u) << r.output;
    std::string jobId = first_quoted(r.output);
    EXPECT_FALSE(jobId.empty()) << r.output;
    for (const char* s : {".0", ".1"}) {
        CaseJob step;
        step.step = jobId + s;
        EXPECT_TRUE(wait_for([&] { return boundTo(step) == byFile; }, kShowMs, 200))
            << c->run("root", {"kwq", "-l", step.step}, "/").output;
        // Bound firmly: kwq marks only a soft binding.
        EXPECT_FALSE(contains(bindingLine(step), "(soft)")) << bindingLine(step);
    }

    // Both later reservations go at their owner's cancel, all at once.
    r = as(u1, {"kwrmres", "-R", byStep, byFile});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return stateOf(byStep).empty() && stateOf(byFile).empty(); }, 90000, 500))
        << c->run("root", {"kwqres"}, "/").output;

    // One occurrence of a recurring reservation is cancelled for good, with
    // its record; the reservation stays until it is cancelled whole.
    // Hourly, at a minute well ahead; numbered after kwmkres -f's request,
    // however many numbers that took.
    std::string minute = std::to_string((time(nullptr) / 60 + 3) % 60);
    r = as(u1, {"kwmkres", "-t", minute + " * * * *", "-d", "2", "-n", "1"});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string every = madeName(r.output);
    ASSERT_EQ(every.rfind(host + ".", 0), 0u) << r.output;
    std::string listing = c->run("root", {"kwqres", "-l", "-R", every}, "/").output;
    size_t at = listing.find(every + ".");
    ASSERT_NE(at, std::string::npos) << listing;
    int current = std::atoi(listing.c_str() + at + every.size() + 1);
    const std::string next = every + "." + std::to_string(current + 1);
    r = as(u1, {"kwrmres", "-R", next});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return !historyOf(every).empty(); }, kShowMs, 500)) << join(history());
    texts = historyOf(every);
    ASSERT_EQ(texts.size(), 1u) << join(texts);
    EXPECT_TRUE(contains(texts[0], "Occurrence: " + std::to_string(current + 1) + "\n")) << texts[0];
    EXPECT_TRUE(contains(texts[0], "Status: CANCEL")) << texts[0];
    EXPECT_EQ(stateOf(every), "W") << c->run("root", {"kwqres"}, "/").output;
    r = as(u1, {"kwrmres", "-R", every});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return stateOf(every).empty(); }, 90000, 500))
        << c->run("root", {"kwqres"}, "/").output;
    // The whole cancel records the live occurrence as itself, cancelled.
    texts = historyOf(every);
    ASSERT_EQ(texts.size(), 2u) << join(texts);
    EXPECT_TRUE(contains(texts[1], "Reservation: " + every + "." + std::to_string(current) + "\n")) << texts[1];
    EXPECT_TRUE(contains(texts[1], "Occurrence: " + std::to_string(current) + "\n")) << texts[1];
    EXPECT_TRUE(contains(texts[1], "Status: CANCEL")) << texts[1];
}

// kwmkres -f by a user who may make no reservation: the job is submitted,
// the reservation refused, and the job's steps, asking for a reservation
// that was never made, are Not Queued and never run.
TEST_F(cluster, AJobWhoseReservationIsRefusedIsNotQueued)
{
    TestUser& u1 = user("vxrs5a");
    TestUser& u2 = user("vxrs5b");
    ASSERT_NO_FATAL_FAILURE(start(u1.name()));
    const std::string dir = c->jobDir(u2);
    const std::string jcf = dir + "/refused.cmd";
    std::ofstream(jcf) << "#!/bin/sh\n# @ job_name = refused\n# @ initialdir = " << dir
                       << "\n# @ wall_clock_limit = 00:01:00\n# @ step_name = a\n# @ queue\n"
                          "# @ step_name = b\n# @ queue\ndate +%s >> refused.ran\n";
    ASSERT_EQ(chown(jcf.c_str(), u2.uid(), u2.gid()), 0);
    CommandResult r = as(u2, {"kwmkres", "-t", start_text(nextStart()), "-d", "2", "-f", jcf});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-876")) << r.output;
    const std::string jobId = first_quoted(r.output);
    ASSERT_FALSE(jobId.empty()) << r.output;
    for (const char* s : {".0", ".1"})
        EXPECT_TRUE(wait_for([&] { return cellAfterTime(jobId + s, 1) == "NQ"; }, kShowMs, 200))
            << jobId << s << "\n" << queue() << logs();
    // The machine is free: a step left to wait as an ordinary one would
    // have run by now.
    EXPECT_FALSE(wait_for([&] { return !read_file(dir + "/refused.ran").empty(); }, 10000, 500)) << queue();
}

// A job made with its recurring reservation (kwmkres -f), hourly at two
// minutes two minutes apart, expiring just after the second: the job runs
// once in each occurrence, leaves a step record each time and then leaves
// the queue; each occurrence leaves its COMPLETE record.
TEST_F(cluster, ARecurringReservationsJobRunsOncePerOccurrence)
{
    TestUser& u1 = user("vxrs3a");
    ASSERT_NO_FATAL_FAILURE(start(u1.name()));
    const std::string host = c->host();

    const time_t first = nextStart(), second = first + 120;
    const std::string rule = local_time(first, "%M") + "," + local_time(second, "%M") + " * * * *";
    const std::string dir = c->jobDir(u1);
    const std::string jcf = dir + "/rec.cmd";
    std::ofstream(jcf) << "#!/bin/sh\n# @ job_name = rec\n# @ initialdir = " << dir
                       << "\n# @ wall_clock_limit = 00:00:45\n# @ queue\ndate +%s >> rec.ran\nsleep 3\n";
    ASSERT_EQ(chown(jcf.c_str(), u1.uid(), u1.gid()), 0);
    CommandResult r = as(u1, {"kwmkres", "-t", rule, "-d", "1", "-e", start_text(second + 60), "-f", jcf});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string id = madeName(r.output);
    ASSERT_EQ(id.rfind(host + ".", 0), 0u) << r.output;
    CaseJob rec;
    rec.name = "rec";
    rec.dir = dir;
    rec.job = first_quoted(r.output);
    rec.step = rec.job + ".0";
    ASSERT_FALSE(rec.job.empty()) << r.output;
    auto runs = [&] { return words(read_file(rec.ran())); };

    // Once in the first occurrence, then once in the second.
    ASSERT_TRUE(wait_for([&] { return runs().size() >= 1; }, (int)(first - time(nullptr) + 90) * 1000, 500))
        << queue() << c->run("root", {"kwqres", "-l"}, "/").output << logs();
    ASSERT_TRUE(wait_for([&] { return runs().size() >= 2; }, (int)(second - time(nullptr) + 90) * 1000, 500))
        << queue() << c->run("root", {"kwqres", "-l"}, "/").output << logs();
    std::vector<std::string> at = runs();
    ASSERT_EQ(at.size(), 2u) << join(at);
    EXPECT_GE(std::atol(at[0].c_str()), (long)first - 10);
    EXPECT_LT(std::atol(at[0].c_str()), (long)first + 60);
    EXPECT_GE(std::atol(at[1].c_str()), (long)second - 10);
    EXPECT_LT(std::atol(at[1].c_str()), (long)second + 60);

    // Two step records; then the job is gone (the negotiator lists it
    // Completed for NEGOTIATOR_REMOVE_COMPLETED), not run a third time.
    EXPECT_EQ(awaitHistory(rec.job, 2).size(), 2u) << join(c->historyLines(rec.job));
    EXPECT_TRUE(wait_for([&] { return lineOf(rec.step).empty(); }, 60000 + kShowMs, 500)) << queue();
    EXPECT_EQ(runs().size(), 2u);

    // One record for each occurrence, and every record COMPLETE.
    std::vector<std::string> texts;
    auto recordsOf = [&](int occurrence) {
        int n = 0;
        for (const std::string& t : texts) n += contains(t, "Occurrence: " + std::to_string(occurrence) + "\n");
        return n;
    };
    EXPECT_TRUE(wait_for([&] { return (texts = historyOf(id)), recordsOf(1) > 0; }, 90000, 500)) << join(history());
    EXPECT_EQ(recordsOf(0), 1) << join(texts);
    EXPECT_EQ(recordsOf(1), 1) << join(texts);
    for (const std::string& t : texts) EXPECT_TRUE(contains(t, "Status: COMPLETE")) << t;
}

// The words after label ("SHARED:", "Duration:") on a kwqres -l line.
std::string long_field(const std::string& listing, const std::string& label)
{
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> w = words(l);
        if (w.size() >= 1 && w[0] == label) return join(std::vector<std::string>(w.begin() + 1, w.end()));
    }
    return "";
}

// The names listed under "Users:" in a kwqres -l listing.
std::vector<std::string> long_users(const std::string& listing)
{
    std::istringstream in(listing);
    std::vector<std::string> out;
    bool inUsers = false;
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> w = words(l);
        if (w.empty()) continue;
        if (w[0] == "Users:") inUsers = true;
        else if (w[0].back() == ':') inUsers = false;
        else if (inUsers) out.push_back(w[0]);
    }
    return out;
}

// A waiting reservation of u1 changed by its owner with kwchres: its
// start moved, its duration lengthened and then set, u3 let in (whose
// kwbind is refused before and accepted after) and SHARED mode on, each
// answered as sent; u3's own change is refused and changes nothing. The
// changes outlive a kill -9 of the job queue daemon and then of the
// negotiator, whose copy is then the one the job queue daemon stored.
// The reservation is far enough ahead never to become active here.
TEST_F(cluster, KwchresChangesAWaitingReservation)
{
    NEEDS_ROAD("kwchres");
    TestUser& u1 = user("vxrs6a");
    TestUser& u3 = user("vxrs6c");
    ASSERT_NO_FATAL_FAILURE(start(u1.name()));
    const std::string host = c->host();

    const time_t start = nextStart() + 600;
    CommandResult r = as(u1, {"kwmkres", "-t", start_text(start), "-d", "2", "-h", host});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string id = host + ".1.r";
    ASSERT_TRUE(contains(r.output, "The reservation " + id + " has been successfully made.")) << r.output;
    // The record only, without the time-stamped notes kwqres prints first.
    auto listing = [&] {
        std::string l = c->run("root", {"kwqres", "-l", "-R", id}, "/").output;
        size_t at = l.find("=============== Reservation ");
        return at == std::string::npos ? l : l.substr(at);
    };
    const std::string sent = "kwchres: The request to change reservation " + id + " has been sent to Vorlane.";
    auto change = [&](TestUser& u, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"kwchres"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"-R", id});
        return as(u, all);
    };

    // u3's step: too long to run before the reservation, so it waits.
    CaseJob theirs = job(u3, "theirs", "# @ wall_clock_limit = 00:30:00\n");
    ASSERT_TRUE(wait_for([&] { return cellAfterTime(theirs.step, 1) == "I"; }, kShowMs, 200)) << queue();
    r = as(u3, {"kwbind", "-R", id, theirs.job});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "RESERVATION_NO_PERMISSION")) << r.output;

    // Each change answered as sent and shown: the table's start and
    // duration, the long listing's users and mode.
    struct Step {
        std::vector<std::string> args;
        std::function<bool()> shown;
    };
    const Step steps[] = {
        {{"-t", "+5"}, [&] { return contains(join(tableRow(id)), hh_mm(start + 300)); }},
        {{"-d", "+2"}, [&] { return long_field(listing(), "Duration:") == "4 minutes"; }},
        {{"-d", "3"}, [&] { return long_field(listing(), "Duration:") == "3 minutes"; }},
        {{"-U", "+", u3.name()},
         [&] {
             std::vector<std::string> u = long_users(listing());
             return std::find(u.begin(), u.end(), u3.name()) != u.end();
         }},
        {{"-s", "yes"}, [&] { return long_field(listing(), "SHARED:") == "yes"; }},
    };
    for (const Step& s : steps) {
        r = change(u1, s.args);
        EXPECT_EQ(r.status, 0) << join(s.args) << ": " << r.output << logs();
        EXPECT_TRUE(contains(r.output, sent)) << join(s.args) << ": " << r.output;
        EXPECT_TRUE(wait_for(s.shown, kShowMs, 200)) << join(s.args) << "\n" << listing() << logs();
    }
    EXPECT_TRUE(contains(join(tableRow(id)), hh_mm(start + 300))) << join(tableRow(id));
    EXPECT_EQ(stateOf(id), "W") << c->run("root", {"kwqres"}, "/").output;

    // Now u3 may bind.
    r = as(u3, {"kwbind", "-R", id, theirs.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return boundTo(theirs) == id; }, kShowMs, 200))
        << c->run("root", {"kwq", "-l", theirs.step}, "/").output;

    // u3 does not own it: refused with the negotiator's -19, nothing
    // changed.
    const std::string before = listing();
    r = change(u3, {"-d", "9"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "kwchres: 2512-867 Unable to complete the request. kw_change_reservation() "
                                   "returns RESERVATION_NO_PERMISSION."))
        << r.output;
    EXPECT_FALSE(contains(r.output, sent)) << r.output;
    EXPECT_EQ(listing(), before);

    // What the listing shows of the changes, once the daemon named has
    // been killed and started again and the two have exchanged their
    // reservations.
    auto changed = [&](const std::string& l) {
        std::vector<std::string> u = long_users(l);
        return long_field(l, "Duration:") == "3 minutes" && long_field(l, "SHARED:") == "yes" &&
               std::find(u.begin(), u.end(), u3.name()) != u.end();
    };
    ASSERT_TRUE(changed(before)) << before;
    const std::vector<std::string> row = tableRow(id);
    for (const char* daemon : {"Vorax_schedd", "Vorax_negotiator"}) {
        ASSERT_TRUE(killAndAwaitRestart(daemon, 90000)) << "the master did not start " << daemon << " again";
        std::string l;
        EXPECT_TRUE(wait_for([&] { return tableRow(id) == row && changed(l = listing()); }, 60000, 500))
            << daemon << ": " << join(row) << " / " << join(tableRow(id)) << "\n" << l << logs();
    }
    EXPECT_LT(time(nullptr), start + 300 - 10) << "the daemons came back only once the reservation was set up";
}

// An active reservation lengthened with kwchres: a bound job too long for
// the old end starts once it fits, runs past the old end, and the
// reservation's history record has the new duration and end; its start
// can no longer be moved. The owner changes its group and binding method;
// only an administrator changes its owner, and the owners' counts move
// with it; kwchres -f submits a job and binds all its steps; the
// command's own checks (no -R, -o with -e).
TEST_F(cluster, KwchresChangesAnActiveReservationAndItsOwner)
{
    NEEDS_ROAD("kwchres");
    TestUser& u1 = user("vxrs8a");
    TestUser& u2 = user("vxrs8b");
    ASSERT_NO_FATAL_FAILURE(start(u1.name(), {"NEGOTIATOR_REMOVE_COMPLETED = 20"}, {},
                                  {u2.name() + ": type = user", "    default_class = No_Class",
                                   "    default_group = No_Group", "    max_reservations = 4", "resgrp: type = group",
                                   "    max_reservations = 4"},
                                  2));
    TestUser& a = *admin;
    const std::string host = c->host();
    auto change = [&](TestUser& u, const std::string& id, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"kwchres"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"-R", id});
        return as(u, all);
    };
    auto sent = [&](const std::string& id) {
        return "kwchres: The request to change reservation " + id + " has been sent to Vorlane.";
    };
    auto listing = [&](const std::string& id) { return c->run("root", {"kwqres", "-l", "-R", id}, "/").output; };

    // The one to lengthen: soon, two minutes; a job of 2.5 minutes bound
    // to it does not fit.
    const time_t start = soonStart(45);
    CommandResult r = as(u1, {"kwmkres", "-t", start_text(start), "-d", "2", "-h", host});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string id = host + ".1.r";
    CaseJob longer = job(u1, "longer", "# @ wall_clock_limit = 00:02:30\n", 140);
    r = as(u1, {"kwbind", "-R", id, longer.job});
    EXPECT_EQ(r.status, 0) << r.output;
    // u1 is at its maximum with a second one.
    r = as(u1, {"kwmkres", "-t", start_text(start + 7200), "-d", "2", "-h", host});
    ASSERT_EQ(r.status, 0) << r.output << logs();
    const std::string later = host + ".2.r";
    r = as(u1, {"kwmkres", "-t", start_text(start + 10800), "-d", "2", "-h", host});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "RESERVATION_USER_LIMIT_EXCEEDED")) << r.output;

    // Only an administrator gives it to u2; then u1 may make one more.
    r = change(u1, later, {"-u", u2.name()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-867")) << r.output;
    EXPECT_TRUE(contains(r.output, "RESERVATION_NO_PERMISSION")) << r.output;
    r = change(a, later, {"-u", u2.name()});
    EXPECT_EQ(r.status, 0) << r.output << logs();
    EXPECT_TRUE(contains(r.output, sent(later))) << r.output;
    EXPECT_TRUE(wait_for([&] { std::vector<std::string> w = tableRow(later); return w.size() > 1 && w[1] == u2.name(); },
                         kShowMs, 200))
        << c->run("root", {"kwqres"}, "/").output;
    r = as(u1, {"kwmkres", "-t", start_text(start + 10800), "-d", "2", "-h", host});
    EXPECT_EQ(r.status, 0) << r.output << logs();
    // The refused request took number 3: numbers are never given twice.
    const std::string third = host + ".4.r";
    EXPECT_TRUE(contains(r.output, "The reservation " + third + " has been successfully made.")) << r.output;

    // The owner's group and binding method.
    r = change(u1, id, {"-g", "resgrp"});
    EXPECT_EQ(r.status, 0) << r.output << logs();
    EXPECT_TRUE(wait_for([&] { return long_field(listing(id), "Group:") == "resgrp"; }, kShowMs, 200)) << listing(id);
    r = change(u1, id, {"-m", "soft"});
    EXPECT_EQ(r.status, 0) << r.output << logs();
    EXPECT_TRUE(wait_for([&] { return contains(listing(id), "Binding Method: soft\n"); }, kShowMs, 200))
        << listing(id);

    // The command's checks: no -R; -o with -e is said to be incompatible
    // and the request still goes.
    r = as(u1, {"kwchres", "-d", "3"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-869")) << r.output;
    r = change(u1, third, {"-o", "-e", start_text(start + 86400)});
    EXPECT_TRUE(contains(r.output, "2512-868 Incompatible options specified.")) << r.output;

    // kwchres -f: the job is submitted, its first step decides the nodes
    // and all its steps are bound.
    std::string jcf = c->jobDir(u1) + "/pair.cmd";
    std::ofstream(jcf) << "#!/bin/sh\n# @ job_name = pair\n# @ initialdir = " << c->jobDir(u1)
                       << "\n# @ wall_clock_limit = 00:01:00\n# @ step_name = a\n# @ queue\n"
                          "# @ step_name = b\n# @ queue\nsleep 1\n";
    ASSERT_EQ(chown(jcf.c_str(), u1.uid(), u1.gid()), 0);
    r = change(u1, third, {"-f", jcf});
    EXPECT_EQ(r.status, 0) << r.output << logs();
    const std::string pair = first_quoted(r.output);
    EXPECT_FALSE(pair.empty()) << r.output;
    for (const char* s : {".0", ".1"}) {
        CaseJob step;
        step.step = pair + s;
        EXPECT_TRUE(wait_for([&] { return boundTo(step) == third; }, kShowMs, 200))
            << c->run("root", {"kwq", "-l", step.step}, "/").output;
    }

    // Active: a minute more; its start is not moved any more.
    ASSERT_TRUE(wait_for([&] { return stateOf(id) == "A"; }, (int)(start - time(nullptr) + 30) * 1000, 200))
        << c->run("root", {"kwqres"}, "/").output << logs();
    EXPECT_EQ(began(longer), 0) << "ran before it fitted";
    r = change(u1, id, {"-d", "+1"});
    EXPECT_EQ(r.status, 0) << r.output << logs();
    EXPECT_TRUE(wait_for([&] { return long_field(listing(id), "Duration:") == "3 minutes"; }, kShowMs, 200))
        << listing(id);
    const std::string before = listing(id);
    r = change(u1, id, {"-t", "+5"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-867")) << r.output;
    EXPECT_TRUE(contains(r.output, "RESERVATION_WRONG_STATE")) << r.output;
    auto startLine = [](const std::string& l) {
        size_t at = l.find("       Start Time: ");
        return at == std::string::npos ? std::string() : l.substr(at, l.find('\n', at) - at);
    };
    EXPECT_FALSE(startLine(before).empty()) << before;
    EXPECT_EQ(startLine(listing(id)), startLine(before));

    // The bound job starts once it fits and runs past the old end.
    ASSERT_TRUE(wait_for([&] { return ended(longer) > 0; }, (int)(start + 180 - time(nullptr) + 60) * 1000, 500))
        << queue() << listing(id) << logs();
    EXPECT_GT(ended(longer), (long)start + 120) << "it did not outlast the old end";
    EXPECT_EQ(field(finalRecord(longer), "state"), "Completed");
    std::vector<std::string> texts;
    ASSERT_TRUE(wait_for([&] { return !(texts = historyOf(id)).empty(); }, 90000, 500)) << join(history());
    ASSERT_EQ(texts.size(), 1u) << join(texts);
    EXPECT_TRUE(contains(texts[0], "Duration: 180\n")) << texts[0];
    EXPECT_TRUE(contains(texts[0], "Status: COMPLETE")) << texts[0];
    std::string end = texts[0].substr(texts[0].find("Actual End: ") + 12);
    EXPECT_GE(std::atol(end.c_str()), (long)start + 180 - 5) << texts[0];
}

}  // namespace
