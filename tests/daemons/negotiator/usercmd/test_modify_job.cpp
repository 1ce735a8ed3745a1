// The negotiator's modify request run by its handler over a connection
// authenticated as a user: the checks each kind of change passes before
// anything is touched (right, state, value), the reply with its codes,
// identifiers and messages, the change made to the step and its queues,
// and the request passed on to the step's job queue daemon.
#include "usercmd_fixture.h"

#include <functional>

#include "foundation/objects/field_io.h"
#include "foundation/wire/kw_protocol.h"
#include "kwapi/client/kw_modify_api.h"
#include "request_pair.h"
#include "model/class_rec.h"
#include "model/user_rec.h"
#include "reservations/cm_reservation.h"
#include "scheduler/top_dog.h"
#include "usercmd/modify_job_inbound_transaction.h"
#include "records/machine/adapter_req.h"
#include "records/machine/cluster_info.h"

namespace {

using namespace usercmd_fixture;

// A modify request passed on to a job queue daemon.
struct Forwarded {
    std::string to;
    int kind;
    std::string value;
    std::vector<std::string> steps;
};

std::vector<Forwarded>& forwarded()
{
    static std::vector<Forwarded> v;
    return v;
}

int capture_modify(cmMachine& m, OutboundTransAction* t)
{
    if (auto* mt = dynamic_cast<ModifyJobOutboundTransaction*>(t)) {
        Forwarded f{m.name.chars(), mt->parms->kinds[0], mt->parms->values[0].chars(), {}};
        for (int i = 0; i < mt->parms->stepList.size(); i++)
            f.steps.push_back(mt->parms->stepList[i].chars());
        forwarded().push_back(f);
    }
    return capture(m, t);
}

struct Reply {
    std::optional<int> value;
    std::vector<int> codes;
    std::vector<std::string> ids;
    std::vector<std::string> messages;
    bool hadMessages = false;
};

KwModifyParms* modify_of(int type, const char* value, std::initializer_list<const char*> steps)
{
    KwModifyParms* p = new KwModifyParms();
    p->get_ref("test");
    p->kinds.insert(type);
    p->values.insert(string(value));
    for (const char* s : steps) p->stepList.insert(string(s));
    return p;
}

class ModifyRequests : public UserRequests {
protected:
    void SetUp() override
    {
        UserRequests::SetUp();
        cmMachine::orderSink = &capture_modify;
        forwarded().clear();
        ASSERT_TRUE(reqpair::load_config("SCHEDULER_TYPE = BACKFILL\nVORAX_ADMIN = adm\nFLOATING_RESOURCES = Licenses(4)\n",
                                         "c1: type = class\n    max_resources = ConsumableCpus(2)\n"
                                         "    max_node_resources = ConsumableMemory(1gb)\n"
                                         "c2: type = class\n"
                                         "nobob: type = class\n    exclude_users = bob\n"
                                         "nog1: type = class\n    exclude_groups = g1\n"
                                         "noboth: type = class\n    exclude_users = bob\n    exclude_groups = g1\n"
                                         "data_stage: type = class\n"));
    }

    // Runs the request and reads the whole reply.
    Reply modify(KwModifyParms* p, const Identity& who, int peerVersion = KW_PROTOCOL_VERSION)
    {
        reqpair::Pair pair;
        pair.request(p);
        p->rel_ref("test");
        KwStream* s = pair.serverStream(who);
        s->setPeerVersion(peerVersion);
        {
            ModifyJobInboundTransaction t(*s, nullptr);
            t.do_command();
        }
        pair.closeServer();
        Reply r;
        pair.readReply([&](KwStream& in) {
            int v = 0;
            if (!in.route(v))
                return 0;
            r.value = v;
            if (v != -1)
                return 1;
            in.skiprecord();
            Element* codes = nullptr;
            Element* ids = nullptr;
            Element* messages = nullptr;
            if (!Element::route_decode(in, codes) || !Element::route_decode(in, ids))
                return 0;
            SimpleVector<int> c(0, 5);
            SimpleVector<string> i(0, 5);
            jobcodec::ints(codes, c);
            jobcodec::texts(ids, i);
            for (int k = 0; k < c.size(); k++) r.codes.push_back(c[k]);
            for (int k = 0; k < i.size(); k++) r.ids.push_back(i[k].chars());
            codes->deallocate();
            ids->deallocate();
            if (Element::route_decode(in, messages) && messages != nullptr) {
                r.hadMessages = true;
                SimpleVector<string> m(0, 5);
                jobcodec::texts(messages, m);
                for (int k = 0; k < m.size(); k++) r.messages.push_back(m[k].chars());
                messages->deallocate();
            }
            return 1;
        });
        return r;
    }

    // The owner's change of jq.host.1.0 refused with -28 and a message
    // holding the text given.
    void expect_refused_with(int type, const char* value, const std::string& message)
    {
        Reply reply = modify(modify_of(type, value, {"jq.host.1.0"}), user("ann"));
        EXPECT_EQ(reply.codes, std::vector<int>{-28}) << value;
        ASSERT_EQ(reply.messages.size(), 1u) << value;
        // The text goes back without its line end.
        const std::string given = !message.empty() && message.back() == '\n' ? message.substr(0, message.size() - 1) : message;
        EXPECT_NE(reply.messages[0].find(given), std::string::npos) << reply.messages[0];
        EXPECT_TRUE(reply.messages[0].empty() || reply.messages[0].back() != '\n') << reply.messages[0];
    }

