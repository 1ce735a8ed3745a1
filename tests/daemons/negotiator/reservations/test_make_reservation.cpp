// The make-reservation request: the request checks and the limits as a
// table over one base request, and the whole command over a socket pair
// (read, answered once, the reservation made and registered, a repeated
// request answered 0 without a second one, refusals that make nothing).
// The machine selection is the test's own: it names what the request's
// host list asks for or answers the code a real one would.
#include <gtest/gtest.h>

#include <ctime>

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/command_driver.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "negotiator_objects.h"
#include "offset_clock.h"
#include "model/cm_job.h"
#include "records/command/cmd_parms.h"
#include "reservation_alternates.h"
#include "reservation_steps.h"
#include "reservations/alt_resources.h"
#include "reservations/cm_reservation.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/resource_updating_container.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/semaphore.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The selection of the test: host names that are machines of the test
// qualify unless listed as not permitting reservations.
std::vector<cmMachine*>* g_machines = nullptr;
std::vector<std::string> g_notPermitted;

cmMachine* test_machine(const string& name)
{
    for (cmMachine* m : *g_machines)
        if (name == m->name)
            return m;
    return nullptr;
}

SimpleVector<cmMachine*>* pick_hosts(SimpleVector<string>& hosts, int& rc, int, int, cmReservation*, int, int)
{
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    rc = 0;
    for (int i = 0; i < hosts.size(); i++) {
        cmMachine* m = test_machine(hosts[i]);
        if (m == nullptr)
            rc = -11;
        else if (std::find(g_notPermitted.begin(), g_notPermitted.end(), hosts[i].chars()) != g_notPermitted.end())
            rc = -12;
        if (rc != 0) {
            delete out;
            return nullptr;
        }
        out->insert(m);
    }
    return out;
}

int gather_all(int, int, cmReservation*, int) { return static_cast<int>(g_machines->size()); }

SimpleVector<cmMachine*>* pick_first(cmStep*)
{
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    out->insert((*g_machines)[0]);
    return out;
}

SimpleVector<cmMachine*>* pick_count(int n)
{
    if (n > static_cast<int>(g_machines->size()))
        return nullptr;
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    for (int i = 0; i < n; i++)
        out->insert((*g_machines)[i]);
    return out;
}

class MakeReservation : public ::testing::Test {
public:
    void SetUp() override
    {
        d = &daemon_object();
        log.reset(new TempLogFile("vorax-make-res", D_ALWAYS, D_RESERVATION_HI));
        before = d->scheduler;
        d->scheduler = &backfill;
        configure("");
        m1 = negotiator_objects::current_machine("mr1", machines);
        m2 = negotiator_objects::current_machine("mr2", machines);
        sched = negotiator_objects::current_machine("mrsched", machines);
        for (cmMachine* m : machines)
            m->reservation_occupancy.setReal(0, 31);
        g_machines = &pool;
        pool = {m1, m2};
        g_notPermitted.clear();
        savedHosts = ReservationMachineSelection::byHostList;
        savedGather = ReservationMachineSelection::gather;
        savedCount = ReservationMachineSelection::byCount;
        savedStep = ReservationMachineSelection::byStep;
        ReservationMachineSelection::byStep = &pick_first;
        ReservationMachineSelection::byHostList = &pick_hosts;
        ReservationMachineSelection::gather = &gather_all;
        ReservationMachineSelection::byCount = &pick_count;
        user = d->do_get_user("mru");
        group = d->do_get_group("mrg");
        user->max_reservations = 5;
        user->max_reservation_duration = -1;
        user->max_reservation_expiration = -1;
        group->max_reservations = -1;
        group->max_reservation_duration = -1;
        group->max_reservation_expiration = -1;
        totalBefore = cmReservation::cur_total_reservations;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        stream = new KwStream(new FileDesc(fds[0]), XDR_DECODE);
        peer = new KwStream(new FileDesc(fds[1]), XDR_ENCODE);
    }
    void TearDown() override
    {
        delete stream;
        delete peer;
        ReservationMachineSelection::byHostList = savedHosts;
        ReservationMachineSelection::gather = savedGather;
        ReservationMachineSelection::byCount = savedCount;
        ReservationMachineSelection::byStep = savedStep;
        for (const std::string& id : made) {
            string key(id.c_str());
            cmReservation* r = d->global_reservation_path.find_r(&key);
            if (r == nullptr)
                continue;
            d->reservationSetupQueue.dequeue(r);
            d->global_reservation_path.dequeue(&key);
            r->removeAllMachines();
            r->rel_ref("test");
        }
        cmReservation::cur_total_reservations = totalBefore;
        user->cur_total_reservations = 0;
        group->cur_total_reservations = 0;
        negotiator_objects::release_machines(*d, machines, true);
        d->scheduler = before;
        configure("");
        log.reset();
    }
    void configure(const std::string& lines)
    {
        std::string path = "/tmp/vorax-make-res-" + std::to_string(getpid()) + ".cfg";
        {
            std::ofstream f(path);
            f << "RESERVATION_SETUP_TIME = 60\n" << lines;
        }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        std::remove(path.c_str());
    }
    // The base request: m1 by host list, an hour from now for ten minutes.
    void request(KwMakeReservationParms& p, int number)
    {
        p.start_time = Timer::now() + 3600;
        p.duration = 600;
        p.data_type = KwMakeReservationParms::RESERVATION_BY_HOSTLIST;
        p.node_list.insert(string("mr1"));
        p.owner = "mru";
        p.kw_group = "mrg";
        p.schedd_host = "mrsched";
        p.submit_host = "mrsched";
        p.reservation_number = number;
    }
    // The request sent as the job queue daemon would, the command run, and
    // the one int answered.
    int send(KwMakeReservationParms& p, cmMachine* from)
    {
        Element* e = &p;
        peer->encode();
        EXPECT_TRUE(Element::route_decode(*peer, e));
        EXPECT_TRUE(peer->endofrecord(TRUE));
        made.push_back(std::string(p.schedd_host.chars()) + "." + std::to_string(p.reservation_number) + ".r");
        return answer<MakeReservationInboundTransaction>(from);
    }
    // The command run on what the peer wrote; the return code it answers.
    template <typename Transaction>
    int answer(cmMachine* from)
    {
        EXPECT_EQ(CommandDriver<Transaction>::run(*stream, from, nullptr), 1);
        uint32_t answer[2] = {0, 0};
        EXPECT_EQ(read(fds[1], answer, sizeof(answer)), static_cast<ssize_t>(sizeof(answer)));
        EXPECT_EQ(ntohl(answer[0]), 0x80000004u) << "one int, then the end of the record";
        return static_cast<int>(ntohl(answer[1]));
    }
    cmReservation* registered(int number)
    {
        string key(("mrsched." + std::to_string(number) + ".r").c_str());
        cmReservation* r = d->global_reservation_path.find_r(&key);
        if (r != nullptr)
            r->rel_ref("test");
        return r;
    }

