// The change-reservation request run by its handler over a socket pair
// under the identity the connection carries: the refusals of validation
// (each leaving the reservation as it was), the changes applied whole
// with one notice and one more update, the owner and group moves, the
// node changes over a selection of the test's own, and the tables of the
// binding method and of the list kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/command/cmd_parms.h"
#include "reservation_alternates.h"
#include "reservation_cleanup.h"
#include "reservation_notice_sink.h"
#include "reservations/alt_resources.h"
#include "reservations/cm_reservation.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "reservations/reservation_notices.h"
#include "reservations/reservation_registry.h"
#include "scheduler/hard.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/reservation_allocation.h"
#include "usercmd/usercmd_fixture.h"

using namespace usercmd_fixture;

namespace {

// The selection of the test: every machine of the pool is free, except
// the names listed as taken.
std::vector<cmMachine*>* g_pool = nullptr;
std::vector<std::string> g_taken;

bool taken(const string& n) { return std::find(g_taken.begin(), g_taken.end(), n.chars()) != g_taken.end(); }

SimpleVector<cmMachine*>* pick_hosts(SimpleVector<string>& hosts, int& rc, int, int, cmReservation*, int, int missing)
{
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    for (int i = 0; i < hosts.size(); i++) {
        cmMachine* m = nullptr;
        for (cmMachine* c : *g_pool)
            if (hosts[i] == c->name && !taken(c->name))
                m = c;
        if (m == nullptr && --missing < 0) {
            rc = -13;
            delete out;
            return nullptr;
        }
        if (m != nullptr)
            out->insert(m);
    }
    return out;
}

int gather_all(int, int, cmReservation*, int) { return static_cast<int>(g_pool->size()); }

// A step runs on the last machine of the pool.
SimpleVector<cmMachine*>* pick_last(cmStep*)
{
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    out->insert(g_pool->back());
    return out;
}

SimpleVector<cmMachine*>* pick_count(int n)
{
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    for (cmMachine* m : *g_pool)
        if (out->size() < n && !taken(m->name))
            out->insert(m);
    if (out->size() < n) {
        delete out;
        return nullptr;
    }
    return out;
}

// The selection over the plan: a machine of the pool qualifies when no
// other reservation holds it in any space of the current range.
bool free_in_plan(cmMachine* m) { return m->reservation_occupancy.testVirtual(1, 1); }

bool not_taken(cmMachine* m) { return !taken(m->name); }

// n machines of the pool that qualify: the names first when they are
// required (one that does not qualify gives none), else without them.
SimpleVector<cmMachine*>* choose_named(int n, SimpleVector<string>& names, int required, bool (*qualifies)(cmMachine*))
{
    auto named = [&](cmMachine* m) {
        for (int i = 0; i < names.size(); i++)
            if (names[i] == m->name)
                return true;
        return false;
    };
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    for (int i = 0; required >= 1 && i < names.size(); i++) {
        cmMachine* m = nullptr;
        for (cmMachine* c : *g_pool)
            if (names[i] == c->name && qualifies(c))
                m = c;
        if (m == nullptr) {
            delete out;
            return nullptr;
        }
        out->insert(m);
    }
    for (cmMachine* m : *g_pool)
        if (out->size() < n && !named(m) && qualifies(m))
            out->insert(m);
    if (out->size() < n) {
        delete out;
        return nullptr;
    }
    return out;
}

SimpleVector<cmMachine*>* pick_named(int n, SimpleVector<string>& names, int required)
{
    return choose_named(n, names, required, &not_taken);
}

SimpleVector<cmMachine*>* pick_free_named(int n, SimpleVector<string>& names, int required)
{
    return choose_named(n, names, required, &free_in_plan);
}

int gather_free(int, int, cmReservation*, int)
{
    return static_cast<int>(std::count_if(g_pool->begin(), g_pool->end(), free_in_plan));
}

SimpleVector<cmMachine*>* pick_free(int n)
{
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    for (cmMachine* m : *g_pool)
        if (out->size() < n && free_in_plan(m))
            out->insert(m);
    if (out->size() < n) {
        delete out;
        return nullptr;
    }
    return out;
}

SimpleVector<cmMachine*>* pick_free_hosts(SimpleVector<string>& hosts, int& rc, int, int, cmReservation*, int, int)
{
    SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
    for (int i = 0; i < hosts.size(); i++)
        for (cmMachine* c : *g_pool)
            if (hosts[i] == c->name && free_in_plan(c))
                out->insert(c);
    if (out->size() < hosts.size()) {
        rc = -13;
        delete out;
        return nullptr;
    }
    return out;
}

// The alternates a 124 carries when it is queued: occurrence start and
// host names.
std::vector<std::pair<long, std::vector<std::string>>> g_sentAlternates;

std::vector<std::pair<long, std::vector<std::string>>> alternates_of(const Reservation* r)
{
    std::vector<std::pair<long, std::vector<std::string>>> out;
    for (size_t k = 0; k < r->alternateTimes.size(); k++)
        out.push_back({static_cast<long>(r->alternateTimes[k]), alternate_names(r, k)});
    return out;
}

int capture_alternates(cmMachine& m, OutboundTransAction* t)
{
    if (auto* n = dynamic_cast<ChangeReservationOutboundTransaction*>(t))
        g_sentAlternates = alternates_of(n->reservation);
    return capture_notice(m, t);
}

std::vector<std::string> nodes_of(const Reservation* r)
{
    std::vector<std::string> out;
    for (int i = 0; i < r->reserved_nodes.size(); i++)
        out.push_back(r->reserved_nodes[i].chars());
    return out;
}

class ChangeReservation : public ReservationRequestCase {
protected:
    void SetUp() override
    {
        ReservationRequestCase::SetUp();
        pool = {machine("cm1"), machine("cm2"), machine("cm3")};
        g_pool = &pool;
        g_taken.clear();
        saved = {ReservationMachineSelection::byHostList, ReservationMachineSelection::gather,
                 ReservationMachineSelection::byCount};
        savedStep = ReservationMachineSelection::byStep;
        savedNamed = ReservationMachineSelection::byCountAndNames;
        ReservationMachineSelection::byStep = &pick_last;
        ReservationMachineSelection::byCountAndNames = &pick_named;
        ReservationMachineSelection::byHostList = &pick_hosts;
        ReservationMachineSelection::gather = &gather_all;
        ReservationMachineSelection::byCount = &pick_count;
    }
    void TearDown() override
    {
        ReservationMachineSelection::byHostList = std::get<0>(saved);
        ReservationMachineSelection::gather = std::get<1>(saved);
        ReservationMachineSelection::byCount = std::get<2>(saved);
        ReservationMachineSelection::byStep = savedStep;
        ReservationMachineSelection::byCountAndNames = savedNamed;
        forgetAll();
        ReservationRequestCase::TearDown();
    }
    // A registered one-time reservation of ann on cm1 and cm2 (or the
    // machines given), waiting a day ahead (or from start) for ten minutes
    // (or duration); recurring every hour when asked.
    cmReservation* reservation(int number, bool recurring = false, std::vector<cmMachine*> on = {}, long start = 0,
                               int duration = 600)
    {
        return series(number, recurring ? "0 * * * *" : nullptr, duration, on, start);
    }
    // The same, recurring by the rule given when there is one.
    cmReservation* series(int number, const char* rule, int duration, std::vector<cmMachine*> on = {}, long start = 0)
    {
        const long now = Timer::now();
        cmReservation* r = new cmReservation();
        r->get_ref("test");
        r->id = ("jq.host." + std::to_string(number) + ".r").c_str();
        r->number = number;
        r->owner = "ann";
        r->group = "g1";
        r->scheddHost = "jq.host";
        r->start = static_cast<int>(start != 0 ? start : now + 86400);
        r->duration = duration;
        r->setupLead = 60;
        r->setupTime = r->start - 60;
        r->expiration = -1;
        r->mode = Reservation::FIRM_BINDING;
        r->reservationStatus = RESERVATION_WAITING;
        if (rule != nullptr) {
            r->reservationType = Reservation::RECURRING;
            r->recurringSchedule.set(string(rule), now + 86400);
            r->start = static_cast<int>(r->recurringSchedule.firstTime());
            r->setupTime = r->start - 60;
        }
        if (on.empty())
            on = {pool[0], pool[1]};
        for (cmMachine* m : on)
            r->addMachine(m);
        r->initializeCM(nullptr, nullptr);
        queues_lock("test");
        enqueue_reservation(r, false);
        queues_unlock("test");
        r->rel_ref("test");
        made.push_back(r);
        return r;
    }
    // The reservations of the test out of the registry and let go.
    void forgetAll()
    {
        cm& d = daemon_object();
        queues_lock("test");
        empty_remove_queue(d);
        for (cmReservation* r : made) {
            r->removeAllMachines();
            unregister_reservation(d, r);
        }
        queues_unlock("test");
        made.clear();
    }
    int change(const char* who, cmReservation* r, const std::function<void(KwChangeReservationParms&)>& f)
    {
        KwChangeReservationParms p(0);
        p.reservation_id = r->id;
        f(p);
        Answer a = run_request<ChangeReservationInboundTransaction>(&p, user(who));
        return a.value.value_or(-100);
    }
    // The reservation made active, as its set-up leaves it: out of the
    // set-up queue, waiting for its end.
    void activate(cmReservation* r)
    {
        cm& d = daemon_object();
        queues_lock("test");
        d.reservationSetupQueue.dequeue(r);
        r->setReservationStatus(RESERVATION_ACTIVE);
        d.reservationEndQueue.enqueue(r);
        queues_unlock("test");
    }
    // A change of the duration by the seconds given.
    static void lengthen(KwChangeReservationParms& p, int seconds)
    {
        p.duration_change = 3;
        p.duration_input = seconds;
    }
    std::string logText()
    {
        std::string all;
        for (const std::string& l : log->lines())
            all += l + "\n";
        return all;
    }
    int changeNotices(const std::string& id)
    {
        int n = 0;
        for (auto& e : notices())
            n += e.first == CMD_ChangeReservation && e.second == id;
        return n;
    }

