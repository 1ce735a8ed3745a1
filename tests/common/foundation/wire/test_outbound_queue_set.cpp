// A set of outbound queues held for a while: what every queue holds is
// sent first, then each queue, also one made while the set is held, keeps
// what is queued until the set lets them all send again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/wire/outbound_queue.h"

namespace {

// What the queues were asked, in order: "<port> drain|block|unblock".
std::vector<std::string>& calls()
{
    static std::vector<std::string> v;
    return v;
}

class NotingQueue : public OutboundQueue {
public:
    explicit NotingQueue(int p) : port(p) {}
    int enQueue(OutboundTransAction*, Machine*) override { return 1; }
    int purgeAll() override { return 0; }
    int get_ref(const char*) override { return ++refs; }
    int rel_ref(const char*) override
    {
        int n = --refs;
        if (n == 0) delete this;
        return n;
    }
    int drain(int) override
    {
        note("drain");
        return 1;
    }
    void blockQueue() override { note("block"); }
    void unBlockQueue(Machine*) override { note("unblock"); }
    void note(const char* what) { calls().push_back(std::to_string(port) + " " + what); }
    int port;
    int refs = 1;
};

OutboundQueue* noting_queue(const char*, const char*, int port, SocketType) { return new NotingQueue(port); }

TEST(OutboundQueueSet, AHeldSetHoldsEveryQueueUntilItIsLetGo)
{
    OutboundQueue::PortQueueFcn saved = OutboundQueue::makePortQueue;
    OutboundQueue::makePortQueue = &noting_queue;
    calls().clear();
    // The noting queues never touch what they are given.
    int token = 0;
    OutboundTransAction* t = reinterpret_cast<OutboundTransAction*>(&token);
    {
        OutboundQueueSet set;
        set.queueTransaction("cm.east", nullptr, "Vorax_negotiator", 1, t, KW_SOCK_STREAM);
        EXPECT_EQ(set.count(), 1);
        EXPECT_EQ(set.isBlocked(), 0);
        set.drainAndBlock(1000);
        EXPECT_EQ(set.isBlocked(), 1);
        EXPECT_EQ(calls(), (std::vector<std::string>{"1 drain", "1 block"}));

        calls().clear();
        set.queueTransaction("cm.east", nullptr, "Vorax_negotiator", 2, t, KW_SOCK_STREAM);
        EXPECT_EQ(calls(), (std::vector<std::string>{"2 block"})) << "a queue made while held";

        calls().clear();
        set.unBlockAll(nullptr);
        EXPECT_EQ(set.isBlocked(), 0);
        EXPECT_EQ(calls(), (std::vector<std::string>{"1 unblock", "2 unblock"}));

        calls().clear();
        set.queueTransaction("cm.east", nullptr, "Vorax_negotiator", 3, t, KW_SOCK_STREAM);
        EXPECT_TRUE(calls().empty()) << "a queue made once let go";
    }
    OutboundQueue::makePortQueue = saved;
}

}  // namespace