    cm* d = nullptr;
    std::unique_ptr<TempLogFile> log;
    Scheduler* before = nullptr;
    Hard backfill;
    OffsetClock clock;
    std::vector<cmMachine*> machines;
    std::vector<cmMachine*> pool;
    cmMachine* m1 = nullptr;
    cmMachine* m2 = nullptr;
    cmMachine* sched = nullptr;
    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    int totalBefore = 0;
    decltype(ReservationMachineSelection::byHostList) savedHosts = nullptr;
    decltype(ReservationMachineSelection::gather) savedGather = nullptr;
    decltype(ReservationMachineSelection::byCount) savedCount = nullptr;
    decltype(ReservationMachineSelection::byStep) savedStep = nullptr;
    int fds[2] = {-1, -1};
    KwStream* stream = nullptr;
    KwStream* peer = nullptr;
    std::vector<std::string> made;
};

TEST_F(MakeReservation, ChecksAndLimitsRefuseWithTheirCodes)
{
    struct Row {
        const char* what;
        std::function<void(KwMakeReservationParms&, MakeReservation&)> change;
        int check;    // checkRequest
        int limits;   // checkLimits, when the check passed
    };
    // The rows at the set-up boundary are to the second: the clock stands,
    // so the check reads the very second the rows were made from.
    const long now = Timer::now();
    OffsetClock::standing = now;
    const Row rows[] = {
        {"the base request", [](KwMakeReservationParms&, MakeReservation&) {}, 0, 0},
        {"set-up would begin a second ago",
         [now](KwMakeReservationParms& p, MakeReservation&) { p.start_time = now + 59; }, -2, 0},
        {"set-up begins now", [now](KwMakeReservationParms& p, MakeReservation&) { p.start_time = now + 60; }, 0, 0},
        {"closer than the minimum advance",
         [now](KwMakeReservationParms& p, MakeReservation& t) {
             t.configure("RESERVATION_MIN_ADVANCE_TIME = 90\n");
             p.start_time = now + 90 * 60 - 1;
         },
         -2, 0},
        {"an end past the last time",
         [](KwMakeReservationParms& p, MakeReservation&) { p.duration = INT_MAX - p.start_time + 1; }, -18, 0},
        {"an end at the last time",
         [](KwMakeReservationParms& p, MakeReservation&) { p.duration = INT_MAX - p.start_time; }, 0, 0},
        {"mode 16", [](KwMakeReservationParms& p, MakeReservation&) { p.mode = 16; }, -18, 0},
        {"no owner", [](KwMakeReservationParms& p, MakeReservation&) { p.owner = ""; }, -18, 0},
        {"an empty host list", [](KwMakeReservationParms& p, MakeReservation&) { p.node_list.clear(); }, -18, 0},
        {"c-nodes while the machine line is absent",
         [](KwMakeReservationParms& p, MakeReservation&) {
             p.data_type = KwMakeReservationParms::RESERVATION_BY_QX_CNODE;
             p.number_of_qx_cnodes = 32;
         },
         -13, 0},
        {"a job step the negotiator does not hold",
         [](KwMakeReservationParms& p, MakeReservation&) {
             p.data_type = KwMakeReservationParms::RESERVATION_BY_JOBSTEP;
             p.job_step = "nohost.1.0";
         },
         -15, 0},
        {"MAX_RESERVATIONS reached",
         [](KwMakeReservationParms&, MakeReservation& t) { t.configure("MAX_RESERVATIONS = 0\n"); }, 0, -1},
        {"the owner may hold none",
         [](KwMakeReservationParms&, MakeReservation& t) { t.user->max_reservations = 0; }, 0, -7},
        {"the group has its maximum",
         [](KwMakeReservationParms&, MakeReservation& t) {
             t.group->max_reservations = 1;
             t.group->cur_total_reservations = 1;
         },
         0, -6},
        {"longer than the owner may",
         [](KwMakeReservationParms&, MakeReservation& t) { t.user->max_reservation_duration = 599; }, 0, -20},
        {"as long as the owner may",
         [](KwMakeReservationParms&, MakeReservation& t) { t.user->max_reservation_duration = 600; }, 0, 0},
        {"longer than the group may",
         [](KwMakeReservationParms&, MakeReservation& t) { t.group->max_reservation_duration = 1; }, 0, -20},
        {"owner and group both without a count",
         [](KwMakeReservationParms&, MakeReservation& t) { t.user->max_reservations = -1; }, 0, -19},
        {"a user without a count in a group with one",
         [](KwMakeReservationParms&, MakeReservation& t) {
             t.user->max_reservations = -1;
             t.group->max_reservations = 5;
         },
         0, 0},
    };
    int number = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        configure("");
        user->max_reservations = 5;
        user->max_reservation_duration = -1;
        group->max_reservations = -1;
        group->max_reservation_duration = -1;
        group->cur_total_reservations = 0;
        KwMakeReservationParms p;
        request(p, number++);
        row.change(p, *this);
        MakeReservationInboundTransaction t(*stream, m1);
        t.takeRequest(p);
        EXPECT_EQ(t.checkRequest(), row.check);
        EXPECT_EQ(t.rc, row.check);
        if (row.check == 0) {
            EXPECT_EQ(t.checkLimits(), row.limits);
            EXPECT_EQ(t.rc, row.limits);
        }
    }
}