    static void set_wall_clock(cmStep* s, long long hard, long long soft)
    {
        s->stepVars()->wallClockLimit.make().hard = hard;
        s->stepVars()->wallClockLimit.make().soft = soft;
        s->stepVars()->initialWallClockLimit.make().hard = hard;
        s->stepVars()->initialWallClockLimit.make().soft = soft;
    }
};

// Who may change what, in which state: every refusal gives its code and
// the step, and nothing is changed or passed on.
TEST_F(ModifyRequests, RightsAndStatesAreCheckedBeforeAnyChange)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "ann", 1, Step::RUNNING);
    // A step that arrives Remove Pending is filed Removed and its job
    // ends on the inactive queue's timer at any moment; a step stays
    // Remove Pending, with its job, only when removed here while running.
    make_job("jq.host.3", "ann", 1, Step::RUNNING);
    string requester("adm");
    step("jq.host.3.0")->terminate(requester, 0);
    ASSERT_EQ(step("jq.host.3.0")->state(), Step::REMOVE_PENDING);
    // Scale-across steps: one planned as a top dog, one not.
    make_job("jq.host.4", "ann", 1);
    make_job("jq.host.5", "ann", 1);
    step("jq.host.4.0")->stepVars()->flags |= STEPVARS_SCALE_ACROSS;
    step("jq.host.5.0")->stepVars()->flags |= STEPVARS_SCALE_ACROSS;
    TopDog planned(step("jq.host.4.0"));
    struct Case {
        const char* who;
        int type;
        const char* value;
        const char* step;
        int code;
    } cases[] = {
        {"bob", JOB_CLASS, "c2", "jq.host.1.0", -14},        // another user's step
        {"ann", WCLIMIT_ADD_MIN, "30", "jq.host.2.0", -13},  // the owner may not lengthen
        {"ann", SYSPRIO, "10", "jq.host.1.0", -13},
        {"ann", PREEMPTABLE, "0", "jq.host.1.0", -13},
        {"adm", WCLIMIT_ADD_MIN, "30", "jq.host.1.0", -16},  // not running
        {"ann", JOB_CLASS, "c2", "jq.host.2.0", -12},        // running
        {"adm", SYSPRIO, "10", "jq.host.3.0", -20},          // terminating, even for an administrator
        {"ann", QX_SIZE, "4", "jq.host.1.0", -23},           // not a step of the machine line
        {"ann", JOB_CLASS, "c2", "jq.host.9.0", -15},        // no such step
        {"bob", JOB_CLASS, "c2", "jq.host.4.0", -32},        // a top dog, before the right is asked
        {"ann", ACCOUNT_NO, "77", "jq.host.5.0", -31},       // not for a scale-across step
        {"ann", CLUSTER_OPTION, "scale_across", "jq.host.1.0", -30},   // scale-across not configured
    };
    for (const Case& c : cases) {
        std::string label = std::string(c.who) + " " + kw_modify_type_name(c.type) + " " + c.step;
        Reply r = modify(modify_of(c.type, c.value, {c.step}), user(c.who));
        ASSERT_EQ(r.value, std::optional<int>(-1)) << label;
        EXPECT_EQ(r.codes, std::vector<int>{c.code}) << label;
        EXPECT_EQ(r.ids, std::vector<std::string>{c.step}) << label;
    }
    Reply option = modify(modify_of(CLUSTER_OPTION, "scale_across", {"jq.host.1.0"}), user("ann"));
    ASSERT_EQ(option.messages.size(), 1u);
    EXPECT_NE(option.messages[0].find(": 2512-098 The current configuration does not support scale-across scheduling."),
              std::string::npos)
        << option.messages[0];
    // The name the record carries is no right: the connection's user is
    // the requester.
    for (int type : {WCLIMIT_ADD_MIN, SYSPRIO}) {
        KwModifyParms* claimed = modify_of(type, "30", {"jq.host.2.0"});
        claimed->userName = "adm";
        EXPECT_EQ(modify(claimed, user("ann")).codes, std::vector<int>{-13}) << kw_modify_type_name(type);
    }
    KwModifyParms* claimed = modify_of(JOB_CLASS, "c2", {"jq.host.1.0"});
    claimed->userName = "ann";
    EXPECT_EQ(modify(claimed, user("bob")).codes, std::vector<int>{-14});
    EXPECT_STREQ(step("jq.host.1.0")->stepVars()->jobClass.chars(), "c1");
    EXPECT_EQ(step("jq.host.1.0")->flags() & Step::SYSPRIO_FIXED, 0u);
    EXPECT_TRUE(forwarded().empty());
}

// A request the handler cannot use: an unknown kind and a value that is
// not a number get no reply; empty lists are refused with -15 and no
// element past their end is read.
TEST_F(ModifyRequests, UnusableRequests)
{
    make_job("jq.host.1", "ann", 1);
    EXPECT_FALSE(modify(modify_of(0, "1", {"jq.host.1.0"}), user("adm")).value.has_value());
    EXPECT_FALSE(modify(modify_of(20, "1", {"jq.host.1.0"}), user("adm")).value.has_value());
    EXPECT_FALSE(modify(modify_of(SYSPRIO, "ten", {"jq.host.1.0"}), user("adm")).value.has_value());

    Reply noSteps = modify(modify_of(SYSPRIO, "10", {}), user("adm"));
    EXPECT_EQ(noSteps.value, std::optional<int>(-1));
    EXPECT_EQ(noSteps.codes, std::vector<int>{-15});
    KwModifyParms* noValues = new KwModifyParms();
    noValues->get_ref("test");
    noValues->stepList.insert(string("jq.host.1.0"));
    Reply r = modify(noValues, user("adm"));
    EXPECT_EQ(r.codes, std::vector<int>{-15});
    EXPECT_EQ(r.ids, std::vector<std::string>{"jq.host.1.0"});
    EXPECT_TRUE(forwarded().empty());
}

// The message list goes only to requesters after protocol 149.
TEST_F(ModifyRequests, OldRequestersGetNoMessageList)
{
    make_job("jq.host.1", "ann", 1);
    Reply old = modify(modify_of(JOB_CLASS, "c2", {"jq.host.1.0"}), user("bob"), 149);
    EXPECT_EQ(old.codes, std::vector<int>{-14});
    EXPECT_FALSE(old.hadMessages);
    Reply current = modify(modify_of(JOB_CLASS, "c2", {"jq.host.1.0"}), user("bob"), 150);
    EXPECT_TRUE(current.hadMessages);
    EXPECT_EQ(current.messages, std::vector<std::string>{""});
}

// The class: moved with its records and forwarded; refused for a class
// that does not admit the user (the user named) or the group (the group
// named; the user's code alone when both refuse), and to or from
// data_stage.
TEST_F(ModifyRequests, ClassChanges)
{
    make_job("jq.host.1", "bob", 1);
    cmStep* s = step("jq.host.1.0");
    struct Case {
        const char* cls;
        int code;
        const char* id;
    } refusals[] = {{"nobob", -17, "bob"},
                    {"nog1", -18, "g1"},
                    {"noboth", -17, "bob"},  // one code: the user's
                    {"data_stage", -33, "jq.host.1.0"}};
    for (const Case& c : refusals) {
        Reply r = modify(modify_of(JOB_CLASS, c.cls, {"jq.host.1.0"}), user("bob"));
        EXPECT_EQ(r.codes, std::vector<int>{c.code}) << c.cls;
        EXPECT_EQ(r.ids, std::vector<std::string>{c.id}) << c.cls;
        EXPECT_STREQ(s->stepVars()->jobClass.chars(), "c1") << c.cls;
    }
    EXPECT_TRUE(forwarded().empty());

    Reply ok = modify(modify_of(JOB_CLASS, "c2", {"jq.host.1.0", "jq.host.1.1"}), user("bob"));
    EXPECT_EQ(ok.value, std::optional<int>(0));
    EXPECT_STREQ(s->stepVars()->jobClass.chars(), "c2");
    ASSERT_NE(s->class_rec, nullptr);
    EXPECT_EQ(s->class_rec, daemon_object().do_get_class("c2"));
    EXPECT_EQ(s->state(), Step::IDLE);
    ASSERT_EQ(forwarded().size(), 1u);
    EXPECT_EQ(forwarded()[0].to, "jq.host");
    EXPECT_EQ(forwarded()[0].kind, JOB_CLASS);
    EXPECT_EQ(forwarded()[0].value, "c2");
    // Only the first step named is changed and passed on.
    EXPECT_EQ(forwarded()[0].steps, std::vector<std::string>{"jq.host.1.0"});

    // A queued step missing from its user class queue is a broken model:
    // the change stops the daemon rather than filing the step twice.
    ASSERT_NE(s->cmFlags & cmStep::QUEUED_STEP, 0u);
    ASSERT_TRUE(s->uclass_rec->removeQueued(s));
    EXPECT_EXIT(modify(modify_of(JOB_CLASS, "c1", {"jq.host.1.0"}), user("bob")), ::testing::ExitedWithCode(1),
                "Step jq.host.1.0 not in user class queue\\.");
    s->uclass_rec->addQueued(s);
}

