// The step's resource-set request and switch tables, the job's multicluster
// record and environments, the move, control, reservation and bind
// requests and the performance records: round trips, what the route word
// leaves out, bounded decoding, and the small behaviours built with them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "job_records_fixture.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/objects/job_specs.h"
#include "records/job/perf_data.h"
#include "records/job/rset_req.h"
#include "records/job/switch_table.h"
#include "records/machine/adapter_req.h"
#include "records/machine/cluster_info.h"
#include "records/machine/node_machine_usage.h"
#include "records/job/status.h"

namespace {

// Builds a table with one network id and two entries. The 3 and 4 given second are the lids that
// the adapter walk test matches its adapters against, and the round trip counts on two entries, so
// changing these numbers here shifts expectations in other tests.
KwSwitchTable* makeTable(unsigned long long network, int protocol) {
    KwSwitchTable* t = new KwSwitchTable();
    t->protocolCode = protocol;
    t->networkIds.insert(network);
    t->addEntry(17, 3, 0);
    t->addEntry(18, 4, 1);
    return t;
}

// Gives a step whose values are read back literally by the round-trip row and, through makeJob, by
// the route word test. A changed value here needs the same change there, for instance the text
// "core(2) cpus_per_core(2)" made from the pcore figures.
Step* makeStep(const char* id) {
    Step* s = new Step();
    s->setId(id);
    StepVars* v = new StepVars();
    v->envRef.environment = new Vector<string>(0, 5);
    v->envRef.environment->insert(string("A=1"));
    s->stepVars(v);
    RSetReq& r = s->rsetReq();
    r.requestType = RSET_MCM_AFFINITY;
    r.cpuCount = 2;
    r.parallelThreads = 4;
    r.mcm.memoryAffinity = MCM_MEM_REQUIRED;
    r.mcm.adapterAffinity = MCM_ADAPTER_PREFERRED;
    r.mcm.taskAllocation = MCM_DISTRIBUTE;
    r.mcm.adpReq(new AdapterReq(string("sw0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 2, 1));
    // Two cores of two cpus each make the figure of 4 that the round trip expects from
    // pcore.cpuReq(). That parallelThreads is also 4 is a separate setting, read back through its
    // own text.
    r.pcore.unit = PCoreReq::UNIT_CORE;
    r.pcore.count = 2;
    r.pcore.cpusPerCore = 2;
    // The network id fills more than 32 bits, so a path that cut it to an int would show up when
    // networkId() is compared after decoding.
    s->addSwitchTable(makeTable(0x1122334455667788ULL, KwSwitchTable::MPI));
    s->pmdHostName = "pmd.example";
    s->masterVirtualIp = "10.9.0.1";
    // The history holds a line break in the middle, which must come through the encoding as an
    // ordinary character of the text.
    s->preemptionHistory = "1#2#3\n4#5#6";
    s->taskGeometryCount = 2;
    return s;
}

// Gives a job with one step, a multicluster record, file lists of different lengths (one input,
// two outputs) and environments at indexes 0 and 2. The counts are checked by the tests below: one
// switch table on the step and an environment count of three.
Job* makeJob() {
    Job* j = new Job();
    j->scheddHost("sched.example");
    j->jobNumber = 4;
    // The host and the job number are set before the id is created. The id of the step added at
    // the end is typed out to agree with them: host sched.example, job 4, step 0.
    j->createId();
    ClusterInfo* ci = new ClusterInfo();
    ci->scheduling_cluster = "east";
    ci->schedd_history.insert(string("s1.east"));
    ci->transfer_request = 1;
    j->clusterInfo(ci);
    j->clusterInputLocal.insert(string("/home/ann/in.dat"));
    j->clusterInputRemote.insert(string("/remote/in.dat"));
    j->clusterOutputLocal.insert(string("out.dat"));
    j->clusterOutputLocal.insert(string("log.dat"));
    j->clusterOutputRemote.insert(string("/remote/out.dat"));
    j->clusterOutputRemote.insert(string("/remote/log.dat"));
    Vector<string> env(0, 5);
    env.insert(string("HOME=/home/ann"));
    env.insert(string("TOKEN=secret"));
    // The job copies the list, so passing the address of a local vector twice is enough; the
    // copies at indexes 0 and 2 outlive this function. Skipping index 1 leaves a gap, and the
    // count is still 3 because it follows the highest index.
    j->Environment(0, &env);
    j->Environment(2, &env);   // index 1 holds none
    j->addStep(makeStep("sched.example.4.0"));
    return j;
}

}  // namespace

// Each record encodes, decodes into a fresh record of its own kind (made
// through the factories) and encodes to the same bytes again.
TEST(JobRecordsMore, RoundTripsThroughMemoryStreams) {
    // A row is a name, a maker and a check on the decoded record. Rows with nullptr as the check
    // have no field comparisons of their own and rest on the shared byte comparison.
    std::vector<RoundTripRow> table = {
        {"Step with resource set and switch tables", [] { return (Context*)makeStep("h.1.0"); },
         [](Context* c) {
             Step* s = dynamic_cast<Step*>(c);
             // An ASSERT inside such a lambda returns from the lambda alone, which is enough to
             // keep the lines after it from using a null pointer.
             ASSERT_NE(nullptr, s);
             RSetReq& r = s->rsetReq();
             // The request and its mcm part both point back to the step that holds them. After
             // decoding they must name the new step, not the one that was encoded.
             EXPECT_EQ(s, r.step());
             EXPECT_EQ(s, r.mcm.step());
             EXPECT_EQ(MCM_DISTRIBUTE, r.mcm.taskAllocation);
             ASSERT_NE(nullptr, r.mcm.adpReq());
             EXPECT_STREQ("sw0", r.mcm.adpReq()->name.chars());
             EXPECT_EQ(4, r.pcore.cpuReq());
             ASSERT_EQ(1, s->switchTableCount());
             // A cursor set to null makes next() hand out the first table, and the count asserted
             // just above guarantees that there is one.
             UiList<KwSwitchTable>::cursor_t cur = nullptr;
             KwSwitchTable* t = s->switchTables.next(cur);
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
             // Inside this loop t is a row of the text list and hides the switch table of the same
             // name. The spec number is put into the failure message so that the failing row can
             // be told.
             for (auto& t : texts) {
                 Element* e = s->fetch((KW_Specification)t.spec);
                 ASSERT_NE(nullptr, e) << t.spec;
                 string v;
                 EXPECT_STREQ(t.text, e->to_string(v).chars()) << t.spec;
                 // The element from fetch is given back here once its text has been compared; the
                 // ASSERT above ensures that it isn't null.
                 e->deallocate();
             }
             EXPECT_STREQ("pmd.example", s->pmdHostName.chars());
             EXPECT_STREQ("10.9.0.1", s->masterVirtualIp.chars());
             EXPECT_STREQ("1#2#3\n4#5#6", s->preemptionHistory.chars());
             EXPECT_EQ(2, s->taskGeometryCount);
             // The timer and event pointers belong to a running process, so a freshly decoded step
             // has to hold null in both.
             EXPECT_EQ(nullptr, s->_soft_wall_clock_timer);
             EXPECT_EQ(nullptr, s->_hard_wall_clock_event);
         }},
        {"Job with multicluster record and environments", [] { return (Context*)makeJob(); },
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
             // Three is the highest index used, 2, plus one. The gap at index 1 has to survive the
             // trip as null rather than close up, and index 7, past the end, also reads as null.
             ASSERT_EQ(3, j->environmentCount());
             ASSERT_NE(nullptr, j->Environment(0));
             EXPECT_EQ(2, j->Environment(0)->size());
             EXPECT_EQ(nullptr, j->Environment(1));
             EXPECT_NE(nullptr, j->Environment(2));
             EXPECT_EQ(nullptr, j->Environment(7));
         }},
        {"RSetReq", [] { auto* r = new RSetReq(); r->requestType = RSET_USER_DEFINED; r->rsetName = "set1"; return (Context*)r; },
         [](Context* c) { EXPECT_STREQ("set1", static_cast<RSetReq*>(c)->rsetText().chars()); }},
        {"KwSwitchTable", [] { return (Context*)makeTable(~0ULL, KwSwitchTable::MPI_ZOMA); },
         [](Context* c) { EXPECT_EQ(~0ULL, static_cast<KwSwitchTable*>(c)->networkId()); }},
        {"KwMoveJobParms", [] {
             auto* p = new KwMoveJobParms();
             p->jobId = "h.3";
             p->targetCluster = "west";
             // The nested request is created here and handed to the move request, so this row also
             // covers a record within a record: "east" has to come back through remoteParms.
             auto* r = new RemoteCmdParms();
             r->origCluster = "east";
             p->remote(r);
             return (Context*)p; },
         [](Context* c) {
             auto* p = dynamic_cast<KwMoveJobParms*>(c);
             ASSERT_NE(nullptr, p);
             EXPECT_STREQ("west", p->targetCluster.chars());
             ASSERT_NE(nullptr, p->remoteParms);
             EXPECT_STREQ("east", p->remoteParms->origCluster.chars());
         }},
        {"CtlParms", [] {
             auto* p = new CtlParms();
             p->operation = CtlParms::CTL_DRAIN_CLASSES;
             p->senderName = "root";
             p->senderUid = 0;
             p->classList.insert(string("batch"));
             return (Context*)p; },
         [](Context* c) { EXPECT_EQ(1, static_cast<CtlParms*>(c)->classList.size()); }},
        {"KwMakeReservationParms", [] {
             auto* p = new KwMakeReservationParms();
             p->start_time = 1700000000;
             p->duration = 3600;
             p->data_type = KwMakeReservationParms::RESERVATION_BY_HOSTLIST;
             p->node_list.insert(string("n1"));
             // 1 | 4 gives 5, two flags at once, which the decoder must accept; the bad-input test
             // shows mode 16 being refused.
             p->mode = 1 | 4;
             p->schedule = "0 8 * * 1-5";
             p->expiration = 1800000000;
             p->owner = "ann";
             return (Context*)p; },
         [](Context* c) {
             auto* p = static_cast<KwMakeReservationParms*>(c);
             EXPECT_TRUE(p->isRecurring());
             EXPECT_STREQ("n1", p->node_list[0].chars());
         }},
        {"KwChangeReservationParms without schedule", [] {
             auto* p = new KwChangeReservationParms();
             p->reservation_id = "h.1.r";
             p->duration_change = 3;
             // A negative figure checks that the sign survives, as a duration change may shorten
             // as well as lengthen.
             p->duration_input = -600;
             return (Context*)p; },
         [](Context* c) {
             auto* p = static_cast<KwChangeReservationParms*>(c);
             // A request that was given no schedule has to answer null, not an empty text; the
             // next row covers the other branch.
             EXPECT_EQ(nullptr, p->recurringSchedule());
             EXPECT_EQ(-600, p->duration_input);
             // The maker doesn't touch this field, so -1 is what the constructor leaves there and
             // what must still be there after decoding.
             EXPECT_EQ(-1, p->start_time_change);
         }},
        {"KwChangeReservationParms with schedule", [] {
             auto* p = new KwChangeReservationParms();
             p->recurringSchedule(string("30 6 * * *"));
             return (Context*)p; },
         [](Context* c) {
             auto* p = static_cast<KwChangeReservationParms*>(c);
             ASSERT_NE(nullptr, p->recurringSchedule());
             EXPECT_STREQ("30 6 * * *", p->recurringSchedule()->chars());
         }},
        {"KwRemoveReservationParms", [] {
             auto* p = new KwRemoveReservationParms();
             p->reservationList.insert(string("h.1.r.3"));
             p->beginTime = 5;
             return (Context*)p; }, nullptr},
        {"KwBindParms", [] {
             auto* p = new KwBindParms();
             p->stepList.insert(string("h.1.0"));
             p->reservationId = "h.2.r";
             p->bindingMethod = 8;
             return (Context*)p; }, nullptr},
        {"PerfData", [] { return (Context*)new PerfData(); }, nullptr},
        {"ScheddPerfData", [] {
             auto* p = new ScheddPerfData();
             // Two slots are set, one of them to -1, so both the position of a counter in the
             // array and its sign are checked.
             p->values[ScheddPerfData::RUNNING] = 7;
             p->values[ScheddPerfData::TX_FAILED_IN] = -1;
             return (Context*)p; },
         [](Context* c) {
             auto* p = dynamic_cast<ScheddPerfData*>(c);
             ASSERT_NE(nullptr, p);
             EXPECT_EQ(7, p->values[ScheddPerfData::RUNNING]);
             EXPECT_EQ(-1, p->values[ScheddPerfData::TX_FAILED_IN]);
         }},
        {"StartdPerfData", [] {
             auto* p = new StartdPerfData();
             p->values[StartdPerfData::SUSPENDED_COUNT] = 2;
             return (Context*)p; }, nullptr},
    };
    // The word is the one the next test lists as a start order, which carries both switch tables
    // and environments. With JR_SPOOL the step row would lose its switch table, and with
    // 0x2100001f the job row would lose its environments, so their checks would fail.
    checkRoundTrips(table, 0x24000003u);
}

// Switch tables go with start orders only; environments never go to
// commands.
TEST(JobRecordsMore, RouteWordSelectsRunTimeParts) {
    // A row holds a route word and whether the decoded job should still have its switch tables and
    // its environments. The same word is used for encoding and decoding.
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
        // The trace prints the word in decimal: a failure in the start order row shows 603979779
        // for 0x24000003.
        SCOPED_TRACE(c.word);
        Job* j = makeJob();
        j->get_ref(nullptr);
        Buffer b;
        encodeRecord(j, c.word, b);
        Job* d = dynamic_cast<Job*>(decodeRecord(b, c.word));
        ASSERT_NE(nullptr, d);
        UiLink<JobStep>* cur = nullptr;
        Step* s = d->getFirstJobStep(cur);
        ASSERT_NE(nullptr, s);
        // The 1 and the 3 are the amounts makeStep and makeJob put in. If those helpers change,
        // these comparisons turn false even for routes that do carry the parts.
        EXPECT_EQ(c.switchTables, s->switchTableCount() == 1);
        EXPECT_EQ(c.environments, d->environmentCount() == 3);
        EXPECT_NE(nullptr, d->clusterInfo());   // travels everywhere
        EXPECT_EQ(RSET_MCM_AFFINITY, s->rsetReq().requestType);
        release(d);
        j->rel_ref(nullptr);
    }
}

// ---------------------------------------------------------------------
// Bounded decoding: every bad count, length or kind fails the record, and
// nothing is kept.

namespace {
// Writes a text array by hand in the order the decoder reads it: array kind, element kind, count,
// then the elements. The tests use it both for well-formed arrays and for good arrays in the wrong
// place. route() takes a variable by reference, hence the local string for each text.
void putTexts(KwStream& s, std::vector<const char*> texts) {
    putInt(s, KWT_ARRAY);
    putInt(s, KWT_STRING);
    putInt(s, (int)texts.size());
    for (const char* t : texts) {
        string v(t);
        s.route(v);
    }
}
// The same layout as putTexts with integer elements, so a case can differ from a valid record in
// the element kind alone.
void putInts(KwStream& s, std::vector<int> v) {
    putInt(s, KWT_ARRAY);
    putInt(s, KWT_INTEGER);
    putInt(s, (int)v.size());
    for (int x : v) putInt(s, x);
}
// Starts a step record and gives it an id, but leaves the record open. The caller adds its items
// and, where the case needs it, KWS_END_OF_PAIRS.
void putStepHead(KwStream& s) {
    putRecordHead(s, KWT_STEP);
    putInt(s, KWS_STEP_ID);
    putInt(s, KWT_STRING);
    string id("h.1.0");
    s.route(id);
}
void putJobHead(KwStream& s) {
    putRecordHead(s, KWT_JOB);
    putInt(s, KWS_JOB_ID);
    putInt(s, KWT_STRING);
    string id("h.1");
    s.route(id);
}
}  // namespace

// The writers build records item by item through the stream helpers, because the normal encoder
// would not produce such content. Success means decodeRecord returns null.
TEST(JobRecordsMore, BadInputFailsCleanly) {
    struct Case {
        const char* name;
        std::function<void(KwStream&)> write;
    } cases[] = {
        {"switch table windows without lids", [](KwStream& s) {
             putRecordHead(s, JT_SWITCH_TABLE);
             putInt(s, JS_SWT_WINDOWS);
             // Two windows against one lid: each array is well formed by itself, so the record can
             // be refused only by comparing the two lengths.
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
             // The digits are valid decimal, but the number is above 18446744073709551615, the
             // largest unsigned 64-bit value, so conversion has to notice the overflow instead of
             // clamping or wrapping.
             putTexts(s, {"99999999999999999999999"});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"negative network id", [](KwStream& s) {
             putRecordHead(s, JT_SWITCH_TABLE);
             putInt(s, JS_SWT_NETWORK_IDS);
             // Some conversions, strtoull among them, accept a minus sign and would turn -1 into
             // the largest unsigned value, so a sign needs a refusal of its own.
             putTexts(s, {"-1"});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"environment count too large", [](KwStream& s) {
             putJobHead(s);
             // Announces 1073741824 lists and then ends. The count has to be refused before it is
             // used to reserve room or to drive a loop.
             putIntItem(s, JS_JOB_ENVIRONMENTS, 1 << 30); }},
        {"negative environment count", [](KwStream& s) {
             putJobHead(s);
             putIntItem(s, JS_JOB_ENVIRONMENTS, -2); }},
        {"environment that is not a text array", [](KwStream& s) {
             putJobHead(s);
             putIntItem(s, JS_JOB_ENVIRONMENTS, 1);
             // A complete integer array stands where a text array is expected, and the record is
             // closed properly after it, so the element kind is what must cause the failure.
             putInts(s, {1, 2});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"step where the multicluster record belongs", [](KwStream& s) {
             putJobHead(s);
             putInt(s, JS_JOB_CLUSTER_INFO);
             putRecordHead(s, KWT_STEP);
             // The first end marker closes the inner step and the second closes the job. With both
             // in place the bytes are well formed, and the wrong kind of the inner record is the
             // one reason to fail.
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"switch-table count too large", [](KwStream& s) {
             putStepHead(s);
             putIntItem(s, JS_STEP_SWITCH_TABLES, 1 << 20); }},
        {"adapter request where a switch table belongs", [](KwStream& s) {
             putStepHead(s);
             putIntItem(s, JS_STEP_SWITCH_TABLES, 1);
             // The count of 1 is honest and a whole record follows, closed by the first of the two
             // end markers. Failure therefore has to come from checking the record's kind, not
             // from running out of data.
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
        {"reservation mode 16", [](KwStream& s) {
             putRecordHead(s, JT_MAKE_RESERVATION_PARMS);
             putIntItem(s, JS_MKRES_MODE, 16);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"binding method 5", [](KwStream& s) {
             putRecordHead(s, JT_CHANGE_RESERVATION_PARMS);
             putIntItem(s, JS_CHRES_BINDING, 5);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"performance counters as texts", [](KwStream& s) {
             putRecordHead(s, JT_SCHEDD_PERF_DATA);
             putInt(s, JS_PERF_VALUES);
             putTexts(s, {"1"});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"truncated control request", [](KwStream& s) {
             putRecordHead(s, JT_CTL_PARMS);
             putInt(s, JS_CTL_CLASSES);
             putInt(s, KWT_ARRAY);
             putInt(s, KWT_STRING);
             // The array promises three texts and the data stops there, so the decoder has to fail
             // on the end of the data instead of keeping a partly filled class list.
             putInt(s, 3); }},
    };
    // The same heads with good content decode (the cases fail for their
    // own reason).
    {
        Buffer b;
        {
            // The inner block ends the encoding stream before the same buffer is opened again for
            // decoding. The loop below does likewise.
            KwStream s(&b.d, XDR_ENCODE);
            putStepHead(s);
            // A count of zero is valid and needs no records after it, so this is the smallest step
            // that has the same head and the same item as the failing switch-table cases.
            putIntItem(s, JS_STEP_SWITCH_TABLES, 0);
            putInt(s, KWS_END_OF_PAIRS);
        }
        Element* e = decodeRecord(b, 0x24000003u);
        EXPECT_NE(nullptr, dynamic_cast<Step*>(e));
        release(e);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b;
        {
            KwStream s(&b.d, XDR_ENCODE);
            c.write(s);
        }
        EXPECT_EQ(nullptr, decodeRecord(b, 0x24000003u));
    }
}

// A failed environment item leaves the job's lists as they were.
TEST(JobRecordsMore, FailedEnvironmentItemKeepsTheOldLists) {
    Job* j = makeJob();
    j->get_ref(nullptr);
    Buffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        putIntItem(s, JS_JOB_ENVIRONMENTS, 2);   // the item's number and count...
        putTexts(s, {"X=1"});                     // one good list
        putInt(s, KWT_INTEGER);                    // ...then no list
        putInt(s, 5);
    }
    // The item is decoded straight into an existing job rather than through decodeRecord, since
    // the point is what happens to content already there. The item's number has to be read first,
    // because decode() takes it as an argument and expects the stream to stand at the value.
    KwStream in(&b.d, XDR_DECODE);
    int spec = 0;
    ASSERT_EQ(1, in.route(spec));
    EXPECT_EQ(0, j->decode((KW_Specification)spec, in));
    // The count is still 3, not the announced 2, and index 0 still holds the old HOME entry, not
    // X=1. New lists thus have to be gathered aside and put in place after the last one has been
    // read.
    ASSERT_EQ(3, j->environmentCount());
    ASSERT_NE(nullptr, j->Environment(0));
    EXPECT_STREQ("HOME=/home/ann", (*j->Environment(0))[0].chars());
    j->rel_ref(nullptr);
}

// ---------------------------------------------------------------------
// Behaviours

TEST(JobRecordsMore, ControlKeywords) {
    // A row gives the words after the program name and flag, the expected operation, and how many
    // classes and hosts should be collected. Refused commands expect CTL_UNKNOWN and empty lists.
    // "STOP" shows that keywords match in capitals too.
    struct Case {
        std::vector<const char*> words;
        int operation;
        int classes;
        int hosts;
    } cases[] = {
        {{"start"}, CtlParms::CTL_START, 0, 0},
        {{"start", "drained"}, CtlParms::CTL_START_DRAINED, 0, 0},
        {{"STOP"}, CtlParms::CTL_STOP, 0, 0},
        {{"drain"}, CtlParms::CTL_DRAIN, 0, 0},
        {{"drain", "schedd"}, CtlParms::CTL_DRAIN_SCHEDD, 0, 0},
        {{"drain", "startd"}, CtlParms::CTL_DRAIN_STARTD, 0, 0},
        {{"drain", "startd", "a", "b"}, CtlParms::CTL_DRAIN_CLASSES, 2, 0},
        {{"resume", "startd", "a"}, CtlParms::CTL_RESUME_CLASSES, 1, 0},
        {{"resume", "schedd"}, CtlParms::CTL_RESUME_SCHEDD, 0, 0},
        {{"purge", "n1", "n2"}, CtlParms::CTL_PURGE, 0, 2},
        {{"capture", "ev"}, CtlParms::CTL_CAPTURE, 0, 0},
        {{"dumplogs"}, CtlParms::CTL_DUMPLOGS, 0, 0},
        {{"purge"}, CtlParms::CTL_UNKNOWN, 0, 0},          // no machines
        {{"stop", "now"}, CtlParms::CTL_UNKNOWN, 0, 0},    // words left over
        {{"drain", "schedd", "x"}, CtlParms::CTL_UNKNOWN, 0, 0},
        {{"capture"}, CtlParms::CTL_UNKNOWN, 0, 0},
        {{"explode"}, CtlParms::CTL_UNKNOWN, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<char*> argv{(char*)"kwctl", (char*)"-q"};
        for (const char* w : c.words) argv.push_back((char*)w);
        CtlParms p;
        // The last argument is the index of the first keyword; 2 skips "kwctl" and "-q". For
        // "drain startd a b" the count is 6, the keywords sit at 2 and 3, and the two classes at 4
        // and 5. A fresh CtlParms per row keeps lists from adding up.
        int rc = p.setCtlParms((int)argv.size(), argv.data(), 2);
        EXPECT_EQ(c.operation == CtlParms::CTL_UNKNOWN ? -1 : 0, rc);
        EXPECT_EQ(c.operation, p.operation);
        EXPECT_EQ(c.classes, p.classList.size());
        EXPECT_EQ(c.hosts, p.hostList.size());
    }
    CtlParms p;
    // A null argument array has to be refused, not read, even though the count says 1.
    EXPECT_EQ(-1, p.setCtlParms(1, nullptr, 0));
    char* one[] = {(char*)"kwctl"};
    EXPECT_EQ(-1, p.setCtlParms(1, one, 1));   // no keyword
}

// The checks run on one request that is changed step by step, so their order matters: a setting
// made early still holds in later expectations.
TEST(JobRecordsMore, ResourceSetFiguresAndTexts) {
    RSetReq r;
    EXPECT_EQ(1, r.cpuReq());
    EXPECT_STREQ("RSET_NONE", r.rsetText().chars());
    r.cpuCount = 2;
    r.parallelThreads = 3;
    // With 2 cpus and 3 threads the figure is 3, neither the 2 nor the product 6.
    EXPECT_EQ(3, r.cpuReq());
    r.taskAffinity = 1;
    r.pcore.unit = PCoreReq::UNIT_CPU;
    r.pcore.count = 5;
    EXPECT_EQ(5, r.cpuReq());
    // The mcm part reports the same 5 as the request it belongs to, though nothing was set on mcm
    // itself.
    EXPECT_EQ(5, r.mcm.cpuReq());
    EXPECT_STREQ("cpu(5)", r.pcore.to_string().chars());
    r.pcore.unit = PCoreReq::UNIT_CORE;
    r.pcore.count = 2;
    r.pcore.cpusPerCore = 2;
    r.pcore.soft = 1;
    EXPECT_STREQ("core(2) cpus_per_core(2) soft", r.pcore.to_string().chars());
    // The request type has not been set to RSET_MCM_AFFINITY yet, so adapter affinity isn't
    // needed. Below, the type and MCM_ADAPTER_REQUIRED turn the answer to 1, while MCM_MEM_NONE
    // keeps the memory answer at 0.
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

// The walk pairs each table with the machine's switch adapters of its
// network whose lid the table lists, members of adapter managers included.
TEST(JobRecordsMore, TraverseSwitchTablesPairsAdaptersByNetworkAndLid) {
    struct Recorder : StepSwitchTableFunctor {
        std::vector<std::string> seen;
        int stopAfter = 100;
        int operator()(KwSwitchAdapter* a, Step* s, KwSwitchTable* t) override {
            seen.push_back(std::string(a->name.chars()) + "/" + KwSwitchTable::protocolName(t->protocolCode) + "/" +
                           s->id().chars());
            // A nonzero result asks the walk to go on and zero stops it. With stopAfter at 1 the
            // first visit gives 1 < 1, which is 0, so one name is recorded; the default of 100 is
            // far above the three visits expected here.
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
    // The manager is added last and its member has lid 4, the second lid from makeTable, so sw3
    // can be found only by looking inside the manager.
    KwAdapterManager* mgr = new KwAdapterManager();
    mgr->name = "mgr";
    mgr->addMember(adapter("sw3", 1, 4));
    m->addAdapter(mgr);

    Step* s = new Step();
    s->setId(string("h.1.0"));
    s->get_ref(nullptr);
    s->addSwitchTable(makeTable(1, KwSwitchTable::MPI));
    s->addSwitchTable(makeTable(2, KwSwitchTable::ZOMA));
    Recorder all;
    EXPECT_EQ(1, s->traverseSwitchTables(all, *m));
    // Tables form the outer order and adapters the inner one. That is why sw3 comes before sw2,
    // although sw2 was added to the machine earlier: sw2 belongs to the second table's network.
    // The walk returns 1 when it runs to the end and 0 when the functor stops it.
    EXPECT_EQ((std::vector<std::string>{"sw0/MPI/h.1.0", "sw3/MPI/h.1.0", "sw2/ZOMA/h.1.0"}), all.seen);
    Recorder first;
    first.stopAfter = 1;
    EXPECT_EQ(0, s->traverseSwitchTables(first, *m));
    EXPECT_EQ(1u, first.seen.size());
    // Without a local machine nothing is visited.
    Recorder none;
    EXPECT_EQ(1, s->traverseSwitchTables(none));
    EXPECT_TRUE(none.seen.empty());
    // Nothing is compared here; the call checks that printing works for a step holding tables.
    s->displaySwitchTable();
    s->rel_ref(nullptr);
    m->rel_ref(nullptr);
}

TEST(JobRecordsMore, JobOwnsItsMulticlusterRecordAndEnvironments) {
    Job* j = new Job();
    j->get_ref(nullptr);
    ClusterInfo* a = new ClusterInfo();
    // The test takes a reference of its own, so the record outlives the job's release and its
    // count can still be read. The counts go 2 with the job holding it, 2 after setting it again,
    // and 1 once the job lets go.
    a->get_ref(nullptr);
    j->clusterInfo(a);
    EXPECT_EQ(2, a->display_ref());
    j->clusterInfo(a);   // the same record again: still one reference held
    EXPECT_EQ(2, a->display_ref());
    j->clusterInfo(nullptr);
    EXPECT_EQ(1, a->display_ref());
    a->rel_ref(nullptr);
    Vector<string> env(0, 5);
    env.insert(string("A=1"));
    j->Environment(1, &env);
    env.insert(string("B=2"));   // the job keeps its own copy
    ASSERT_NE(nullptr, j->Environment(1));
    EXPECT_EQ(1, j->Environment(1)->size());
    EXPECT_EQ(nullptr, j->Environment(0));
    j->Environment(1, nullptr);
    EXPECT_EQ(nullptr, j->Environment(1));
    j->Environment(-1, &env);     // refused
    j->Environment(1 << 20, &env);
    // Clearing index 1 empties the slot without shrinking the count, which stays at 1 + 1 = 2. The
    // refused indexes -1 and 1048576 haven't grown it either.
    EXPECT_EQ(2, j->environmentCount());
    j->rel_ref(nullptr);
}

// Switch tables are built from the user-space adapter usages with a
// window: one table per protocol and network, in the order met.
TEST(JobRecordsMore, BuildSwitchTableFromAdapterUsages) {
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
    // This table is for network 9, so finding network 5 first after the build proves that the old
    // table was dropped rather than added to.
    s->addSwitchTable(makeTable(9, KwSwitchTable::MPI));   // replaced by the build
    Node* n = new Node();
    s->addNode(n);
    NodeMachineUsage* u = n->addMachine(*m);
    ASSERT_NE(nullptr, u);
    auto usage = [](const char* protocol, int mode, int window) {
        KwAdapterUsage* a = new KwAdapterUsage();
        a->protocol = protocol;
        a->commMode = mode;
        a->window = window;
        return a;
    };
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
    // Both usages share protocol MPI and network 5, so they become two entries of one table.
    // windows, lids and taskIds run in parallel: index 0 is window 3 on lid 12, and index 1 is lid
    // 13 with task 1.
    ASSERT_EQ(2, t->entryCount());
    EXPECT_EQ(3, t->windows[0]);
    EXPECT_EQ(12, t->lids[0]);
    EXPECT_EQ(13, t->lids[1]);
    EXPECT_EQ(1, t->taskIds[1]);
    // An IP usage has no window to load.
    KwSwitchAdapter* sw3 = new KwSwitchAdapter();
    sw3->name = "sw2";
    m->addAdapter(sw3);
    // The usage does carry a window number, 7, and a protocol of its own, so it's the IP mode that
    // has to keep it out of the tables.
    u->addAdapter(*sw3, usage("ZOMA", KwAdapterUsage::MODE_IP, 7));
    EXPECT_EQ(1, s->buildSwitchTable());
    s->rel_ref(nullptr);
    m->rel_ref(nullptr);
}

// The machine-status list follows the nodes' machines, keeps the status of
// a machine that stays, and travels with the step.
TEST(JobRecordsMore, MachineStatusListFollowsTheNodes) {
    // The test gives back the references to both machines with rel_ref at the end, after the step
    // that uses them has been released.
    KwMachine* a = dynamic_cast<KwMachine*>(Machine::get_machine("msl-a.example"));
    KwMachine* b = dynamic_cast<KwMachine*>(Machine::get_machine("msl-b.example"));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    Step* s = new Step();
    s->setId(string("h.3.0"));
    s->get_ref(nullptr);
    Node* n0 = new Node();
    Node* n1 = new Node();
    s->addNode(n0);
    s->addNode(n1);
    n0->addMachine(*a);
    n0->addMachine(*b);
    // Machine b now runs under both nodes, yet the refreshed list counts 2 and not 3, as a machine
    // is listed once however many nodes use it.
    n1->addMachine(*b);
    EXPECT_EQ(2, s->refreshMachineList());
    Step::MachineCursor cur = nullptr;
    EXPECT_EQ(a, s->getFirstMachine(cur));
    EXPECT_EQ(b, s->getNextMachine(cur));
    EXPECT_EQ(nullptr, s->getNextMachine(cur));
    Status* st = s->machineStatus(*a);
    ASSERT_NE(nullptr, st);
    // RUNNING marks this status record, so that the decoded copy can be compared by state and the
    // refreshed list by pointer.
    st->state(Status::RUNNING);
    EXPECT_EQ(st, s->addMachine(*a));   // once per machine

    Buffer buf;
    encodeRecord(s, 0x24000003u, buf);
    Step* d = dynamic_cast<Step*>(decodeRecord(buf, 0x24000003u));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(2, d->machineCount());
    Step::MachineCursor dc = nullptr;
    KwMachine* first = d->getFirstMachine(dc);
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("msl-a.example", first->name.chars());
    ASSERT_NE(nullptr, d->machineStatus(*first));
    EXPECT_EQ(Status::RUNNING, d->machineStatus(*first)->state());
    release(d);

    // b leaves both nodes: the list drops it and keeps a's status record.
    n0->removeMachine(*b);
    n1->removeMachine(*b);
    EXPECT_EQ(1, s->refreshMachineList());
    EXPECT_EQ(st, s->machineStatus(*a));
    EXPECT_EQ(nullptr, s->machineStatus(*b));
    EXPECT_EQ(1, s->removeMachine(*a));
    EXPECT_EQ(0, s->removeMachine(*a));
    // The cursor still holds a position from the earlier walk, so it is set back to null to start
    // from the beginning of the now empty list.
    cur = nullptr;
    EXPECT_EQ(nullptr, s->getFirstMachine(cur));
    s->rel_ref(nullptr);
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
}

// Usage totals add up the machines' usages: a machine's dispatch usage when
// it has one, else its status's own; the peak memory is the largest.
TEST(JobRecordsMore, UsageTotalsAddUpTheMachines) {
    KwMachine* a = dynamic_cast<KwMachine*>(Machine::get_machine("usage-a.example"));
    KwMachine* b = dynamic_cast<KwMachine*>(Machine::get_machine("usage-b.example"));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    Step* s = new Step();
    s->setId(string("h.4.0"));
    s->get_ref(nullptr);
    // The machines are added to the step directly, without nodes; the totals are built from the
    // status records that addMachine returns.
    Status* sa = s->addMachine(*a);
    sa->stepUsage.utime_sec = 5;
    sa->stepUsage.utime_usec = 600000;
    sa->stepUsage.counters[0] = 100;
    sa->starterUsage.stime_sec = 1;
    Status* sb = s->addMachine(*b);
    // This figure is a decoy: if the status's own usage were added as well as the dispatch usage,
    // the total would pass 1000 seconds.
    sb->stepUsage.utime_sec = 1000;   // replaced by the dispatch usage below
    DispatchUsage* d = new DispatchUsage();
    d->stepUsage.utime_sec = 2;
    d->stepUsage.utime_usec = 700000;
    d->stepUsage.counters[0] = 80;
    d->stepUsage.counters[5] = 3;
    sb->dispatchUsage(d);
    s->recalcUsageTotal();
    // 5.6 s and 2.7 s make 8.3 s: the microseconds add up to 1300000, of which one full second is
    // carried, giving 5 + 2 + 1 = 8 seconds and 300000 microseconds.
    EXPECT_EQ(8, s->stepUsageTotal.utime_sec);
    EXPECT_EQ(300000, s->stepUsageTotal.utime_usec);
    // Counter 0 is the peak memory, so 100 and 80 give 100, not 180. The starter total below comes
    // from machine a alone, whose own usage counts because it has no dispatch usage.
    EXPECT_EQ(100, s->stepUsageTotal.counters[0]);
    EXPECT_EQ(3, s->stepUsageTotal.counters[5]);
    EXPECT_EQ(1, s->starterUsageTotal.stime_sec);
    // Totals travel (the history's accounting reads them).
    Buffer buf;
    encodeRecord(s, JR_HISTORY, buf);
    Step* h = dynamic_cast<Step*>(decodeRecord(buf, JR_HISTORY));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(8, h->stepUsageTotal.utime_sec);
    EXPECT_EQ(nullptr, h->getFairShareData("test", 0));   // not available yet
    release(h);
    s->rel_ref(nullptr);
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
}
