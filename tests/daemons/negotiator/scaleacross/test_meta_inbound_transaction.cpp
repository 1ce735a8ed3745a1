// The receiver's half of command 172: which sender may send which message
// to a main or a local cluster, what each filed message changes, and the
// acknowledgement of a cluster that takes no part in scale-across
// scheduling or of a sender that is no member's central manager.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "log_capture.h"
#include "cm/cm.h"
#include "model/cm_step.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_cluster_states.h"
#include "scaleacross/scale_across_step_data.h"

namespace {

using ScaleAcross::ArrivalState;

// One daemon serves the whole process and is never deleted, so its state outlives each test; Set
// puts the fields it uses back to a known start.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The caller owns the reference taken here under "test" and has to release it.
KwMCluster* cluster(const char* name, int flags)
{
    KwMCluster* c = new KwMCluster();
    c->name = name;
    c->get_ref("test");
    c->setFlagBits(~0, flags);
    return c;
}

// This cluster (main or local), the main M, the locals A and B, and one
// scale-across step c1.1.0 distributed to A, known to the daemon.
struct Set {
    explicit Set(bool asMain) : d(daemon_object()), saved(KwConfig::this_cluster)
    {
        register_meta_allocators();
        here.scale_across_enabled = 1;
        here.scale_across_timeout = 5;
        here.multiclusterIndicator = 1;
        // HERE is a cluster of its own, distinct from M, A and B. With asMain both HERE and M
        // carry the main flag, and M then serves as a sender whose orders a main cluster must turn
        // down.
        self = cluster("HERE", asMain ? KwMCluster::SCALE_ACROSS_MAIN : KwMCluster::SCALE_ACROSS_LOCAL);
        here.setLocalMCluster(self);
        // The global now points into this object, so the destructor has to put the saved pointer
        // back before here goes away. For the same reason a Set cannot be copied.
        KwConfig::this_cluster = &here;
        M = cluster("M", KwMCluster::SCALE_ACROSS_MAIN | KwMCluster::CLUSTER_UP);
        A = cluster("A", KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP);
        B = cluster("B", KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP);
        step = new cmStep("c1.1.0");
        step->get_ref("test");
        step->stepVars(new StepVars());
        // The step is marked scale-across and given its scale-across data; plain below gets
        // neither, which is what makes messages naming c3.1.0 refusable.
        step->stepVars()->flags |= StepVars::SCALE_ACROSS;
        step->initializeScaleAcrossStepData();
        // A is entered in both of the step's tables and B in neither, so the same response is
        // filed from A and refused from B as a cluster the step was not distributed to.
        step->getScaleAcross()._distribution_states.state(A, ScaleAcross::SENT);
        step->getScaleAcross()._order_states.state(A, ScaleAcross::SENT);
        // Messages carry only a step id, so the step must be queued under it to be found. c9.1.0
        // is never queued and stands for a step that does not exist.
        d.global_steppath.enqueue(step, const_cast<char*>(step->id().chars()));
        // An ordinary step a peer may name all the same.
        plain = new cmStep("c3.1.0");
        plain->get_ref("test");
        plain->stepVars(new StepVars());
        d.global_steppath.enqueue(plain, const_cast<char*>(plain->id().chars()));
        // Clears what an earlier Set or message left in the shared daemon. Only A is being
        // synchronized, so a MetaResponseSynchronize from B is refused.
        d._sync_states->clear();
        d._sync_states->state(A, ScaleAcross::SENT);
        d._scale_across_synchronized = false;
        d._scale_across_synchronize_step = "";
        d._scale_across_respond_to_main = false;
    }
    ~Set()
    {
        // A filed synchronize order can leave either timer armed, so both are cancelled before the
        // step they concern is released.
        d._scale_across_timer.cancel();
        step->getScaleAcross()._timer.cancel();
        // The daemon lives on, so its table and its step queue must let go of A and the steps
        // before the references are released.
        d._sync_states->clear();
        d.global_steppath.dequeue(const_cast<char*>(step->id().chars()));
        step->rel_ref("test");
        d.global_steppath.dequeue(const_cast<char*>(plain->id().chars()));
        plain->rel_ref("test");
        for (KwMCluster* c : {M, A, B})
            c->rel_ref("test");
        here.setLocalMCluster(nullptr);
        self->rel_ref("test");
        // Cluster markings are waited for while this_cluster still points to here, which ends with
        // this object.
        cm::waitForClusterMarkings();
        KwConfig::this_cluster = saved;
    }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

