// Job, step, task, credential, reservation, command and status records:
// stream round trips, route-word selection, bad input, reference and
// lock traces, state changes and the B-tree index.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/objects/btree.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "foundation/log/kw_error.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_runclass.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "log_capture.h"
#include "job_records_fixture.h"
#include "records/job/node.h"
#include "records/machine/qx_partition.h"
#include "records/command/query_parms.h"
#include "records/job/reservation.h"
#include "records/command/return_data.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "foundation/objects/job_specs.h"
#include "records/machine/node_machine_usage.h"

namespace {

using Capture = LogCapture;

// Builds a step with one node, one master task and one task instance, filled with values that the
// tests below compare literally. It comes back without a reference taken, so a test that keeps it
// calls get_ref first and rel_ref at the end, while makeJob hands it to a job.
Step* makeStep(const char* id) {
    Step* s = new Step();
    s->setId(id);
    s->name = "step0";
    s->number = 0;
    // Two bits are set, so the Step row can compare the whole flag word.
    s->flags(Step::USER_HOLD | Step::ORDERED);
    s->dependency = "(step1 == 0)";
    s->addHostList("n1");
    s->addHostList("n2");
    // The message text is one of the parts that some route words leave out; the route word test
    // looks at its length.
    s->setMessages("Not enough resources");
    StepVars* v = new StepVars();
    v->account = "acct7";
    v->jobClass = "batch";
    // This is 1099511627776, which needs more than 32 bits. Its low 32 bits are zero, so a cut-off
    // value would arrive as 0 and fail the Job row.
    v->imageSize = 1LL << 40;
    v->wallClockLimit.hard = 3600;
    v->wallClockLimit.soft = 3000;
    v->qxShape.x = 2;
    v->qxUserList.insert(string("ann"));
    // A new StepVars has no environment vector, so one is made here. Whether the pointer is set
    // after decoding tells the route word test if the environment travelled.
    v->envRef.environment = new Vector<string>(0, 5);
    v->envRef.environment->insert(string("SECRET=1"));
    v->userStepData.dstgDependency = "stage_in";
    s->stepVars(v);
    Node* n = new Node();
    n->name = "node0";
    n->minInstances = 2;
    n->maxInstances = 4;
    Task* t = new Task();
    t->name = "t0";
    // The master task is the one masterTask() returns, and it is left out of the task count that
    // the attribute test fetches.
    t->parallelType = Task::MASTER;
    t->numTasks = 1;
    // Again a value beyond 32 bits, 8589934592, to be read back unchanged through resourceReq.
    t->addResourceReq("ConsumableMemory", 1LL << 33);
    TaskVars* tv = new TaskVars();
    // The full path goes in here, and the Job row expects execBase to be "true", the last part of
    // the path.
    tv->executable(string("/bin/true"));
    tv->execSize = 42;
    t->taskVars(tv);
    TaskInstance* ti = new TaskInstance();
    ti->taskId = 7;
    ti->machineName = "n1";
    ti->cpus.insert(3);
    // The tree is joined from the inside outwards: the instance to the task, the task to the node,
    // the node to the step.
    t->addTaskInstance(ti);
    n->addTask(t);
    s->addNode(n);
    return s;
}

// Builds a job with a credential and one step from makeStep. Like the step, it comes back without
// a reference of its own.
Job* makeJob() {
    Job* j = new Job();
    j->scheddHost("sched.example");
    j->jobNumber = 12;
    // The identifier is made from the host and the number, so both must be set before this call:
    // "sched.example" and 12 give "sched.example.12".
    j->createId();
    j->name("myjob");
    j->queueTime = 1000;
    j->executables.insert(string("/bin/true"));
    Credential* c = new Credential();
    c->uname = "ann";
    c->uid = 1001;
    c->gname = "staff";
    c->gid = 50;
    j->credential(*c);
    // The step identifier begins with the job's own. A step that names another job is refused when
    // a job is decoded, as a row of the bad input test shows.
    j->addStep(makeStep("sched.example.12.0"));
    return j;
}

}  // namespace

// ---------------------------------------------------------------------
// Round trips: each record encodes, decodes into a fresh record of its own
// kind (made through the factories) and encodes to the same bytes again.