// A class change keeps a priority the administrator fixed, and the old
// class's record, full before, admits the step it held back.
TEST_F(ModifyRequests, ClassChangeKeepsAFixedPriorityAndFreesTheOldClassRecord)
{
    // A user of its own: the limit set on its class-user record stays
    // with that record.
    make_job("jq.host.1", "ck", 1);
    cmStep* moved = step("jq.host.1.0");
    ASSERT_NE(moved->uclass_rec, nullptr);
    moved->uclass_rec->max_steps_queued = 1;
    make_job("jq.host.2", "ck", 1);
    cmStep* held = step("jq.host.2.0");
    ASSERT_EQ(held->cmFlags & cmStep::QUEUED_STEP, 0u) << "held back by the class's limit";
    EXPECT_EQ(modify(modify_of(SYSPRIO, "1000", {"jq.host.1.0"}), user("adm")).value, std::optional<int>(0));
    EXPECT_EQ(modify(modify_of(JOB_CLASS, "c2", {"jq.host.1.0"}), user("ck")).value, std::optional<int>(0));
    EXPECT_EQ(moved->q_sysprio, 1000);
    EXPECT_EQ(moved->sysprio, 1000);
    EXPECT_NE(moved->flags() & Step::SYSPRIO_FIXED, 0u);
    EXPECT_NE(moved->cmFlags & cmStep::QUEUED_STEP, 0u);
    EXPECT_NE(held->cmFlags & cmStep::QUEUED_STEP, 0u) << "the old class record admits the step it held";
}

// The system priority: fixed by the administrator (also at the value it
// has), on any state that is not terminating; later evaluations keep it.
TEST_F(ModifyRequests, SystemPriorityIsFixed)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "ann", 1, Step::RUNNING);
    for (const char* id : {"jq.host.1.0", "jq.host.2.0"}) {
        cmStep* s = step(id);
        const int before = s->q_sysprio;
        Reply r = modify(modify_of(SYSPRIO, std::to_string(before).c_str(), {id}), user("adm"));
        EXPECT_EQ(r.value, std::optional<int>(0)) << id;
        EXPECT_NE(s->flags() & Step::SYSPRIO_FIXED, 0u) << id;
        r = modify(modify_of(SYSPRIO, "1000", {id}), user("adm"));
        EXPECT_EQ(r.value, std::optional<int>(0)) << id;
        EXPECT_EQ(s->q_sysprio, 1000) << id;
        EXPECT_EQ(s->calculate_sysprio(), 1000) << id;
    }
    EXPECT_EQ(step("jq.host.2.0")->state(), Step::RUNNING);
    EXPECT_EQ(forwarded().size(), 4u);
}

