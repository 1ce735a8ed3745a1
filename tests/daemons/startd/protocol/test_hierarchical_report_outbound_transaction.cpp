// The reports up a step's tree when the node above or the job queue daemon
// does not take them: handed on once to the job queue daemon, then tried
// a bounded number of times; a job queue daemon that does not know the
// step has it terminated here.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/startd.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "log_capture.h"
#include "protocol/hierarchical_acct_fail_outbound_transaction.h"
#include "protocol/hierarchical_acct_outbound_transaction.h"
#include "protocol/hierarchical_status_fail_outbound_transaction.h"
#include "protocol/hierarchical_status_outbound_transaction.h"
#include "records/machine/machine.h"

namespace {

using Report = HierarchicalReportOutboundTransaction;
using T = OutboundTransAction;

struct Queued {
    OutboundTransAction* t;
    std::string host;
    int peer;
};
std::vector<Queued> g_queued;

int capture(OutboundTransAction* t, const string& host, int peer)
{
    t->get_ref("test");
    g_queued.push_back({t, host.chars(), peer});
    return 1;
}

class Roads : public ::testing::Test {
protected:
    void SetUp() override { Report::road = &capture; }
    void TearDown() override
    {
        for (Queued& q : g_queued)
            q.t->rel_ref("test");
        g_queued.clear();
        Report::road = &Report::daemonRoad;
        Startd::theStartd = nullptr;
    }
    // A status and an accounting report of machines m2 (state) and m3.
    template <class R>
    static R* filled(R* r, int state)
    {
        r->get_ref("test");
        for (const char* name : {"m2", "m3"}) {
            Machine* m = Machine::get_machine(name);
            Status s;
            s.stateValue = state;
            s.dispatchUsage(DispatchUsage::make());
            r->append(*dynamic_cast<KwMachine*>(m), s);
            m->rel_ref("test");
        }
        return r;
    }
    Startd d;
};

// A fail transaction is tried again a bounded number of times and never
// while the daemon shuts down; a passing accounting cycle not at all.
TEST_F(Roads, TheJobQueueDaemonsRoadIsTriedABoundedNumberOfTimes)
{
    auto* status = filled(new HierarchicalStatusFailOutboundTransaction(string("m1.5.0"), 1000), Status::RUNNING);
    auto* finalAcct = filled(new HierarchicalAcctFailOutboundTransaction(string("m1.5.0")), Status::COMPLETED);
    auto* passingAcct = filled(new HierarchicalAcctFailOutboundTransaction(string("m1.5.0")), Status::RUNNING);
    struct Case {
        const char* what;
        OutboundTransAction* t;
        int shutting, attempts;
        T::_reinit_rc rc;
    } cases[] = {
        {"statuses: the first failure", status, 0, 1, T::REINIT_RESEND},
        {"statuses: the last attempt but one", status, 0, Report::ATTEMPT_LIMIT - 1, T::REINIT_RESEND},
        {"statuses: attempts used up", status, 0, Report::ATTEMPT_LIMIT, T::REINIT_GIVE_UP},
        {"statuses: shutting down", status, 1, 1, T::REINIT_GIVE_UP},
        {"final accounting: the first failure", finalAcct, 0, 1, T::REINIT_RESEND},
        {"final accounting: attempts used up", finalAcct, 0, Report::ATTEMPT_LIMIT, T::REINIT_GIVE_UP},
        {"final accounting: shutting down", finalAcct, 1, 1, T::REINIT_GIVE_UP},
        {"passing accounting: not again", passingAcct, 0, 1, T::REINIT_GIVE_UP},
    };
    for (const Case& c : cases) {
        d.shutting_down = c.shutting;
        EXPECT_EQ(c.rc, c.t->reInit(c.attempts)) << c.what;
    }
    d.shutting_down = 0;
    EXPECT_TRUE(g_queued.empty());
    for (OutboundTransAction* t : {static_cast<OutboundTransAction*>(status), static_cast<OutboundTransAction*>(finalAcct),
                                   static_cast<OutboundTransAction*>(passingAcct)})
        t->rel_ref("test");
}

// A report the node above cannot take is handed to the job queue daemon
// once, with every status and its own copy of each usage; the first
// transaction is not sent again.
TEST_F(Roads, AnUnreachableParentHandsTheReportToTheJobQueueDaemonOnce)
{
    auto* status = filled(new HierarchicalStatusOutboundTransaction(string("m1.5.0"), string("m1"), 1000),
                          Status::RUNNING);
    auto* acct = filled(new HierarchicalAcctOutboundTransaction(string("m1.5.0"), string("m1")), Status::COMPLETED);
    EXPECT_EQ(T::REINIT_HANDED_ON, status->reInit(1));
    EXPECT_EQ(T::REINIT_HANDED_ON, acct->reInit(1));
    ASSERT_EQ(2u, g_queued.size());
    EXPECT_EQ(CMD_HierarchicalStatusCmd, g_queued[0].t->getCommandCode());
    EXPECT_EQ(CMD_HierarchicalAcctCmd, g_queued[1].t->getCommandCode());
    for (Queued& q : g_queued) {
        EXPECT_EQ("m1", q.host);
        EXPECT_EQ(Report::TO_SCHEDD, q.peer);
        EXPECT_EQ(KW_ROUTE_SCHEDD, q.t->targetDaemon);
        Report* r = static_cast<Report*>(q.t);
        EXPECT_STREQ("m2 m3 ", r->machineNames().chars());
        Report::StatusList::cursor_t cur = nullptr;
        Report::StatusList::AttributedAssociation* a = r->statuses->associations.next(cur);
        Report::StatusList::cursor_t mine = nullptr;
        Report* from = q.t->getCommandCode() == CMD_HierarchicalStatusCmd ? static_cast<Report*>(status) : acct;
        ASSERT_NE(nullptr, a->attribute->dispatchUsage());
        EXPECT_NE(from->statuses->associations.next(mine)->attribute->dispatchUsage(), a->attribute->dispatchUsage());
    }
    status->rel_ref("test");
    acct->rel_ref("test");
}

// One exchange with a peer that answers ans; the transaction's command run
// on a connection. A status report ends with a second, empty record: the
// peer takes it before it answers, or its close could come before that
// record is written and fail the sender.
// What the peer read of a report, in the order it came: the step, the
// dispatch time (158 only), the machines with the state of each.
struct Heard {
    std::string step;
    int dispatch = -1;
    std::string machines;
};

int exchange(OutboundTransAction* t, int ans, Heard* heard = nullptr)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    const int status = t->getCommandCode() == CMD_HierarchicalStatusCmd;
    std::thread peer([&] {
        KwStream in(new FileDesc(sv[1]), XDR_DECODE);
        if (heard != nullptr) {
            string id;
            in.route(id);
            heard->step = id.chars();
            if (status)
                in.route(heard->dispatch);
            auto* list = new Report::StatusList();
            list->get_ref("test");
            if (Report::routeList(in, list)) {
                Report::StatusList::cursor_t cur = nullptr;
                while (auto* a = list->associations.next(cur))
                    heard->machines += std::string(a->object->name.chars()) + ":" +
                                       std::to_string(a->attribute != nullptr ? a->attribute->state() : -1) + " ";
            }
            {
                ControlFreeLock g(Report::recordsLock());
                list->clearList();
            }
            list->rel_ref("test");
        }
        for (int r = 0; r < 1 + status; ++r)
            in.skiprecord();
        in.encode();
        int a = ans;
        in.route(a);
        in.endofrecord(TRUE);
    });
    KwStream out(new FileDesc(sv[0]), XDR_ENCODE);
    t->stream = &out;
    t->status = 1;
    t->do_command();
    t->stream = nullptr;
    peer.join();
    return t->status;
}

