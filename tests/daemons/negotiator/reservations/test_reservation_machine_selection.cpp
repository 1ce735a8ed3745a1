// Machines for a reservation period: the value of one machine, the order
// of the machines that qualify, the choice by host list (with names
// allowed missing), by count and by names, the readiness of a reserved
// machine at set-up and the test for steps bound to a reservation.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "negotiator_objects.h"
#include "records/job/step_vars.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_machine_selection.h"

namespace {

// One cm serves the whole test run: it is built at first use and not deleted, so whatever a test
// files in its indexes has to be taken out again in TearDown or the next test would meet it.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

void load_config(const std::string& lines)
{
    // The path is made on the first call and kept, and later calls truncate and rewrite the same
    // file. The inner block closes the stream, which flushes the text before load reads it. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    static std::string path = make_temp_file("vorax-res-selection");
    { std::ofstream(path) << lines; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
}

// A null list and an empty one both give an empty vector. A test that has to tell them apart goes
// through take, which reports the null separately.
std::vector<std::string> names(const SimpleVector<cmMachine*>* list)
{
    std::vector<std::string> out;
    if (list)
        for (int i = 0; i < list->size(); i++)
            out.push_back((*list)[i]->name.chars());
    return out;
}

std::vector<std::string> res_serverpath()
{
    std::vector<std::string> out;
    // The path object is the cursor: locate_first and locate_next both work on it, so the names
    // come out in the order of the index, which is the ranking the tests compare.
    BTreeManager<cmMachine, cmMachine>::Path p(0, 5);
    BTreeManager<cmMachine, cmMachine>& index = daemon_object().RESserverpath;
    for (cmMachine* m = static_cast<cmMachine*>(index.path.locate_first(p)); m;
         m = static_cast<cmMachine*>(index.path.locate_next(p)))
        out.push_back(m->name.chars());
    return out;
}

SimpleVector<string> list_of(const std::vector<const char*>& v)
{
    SimpleVector<string> out(0, 5);
    for (const char* n : v)
        out.insert(n);
    return out;
}

// Owns its result.
std::vector<std::string> take(SimpleVector<cmMachine*>* list, bool& isNull)
{
    // The null test and the copying of the names come before the delete, so the result does not
    // depend on the list. The machines in the list stay with the fixture, which uses them again in
    // later selections.
    isNull = list == nullptr;
    std::vector<std::string> out = names(list);
    delete list;
    return out;
}

class ReservationMachineSelection : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        log.reset(new TempLogFile("vorax-res-selection", D_ALWAYS, D_RESERVATION_HI));
        load_config("RESERVATION_PRIORITY = high\n");
    }
    void TearDown() override
    {
        // The order matters: the reservation index is emptied while its machines still exist, then
        // the running steps give back the reference run() took, the occupancy goes back to 0 and
        // the machine leaves the server path. The machines themselves are released last.
        cm& d = daemon_object();
        gatherMachinesAvailableForReservation(0, 0, nullptr, static_cast<RESPrio>(100));   // empties it
        for (cmMachine* m : machines) {
            for (auto& e : m->runningSteps)
                e.second->rel_ref("test");
            m->runningSteps.clear();
            m->reservation_occupancy.setReal(0);
            d.serverpath.dequeue(m);
        }
        for (cmReservation* r : made) {
            // The removal by id is tried for each reservation made, also for one that
            // reservation() did not file under its id.
            string id(r->id);
            d.global_reservation_path.dequeue(&id);
            r->rel_ref("test");
        }
        negotiator_objects::release_machines(d, machines, true);
        log.reset();
    }
    // A permitting machine of that priority, on the server path.
    cmMachine* machine(const char* name, float prio = 0, int permitted = 1)
    {
        cmMachine* m = negotiator_objects::current_machine(name, machines);
        m->reservation_permitted = permitted;
        m->machprio = prio;
        m->startd_runs_here = 1;
        m->startd_state = "Idle";
        m->stateFlags |= cmMachine::ON_SERVERPATH | cmMachine::STARTD_UP;
        // The machine is filed under itself as key, so the fields set above have to be in place
        // before this call. Passing 0 for permitted gives a machine that is on the server path and
        // yet does not qualify.
        EXPECT_TRUE(daemon_object().serverpath.enqueue(m, m));
        return m;
    }
    cmStep* run(cmMachine* m, int endTime, int preemptable, const char* reservation = "")
    {
        // The id is built from the machine's name and the number of steps it already runs, so the
        // first two steps on rp1 are rp1.0.0 and rp1.1.0. They have to differ, as runningSteps is
        // keyed by the id and an equal one would replace the earlier step.
        cmStep* s = new cmStep((std::string(m->name.chars()) + "." + std::to_string(m->runningSteps.size()) + ".0")
                                   .c_str());
        // This reference belongs to the test: whoever clears runningSteps, a case loop or
        // TearDown, has to give it back first.
        s->get_ref("test");
        s->stepVars(new StepVars());
        s->expected_end_time = endTime;
        s->preemptable = preemptable;
        s->reservation_id = reservation;
        m->runningSteps[s->id().chars()] = s;
        return s;
    }
    cmReservation* reservation(const char* id, bool registered = false)
    {
        cmReservation* r = new cmReservation();
        r->get_ref("test");
        r->id = id;
        made.push_back(r);
        if (registered) {
            string key(id);
            daemon_object().global_reservation_path.enqueue(r, &key);
        }
        return r;
    }