// A fixed priority lets no step in and moves none: the step keeps its
// place in the counts of its records, whichever of them is full, and the
// step they hold back stays held, also when it is the one fixed.
TEST_F(ModifyRequests, AFixedPriorityAdmitsNoHeldStepAndMovesNone)
{
    struct Case {
        const char* what;
        const char* owner;   // a user of their own: records of their own
        bool userLimit;      // the user's record is full, else the class-user record
        bool fixHeld;        // the held step's priority is fixed, else the admitted one's
    } cases[] = {
        {"the admitted step, its class-user record full", "fa", false, false},
        {"the admitted step, its user record full", "fb", true, false},
        {"the held step, its class-user record full", "fc", false, true},
        {"the held step, its user record full", "fd", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first = "jq.host." + std::to_string(++n), second = "jq.host." + std::to_string(++n);
        make_job(first.c_str(), c.owner, 1);
        cmStep* admitted = step(first + ".0");
        ASSERT_NE(admitted->cmFlags & cmStep::QUEUED_STEP, 0u);
        if (c.userLimit)
            admitted->user_rec->max_steps_queued = 1;
        else
            admitted->uclass_rec->max_steps_queued = 1;
        make_job(second.c_str(), c.owner, 1);
        cmStep* held = step(second + ".0");
        ASSERT_EQ(held->state(), Step::NOT_QUEUED) << "held back by the limit";
        cmStep* fixed = c.fixHeld ? held : admitted;
        EXPECT_EQ(modify(modify_of(SYSPRIO, "1000", {fixed->id().chars()}), user("adm")).value,
                  std::optional<int>(0));
        EXPECT_EQ(fixed->q_sysprio, 1000);
        EXPECT_EQ(admitted->state(), Step::IDLE);
        EXPECT_NE(admitted->cmFlags & cmStep::QUEUED_STEP, 0u);
        EXPECT_EQ(held->state(), Step::NOT_QUEUED);
        EXPECT_EQ(held->cmFlags & cmStep::QUEUED_STEP, 0u);
        EXPECT_EQ(admitted->user_rec->steps_queued, 1);
        EXPECT_EQ(admitted->uclass_rec->steps_queued, 1);
    }
}

// Account and preemptability are stored and passed on. Preemptability,
// one row a step: a value other than 0 and 1 changes nothing and is
// passed on all the same; a data-staging step is never made preemptable
// (-34); a preemptable running step that would run into a reservation is
// not made nonpreemptable (-21), one that is not preemptable is not looked
// at. A refusal names the step and passes nothing on.
TEST_F(ModifyRequests, AccountAndPreemptability)
{
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    EXPECT_EQ(modify(modify_of(ACCOUNT_NO, "77", {"jq.host.1.0"}), user("ann")).value, std::optional<int>(0));
    EXPECT_STREQ(s->stepVars()->account.chars(), "77");
    EXPECT_EQ(forwarded().size(), 1u);

    // A reservation on the running steps' machine, setting up within the
    // hour they still run.
    const int now = static_cast<int>(Timer::now());
    cmReservation* r = new cmReservation();
    r->get_ref("test");
    r->id = "jq.host.r";
    r->scheddHost = "jq.host";
    r->start = now + 660;
    r->duration = 300;
    r->setupTime = now + 600;
    r->expiration = -1;
    r->reservationStatus = RESERVATION_WAITING;
    Vector<string> names(0, 5);
    names.insert(string("exec.host"));
    r->addMachines(names);
    string key(r->id);
    ASSERT_EQ(1, daemon_object().global_reservation_path.enqueue(r, &key));

    struct Case {
        const char* what;
        const char* value;
        int preemptable;   // before
        bool running;      // on the reserved machine
        bool dataStaging;
        int code;          // 0: success
        int after;         // preemptable after
    } cases[] = {
        {"made nonpreemptable", "0", 1, false, false, 0, 0},
        {"5 changes nothing", "5", 0, false, false, 0, 0},
        {"5 changes nothing, preemptable", "5", 1, false, false, 0, 1},
        {"made preemptable", "1", 0, false, false, 0, 1},
        {"a data-staging step", "1", 0, false, true, -34, 0},
        {"0 on a step not preemptable", "0", 0, true, false, 0, 0},
        {"a running step made preemptable", "1", 0, true, false, 0, 1},
        {"a running step that would run into the reservation", "0", 1, true, false, -21, 1},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string job = "jq.host." + std::to_string(++n), id = job + ".0";
        make_job(job.c_str(), "ann", 1, c.running ? Step::RUNNING : Step::IDLE);
        cmStep* t = step(id);
        t->preemptable = c.preemptable;
        if (c.dataStaging)
            t->stepVars()->flags |= StepVars::DSTG_OUTBOUND;
        if (c.running) {
            t->refreshMachineList();
            t->expected_end_time = now + 3600;
        }
        const size_t sent = forwarded().size();
        Reply reply = modify(modify_of(PREEMPTABLE, c.value, {id.c_str()}), user("adm"));
        if (c.code == 0) {
            EXPECT_EQ(reply.value, std::optional<int>(0));
            EXPECT_EQ(forwarded().size(), sent + 1);
        } else {
            EXPECT_EQ(reply.codes, std::vector<int>{c.code});
            EXPECT_EQ(reply.ids, std::vector<std::string>{id});
            EXPECT_EQ(forwarded().size(), sent);
        }
        EXPECT_EQ(t->preemptable, c.after);
    }
    daemon_object().global_reservation_path.dequeue(&key);
    r->removeAllMachines();
    r->rel_ref("test");
}

// The request of a step of the machine line: each change from a step
// that asks by size 8, shape 2x2x2 and names no partition (or, where
// named, partition p0 with a torus, no rotation and requirements), with
// its code or the fields it leaves; every accepted change is passed on.
TEST_F(ModifyRequests, MachineLineRequest)
{
    struct Want {
        int size, x, y, z, connection;
        const char* partition;
        bool rotate;
        const char* requirements;
        int type;
    };
    struct Case {
        int kind;
        const char* value;
        bool named;   // the step asks for partition p0
        int code;     // 0 accepted, 1 refused without a code
        Want want;
    };
    const Want asked{8, 2, 2, 2, 1, "", false, "Memory >= 512", 0};
    const Want namedAsked{0, 0, 0, 0, 1, "p0", false, "Memory >= 512", 0};
    const std::vector<Case> cases = {
        {QX_SIZE, "512", false, 0, {512, 0, 0, 0, 1, "", false, "Memory >= 512", 0}},
        {QX_SIZE, "512", true, 0, {512, 0, 0, 0, 0, "", true, "", 0}},
        {QX_SIZE, "0", false, -24, asked},
        {QX_SIZE, "-5", false, -24, asked},
        {QX_SHAPE, "1x2x3", false, 0, {0, 1, 2, 3, 1, "", false, "Memory >= 512", 0}},
        {QX_SHAPE, "2x1x1", true, 0, {0, 2, 1, 1, 0, "", true, "", 0}},
        {QX_SHAPE, "2x2", false, -22, asked},
        {QX_SHAPE, "2x0x2", false, -22, asked},
        {QX_CONNECTION, "3", false, 0, {8, 2, 2, 2, 3, "", false, "Memory >= 512", 0}},
        {QX_CONNECTION, "2", false, -25, asked},
        {QX_CONNECTION, "0", true, -27, namedAsked},
        {QX_PARTITION, "R001", false, 0, {0, 0, 0, 0, 0, "R001", true, "", 0}},
        {QX_PARTITION, "", false, -26, asked},
        {QX_ROTATE, "7", false, 0, {8, 2, 2, 2, 1, "", true, "Memory >= 512", 0}},
        {QX_ROTATE, "1", true, -27, namedAsked},
        {QX_REQUIREMENTS, "Memory >= 1024", false, 0, {8, 2, 2, 2, 1, "", false, "Memory >= 1024", 0}},
        {QX_REQUIREMENTS, "", false, 1, asked},
        {QX_REQUIREMENTS, "Memory >= 1024", true, -27, namedAsked},
        {QX_PARTITION_TYPE, "4", false, 0, {8, 2, 2, 2, 1, "", false, "Memory >= 512", 4}},
        {QX_PARTITION_TYPE, "5", false, -25, asked},
    };
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    s->mode = Step::HEXASPAN;
    StepVars* v = s->stepVars();
    size_t passedOn = 0;
    for (const Case& c : cases) {
        const std::string label = std::string(kw_modify_type_name(c.kind)) + " '" + c.value + "'" + (c.named ? " named" : "");
        v->qxSize = c.named ? 0 : 8;
        v->qxShape.make() = c.named ? Size3D() : Size3D(2, 2, 2);
        v->qxConnection = QX_TORUS;
        v->qxPartitionName = c.named ? "p0" : "";
        v->flags &= ~static_cast<unsigned int>(StepVars::ROTATE);
        v->qxRequirements = "Memory >= 512";
        v->qxPartitionType = 0;
        Reply r = modify(modify_of(c.kind, c.value, {"jq.host.1.0"}), user("ann"));
        if (c.code == 0) {
            EXPECT_EQ(r.value, std::optional<int>(0)) << label;
            passedOn++;
        } else {
            EXPECT_EQ(r.value, std::optional<int>(-1)) << label;
            EXPECT_EQ(r.codes, c.code == 1 ? std::vector<int>{} : std::vector<int>{c.code}) << label;
            EXPECT_EQ(r.ids, std::vector<std::string>{"jq.host.1.0"}) << label;
        }
        EXPECT_EQ(forwarded().size(), passedOn) << label;
        EXPECT_EQ(v->qxSize, c.want.size) << label;
        EXPECT_EQ(v->qxShape->x, c.want.x) << label;
        EXPECT_EQ(v->qxShape->y, c.want.y) << label;
        EXPECT_EQ(v->qxShape->z, c.want.z) << label;
        EXPECT_EQ(v->qxConnection, c.want.connection) << label;
        EXPECT_STREQ(v->qxPartitionName.chars(), c.want.partition) << label;
        EXPECT_EQ((v->flags & StepVars::ROTATE) != 0, c.want.rotate) << label;
        EXPECT_STREQ(v->qxRequirements.chars(), c.want.requirements) << label;
        EXPECT_EQ(v->qxPartitionType, c.want.type) << label;
    }
    // The users allowed on the partition, in order; an empty list changes
    // nothing.
    EXPECT_EQ(modify(modify_of(QX_USER_LIST, "ann  bob carl", {"jq.host.1.0"}), user("ann")).value, std::optional<int>(0));
    ASSERT_EQ(v->qxUserList.size(), 3);
    EXPECT_STREQ(v->qxUserList[0].chars(), "ann");
    EXPECT_STREQ(v->qxUserList[2].chars(), "carl");
    Reply empty = modify(modify_of(QX_USER_LIST, " ", {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(empty.value, std::optional<int>(-1));
    EXPECT_EQ(v->qxUserList.size(), 3);
    // The refusal says what was wrong, under the function's name.
    Reply shape = modify(modify_of(QX_SHAPE, "2x2", {"jq.host.1.0"}), user("ann"));
    ASSERT_EQ(shape.messages.size(), 1u);
    EXPECT_EQ(shape.messages[0], "virtual void ModifyJobInboundTransaction::do_command(): 2x2 is not valid for QX_SHAPE.  "
                                 "SHAPE must be specified as XxYxZ where X, Y and Z are integers greater than zero.  "
                                 "Step will not be changed. \n");
}

// Consumable CPUs and memory: every task's requirement replaced (found
// without regard to case) or added; the master task of a parallel step
// gets none.
TEST_F(ModifyRequests, ConsumableRequirements)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "ann", 1);
    cmStep* serial = step("jq.host.1.0");
    Task* t = serial->nodes.first->elem->tasks.first->elem;
    t->addResourceReq("consumablecpus", 4);
    EXPECT_EQ(modify(modify_of(CONSUMABLE_CPUS, "0", {"jq.host.1.0"}), user("ann")).value, std::optional<int>(0));
    EXPECT_EQ(t->resourceReq("consumablecpus"), 0);
    EXPECT_EQ(modify(modify_of(CONSUMABLE_MEMORY, "4096", {"jq.host.1.0"}), user("ann")).value, std::optional<int>(0));
    EXPECT_EQ(t->resourceReq("ConsumableMemory"), 4096);
    EXPECT_EQ(serial->recreate_step_vector, 1);

    cmStep* parallel = step("jq.host.2.0");
    parallel->mode = Step::PARALLEL;
    Node* n = parallel->nodes.first->elem;
    Task* master = n->tasks.first->elem;
    master->parallelType = Task::MASTER;
    Task* worker = new Task();
    worker->numTasks = 2;
    n->addTask(worker);
    EXPECT_EQ(modify(modify_of(CONSUMABLE_MEMORY, "512", {"jq.host.2.0"}), user("ann")).value, std::optional<int>(0));
    EXPECT_EQ(master->resourceReq("ConsumableMemory"), -1);
    EXPECT_EQ(worker->resourceReq("ConsumableMemory"), 512);
    ASSERT_EQ(forwarded().size(), 3u);
    EXPECT_EQ(forwarded()[1].kind, CONSUMABLE_MEMORY);
    EXPECT_EQ(forwarded()[1].value, "4096");

    // What the job queue daemon logs of the change: the tasks whose
    // requirement took the amount, and those that gained one.
    int updated = -1;
    EXPECT_EQ(kw_modify_set_task_requirement(serial, "ConsumableCpus", 2, &updated), 0);
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(kw_modify_set_task_requirement(parallel, "ConsumableCpus", 2, &updated), 1);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(master->resourceReq("ConsumableCpus"), -1);
}

// Wall-clock extensions of a running step: both limits, current and
// original, lengthened and capped; the end times move; the forwarded kind
// names the limits changed; a limit not set or unlimited is left alone,
// and with neither changed nothing is passed on. An extension of 0 or
// less changes nothing: it must not wrap into an unlimited limit.
TEST_F(ModifyRequests, WallClockExtensions)
{
    struct Case {
        long long hard, soft;
        const char* minutes;
        long long newHard, newSoft;
        int forwardedKind;   // 0: nothing passed on
    } cases[] = {
        {3600, 3000, "30", 5400, 4800, 3 | 0x10000 | 0x100000},
        {3600, -1, "10", 4200, -1, 3 | 0x10000},
        {2147483647LL - 1000, 600, "40", 2147483647LL, 3000, 3 | 0x10000 | 0x100000},
        {2147483647LL, 2147483647LL, "10", 2147483647LL, 2147483647LL, 0},
        {-1, -1, "10", -1, -1, 0},
        {3600, 3000, "0", 3600, 3000, 0},
        {3600, 3000, "-5", 3600, 3000, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string id = "jq.host." + std::to_string(++n);
        make_job(id.c_str(), "ann", 1, Step::RUNNING);
        cmStep* s = step(id + ".0");
        set_wall_clock(s, c.hard, c.soft);
        s->expected_end_time = 1700003600;
        s->soft_limit_end_time = 1700003000;
        forwarded().clear();
        std::string label = std::to_string(c.hard) + "/" + std::to_string(c.soft) + " + " + c.minutes;
        Reply r = modify(modify_of(WCLIMIT_ADD_MIN, c.minutes, {(id + ".0").c_str()}), user("adm"));
        EXPECT_EQ(r.value, std::optional<int>(0)) << label;
        EXPECT_EQ(s->stepVars()->wallClockLimit->hard, c.newHard) << label;
        EXPECT_EQ(s->stepVars()->wallClockLimit->soft, c.newSoft) << label;
        EXPECT_EQ(s->stepVars()->initialWallClockLimit->hard, c.newHard) << label;
        if (c.forwardedKind == 0) {
            EXPECT_TRUE(forwarded().empty()) << label;
            EXPECT_EQ(s->expected_end_time, 1700003600) << label;
            continue;
        }
        ASSERT_EQ(forwarded().size(), 1u) << label;
        EXPECT_EQ(forwarded()[0].kind, c.forwardedKind) << label;
        if (c.newHard != c.hard) {
            EXPECT_EQ(s->expected_end_time, 1700003600 + std::atoi(c.minutes) * 60) << label;
        }
    }
}

TEST_F(ModifyRequests, WallClockExtensionFiledAgainByItsNewEndTime)
{
    make_job("jq.host.1", "ann", 1, Step::RUNNING);
    cmStep* s = step("jq.host.1.0");
    set_wall_clock(s, 3600, 3000);
    s->expected_end_time = 1700003600;
    s->soft_limit_end_time = 1700003000;
    cm& d = daemon_object();
    // The queues are driven by the test only: their end times are past,
    // and a running timer would take the steps out as limits reached.
    d.wallClockHardQueue.update_interval(0);
    d.wallClockSoftQueue.update_interval(0);
    queues_lock("test");
    d.wallClockHardQueue.enqueue(s);
    queues_unlock("test");
    EXPECT_EQ(ModifyJobInboundTransaction::extend_hard_wall_clock_limit(s, 600, 0), 1);
    EXPECT_EQ(s->expected_end_time, 1700004200);
    // Still filed: taking it out answers that it was there.
    EXPECT_EQ(d.wallClockHardQueue.dequeue(s), 1);
    // Not in the soft queue: extended, not filed.
    EXPECT_EQ(ModifyJobInboundTransaction::extend_soft_wall_clock_limit(s, 600, 0), 1);
    EXPECT_EQ(d.wallClockSoftQueue.dequeue(s), 0);
    // The not-queued flag leaves the queue alone.
    queues_lock("test");
    d.wallClockHardQueue.enqueue(s);
    queues_unlock("test");
    EXPECT_EQ(ModifyJobInboundTransaction::extend_hard_wall_clock_limit(s, 600, 1), 1);
    EXPECT_EQ(d.wallClockHardQueue.dequeue(s), 1);
    s->soft_limit_reached = 1;
    EXPECT_EQ(ModifyJobInboundTransaction::extend_soft_wall_clock_limit(s, 600, 0), 0);

    // Under the API scheduler the request leaves the wall-clock queues
    // alone and says so to the job queue daemon.
    make_job("jq.host.2", "ann", 1, Step::RUNNING);
    cmStep* api = step("jq.host.2.0");
    set_wall_clock(api, 3600, 3000);
    queues_lock("test");
    d.wallClockHardQueue.enqueue(api);
    queues_unlock("test");
    d.apiScheduler = 1;
    forwarded().clear();
    EXPECT_EQ(modify(modify_of(WCLIMIT_ADD_MIN, "30", {"jq.host.2.0"}), user("adm")).value, std::optional<int>(0));
    d.apiScheduler = 0;
    EXPECT_EQ(api->stepVars()->wallClockLimit->hard, 5400);
    EXPECT_EQ(api->stepVars()->wallClockLimit->soft, 4800);
    ASSERT_EQ(forwarded().size(), 1u);
    EXPECT_EQ(forwarded()[0].kind, 3 | 0x1000 | 0x10000 | 0x100000);
    EXPECT_EQ(logged("removed Step jq.host.2.0 from wallclockhardqueue"), 0);
    EXPECT_EQ(d.wallClockHardQueue.dequeue(api), 1);
}

// The resources statement: checked whole before any task changes (a bad
// name, an amount above the class's max_resources), replaced on every task
// but a parallel step's master; data-staging steps take dstg_resources
// only, and that refusal comes before the right is looked at.
TEST_F(ModifyRequests, ResourceStatements)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    Task* t = s->nodes.first->elem->tasks.first->elem;
    t->addResourceReq("ConsumableMemory", 100);
    struct Refusal {
        const char* value;
        std::string message;
    } refusals[] = {
        {"ConsumableCpus(1) bad!name(2)", "The string \"bad!name\" is not a valid consumable resource name"},
        {"ConsumableCpus(x)", "The value associated with consumable resource \"ConsumableCpus\" is not valid."},
        {"ConsumableCpus(3)", "2512-596 The amount of the \"ConsumableCpus\" resource requested exceeds "
                              "the maximum allowed for the \"c1\" class.\n"},
    };
    for (const Refusal& r : refusals) {
        expect_refused_with(RESOURCES, r.value, r.message);
        EXPECT_EQ(t->resourceReq("ConsumableMemory"), 100) << r.value;
    }
    EXPECT_TRUE(forwarded().empty());

    // A resource named twice: the first amount only, with a warning.
    EXPECT_EQ(modify(modify_of(RESOURCES, "ConsumableCpus(2) ConsumableMemory(1gb) ConsumableCpus(1)", {"jq.host.1.0"}),
                     user("ann"))
                  .value,
              std::optional<int>(0));
    EXPECT_EQ(t->resourceReq("ConsumableCpus"), 2);
    EXPECT_EQ(t->resourceNames.size(), 2);
    EXPECT_EQ(t->resourceReq("ConsumableMemory"), 1024);
    EXPECT_EQ(modify(modify_of(RESOURCES, "", {"jq.host.1.0"}), user("ann")).value, std::optional<int>(0));
    EXPECT_EQ(t->resourceNames.size(), 0);
    EXPECT_EQ(forwarded().size(), 2u);

    // A data-staging step: resources refused before the right is looked
    // at; dstg_resources refused on any other step.
    step("jq.host.2.0")->stepVars()->flags |= StepVars::DSTG_INBOUND;
    Reply dstg = modify(modify_of(RESOURCES, "ConsumableCpus(1)", {"jq.host.2.0"}), user("bob"));
    EXPECT_EQ(dstg.codes, std::vector<int>{-28});
    ASSERT_EQ(dstg.messages.size(), 1u);
    EXPECT_NE(dstg.messages[0].find("2512-213 Cannot modify the resources keyword for data stage step jq.host.2.0."),
              std::string::npos)
        << dstg.messages[0];
    Reply plain = modify(modify_of(DSTG_RESOURCES, "ConsumableCpus(1)", {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(plain.codes, std::vector<int>{-28});
    ASSERT_EQ(plain.messages.size(), 1u);
    EXPECT_NE(plain.messages[0].find("2513-214"), std::string::npos) << plain.messages[0];
}

// The node_resources statement: checked whole before any node changes (a
// floating resource, a resource the tasks' statement names, an amount
// above the class's max_node_resources, a bad name among good ones), then
// every node's own list replaced, the tasks' left as they were.
TEST_F(ModifyRequests, NodeResourceStatements)
{
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    s->mode = Step::PARALLEL;
    Node* first = s->nodes.first->elem;
    Task* master = first->tasks.first->elem;
    master->parallelType = Task::MASTER;
    master->addResourceReq("Scratch", 1);   // a master's list is no statement
    Task* worker = new Task();
    worker->numTasks = 2;
    worker->addResourceReq("ConsumableCpus", 1);
    first->addTask(worker);
    Node* second = new Node();
    s->addNode(second);
    first->addResourceReq("ConsumableMemory", 100);
    struct Refusal {
        const char* value;
        std::string message;
    } refusals[] = {
        {"ConsumableMemory(10) licenses(1)",
         "2512-589 Syntax error: The floating resource \"licenses\" cannot be specified using the \"node_resources\" "
         "keyword.\n"},
        {"consumablecpus(1)", "2512-590 Syntax error: The consumable resource \"consumablecpus\" is specified by both "
                              "the \"resources\" and \"node_resources\" statements.\n"},
        {"ConsumableMemory(2gb)", "2512-596 The amount of the \"ConsumableMemory\" resource requested exceeds the "
                                  "maximum allowed for the \"c1\" class.\n"},
        {"ConsumableMemory(10) bad!name(2)", "The string \"bad!name\" is not a valid consumable resource name"},
    };
    for (const Refusal& r : refusals) {
        expect_refused_with(NODE_RESOURCES, r.value, r.message);
        EXPECT_EQ(first->resourceReq("ConsumableMemory"), 100) << r.value;
        EXPECT_EQ(second->resourceReqCount(), 0) << r.value;
    }
    EXPECT_TRUE(forwarded().empty());

    EXPECT_EQ(modify(modify_of(NODE_RESOURCES, "ConsumableMemory(1gb) Scratch(3)", {"jq.host.1.0"}), user("ann")).value,
              std::optional<int>(0));
    for (Node* n : {first, second}) {
        EXPECT_EQ(n->resourceReqCount(), 2);
        EXPECT_EQ(n->resourceReq("ConsumableMemory"), 1024);
        EXPECT_EQ(n->resourceReq("Scratch"), 3);
    }
    EXPECT_EQ(worker->resourceReq("ConsumableCpus"), 1);
    EXPECT_EQ(worker->resourceNames.size(), 1);
    EXPECT_EQ(s->recreate_step_vector, 1);
    ASSERT_EQ(forwarded().size(), 1u);
    EXPECT_EQ(forwarded()[0].kind, NODE_RESOURCES);
    EXPECT_EQ(forwarded()[0].value, "ConsumableMemory(1gb) Scratch(3)");
    EXPECT_EQ(modify(modify_of(NODE_RESOURCES, "", {"jq.host.1.0"}), user("ann")).value, std::optional<int>(0));
    EXPECT_EQ(first->resourceReqCount(), 0);
    EXPECT_EQ(second->resourceReqCount(), 0);
}

// A resource a node's statement names is not asked per task: resources
// naming it are refused on the first node's statement; a consumable
// change is checked on every node before any task changes.
TEST_F(ModifyRequests, TaskStatementsDoNotNameTheNodesResources)
{
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    Node* first = s->nodes.first->elem;
    Task* t = first->tasks.first->elem;
    t->addResourceReq("ConsumableMemory", 64);
    first->addResourceReq("Scratch", 2);
    Node* second = new Node();
    Task* t2 = new Task();
    t2->numTasks = 1;
    second->addTask(t2);
    second->addResourceReq("ConsumableCpus", 1);
    s->addNode(second);
    struct Case {
        int type;
        const char* value;
        const char* named;   // null: accepted
    } cases[] = {
        {RESOURCES, "ConsumableMemory(32) scratch(1)", "scratch"},
        {CONSUMABLE_CPUS, "2", "ConsumableCpus"},
        {CONSUMABLE_MEMORY, "128", nullptr},
    };
    for (const Case& c : cases) {
        forwarded().clear();
        if (c.named == nullptr) {
            EXPECT_EQ(modify(modify_of(c.type, c.value, {"jq.host.1.0"}), user("ann")).value, std::optional<int>(0))
                << c.value;
            EXPECT_EQ(forwarded().size(), 1u) << c.value;
            continue;
        }
        expect_refused_with(c.type, c.value,
                            std::string("2512-590 Syntax error: The consumable resource \"") + c.named +
                                "\" is specified by both");
        EXPECT_TRUE(forwarded().empty()) << c.value;
        EXPECT_EQ(t->resourceNames.size(), 1) << c.value;
        EXPECT_EQ(t->resourceReq("ConsumableMemory"), 64) << c.value;
        EXPECT_EQ(t2->resourceNames.size(), 0) << c.value;
    }
    EXPECT_EQ(t->resourceReq("ConsumableMemory"), 128);
    EXPECT_EQ(t2->resourceReq("ConsumableMemory"), 128);
}

// A step held for its modification leaves the hold with its new
// statement, either statement, and its job queue daemon hears of the
// flags.
TEST_F(ModifyRequests, ResourcesReleaseTheModifyHold)
{
    int n = 0;
    for (int type : {RESOURCES, NODE_RESOURCES}) {
        std::string id = "jq.host." + std::to_string(++n);
        make_job(id.c_str(), "ann", 1);
        cmStep* s = step(id + ".0");
        cm& d = daemon_object();
        queues_lock("test");
        d.dequeue_step(s);
        s->stepFlags |= Step::FLAG_MODIFY_HOLD;
        d.enqueue_step(s);
        queues_unlock("test");
        EXPECT_EQ(modify(modify_of(type, "ConsumableCpus(1)", {(id + ".0").c_str()}), user("ann")).value,
                  std::optional<int>(0));
        EXPECT_EQ(s->flags() & Step::FLAG_MODIFY_HOLD, 0u);
        EXPECT_EQ(codes_for(id + ".0"), std::vector<int>{CMD_JobFlags});
        // Out of the held-back lists and queued again.
        EXPECT_NE(s->cmFlags & cmStep::QUEUED_STEP, 0u);
        ASSERT_NE(s->uclass_rec, nullptr);
        queues_lock("test");
        EXPECT_FALSE(s->uclass_rec->removeNotQueued(s));
        queues_unlock("test");
    }
    // A step without the hold gets no job-flags order.
    make_job("jq.host.9", "ann", 1);
    EXPECT_EQ(modify(modify_of(RESOURCES, "ConsumableCpus(1)", {"jq.host.9.0"}), user("ann")).value, std::optional<int>(0));
    EXPECT_TRUE(codes_for("jq.host.9.0").empty());
}

}  // namespace

namespace {

class ClusterOptionRequests : public ModifyRequests {
protected:
    void SetUp() override
    {
        ModifyRequests::SetUp();
        ASSERT_TRUE(reqpair::load_config("SCHEDULER_TYPE = BACKFILL\nVORAX_ADMIN = adm\nSCALE_ACROSS_ENABLED = true\n",
                                         "M: type = cluster\n    local = true\n    main_scale_across_cluster = true\n"
                                         "    central_manager_host = m-cm\n"
                                         "A: type = cluster\n    allow_scale_across_jobs = true\n"
                                         "    central_manager_host = a-cm\n"
                                         "c1: type = class\n"
                                         "nosa: type = class\n    allow_scale_across_jobs = false\n"));
    }
    // The owner's cluster option change of the step: the message of its
    // refusal (-30), or "" when it was made.
    std::string refusal(const char* id, const char* value)
    {
        Reply r = modify(modify_of(CLUSTER_OPTION, value, {id}), user("ann"));
        if (r.value == std::optional<int>(0))
            return "";
        EXPECT_EQ(r.codes, std::vector<int>{-30}) << value;
        return r.messages.size() == 1 ? r.messages[0] : std::string("?");
    }
};

// Every feature scale-across scheduling does not support, on one step of a
// two-step job: each refusal is the first that still applies once the
// features before it are taken away.
TEST_F(ClusterOptionRequests, TheRefusalsComeInTheirOrder)
{
    make_job("jq.host.1", "ann", 2);
    cmStep* s = step("jq.host.1.0");
    StepVars* v = s->stepVars();
    Job* j = s->job();
    const int mode = s->mode;
    v->jobClass = "nosa";
    s->mode = Step::HEXASPAN;
    s->taskGeometryCount = 1;
    v->flags |= StepVars::RESTART_ON_SAME_NODES | StepVars::RESTART_FROM_CKPT | StepVars::DSTG_INBOUND;
    s->hostList.insert(string("h1"));
    // The step's list holds one reference of each requirement.
    auto require = [&](const char* network, int subsystem) {
        AdapterReq* a = new AdapterReq(string(network), string("MPI"), subsystem, 0, 1, 0);
        a->get_ref(nullptr);
        s->adapterReqs.insert_last(a);
    };
    require("sn_all", AdapterReq::IP);
    v->checkpoint = 3;
    j->clusterInputLocal.insert(string("/in"));
    j->clusterOutputLocal.insert(string("/out"));
    const std::string g = "2512-092 Scale-across scheduling is not supported on jobs when \"";
    struct Rule {
        std::string text;
        std::function<void()> takeAway;
    } rules[] = {
        {"2512-097 Class nosa does not allow jobs that require scale-across scheduling.", [&] { v->jobClass = "c1"; }},
        {"2512-091 Scale-across scheduling is not supported on jobs that require Hexaspan resources.",
         [&] { s->mode = mode; }},
        {g + "task_geometry\" is specified.", [&] { s->taskGeometryCount = 0; }},
        {g + "restart_on_same_nodes=yes\" is specified.", [&] { v->flags &= ~StepVars::RESTART_ON_SAME_NODES; }},
        {g + "hostfile\" is specified.", [&] { s->hostList.clear(); }},
        {"2512-094 Scale-across scheduling is not supported on the mode or type specified in the network statement.",
         [&] { s->adapterReqs.delete_first()->rel_ref(nullptr); }},
        {g + "checkpoint=yes\" is specified.", [&] { v->checkpoint = 2; }},
        {g + "restart_from_ckpt=yes\" is specified.", [&] { v->flags &= ~StepVars::RESTART_FROM_CKPT; }},
        {g + "cluster_input_file\" is specified.", [&] { j->clusterInputLocal.clear(); }},
        {g + "cluster_output_file\" is specified.", [&] { j->clusterOutputLocal.clear(); }},
        {"2512-106 Data staging keywords cannot be used in scale-across jobs.",
         [&] { v->flags &= ~StepVars::DSTG_INBOUND; }},
        {"2512-093 Scale-across scheduling is not supported on multistep jobs.", [] {}},
    };
    for (Rule& r : rules) {
        std::string m = refusal("jq.host.1.0", "SCALE_ACROSS");
        EXPECT_NE(m.find(r.text), std::string::npos) << "want " << r.text << "\ngot " << m;
        EXPECT_TRUE(m.empty() || m.back() != '\n') << m;
        r.takeAway();
    }
    // A user-space network is refused as sn_all is.
    require("ib0", AdapterReq::US);
    EXPECT_NE(refusal("jq.host.1.0", "scale_across").find("2512-094"), std::string::npos);
    EXPECT_EQ(v->flags & StepVars::SCALE_ACROSS, 0u);
    EXPECT_EQ(j->clusterInfo(), nullptr);
    EXPECT_NE(refusal("jq.host.1.0", "both").find("2512-577 both is not a valid value for the keyword CLUSTER_OPTION."),
              std::string::npos);
    EXPECT_TRUE(forwarded().empty());
}

// On the main cluster a job becoming scale-across gets its routing record;
// turning it back is refused there, and the same option again is no change.
TEST_F(ClusterOptionRequests, SuccessOnTheMainCreatesTheRoutingRecordAndNoneIsRefused)
{
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    EXPECT_EQ(refusal("jq.host.1.0", "Scale_Across"), "");
    EXPECT_NE(s->stepVars()->flags & StepVars::SCALE_ACROSS, 0u);
    EXPECT_STREQ(s->stepVars()->cluster_option.chars(), "Scale_Across");
    ClusterInfo* ci = s->job()->clusterInfo();
    ASSERT_NE(ci, nullptr);
    EXPECT_STREQ(ci->submitting_user.chars(), "ann");
    EXPECT_STREQ(ci->submitting_cluster.chars(), "M");
    EXPECT_STREQ(ci->sending_cluster.chars(), "M");
    ASSERT_EQ(ci->schedd_history.size(), 1);
    EXPECT_STREQ(ci->schedd_history[0].chars(), "jq.host");
    EXPECT_STREQ(ci->schedd_host.chars(), "jq.host");
    ASSERT_EQ(forwarded().size(), 1u);
    EXPECT_EQ(forwarded()[0].kind, CLUSTER_OPTION);
    // The same option in capitals: success, nothing passed on.
    EXPECT_EQ(refusal("jq.host.1.0", "SCALE_ACROSS"), "");
    EXPECT_EQ(forwarded().size(), 1u);
    std::string m = refusal("jq.host.1.0", "none");
    EXPECT_NE(m.find("2512-988 The cluster_option cannot be modified for a scale-across job step when the scheduling "
                     "cluster for the job step is the main cluster."),
              std::string::npos)
        << m;
    EXPECT_NE(s->stepVars()->flags & StepVars::SCALE_ACROSS, 0u);
    // "none" for a step that is not scale-across is taken.
    make_job("jq.host.2", "ann", 1);
    EXPECT_EQ(refusal("jq.host.2.0", "none"), "");
    EXPECT_EQ(step("jq.host.2.0")->job()->clusterInfo(), nullptr);
}

}  // namespace