    std::vector<cmReservation*> made;
    std::vector<cmMachine*> pool;
    std::tuple<decltype(ReservationMachineSelection::byHostList), decltype(ReservationMachineSelection::gather),
               decltype(ReservationMachineSelection::byCount)>
        saved;
    decltype(ReservationMachineSelection::byStep) savedStep = nullptr;
    decltype(ReservationMachineSelection::byCountAndNames) savedNamed = nullptr;
};

// Each refusal answers its code and leaves the reservation as it was:
// times, machines, owner, lists, modes, update count; no notice.
TEST_F(ChangeReservation, RefusalsAnswerTheirCodeAndChangeNothing)
{
    using P = KwChangeReservationParms;
    struct Row {
        const char* what;
        const char* who;
        std::function<void(P&)> f;
        std::function<void(cmReservation*)> state;   // before the request
        int answer;
    };
    auto active = [](cmReservation* r) { r->reservationStatus = RESERVATION_ACTIVE; };
    const std::vector<Row> rows = {
        {"another user", "bob", [](P& p) { p.shared_mode = 1; }, nullptr, -19},
        {"an owner change by the owner", "ann",
         [](P& p) {
             p.owner_change = 1;
             p.new_owner = "bob";
         },
         nullptr, -19},
        {"an empty owner", "adm", [](P& p) { p.owner_change = 1; }, nullptr, -18},
        {"a completed reservation, before the requester is looked at", "bob", [](P& p) { p.shared_mode = 1; },
         [](cmReservation* r) { r->reservationStatus = RESERVATION_COMPLETE; }, -21},
        {"a start change while active", "ann", [](P& p) {
             p.start_time_change = 1;
             p.start_time_input = 300;
         },
         active, -21},
        {"a node count while active", "ann",
         [](P& p) {
             p.node_change = 4;
             p.node_number_input = 1;
         },
         active, -21},
        {"a longer duration whose extension finds cm1 taken", "ann", [](P& p) { lengthen(p, 600); },
         [](cmReservation*) { g_taken = {"cm1"}; }, -13},
        {"a node more while the one other machine is taken", "ann",
         [](P& p) {
             p.node_change = 5;
             p.node_number_input = 1;
         },
         [](cmReservation*) { g_taken = {"cm3"}; }, -13},
        {"a host list while active", "ann",
         [](P& p) {
             p.node_change = 6;
             p.node_list_input.insert(string("cm3"));
         },
         active, -21},
        {"an empty user list", "ann", [](P& p) { p.user_list_change = 12; }, nullptr, -18},
        {"a user list kind that is none", "ann",
         [](P& p) {
             p.user_list_change = 15;
             p.user_list.insert(string("cid"));
         },
         nullptr, -18},
        {"a start beyond the last second", "ann",
         [](P& p) {
             p.start_time_change = 1;
             p.start_time_input = INT_MAX;
         },
         nullptr, -18},
        {"a duration beyond the last second", "ann",
         [](P& p) {
             p.duration_change = 3;
             p.duration_input = INT_MAX;
         },
         nullptr, -18},
        {"an end beyond the last second", "ann",
         [](P& p) {
             p.duration_change = 2;
             p.duration_input = INT_MAX - 10;
         },
         nullptr, -18},
        {"a start in the past", "ann",
         [](P& p) {
             p.start_time_change = 1;
             p.start_time_input = -2 * 86400;
         },
         nullptr, -2},
        {"deleting every reserved host", "ann",
         [](P& p) {
             p.node_change = 8;
             p.node_list_input.insert(string("cm1"));
             p.node_list_input.insert(string("cm2"));
         },
         nullptr, -18},
        {"deleting a host not reserved", "ann",
         [](P& p) {
             p.node_change = 8;
             p.node_list_input.insert(string("cm3"));
         },
         nullptr, -18},
        {"adding a host already reserved", "ann",
         [](P& p) {
             p.node_change = 7;
             p.node_list_input.insert(string("cm2"));
         },
         nullptr, -18},
        {"no nodes left", "ann",
         [](P& p) {
             p.node_change = 5;
             p.node_number_input = -2;
         },
         nullptr, -18},
        {"c-nodes while the machine line is absent", "ann",
         [](P& p) {
             p.node_change = 21;
             p.number_of_qx_cnodes = 32;
         },
         nullptr, -13},
        {"a job step the negotiator does not hold", "ann",
         [](P& p) {
             p.node_change = 9;
             p.job_step = "nohost.1.0";
         },
         nullptr, -15},
        {"a later start whose period finds cm1 taken", "ann",
         [](P& p) {
             p.start_time_change = 1;
             p.start_time_input = 3600;
         },
         [](cmReservation*) { g_taken = {"cm1"}; }, -13},
        {"a reservation that does not exist", "ann", [](P& p) { p.reservation_id = "jq.host.999.r"; }, nullptr, -17},
    };
    int number = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        g_taken.clear();
        notices().clear();
        cmReservation* r = reservation(++number);
        if (row.state)
            row.state(r);
        const int start = r->start, duration = r->duration, count = r->reservationUpdateCount, mode = r->mode;
        EXPECT_EQ(change(row.who, r, row.f), row.answer) << logText();
        EXPECT_EQ(r->start, start);
        EXPECT_EQ(r->duration, duration);
        EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1", "cm2"}));
        EXPECT_EQ(r->resnodespath.count(), 2);
        EXPECT_EQ(r->owner, string("ann"));
        EXPECT_EQ(r->mode, mode);
        EXPECT_EQ(r->reservationUpdateCount, count);
        EXPECT_EQ(changeNotices(r->id.chars()), 0);
        EXPECT_TRUE(r->includeFirstOccurrence);
        r->reservationStatus = RESERVATION_WAITING;
    }
}