// Each report carries the step, then (158) its dispatch time, then every
// machine's status, which the job queue daemon or the node above reads in
// that order.
TEST_F(Roads, AReportCarriesTheStepItsDispatchTimeAndEachMachinesStatus)
{
    struct Case {
        const char* what;
        OutboundTransAction* t;
        int dispatch;   // -1: not carried
    } cases[] = {
        {"statuses", filled(new HierarchicalStatusOutboundTransaction(string("m1.7.0"), string("m1"), 1000), 4), 1000},
        {"statuses handed on", filled(new HierarchicalStatusFailOutboundTransaction(string("m1.7.0"), 0), 4), 0},
        {"accounting", filled(new HierarchicalAcctOutboundTransaction(string("m1.7.0"), string("m1")), 4), -1},
        {"accounting handed on", filled(new HierarchicalAcctFailOutboundTransaction(string("m1.7.0")), 4), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Heard heard;
        EXPECT_EQ(1, exchange(c.t, 1, &heard));
        EXPECT_EQ("m1.7.0", heard.step);
        EXPECT_EQ(c.dispatch, heard.dispatch);
        EXPECT_EQ("m2:4 m3:4 ", heard.machines);
        EXPECT_EQ(1, static_cast<Report*>(c.t)->acknowledgement());
        c.t->rel_ref("test");
    }
    EXPECT_TRUE(g_queued.empty());
}

// A refusal of the first report hands it on once; the job queue daemon's
// refusal of the fail transaction terminates the step here, on the
// delivering thread, and sends nothing more.
TEST_F(Roads, RefusalsHandTheReportOnOnceThenEndTheStep)
{
    LogCapture log(D_ALWAYS | D_STARTD);
    auto* status = filled(new HierarchicalStatusOutboundTransaction(string("m1.6.0"), string("m1"), 1000),
                          Status::RUNNING);
    EXPECT_EQ(1, exchange(status, 1));
    EXPECT_TRUE(g_queued.empty());
    EXPECT_EQ(1, exchange(status, -1));
    ASSERT_EQ(1u, g_queued.size());
    EXPECT_EQ(1, log.count("does not recognize job step m1.6.0. The status will be sent to Schedd on m1."));

    OutboundTransAction* fail = g_queued[0].t;
    EXPECT_EQ(1, exchange(fail, 1));
    EXPECT_EQ(0, log.count("The job step will be removed from this node."));
    EXPECT_EQ(1, exchange(fail, -1));
    EXPECT_EQ(1, log.count("The Schedd on"));
    EXPECT_EQ(1, log.count("The job step will be removed from this node."));
    EXPECT_EQ(1, log.count("terminate_job: termination ordered for step m1.6.0."));
    EXPECT_EQ(1u, g_queued.size());

    auto* acct = filled(new HierarchicalAcctOutboundTransaction(string("m1.6.0"), string("m1")), Status::RUNNING);
    EXPECT_EQ(1, exchange(acct, -1));
    ASSERT_EQ(2u, g_queued.size());
    EXPECT_EQ(1, exchange(g_queued[1].t, -1));
    EXPECT_EQ(2u, g_queued.size());
    status->rel_ref("test");
    acct->rel_ref("test");
}

}  // namespace