    // Every letter other than M and A gives B, so a mistyped sender in a table row would pass as
    // B.
    KwMCluster* named(char n) { return n == 'M' ? M : n == 'A' ? A : B; }
    // Sets the daemon's fields directly, with no message filed, so no timer is armed. An empty id
    // means synchronized on the dispatch cycle as a whole, which differs from not being
    // synchronized.
    void synchronizeOn(const char* id)
    {
        d._scale_across_synchronized = true;
        d._scale_across_synchronize_step = id;
    }

    cm& d;
    KwCluster here;
    KwCluster* saved;
    KwMCluster* self;
    KwMCluster* M;
    KwMCluster* A;
    KwMCluster* B;
    cmStep* step;
    cmStep* plain;
};

// Takes no reference: the caller has to take one, or hand the message to a wrapper or a list.
MetaData* withStep(MetaData* m, const char* id)
{
    m->_step_id = id;
    return m;
}

MetaData* orderFor(const char* id)
{
    // Wrapper and nested message carry the same step id, as in responseFor below.
    MetaOrderForScheduling* o = new MetaOrderForScheduling();
    o->_step_id = id;
    o->setMetaData(withStep(new MetaOrderScheduleMaxSubStep(), id));
    return o;
}

MetaData* responseFor(const char* id)
{
    MetaResponseForScheduling* r = new MetaResponseForScheduling();
    r->_step_id = id;
    r->setMetaData(withStep(new MetaResponseMaxSubStep(), id));
    return r;
}

// Each row checks the result of file and the reason logged. For example, M's order for c1.1.0 to a
// local cluster is filed when that cluster is synchronized on c1.1.0, but refused with
// "synchronized on different step c2.1.0" when it is on c2.1.0, and with "but not synchronized"
// when sync is null.
TEST(MetaInboundTransaction, EachSenderAndMessageIsFiledOrRefused)
{
    struct Row {
        bool main;              // this cluster's role
        const char* sync;       // synchronised on (null: not synchronised)
        char sender;
        // A function rather than a message, so that each message is built only when its row runs,
        // after that row's Set exists.
        std::function<MetaData*()> make;
        bool filed;
        // May be just a fragment of the logged line; an empty string leaves the log unchecked.
        const char* line;       // logged
    } rows[] = {
        // A local takes orders from the main cluster only.
        {false, nullptr, 'M', [] { return withStep(new MetaOrderSynchronize(), ""); }, true,
         "SA: synchronization requested on [dispatch cycle]"},
        {false, nullptr, 'A', [] { return withStep(new MetaOrderSynchronize(), ""); }, false,
         "MetaOrderSynchronize from cluster A, which is not the main cluster. Ignored."},
        {false, "c1.1.0", 'B', [] { return orderFor("c1.1.0"); }, false, "which is not the main cluster"},
        {false, "c1.1.0", 'M', [] { return orderFor("c1.1.0"); }, true, ""},
        {false, nullptr, 'M', [] { return withStep(new MetaOrderUnSynchronize(), ""); }, true,
         "SA: unsynchronize the [dispatch cycle]"},
        {false, nullptr, 'M', [] { return withStep(new MetaResponseStepArrived(), "c1.1.0"); }, false,
         "LOCAL does not accept MetaResponses."},
        // For scheduling only on the step synchronised on.
        {false, "", 'M', [] { return orderFor(""); }, false, "but no step id received"},
        {false, nullptr, 'M', [] { return orderFor("c1.1.0"); }, false, "but not synchronized"},
        {false, "", 'M', [] { return orderFor("c1.1.0"); }, false, "synchronized on [dispatch cycle]"},
        {false, "c2.1.0", 'M', [] { return orderFor("c1.1.0"); }, false, "synchronized on different step c2.1.0"},
        {false, nullptr, 'M', [] { return withStep(new MetaOrderSynchronize(), "c1.1.0"); }, true,
         "no general synchonization established"},
        // The main takes a step's responses from the clusters it was
        // distributed to, synchronize answers from those it synchronises.
        {true, nullptr, 'M', [] { return withStep(new MetaOrderSynchronize(), ""); }, false,
         "MAIN does not accept MetaOrders."},
        {true, nullptr, 'A', [] { return withStep(new MetaResponseStepArrived(), "c1.1.0"); }, true, ""},
        {true, nullptr, 'B', [] { return withStep(new MetaResponseStepArrived(), "c1.1.0"); }, false,
         "MetaResponseStepArrived for step c1.1.0 from cluster B, to which the step was not distributed."},
        {true, nullptr, 'A', [] { return withStep(new MetaResponseStepArrived(), "c9.1.0"); }, false,
         "SA: receive MetaResponseStepArrived for non-existing step c9.1.0 from A"},
        {true, "c1.1.0", 'A', [] { return responseFor("c1.1.0"); }, true, ""},
        {true, "c1.1.0", 'B', [] { return responseFor("c1.1.0"); }, false, "to which the step was not distributed"},
        {true, nullptr, 'A', [] { return withStep(new MetaResponseSynchronize(), ""); }, true, ""},
        {true, nullptr, 'B', [] { return withStep(new MetaResponseSynchronize(), ""); }, false,
         "MetaResponseSynchronize from cluster B, which is not being synchronized. Ignored."},
        // A step without scale-across data is refused, whoever names it.
        {true, nullptr, 'A', [] { return withStep(new MetaResponseStepArrived(), "c3.1.0"); }, false,
         "MetaResponseStepArrived for step c3.1.0 from cluster A, which is not a scale-across step. Ignored."},
        {false, "", 'M', [] { return withStep(new MetaOrderSynchronize(), "c3.1.0"); }, false,
         "MetaOrderSynchronize for step c3.1.0 from cluster M, which is not a scale-across step."},
        {false, "c3.1.0", 'M', [] { return orderFor("c3.1.0"); }, false,
         "MetaOrderForScheduling for step c3.1.0 from cluster M, which is not a scale-across step."},
        {true, "c3.1.0", 'A', [] { return responseFor("c3.1.0"); }, false,
         "MetaResponseForScheduling for step c3.1.0 from cluster A, which is not a scale-across step."},
    };
    int n = 0;
    for (const Row& r : rows) {
        // Counted up before use, so the first row is reported as row 1.
        n++;
        // A new Set for each row keeps the states changed by one filed message from deciding the
        // next row.
        Set set(r.main);
        if (r.sync != nullptr)
            set.synchronizeOn(r.sync);
        MetaData* m = r.make();
        m->get_ref("test");
        // Capturing starts after the set is built, so the count of 1 covers only what filing logs.
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
        EXPECT_EQ(MetaInboundTransaction::file(m, set.named(r.sender)), r.filed) << "row " << n;
        if (*r.line) {
            EXPECT_EQ(log.count(r.line), 1) << "row " << n;
        }
        // Filing does not use up the caller's reference, whether the message was filed or refused.
        m->rel_ref("test");
    }
}

TEST(MetaInboundTransaction, FiledMessagesChangeWhatTheyConcern)
{
    {
        // The arrival of the step at A: A RECEIVED.
        Set set(true);
        MetaData* m = withStep(new MetaResponseStepArrived(), "c1.1.0");
        m->get_ref("test");
        EXPECT_TRUE(MetaInboundTransaction::file(m, set.A));
        // Set left A at SENT, so RECEIVED can only come from this message.
        EXPECT_EQ(set.step->getScaleAcross()._distribution_states.stateOf(set.A), ScaleAcross::RECEIVED);
        m->rel_ref("test");
    }
    {
        // A's answer for the step: the nested message queued with A as its
        // source, A RECEIVED in the order table.
        Set set(true);
        set.synchronizeOn("c1.1.0");
        MetaData* m = responseFor("c1.1.0");
        m->get_ref("test");
        EXPECT_TRUE(MetaInboundTransaction::file(m, set.A));
        ScaleAcrossStepData& sa = set.step->getScaleAcross();
        EXPECT_EQ(sa._order_states.stateOf(set.A), ScaleAcross::RECEIVED);
        // What comes out of the queue is the nested MetaResponseMaxSubStep, not the wrapper that
        // was filed. It comes with a reference that is given back below, apart from the one on m.
        MetaData* got = sa.popMetaData(sa._order_states);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got->type_name(), "MetaResponseMaxSubStep");
        EXPECT_EQ(got->_source_cluster, set.A);
        got->rel_ref("test");
        m->rel_ref("test");
    }
    {
        // On a local: synchronise on the cycle, move to the step (its
        // timer runs), then unsynchronise (its wait ends, all cleared).
        Set set(false);
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
        MetaData* cycle = withStep(new MetaOrderSynchronize(), "");
        MetaData* onStep = withStep(new MetaOrderSynchronize(), "c1.1.0");
        MetaData* again = withStep(new MetaOrderSynchronize(), "c1.1.0");
        MetaData* off = new MetaOrderUnSynchronize();
        // All four are held until the end of the block, since the daemon may still refer to an
        // earlier message's step while a later one is filed.
        for (MetaData* m : {cycle, onStep, again, off})
            m->get_ref("test");
        EXPECT_TRUE(MetaInboundTransaction::file(cycle, set.M));
        EXPECT_TRUE(set.d._scale_across_synchronized);
        EXPECT_TRUE(set.d._scale_across_respond_to_main);
        EXPECT_TRUE(set.d._scale_across_timer.armed());
        EXPECT_TRUE(MetaInboundTransaction::file(onStep, set.M));
        EXPECT_STREQ(set.d._scale_across_synchronize_step.chars(), "c1.1.0");
        EXPECT_TRUE(set.step->getScaleAcross()._timer.armed());
        // The same step again: started, then cancelled as the previous one.
        EXPECT_TRUE(MetaInboundTransaction::file(again, set.M));
        EXPECT_FALSE(set.step->getScaleAcross()._timer.armed());
        EXPECT_EQ(log.count("SA: unsynchronize the dispatch cycle on step c1.1.0, keep synchronization on step "
                            "c1.1.0"),
                  1);
        EXPECT_TRUE(MetaInboundTransaction::file(off, set.M));
        EXPECT_FALSE(set.d._scale_across_synchronized);
        EXPECT_FALSE(set.d._scale_across_respond_to_main);
        EXPECT_TRUE(set.d._scale_across_synchronize_step.empty());
        EXPECT_FALSE(set.d._scale_across_timer.armed());
        // The line logged on the repeated order reads "unsynchronize the dispatch cycle on step",
        // which this text does not match, so the 1 counts the final order alone.
        EXPECT_EQ(log.count("SA: unsynchronize the step c1.1.0"), 1);
        for (MetaData* m : {cycle, onStep, again, off})
            m->rel_ref("test");
    }
}