    std::vector<cmMachine*> machines;
    std::vector<cmReservation*> made;
    std::unique_ptr<TempLogFile> log;
};

// The begin of the periods the tests ask for. Step ends are given relative to it: a step ending at
// 10000 is out of the way in time, one ending at 10001 is late.
const int kBegin = 10000;

TEST_F(ReservationMachineSelection, AMachineIsJudgedByPermissionHoldersAndTheEndsOfItsRunningSteps)
{
    cmMachine* m = machine("rs1");
    cmReservation* changed = reservation("h.1.r");
    struct Case {
        const char* what;
        // An end of -1 means that no step is started. The first two rows use 0, so a step does run
        // there, but it ends long before the period; the expected answer therefore comes from the
        // permission or the occupancy, not from the step.
        int permitted, occupancy, end, preemptable;
        // The id the step is bound to. "h.1.r.3" counts as bound to the changed reservation
        // "h.1.r", so the number of an occurrence after the id does not matter.
        const char* boundTo;
        bool existing;
        // The configured value, compared without regard to case: "HiGh" lets an administrator have
        // a machine whose late step is preemptable, "low" leaves it busy.
        const char* priority;
        RESPrio who;
        int expected;
    } cases[] = {
        {"not permitted", 0, 0, 0, 0, "", false, "high", RES_PRIO_ADMIN_ONLY, RES_PRIO_NOT_PERMITTED},
        {"held by a reservation", 1, 1, 0, 0, "", false, "high", RES_PRIO_ADMIN_ONLY, RES_PRIO_RESERVED},
        {"no steps", 1, 0, -1, 0, "", false, "high", RES_PRIO_FREE, RES_PRIO_FREE},
        {"step ends at the begin", 1, 0, kBegin, 0, "", false, "high", RES_PRIO_FREE, RES_PRIO_FREE},
        {"nonpreemptable step ends late", 1, 0, kBegin + 1, 0, "", false, "high", RES_PRIO_ADMIN_ONLY, RES_PRIO_BUSY},
        {"preemptable late, ordinary requester", 1, 0, kBegin + 1, 1, "", false, "high", RES_PRIO_FREE,
         RES_PRIO_BUSY},
        {"preemptable late, administrator, HiGh", 1, 0, kBegin + 1, 1, "", false, "HiGh", RES_PRIO_ADMIN_ONLY,
         RES_PRIO_ADMIN_ONLY},
        {"preemptable late, administrator, low", 1, 0, kBegin + 1, 1, "", false, "low", RES_PRIO_ADMIN_ONLY,
         RES_PRIO_BUSY},
        {"late step bound to the changed reservation", 1, 0, kBegin + 1, 0, "h.1.r.3", true, "high", RES_PRIO_FREE,
         RES_PRIO_FREE},
        {"late step bound to another reservation", 1, 0, kBegin + 1, 0, "h.2.r", true, "high", RES_PRIO_FREE,
         RES_PRIO_BUSY},
    };
    for (const Case& c : cases) {
        load_config(std::string("RESERVATION_PRIORITY = ") + c.priority + "\n");
        m->reservation_permitted = c.permitted;
        m->reservation_occupancy.setReal(c.occupancy);
        if (c.end >= 0)
            run(m, c.end, c.preemptable, c.boundTo);
        // The method answers with a value and also leaves it on the machine in RESprio; the next
        // check holds the two together.
        EXPECT_EQ(c.expected, m->availableForReservation(kBegin, kBegin + 100, c.existing ? changed : nullptr, c.who))
            << c.what;
        EXPECT_EQ(c.expected, m->RESprio) << c.what;
        // The step has to go before the next case, or a late one would make the machine busy in a
        // row that expects it free.
        for (auto& e : m->runningSteps)
            e.second->rel_ref("test");
        m->runningSteps.clear();
    }
}