// Each accepted change answers 0, is applied, raises the update count by
// exactly one and is told to the job queue daemon once.
TEST_F(ChangeReservation, ChangesAreAppliedStampedAndToldOnce)
{
    using P = KwChangeReservationParms;
    struct Row {
        const char* what;
        const char* who;
        std::function<void(P&)> f;
        std::function<void(cmReservation*, long start)> check;
        std::function<void(cmReservation*)> before = nullptr;
    };
    const std::vector<Row> rows = {
        {"shared on", "ann", [](P& p) { p.shared_mode = 1; },
         [](cmReservation* r, long) { EXPECT_TRUE(r->mode & Reservation::SHARED); }},
        {"remove on idle on", "adm", [](P& p) { p.remove_on_idle_mode = 1; },
         [](cmReservation* r, long) { EXPECT_TRUE(r->mode & Reservation::REMOVE_ON_IDLE); }},
        {"users added with the command's code", "ann",
         [](P& p) {
             p.user_list_change = 12;
             p.user_list.insert(string("cid"));
         },
         [](cmReservation* r, long) {
             ASSERT_EQ(r->users.size(), 1);
             EXPECT_EQ(r->users[0], string("cid"));
         }},
        {"a later start", "ann",
         [](P& p) {
             p.start_time_change = 1;
             p.start_time_input = 1800;
         },
         [](cmReservation* r, long start) {
             EXPECT_EQ(r->start, start + 1800);
             EXPECT_EQ(r->setupTime, start + 1800 - 60);
             EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1", "cm2"}));
         }},
        {"a longer duration", "ann",
         [](P& p) {
             p.duration_change = 3;
             p.duration_input = 120;
         },
         [](cmReservation* r, long) { EXPECT_EQ(r->duration, 720); }},
        {"a host added", "ann",
         [](P& p) {
             p.node_change = 7;
             p.node_list_input.insert(string("cm3"));
         },
         [](cmReservation* r, long) {
             EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1", "cm2", "cm3"}));
             EXPECT_EQ(r->resnodespath.count(), 3);
         }},
        {"a host deleted", "ann",
         [](P& p) {
             p.node_change = 8;
             p.node_list_input.insert(string("cm2"));
         },
         [](cmReservation* r, long) {
             EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1"}));
             EXPECT_EQ(r->resnodespath.count(), 1);
         }},
        {"one node less takes the last host", "ann",
         [](P& p) {
             p.node_change = 5;
             p.node_number_input = -1;
         },
         [](cmReservation* r, long) { EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1"})); }},
        {"a new host list", "ann",
         [](P& p) {
             p.node_change = 6;
             p.node_list_input.insert(string("cm3"));
         },
         [](cmReservation* r, long) { EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm3"})); }},
        {"a number of nodes", "ann",
         [](P& p) {
             p.node_change = 4;
             p.node_number_input = 3;
         },
         [](cmReservation* r, long) { EXPECT_EQ(r->resnodespath.count(), 3); }},
        {"a node more takes a machine it does not hold", "ann",
         [](P& p) {
             p.node_change = 5;
             p.node_number_input = 1;
         },
         [](cmReservation* r, long) {
             EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1", "cm2", "cm3"}));
         }},
        {"no node more or less: accepted, the nodes kept", "ann",
         [](P& p) {
             p.node_change = 5;
             p.node_number_input = 0;
         },
         [](cmReservation* r, long) {
             EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1", "cm2"}));
             EXPECT_EQ(r->resnodespath.count(), 2);
         }},
        {"a host the negotiator does not know deleted by name", "ann",
         [](P& p) {
             p.node_change = 8;
             p.node_list_input.insert(string("ghost"));
         },
         [](cmReservation* r, long) {
             EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1", "cm2"}));
             EXPECT_EQ(r->resnodespath.count(), 2);
         },
         [](cmReservation* r) { r->reserved_nodes.insert(string("ghost")); }},
        {"a host deleted with a longer duration: the confirmed rest", "ann",
         [](P& p) {
             p.node_change = 8;
             p.node_list_input.insert(string("cm2"));
             lengthen(p, 60);
         },
         [](cmReservation* r, long) {
             EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1"}));
             EXPECT_EQ(r->resnodespath.count(), 1);
             EXPECT_EQ(r->duration, 660);
         }},
        {"the same owner: accepted, nothing moves", "ann",
         [](P& p) {
             p.owner_change = 1;
             p.new_owner = "ann";
         },
         [](cmReservation* r, long) { EXPECT_EQ(r->owner, string("ann")); }},
    };
    int number = 200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        notices().clear();
        cmReservation* r = reservation(++number);
        if (row.before)
            row.before(r);
        const long start = r->start;
        const int count = r->reservationUpdateCount;
        EXPECT_EQ(change(row.who, r, row.f), 0) << logText();
        row.check(r, start);
        EXPECT_EQ(r->reservationUpdateCount, count + 1);
        EXPECT_EQ(r->modifiedBy, string(row.who));
        EXPECT_EQ(changeNotices(r->id.chars()), 1);
    }
}

// The owner moves only with an owner change, the group only with a group
// change: a group change that carries an owner name keeps the owner and
// its count.
TEST_F(ChangeReservation, OwnerAndGroupMoveOnlyWithTheirOwnChange)
{
    cm& d = daemon_object();
    cmReservation* r = reservation(300);
    UserRec* ann = d.do_get_user("ann");
    UserRec* bob = d.do_get_user("bob");
    ann->max_reservations = bob->max_reservations = 5;
    const int annBefore = ann->cur_total_reservations, bobBefore = bob->cur_total_reservations;
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.group_change = 1;
                         p.new_group = "g2";
                         p.new_owner = "bob";   // carried, not asked for
                     }),
              0)
        << logText();
    EXPECT_EQ(r->group, string("g2"));
    EXPECT_EQ(r->owner, string("ann"));
    EXPECT_EQ(ann->cur_total_reservations, annBefore);
    EXPECT_EQ(bob->cur_total_reservations, bobBefore);

    EXPECT_EQ(change("adm", r,
                     [](KwChangeReservationParms& p) {
                         p.owner_change = 1;
                         p.new_owner = "bob";
                     }),
              0)
        << logText();
    EXPECT_EQ(r->owner, string("bob"));
    EXPECT_EQ(r->group, string("g2"));
    EXPECT_EQ(ann->cur_total_reservations, annBefore - 1);
    EXPECT_EQ(bob->cur_total_reservations, bobBefore + 1);
}

