// MachineFailure (2) as a job queue daemon on loopback receives it: the
// step identifier as a string element, the machine names as an array of
// strings (empty when none are named), one integer answered whatever its
// value; a notice that cannot be delivered while the daemon is marked down
// is kept for the next pass instead of being lost.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "trans/machine_down_command.h"
#include "cm/monitor_machines.h"
#include "fake_daemon.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "records/machine/machine.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

struct Received {
    std::string step;
    int isArray = 0;
    std::vector<std::string> names;
};

class MachineDownWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared())
            GTEST_SKIP() << "no munged available";
        daemon_object();
        MachineQueue::setDefaultRetry(3, 20, 50);
        MachineQueue::setDefaultConnectTimeout(2000);
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        fake.reset(new FakeDaemon([this](int code, KwStream& s, int* keep) -> Element* {
            if (code != CMD_MachineFailure)
                return nullptr;
            Received r;
            Element* id = nullptr;
            Element* names = nullptr;
            if (Element::route_decode(s, id) && id != nullptr) {
                string text;
                r.step = id->to_string(text).chars();
                id->deallocate();
            }
            if (Element::route_decode(s, names) && names != nullptr) {
                if (ArrayElement* a = dynamic_cast<ArrayElement*>(names)) {
                    r.isArray = a->elementType() == KWT_STRING;
                    for (int i = 0; i < a->count(); i++) {
                        string text;
                        r.names.push_back(a->item(i)->to_string(text).chars());
                    }
                }
                names->deallocate();
            }
            s.skiprecord();
            {
                std::lock_guard<std::mutex> g(mtx);
                received.push_back(r);
            }
            if (silent > 0) {
                silent--;
                *keep = 0;   // closes the connection without an answer
                return nullptr;
            }
            int ack = answer;
            s.encode();
            xdr_int(s.xdr(), &ack);
            s.endofrecord(TRUE);
            return nullptr;
        }));
        ASSERT_TRUE(fake->start());
    }
    void TearDown() override
    {
        fake.reset();
        for (MachineDownNotices::Notice& n : daemon_object().machineDownNotices.takeAll())
            n.step->rel_ref("MachineDownNotices");
        log.reset();
        MachineQueue::setDefaultRetry(MachineQueue::DEFAULT_RETRY_LIMIT, MachineQueue::DEFAULT_BACKOFF_INITIAL_MS,
                                      MachineQueue::DEFAULT_BACKOFF_MAX_MS);
    }
    // Sends one notice for the step to the fake daemon on behalf of the
    // job queue daemon machine; the order's acknowledgement.
    int sendNotice(cmMachine* schedd, cmStep* s, const std::vector<std::string>& names)
    {
        Vector<string> v(0, 5);
        for (const std::string& n : names)
            v.insert(string(n.c_str()));
        MachineQueue q(MachineQueue::STREAM_QUEUE, schedd->name.chars(), "127.0.0.1", fake->port());
        MachineDownCommand* t = new MachineDownCommand(s, v);
        t->get_ref("test");
        q.enQueue(t, schedd);
        q.drain(10000);
        int ack = t->acknowledgement;
        t->rel_ref("test");
        return ack;
    }
    std::vector<Received> got()
    {
        std::lock_guard<std::mutex> g(mtx);
        return received;
    }

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<FakeDaemon> fake;
    std::mutex mtx;
    std::vector<Received> received;
    // Set by the case, read by the fake daemon's thread.
    std::atomic<int> answer{1};
    std::atomic<int> silent{0};   // requests left unanswered before answering again
};

cmMachine* schedd_machine(const char* name, bool up)
{
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
    m->stateFlags = up ? (m->stateFlags | cmMachine::SCHEDD_UP) : (m->stateFlags & ~cmMachine::SCHEDD_UP);
    m->state = up ? 0 : 7;
    return m;
}

TEST_F(MachineDownWire, StepAndNamesAsElementsAndAnyAnswerIsTaken)
{
    cmMachine* m = schedd_machine("wire.schedd", true);
    cmStep* s = new cmStep("wire.schedd.1.0");
    s->get_ref("test");

    // Whatever the daemon answers (-2: nothing needed a change) is logged
    // and ends the order: it is not sent again.
    answer = -2;
    EXPECT_EQ(sendNotice(m, s, {"m2", "m3"}), -2);
    std::vector<Received> r = got();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].step, "wire.schedd.1.0");
    EXPECT_TRUE(r[0].isArray);
    EXPECT_EQ(r[0].names, (std::vector<std::string>{"m2", "m3"}));
    EXPECT_EQ(log->count("Received ack=-2 from MachineDown for wire.schedd.1.0"), 1);

    // No names: still an array, empty.
    answer = 1;
    EXPECT_EQ(sendNotice(m, s, {}), 1);
    r = got();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[1].isArray);
    EXPECT_TRUE(r[1].names.empty());

    s->rel_ref("test");
    m->rel_ref("test");
}

TEST_F(MachineDownWire, UndeliveredNoticeIsKeptWhileTheDaemonIsDown)
{
    cmMachine* m = schedd_machine("wire.down", false);
    cmStep* s = new cmStep("wire.down.1.0");
    s->get_ref("test");
    silent = 1000;
    EXPECT_EQ(sendNotice(m, s, {"m3"}), -1);
    EXPECT_EQ(got().size(), 1u);
    EXPECT_EQ(log->count("The machine-down notice for step wire.down.1.0 could not be delivered"), 1);
    std::vector<MachineDownNotices::Notice> kept = daemon_object().machineDownNotices.takeAll();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].step, s);
    ASSERT_EQ(kept[0].names.size(), 1);
    EXPECT_STREQ(kept[0].names[0].chars(), "m3");
    kept[0].step->rel_ref("MachineDownNotices");

    // While the daemon is up an unanswered order is sent again.
    m->rel_ref("test");
    m = schedd_machine("wire.down", true);
    silent = 1;
    EXPECT_EQ(sendNotice(m, s, {"m3"}), 1);
    EXPECT_EQ(got().size(), 3u);
    EXPECT_EQ(daemon_object().machineDownNotices.size(), 0);
    s->rel_ref("test");
    m->rel_ref("test");
}

}  // namespace