TEST_F(MakeReservation, RecurringLimitsSumInSixtyFourBits)
{
    struct Row {
        const char* what;
        int userExpiration, groupExpiration;
        int given;          // expiration in the request, seconds after the first occurrence; 0 none
        int duration;
        int limits;
        bool noExpiration;  // -1 stored
    };
    const Row rows[] = {
        {"no limit, none given", -1, -1, 0, 600, 0, true},
        {"a user limit in a group without one: the smaller, -1, rules", 30 * 86400, -1, 0, 600, 0, true},
        {"an expiration that would pass the last time", 2000000000, 2000000000, 0, 600, -18, false},
        {"a given expiration at the limit", 10 * 86400, -1, 10 * 86400, 600, 0, false},
        {"a given expiration past the user's limit", 10 * 86400, -1, 10 * 86400 + 1, 600, -37, false},
        {"occurrences that would overlap", -1, -1, 0, 86400 - 60 + 1, -39, true},
        {"occurrences that just fit", -1, -1, 0, 86400 - 60, 0, true},
    };
    int number = 200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        user->max_reservation_expiration = row.userExpiration;
        group->max_reservation_expiration = row.groupExpiration;
        KwMakeReservationParms p;
        request(p, number++);
        p.schedule = "0 10 * * *";
        p.duration = row.duration;
        MakeReservationInboundTransaction t(*stream, m1);
        t.takeRequest(p);
        ASSERT_TRUE(t.recurring_schedule.isSet());
        if (row.given != 0)
            t.expiration = t.recurring_schedule.firstTime() + row.given;
        ASSERT_EQ(t.checkRequest(), 0);
        EXPECT_EQ(t.checkLimits(), row.limits);
        if (row.noExpiration) {
            EXPECT_EQ(t.expiration, -1);
        }
    }
}

TEST_F(MakeReservation, AnAnsweredRequestMakesTheReservationOnce)
{
    KwMakeReservationParms p;
        request(p, 1);
    EXPECT_EQ(send(p, sched), 0);
    cmReservation* r = registered(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->reservationStatus, RESERVATION_WAITING);
    EXPECT_EQ(r->mode, Reservation::FIRM_BINDING) << "no binding bit asked: firm";
    EXPECT_EQ(r->owner, string("mru"));
    ASSERT_EQ(r->reserved_nodes.size(), 1);
    EXPECT_EQ(r->reserved_nodes[0], string("mr1"));
    EXPECT_EQ(r->setupLead, 60);
    EXPECT_EQ(cmReservation::cur_total_reservations, totalBefore + 1);
    EXPECT_EQ(user->cur_total_reservations, 1);
    EXPECT_EQ(d->resource_allocation_list.size(), 0) << "the request's plan is cleared";

    KwMakeReservationParms again;
        request(again, 1);
    EXPECT_EQ(send(again, sched), 0);
    EXPECT_NE(log->text().find("RES: MakeReservationCmd: reservation mrsched.1.r is already created."),
              std::string::npos);
    EXPECT_EQ(cmReservation::cur_total_reservations, totalBefore + 1) << "no second reservation";
}

