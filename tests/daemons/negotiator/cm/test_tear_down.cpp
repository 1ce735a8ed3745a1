// The daemon object's tear-down ends the machine records' outbound queues
// before the daemon object goes: a SendAllJobs whose job queue daemon has
// not answered yet is cut off and its sender joined while the timed
// queues' host is still there, and a queue asked for afterwards takes
// nothing; the machine groups let their members go and are freed. Each
// test program runs one daemon object; this one deletes it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/machine_queue.h"
#include "model/cm_machine.h"
#include "records/machine/kw_runclass.h"
#include "scheduler/hard.h"
#include "trans/outbound_step_trans_action.h"

namespace {

// A listening Unix-domain socket standing in for a job queue daemon that
// takes the order and never answers.
struct SilentPeer {
    std::string path;
    int listenFd = -1;
    int connFd = -1;

    SilentPeer()
    {
        char dir[] = "/tmp/vorax-teardown-XXXXXX";
        if (mkdtemp(dir) != nullptr)
            path = std::string(dir) + "/schedd";
        listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 4) != 0) {
            close(listenFd);
            listenFd = -1;
        }
    }
    ~SilentPeer()
    {
        if (connFd >= 0)
            close(connFd);
        if (listenFd >= 0)
            close(listenFd);
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
    // Accepts the connection and waits until the order's bytes came, at
    // most ms.
    bool takeOrder(int ms)
    {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        connFd = accept(listenFd, nullptr, nullptr);
        if (connFd < 0)
            return false;
        pollfd c{connFd, POLLIN, 0};
        if (poll(&c, 1, ms) != 1)
            return false;
        char buf[4096];
        return read(connFd, buf, sizeof buf) > 0;
    }
    // 1 when the other end has closed the connection by now (end of file
    // after whatever it still sent), without waiting.
    bool closedByNow()
    {
        char buf[4096];
        for (;;) {
            pollfd c{connFd, POLLIN, 0};
            if (poll(&c, 1, 0) != 1)
                return false;
            ssize_t n = read(connFd, buf, sizeof buf);
            if (n <= 0)
                return true;
        }
    }
};

TEST(CmTearDown, ASenderStillAwaitingItsAnswerIsEndedBeforeTheDaemonObjectGoes)
{
    cm* d = new cm();
    SilentPeer peer;
    ASSERT_GE(peer.listenFd, 0) << std::strerror(errno);

    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine("teardown.schedd"));
    ASSERT_NE(m, nullptr);
    m->scheddQueue = new MachineQueue("teardown.schedd", peer.path.c_str());
    ASSERT_EQ(m->enqueueToSchedd(new SendAllJobsCommand(CMD_SendAllJobs)), 1);
    // The order went out; its sender now waits for the job list.
    ASSERT_TRUE(peer.takeOrder(10000));
    // Two machines alike share a group the daemon lists.
    cmMachine* g1 = new cmMachine("teardown.g1");
    cmMachine* g2 = new cmMachine("teardown.g2");
    {
        Hard h;
        for (cmMachine* x : {g1, g2}) {
            x->get_ref("test");
            // A machine groups once its daemon has given it a run policy.
            KwRunpolicy* p = new KwRunpolicy();
            p->get_ref(nullptr);
            x->receivedRunpolicy = p;
            x->setCurrentRunpolicy(p);
            h.groupMachine(x);
        }
    }
    ASSERT_NE(g1->getMachineGroup(), nullptr);
    ASSERT_EQ(g1->getMachineGroup(), g2->getMachineGroup());
    const int refs = g1->display_ref();

    delete d;
    // The group let its members go and was freed with the table.
    for (cmMachine* x : {g1, g2}) {
        EXPECT_EQ(x->getMachineGroup(), nullptr);
        EXPECT_EQ(x->display_ref(), refs - 1);
        x->rel_ref("test");
    }
    EXPECT_EQ(QueueHost::active, nullptr);
    // The tear-down cut the exchange off and joined the sender before it
    // returned: the connection is closed and nothing is left queued.
    EXPECT_TRUE(peer.closedByNow());
    EXPECT_EQ(m->scheddQueue->queuedCount(), 0);

    // A queue made after the tear-down starts shut down: the order is
    // refused and released at once.
    MachineQueue* later = m->startdQueueFor();
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->enQueue(new SendAllJobsCommand(CMD_SendAllJobs), m), 0);
    EXPECT_EQ(later->queuedCount(), 0);
    m->rel_ref("test");
}

}  // namespace