// ACTIVE: a longer duration moves its end-queue entry; adding hosts is
// allowed and the machines are held for it again afterwards.
// An active reservation's start has passed: its owner (no administrator)
// still lengthens it, since the minimum advance is the notice a new or
// moved start needs; its start no longer moves (wrong state).
TEST_F(ChangeReservation, AnActiveReservationWhoseStartHasPassedIsLengthenedByItsOwner)
{
    cmReservation* r = reservation(401, false, {}, Timer::now() - 30, 600);
    activate(r);
    EXPECT_EQ(change("ann", r, [](KwChangeReservationParms& p) { lengthen(p, 60); }), 0) << logText();
    EXPECT_EQ(r->duration, 660);
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.start_time_change = 1;
                         p.start_time_input = -60;
                     }),
              -21)
        << logText();
    EXPECT_EQ(r->duration, 660);
}

TEST_F(ChangeReservation, AnActiveReservationChangesItsEndAndAddsHosts)
{
    cm& d = daemon_object();
    cmReservation* r = reservation(400);
    activate(r);
    EXPECT_EQ(change("ann", r, [](KwChangeReservationParms& p) { lengthen(p, 60); }), 0) << logText();
    EXPECT_EQ(r->duration, 660);
    EXPECT_EQ(d.reservationEndQueue.get_timestamp(r), r->start + 660);
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.node_change = 7;
                         p.node_list_input.insert(string("cm3"));
                     }),
              0)
        << logText();
    EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1", "cm2", "cm3"}));
    EXPECT_TRUE(r->includeFirstOccurrence);
    // Hosts are deleted by name as well.
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.node_change = 8;
                         p.node_list_input.insert(string("cm2"));
                     }),
              0)
        << logText();
    EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1", "cm3"}));
    EXPECT_TRUE(r->includeFirstOccurrence);
    // A refused change (the one machine it could take is taken) leaves
    // the set-aside machines held and the flag set.
    g_taken = {"cm2"};
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.node_change = 5;
                         p.node_number_input = 1;
                     }),
              -13)
        << logText();
    EXPECT_TRUE(r->includeFirstOccurrence);
    EXPECT_EQ(r->resnodespath.count(), 2);
}