TEST_F(MakeReservation, RefusalsAreAnsweredOnceAndMakeNothing)
{
    struct Row {
        const char* what;
        std::function<void(KwMakeReservationParms&, MakeReservation&)> change;
        bool fromOther;   // sent by another machine than the one it names
        int answer;
    };
    const Row rows[] = {
        {"an unknown host", [](KwMakeReservationParms& p, MakeReservation&) { p.node_list.insert(string("nosuch")); },
         false, -11},
        {"a host that does not permit reservations",
         [](KwMakeReservationParms&, MakeReservation&) { g_notPermitted = {"mr1"}; }, false, -12},
        {"more machines than there are",
         [](KwMakeReservationParms& p, MakeReservation&) {
             p.data_type = KwMakeReservationParms::RESERVATION_BY_NODE;
             p.number_of_nodes = 3;
         },
         false, -13},
        {"another daemon's name", [](KwMakeReservationParms&, MakeReservation&) {}, true, -19},
        {"the owner may hold none", [](KwMakeReservationParms&, MakeReservation& t) { t.user->max_reservations = 0; },
         false, -7},
        {"both counts negative", [](KwMakeReservationParms&, MakeReservation& t) { t.user->max_reservations = -1; },
         false, -19},
        {"too long",
         [](KwMakeReservationParms&, MakeReservation& t) { t.user->max_reservation_duration = 10; }, false, -20},
        {"too close", [](KwMakeReservationParms& p, MakeReservation&) { p.start_time = Timer::now() + 30; }, false,
         -2},
        {"MAX_RESERVATIONS", [](KwMakeReservationParms&, MakeReservation& t) { t.configure("MAX_RESERVATIONS = 0\n"); },
         false, -1},
    };
    int number = 300;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        configure("");
        user->max_reservations = 5;
        user->max_reservation_duration = -1;
        g_notPermitted.clear();
        const int n = number++;
        KwMakeReservationParms p;
        request(p, n);
        row.change(p, *this);
        EXPECT_EQ(send(p, row.fromOther ? m2 : sched), row.answer);
        EXPECT_EQ(registered(n), nullptr);
        EXPECT_EQ(cmReservation::cur_total_reservations, totalBefore);
    }
}

TEST_F(MakeReservation, OnlyTheBackfillSchedulerServesRequests)
{
    backfill.scheduler_type = Scheduler::HOLD_AND_DEFER;
    KwMakeReservationParms p;
        request(p, 400);
    EXPECT_EQ(send(p, sched), -14);
    EXPECT_EQ(registered(400), nullptr);
    backfill.scheduler_type = Scheduler::BACKFILL;
}

TEST_F(MakeReservation, AnUnreadableRequestIsAnswered)
{
    // A record that holds no request element.
    uint32_t req[3] = {htonl(0x80000008u), htonl(17), htonl(999999)};
    ASSERT_EQ(write(fds[1], req, sizeof(req)), static_cast<ssize_t>(sizeof(req)));
    EXPECT_EQ(answer<MakeReservationInboundTransaction>(sched), -5);
    EXPECT_NE(log->text().find("RES: MakeReservationCmd: receiveRequestfromSchedd failed."), std::string::npos);
    EXPECT_EQ(cmReservation::cur_total_reservations, totalBefore);
}

TEST_F(MakeReservation, AStepsRequestBindsTheStepsOfItsJobThatAskForIt)
{
    // Three steps of one job: two ask for the reservation their job's make
    // request creates, one asks for none.
    ReservationSteps rs("mru", "mrsched.9.");
    cmJob* job = new cmJob("mrsched.9");
    job->get_ref("test");
    cmStep* asking = rs.step(*d, "MAKERES");
    cmStep* sibling = rs.step(*d, "MAKERES");
    cmStep* plain = rs.step(*d, "");
    for (cmStep* s : rs.steps) {
        job->addStep(s);
        d->global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
    }
    EXPECT_EQ(sibling->state(), Step::NOT_QUEUED) << "a step asking for its job's reservation waits for it";

    // A job-step request of the job queue daemon, answered.
    auto forStep = [this](int number, cmStep* s) {
        KwMakeReservationParms p;
        request(p, number);
        p.data_type = KwMakeReservationParms::RESERVATION_BY_JOBSTEP;
        p.job_step = s->id();
        return send(p, sched);
    };
    EXPECT_EQ(forStep(9, asking), 0) << log->text();
    cmReservation* r = registered(9);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->reserved_nodes.size(), 1);
    EXPECT_EQ(r->reserved_nodes[0], string("mr1")) << "what the step needs";
    for (cmStep* s : {asking, sibling}) {
        SCOPED_TRACE(s->id().chars());
        EXPECT_EQ(s->reservation_id, string("mrsched.9.r"));
        EXPECT_EQ(s->reservation_binding_method, Reservation::FIRM_BINDING);
        EXPECT_TRUE(s->requested_reservation_id.empty());
        EXPECT_GE(locate_bound_step(r->bound_steps, s->id()), 0);
        EXPECT_EQ(s->state(), Step::IDLE) << "bound, it waits in its reservation";
    }
    EXPECT_TRUE(plain->reservation_id.empty());
    EXPECT_NE(log->text().find("Not binding step " + std::string(plain->id().chars())), std::string::npos);

    // A queued step that asked for nothing is bound alone to the
    // reservation made for it.
    ASSERT_EQ(plain->state(), Step::IDLE);
    EXPECT_EQ(forStep(10, plain), 0) << log->text();
    cmReservation* r10 = registered(10);
    ASSERT_NE(r10, nullptr);
    EXPECT_EQ(plain->reservation_id, string("mrsched.10.r"));
    EXPECT_EQ(plain->state(), Step::IDLE);
    EXPECT_NE(log->text().find("Bind step " + std::string(plain->id().chars()) + " only to reservation"),
              std::string::npos);
    EXPECT_TRUE(asking->reservation_id == string("mrsched.9.r")) << "the other steps keep theirs";

    rs.release({r, r10});
    for (cmStep* s : {asking, sibling, plain})
        d->global_steppath.dequeue(const_cast<char*>(s->id().chars()));
    job->rel_ref("test");
}