TEST(JobRecords, RoundTripEveryRecordThroughMemoryStreams) {
    // A field that the encoder forgot would be missing from both encodings alike, so equal bytes
    // alone do not prove that it travelled. The rows with a check therefore compare decoded values
    // with literals.
    std::vector<RoundTripRow> table = {
        {"Job", [] { return (Context*)makeJob(); },
         [](Context* c) {
             Job* j = dynamic_cast<Job*>(c);
             ASSERT_NE(nullptr, j);
             EXPECT_STREQ("sched.example.12", j->id().chars());
             ASSERT_NE(nullptr, j->credential());
             EXPECT_EQ(1001u, j->credential()->uid);
             // The cursor starts as null and is passed by name, since the iteration keeps its
             // place in it.
             UiLink<JobStep>* cur = nullptr;
             Step* s = j->getFirstJobStep(cur);
             ASSERT_NE(nullptr, s);
             // The step's pointer to its job must lead to the decoded job, not to the one that was
             // encoded.
             EXPECT_EQ(j, s->job());
             EXPECT_EQ(1LL << 40, s->stepVars()->imageSize);
             EXPECT_EQ(1, s->nodeCount());
             ASSERT_NE(nullptr, s->masterTask());
             EXPECT_EQ(1LL << 33, s->masterTask()->resourceReq("ConsumableMemory"));
             EXPECT_STREQ("true", s->masterTask()->taskVars()->execBase.chars());
         }},
        {"Step", [] { return (Context*)makeStep("h.1.0"); },
         [](Context* c) {
             Step* s = dynamic_cast<Step*>(c);
             ASSERT_NE(nullptr, s);
             EXPECT_EQ(Step::USER_HOLD | Step::ORDERED, s->flags());
             EXPECT_EQ(2, s->hostList.size());
             EXPECT_STREQ("Not enough resources", s->messagesText.chars());
             EXPECT_EQ(3600, s->stepVars()->wallClockLimit.hard);
             // The limit must still know which resource it is for, not just its numbers.
             EXPECT_EQ(KwLimit::WALL_CLOCK, s->stepVars()->wallClockLimit.resourceCode);
             EXPECT_STREQ("stage_in", s->stepVars()->userStepData.dstgDependency.chars());
         }},
        {"StepVars", [] { return (Context*)new StepVars(); }, nullptr},
        {"KwLimit", [] { auto* l = new KwLimit(KwLimit::CKPT_TIME); l->hard = 5; return (Context*)l; }, nullptr},
        {"ProcessLimit", [] { auto* l = new ProcessLimit(KwLimit::STACK); l->value2 = 9; return (Context*)l; }, nullptr},
        {"EnvRef", [] { auto* e = new EnvRef(); e->index = 2; return (Context*)e; }, nullptr},
        {"UserSpecifiedStepData", [] { auto* u = new UserSpecifiedStepData(); u->value = 3; return (Context*)u; }, nullptr},
        {"Node", [] { auto* n = new Node(); n->name = "n"; n->requirements = "(Arch == \"x86\")"; return (Context*)n; }, nullptr},
        {"Task", [] { auto* t = new Task(); t->numTasks = 4; t->addTaskInstance(new TaskInstance()); return (Context*)t; }, nullptr},
        {"TaskInstance", [] { auto* t = new TaskInstance(); t->state = 2; t->cpus.insert(1); return (Context*)t; }, nullptr},
        {"TaskVars", [] { auto* t = new TaskVars(); t->taskExecutable(string("/usr/bin/x")); return (Context*)t; }, nullptr},
        {"Credential", [] { auto* c = new Credential(); c->uname = "u"; c->flags = Credential::MAPPED_USER; return (Context*)c; }, nullptr},
        {"Reservation", [] {
             auto* r = new Reservation();
             r->id = "h.3.r";
             r->users.insert(string("ann"));
             r->alternateTimes.push_back(1700000000);
             return (Context*)r; },
         [](Context* c) {
             Reservation* r = dynamic_cast<Reservation*>(c);
             ASSERT_NE(nullptr, r);
             // The size is asserted first, because reading index 0 of an empty vector is
             // undefined.
             ASSERT_EQ(1u, r->alternateTimes.size());
             EXPECT_EQ((time_t)1700000000, r->alternateTimes[0]);
         }},
        {"KwRunpolicy", [] {
             auto* p = new KwRunpolicy();
             auto* rc = new KwRunclass();
             rc->name = "batch";
             rc->maxStarters = 4;
             p->append_runclass(rc);
             return (Context*)p; },
         [](Context* c) {
             KwRunpolicy* p = dynamic_cast<KwRunpolicy*>(c);
             ASSERT_NE(nullptr, p);
             ASSERT_NE(nullptr, p->get_runclass("batch"));
             // The class must point back to the decoded policy that holds it. An address has no
             // meaning in a stream, so decoding has to set this link anew.
             EXPECT_EQ(p, p->get_runclass("batch")->policy);
         }},
        {"KwCancelParms", [] { auto* p = new KwCancelParms(); p->userList.insert(string("ann")); return (Context*)p; }, nullptr},
        {"KwHoldParms", [] { auto* p = new KwHoldParms(); p->lists[2].insert(string("x")); return (Context*)p; }, nullptr},
        {"KwPrioParms", [] { auto* p = new KwPrioParms(); p->value = 7; return (Context*)p; }, nullptr},
        {"KwModifyParms", [] { auto* p = new KwModifyParms(); p->kinds.insert(18); p->values.insert(string("HTC_VN")); return (Context*)p; }, nullptr},
        {"CkptParms", [] { auto* p = new CkptParms(); p->limits.hard = 60; p->remote(new RemoteCmdParms()); return (Context*)p; }, nullptr},
        {"QueryParms", [] {
             auto* q = new QueryParms(0);
             q->queryFlags = QueryParms::QUERY_USER;
             q->list(QueryParms::USERS).insert(string("ann"));
             q->specificationVector().insert(KWS_STEP_QUEUE_POSITION);
             return (Context*)q; }, nullptr},
        {"Status", [] {
             auto* s = new Status();
             s->state(Status::RUNNING);
             s->setMessage(string("started"), 0);
             // A nested usage record with one event, together with one counter set below, makes
             // the status carry content in its inner parts too.
             auto* d = new DispatchUsage();
             d->update_event(1, "start", 5);
             s->dispatchUsage(d);
             s->stepUsage.counters[3] = 77;
             return (Context*)s; }, nullptr},
        {"CkptUpdateData", [] { auto* c = new CkptUpdateData(); c->event = 3; c->stepId = "h.1.0"; return (Context*)c; }, nullptr},
        {"ReturnData", [] { auto* r = new QJobReturnData(); r->addRecord(makeJob()); return (Context*)r; },
         [](Context* c) {
             ReturnData* r = dynamic_cast<ReturnData*>(c);
             ASSERT_NE(nullptr, r);
             EXPECT_EQ(JT_QJOB_RETURN_DATA, (int)r->sub_type());
             EXPECT_EQ(1, r->records.count);
         }},
    };
    checkRoundTrips(table, 0x24000003u);
}

TEST(JobRecords, FactoryHooksMakeTheDaemonsOwnClasses) {
    // The two classes add nothing to their bases, so only their run-time type can show that the
    // hooks were used.
    struct MyStep : Step {};
    struct MyJob : Job {};
    // The hooks are static members and so act on every later decoding in this process until they
    // are cleared.
    Step::_allocFcn = [] { return (Step*)new MyStep(); };
    Job::_allocFcn = [] { return (Job*)new MyJob(); };
    // makeJob calls new Job and new Step directly and does not pass through the hooks. The classes
    // tested below can therefore only come from decodeRecord.
    Job* j = makeJob();
    j->get_ref(nullptr);
    Buffer b;
    encodeRecord(j, 0, b);
    Element* e = decodeRecord(b, 0);
    // Both hooks are cleared before the first assertion. A failed ASSERT leaves the test at once
    // and would otherwise leave them set for the tests that follow.
    Step::_allocFcn = nullptr;
    Job::_allocFcn = nullptr;
    ASSERT_NE(nullptr, dynamic_cast<MyJob*>(e));
    UiLink<JobStep>* cur = nullptr;
    EXPECT_NE(nullptr, dynamic_cast<MyStep*>(static_cast<Job*>(e)->getFirstJobStep(cur)));
    release(e);
    j->rel_ref(nullptr);
}