TEST_F(ReservationMachineSelection, QualifyingMachinesAreRankedAndTheExistingReservationsMarkLastsOneRequest)
{
    cmMachine* held = machine("rsa", 1);
    machine("rsb", 5);
    machine("rsb2", 5);
    machine("rsc", 10);
    cmMachine* admin = machine("rsd", 50);
    cmMachine* ending = machine("rse", 100);
    machine("rsf", 200, 0);   // never qualifies
    // Preemptable and still running 50 after the begin: rsd qualifies for an administrator under
    // the high priority set in SetUp, and not for an ordinary requester.
    run(admin, kBegin + 50, 1);
    run(ending, kBegin - 5, 0);
    cmReservation* changed = reservation("h.3.r");
    // A reservation's machines are marked by their machine_number in its bitmap. This is what
    // makes rsa, with the lowest priority of those that qualify, come first while h.3.r is being
    // changed.
    changed->reservation_bitmap.set(held->machine_number);

    EXPECT_EQ(6, gatherMachinesAvailableForReservation(kBegin, kBegin + 100, changed, RES_PRIO_ADMIN_ONLY));
    // The held rsa (1) leads. The machines without steps follow by falling priority: rsc (10), rsb
    // and rsb2 (5 each). rse, whose step ends in time, comes after them in spite of its 100, and
    // rsd, which has to be preempted for, is last in spite of its 50.
    EXPECT_EQ((std::vector<std::string>{"rsa", "rsc", "rsb", "rsb2", "rse", "rsd"}), res_serverpath());

    // A later request of its own: the held machine goes by its other keys.
    EXPECT_EQ(5, gatherMachinesAvailableForReservation(kBegin, kBegin + 100, nullptr, RES_PRIO_FREE));
    EXPECT_EQ(0, held->already_reserved);
    EXPECT_EQ((std::vector<std::string>{"rsc", "rsb", "rsb2", "rsa", "rse"}), res_serverpath());

    bool isNull = false;
    // The selections by count and by names take from the index the last gather left behind, so a
    // gather has to come first and its requester decides who can be chosen here.
    EXPECT_EQ((std::vector<std::string>{"rsc", "rsb", "rsb2", "rsa", "rse"}),
              take(selectMachinesForReservation(5), isNull));
    take(selectMachinesForReservation(6), isNull);
    EXPECT_TRUE(isNull) << "one more than qualified";
    // Zero machines wanted is a request that succeeds: the answer is an empty list, not null.
    EXPECT_TRUE(take(selectMachinesForReservation(0), isNull).empty());
    EXPECT_FALSE(isNull);

    // With a third argument of 0 or -1 the names are shut out, with 1 they are required. Five
    // qualified and two are shut out, so rsb, rsb2 and rse remain: asking for 2 or 3 succeeds,
    // asking for 4 gives null.
    SimpleVector<string> excluded = list_of({"rsc", "rsa"});
    EXPECT_EQ((std::vector<std::string>{"rsb", "rsb2"}), take(selectMachinesForReservation(2, excluded, 0), isNull));
    take(selectMachinesForReservation(3, excluded, -1), isNull);
    EXPECT_FALSE(isNull) << "three are left besides the excluded";
    take(selectMachinesForReservation(4, excluded, 0), isNull);
    EXPECT_TRUE(isNull);

    // Required names come first, in the order given and not by rank, and the rest is filled from
    // the ranking: rse and rsa, then rsc as the best of the others.
    SimpleVector<string> required = list_of({"rse", "rsa"});
    EXPECT_EQ((std::vector<std::string>{"rse", "rsa", "rsc"}), take(selectMachinesForReservation(3, required, 1), isNull));
    take(selectMachinesForReservation(1, required, 1), isNull);
    EXPECT_TRUE(isNull) << "more names than machines";
    SimpleVector<string> unqualified = list_of({"rsd"});
    take(selectMachinesForReservation(2, unqualified, 1), isNull);
    EXPECT_TRUE(isNull) << "a required name that did not qualify";
}

