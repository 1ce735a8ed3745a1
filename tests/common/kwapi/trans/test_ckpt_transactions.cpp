// The checkpoint transactions over loopback: an order arrives whole and
// sealed, an order that never goes out calls its failure hook once, a
// request carries the receiver's answer back and is never sent twice; the
// seal shows a changed order.
#include "kwapi/trans/ckpt_transactions.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_daemon.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/kw_command.h"
#include "munge_fixture.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"
#include "wait_for.h"

namespace {

// Sends checkpoint orders and updates through outbound transactions to a FakeDaemon on loopback,
// then checks both ends: the counters and fields on the sender's side and the requests the fake
// recorded. CountingParms turns the failure hook into an atomic counter, so it can be read
// whichever thread calls the hook. The cases hold their own references to transaction and record
// across the run, because both are inspected after it. The seal case stands outside the fixture
// and runs even when no munged is available.
class CountingParms : public CkptParms {
public:
    void ckptOrderFailure() override { failures++; }
    std::atomic<int> failures{0};
};

class CkptTransactions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the case body from running, so a machine without munged shows
        // skipped cases and not failed ones.
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    }
};

TEST_F(CkptTransactions, AnOrderArrivesWholeAndSealed)
{
    // The handler refers to startd inside startd's own initializer; that works because it is only
    // called once a connection is served, after start().
    FakeDaemon startd([&](int, KwStream& s, int*) { return startd.takeRequest(s); });
    ASSERT_TRUE(startd.start());
    CountingParms* p = new CountingParms();
    p->get_ref("test");
    p->stepId = "node1.3.0";
    p->orderType = CkptParms::CKPT_AND_FLUSH;
    p->commandType = CkptParms::ORIGIN_STARTD;
    p->replyPort = 4711;
    p->transactionCode = CMD_CkptOrder;
    // Sealing comes after the fields are filled in: the seal covers step, type, origin, host, port
    // and user, and a later change to one of them would break the match checked on arrival.
    enCryptData(p, p->encryptedData);
    auto* t = new CkptOrderOutboundTransaction(p, CkptTransValues{0, 3, 0}, KW_ROUTE_STARTD, KW_ROUTE_SCHEDD);
    t->get_ref("test");
    EXPECT_EQ(kw_run_transaction(t, "127.0.0.1", startd.port(), 5000, 10000), 1);
    EXPECT_EQ(t->delivered, 1);
    t->rel_ref("test");
    // Read after the transaction is released, so a failure call made as late as that release would
    // still be counted.
    EXPECT_EQ(p->failures.load(), 0);
    p->rel_ref("test");

    // An order has no answer: the fake records it once it has read it,
    // which may be after the sender is done.
    wait_for([&] { return !startd.requests().empty(); }, 5000);
    std::vector<FakeDaemon::Request> seen = startd.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, CMD_CkptOrder);
    CkptParms* got = dynamic_cast<CkptParms*>(seen[0].record);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->stepId.chars(), "node1.3.0");
    EXPECT_EQ(got->orderType, CkptParms::CKPT_AND_FLUSH);
    EXPECT_EQ(got->commandType, CkptParms::ORIGIN_STARTD);
    // Checked on the received copy, so the seal and the fields it covers must both have crossed
    // the wire unchanged.
    EXPECT_EQ(ckptSealMatches(got), 1);
}

TEST_F(CkptTransactions, AnUndeliveredOrderCallsItsFailureOnce)
{
    CountingParms* p = new CountingParms();
    p->get_ref("test");
    p->stepId = "node1.3.0";
    auto* t = new CkptOrderOutboundTransaction(p, CkptTransValues{0, 3, 0}, KW_ROUTE_SCHEDD, KW_ROUTE_STARTD);
    t->get_ref("test");
    // Port 1: nobody listens.
    kw_run_transaction(t, "127.0.0.1", 1, 2000, 10000);
    EXPECT_EQ(t->delivered, 0);
    t->rel_ref("test");
    EXPECT_EQ(p->failures.load(), 1);
    p->rel_ref("test");
}