// One received list over a socket pair: the receiver's answer, and what it
// logged.
int receiveAnswer()
{
    // No Set is built for this path, so the allocators are registered here.
    register_meta_allocators();
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        // The writer gets a duplicate descriptor, so fds[0] can still be used to read the answer
        // once this stream is gone.
        KwStream out(new FileDesc(dup(fds[0])), XDR_ENCODE);
        ContextList<MetaData> list;
        list.ownsElements = 0;
        list.locateElements = 0;
        list.countsReferences = true;
        ContextList<MetaData>::cursor_t cur = nullptr;
        // The test keeps no reference of its own to this message; letting go of it is left to the
        // list.
        list.insert_last(withStep(new MetaResponseSynchronize(), ""), cur);
        EXPECT_TRUE(list.routeFastPath(out));
        // TRUE sends the record at once. Writer and receiver run one after the other in the same
        // thread, so a record left in the buffer would have the receiver waiting for data that
        // never comes.
        EXPECT_TRUE(out.endofrecord(TRUE));
        list.clearList();
    }
    // A value that is no expected answer, so a failed read cannot pass for -1.
    int ack = 99;
    {
        KwStream in(new FileDesc(fds[1]), XDR_DECODE);
        Machine* peer = Machine::get_machine("cm-nowhere");
        MetaInboundTransaction* t = new MetaInboundTransaction(in, peer);
        t->get_ref("test");
        // Starts at 1 so that the 0 checked below must have been set by do_command.
        t->status = 1;
        t->do_command();
        EXPECT_EQ(t->status, 0);
        // The stream is a local of this block, so the transaction is detached from it before its
        // last reference goes.
        t->stream = nullptr;
        t->rel_ref("test");
        peer->rel_ref("test");
    }
    KwStream back(new FileDesc(fds[0]), XDR_DECODE);
    EXPECT_TRUE(back.route(ack));
    return ack;
}

TEST(MetaInboundTransaction, ARefusedListIsAnsweredMinusOneAndNothingIsFiled)
{
    daemon_object();
    KwCluster* saved = KwConfig::this_cluster;
    KwCluster off;
    // The first refusal comes from this setting alone. Once it is switched on below, the same list
    // gets past that check and is refused because no cluster has cm-nowhere as its central
    // manager. Both are answered -1, so only the logged line tells them apart.
    off.scale_across_enabled = 0;
    KwConfig::this_cluster = &off;
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(receiveAnswer(), -1);
        EXPECT_EQ(log.count("SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not accept "
                            "MetaTransactions."),
                  1);
    }
    off.scale_across_enabled = 1;
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(receiveAnswer(), -1);
        EXPECT_EQ(log.count("SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine cm-nowhere"),
                  1);
    }
    // Markings are waited for before the global is restored, since off is a local of this test.
    cm::waitForClusterMarkings();
    KwConfig::this_cluster = saved;
}

}  // namespace