// A registered reservation on the machine, waiting; recurring when a rule
// is given (its live occurrence is its first, from now on).
cmReservation* existing(cm& d, const char* id, cmMachine* m, long start, int duration, const char* rule = nullptr)
{
    cmReservation* r = new cmReservation();
    r->get_ref("test");
    r->id = id;
    r->duration = duration;
    r->setupLead = 60;
    r->reservationStatus = RESERVATION_WAITING;
    r->expiration = -1;
    if (rule != nullptr) {
        r->reservationType = Reservation::RECURRING;
        r->recurringSchedule.set(string(rule), start);
        start = r->recurringSchedule.timeAtIndex(0);
    }
    r->start = static_cast<int>(start);
    r->setupTime = r->start - 60;
    r->addMachine(m);
    if (rule != nullptr) {
        r->createFirstOccurrence(0);
        r->firstOccurrence->start = r->start;
        r->firstOccurrence->setupTime = r->setupTime;
    }
    string key(r->id);
    d.global_reservation_path.enqueue(r, &key);
    return r;
}

// The side-by-side walk of a requested series and an existing weekly one
// whose only meeting is at the horizon (the request's expiration): a make
// request still compares the occurrence that starts there, a change does
// not.
TEST(SeriesWalk, AnOccurrenceAtTheHorizonIsComparedOnlyForAMakeRequest)
{
    cmReservation* weekly = new cmReservation();
    weekly->get_ref("test");
    ASSERT_EQ(weekly->recurringSchedule.set(string("0 10 * * 0"), Timer::now()), 0);
    const long theirs = weekly->recurringSchedule.firstTime();
    weekly->duration = 3600;
    weekly->setupLead = 0;
    weekly->expiration = -1;
    cmReservation* live = new cmReservation();
    live->isOccurrence = 1;
    live->start = static_cast<int>(theirs);
    live->duration = 3600;
    live->occurrenceID = weekly->recurringSchedule.firstIndex();
    weekly->setFirstOccurrence(live);
    RecurringSchedule daily;
    // Some days before, whatever clock change lies between: the daily
    // rule meets the weekly one first on its Sunday.
    ASSERT_EQ(daily.set(string("0 10 * * *"), theirs - 3 * 86400 - 6 * 3600), 0);
    ASSERT_LT(daily.firstTime(), theirs - 86400);
    for (bool make : {true, false}) {
        SCOPED_TRACE(make ? "make" : "change");
        std::vector<cmReservation*> overlapping, mismatched;
        long horizon = 0;
        walk_recurring_collisions(weekly, daily, daily.firstTime(), theirs, 3600, 0, make, overlapping, mismatched,
                                  horizon);
        EXPECT_EQ(overlapping.size(), make ? 1u : 0u);
        EXPECT_TRUE(mismatched.empty());
        EXPECT_EQ(horizon, make ? theirs : 0);
    }
    weekly->rel_ref("test");
}

// A reservation of the test out of the registry and let go (below).
void forget(cm& d, cmReservation* r);