TEST_F(CkptTransactions, ARequestCarriesTheAnswerBackAndIsSentOnce)
{
    // answer: what the receiver answers a request with; -1 closes without
    // an answer.
    for (int answer : {1, 0, -1}) {
        FakeDaemon startd([&](int, KwStream& s, int* keep) {
            CkptUpdateData* d = new CkptUpdateData();
            // This reference stays with the recorded update; it is given back below only when the
            // update could not be read and nullptr was recorded in its place.
            d->get_ref(nullptr);
            int ok = kw_receive_ckpt_update(s, d) == 0;
            // Recorded before the answer goes out, because the sender may finish as soon as it is
            // answered.
            startd.record(ok ? d : nullptr);
            if (!ok) d->rel_ref(nullptr);
            // Clearing keep closes the connection unanswered; otherwise only a REQUEST gets an
            // answer, and for a report the handler just moves past the rest of its record.
            if (answer < 0) *keep = 0;
            else if (ok && d->event == CkptUpdateData::REQUEST) kw_answer_ckpt_request(s, answer);
            else s.skiprecord();
            return ok ? d : nullptr;
        });
        ASSERT_TRUE(startd.start());
        for (int event : {CkptUpdateData::REQUEST, CkptUpdateData::ENDED}) {
            CkptUpdateData* d = new CkptUpdateData();
            d->get_ref("test");
            d->stepId = "node1.3.0";
            d->event = event;
            // 7 is none of the answers used here, so finding it afterwards proves that the field
            // was left alone.
            d->accepted = 7;
            auto* t = new CkptUpdateOutboundTransaction(d, CkptTransValues{0, 3, 0}, KW_ROUTE_STARTER, KW_ROUTE_STARTD);
            t->get_ref("test");
            kw_run_transaction(t, "127.0.0.1", startd.port(), 2000, 10000);
            // A refusal still counts as delivered: REQUEST with answer 0 gives 1, REQUEST with -1
            // gives 0, and ENDED gives 1 whatever the answer is.
            int expectDelivered = event != CkptUpdateData::REQUEST || answer >= 0;
            EXPECT_EQ(t->delivered, expectDelivered) << answer << " " << event;
            EXPECT_EQ(t->sent, 1) << answer << " " << event;
            if (event == CkptUpdateData::REQUEST) {
                EXPECT_EQ(d->accepted, answer >= 0 ? answer : 7) << answer;
            }
            t->rel_ref("test");
            d->rel_ref("test");
        }
        // Each went out once, the unanswered request too (the report has
        // no answer, so it may be on record only after its sender is done).
        wait_for([&] { return startd.requests().size() >= 2; }, 5000);
        EXPECT_EQ(startd.requests().size(), 2u) << answer;
    }
}

TEST(CkptSeal, AChangedOrderNoLongerMatchesItsSeal)
{
    struct Change {
        const char* what;
        void (*apply)(CkptParms&);
    };
    // Each row must set a value other than the one that was sealed, or the seal would go on
    // matching.
    const Change changes[] = {
        {"step", [](CkptParms& p) { p.stepId = "node1.4.0"; }},
        {"type", [](CkptParms& p) { p.orderType = CkptParms::CKPT_AND_HOLD; }},
        {"origin", [](CkptParms& p) { p.commandType = CkptParms::ORIGIN_STARTD; }},
        {"host", [](CkptParms& p) { p.requesterHost = "elsewhere"; }},
        {"port", [](CkptParms& p) { p.replyPort = 99; }},
        {"user", [](CkptParms& p) { p.userName = "mallory"; }},
    };
    for (const Change& c : changes) {
        // A new record for each row keeps changes from adding up; the match checked before apply()
        // ties the later mismatch to that one field.
        CkptParms p;
        p.stepId = "node1.3.0";
        p.userName = "ann";
        p.transactionCode = CMD_CkptOrder;
        EXPECT_EQ(enCryptData(&p, p.encryptedData), 0);
        EXPECT_EQ(ckptSealMatches(&p), 1) << c.what;
        c.apply(p);
        EXPECT_EQ(ckptSealMatches(&p), 0) << c.what;
    }
    CkptParms unsealed;
    // A record that was never sealed counts as a mismatch, not as one with nothing to check, and
    // sealing a null record returns -1.
    EXPECT_EQ(ckptSealMatches(&unsealed), 0);
    EXPECT_EQ(enCryptData(nullptr, unsealed.encryptedData), -1);
}

}  // namespace