// ---------------------------------------------------------------------
// The route word selects what travels.

TEST(JobRecords, RouteWordSelectsFields) {
    // A route word and the two optional parts of a step expected to arrive under it.
    struct Case {
        unsigned int word;
        bool messages;
        bool environment;
    } cases[] = {
        {0x24000003u, true, true},    // start order to the execution daemon
        {0x26000000u, false, true},   // job queue file: no run-time texts
        {0x27000000u, false, true},   // history file
        {0x2100001fu, true, false},   // query reply to a command: no environment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Step* s = makeStep("h.1.0");
        s->get_ref(nullptr);
        Buffer b;
        encodeRecord(s, c.word, b);
        // The decoder gets the same word as the encoder, so both sides agree on which fields are
        // in the stream.
        Step* d = dynamic_cast<Step*>(decodeRecord(b, c.word));
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(c.messages, d->messagesText.length() > 0);
        // A decoded step starts without an environment vector, so a null pointer means that none
        // was sent.
        EXPECT_EQ(c.environment, d->stepVars()->envRef.environment != nullptr);
        release(d);
        s->rel_ref(nullptr);
    }
}

// ---------------------------------------------------------------------
// Bad input fails cleanly and keeps nothing.

namespace {
// Writes one item by hand: its number, the type mark for a string, then the text. Putting such an
// item where a number belongs gives input of the wrong type.
void putStringItem(KwStream& s, int spec, const char* v) {
    putInt(s, spec);
    putInt(s, KWT_STRING);
    string t(v);
    s.route(t);
}
}  // namespace