// A recurring reservation: the whole series takes no absolute or
// relative start; a single occurrence takes no schedule, expiration or
// binding method; an occurrence may not run into the next one.
TEST_F(ChangeReservation, RecurringReservationsRefuseWhatTheirFormCannotTake)
{
    using P = KwChangeReservationParms;
    struct Row {
        const char* what;
        std::function<void(P&)> f;
        int answer;
    };
    const std::vector<Row> rows = {
        {"an absolute start of the series", [](P& p) {
             p.start_time_change = 0;
             p.start_time_input = static_cast<int>(Timer::now() + 90000);
         },
         -18},
        {"a relative start of the series", [](P& p) {
             p.start_time_change = 1;
             p.start_time_input = 60;
         },
         -18},
        {"a schedule for one occurrence", [](P& p) {
             p.single_occurrence = 1;
             p.recurringSchedule(string("30 * * * *"));
         },
         -18},
        {"an expiration for one occurrence", [](P& p) {
             p.single_occurrence = 1;
             p.expiration = static_cast<int>(Timer::now() + 10 * 86400);
         },
         -18},
        {"a binding method for one occurrence", [](P& p) {
             p.single_occurrence = 1;
             p.binding_method = 8;
         },
         -18},
        {"an occurrence running into the next", [](P& p) {
             p.single_occurrence = 1;
             p.duration_change = 2;
             p.duration_input = 3601;
         },
         -39},
        {"a series duration overlapping the next occurrence", [](P& p) {
             p.duration_change = 2;
             p.duration_input = 3600;
         },
         -39},
        {"an expiration before the new start", [](P& p) {
             p.recurringSchedule(string("0 3 * * *"));
             p.expiration = static_cast<int>(Timer::now() + 3600);
         },
         -18},
        {"a recurrence that is not a crontab rule", [](P& p) { p.recurringSchedule(string("at dawn")); }, -18},
        {"an owner change for one occurrence", [](P& p) {
             p.single_occurrence = 1;
             p.owner_change = 1;
             p.new_owner = "bob";
         },
         -18},
    };
    int number = 500;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cmReservation* r = reservation(++number, true);
        const int count = r->reservationUpdateCount, duration = r->duration;
        EXPECT_EQ(change("adm", r, row.f), row.answer) << logText();
        EXPECT_EQ(r->reservationUpdateCount, count);
        EXPECT_EQ(r->duration, duration);
    }
}

// A single occurrence moved: the occurrence starts later, the series is
// stamped and told.
TEST_F(ChangeReservation, ASingleOccurrenceChangeMovesOnlyThatOccurrence)
{
    cmReservation* r = reservation(600, true);
    cmReservation* o = static_cast<cmReservation*>(r->firstOccurrence);
    ASSERT_NE(o, nullptr);
    const long next = r->recurringSchedule.timeAtIndex(o->occurrenceID + 1);
    const int oStart = o->start, series = r->start, count = r->reservationUpdateCount;
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.single_occurrence = 1;
                         p.start_time_change = 1;
                         p.start_time_input = 600;
                     }),
              0)
        << logText();
    EXPECT_EQ(o->start, oStart + 600);
    EXPECT_EQ(r->start, series) << "the series keeps its schedule";
    EXPECT_EQ(r->recurringSchedule.timeAtIndex(o->occurrenceID + 1), next);
    EXPECT_EQ(r->reservationUpdateCount, count + 1);
    EXPECT_EQ(changeNotices(r->id.chars()), 1);
}

