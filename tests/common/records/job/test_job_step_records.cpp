// Jobs and steps: round trips of the job, the step and the step's
// run-time parts (resource set, switch tables, multicluster record,
// environments), what the route word leaves out, bad input, attribute
// access, reference and lock traces, state changes and messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "records/job/reservation.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "job_records_fixture.h"

namespace {

// Jobs, steps and the step's run-time parts: each record encodes, decodes into a
// fresh record of its own kind (made through the factories) and encodes to
// the same bytes again.
TEST(JobStepRecords, RoundTripsThroughMemoryStreams) {
    // A row holds a name, a maker that returns a new record as a Context, and a check that
    // examines a Context. The checks use ASSERT inside a lambda, which returns from that lambda
    // only, so a failed cast ends this row's check before the null pointer is used and does not
    // end the whole test.
    std::vector<RoundTripRow> table = {
        {"Job", [] { return (Context*)makeJob(); },
         [](Context* c) {
             Job* j = dynamic_cast<Job*>(c);
             ASSERT_NE(nullptr, j);
             EXPECT_STREQ("sched.example.12", j->id().chars());
             ASSERT_NE(nullptr, j->credential());
             EXPECT_EQ(1001u, j->credential()->uid);
             UiLink<JobStep>* cur = nullptr;
             Step* s = j->getFirstJobStep(cur);
             ASSERT_NE(nullptr, s);
             EXPECT_EQ(j, s->job());
             // 1LL << 40 is 1099511627776, whose low 32 bits are all zero. If the size were cut to
             // 32 bits anywhere between writing and reading, 0 would arrive here, so the value
             // proves that the field travels at full width.
             EXPECT_EQ(1LL << 40, s->stepVars()->imageSize);
             EXPECT_EQ(1, s->nodeCount());
             ASSERT_NE(nullptr, s->masterTask());
             // The same holds for a resource amount: 1LL << 33 is 8589934592 and would become 0 in
             // 32 bits. It is looked up by name, so the name and its amount must both have
             // arrived.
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
             EXPECT_EQ(3600, s->stepVars()->wallClockLimit->hard);
             EXPECT_EQ(KwLimit::WALL_CLOCK, s->stepVars()->wallClockLimit->resourceCode);
             EXPECT_STREQ("stage_in", s->stepVars()->userStepData->dstgDependency.chars());
         }},
        {"Step with resource set and switch tables", [] { return (Context*)makeRunTimeStep("h.1.0"); },
         [](Context* c) {
             Step* s = dynamic_cast<Step*>(c);
             ASSERT_NE(nullptr, s);
             RSetReq& r = s->rsetReq();
             // A request points back at the step that holds it, and so does the mcm part inside
             // it. Both pointers must name the decoded step; one left at the sender's step would
             // dangle as soon as that step is freed.
             EXPECT_EQ(s, r.step());
             EXPECT_EQ(s, r.mcm.step());
             EXPECT_EQ(MCM_DISTRIBUTE, r.mcm.taskAllocation);
             ASSERT_NE(nullptr, r.mcm.adpReq());
             EXPECT_STREQ("sw0", r.mcm.adpReq()->name.chars());
             // Two cores with two CPUs each make 4, which agrees with the text "core(2)
             // cpus_per_core(2)" expected from the fetch below.
             EXPECT_EQ(4, r.pcore.cpuReq());
             ASSERT_EQ(1, s->switchTableCount());
             UiList<KwSwitchTable>::cursor_t cur = nullptr;
             KwSwitchTable* t = s->switchTables.next(cur);
             // Each byte of this number differs, so a lost or exchanged 32-bit half of the network
             // identifier would show. A smaller number would hide a dropped upper half.
             EXPECT_EQ(0x1122334455667788ULL, t->networkId());
             EXPECT_EQ(2, t->entryCount());
             // The query command's texts of the request, by number.
             struct { int spec; const char* text; } texts[] = {
                 {JS_STEP_RSET_TEXT, "RSET_MCM_AFFINITY"},
                 {JS_STEP_MCM_AFFINITY, "MCM_DISTRIBUTE MCM_MEM_REQUIRED MCM_ADAPTER_PREFERRED"},
                 {JS_STEP_TASK_AFFINITY, "core(2) cpus_per_core(2)"},
                 {JS_STEP_PARALLEL_THREADS, "4"},
                 {JS_STEP_SWITCH_TABLE_COUNT, "1"},
             };
             // The loop's t is a row of texts and hides the switch table t declared above it for
             // the length of the loop.
             for (auto& t : texts) {
                 Element* e = s->fetch((KW_Specification)t.spec);
                 ASSERT_NE(nullptr, e) << t.spec;
                 string v;
                 EXPECT_STREQ(t.text, e->to_string(v).chars()) << t.spec;
                 // The element that fetch returns belongs to the caller. It is given back after
                 // its text has been compared, and so it must not be used past this line.
                 e->deallocate();
             }
             EXPECT_STREQ("pmd.example", s->pmdHostName.chars());
             EXPECT_STREQ("10.9.0.1", s->masterVirtualIp.chars());
             EXPECT_STREQ("1#2#3\n4#5#6", s->preemptionHistory.chars());
             EXPECT_EQ(2, s->taskGeometryCount);
             // The wall clock timer and event belong to the process that runs the step. A received
             // step must start with both null and not with whatever the sender had.
             EXPECT_EQ(nullptr, s->_soft_wall_clock_timer);
             EXPECT_EQ(nullptr, s->_hard_wall_clock_event);
         }},
        {"Step on a machine-line partition",
         [] {
             Step* s = makeStep("h.1.0");
             s->mode = Step::HEXASPAN;
             s->partitionId = "KW08030314050907";
             s->partitionSize = 1024;
             s->partitionShape[0] = 1;
             s->partitionShape[1] = 2;
             s->partitionShape[2] = 1;
             s->partitionConnection = 0;
             s->partitionBPs.insert("R000");
             s->partitionBPs.insert("R010");
             s->partitionIONodes.insert("R000-J102");
             s->partitionType = 4;
             s->partitionState = 2;
             s->partitionDbJobId = 117;
             s->partitionJobState = 2;
             s->partitionErrorText = "ras event";
             return (Context*)s;
         },
         [](Context* c) {
             Step* s = dynamic_cast<Step*>(c);
             ASSERT_NE(nullptr, s);
             EXPECT_STREQ("KW08030314050907", s->partitionId.chars());
             EXPECT_EQ(1024, s->partitionSize);
             EXPECT_EQ(1, s->partitionShape[0]);
             EXPECT_EQ(2, s->partitionShape[1]);
             EXPECT_EQ(1, s->partitionShape[2]);
             ASSERT_EQ(2, s->partitionBPs.size());
             EXPECT_STREQ("R010", s->partitionBPs[1].chars());
             ASSERT_EQ(1, s->partitionIONodes.size());
             EXPECT_STREQ("R000-J102", s->partitionIONodes[0].chars());
             EXPECT_EQ(4, s->partitionType);
             EXPECT_EQ(2, s->partitionState);
             EXPECT_EQ(117, s->partitionDbJobId);
             EXPECT_EQ(2, s->partitionJobState);
             EXPECT_STREQ("ras event", s->partitionErrorText.chars());
             // Forgetting the partition leaves the none values.
             s->resetQxStepData();
             EXPECT_STREQ("", s->partitionId.chars());
             EXPECT_EQ(0, s->partitionSize);
             EXPECT_EQ(0, s->partitionShape[1]);
             EXPECT_EQ(0, s->partitionBPs.size());
             EXPECT_EQ(0, s->partitionIONodes.size());
             EXPECT_EQ(0, s->partitionType);
             // The none values are not all zero: both states go to 6 and the job number to -1,
             // while size, shape and type go to 0. The row had set 2, 2 and 117, so a field that
             // the reset passes over keeps its old value and fails here.
             EXPECT_EQ(6, s->partitionState);
             EXPECT_EQ(-1, s->partitionDbJobId);
             EXPECT_EQ(6, s->partitionJobState);
             EXPECT_STREQ("", s->partitionErrorText.chars());
         }},
        {"Job with multicluster record and environments", [] { return (Context*)makeClusterJob(); },
         [](Context* c) {
             Job* j = dynamic_cast<Job*>(c);
             ASSERT_NE(nullptr, j);
             ASSERT_NE(nullptr, j->clusterInfo());
             EXPECT_STREQ("east", j->clusterInfo()->scheduling_cluster.chars());
             EXPECT_EQ(1, j->clusterInfo()->transfer_request);
             ASSERT_EQ(1, j->clusterInputLocal.size());
             EXPECT_STREQ("/home/ann/in.dat", j->clusterInputLocal[0].chars());
             ASSERT_EQ(1, j->clusterInputRemote.size());
             EXPECT_STREQ("/remote/in.dat", j->clusterInputRemote[0].chars());
             ASSERT_EQ(2, j->clusterOutputLocal.size());
             EXPECT_STREQ("log.dat", j->clusterOutputLocal[1].chars());
             ASSERT_EQ(2, j->clusterOutputRemote.size());
             EXPECT_STREQ("/remote/log.dat", j->clusterOutputRemote[1].chars());
             ASSERT_EQ(3, j->environmentCount());
             ASSERT_NE(nullptr, j->Environment(0));
             EXPECT_EQ(2, j->Environment(0)->size());
             // An environment's index is kept in transit. Slot 1 was never filled and arrives as
             // null between two filled ones, so the count of 3 includes the gap. An index past the
             // end, such as 7, gives null as well, and callers have to test the result in both
             // cases.
             EXPECT_EQ(nullptr, j->Environment(1));
             EXPECT_NE(nullptr, j->Environment(2));
             EXPECT_EQ(nullptr, j->Environment(7));
         }},
        {"RSetReq", [] { auto* r = new RSetReq(); r->requestType = RSET_USER_DEFINED; r->rsetName = "set1"; return (Context*)r; },
         [](Context* c) { EXPECT_STREQ("set1", static_cast<RSetReq*>(c)->rsetText().chars()); }},
        {"KwSwitchTable", [] { return (Context*)makeTable(~0ULL, KwSwitchTable::MPI_ZOMA); },
         [](Context* c) { EXPECT_EQ(~0ULL, static_cast<KwSwitchTable*>(c)->networkId()); }},
    };
    // This route word lets messages, switch tables and environments through, as the route word
    // tests further down show. With a word that leaves one of them out, the checks above would
    // find the part missing although nothing was wrong with its encoding.
    checkRoundTrips(table, 0x24000003u);
}

// The texts a step seldom has are held only while set: each travels as the
// text it holds, and one that was set and emptied again writes the same
// bytes as one never set and comes back holding nothing.
TEST(JobStepRecords, RarelySetTextsTravelAndAnEmptyOneHoldsNothing) {
    // Pointers to members let one loop set and check the same field in whichever step it is given.
    // The table is static because the makers and checks below are lambdas without captures and
    // could not otherwise reach it. A new text of this kind needs one row here to be covered by
    // all the loops.
    static const struct { const char* name; RareText Step::*field; } texts[] = {
        {"preemptionText", &Step::preemptionText},
        {"taskGeometry", &Step::taskGeometry},
        {"dependency", &Step::dependency},
        {"tracker", &Step::tracker},
        {"trackerArgs", &Step::trackerArgs},
        {"reservation_id", &Step::reservation_id},
        {"requested_reservation_id", &Step::requested_reservation_id},
        {"partitionId", &Step::partitionId},
        {"partitionErrorText", &Step::partitionErrorText},
        {"replikonId", &Step::replikonId},
        {"pmdHostName", &Step::pmdHostName},
        {"pmdAdapterAddress", &Step::pmdAdapterAddress},
        {"pmdNetmask", &Step::pmdNetmask},
        {"pmdPhysnet", &Step::pmdPhysnet},
        {"masterVirtualIp", &Step::masterVirtualIp},
        {"virtualNetmask", &Step::virtualNetmask},
        {"peHost", &Step::peHost},
        {"physicalNetwork", &Step::physicalNetwork},
        {"virtualIpText", &Step::virtualIpText},
        {"preemptionHistory", &Step::preemptionHistory},
        {"preemptingStep", &Step::preemptingStep},
    };
    const unsigned int word = 0x24000003u;
    std::vector<RoundTripRow> table = {
        {"Step with every rarely set text",
         [] {
             Step* s = makeStep("h.1.0");
             // Each field gets a text made from its own name, for example "tracker value" in
             // tracker. Were all the values equal, two fields that were read back into each
             // other's place would go unnoticed.
             for (auto& t : texts) s->*t.field = string(t.name) + " value";
             return (Context*)s;
         },
         [](Context* c) {
             Step* s = dynamic_cast<Step*>(c);
             ASSERT_NE(nullptr, s);
             for (auto& t : texts)
                 EXPECT_EQ(string(t.name) + " value", (s->*t.field).get()) << t.name;
         }},
        {"Step whose rarely set texts were emptied again",
         [] {
             Step* s = makeStep("h.1.0");
             for (auto& t : texts) {
                 // The first assignment makes the field hold a text, and the second has to give it
                 // back. Assigning just the empty text would test a field that had never held
                 // anything.
                 s->*t.field = "set once";
                 s->*t.field = "";
             }
             return (Context*)s;
         },
         [](Context* c) {
             Step* s = dynamic_cast<Step*>(c);
             ASSERT_NE(nullptr, s);
             for (auto& t : texts) {
                 // Both sides of the rule are checked: nothing is held, and yet chars() still
                 // yields a usable empty string. Code that reads such a field can therefore print
                 // or compare it without asking isSet() first.
                 EXPECT_FALSE((s->*t.field).isSet()) << t.name;
                 EXPECT_STREQ("", (s->*t.field).chars()) << t.name;
             }
         }},
    };
    checkRoundTrips(table, word);

    // Emptied texts write what texts never set write.
    Step* never = makeStep("h.1.0");
    // This field is emptied on the comparison step too, so a dependency that came with makeStep
    // cannot make the two encodings differ. What is compared is then the history of the fields and
    // not their content.
    never->dependency = "";
    Step* emptied = makeStep("h.1.0");
    for (auto& t : texts) {
        emptied->*t.field = "set once";
        emptied->*t.field = string();
    }
    never->get_ref(nullptr);
    emptied->get_ref(nullptr);
    Buffer a, b;
    // encodeRecord returns the encoded bytes as well as filling the buffer, so the comparison
    // covers the whole record. Two buffers are needed because a second encoding into the first
    // would follow on from the bytes already there or disturb them.
    EXPECT_EQ(encodeRecord(never, word, a), encodeRecord(emptied, word, b));
    emptied->rel_ref(nullptr);
    never->rel_ref(nullptr);
}

// A job's mail host, which most jobs leave empty, travels as set and comes
// back holding nothing once emptied again.
TEST(JobStepRecords, AJobsMailHostTravelsAndAnEmptyOneHoldsNothing) {
    std::vector<RoundTripRow> table = {
        {"Job with a mail host",
         [] {
             Job* j = makeJob();
             j->mailHost = "mail.example";
             return (Context*)j;
         },
         [](Context* c) { EXPECT_STREQ("mail.example", static_cast<Job*>(c)->mailHost.chars()); }},
        {"Job whose mail host was emptied again",
         [] {
             Job* j = makeJob();
             j->mailHost = "mail.example";
             j->mailHost = "";
             return (Context*)j;
         },
         [](Context* c) { EXPECT_FALSE(static_cast<Job*>(c)->mailHost.isSet()); }},
    };
    checkRoundTrips(table, 0x24000003u);
}

// The text lists most jobs leave empty (a job's cluster files, a step's
// machine-line partition, a node's and a task's resources) travel as they
// are set, and one never set, or emptied again, comes back holding nothing.
TEST(JobStepRecords, RarelySetTextListsTravelAndAnEmptyOneHoldsNothing) {
    static RareTexts Job::*const jobLists[] = {&Job::clusterInputLocal, &Job::clusterInputRemote,
                                               &Job::clusterOutputLocal, &Job::clusterOutputRemote};
    static RareTexts Step::*const stepLists[] = {&Step::partitionBPs, &Step::partitionIONodes};
    struct Parts { Job* job; Step* step; Node* node; Task* task; };
    // Walks from the job to its first step, that step's first node and that node's first task.
    // Each stage runs only if the one before it was found, so a missing part leaves itself and
    // everything below it null. That is why the checks test p.task alone before they use all four
    // pointers.
    auto parts = [](Context* c) {
        Parts p{dynamic_cast<Job*>(c), nullptr, nullptr, nullptr};
        UiLink<JobStep>* cur = nullptr;
        if (p.job) p.step = p.job->getFirstJobStep(cur);
        if (p.step && p.step->nodes.first) p.node = p.step->nodes.first->elem;
        if (p.node && p.node->tasks.first) p.task = p.node->tasks.first->elem;
        return p;
    };
    // Joins the texts with a semicolon after each, so number, order and borders all count: two
    // entries "/a" and "/b" give "/a;/b;", a single entry "/a/b" would give "/a/b;", and an empty
    // list gives nothing.
    auto texts = [](const SimpleVector<string>& l) {
        std::string out;
        for (int i = 0; i < l.size(); i++) out += std::string(l[i].chars()) + ";";
        return out;
    };
    // Fills the lists in either case and empties them again when set is 0. The second row thus
    // sends lists that once had content, which is the harder case, since a list merely cleared
    // could still be held.
    auto job = [&](int set) {
        Job* j = makeJob();
        Parts p = parts(j);
        for (RareTexts Job::*f : jobLists) {
            (j->*f).insert(string("/a"));
            (j->*f).insert(string("/b"));
        }
        for (RareTexts Step::*f : stepLists) (p.step->*f).insert(string("R00-M0"));
        p.node->addResourceReq("RDMA", 1);
        if (!set) {
            for (RareTexts Job::*f : jobLists) (j->*f).clear();
            for (RareTexts Step::*f : stepLists) (p.step->*f).clear();
            // A resource requirement is spread over two lists, the names and the counts. They are
            // cleared together, because clearing one alone would leave names without counts or the
            // reverse.
            p.node->resourceNames.clear();
            p.node->resourceCounts.clear();
            // The task's requirement was not added in this function: it comes with makeJob, as the
            // check for ConsumableMemory in the first row shows. It has to be cleared here as
            // well, or the task's lists would still be set in the second row.
            p.task->resourceNames.clear();
            p.task->resourceCounts.clear();
        }
        return (Context*)j;
    };
    // These lambdas capture by reference the local helpers job, parts and texts. That holds as
    // long as the table is used before the test returns, as it is by the call at the end.
    std::vector<RoundTripRow> table = {
        {"Job with every rarely set list", [&] { return job(1); },
         [&](Context* c) {
             Parts p = parts(c);
             ASSERT_NE(nullptr, p.task);
             for (RareTexts Job::*f : jobLists) EXPECT_EQ("/a;/b;", texts(p.job->*f));
             for (RareTexts Step::*f : stepLists) EXPECT_EQ("R00-M0;", texts(p.step->*f));
             // The requirement was added as "RDMA" and is asked for as "rdma": the lookup of a
             // resource name does not depend on case.
             EXPECT_EQ(1, p.node->resourceReq("rdma"));
             EXPECT_EQ(1LL << 33, p.task->resourceReq("ConsumableMemory"));
         }},
        {"Job whose lists were emptied again", [&] { return job(0); },
         [&](Context* c) {
             Parts p = parts(c);
             ASSERT_NE(nullptr, p.task);
             for (RareTexts Job::*f : jobLists) EXPECT_FALSE((p.job->*f).isSet());
             for (RareTexts Step::*f : stepLists) EXPECT_FALSE((p.step->*f).isSet());
             for (const RareTexts* l : {&p.node->resourceNames, &p.node->resourceCounts, &p.task->resourceNames,
                                        &p.task->resourceCounts})
                 EXPECT_FALSE(l->isSet());
         }},
    };
    checkRoundTrips(table, 0x24000003u);
}

// A step's predecessor list is made with its first predecessor and given
// back with its last; removing a step it does not hold changes nothing.
TEST(JobStepRecords, APredecessorListIsHeldOnlyWhileItHasOne) {
    Step* s = makeStep("h.1.0");
    Step* a = makeStep("h.1.1");
    Step* b = makeStep("h.1.2");
    for (Step* x : {s, a, b}) x->get_ref(nullptr);
    EXPECT_EQ(nullptr, s->predecessors.get());
    // Removing from a step that has no list yet is allowed and answers null, the same answer as
    // for a step that the list does not contain.
    EXPECT_EQ(nullptr, s->removePred(a));
    s->addPred(a);
    s->addPred(b);
    ASSERT_NE(nullptr, s->predecessors.get());
    EXPECT_EQ(2, s->predecessors->count);
    EXPECT_EQ(nullptr, s->removePred(s));
    EXPECT_EQ(a, s->removePred(a));
    // With a removed, b alone keeps the list in being. The entries go from 2 to 1 to 0, and it is
    // the last removal that gives the list back, so a pointer to the list must not be kept across
    // removePred.
    EXPECT_NE(nullptr, s->predecessors.get());
    EXPECT_EQ(b, s->removePred(b));
    EXPECT_EQ(nullptr, s->predecessors.get());
    for (Step* x : {s, a, b}) x->rel_ref(nullptr);
}

// A step holds the SMT setting each machine reported last, and nothing
// before the first report.
TEST(JobStepRecords, SmtSettingsAreHeldFromTheFirstReport) {
    Step* s = makeStep("h.1.0");
    s->get_ref(nullptr);
    EXPECT_EQ(nullptr, s->smtStatuses.get());
    // -1 stands for a machine that has not reported. It has to differ from 0, because 0 is a
    // setting a machine can report, as node-b does below.
    EXPECT_EQ(-1, s->smtStatus(string("node-a")));
    EXPECT_EQ(nullptr, s->smtStatuses.get());   // asking made nothing
    s->updateSmtStatus(string("node-a"), 1);
    s->updateSmtStatus(string("node-b"), 0);
    // A second report from node-a replaces its first: 1 becomes 0, while node-b's entry and the
    // unknown node-c are not affected.
    s->updateSmtStatus(string("node-a"), 0);
    EXPECT_EQ(0, s->smtStatus(string("node-a")));
    EXPECT_EQ(0, s->smtStatus(string("node-b")));
    EXPECT_EQ(-1, s->smtStatus(string("node-c")));
    s->rel_ref(nullptr);
}

// A daemon with its own subclasses of Step and Job installs allocation functions, and decoding
// then makes objects of those classes. The subclasses here add nothing, since their type alone is
// enough for dynamic_cast to tell which function made the object.
TEST(JobStepRecords, FactoryHooksMakeTheDaemonsOwnClasses) {
    struct MyStep : Step {};
    struct MyJob : Job {};
    Step::_allocFcn = [] { return (Step*)new MyStep(); };
    Job::_allocFcn = [] { return (Job*)new MyJob(); };
    Job* j = makeJob();
    j->get_ref(nullptr);
    Buffer b;
    encodeRecord(j, 0, b);
    Element* e = decodeRecord(b, 0);
    // The hooks are static and act on the whole process. They are taken out directly after the
    // decoding and before the first ASSERT, because a failed ASSERT leaves the test at once and
    // would leave later tests making MyStep and MyJob objects.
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

TEST(JobStepRecords, RouteWordSelectsFields) {
    // Pairs a route word with what should reach the receiver under it. The same word must be given
    // to the encoder and the decoder, so each case uses its word for both.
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
    // SCOPED_TRACE adds the word to the failure text in decimal, so a failure under 0x24000003 is
    // listed as 603979779.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Step* s = makeStep("h.1.0");
        s->get_ref(nullptr);
        Buffer b;
        encodeRecord(s, c.word, b);
        Step* d = dynamic_cast<Step*>(decodeRecord(b, c.word));
        ASSERT_NE(nullptr, d);
        // A part that was left out shows as its empty value and not as an error: messages come
        // back as an empty text and the environment as a null pointer. The envRef record itself is
        // expected under all four words, since the check reads through it without a test.
        EXPECT_EQ(c.messages, d->messagesText.length() > 0);
        EXPECT_EQ(c.environment, d->stepVars()->envRef->environment != nullptr);
        release(d);
        s->rel_ref(nullptr);
    }
}

// Switch tables go with start orders only; environments never go to
// commands.
TEST(JobStepRecords, RouteWordSelectsRunTimeParts) {
    // By these rows, switch tables reach the execution daemon and the asking command but are not
    // written to the queue or history file. Environments go the other way round for commands: all
    // words carry them except the query reply.
    struct Case {
        unsigned int word;
        bool switchTables;
        bool environments;
    } cases[] = {
        {0x24000003u, true, true},    // start order
        {JR_SPOOL, false, true},      // job queue file
        {JR_HISTORY, false, true},    // history file
        {0x2100001fu, true, false},   // query reply to a command
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Job* j = makeClusterJob();
        j->get_ref(nullptr);
        Buffer b;
        encodeRecord(j, c.word, b);
        Job* d = dynamic_cast<Job*>(decodeRecord(b, c.word));
        ASSERT_NE(nullptr, d);
        UiLink<JobStep>* cur = nullptr;
        Step* s = d->getFirstJobStep(cur);
        ASSERT_NE(nullptr, s);
        // makeClusterJob gives the step one switch table and the job three environments, so these
        // counts mean that the part arrived complete. The multicluster record and the resource-set
        // kind do not depend on the word and are checked in each case.
        EXPECT_EQ(c.switchTables, s->switchTableCount() == 1);
        EXPECT_EQ(c.environments, d->environmentCount() == 3);
        EXPECT_NE(nullptr, d->clusterInfo());   // travels everywhere
        EXPECT_EQ(RSET_MCM_AFFINITY, s->rsetReq().requestType);
        release(d);
        j->rel_ref(nullptr);
    }
}

// ---------------------------------------------------------------------
// Bad input fails cleanly and keeps nothing.

TEST(JobStepRecords, BadInputFailsCleanly) {
    // A row names a fault and writes the bytes that have it. A sound record is a head, then items
    // that each begin with their number, then KWS_END_OF_PAIRS, so a row can be read by looking
    // for the place where it departs from that.
    std::vector<BadInputRow> cases = {
        {"job without identifier", [](KwStream& s) { putRecordHead(s, KWT_JOB); putInt(s, KWS_END_OF_PAIRS); }},
        {"job identifier with a blank", [](KwStream& s) {
             putRecordHead(s, KWT_JOB);
             putStringItem(s, KWS_JOB_ID, "a b");
             putInt(s, KWS_END_OF_PAIRS); }},
        {"step count too large", [](KwStream& s) {
             putRecordHead(s, KWT_JOB);
             putStringItem(s, KWS_JOB_ID, "h.1");
             // The count announces 1073741824 steps and the stream holds none. Such a number has
             // to be refused as it stands, since making room for the steps first would ask for
             // memory on the word of the input alone.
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
             putRecordHead(s, KWT_CREDENTIAL);
             // A nested record is closed by its own end mark, and the second mark closes the job
             // around it. The nesting is therefore sound here, and what remains to be refused is
             // the kind of the record.
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"step of another job", [](KwStream& s) {
             putRecordHead(s, KWT_JOB);
             putStringItem(s, KWS_JOB_ID, "h.1");
             putIntItem(s, JS_JOB_STEPS, 1);
             putRecordHead(s, KWT_STEP);
             // A step's identifier begins with that of its job. "h.2.0" is a step of h.2 and may
             // not be added to h.1, even though the step record itself is well formed.
             putStringItem(s, KWS_STEP_ID, "h.2.0");
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"text where a number belongs", [](KwStream& s) {
             putRecordHead(s, KWT_STEP);
             putStringItem(s, KWS_STEP_ID, "h.1.0");
             putStringItem(s, KWS_STEP_STATE, "Running");
             putInt(s, KWS_END_OF_PAIRS); }},
        {"unknown step state", [](KwStream& s) {
             putRecordHead(s, KWT_STEP);
             putStringItem(s, KWS_STEP_ID, "h.1.0");
             putIntItem(s, KWS_STEP_STATE, 99);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"truncated record", [](KwStream& s) {
             putRecordHead(s, KWT_STEP);
             // The record stops after a good item without an end mark. Running out of input has to
             // count as a failure and may not be taken for the end of the record, or a broken
             // connection would yield half a step.
             putStringItem(s, KWS_STEP_ID, "h.1.0"); }},
    };
    expectDecodeFails(cases, 0);
    // An unknown item is read whole and skipped.
    Buffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        putRecordHead(s, KWT_STEP);
        putStringItem(s, KWS_STEP_ID, "h.1.0");
        // 40999 is a number that a step does not know. The item after it is the real test: step
        // number 3 can be read only if exactly the unknown item, with its value, was consumed. A
        // reader that skipped too little or too much would take the wrong bytes for the next item
        // number.
        putIntItem(s, 40999, 5);
        putIntItem(s, JS_STEP_NUMBER, 3);
        putInt(s, KWS_END_OF_PAIRS);
    }
    Step* st = dynamic_cast<Step*>(decodeRecord(b, 0));
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(3, st->number);
    release(st);
}

// The same demand on the parts a step or job carries at run time. Some rows decode such a part by
// itself, and others place it within a step or a job, where the failure has to reach the outer
// record too.
TEST(JobStepRecords, BadRunTimePartsFailCleanly) {
    std::vector<BadInputRow> cases = {
        {"switch table windows without lids", [](KwStream& s) {
             putRecordHead(s, JT_SWITCH_TABLE);
             putInt(s, JS_SWT_WINDOWS);
             // Windows and lids are parallel lists in which entry i of one belongs to entry i of
             // the other. Two windows with one lid would leave the second window without a lid,
             // and a loop over the windows would read past the lids.
             putInts(s, {1, 2});
             putInt(s, JS_SWT_LIDS);
             putInts(s, {1});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"network id that is not a decimal", [](KwStream& s) {
             putRecordHead(s, JT_SWITCH_TABLE);
             putInt(s, JS_SWT_NETWORK_IDS);
             putTexts(s, {"12x"});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"network id out of range", [](KwStream& s) {
             putRecordHead(s, JT_SWITCH_TABLE);
             putInt(s, JS_SWT_NETWORK_IDS);
             // Network identifiers travel as decimal texts. The largest that fits is
             // 18446744073709551615, the ~0ULL of the round trip rows, and this one is longer. It
             // has to be refused and not cut down to that largest value, which is itself a valid
             // identifier.
             putTexts(s, {"99999999999999999999999"});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"negative network id", [](KwStream& s) {
             putRecordHead(s, JT_SWITCH_TABLE);
             putInt(s, JS_SWT_NETWORK_IDS);
             // The sign needs a check of its own. The C library's unsigned conversions accept "-1"
             // and wrap it round to ~0ULL, so without that check the text would pass as an
             // identifier that is in use elsewhere in these tests.
             putTexts(s, {"-1"});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"environment count too large", [](KwStream& s) {
             putJobHead(s);
             putIntItem(s, JS_JOB_ENVIRONMENTS, 1 << 30); }},
        {"negative environment count", [](KwStream& s) {
             putJobHead(s);
             putIntItem(s, JS_JOB_ENVIRONMENTS, -2); }},
        {"environment that is not a text array", [](KwStream& s) {
             putJobHead(s);
             putIntItem(s, JS_JOB_ENVIRONMENTS, 1);
             // The count is right but the element is an array of numbers. Each environment has to
             // be checked for its type before it is read as a list of texts.
             putInts(s, {1, 2});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"step where the multicluster record belongs", [](KwStream& s) {
             putJobHead(s);
             putInt(s, JS_JOB_CLUSTER_INFO);
             putRecordHead(s, KWT_STEP);
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"switch-table count too large", [](KwStream& s) {
             putStepHead(s);
             putIntItem(s, JS_STEP_SWITCH_TABLES, 1 << 20); }},
        {"adapter request where a switch table belongs", [](KwStream& s) {
             putStepHead(s);
             putIntItem(s, JS_STEP_SWITCH_TABLES, 1);
             putRecordHead(s, KWT_ADAPTER_REQ);
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"unknown resource-set kind", [](KwStream& s) {
             putRecordHead(s, JT_RSET_REQ);
             putIntItem(s, JS_RSET_TYPE, 7);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"resource set of another kind inside the step", [](KwStream& s) {
             putStepHead(s);
             putInt(s, JS_STEP_RSET);
             putRecordHead(s, JT_PCORE_REQ);
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
    };
    // The same heads with good content decode (the cases fail for their
    // own reason).
    {
        // A step with the same head and a count of zero has to decode under the same route word.
        // If putStepHead itself wrote something unreadable, the rows above that use it would fail
        // as expected and prove nothing.
        Buffer b;
        {
            KwStream s(&b.d, XDR_ENCODE);
            putStepHead(s);
            putIntItem(s, JS_STEP_SWITCH_TABLES, 0);
            putInt(s, KWS_END_OF_PAIRS);
        }
        Element* e = decodeRecord(b, 0x24000003u);
        EXPECT_NE(nullptr, dynamic_cast<Step*>(e));
        release(e);
    }
    expectDecodeFails(cases, 0x24000003u);
}

// A failed environment item leaves the job's lists as they were.
TEST(JobStepRecords, FailedEnvironmentItemKeepsTheOldLists) {
    Job* j = makeClusterJob();
    j->get_ref(nullptr);
    Buffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        putIntItem(s, JS_JOB_ENVIRONMENTS, 2);   // the item's number and count...
        putTexts(s, {"X=1"});                     // one good list
        // After one good list comes the type mark of a single integer and its value. The count
        // promised two lists, so decoding fails in the middle, at a point where the first list has
        // already been read.
        putInt(s, KWT_INTEGER);                    // ...then no list
        putInt(s, 5);
    }
    KwStream in(&b.d, XDR_DECODE);
    int spec = 0;
    // route reads the item's number into spec, and decode is then called for that one item. The
    // record head and the making of a new job are bypassed, because the point is what happens to a
    // job that already has lists.
    ASSERT_EQ(1, in.route(spec));
    // 0 reports the failure. The job must still have its three environments and not the two that
    // were announced, and slot 0 must still start with HOME and not with the X=1 already read. New
    // lists may thus replace the old ones only after all of them have been read.
    EXPECT_EQ(0, j->decode((KW_Specification)spec, in));
    ASSERT_EQ(3, j->environmentCount());
    ASSERT_NE(nullptr, j->Environment(0));
    EXPECT_STREQ("HOME=/home/ann", (*j->Environment(0))[0].chars());
    j->rel_ref(nullptr);
}

// ---------------------------------------------------------------------
// Attribute access, references, state changes, lock hooks, messages.

TEST(JobStepRecords, FetchAndInsertBySpecification) {
    Step* s = makeStep("h.1.0");
    s->get_ref(nullptr);
    Element* e = s->fetch(KWS_STEP_ID);
    ASSERT_NE(nullptr, e);
    string t;
    EXPECT_STREQ("h.1.0", e->to_string(t).chars());
    e->deallocate();
    // The element is handed over to insert and is not given back by the test, neither here nor
    // after the refusal below. A caller that also deallocated it would risk freeing it twice.
    EXPECT_EQ(1, s->insert(KWS_STEP_DISPATCH_TIME, Element::allocate_int(77)));
    EXPECT_EQ(77, s->dispatchTime);
    // A text is refused for a field that holds a number: the answer is 0 and the 77 set before
    // stays. Insert must check the type before it touches the field.
    EXPECT_EQ(0, s->insert(KWS_STEP_DISPATCH_TIME, Element::allocate_string("x")));
    EXPECT_EQ(77, s->dispatchTime);
    Element* n = s->fetch(KWS_STEP_TASK_COUNT);
    // Starts at -1 so that a to_int that stored nothing cannot pass for the expected count of 0.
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

// The traces are compared letter for letter, so changing their wording, their punctuation or the
// order of their parts breaks this test. The job's trace carries the object's address, while those
// of the step and the reservation give the identifier alone.
TEST(JobStepRecords, ReferenceTraces) {
    Capture cap(0, D_REFCOUNT_HI);
    Job* j = new Job();
    j->id(string("h.5"));
    char addr[64];
    // The address is turned into text while the job exists and with the same %p format the
    // expected line needs. After the last release the pointer may no longer be used.
    snprintf(addr, sizeof addr, "%p", (void*)j);
    EXPECT_EQ(1, j->get_ref("holder"));
    // get_ref and rel_ref return the count after the change, so 1 and 0 here. A new record starts
    // at 0 and not at 1, which is why the tests take a reference before they use one. A null label
    // is allowed and is written as NULL.
    EXPECT_EQ(0, j->rel_ref(nullptr));
    EXPECT_EQ(1, cap.count(std::string("+REF(JOB): h.5(") + addr + "): count incremented to 1, label holder.\n"));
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
    // The reservation takes a reference of its own on the record it is given. Setting the same one
    // twice must neither count it twice, which would leak it, nor drop it to 0 in between, which
    // would free it while it is being set.
    r->setFirstOccurrence(first);
    r->setFirstOccurrence(first);   // the same record: its count stays 1
    EXPECT_EQ(1, first->display_ref());
    // This brings r to 0 and runs its destructor, which releases the first occurrence in turn. The
    // trace of h.0.r therefore bears the destructor's name as its label, and first must not be
    // used after this line.
    r->rel_ref("t");
    EXPECT_EQ(1, cap.count("+REF(RES): h.1.r: count incremented to 1, label t.\n"));
    EXPECT_EQ(1, cap.count("-REF(RES): h.0.r: count decremented to 0, label virtual Reservation::~Reservation().\n"));
}

TEST(JobStepRecords, NoReferenceTraceWithoutTheFlag) {
    Capture cap(0, 0);
    Step* s = new Step();
    s->setId(string("h.6.0"));
    s->get_ref("a");
    s->rel_ref("a");
    EXPECT_EQ(0, cap.count("REF(STEP)"));
}

TEST(JobStepRecords, StateChangeLogLine) {
    Capture cap(D_ALWAYS, 0);
    Step s;
    s.setId(string("h.7.0"));
    EXPECT_EQ(1, s.changeState(Step::PENDING));
    EXPECT_EQ(1, s.changeState(Step::STARTING));
    EXPECT_EQ(0, s.changeState(Step::STARTING));   // already there: nothing
    EXPECT_EQ(Step::STARTING, s.state());
    EXPECT_EQ(Step::PENDING, s.previousState());
    EXPECT_EQ(Step::STARTING, s.reportedState());
    EXPECT_GT(s.stateChangeTime(), 0);
    // Each line shows three states: the one before, the present one and the new one. A new step
    // has Idle in both of the first places. After the change to Pending the present state moves to
    // the old place, so the second line still begins with Idle.
    EXPECT_EQ(1, cap.count("KW: Step h.7.0: state change Idle(old)->Idle(cur)->Pending(new)\n"));
    EXPECT_EQ(1, cap.count("KW: Step h.7.0: state change Idle(old)->Pending(cur)->Starting(new)\n"));
    // Three calls and two lines: the call that asked for the state the step was already in
    // returned 0 and logged nothing.
    EXPECT_EQ(2, cap.count("state change"));
    s.flags(Step::USER_HOLD | Step::SYSTEM_HOLD);
    // The name of the hold state depends on the flags as well. Both holds together have a text of
    // their own, and FLAG_MODIFY_HOLD without the user's flag reads as a system hold.
    EXPECT_STREQ("User & System Hold", Step::stateName(Step::HOLD, s.flags()));
    EXPECT_STREQ("User Hold", Step::stateName(Step::HOLD, Step::USER_HOLD));
    EXPECT_STREQ("System Hold", Step::stateName(Step::HOLD, Step::FLAG_MODIFY_HOLD));
}

TEST(JobStepRecords, LockHooksAndMessages) {
    Capture cap(D_LOCKING, 0);
    Step s;
    s.setId(string("h.8.0"));
    Buffer b;
    KwStream history(&b.d, XDR_ENCODE);
    history.setRouteFlag(JR_HISTORY);
    s.contextLock(&history);   // the history writer takes no lock
    EXPECT_EQ(0, cap.count("Step h.8.0"));
    // The lock's value is 1 while it is free and 0 while a writer has it. It is still 1 after the
    // history stream's call, so that call really took nothing, and it drops to 0 with the next
    // one, which has no stream.
    EXPECT_EQ(1, s.stepLock.internal()->value.load());
    s.contextLock(nullptr);
    EXPECT_EQ(0, s.stepLock.internal()->value.load());
    s.contextUnLock(nullptr);
    EXPECT_EQ(1, cap.count("virtual void Step::contextLock(KwStream*)-1613: Attempting to lock Step h.8.0 for write, value = 1\n"));
    EXPECT_EQ(1, cap.count("virtual void Step::contextUnLock(KwStream*)-1627: Releasing lock on Step h.8.0 , value = 0\n"));
    // Called without a step, the hook has no lock to release. It has to log the attempt and return
    // without reading through the null pointer.
    Step::lockHook(nullptr, nullptr, 2);
    EXPECT_EQ(1, cap.count("virtual void Step::contextUnLock(KwStream*): Attempt to release lock on null Step at line 1627\n"));

    s.clearMessages();
    s.messages(string("one"));
    s.messages(string("two"));
    string out;
    // Messages are appended as they are, with nothing put between them, so a caller who wants a
    // separator has to include it in the text.
    EXPECT_STREQ("onetwo", s.getMessages(out).chars());
    EXPECT_EQ(2, cap.count("void Step::messages(const String&): Got messages lock, value = 0\n"));

    // The messages are written by the negotiation cycle while a query
    // thread sends the step: sending reads them under their lock, and a
    // decoded copy stores them through it.
    const char* const readLocked = "const String& Step::getMessages(String&): Got messages lock for read";
    // The reading of the messages above has already logged this text, so the count is noted first
    // and one more is expected after sending. A fixed number would break as soon as another read
    // was added earlier in the test.
    int reads = cap.count(readLocked);
    Buffer sent;
    encodeRecord(&s, 0x24000003u, sent);
    EXPECT_EQ(reads + 1, cap.count(readLocked));
    Element* e = decodeRecord(sent, 0x24000003u);
    Step* copy = dynamic_cast<Step*>(e);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("onetwo", copy->getMessages(out).chars());
    EXPECT_EQ(1, cap.count("void Step::setMessages(const String&): Got messages lock"));
    release(e);

    // One step iterates as itself; successors keep duplicates.
    UiLink<JobStep>* cur = nullptr;
    EXPECT_EQ(&s, s.getFirstJobStep(cur));
    EXPECT_EQ(nullptr, s.getNextJobStep(cur));
    Step other;
    s.addSucc(&other);
    s.addSucc(&other);
    // The step was added twice, which makes two entries. Removing it takes one of them, so one is
    // left, and a caller has to remove a successor as often as it was added.
    EXPECT_EQ(&other, s.removeSucc(&other));
    EXPECT_EQ(1, s.successors.count);
}

// ---------------------------------------------------------------------
// Resource sets, switch tables, the job's multicluster record.

TEST(JobStepRecords, ResourceSetFiguresAndTexts) {
    RSetReq r;
    EXPECT_EQ(1, r.cpuReq());
    EXPECT_STREQ("RSET_NONE", r.rsetText().chars());
    r.cpuCount = 2;
    r.parallelThreads = 3;
    // Two CPUs with three threads need 3: the figures are not multiplied, which would give 6, nor
    // added, which would give 5.
    EXPECT_EQ(3, r.cpuReq());
    r.taskAffinity = 1;
    r.pcore.unit = PCoreReq::UNIT_CPU;
    r.pcore.count = 5;
    // With task affinity on, the pcore part decides and gives 5, although the CPU count of 2 and
    // the 3 threads are still set. The mcm part answers with the same figure, so both ways of
    // asking agree.
    EXPECT_EQ(5, r.cpuReq());
    EXPECT_EQ(5, r.mcm.cpuReq());
    EXPECT_STREQ("cpu(5)", r.pcore.to_string().chars());
    r.pcore.unit = PCoreReq::UNIT_CORE;
    r.pcore.count = 2;
    r.pcore.cpusPerCore = 2;
    r.pcore.soft = 1;
    EXPECT_STREQ("core(2) cpus_per_core(2) soft", r.pcore.to_string().chars());
    // No resource set has been asked for yet, so there is no adapter affinity. It takes both the
    // MCM kind of request and an adapter setting that calls for it, as the lines below show; the
    // memory setting of NONE still gives 0 under the same kind.
    EXPECT_EQ(0, r.needsSniAffinity());
    r.requestType = RSET_MCM_AFFINITY;
    r.mcm.adapterAffinity = MCM_ADAPTER_REQUIRED;
    r.mcm.memoryAffinity = MCM_MEM_NONE;
    r.mcm.taskAllocation = MCM_DISTRIBUTE;
    EXPECT_EQ(1, r.needsSniAffinity());
    EXPECT_EQ(0, r.needsMemAffinity());
    // Third, first, second.
    EXPECT_STREQ("MCM_DISTRIBUTE MCM_MEM_NONE MCM_ADAPTER_REQUIRED", r.affinityText().chars());
    EXPECT_STREQ("RSET_MCM_AFFINITY", r.rsetText().chars());
}

// A step holds a resource-set request only once it asks for one: a new
// step and a received step that asks for none hold none (and travel as a
// request of no set does); the accessor makes one, owned by the step, and
// a received request belongs to the step that receives it.
TEST(JobStepRecords, ResourceSetRequestHeldWhenAskedFor) {
    Step* none = new Step();
    none->setId(string("h.9.0"));
    none->get_ref(nullptr);
    EXPECT_FALSE(none->rset.isSet());
    // The arrow can be used with nothing held and then reads as a request for no set. Code that
    // merely looks should go through it, because rsetReq() below makes a request where there was
    // none.
    EXPECT_EQ(RSET_NONE, none->rset->requestType);
    Step* asks = new Step();
    asks->setId(string("h.9.1"));
    asks->get_ref(nullptr);
    RSetReq& r = asks->rsetReq();
    EXPECT_TRUE(asks->rset.isSet());
    EXPECT_EQ(asks, r.step());
    // Asking again gives the same object, so a reference kept from the first call stays good and
    // what is set through it is not lost.
    EXPECT_EQ(&r, &asks->rsetReq());
    setMcmRequest(r);
    for (Step* s : {none, asks}) {
        Buffer b;
        std::string bytes = encodeRecord(s, 0x23000007u, b);
        Step* copy = dynamic_cast<Step*>(decodeRecord(b, 0x23000007u));
        ASSERT_NE(nullptr, copy);
        EXPECT_EQ(s->rset.isSet(), copy->rset.isSet());
        if (copy->rset.isSet()) {
            EXPECT_EQ(copy, copy->rset->step());
            EXPECT_EQ(RSET_MCM_AFFINITY, copy->rset->requestType);
        }
        Buffer again;
        // The copy encodes to the same bytes, whether it holds a request or not. A step without
        // one therefore cannot pick one up merely by being received and sent on.
        EXPECT_EQ(bytes, encodeRecord(copy, 0x23000007u, again));
        release(copy);
    }
    none->rel_ref(nullptr);
    asks->rel_ref(nullptr);
}

// The walk pairs each table with the machine's switch adapters of its
// network whose lid the table lists, members of adapter managers included.
TEST(JobStepRecords, TraverseSwitchTablesPairsAdaptersByNetworkAndLid) {
    // Records each visit as adapter, protocol and step, for example "sw0/MPI/h.1.0". The returned
    // value steers the walk: nonzero goes on and 0 stops it. stopAfter starts at 100, far above
    // the number of visits here, so the walk runs to its end unless a test lowers it.
    struct Recorder : StepSwitchTableFunctor {
        std::vector<std::string> seen;
        int stopAfter = 100;
        int operator()(KwSwitchAdapter* a, Step* s, KwSwitchTable* t) override {
            seen.push_back(std::string(a->name.chars()) + "/" + KwSwitchTable::protocolName(t->protocolCode) + "/" +
                           s->id().chars());
            return (int)seen.size() < stopAfter;
        }
    };
    KwMachine* m = new KwMachine();
    m->get_ref(nullptr);
    auto adapter = [](const char* name, unsigned long long net, int lid) {
        KwSwitchAdapter* a = new KwSwitchAdapter();
        a->name = name;
        a->networkId = net;
        a->lid = lid;
        return a;
    };
    m->addAdapter(adapter("sw0", 1, 3));
    m->addAdapter(adapter("sw1", 1, 9));    // lid not in the table
    m->addAdapter(adapter("sw2", 2, 3));    // other network
    KwAdapterManager* mgr = new KwAdapterManager();
    mgr->name = "mgr";
    // The adapter sits inside a manager and has to be found through it. The manager itself is not
    // visited, as its name is absent from the expected list.
    mgr->addMember(adapter("sw3", 1, 4));
    m->addAdapter(mgr);

    Step* s = new Step();
    s->setId(string("h.1.0"));
    s->get_ref(nullptr);
    s->addSwitchTable(makeTable(1, KwSwitchTable::MPI));
    s->addSwitchTable(makeTable(2, KwSwitchTable::ZOMA));
    Recorder all;
    EXPECT_EQ(1, s->traverseSwitchTables(all, *m));
    // Tables form the outer loop and adapters the inner one. sw0 and sw3 match the first table by
    // network 1 and lids 3 and 4. sw2 comes last although it was added before sw3, because its
    // network 2 belongs to the second table.
    EXPECT_EQ((std::vector<std::string>{"sw0/MPI/h.1.0", "sw3/MPI/h.1.0", "sw2/ZOMA/h.1.0"}), all.seen);
    Recorder first;
    // After the first visit one entry has been seen, 1 < 1 is false, and the functor returns 0.
    // The walk stops there and passes the 0 on to its caller, so the result 1 above means that the
    // walk was finished.
    first.stopAfter = 1;
    EXPECT_EQ(0, s->traverseSwitchTables(first, *m));
    EXPECT_EQ(1u, first.seen.size());
    // Without a local machine nothing is visited.
    Recorder none;
    EXPECT_EQ(1, s->traverseSwitchTables(none));
    EXPECT_TRUE(none.seen.empty());
    s->displaySwitchTable();
    s->rel_ref(nullptr);
    m->rel_ref(nullptr);
}

// Switch tables are built from the user-space adapter usages with a
// window: one table per protocol and network, in the order met.
TEST(JobStepRecords, BuildSwitchTableFromAdapterUsages) {
    KwMachine* m = new KwMachine();
    m->get_ref(nullptr);
    KwSwitchAdapter* sw = new KwSwitchAdapter();
    sw->name = "sw0";
    sw->networkId = 5;
    sw->lid = 12;
    m->addAdapter(sw);
    Step* s = new Step();
    s->setId(string("h.2.0"));
    s->get_ref(nullptr);
    s->addSwitchTable(makeTable(9, KwSwitchTable::MPI));   // replaced by the build
    Node* n = new Node();
    s->addNode(n);
    // The usages of adapters hang below the node's record for this machine. They have to be added
    // to the record that addMachine returns, since the build collects its entries from there.
    NodeMachineUsage* u = n->addMachine(*m);
    ASSERT_NE(nullptr, u);
    auto usage = [](const char* protocol, int mode, int window) {
        KwAdapterUsage* a = new KwAdapterUsage();
        a->protocol = protocol;
        a->commMode = mode;
        a->window = window;
        return a;
    };
    // Both MPI usages, this one and the one on sw1, are on network 5, so they share one table of
    // two entries. A table per adapter would be wrong.
    u->addAdapter(*sw, usage("MPI", KwAdapterUsage::MODE_US, 3));
    KwSwitchAdapter* sw2 = new KwSwitchAdapter();
    sw2->name = "sw1";
    sw2->networkId = 5;
    sw2->lid = 13;
    m->addAdapter(sw2);
    u->addAdapter(*sw2, usage("MPI", KwAdapterUsage::MODE_US, 4));
    EXPECT_EQ(1, s->buildSwitchTable());
    UiList<KwSwitchTable>::cursor_t cur = nullptr;
    KwSwitchTable* t = s->switchTables.next(cur);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(5ULL, t->networkId());
    ASSERT_EQ(2, t->entryCount());
    // An entry joins data from two places: the window comes from the usage and the lid from the
    // adapter. Entry 0 is window 3 with lid 12 from sw0, and entry 1 belongs to sw1 with lid 13
    // and task number 1.
    EXPECT_EQ(3, t->windows[0]);
    EXPECT_EQ(12, t->lids[0]);
    EXPECT_EQ(13, t->lids[1]);
    EXPECT_EQ(1, t->taskIds[1]);
    // An IP usage has no window to load.
    KwSwitchAdapter* sw3 = new KwSwitchAdapter();
    sw3->name = "sw2";
    m->addAdapter(sw3);
    // This usage has a window number, 7, and a protocol that no other usage here has. It must
    // still be passed over because its mode is IP, so the mode decides and not whether a window is
    // given.
    u->addAdapter(*sw3, usage("ZOMA", KwAdapterUsage::MODE_IP, 7));
    EXPECT_EQ(1, s->buildSwitchTable());
    s->rel_ref(nullptr);
    m->rel_ref(nullptr);
}

TEST(JobStepRecords, JobOwnsItsMulticlusterRecordAndEnvironments) {
    Job* j = new Job();
    j->get_ref(nullptr);
    ClusterInfo* a = new ClusterInfo();
    a->get_ref(nullptr);
    j->clusterInfo(a);
    // One reference is the test's and one the job's. When the same record is set again the total
    // has to stay at 2, and setting null gives back the job's share alone, which leaves the record
    // alive for the test.
    EXPECT_EQ(2, a->display_ref());
    j->clusterInfo(a);   // the same record again: still one reference held
    EXPECT_EQ(2, a->display_ref());
    j->clusterInfo(nullptr);
    EXPECT_EQ(1, a->display_ref());
    a->rel_ref(nullptr);
    Vector<string> env(0, 5);
    env.insert(string("A=1"));
    // Writing to slot 1 of a job without environments makes the slots up to it, so slot 0 exists
    // but is null.
    j->Environment(1, &env);
    env.insert(string("B=2"));   // the job keeps its own copy
    ASSERT_NE(nullptr, j->Environment(1));
    EXPECT_EQ(1, j->Environment(1)->size());
    EXPECT_EQ(nullptr, j->Environment(0));
    j->Environment(1, nullptr);
    EXPECT_EQ(nullptr, j->Environment(1));
    j->Environment(-1, &env);     // refused
    j->Environment(1 << 20, &env);
    // The count stays at 2, for slots 0 and 1. Emptying slot 1 did not shorten the list, and
    // neither the negative index nor 1048576 made it longer.
    EXPECT_EQ(2, j->environmentCount());
    j->rel_ref(nullptr);
}

// The cluster files' names made full for the cluster that holds the job:
// a local name from the submit directory, a remote one from the first
// step's initial directory (the submit directory without one); full names
// and names without an absolute directory to join stay as written.
TEST(JobStepRecords, ClusterFileNamesResolveForTheirCluster) {
    struct Case {
        const char* what;
        const char* submitDir;
        const char* initialDir;    // null: no step
        const char* local;
        const char* remote;
        const char* wantLocal;
        const char* wantRemote;
    };
    const Case cases[] = {
        {"both relative", "/home/ann", "/scratch/run", "in.dat", "data/in.dat", "/home/ann/in.dat",
         "/scratch/run/data/in.dat"},
        {"both full", "/home/ann", "/scratch/run", "/a/in", "/b/in", "/a/in", "/b/in"},
        {"no step: the submit directory for both", "/home/ann", nullptr, "in", "out", "/home/ann/in", "/home/ann/out"},
        {"a step without initial directory", "/home/ann/", "", "in", "out", "/home/ann/in", "/home/ann/out"},
        {"a trailing slash is not doubled", "/", "/run/", "in", "out", "/in", "/run/out"},
        {"no submit directory", "", "/run", "in", "out", "in", "/run/out"},
        {"a relative directory resolves nothing", "home", "run", "in", "out", "in", "out"},
    };
    for (const Case& c : cases) {
        Job* j = new Job();
        j->get_ref(nullptr);
        j->submitDir = c.submitDir;
        // Null and empty differ: null adds no step at all, while an empty text adds a step that
        // has no initial directory. Both have to fall back to the submit directory for remote
        // names.
        if (c.initialDir) {
            Step* s = new Step();
            StepVars* v = new StepVars();
            v->initialDir = c.initialDir;
            s->stepVars(v);
            j->addStep(s);
        }
        j->clusterInputLocal.insert(string(c.local));
        j->clusterInputRemote.insert(string(c.remote));
        j->clusterOutputLocal.insert(string(c.local));
        j->clusterOutputRemote.insert(string(c.remote));
        // Each name is in two lists, one for input and one for output, so a name that changes
        // counts 2. Two relative names give 2 + 2 = 4. Without a submit directory only the remote
        // one changes, which gives 2. Wrapping one side in std::string makes the comparison go by
        // content and not by address.
        int changed = (std::string(c.wantLocal) != c.local) * 2 + (std::string(c.wantRemote) != c.remote) * 2;
        EXPECT_EQ(j->resolveRemoteClusterFiles(), changed) << c.what;
        EXPECT_STREQ(j->clusterInputLocal[0].chars(), c.wantLocal) << c.what;
        EXPECT_STREQ(j->clusterOutputLocal[0].chars(), c.wantLocal) << c.what;
        EXPECT_STREQ(j->clusterInputRemote[0].chars(), c.wantRemote) << c.what;
        EXPECT_STREQ(j->clusterOutputRemote[0].chars(), c.wantRemote) << c.what;
        // A second resolution (the receiving cluster's, after the sender's)
        // changes nothing.
        EXPECT_EQ(j->resolveRemoteClusterFiles(), 0) << c.what;
        j->rel_ref(nullptr);
    }
}

}  // namespace

// A received job whose submitting credential equals its credential keeps
// one record for both; a later decode that brings a different one of
// either gives that one a record of its own and leaves the other as it was.
TEST(JobStepRecords, EqualCredentialsShareOneRecordUntilOneDiffers) {
    const unsigned int word = 0x24000003u;
    // Makes a job whose submitting credential is filled in separately from its own. With "ann" the
    // two have equal content, and any other name makes them differ in that one field.
    auto withSubmitter = [](const char* name) {
        Job* j = makeJob();
        Credential* c = new Credential();
        c->uname = name;
        c->uid = 1001;
        c->gname = "staff";
        c->gid = 50;
        j->submittingCredential(*c);
        return j;
    };
    Job* same = withSubmitter("ann");
    same->get_ref(nullptr);
    // At the sender these are two records with equal content. The sharing expected below therefore
    // comes from the decoding and was not copied from the sender.
    ASSERT_NE(same->credential(), same->submittingCredential());
    Buffer b;
    encodeRecord(same, word, b);
    Job* d = static_cast<Job*>(decodeRecord(b, word));
    ASSERT_NE(nullptr, d);
    d->get_ref(nullptr);
    EXPECT_EQ(d->credential(), d->submittingCredential());
    EXPECT_EQ(2, d->credential()->display_ref());   // one for each of the job's two

    struct { const char* row; const char* submitter; const char* owner; } rows[] = {
        {"another submitter", "bob", "ann"},
        {"another owner", "ann", "carl"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        Job* other = withSubmitter(r.submitter);
        other->get_ref(nullptr);
        other->credential()->uname = r.owner;
        // d shares one record again before each row.
        d->submittingCredential(*d->credential());
        Buffer ob;
        encodeRecord(other, word, ob);
        // Decodes into the job that exists already and whose two pointers lead to one record at
        // this moment. This is the case where writing a credential in place would change both.
        ASSERT_TRUE(decodeIntoRecord(ob, word, d));
        // In the first row, writing bob into the shared record would turn the owner into bob as
        // well. So the differing credential needs a record of its own, and the other must still
        // read ann. The second row tries the same with the roles exchanged.
        ASSERT_NE(d->credential(), d->submittingCredential());
        EXPECT_STREQ(r.owner, d->credential()->uname.chars());
        EXPECT_STREQ(r.submitter, d->submittingCredential()->uname.chars());
        EXPECT_EQ(1001u, d->submittingCredential()->uid);
        EXPECT_STREQ("staff", d->credential()->gname.chars());
        other->rel_ref(nullptr);
    }
    d->rel_ref(nullptr);
    same->rel_ref(nullptr);
}

// A step without messages travels without making its messages lock; a
// step's messages arrive, and an empty text received afterwards clears
// them.
TEST(JobStepRecords, AStepWithoutMessagesMakesNoMessagesLock) {
    const unsigned int word = 0x24000003u;
    // Sends one step and reads it into another that exists, as an update does. The ASSERT returns
    // from the lambda only, so the checks after each call are what show whether the update took
    // effect.
    auto decodeInto = [&](Step* from, Step* into) {
        Buffer b;
        encodeRecord(from, word, b);
        ASSERT_TRUE(decodeIntoRecord(b, word, into));
    };
    Step* quiet = new Step();
    quiet->get_ref(nullptr);
    quiet->setId("sched.example.4.0");
    Buffer qb;
    encodeRecord(quiet, word, qb);
    Step* d = static_cast<Step*>(decodeRecord(qb, word));
    ASSERT_NE(nullptr, d);
    d->get_ref(nullptr);
    EXPECT_FALSE(quiet->messagesLock.made());   // sending it made none either
    EXPECT_FALSE(d->messagesLock.made());
    quiet->clearMessages();                      // nor clearing messages it never had
    EXPECT_FALSE(quiet->messagesLock.made());
    Step* told = new Step();
    told->get_ref(nullptr);
    told->setId("sched.example.4.0");
    told->setMessages("Not enough resources");
    decodeInto(told, d);
    string text;
    EXPECT_STREQ("Not enough resources", d->getMessages(text).chars());
    // The quiet step has no messages, and receiving it must still remove those that d has from the
    // update before. A decoder that passed over an empty text would leave "Not enough resources"
    // in place for good.
    decodeInto(quiet, d);
    EXPECT_STREQ("", d->getMessages(text).chars());
    told->clearMessages();
    EXPECT_STREQ("", told->getMessages(text).chars());
    // Clearing gives the text back and does not merely shorten it to nothing, so a step whose
    // messages are gone again takes no more room than one that never had any.
    EXPECT_FALSE(told->messagesText.isSet());
    told->rel_ref(nullptr);
    d->rel_ref(nullptr);
    quiet->rel_ref(nullptr);
}

// The texts that jobs set alike (hosts, directories, class, shell, user,
// program, the step's name and mask) are one copy in every job that holds
// them, received ones included; a job's own texts (its identifier) are
// its own, and a step list's name, set only for a step rebuilt on its own,
// holds nothing while unset.
TEST(JobStepRecords, TextsJobsSetAlikeAreOneCopyInEveryJob) {
    // Builds a job whose number sets it apart while the texts below are the same for all. They are
    // assigned afresh in each job, so one copy can result only from the fields finding an equal
    // text that exists already.
    auto made = [](int number) {
        Job* j = makeAnnJob(number, "alike", 1000);
        j->submitHostName = "submit.example";
        j->submitDir = "/home/ann/jobs";
        j->credential()->homeDir = "/home/ann";
        string id;
        // The step's identifier has to carry its job's number, for example sched.example.31.0 for
        // job 31, because a decoder refuses a step that belongs to another job.
        id.sprintf("sched.example.%d.0", number);
        Step* s = makeStep(id.chars());
        s->umask = "18";
        StepVars* v = s->stepVars();
        v->initialDir = "/home/ann/jobs";
        v->shell = "/bin/sh";
        v->group = "No_Group";
        v->inputFile = "/dev/null";
        j->addStep(s);
        j->get_ref(nullptr);
        return j;
    };
    auto received = [](Job* j) {
        Buffer b;
        encodeRecord(j, 0x12000022u, b);
        Element* e = decodeRecord(b, 0x12000022u);
        // ASSERT cannot be used here: it returns without a value, and this lambda returns a job. A
        // failure is therefore noted and the lambda goes on.
        EXPECT_NE(nullptr, e);
        Job* copy = static_cast<Job*>(e);
        copy->get_ref(nullptr);
        return copy;
    };
    auto stepOf = [](Job* j) {
        UiLink<JobStep>* cur = nullptr;
        return j->getFirstJobStep(cur);
    };
    auto taskVarsOf = [&](Job* j) {
        UiList<Node>::cursor_t nc = nullptr;
        Node* n = stepOf(j)->nodes.next(nc);
        UiList<Task>::cursor_t tc = nullptr;
        return n->tasks.next(tc)->taskVars();
    };
    const struct {
        const char* name;
        // The result has to be a reference, and the lambdas below spell out their return type for
        // that reason. A lambda that returned a copy would give the address of a temporary, and
        // the comparison of addresses would mean nothing.
        std::function<const string&(Job*)> text;
    } shared[] = {
        {"schedd host", [](Job* j) -> const string& { return j->scheddHostName; }},
        {"submit host", [](Job* j) -> const string& { return j->submitHostName; }},
        {"submit directory", [](Job* j) -> const string& { return j->submitDir; }},
        {"user", [](Job* j) -> const string& { return j->credential()->uname; }},
        {"group name", [](Job* j) -> const string& { return j->credential()->gname; }},
        {"home", [](Job* j) -> const string& { return j->credential()->homeDir; }},
        {"step name", [&](Job* j) -> const string& { return stepOf(j)->name; }},
        {"umask", [&](Job* j) -> const string& { return stepOf(j)->umask; }},
        {"class", [&](Job* j) -> const string& { return stepOf(j)->stepVars()->jobClass; }},
        {"initial directory", [&](Job* j) -> const string& { return stepOf(j)->stepVars()->initialDir; }},
        {"shell", [&](Job* j) -> const string& { return stepOf(j)->stepVars()->shell; }},
        {"group", [&](Job* j) -> const string& { return stepOf(j)->stepVars()->group; }},
        {"input", [&](Job* j) -> const string& { return stepOf(j)->stepVars()->inputFile; }},
        {"program", [&](Job* j) -> const string& { return taskVarsOf(j)->exec; }},
        {"program name", [&](Job* j) -> const string& { return taskVarsOf(j)->execBase; }},
        {"program directory", [&](Job* j) -> const string& { return taskVarsOf(j)->execPath; }},
    };
    Job* a = made(31);
    Job* b = made(32);
    Job* ra = received(a);
    Job* rb = received(b);
    for (const auto& f : shared) {
        SCOPED_TRACE(f.name);
        // An empty text would make the comparisons below worthless, as empty texts could share one
        // place without any sharing of content.
        EXPECT_FALSE(f.text(a).empty());
        EXPECT_EQ(f.text(a), f.text(rb));
        // Comparing addresses shows more than comparing contents: equal addresses mean one copy in
        // memory. It is checked between two jobs made here, between a job and its received copy,
        // and between a job and the received copy of the other.
        EXPECT_EQ(&f.text(a), &f.text(b));
        EXPECT_EQ(&f.text(a), &f.text(ra));
        EXPECT_EQ(&f.text(a), &f.text(rb));
    }
    // The counterpart: an identifier differs from job to job, so it is held in the job itself, and
    // the two received jobs must show different addresses.
    EXPECT_NE(&ra->identifier, &rb->identifier);
    EXPECT_FALSE(ra->stepList.listName.isSet());
    for (Job* j : {a, b, ra, rb}) j->rel_ref(nullptr);
}