TEST_F(MakeReservation, TheRequestsPlanHoldsWhatCouldCollideWithIt)
{
    // The planner's state is the request driver's: serverpath, Update
    // Queues and the preemption collection held for writing.
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    traced_write_lock(d->serverpathLock, "test", "serverpath");
    queues_lock("test");
    traced_write_lock(collection->lock, "test", "JobStartPreemptCollection");
    const long now = Timer::now();
    std::vector<cmReservation*> others;

    // One-time: a waiting reservation on m2 that meets the window gets its
    // record; the range runs from the request's own space at its set-up.
    {
        KwMakeReservationParms p;
        request(p, 500);
        cmReservation* meets = existing(*d, "other.1.r", m2, p.start_time + 300, 600);
        cmReservation* later = existing(*d, "other.2.r", m2, p.start_time + 7200, 600);
        others = {meets, later};
        MakeReservationInboundTransaction t(*stream, sched);
        t.takeRequest(p);
        EXPECT_EQ(t.prepareResourceSpaceForSelectResources(), 0);
        VirtualSpaceTable& vs = virtual_spaces();
        ASSERT_GT(t.virtual_space, 0);
        EXPECT_EQ(vs.startTime(t.virtual_space), p.start_time - 60);
        EXPECT_EQ(vs.currentFirst, t.virtual_space);
        EXPECT_EQ(vs.currentLast, ResourceUpdatingContainer::lastSpaceBefore(p.start_time + p.duration));
        int records = 0;
        for (int i = 0; i < d->resource_allocation_list.size(); i++)
            if (auto* a = dynamic_cast<ReservationAllocation*>(d->resource_allocation_list[i])) {
                EXPECT_EQ(a->reservation, meets);
                records++;
            }
        EXPECT_EQ(records, 1) << "the later reservation stays out of the plan";
        EXPECT_EQ(m2->reservation_occupancy.getVirtual(vs.currentLast), 1);
        backfill.clearReservationVirtualSpace();
        // Out of the registry before the recurring request: they were made
        // from the clock, and an hour from now may be a Monday's ten
        // o'clock, when they would meet its occurrences too.
        for (cmReservation* r : others)
            forget(*d, r);
        others.clear();
    }

    // Recurring, weekly at ten for an hour: another reservation of that day
    // collides; a nightly one never shares an hour; one that expired
    // before the request's first occurrence is passed over.
    {
        KwMakeReservationParms p;
        request(p, 501);
        // The weekday three days on, so that the first occurrences are days
        // ahead whatever the clock says (an hour from now is never one).
        struct tm today;
        const time_t clock = static_cast<time_t>(now);
        localtime_r(&clock, &today);
        const std::string day = std::to_string((today.tm_wday + 3) % 7);
        const std::string atTen = "0 10 * * " + day, atFivePast = "5 10 * * " + day;
        p.schedule = atTen.c_str();
        cmReservation* weekly = existing(*d, "other.3.r", m2, now, 1800, atFivePast.c_str());
        cmReservation* nightly = existing(*d, "other.4.r", m1, now, 1800, "0 22 * * *");
        // Its live occurrence is its second, and it ends just before that.
        cmReservation* expired = existing(*d, "other.5.r", m1, now, 1800, atTen.c_str());
        expired->firstOccurrence->start = static_cast<int>(expired->recurringSchedule.timeAtIndex(1));
        expired->expiration = expired->firstOccurrence->start - 1;
        others.insert(others.end(), {weekly, nightly, expired});
        MakeReservationInboundTransaction t(*stream, sched);
        t.takeRequest(p);
        t.expiration = -1;
        EXPECT_EQ(t.prepareResourceSpaceForSelectResources(), 0);
        EXPECT_EQ(t.overlapping_reservations, std::vector<cmReservation*>{weekly});
        EXPECT_TRUE(t.mismatched_reservations.empty());
        EXPECT_NE(log->text().find("Skip recurring reservation other.4.r, never overlap"), std::string::npos);
        EXPECT_NE(log->text().find("cur_st has expand it's expiration time."), std::string::npos);
        ASSERT_GT(t.virtual_space, 0);
        EXPECT_EQ(virtual_spaces().startTime(t.virtual_space), t.recurring_schedule.firstTime() - 60);
        EXPECT_EQ(m2->reservation_occupancy.getVirtual(t.virtual_space), 1)
            << "the colliding reservation's machine is held in the request's space";
        EXPECT_EQ(m1->reservation_occupancy.getVirtual(t.virtual_space), 0);
        EXPECT_GE(t.collision_horizon, t.recurring_schedule.firstTime() + 31622400 - 7 * 86400);
        backfill.clearReservationVirtualSpace();
    }

    for (cmReservation* r : others)
        forget(*d, r);
    traced_release(collection->lock, "test", "JobStartPreemptCollection");
    queues_unlock("test");
    traced_release(d->serverpathLock, "test", "serverpath");
}

