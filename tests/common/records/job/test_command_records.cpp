// Command requests and replies and the daemons' performance records:
// round trips, bad input, the control keywords, and the error chain a
// command reports.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/log/kw_error.h"
#include "records/command/cmd_parms.h"
#include "records/command/query_parms.h"
#include "records/command/return_data.h"
#include "records/job/perf_data.h"
#include "records/job/status.h"
#include "job_records_fixture.h"

namespace {

// Command requests, replies and the daemons' performance records travel
// whole.
TEST(CommandRecords, RoundTripsThroughMemoryStreams) {
    // A row holds a name, a function that makes a filled record, and a check on the decoded record
    // or nullptr. The casts to Context* give lambdas that make different classes one common return
    // type.
    std::vector<RoundTripRow> table = {
        {"KwCancelParms", [] {
             // The step and job identifiers differ, so a decoder that mixed up the two lists would
             // fail the check. The user list is left empty and must arrive empty.
             auto* p = new KwCancelParms();
             p->hostList.insert(string("m1"));
             p->stepList.insert(string("m1.3.0"));
             p->jobList.insert(string("m1.4"));
             return (Context*)p; },
         [](Context* c) {
             auto* p = dynamic_cast<KwCancelParms*>(c);
             // The cast gives null if the decoder built another class. The assertion then leaves
             // this lambda before p is used.
             ASSERT_NE(nullptr, p);
             ASSERT_EQ(1, p->stepList.size());
             ASSERT_EQ(1, p->jobList.size());
             EXPECT_STREQ("m1.3.0", p->stepList[0].chars());
             EXPECT_STREQ("m1.4", p->jobList[0].chars());
             EXPECT_EQ(0, p->userList.size());
         }},
        {"KwHoldParms", [] { auto* p = new KwHoldParms(); p->lists[2].insert(string("x")); return (Context*)p; }, nullptr},
        {"KwPrioParms", [] {
             auto* p = new KwPrioParms();
             p->prioType = KwPrioParms::PRIO_ADJUST;
             // A negative value shows that the sign survives the stream.
             p->value = -7;
             p->stepList.insert(string("m1.3.1"));
             p->jobList.insert(string("m1.5"));
             return (Context*)p; },
         [](Context* c) {
             auto* p = dynamic_cast<KwPrioParms*>(c);
             ASSERT_NE(nullptr, p);
             EXPECT_EQ(KwPrioParms::PRIO_ADJUST, p->prioType);
             EXPECT_EQ(-7, p->value);
             ASSERT_EQ(1, p->jobList.size());
             EXPECT_STREQ("m1.5", p->jobList[0].chars());
         }},
        {"KwFavorjobParms", [] {
             auto* p = new KwFavorjobParms();
             p->favorType = KwFavorjobParms::UNFAVOR;
             p->stepList.insert(string("m1.3.0"));
             p->jobList.insert(string("m1.6"));
             return (Context*)p; },
         [](Context* c) {
             auto* p = dynamic_cast<KwFavorjobParms*>(c);
             ASSERT_NE(nullptr, p);
             EXPECT_EQ(KwFavorjobParms::UNFAVOR, p->favorType);
             ASSERT_EQ(1, p->stepList.size());
             ASSERT_EQ(1, p->jobList.size());
             EXPECT_STREQ("m1.6", p->jobList[0].chars());
         }},
        {"KwFavoruserParms", [] {
             auto* p = new KwFavoruserParms();
             p->favorType = KwFavoruserParms::FAVOR;
             p->userList.insert(string("ann"));
             // The second user matters for the check, which reads index 1: the order of the
             // entries must survive as well as their number.
             p->userList.insert(string("bob"));
             return (Context*)p; },
         [](Context* c) {
             auto* p = dynamic_cast<KwFavoruserParms*>(c);
             ASSERT_NE(nullptr, p);
             EXPECT_EQ(KwFavoruserParms::FAVOR, p->favorType);
             ASSERT_EQ(2, p->userList.size());
             EXPECT_STREQ("bob", p->userList[1].chars());
         }},
        {"KwPreemptParms", [] {
             auto* p = new KwPreemptParms();
             p->requestKind = KwPreemptParms::RESUME;
             p->method = 4;
             // The single step identifier differs from the entry in stepList below, so the two
             // cannot stand in for each other unnoticed.
             p->stepId = "m1.7.0";
             p->userList.insert(string("ann"));
             p->hostList.insert(string("m2"));
             p->jobList.insert(string("m1.8"));
             p->stepList.insert(string("m1.9.1"));
             return (Context*)p; },
         [](Context* c) {
             auto* p = dynamic_cast<KwPreemptParms*>(c);
             ASSERT_NE(nullptr, p);
             EXPECT_EQ(KwPreemptParms::RESUME, p->requestKind);
             EXPECT_EQ(4, p->method);
             EXPECT_STREQ("m1.7.0", p->stepId.chars());
             ASSERT_EQ(1, p->userList.size());
             ASSERT_EQ(1, p->hostList.size());
             ASSERT_EQ(1, p->jobList.size());
             ASSERT_EQ(1, p->stepList.size());
             EXPECT_STREQ("m2", p->hostList[0].chars());
             EXPECT_STREQ("m1.8", p->jobList[0].chars());
             EXPECT_STREQ("m1.9.1", p->stepList[0].chars());
         }},
        {"KwModifyParms", [] { auto* p = new KwModifyParms(); p->kinds.insert(18); p->values.insert(string("HTC_VN")); return (Context*)p; }, nullptr},
        {"CkptParms", [] { auto* p = new CkptParms(); p->limits.hard = 60; p->remote(new RemoteCmdParms()); return (Context*)p; }, nullptr},
        {"QueryParms", [] {
             auto* q = new QueryParms(0);
             q->queryFlags = QueryParms::QUERY_USER;
             q->list(QueryParms::USERS).insert(string("ann"));
             // The query carries both a selection, here by user, and the numbers of the attributes
             // wanted in the reply.
             q->specificationVector().insert(KWS_STEP_QUEUE_POSITION);
             return (Context*)q; }, nullptr},
        {"ReturnData", [] { auto* r = new QJobReturnData(); r->addRecord(makeJob()); return (Context*)r; },
         [](Context* c) {
             // The cast goes only as far as ReturnData, so the sub type compared below is what
             // tells that the reply is still a job query reply.
             ReturnData* r = dynamic_cast<ReturnData*>(c);
             ASSERT_NE(nullptr, r);
             EXPECT_EQ(JT_QJOB_RETURN_DATA, (int)r->sub_type());
             EXPECT_EQ(1, r->records.count);
         }},
        {"KwMoveJobParms", [] {
             auto* p = new KwMoveJobParms();
             p->jobId = "h.3";
             p->targetCluster = "west";
             // The nested record has a cluster name of its own, different from targetCluster. The
             // check reads it back through remoteParms, after making sure that the pointer is set.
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
             // Two mode bits together, 1 | 4 = 5, so the mode has to travel as a set of bits and
             // not as one choice.
             p->mode = 1 | 4;
             // A schedule in the five-field crontab form: 08:00 from Monday to Friday. The decoded
             // record must report itself as recurring.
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
             // A negative input, which has to keep its sign.
             p->duration_input = -600;
             return (Context*)p; },
         [](Context* c) {
             auto* p = static_cast<KwChangeReservationParms*>(c);
             // No schedule was set, so the getter must return null after decoding and not an empty
             // text. The start time change was not touched either and must still read -1.
             EXPECT_EQ(nullptr, p->recurringSchedule());
             EXPECT_EQ(-600, p->duration_input);
             EXPECT_EQ(-1, p->start_time_change);
         }},
        {"KwChangeReservationParms with schedule", [] {
             auto* p = new KwChangeReservationParms();
             // With a string this overload sets the schedule; without an argument, as in the
             // check, it returns a pointer that is null when there is none.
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
             p->values[ScheddPerfData::RUNNING] = 7;
             // One counter is positive and one is -1, so the check covers both the place of a
             // value in the array and its sign.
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
    // The same route word marks a start order in the route word test of the job records. It lets
    // message texts and the environment through.
    checkRoundTrips(table, 0x24000003u);
}

TEST(CommandRecords, BadInputFailsCleanly) {
    // These rows write the stream by hand: the record head, items made of a number and a value,
    // then the end mark. That way a row can hold input that a filled record would not normally
    // produce.
    std::vector<BadInputRow> cases = {
        {"reservation mode 16", [](KwStream& s) {
             putRecordHead(s, JT_MAKE_RESERVATION_PARMS);
             putIntItem(s, JS_MKRES_MODE, 16);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"binding method 5", [](KwStream& s) {
             putRecordHead(s, JT_CHANGE_RESERVATION_PARMS);
             // The item is well formed and the record is closed properly, so the value 5 is the
             // only reason left for the decoder to refuse it.
             putIntItem(s, JS_CHRES_BINDING, 5);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"performance counters as texts", [](KwStream& s) {
             putRecordHead(s, JT_SCHEDD_PERF_DATA);
             putInt(s, JS_PERF_VALUES);
             // The item number is right, but its value is a list of texts where the decoder
             // expects numbers.
             putTexts(s, {"1"});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"truncated control request", [](KwStream& s) {
             putRecordHead(s, JT_CTL_PARMS);
             putInt(s, JS_CTL_CLASSES);
             putInt(s, KWT_ARRAY);
             putInt(s, KWT_STRING);
             // The stream stops after this number: the strings do not follow, and neither does the
             // end mark. The decoder must notice that the data ran out.
             putInt(s, 3); }},
    };
    expectDecodeFails(cases, 0x24000003u);
}

TEST(CommandRecords, ControlKeywords) {
    // The words stand as a user would type them after the options. The two counts say how many
    // trailing words must land in the class list and in the host list.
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
        // Two entries come before the keywords, so the parser is told to start at index 2. For
        // "drain startd a b" argc is 6, and indexes 4 and 5 are the class names.
        std::vector<char*> argv{(char*)"kwctl", (char*)"-q"};
        for (const char* w : c.words) argv.push_back((char*)w);
        // A fresh record for each row, so that names collected for one row are not counted in the
        // next.
        CtlParms p;
        int rc = p.setCtlParms((int)argv.size(), argv.data(), 2);
        // The expected return value follows from the operation: -1 for the rows that end in
        // CTL_UNKNOWN and 0 for the others.
        EXPECT_EQ(c.operation == CtlParms::CTL_UNKNOWN ? -1 : 0, rc);
        EXPECT_EQ(c.operation, p.operation);
        // The refused rows expect 0 in both lists. After "drain schedd x", for example, the
        // left-over word must not show up as a class or a host.
        EXPECT_EQ(c.classes, p.classList.size());
        EXPECT_EQ(c.hosts, p.hostList.size());
    }
    CtlParms p;
    // The null argument array must be refused with -1 and not read, although the count claims one
    // entry.
    EXPECT_EQ(-1, p.setCtlParms(1, nullptr, 0));
    char* one[] = {(char*)"kwctl"};
    // The start index equals the count, so no word is left to parse.
    EXPECT_EQ(-1, p.setCtlParms(1, one, 1));   // no keyword
}

TEST(CommandRecords, ErrorChainText) {
    KwError* e = new KwError(0, KwError::ERROR, 1, 14, 3, "%1$s: cannot open %2$s (%3$d)\n");
    // The arguments fill the numbered places in the order of the calls. The second one contains
    // conversion signs itself and must come out as plain text, so the finished message must not be
    // formatted a second time.
    e->arg("kwsubmit").arg("%s%n").arg(2LL);
    e->append(new KwError(0, KwError::INFO, 0, 14, 4, "second\n"));
    // Only the first error's text is returned. The appended one stays reachable through next.
    EXPECT_STREQ("kwsubmit: cannot open %s%n (2)\n", e->text().chars());
    EXPECT_NE(nullptr, e->next);
    delete e;
}

}  // namespace