// A change of one occurrence is selected for that occurrence alone and
// never gets an alternate: with cm1 taken in its new period it is -13,
// also when hosts are added with a move (its own machines are checked
// first), and nothing changes.
TEST_F(ChangeReservation, AnOccurrenceWhoseMachineIsTakenGetsNoAlternate)
{
    using P = KwChangeReservationParms;
    struct Row {
        const char* what;
        std::function<void(P&)> f;
    };
    const std::vector<Row> rows = {
        {"a longer occurrence",
         [](P& p) {
             p.single_occurrence = 1;
             lengthen(p, 60);
         }},
        {"an occurrence moved and given a host",
         [](P& p) {
             p.single_occurrence = 1;
             p.start_time_change = 1;
             p.start_time_input = 600;
             p.node_change = 7;
             p.node_list_input.insert(string("cm3"));
         }},
    };
    int number = 620;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cmReservation* r = reservation(++number, true);
        cmReservation* o = static_cast<cmReservation*>(r->firstOccurrence);
        ASSERT_NE(o, nullptr);
        const int start = o->start, duration = o->duration, count = r->reservationUpdateCount;
        g_taken = {"cm1"};
        notices().clear();
        EXPECT_EQ(change("ann", r, row.f), -13) << logText();
        EXPECT_EQ(logged("Unable to change time period of reservation " + std::string(r->id.chars())), 1) << logText();
        EXPECT_EQ(logged("selectAltResourceForRecurringReservation"), 0) << logText();
        EXPECT_TRUE(r->alternateTimes.empty());
        EXPECT_EQ(o->start, start);
        EXPECT_EQ(o->duration, duration);
        EXPECT_EQ(nodes_of(o), (std::vector<std::string>{"cm1", "cm2"}));
        EXPECT_EQ(r->reservationUpdateCount, count);
        EXPECT_EQ(changeNotices(r->id.chars()), 0);
        log->clear();
    }
}

// The first occurrence of a series waits on its alternate, cm3, planned
// by the series' record for its start; a later occurrence has one too. A
// new host list and duration for that occurrence alone replace its record
// and its alternate entry: one of each for its start, on cm2, the record
// the occurrence's own (it ends with the occurrence's new duration) and
// found by the series' lookups; the later alternate stays; and what the
// new record holds in the plan is given back when it leaves, no more.
TEST_F(ChangeReservation, AnOccurrenceChangeReplacesItsSeriesRecordAndAlternate)
{
    cm& d = daemon_object();
    for (cmMachine* m : pool)
        m->reservation_occupancy.setReal(0, 31);
    cmReservation* r = reservation(650, true);
    cmReservation* o = static_cast<cmReservation*>(r->firstOccurrence);
    ASSERT_NE(o, nullptr);
    const long t = o->start;
    std::vector<string> alternate = {string("cm3")};
    const long later = r->recurringSchedule.timeAtIndex(o->occurrenceID + 2);
    r->addAlternate(t, alternate);
    r->addAlternate(later, alternate);
    o->removeAllMachines();
    o->reserved_nodes.clear();
    o->addMachine(pool[2]);
    SimpleVector<ResourceAllocation*> filed;
    filed.insert(alternate_record(r, t, &alternate));
    file_alternate_records(filed);
    auto records = [&] {
        std::vector<ReservationAllocation*> out;
        string id(r->id);
        for (int i = 0; i < d.resource_allocation_list.size(); i++) {
            auto* a = dynamic_cast<ReservationAllocation*>(d.resource_allocation_list[i]);
            if (a != nullptr && a->reservation != nullptr && a->startTime == t &&
                reservation_id_compare(a->reservation, &id) == 0)
                out.push_back(a);
        }
        return out;
    };
    ASSERT_EQ(records().size(), 1u);

    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.single_occurrence = 1;
                         p.node_change = 6;
                         p.node_list_input.insert(string("cm2"));
                         p.duration_change = 2;
                         p.duration_input = 1800;
                     }),
              0)
        << logText();
    EXPECT_EQ(nodes_of(o), (std::vector<std::string>{"cm2"}));
    EXPECT_EQ(o->duration, 1800);
    EXPECT_NE(r->duration, 1800);
    EXPECT_EQ(alternates_of(r), (std::vector<std::pair<long, std::vector<std::string>>>{{later, {"cm3"}}, {t, {"cm2"}}}));
    const std::vector<ReservationAllocation*> now = records();
    ASSERT_EQ(now.size(), 1u) << "the old record is replaced, not kept beside the new one";
    EXPECT_EQ(now[0]->reservation, o);
    EXPECT_EQ(now[0]->expectedEndTime(), t + 1800) << "planned for the occurrence's own duration";
    EXPECT_EQ(now[0]->machines, (std::vector<cmMachine*>{pool[1]}));
    EXPECT_EQ(backfill.reservation_in_resource_list(r, t), now[0]) << "the series' lookups find it";
    backfill.removeReservationAllocationfromResourcesAllocationList(r);
    EXPECT_TRUE(records().empty());
    for (cmMachine* m : pool)
        for (int v = 0; v < virtual_spaces().count(); v++)
            EXPECT_GE(m->reservation_occupancy.getVirtual(v), 0) << m->name.chars() << " V" << v;
}

