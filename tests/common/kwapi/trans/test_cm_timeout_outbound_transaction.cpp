// CMtimeout (66): the name of the silent central manager in one record,
// and the daemons' recovery step that queues it to this machine's master
// only past the threshold.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "free_port.h"
#include "kwapi/trans/cm_timeout_outbound_transaction.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "records/machine/kw_machine.h"
#include "wait_for.h"

namespace {

TEST(CMtimeoutOutboundTransaction, TheRecordCarriesTheCentralManagersName)
{
    datum d = {nullptr, 0};
    CMtimeoutOutboundTransaction* t = new CMtimeoutOutboundTransaction(string("cm.example"));
    t->get_ref("test");
    {
        KwStream out(&d, XDR_ENCODE);
        t->status = 1;
        t->executeCommand(&out);
        EXPECT_EQ(t->status, 1);
        EXPECT_EQ(t->getCommandCode(), 66);
    }
    t->rel_ref("test");
    KwStream in(&d, XDR_DECODE);
    string name;
    ASSERT_TRUE(in.route(name));
    EXPECT_STREQ(name.chars(), "cm.example");
    std::free(d.dptr);
}

TEST(CMtimeoutOutboundTransaction, TheThresholdItselfSendsNothingOneSecondMoreQueuesTheNotice)
{
    LogCapture log(D_ALWAYS);
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("127.0.0.1"));
    ASSERT_NE(m, nullptr);
    // No master listens there: the queued notice's one attempt fails. The
    // case ends only once the queue has dropped it, so that no sender
    // still logs into the capture (or anywhere) while the process ends.
    KwMachine::setMasterStreamPort(free_loopback_port());
    MachineQueue::setDefaultRetry(1, 0, 0);
    EXPECT_EQ(CMtimeoutOutboundTransaction::notifyMaster(m, string("cm1"), 10, 10, "here"), 0);
    EXPECT_EQ(log.count("cmRecovery: CM"), 0);
    EXPECT_EQ(CMtimeoutOutboundTransaction::notifyMaster(m, string("cm1"), 11, 10, "here"), 1);
    EXPECT_EQ(log.count("cmRecovery: CM \"cm1\" timed out after 11 seconds."), 1);
    // Without a machine record of its own the daemon can only log it.
    EXPECT_EQ(CMtimeoutOutboundTransaction::notifyMaster(nullptr, string("cm1"), 11, 10, "here"), 0);
    EXPECT_EQ(log.count("cmRecovery: Unable to queue CMtimeout to here."), 1);
    EXPECT_TRUE(wait_for([&] { return log.count("dropped after 1 attempts") == 1; }, 20000));
    MachineQueue::setDefaultRetry(MachineQueue::DEFAULT_RETRY_LIMIT, MachineQueue::DEFAULT_BACKOFF_INITIAL_MS,
                                  MachineQueue::DEFAULT_BACKOFF_MAX_MS);
    m->cancelTransactions();
    m->rel_ref("test");
}

}  // namespace