TEST(JobRecords, BadInputFailsCleanly) {
    // A row writes one faulty record into an encoding stream, and decodeRecord must answer it with
    // null.
    struct Case {
        const char* name;
        std::function<void(KwStream&)> write;
    } cases[] = {
        {"job without identifier", [](KwStream& s) { putRecordHead(s, KWT_JOB); putInt(s, KWS_END_OF_PAIRS); }},
        {"job identifier with a blank", [](KwStream& s) {
             putRecordHead(s, KWT_JOB);
             putStringItem(s, KWS_JOB_ID, "a b");
             putInt(s, KWS_END_OF_PAIRS); }},
        {"step count too large", [](KwStream& s) {
             putRecordHead(s, KWT_JOB);
             putStringItem(s, KWS_JOB_ID, "h.1");
             // The count claims 1073741824 steps and none follow. The decoder must refuse such a
             // number and not try to provide for it.
             putIntItem(s, JS_JOB_STEPS, 1 << 30);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"negative step count", [](KwStream& s) {
             putRecordHead(s, KWT_JOB);
             putStringItem(s, KWS_JOB_ID, "h.1");
             putIntItem(s, JS_JOB_STEPS, -1); }},
        {"credential where a step belongs", [](KwStream& s) {
             putRecordHead(s, KWT_JOB);
             putStringItem(s, KWS_JOB_ID, "h.1");
             putIntItem(s, JS_JOB_STEPS, 1);
             // The inner record is a complete credential. The first end mark closes it and the
             // second closes the job, so its kind is the only thing wrong.
             putRecordHead(s, KWT_CREDENTIAL);
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"step of another job", [](KwStream& s) {
             putRecordHead(s, KWT_JOB);
             putStringItem(s, KWS_JOB_ID, "h.1");
             putIntItem(s, JS_JOB_STEPS, 1);
             putRecordHead(s, KWT_STEP);
             // Job h.1 is sent with step h.2.0. Both records are well formed, and only the
             // comparison of the identifiers can reveal the fault.
             putStringItem(s, KWS_STEP_ID, "h.2.0");
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"text where a number belongs", [](KwStream& s) {
             putRecordHead(s, KWT_STEP);
             putStringItem(s, KWS_STEP_ID, "h.1.0");
             // The state is sent as a word with the string type mark, while the item takes a
             // number.
             putStringItem(s, KWS_STEP_STATE, "Running");
             putInt(s, KWS_END_OF_PAIRS); }},
        {"unknown step state", [](KwStream& s) {
             putRecordHead(s, KWT_STEP);
             putStringItem(s, KWS_STEP_ID, "h.1.0");
             // Here the type is right, but 99 is not one of the step states.
             putIntItem(s, KWS_STEP_STATE, 99);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"truncated record", [](KwStream& s) {
             putRecordHead(s, KWT_STEP);
             // What was written is valid, but the end mark is absent, so the record must not be
             // taken as complete.
             putStringItem(s, KWS_STEP_ID, "h.1.0"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b;
        {
            // The encoding stream lives only in this inner block and is gone before the buffer is
            // decoded.
            KwStream s(&b.d, XDR_ENCODE);
            c.write(s);
        }
        EXPECT_EQ(nullptr, decodeRecord(b, 0));
    }
    // An unknown item is read whole and skipped.
    Buffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        putRecordHead(s, KWT_STEP);
        putStringItem(s, KWS_STEP_ID, "h.1.0");
        // The item carries a number that Step does not know; the attribute test shows that fetch
        // returns null for it.
        putIntItem(s, 40999, 5);
        // A known item follows the unknown one. Reading 3 here proves that the decoder skipped
        // exactly the unknown value and found the start of the next item.
        putIntItem(s, JS_STEP_NUMBER, 3);
        putInt(s, KWS_END_OF_PAIRS);
    }
    Step* st = dynamic_cast<Step*>(decodeRecord(b, 0));
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(3, st->number);
    release(st);
}

// ---------------------------------------------------------------------
// Attribute access by number.

TEST(JobRecords, FetchAndInsertBySpecification) {
    Step* s = makeStep("h.1.0");
    s->get_ref(nullptr);
    Element* e = s->fetch(KWS_STEP_ID);
    ASSERT_NE(nullptr, e);
    string t;
    EXPECT_STREQ("h.1.0", e->to_string(t).chars());
    // An element obtained from fetch is handed back with deallocate once its value has been read.
    e->deallocate();
    // insert returns 1 when it stored the value. The text in the next attempt does not fit a
    // numeric attribute, so that call returns 0 and the earlier 77 stays.
    EXPECT_EQ(1, s->insert(KWS_STEP_DISPATCH_TIME, Element::allocate_int(77)));
    EXPECT_EQ(77, s->dispatchTime);
    EXPECT_EQ(0, s->insert(KWS_STEP_DISPATCH_TIME, Element::allocate_string("x")));
    EXPECT_EQ(77, s->dispatchTime);
    Element* n = s->fetch(KWS_STEP_TASK_COUNT);
    // The start value of -1 makes sure that the 0 expected below was really written by to_int.
    int v = -1;
    ASSERT_NE(nullptr, n);
    n->to_int(v);
    EXPECT_EQ(0, v);   // the master task is not counted
    n->deallocate();
    Element* cls = s->stepVars()->fetch(KWS_STEPVARS_CLASS);
    ASSERT_NE(nullptr, cls);
    EXPECT_STREQ("batch", cls->to_string(t).chars());
    cls->deallocate();
    EXPECT_EQ(nullptr, s->fetch((KW_Specification)40999));
    s->rel_ref(nullptr);
}

TEST(JobRecords, StepVarsDefaults) {
    StepVars v;
    EXPECT_EQ(StepVars::CHECKPOINT_NO, v.checkpoint);
    EXPECT_EQ(StepVars::NOTIFY_NEVER, v.notification);
    EXPECT_EQ(50, v.userPriority);
    EXPECT_EQ(2, v.smtRequired);
    EXPECT_EQ(0x10u, v.flags);
    EXPECT_STREQ("UNSPECIFIED", StepVars::blockingName(v.blocking));
    EXPECT_STREQ("MACHPRIO", StepVars::machineOrderName(v.machine_order));
    EXPECT_STREQ("NOT_SET", StepVars::ckptExecDirSrcName(v.ckptExecDirSrc));
    EXPECT_EQ(nullptr, v.envRef.environment);
    EXPECT_EQ(-1, v.envRef.index);
    // The order of this list matters: entry i belongs to entry i of the resource codes below. For
    // example, index 13 is wallClockLimit with code 18.
    KwLimit* all[] = {&v.coreLimit, &v.cpuLimit, &v.dataLimit, &v.asLimit, &v.nprocLimit, &v.memlockLimit,
                      &v.locksLimit, &v.nofileLimit, &v.fileLimit, &v.rssLimit, &v.stackLimit, &v.ckptTimeLimit,
                      &v.stepCpuLimit, &v.wallClockLimit, &v.initialWallClockLimit, &v.coreLimit2, &v.cpuLimit2,
                      &v.dataLimit2, &v.fileLimit2, &v.rssLimit2, &v.stackLimit2, &v.wallClockLimit2};
    // A limit and its second form share one code: coreLimit at index 0 and coreLimit2 at index 15
    // both have 4.
    int resources[] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3, 19, 17, 18, 18, 4, 0, 2, 1, 5, 3, 18};
    // The bound must equal the length of both lists, so a limit added to them needs a new bound
    // too. The index is printed on failure to tell which limit differs.
    for (int i = 0; i < 22; i++) {
        EXPECT_EQ(resources[i], all[i]->resourceCode) << i;
        EXPECT_EQ(-1, all[i]->hard) << i;
        EXPECT_EQ(-1, all[i]->soft) << i;
    }
}

// ---------------------------------------------------------------------
// Reference counts, state changes, lock hooks, messages.

TEST(JobRecords, ReferenceTraces) {
    // The reference flag goes in as the second argument; with 0 in its place, as in the next test,
    // the same calls leave no trace.
    Capture cap(0, D_REFCOUNT_HI);
    Job* j = new Job();
    j->id(string("h.5"));
    char addr[64];
    // The job's trace line contains its address, so the text is made while the job still exists.
    // The release below brings the count to 0 and ends it.
    snprintf(addr, sizeof addr, "%p", (void*)j);
    EXPECT_EQ(1, j->get_ref("holder"));
    EXPECT_EQ(0, j->rel_ref(nullptr));
    EXPECT_EQ(1, cap.count(std::string("+REF(JOB): h.5(") + addr + "): count incremented to 1, label holder.\n"));
    // A null label is written as the word NULL.
    EXPECT_EQ(1, cap.count(std::string("-REF(JOB): h.5(") + addr + "): count decremented to 0, label NULL.\n"));

    Step* s = new Step();
    s->setId(string("h.5.0"));
    s->get_ref("a");
    s->rel_ref("a");
    EXPECT_EQ(1, cap.count("+REF(STEP): h.5.0: count incremented to 1, label a.\n"));
    EXPECT_EQ(1, cap.count("-REF(STEP): h.5.0: count decremented to 0, label a.\n"));

    Reservation* r = new Reservation();
    r->id = "h.1.r";
    Reservation* first = new Reservation();
    first->id = "h.0.r";
    r->get_ref("t");
    r->setFirstOccurrence(first);
    r->setFirstOccurrence(first);   // the same record: its count stays 1
    // The reservation was given the same first occurrence twice but holds it only once.
    EXPECT_EQ(1, first->display_ref());
    r->rel_ref("t");
    EXPECT_EQ(1, cap.count("+REF(RES): h.1.r: count incremented to 1, label t.\n"));
    // Releasing r brings its count to 0 and runs its destructor, which in turn gives back h.0.r.
    // That is why this line carries the destructor's name as its label.
    EXPECT_EQ(1, cap.count("-REF(RES): h.0.r: count decremented to 0, label virtual Reservation::~Reservation().\n"));
}

TEST(JobRecords, NoReferenceTraceWithoutTheFlag) {
    Capture cap(0, 0);
    Step* s = new Step();
    s->setId(string("h.6.0"));
    s->get_ref("a");
    s->rel_ref("a");
    // The search text is only a part of the line, so a trace of either call would be found
    // whatever its count or label.
    EXPECT_EQ(0, cap.count("REF(STEP)"));
}

TEST(JobRecords, StateChangeLogLine) {
    Capture cap(D_ALWAYS, 0);
    Step s;
    s.setId(string("h.7.0"));
    // changeState returns 1 when the state changed and 0 when the step was already in it.
    EXPECT_EQ(1, s.changeState(Step::PENDING));
    EXPECT_EQ(1, s.changeState(Step::STARTING));
    EXPECT_EQ(0, s.changeState(Step::STARTING));   // already there: nothing
    EXPECT_EQ(Step::STARTING, s.state());
    EXPECT_EQ(Step::PENDING, s.previousState());
    EXPECT_EQ(Step::STARTING, s.reportedState());
    EXPECT_GT(s.stateChangeTime(), 0);
    // The line shows three states: the previous one, the current one and the new one. After the
    // first change Idle moves to the old place, so the second line reads Idle, Pending, Starting.
    EXPECT_EQ(1, cap.count("KW: Step h.7.0: state change Idle(old)->Idle(cur)->Pending(new)\n"));
    EXPECT_EQ(1, cap.count("KW: Step h.7.0: state change Idle(old)->Pending(cur)->Starting(new)\n"));
    // Three calls but two lines: the repeated state was not logged.
    EXPECT_EQ(2, cap.count("state change"));
    s.flags(Step::USER_HOLD | Step::SYSTEM_HOLD);
    // The name of the hold state depends on the flags passed along. The function is static, so the
    // step itself need not be in that state.
    EXPECT_STREQ("User & System Hold", Step::stateName(Step::HOLD, s.flags()));
    EXPECT_STREQ("User Hold", Step::stateName(Step::HOLD, Step::USER_HOLD));
    EXPECT_STREQ("System Hold", Step::stateName(Step::HOLD, Step::FLAG_MODIFY_HOLD));
}

TEST(JobRecords, LockHooksAndMessages) {
    Capture cap(D_LOCKING, 0);
    Step s;
    s.setId(string("h.8.0"));
    Buffer b;
    KwStream history(&b.d, XDR_ENCODE);
    history.setRouteFlag(JR_HISTORY);
    s.contextLock(&history);   // the history writer takes no lock
    EXPECT_EQ(0, cap.count("Step h.8.0"));
    // A value of 1 means that the lock is free; taking it for write brings the value down to 0.
    EXPECT_EQ(1, s.stepLock.internal()->value.load());
    s.contextLock(nullptr);
    EXPECT_EQ(0, s.stepLock.internal()->value.load());
    s.contextUnLock(nullptr);
    // The value in the text is read before the operation, hence 1 on the way in and 0 on the way
    // out. The function and line number are part of the expected text, so changing them breaks
    // this test.
    EXPECT_EQ(1, cap.count("virtual void Step::contextLock(KwStream*)-1613: Attempting to lock Step h.8.0 for write, value = 1\n"));
    EXPECT_EQ(1, cap.count("virtual void Step::contextUnLock(KwStream*)-1627: Releasing lock on Step h.8.0 , value = 0\n"));
    // With a null step there is no lock to release, and the hook must report this and not use the
    // pointer.
    Step::lockHook(nullptr, nullptr, 2);
    EXPECT_EQ(1, cap.count("virtual void Step::contextUnLock(KwStream*): Attempt to release lock on null Step at line 1627\n"));

    s.clearMessages();
    s.messages(string("one"));
    s.messages(string("two"));
    string out;
    // Messages are joined in the order of the calls, without a separator.
    EXPECT_STREQ("onetwo", s.getMessages(out).chars());
    // One line for each of the two calls that added a message.
    EXPECT_EQ(2, cap.count("void Step::messages(const String&): Got messages lock, value = 0\n"));

    // One step iterates as itself; successors keep duplicates.
    UiLink<JobStep>* cur = nullptr;
    EXPECT_EQ(&s, s.getFirstJobStep(cur));
    EXPECT_EQ(nullptr, s.getNextJobStep(cur));
    Step other;
    s.addSucc(&other);
    s.addSucc(&other);
    // The same successor was added twice and one removal takes out a single entry, so one is left.
    EXPECT_EQ(&other, s.removeSucc(&other));
    EXPECT_EQ(1, s.successors.count);
}

TEST(JobRecords, ReservationSetters) {
    Reservation r;
    r.id = "h.2.r";
    r.mode = 3;
    // Mode 3 is 1 + 2. Switching sharing off clears the 1 and leaves 2.
    r.setModeShared(0);
    EXPECT_EQ(2, r.mode);
    r.mode = 0;
    r.setModeRemoveOnIdle(1);
    EXPECT_EQ(2, r.mode);
    // The null needs its cast to choose between the overloads for a partition and for a list of
    // machines. The time is recorded although there is no partition to keep with it.
    r.addAlternate(10, (QxPartition*)nullptr);
    EXPECT_EQ(1u, r.alternateTimes.size());
    EXPECT_EQ(0u, r.alternatePartitions.size());
    std::vector<string> machines{string("n1")};
    r.addAlternate(20, machines);
    // Changing the caller's vector afterwards must not reach the reservation, which keeps its own
    // copy.
    machines[0] = "changed";
    // The list belongs to time 20, the second entry of alternateTimes, yet it is the first list
    // stored. The same index therefore does not have to mean the same alternate in the two
    // vectors.
    EXPECT_STREQ("n1", r.alternateMachines[0][0].chars());
    r.incrementReservationUpdateCount();
    EXPECT_EQ(1, r.reservationUpdateCount);
}

// The partition setter gives back the old reference and takes the new one
// under the reservation's write lock; setting the partition already held
// leaves its count as it was, and null leaves no partition.
TEST(JobRecords, ReservationPartitionReferencesAndLockTraces) {
    Capture cap(D_LOCKING, 0);
    QxPartition* p = new QxPartition();
    QxPartition* q = new QxPartition();
    p->id = "P1";
    q->id = "P2";
    // The test's own reference keeps each partition alive throughout. A count of 1 below means
    // that the reservation holds none, and 2 that it holds one.
    p->get_ref("test");
    q->get_ref("test");
    {
        // The inner block ends the reservation before the last two counts are checked.
        Reservation r;
        r.id = "h.3.r";
        // This local struct hides the Step record inside the block. A row gives the partition to
        // set and the counts expected on p and q afterwards.
        struct Step { QxPartition* set; int p; int q; } steps[] = {
            {p, 2, 1},         // first partition: one reference taken
            {p, 2, 1},         // the same again: count unchanged
            {q, 1, 2},         // another: the old one given back
            {nullptr, 1, 1},   // none: the old one given back
        };
        for (const auto& st : steps) {
            r.setReservationQxPartition(st.set);
            EXPECT_EQ(st.set, r.reservationQxPartition);
            EXPECT_EQ(st.p, p->display_ref());
            EXPECT_EQ(st.q, q->display_ref());
        }
        // An alternate takes a reference of its own, so the count of q rises from 1 to 2.
        r.addAlternate(30, q);
        EXPECT_EQ(2, q->display_ref());
        EXPECT_EQ(1u, r.alternateTimes.size());
        EXPECT_EQ(1u, r.alternatePartitions.size());
        const char* sig = "void Reservation::setReservationQxPartition(QxPartition*)";
        // The count is four because the setter ran four times: setting the same partition again
        // and setting null take the lock as well.
        EXPECT_EQ(4, cap.count(std::string("RES: ") + sig + ": Attempting to lock Reservation h.3.r for write, value = 1\n"));
        EXPECT_EQ(4, cap.count(std::string("RES: ") + sig + ": Got Reservation write lock, value = 0\n"));
        EXPECT_EQ(4, cap.count(std::string("RES: ") + sig + ": Releasing lock on Reservation h.3.r , value = 0\n"));
    }
    // The reservation's end gave back the alternate's reference.
    EXPECT_EQ(1, p->display_ref());
    EXPECT_EQ(1, q->display_ref());
    p->rel_ref("test");
    q->rel_ref("test");
}

TEST(JobRecords, ErrorChainText) {
    KwError* e = new KwError(0, KwError::ERROR, 1, 14, 3, "%1$s: cannot open %2$s (%3$d)\n");
    // The calls fill places 1 to 3 in turn. The percent signs inside the second argument must be
    // copied as they are and not be read as conversions.
    e->arg("kwsubmit").arg("%s%n").arg(2LL);
    e->append(new KwError(0, KwError::INFO, 0, 14, 4, "second\n"));
    EXPECT_STREQ("kwsubmit: cannot open %s%n (2)\n", e->text().chars());
    EXPECT_NE(nullptr, e->next);
    delete e;
}

// ---------------------------------------------------------------------
// B-tree index.

namespace {
// An element whose key is a plain number. The compare function gets the element first and a
// pointer to an int second, and compares without subtracting, so that extreme keys cannot
// overflow.
struct Item : Context {
    explicit Item(int k) : key(k) {}
    int key;
    static int compare(void* element, void* k) {
        int a = static_cast<Item*>(element)->key, b = *static_cast<int*>(k);
        return a < b ? -1 : a > b ? 1 : 0;
    }
};
}  // namespace

TEST(JobRecords, IndexReferencesAndLookups) {
    BTreeManager<Item, int> index(&Item::compare);
    Item* a = new Item(5);
    a->get_ref(nullptr);
    int k5 = 5, k6 = 6;
    EXPECT_EQ(1, index.enqueue(a, &k5));
    // One reference belongs to the test and one to the index.
    EXPECT_EQ(2, a->display_ref());
    Item dup(5);
    EXPECT_EQ(0, index.enqueue(&dup, &k5));   // present key: nothing taken
    EXPECT_EQ(0, dup.display_ref());
    Item* f = index.find_r(&k5);
    EXPECT_EQ(a, f);
    // A successful lookup adds a reference for the caller, which must be given back afterwards.
    EXPECT_EQ(3, a->display_ref());
    f->rel_ref(nullptr);
    EXPECT_EQ(nullptr, index.find(&k6));
    // Removing a key that is not there returns 0 and changes nothing.
    EXPECT_EQ(0, index.dequeue(&k6));
    EXPECT_EQ(1, index.dequeue(&k5));
    EXPECT_EQ(1, a->display_ref());
    a->rel_ref(nullptr);
}

// Items keyed by their number; Keyed items let the walk copy their key.
namespace {
// Orders its elements exactly as Item does. It is a type of its own so that the key copy below can
// be specialised for it while Item stays without one.
struct Keyed : Item {
    explicit Keyed(int k) : Item(k) {}
    static int compare(void* e, void* k) { return Item::compare(e, k); }
};
}  // namespace
// The specialisation stands ahead of the first index of Keyed items, as the language requires it
// before its first use.
template <>
struct BTreeKeyCopy<Keyed, int> {
    // The copy lives apart from the element, so a walk still knows where it stood after that
    // element has been deleted. release must match the new used here.
    static void* copy(void* e) { return new int(static_cast<Keyed*>(e)->key); }
    static void release(void* k) { delete static_cast<int*>(k); }
    static const bool available = true;
};

namespace {
// Runs one walk through an index of 10 to 50 while the index changes, and returns the keys met. It
// is a template so that both kinds of item go through the same changes, and it leaves 10, 15, 25,
// 30 and 50 in the index.
template <class T>
std::vector<int> walkWithChanges(BTreeManager<T, int>& index) {
    for (int k = 10; k <= 50; k += 10) {
        T* it = new T(k);
        index.enqueue(it, &it->key);
    }
    typename BTreeManager<T, int>::Path walk(0, 5);
    std::vector<int> seen;
    T* cur = static_cast<T*>(index.path.locate_first(walk));
    seen.push_back(cur->key);                       // 10
    cur = static_cast<T*>(index.path.locate_next(walk));
    seen.push_back(cur->key);                       // 20
    // Delete the element under the walk, insert before and after it,
    // delete one further on.
    int k20 = 20, k40 = 40;
    // The index held the only reference, so this frees the item that cur points to. cur is not
    // read again before the loop below gives it a new value.
    index.dequeue(&k20);
    T* i15 = new T(15);
    index.enqueue(i15, &i15->key);
    T* i25 = new T(25);
    index.enqueue(i25, &i25->key);
    index.dequeue(&k40);
    for (cur = static_cast<T*>(index.path.locate_next(walk)); cur; cur = static_cast<T*>(index.path.locate_next(walk)))
        seen.push_back(cur->key);
    return seen;
}

// Takes out the remaining items, whose only reference is the one held by the index. This has to be
// done by hand, because destroying an index does not release its elements.
template <class T>
void emptyIndex(BTreeManager<T, int>& index) {
    std::vector<int> keys;
    // The keys are gathered first and removed after the scan. The lambda captures nothing, so the
    // vector reaches it through the untyped argument.
    index.scan([](T* e, void* out, void*) { static_cast<std::vector<int>*>(out)->push_back(e->key); }, &keys, nullptr);
    for (int k : keys) index.dequeue(&k);
    EXPECT_EQ(0, index.count());
}
}  // namespace

TEST(JobRecords, IndexWalkSurvivesInsertsAndDeletes) {
    // With key copies the walk re-locates by the last key visited: 15 lies
    // before it and is not met, 25 is, the deleted 40 is not.
    BTreeManager<Keyed, int> keyed(&Keyed::compare);
    EXPECT_EQ((std::vector<int>{10, 20, 25, 30, 50}), walkWithChanges(keyed));
    std::vector<int> back;
    BTreeManager<Keyed, int>::Path walk(0, 5);
    for (Keyed* cur = static_cast<Keyed*>(keyed.path.locate_last(walk)); cur;
         cur = static_cast<Keyed*>(keyed.path.locate_previous(walk)))
        back.push_back(cur->key);
    // A new walk backwards meets 15 as well: it was in the index all along, and only the first
    // walk had already passed its place.
    EXPECT_EQ((std::vector<int>{50, 30, 25, 15, 10}), back);
    emptyIndex(keyed);

    // Without key copies the walk replays the changes on its position:
    // nothing twice, nothing present throughout skipped; 15 went into the
    // gap the deleted current element left, so the walk meets it.
    BTreeManager<Item, int> plain(&Item::compare);
    // The same changes give a different result here: with 20 gone, the walk stands in the gap
    // between 10 and 30, so 15 and 25 both still lie ahead of it.
    EXPECT_EQ((std::vector<int>{10, 20, 15, 25, 30, 50}), walkWithChanges(plain));
    emptyIndex(plain);
}

TEST(JobRecords, ScanCallbackMayChangeTheIndex) {
    BTreeManager<Keyed, int> index(&Keyed::compare);
    for (int k = 1; k <= 6; k++) {
        Keyed* it = new Keyed(k);
        index.enqueue(it, &it->key);
    }
    // Carries the index and the result into the callback, which cannot capture them.
    struct Ctx {
        BTreeManager<Keyed, int>* index;
        std::vector<int> seen;
    } ctx{&index, {}};
    // Every even element is removed while the scan stands on it, and a
    // 10 + k element is added after it.
    index.scan(
        [](Keyed* e, void* a, void*) {
            Ctx* c = static_cast<Ctx*>(a);
            // The key is copied first because removing the element frees it, while the key is
            // needed for the removal and for the new element.
            int k = e->key;
            c->seen.push_back(k);
            // The upper bound keeps the test finite. Without it, 12 would be replaced by 22, 22 by
            // 32 and so on, and the scan would keep finding new elements ahead.
            if (k % 2 == 0 && k < 10) {
                c->index->do_dequeue(&k);
                Keyed* n = new Keyed(10 + k);
                c->index->do_enqueue(n, &n->key);
            }
        },
        &ctx, nullptr);
    // 2, 4 and 6 were seen before they were removed, and their replacements 12, 14 and 16 come up
    // later in the same scan.
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 12, 14, 16}), ctx.seen);
    emptyIndex(index);
}

// Jobs keyed by identifier copy their key for walks.
TEST(JobRecords, JobIndexWalkByIdentifier) {
    BTreeManager<Job, string> jobs([](void* e, void* k) {
        return strcmpx(static_cast<Job*>(e)->id().chars(), static_cast<string*>(k)->chars());
    });
    const char* ids[] = {"h.1", "h.2", "h.3"};
    for (const char* id : ids) {
        Job* j = new Job();
        j->id(string(id));
        // This key ends with the loop pass. Later lookups still work because the comparison reads
        // the identifier from the job itself.
        string k(id);
        EXPECT_EQ(1, jobs.enqueue(j, &k));
    }
    BTreeManager<Job, string>::Path walk(0, 5);
    Job* j = static_cast<Job*>(jobs.path.locate_first(walk));
    ASSERT_NE(nullptr, j);
    string k1("h.1");
    jobs.dequeue(&k1);   // frees the job under the walk
    // The walk can go on although its job is gone, since it kept a copy of the identifier "h.1"
    // and looks for what follows it.
    j = static_cast<Job*>(jobs.path.locate_next(walk));
    ASSERT_NE(nullptr, j);
    EXPECT_STREQ("h.2", j->id().chars());
    string k2("h.2"), k3("h.3");
    jobs.dequeue(&k2);
    jobs.dequeue(&k3);
}

// Index edge cases: self-keyed insertion, lookups with the caller's path,
// scans of an empty index and without callback, find-or-create of a
// record without reference count, and destruction with elements inside.
namespace {
// Here the key is an element of the same type, so the compare function casts both of its arguments
// to SelfKeyed.
struct SelfKeyed : Context {
    explicit SelfKeyed(int k) : key(k) {}
    int key;
    static int compare(void* element, void* k) {
        int a = static_cast<SelfKeyed*>(element)->key, b = static_cast<SelfKeyed*>(k)->key;
        return a < b ? -1 : a > b ? 1 : 0;
    }
};
// The print hook gets nothing but the element, so it has to leave its result in a variable
// outside. The test clears it before each scan.
std::vector<int> printedKeys;
struct PlainRec {   // no reference count, like the class records
    explicit PlainRec(const char* n) : name(n) {}
    std::string name;
    static int compare(void* element, void* k) {
        return strcmp(static_cast<PlainRec*>(element)->name.c_str(), static_cast<char*>(k));
    }
    // Called by the find-or-create function with the key that was not found; the key becomes the
    // name of the new record.
    static PlainRec* make(char* k) { return new PlainRec(k); }
};
}  // namespace
template <>
struct BTreePrint<SelfKeyed> {
    static void print(SelfKeyed* e) { printedKeys.push_back(e->key); }
};

TEST(JobRecords, IndexEdgeCases) {
    SelfKeyed* a = new SelfKeyed(7);
    SelfKeyed* b = new SelfKeyed(3);
    // Equal in key to a but a different object. It serves as a rejected duplicate and later as a
    // search key.
    SelfKeyed same(7);
    a->get_ref(nullptr);
    b->get_ref(nullptr);
    {
        BTreeManager<SelfKeyed, SelfKeyed> index(&SelfKeyed::compare);
        int calls = 0;
        index.scan([](SelfKeyed*, void* n, void*) { ++*static_cast<int*>(n); }, &calls, nullptr);
        EXPECT_EQ(0, calls);   // empty: nothing called

        // A null key makes the element its own key.
        EXPECT_EQ(1, index.enqueue(a, nullptr));
        EXPECT_EQ(1, index.enqueue(b, nullptr));
        EXPECT_EQ(0, index.enqueue(&same, nullptr));   // equal key present
        EXPECT_EQ(0, same.display_ref());
        EXPECT_EQ(2, index.count());

        // Lookups with the caller's own path.
        BTreeManager<SelfKeyed, SelfKeyed>::Path mine(0, 5);
        SelfKeyed absent(5);
        EXPECT_EQ(nullptr, index.find(mine, &absent));
        EXPECT_EQ(nullptr, index.find_r(&absent));
        EXPECT_EQ(0, absent.display_ref());
        SelfKeyed* f = index.find(mine, &same);
        // The lookup returns the stored element, not the equal object that was used as the key.
        EXPECT_EQ(a, f);
        // The test, the index and this lookup hold one reference each.
        EXPECT_EQ(3, a->display_ref());
        f->rel_ref(nullptr);

        // Without a callback the scan prints the elements in compare order.
        printedKeys.clear();
        index.scan(nullptr, nullptr, nullptr);
        EXPECT_EQ((std::vector<int>{3, 7}), printedKeys);
        printedKeys.clear();
        index.scan(mine, nullptr, nullptr, nullptr);
        EXPECT_EQ((std::vector<int>{3, 7}), printedKeys);
    }
    // Destroying the index released none of its references.
    EXPECT_EQ(2, a->display_ref());
    EXPECT_EQ(2, b->display_ref());
    // Two releases for each element: one for the test's reference and one for the reference that
    // the index left behind.
    for (SelfKeyed* e : {a, b}) {
        e->rel_ref(nullptr);
        e->rel_ref(nullptr);
    }

    // Find or create: one record per name, no reference involved.
    BTreeManager<PlainRec, char> classes(&PlainRec::compare);
    char name[] = "batch";
    PlainRec* r1 = classes.do_get_or_create(classes.path.pathVector, name, &PlainRec::make);
    // The second call finds the record made by the first one, so both pointers are equal and the
    // count stays at 1.
    PlainRec* r2 = classes.do_get_or_create(classes.path.pathVector, name, &PlainRec::make);
    ASSERT_NE(nullptr, r1);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(1, classes.count());
    EXPECT_EQ(1, classes.do_dequeue(name));
    // The record has no reference count, so after its removal from the index it must be deleted by
    // hand.
    delete r1;
}

namespace {
int jobIdCompare(void* e, void* k) {
    return strcmpx(static_cast<Job*>(e)->id().chars(), static_cast<string*>(k)->chars());
}
// Runs in the child process of the death test. The lookup of the absent key is expected to end
// that process and not to return.
void getMissingJob() {
    BTreeManager<Job, string> jobs(&jobIdCompare);
    string missing("h.404");
    jobs.do_get(&missing);
}
}  // namespace

// The job index's get of an absent key logs the message and takes the
// fatal exit (status 1); it sends no signal to its own process.
TEST(JobRecordsDeathTest, GetOfAnAbsentJobEndsCleanly) {
    // The pattern is matched against what the child wrote to its error output. ExitedWithCode
    // accepts only a normal exit with status 1, so an end by a signal would fail the test.
    EXPECT_EXIT(getMissingJob(), ::testing::ExitedWithCode(1), "Invalid use of get function for [A-Za-z]+ h\\.404\\.");
}

// A node's machines travel with it and are found again by name in the
// receiver's machine registry.
TEST(JobRecords, NodeMachinesTravelWithTheStep) {
    Machine* m = Machine::get_machine("node-a.example");
    ASSERT_NE(nullptr, m);
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    ASSERT_NE(nullptr, km);
    Step* s = makeStep("h.9.0");
    s->get_ref(nullptr);
    NodeMachineUsage* u = s->firstNode()->addMachine(*km);
    // Adding the same machine again returns the existing usage record, and the count stays at 1.
    EXPECT_EQ(u, s->firstNode()->addMachine(*km));   // once per machine
    EXPECT_EQ(1, s->firstNode()->machineCount());
    Buffer b;
    encodeRecord(s, 0x24000003u, b);
    Step* d = dynamic_cast<Step*>(decodeRecord(b, 0x24000003u));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(1, d->firstNode()->machineCount());
    // The lookup uses the test's own machine object. It succeeds because the decoded node refers
    // to the machine found by name in the same registry.
    EXPECT_NE(nullptr, d->firstNode()->machineUsage(*km));
    // Not into the job queue file.
    Buffer spool;
    encodeRecord(s, JR_SPOOL, spool);
    Step* f = dynamic_cast<Step*>(decodeRecord(spool, JR_SPOOL));
    ASSERT_NE(nullptr, f);
    // Under the job queue file's route word the step is decoded properly, but its node has no
    // machines.
    EXPECT_EQ(0, f->firstNode()->machineCount());
    // The first removal returns 1; the second finds nothing to remove and returns 0.
    EXPECT_EQ(1, s->firstNode()->removeMachine(*km));
    EXPECT_EQ(0, s->firstNode()->removeMachine(*km));
    release(f);
    release(d);
    s->rel_ref(nullptr);
    // The reference that came with get_machine is given back last, after the steps that refer to
    // the machine.
    m->rel_ref(nullptr);
}