// A reservation of the test out of the registry and let go. A recurring
// reservation's set-up queue entry is its first occurrence, which goes
// with it: the queue must not keep a record the release frees.
void forget(cm& d, cmReservation* r)
{
    string key(r->id);
    d.reservationSetupQueue.dequeue(r);
    if (r->firstOccurrence != nullptr)
        d.reservationSetupQueue.dequeue(r->firstOccurrence);
    d.global_reservation_path.dequeue(&key);
    r->removeAllMachines();
    r->setFirstOccurrence(nullptr);
    r->rel_ref("test");
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

// The selection over the plan: a machine of the pool qualifies when no
// reservation holds it in any space of the current range.
int gather_free(int, int, cmReservation*, int)
{
    int n = 0;
    for (cmMachine* m : *g_machines)
        n += m->reservation_occupancy.testVirtual(1, 1) ? 1 : 0;
    return n;
}

SimpleVector<cmMachine*>* pick_free(int n)
{
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    for (cmMachine* m : *g_machines)
        if (out->size() < n && m->reservation_occupancy.testVirtual(1, 1))
            out->insert(m);
    if (out->size() < n) {
        delete out;
        return nullptr;
    }
    return out;
}

// Recurring requests by node count, hourly for ten minutes, whose
// occurrences find machines taken by one-time reservations: the answer,
// the alternates the made reservation carries and their plan records.
TEST_F(MakeReservation, ARecurringRequestGetsAlternatesWhereItsFirstSetIsTaken)
{
    cmMachine* m3 = negotiator_objects::current_machine("mr3", machines);
    m3->reservation_occupancy.setReal(0, 31);
    pool = {m1, m2, m3};
    ReservationMachineSelection::gather = &gather_free;
    ReservationMachineSelection::byCount = &pick_free;
    struct Held {
        int occurrence;
        cmMachine* machine;
    };
    struct Row {
        const char* what;
        int nodes;
        std::vector<Held> held;
        int answer;
        // occurrence index -> host names of its alternate
        std::vector<std::pair<int, std::vector<std::string>>> alternates;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"one set free at every occurrence", 1, {{1, m1}}, 0, {}, nullptr},
        {"a later occurrence on the first set again needs none", 1, {{1, m1}, {2, m2}, {2, m3}}, 0, {{1, {"mr2"}}},
         nullptr},
        {"two occurrences away from the first set", 1, {{1, m1}, {2, m1}, {2, m3}, {3, m2}}, 0,
         {{1, {"mr2"}}, {2, {"mr2"}}}, nullptr},
        {"a set of two sharing one machine with the first", 2, {{1, m2}, {2, m3}}, 0, {{1, {"mr1", "mr3"}}},
         nullptr},
        {"nothing free at the third occurrence", 1, {{1, m1}, {2, m1}, {2, m2}, {2, m3}}, -13, {},
         "RES: MakeReservationCmd: selectAltResourceForRecurringReservation: No enough resource for 2 occurrence."},
    };
    int number = 700;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KwMakeReservationParms p;
        request(p, ++number);
        p.schedule = "0 * * * *";
        p.data_type = KwMakeReservationParms::RESERVATION_BY_NODE;
        p.node_list.clear();
        p.number_of_nodes = row.nodes;
        RecurringSchedule times;
        ASSERT_EQ(times.set(p.schedule, p.start_time), 0);
        std::vector<cmReservation*> others;
        for (const Held& h : row.held) {
            std::string id = "held." + std::to_string(number) + "." + std::to_string(others.size()) + ".r";
            others.push_back(existing(*d, id.c_str(), h.machine, times.timeAtIndex(h.occurrence), 600));
        }
        const int before = row.logged ? static_cast<int>(count_of(log->text(), row.logged)) : 0;
        EXPECT_EQ(send(p, sched), row.answer) << log->text();
        cmReservation* r = registered(number);
        if (row.answer != 0) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(static_cast<int>(count_of(log->text(), row.logged)), before + 1) << log->text();
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->reserved_nodes.size(), row.nodes);
            std::vector<std::pair<int, std::vector<std::string>>> carried;
            for (size_t k = 0; k < r->alternateTimes.size(); k++) {
                const std::vector<std::string> names = alternate_names(r, k);
                carried.push_back({times.indexAtTime(r->alternateTimes[k]), names});
                ReservationAllocation* a = backfill.reservation_in_resource_list(r, r->alternateTimes[k]);
                ASSERT_NE(a, nullptr) << "the alternate is planned";
                EXPECT_TRUE(a->alternateResources);
                EXPECT_EQ(a->machines.size(), names.size());
            }
            EXPECT_EQ(carried, row.alternates);
            // Out again, so that the next row plans without it.
            backfill.removeReservationAllocationfromResourcesAllocationList(r);
            forget(*d, r);
        }
        for (cmReservation* o : others)
            forget(*d, o);
    }
}

// An occurrence's planning space placed before the previous one's (the
// plan's V0 moved past it) fails the search with -38; the request keeps
// no first set and no alternates.
TEST_F(MakeReservation, AnAlternateSpaceOutOfOrderFailsTheSearch)
{
    ReservationMachineSelection::gather = &gather_free;
    ReservationMachineSelection::byCount = &pick_free;
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    traced_write_lock(d->serverpathLock, "test", "serverpath");
    queues_lock("test");
    traced_write_lock(collection->lock, "test", "JobStartPreemptCollection");
    KwMakeReservationParms p;
    request(p, 800);
    p.schedule = "0 * * * *";
    p.data_type = KwMakeReservationParms::RESERVATION_BY_NODE;
    p.node_list.clear();
    p.number_of_nodes = 1;
    MakeReservationInboundTransaction t(*stream, sched);
    t.takeRequest(p);
    t.expiration = -1;
    cmReservation* other = existing(*d, "held.800.r", m2, t.recurring_schedule.timeAtIndex(1), 600);
    ASSERT_EQ(t.prepareResourceSpaceForSelectResources(), 0);
    ASSERT_GT(t.collision_horizon, t.recurring_schedule.timeAtIndex(1));
    virtual_spaces().setStartTime(0, t.recurring_schedule.timeAtIndex(5));
    EXPECT_EQ(t.selectAltResourceForRecurringReservation(t.requestPrio()), -38);
    EXPECT_EQ(t.rc, -38);
    EXPECT_EQ(t.selected_machines, nullptr);
    EXPECT_TRUE(t.alternate_times.empty());
    EXPECT_TRUE(t.alternate_hosts.empty());
    backfill.clearReservationVirtualSpace();
    forget(*d, other);
    traced_release(collection->lock, "test", "JobStartPreemptCollection");
    queues_unlock("test");
    traced_release(d->serverpathLock, "test", "serverpath");
}