// A new schedule for a series whose first occurrence waits: the
// occurrence is made again at the schedule's next start, on the series'
// machines; the series' start follows.
TEST_F(ChangeReservation, ANewScheduleReDerivesAWaitingFirstOccurrence)
{
    cmReservation* r = reservation(700, true);
    const long now = Timer::now();
    RecurringSchedule rule;
    ASSERT_EQ(rule.set(string("30 3 * * *"), now + 1), 0);
    const long expected = rule.firstTime();
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) { p.recurringSchedule(string("30 3 * * *")); }),
              0)
        << logText();
    cmReservation* o = static_cast<cmReservation*>(r->firstOccurrence);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(r->recurringSchedule.text(), string("30 3 * * *"));
    EXPECT_EQ(r->start, expected);
    EXPECT_EQ(o->start, expected);
    EXPECT_EQ(o->reservationStatus, RESERVATION_WAITING);
    EXPECT_EQ(nodes_of(o), (std::vector<std::string>{"cm1", "cm2"}));
    EXPECT_EQ(changeNotices(r->id.chars()), 1);
}

// By job step: the step's machines become the reserved ones and the step
// is bound alone (firm, the reservation's method); a running step is
// refused with -16.
TEST_F(ChangeReservation, AJobStepChoosesTheNodesAndIsBound)
{
    auto byStep = [](const char* id) {
        return [id](KwChangeReservationParms& p) {
            p.node_change = 9;
            p.job_step = id;
        };
    };
    cmReservation* r = reservation(800);
    make_job("jq.host.80", "ann", 1);
    cmStep* s = step("jq.host.80.0");
    EXPECT_EQ(change("ann", r,
                     byStep("jq.host.80.0")),
              0)
        << logText();
    EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm3"}));
    EXPECT_EQ(s->reservation_id, r->id);
    EXPECT_EQ(s->reservation_binding_method, Reservation::FIRM_BINDING);
    EXPECT_EQ(1, logged("Bind step jq.host.80.0 only to reservation " + std::string(r->id.chars())));

    cmReservation* other = reservation(801);
    make_job("jq.host.81", "ann", 1, Step::RUNNING, "jq.host", pool[2]);
    EXPECT_EQ(change("ann", other,
                     byStep("jq.host.81.0")),
              -16)
        << logText();
    EXPECT_EQ(nodes_of(other), (std::vector<std::string>{"cm1", "cm2"}));
    // Another user's step is not the owner's to give: -19.
    make_job("jq.host.82", "bob", 1);
    EXPECT_EQ(change("ann", other,
                     byStep("jq.host.82.0")),
              -19)
        << logText();
}

// A step bound to the reservation runs on cm2: deleting cm2 is -19 and
// changes nothing; one node less takes cm1, the last host without one.
TEST_F(ChangeReservation, HostsRunningBoundStepsStay)
{
    cmReservation* r = reservation(900);
    make_job("jq.host.90", "ann", 1, Step::RUNNING, "jq.host", pool[1]);
    step("jq.host.90.0")->reservation_id = r->id;
    const int count = r->reservationUpdateCount;
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.node_change = 8;
                         p.node_list_input.insert(string("cm2"));
                     }),
              -19)
        << logText();
    EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1", "cm2"}));
    EXPECT_EQ(r->reservationUpdateCount, count);
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.node_change = 5;
                         p.node_number_input = -1;
                     }),
              0)
        << logText();
    EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm2"}));
    step("jq.host.90.0")->reservation_id = "";
}