TEST_F(ReservationMachineSelection, AHostListStopsAtAHostThatDoesNotQualifyAndMayPassOverUnknownNames)
{
    machine("rh1");
    machine("rh2");
    machine("rhno", 0, 0);
    cmMachine* busy = machine("rhbusy");
    run(busy, kBegin + 1, 0);
    // The rows agree on one sum: a list comes back when the chosen hosts number at least the hosts
    // asked for less those allowed missing. rh1, rhno, rh2 with 1 allowed stops at rhno with one
    // chosen, and 1 is less than 3 - 1, so null; rh1, rhno with 1 allowed has 1 of 2 - 1 and is
    // returned.
    struct Case {
        std::vector<const char*> hosts;
        int allowed;
        bool isNull;
        // The code is set apart from the list: a list can come back together with a negative code.
        // An unknown name gives -11, a machine without permission -12 and a busy one -13.
        int rc;
        std::vector<std::string> chosen;
    } cases[] = {
        {{"rh1", "rh2"}, 0, false, 0, {"rh1", "rh2"}},
        {{"rh1", "ghost", "rh2"}, 1, false, -11, {"rh1", "rh2"}},
        {{"rh1", "ghost", "rh2"}, 0, true, -11, {}},
        {{"rh1", "rhno", "rh2"}, 1, true, -12, {}},
        {{"rh1", "rhno"}, 1, false, -12, {"rh1"}},
        {{"rhbusy", "rh1"}, 1, true, -13, {}},
        {{"rh1", "rhbusy"}, 1, false, -13, {"rh1"}},
        {{"free", "rh1"}, 0, true, -11, {}},
        {{"free"}, 0, false, 0, {"rh1", "rh2"}},
        {{"all"}, 0, false, 0, {"rh1", "rh2"}},
    };
    for (const Case& c : cases) {
        SimpleVector<string> hosts = list_of(c.hosts);
        // A start value that no row expects, so that a 0 afterwards is known to have been written
        // by the selection.
        int rc = 99;
        bool isNull = false;
        std::vector<std::string> chosen =
            take(selectMachinesForReservation(hosts, rc, kBegin, kBegin + 100, nullptr, RES_PRIO_FREE, c.allowed),
                 isNull);
        std::string what = std::string(c.hosts[0]) + "... allowed " + std::to_string(c.allowed);
        EXPECT_EQ(c.isNull, isNull) << what;
        EXPECT_EQ(c.rc, rc) << what;
        EXPECT_EQ(c.chosen, chosen) << what;
    }

    // "free" where nothing qualifies: null with no code.
    for (cmMachine* m : machines)
        m->reservation_permitted = 0;
    // "free" and "all" ask for whatever qualifies only when they stand alone; in the row "free",
    // "rh1" the word is looked up as a host name and gives -11.
    SimpleVector<string> free = list_of({"free"});
    int rc = 99;
    EXPECT_EQ(nullptr, selectMachinesForReservation(free, rc, kBegin, kBegin + 100, nullptr, RES_PRIO_FREE, 0));
    EXPECT_EQ(0, rc);
}

TEST_F(ReservationMachineSelection, AReservedMachineIsReadyUnlessItsDaemonOrAnUnboundNonpreemptableStepStandsInTheWay)
{
    cmMachine* m = machine("rp1");
    // This reservation is filed in the global index, while "h.9.r" in the table is not. A
    // nonpreemptable step bound to an occurrence of the first leaves the machine ready, one bound
    // to the second does not.
    reservation("h.5.r", true);
    struct Case {
        int runsHere;
        // "Drain" stands in the way and "Draining" does not, so the state has to be matched as a
        // whole word.
        const char* state;
        int stepPreemptable;   // -1 no step
        const char* boundTo;
        int expected;
    } cases[] = {
        {0, "Idle", -1, "", RESAvailability::RES_STARTD_NOT_RUNNING},
        {1, "Down", -1, "", RESAvailability::RES_STARTD_NOT_RUNNING},
        {1, "Suspend", -1, "", RESAvailability::RES_STARTD_SUSPEND},
        {1, "Flush", -1, "", RESAvailability::RES_STARTD_FLUSH},
        {1, "Drain", -1, "", RESAvailability::RES_STARTD_DRAIN},
        {1, "Draining", -1, "", RESAvailability::RES_AVAILABLE},
        {1, "Busy", 0, "", RESAvailability::RES_NONPREEMPTABLE_STEPS},
        {1, "Busy", 1, "", RESAvailability::RES_AVAILABLE},
        {1, "Busy", 0, "h.5.r.2", RESAvailability::RES_AVAILABLE},
        {1, "Busy", 0, "h.9.r", RESAvailability::RES_NONPREEMPTABLE_STEPS},
    };
    for (const Case& c : cases) {
        m->startd_runs_here = c.runsHere;
        m->startd_state = c.state;
        if (c.stepPreemptable >= 0)
            run(m, kBegin, c.stepPreemptable, c.boundTo);
        // The readiness check runs with the machine locked; the steps are taken off after the
        // unlock, once the answer has been read.
        m->lockMachine("test");
        EXPECT_EQ(c.expected, static_cast<int>(m->prepareForReservationUse())) << c.state << " " << c.boundTo;
        m->unlockMachine("test");
        for (auto& e : m->runningSteps)
            e.second->rel_ref("test");
        m->runningSteps.clear();
    }

    EXPECT_EQ(0, m->runningBoundSteps("h.5.r"));
    run(m, kBegin, 0, "");
    // Two steps run now and one of them is bound. Asking for h.5.r or for h.5.r.1 finds this step
    // of occurrence 4, so the count is by reservation and not by occurrence.
    run(m, kBegin, 0, "h.5.r.4");
    EXPECT_EQ(1, m->runningBoundSteps("h.5.r"));
    EXPECT_EQ(1, m->runningBoundSteps("h.5.r.1")) << "any occurrence";
    EXPECT_EQ(0, m->runningBoundSteps("h.6.r"));
}

}  // namespace