// The change form over a recurring reservation of m1, hourly for ten
// minutes, with its occurrences planned around one-time reservations:
// what the reservation holds is free to it, an occurrence whose m1 is
// taken gets m2, one with nothing free fails naming its index, and a
// change of one occurrence searches nothing.
TEST_F(MakeReservation, TheChangeFormSearchesAlternatesForTheChangedReservation)
{
    ReservationMachineSelection::gather = &gather_free;
    ReservationMachineSelection::byCount = &pick_free;
    cmReservation* res = existing(*d, "chg.1.r", m1, Timer::now() + 3600, 600, "0 * * * *");
    const RecurringSchedule& times = res->recurringSchedule;
    struct Row {
        const char* what;
        std::vector<cmMachine*> heldAtSecond;
        bool single;
        int answer;
        std::vector<std::string> first;
        std::vector<long> alternates;
    };
    const std::vector<Row> rows = {
        {"m1 taken at the second occurrence", {m1}, false, 0, {"mr1"}, {times.timeAtIndex(1)}},
        {"its own m1 free to it at the second occurrence", {m2}, false, 0, {"mr1"}, {}},
        {"nothing free at the second occurrence", {m1, m2}, false, -13, {}, {}},
        {"one occurrence changed", {m1}, true, 0, {}, {}},
    };
    int number = 900;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<cmReservation*> others;
        for (cmMachine* m : row.heldAtSecond)
            others.push_back(existing(*d, ("held." + std::to_string(++number) + ".r").c_str(), m,
                                      times.timeAtIndex(1), 600));
        // The plan as the change request's preparation leaves it: the
        // other reservations entered, the request's space at its set-up.
        long now = Timer::now();
        int a = 0, b = 0, c = 0;
        backfill.initializeResources(now, a, b, c, true, nullptr);
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        traced_write_lock(d->serverpathLock, "test", "serverpath");
        queues_lock("test");
        traced_write_lock(collection->lock, "test", "JobStartPreemptCollection");
        const long begin = times.timeAtIndex(0) - 60, horizon = times.timeAtIndex(1) + 600;
        backfill.insert_reservation_virtual_space(begin, horizon, &res->id, -1, 1);
        int space = backfill.addVirtualSpace(begin);
        virtual_spaces().setCurrentRange(space, virtual_spaces().count() - 1);

        SimpleVector<cmMachine*>* selected = nullptr;
        QxPartition* partition = nullptr;
        std::vector<long> altTimes;
        std::vector<std::vector<string>> altHosts;
        std::vector<QxPartition*> altPartitions;
        int rc = 99;
        ChangeAltResourceRequest q;
        q.reservation = res;
        q.single_occurrence = row.single;
        q.begin_time = begin;
        q.end_time = times.timeAtIndex(0) + 600;
        q.setup_time = 60;
        q.duration = 600;
        q.collision_horizon = horizon;
        q.node_change = 4;
        q.number_of_nodes = 1;
        q.fields = {&space, &selected, &partition, &altTimes, &altHosts, &altPartitions};
        q.rc = &rc;
        const int before = static_cast<int>(count_of(log->text(), "RES: ChangeReservationInboundTransaction: "
                                                                  "selectAltResourceForRecurringReservation: No "
                                                                  "enough resource for 1 occurrence."));
        EXPECT_EQ(selectAltResourceForRecurringReservation(q, RES_PRIO_FREE), row.answer);
        EXPECT_EQ(rc, row.answer);
        std::vector<std::string> first;
        for (int i = 0; selected != nullptr && i < selected->size(); i++)
            first.push_back((*selected)[i]->name.chars());
        EXPECT_EQ(first, row.first);
        EXPECT_EQ(altTimes, row.alternates);
        if (!row.alternates.empty()) {
            ASSERT_EQ(altHosts.size(), 1u);
            EXPECT_EQ(altHosts[0], std::vector<string>{string("mr2")});
        }
        EXPECT_EQ(static_cast<int>(count_of(log->text(), "No enough resource for 1 occurrence.")),
                  before + (row.answer == -13 ? 1 : 0));
        delete selected;
        if (space > 0)
            backfill.removeVirtualSpace(space);
        backfill.clearReservationVirtualSpace();
        traced_release(collection->lock, "test", "JobStartPreemptCollection");
        queues_unlock("test");
        traced_release(d->serverpathLock, "test", "serverpath");
        for (cmReservation* o : others)
            forget(*d, o);
    }
    forget(*d, res);
}

}  // namespace