// A series of one node on cm1, every ten minutes for two, with one-time
// reservations holding cm1 at the second occurrence and cm2 at the third,
// so that no one machine is free at every occurrence. A change of the
// whole series' node count or duration gives the second occurrence cm2 as
// its alternate (the third is on cm1 again and needs none), on the
// reservation, in its plan and in the 124 sent; with both machines held at
// the second the change fails -13 naming that occurrence and the
// reservation keeps its machines, alternates and update count.
TEST_F(ChangeReservation, AChangedSeriesGetsAlternatesWhereItsMachineIsTaken)
{
    using P = KwChangeReservationParms;
    pool = {pool[0], pool[1]};
    for (cmMachine* m : pool)
        m->reservation_occupancy.setReal(0, 31);
    ReservationMachineSelection::gather = &gather_free;
    ReservationMachineSelection::byCount = &pick_free;
    ReservationMachineSelection::byHostList = &pick_free_hosts;
    cmMachine::orderSink = &capture_alternates;
    struct Row {
        const char* what;
        std::function<void(P&)> f;
        int duration;   // the series' duration after the change
    };
    const std::vector<Row> rows = {
        {"a new node count", [](P& p) {
             p.node_change = 4;
             p.node_number_input = 1;
         },
         120},
        {"a longer duration", [](P& p) {
             p.duration_change = 3;
             p.duration_input = 60;
         },
         180},
    };
    const std::string noResource =
        "RES: ChangeReservationInboundTransaction: selectAltResourceForRecurringReservation: No enough resource for 1 "
        "occurrence.";
    int number = 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cmReservation* r = series(++number, "*/10 * * * *", 120, {pool[0]});
        const long second = r->recurringSchedule.timeAtIndex(1);
        reservation(++number, false, {pool[0]}, second, 120);
        reservation(++number, false, {pool[1]}, r->recurringSchedule.timeAtIndex(2), 120);
        notices().clear();
        g_sentAlternates.clear();
        const int count = r->reservationUpdateCount;
        const std::vector<std::pair<long, std::vector<std::string>>> expected = {{second, {"cm2"}}};

        EXPECT_EQ(change("ann", r, row.f), 0) << logText();
        EXPECT_EQ(r->duration, row.duration);
        EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1"}));
        EXPECT_EQ(alternates_of(r), expected);
        ReservationAllocation* a = backfill.reservation_in_resource_list(r, second);
        ASSERT_NE(a, nullptr) << "the alternate is planned";
        EXPECT_TRUE(a->alternateResources);
        ASSERT_GT(a->virtualSpace, 0) << "filed in a space of its own";
        EXPECT_EQ(pool[1]->reservation_occupancy.getVirtual(a->virtualSpace), 1) << "cm2 is held there";
        // One for the change, one for the first occurrence made again.
        EXPECT_EQ(r->reservationUpdateCount, count + 2);
        cmReservation* o = static_cast<cmReservation*>(r->firstOccurrence);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->start, r->recurringSchedule.timeAtIndex(0));
        EXPECT_EQ(nodes_of(o), (std::vector<std::string>{"cm1"}));
        EXPECT_EQ(changeNotices(r->id.chars()), 1);
        EXPECT_EQ(g_sentAlternates, expected);

        // cm2 held at the second occurrence as well: nothing is free there.
        reservation(++number, false, {pool[1]}, second, 120);
        notices().clear();
        const int seen = logged(noResource);
        EXPECT_EQ(change("ann", r, row.f), -13) << logText();
        EXPECT_EQ(logged(noResource), seen + 1) << logText();
        EXPECT_EQ(r->duration, row.duration);
        EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1"}));
        EXPECT_EQ(r->resnodespath.count(), 1);
        EXPECT_EQ(alternates_of(r), expected);
        a = backfill.reservation_in_resource_list(r, second);
        ASSERT_NE(a, nullptr) << "the alternate stays planned";
        EXPECT_TRUE(a->alternateResources);
        EXPECT_EQ(r->reservationUpdateCount, count + 2);
        EXPECT_EQ(changeNotices(r->id.chars()), 0);
        // Out again, so that the next row plans without this one's: what
        // the alternate held is given back, no more.
        backfill.removeReservationAllocationfromResourcesAllocationList(r);
        for (int v = 0; v < virtual_spaces().count(); v++)
            EXPECT_EQ(pool[1]->reservation_occupancy.getVirtual(v) < 0, false) << "V" << v;
        forgetAll();
    }
}

// A series on cm1 and cm2, every ten minutes, loses cm2; cm1 is held at
// the second occurrence and cm3 at the third, so no one machine but cm2
// serves all. The series keeps cm1, the second occurrence gets cm3 (never
// the host deleted) and the third, on cm1 again, needs none.
TEST_F(ChangeReservation, ASeriesLosingAHostGetsAnAlternateFromTheOthers)
{
    for (cmMachine* m : pool)
        m->reservation_occupancy.setReal(0, 31);
    ReservationMachineSelection::gather = &gather_free;
    ReservationMachineSelection::byCount = &pick_free;
    ReservationMachineSelection::byHostList = &pick_free_hosts;
    ReservationMachineSelection::byCountAndNames = &pick_free_named;
    cmReservation* r = series(1100, "*/10 * * * *", 120, {pool[0], pool[1]});
    const long second = r->recurringSchedule.timeAtIndex(1);
    reservation(1101, false, {pool[0]}, second, 120);
    reservation(1102, false, {pool[2]}, r->recurringSchedule.timeAtIndex(2), 120);
    EXPECT_EQ(change("ann", r,
                     [](KwChangeReservationParms& p) {
                         p.node_change = 8;
                         p.node_list_input.insert(string("cm2"));
                     }),
              0)
        << logText();
    EXPECT_EQ(nodes_of(r), (std::vector<std::string>{"cm1"}));
    EXPECT_EQ(alternates_of(r), (std::vector<std::pair<long, std::vector<std::string>>>{{second, {"cm3"}}}));
    ReservationAllocation* a = backfill.reservation_in_resource_list(r, second);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->machines, (std::vector<cmMachine*>{pool[2]}));
    backfill.removeReservationAllocationfromResourcesAllocationList(r);
}

TEST(ChangeReservationTables, BindingMethodTable)
{
    const int F = Reservation::FIRM_BINDING, S = Reservation::SOFT_BINDING;
    struct Row {
        int mode, request, result;
    } rows[] = {{F, S, S}, {F, F, F}, {S, F, F}, {S, S, S}, {0, F, F}, {0, S, 0},
                {F | Reservation::SHARED, S, S | Reservation::SHARED}};
    for (const Row& row : rows)
        EXPECT_EQ(change_binding_mode(row.mode, row.request), row.result) << row.mode << " " << row.request;
}

TEST(ChangeReservationTables, ListKindsOfTheCommandCodes)
{
    EXPECT_EQ(change_request_user_kind(11), Reservation::USERS_REPLACE);
    EXPECT_EQ(change_request_user_kind(12), Reservation::USERS_ADD);
    EXPECT_EQ(change_request_user_kind(13), Reservation::USERS_DELETE);
    EXPECT_EQ(change_request_user_kind(14), -1);
    EXPECT_EQ(change_request_group_kind(14), Reservation::GROUPS_REPLACE);
    EXPECT_EQ(change_request_group_kind(15), Reservation::GROUPS_ADD);
    EXPECT_EQ(change_request_group_kind(16), Reservation::GROUPS_DELETE);
    EXPECT_EQ(change_request_group_kind(13), -1);
}

}  // namespace
