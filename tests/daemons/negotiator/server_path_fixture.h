// An in-process negotiator for the scheduler's tests: the daemon object,
// machines whose execution daemon offers classes, and a fixture that puts
// machines on the server path and takes them off again, with the log in a
// temporary file.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_CM_SERVER_PATH_FIXTURE_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_CM_SERVER_PATH_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/kw_runclass.h"

inline cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The machine's execution daemon offers each class with the starters.
inline void offer_classes(cmMachine* m, const std::vector<const char*>& classes, int starters)
{
    KwRunpolicy* p = new KwRunpolicy();
    for (const char* cls : classes) {
        KwRunclass* c = new KwRunclass();
        c->name = cls;
        c->maxStarters = starters;
        p->append_runclass(c);
    }
    p->get_ref(nullptr);
    m->receivedRunpolicy = p;
    m->setCurrentRunpolicy(p);
    m->set_initiators();
}

// A machine (referenced for the caller) whose execution daemon offers each
// class with the starters.
inline cmMachine* machine_with_classes(const char* name, const std::vector<const char*>& classes, int starters)
{
    cmMachine* m = new cmMachine(name);
    m->get_ref("test");
    offer_classes(m, classes, starters);
    return m;
}

// Adds a node of `instances` instances of one task of `tasks` tasks.
inline Node* add_node(cmStep* s, int tasks, int instances = 1)
{
    Node* n = new Node();
    n->minInstances = n->maxInstances = instances;
    Task* t = new Task();
    t->numTasks = tasks;
    n->addTask(t);
    s->addNode(n);
    return n;
}

class ServerPathFixture : public ::testing::Test {
protected:
    explicit ServerPathFixture(const char* logPrefix) : prefix(logPrefix) {}
    void SetUp() override
    {
        daemon_object();
        log.reset(new TempLogFile(prefix, D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        for (cmMachine* m : onPath) {
            d.serverpath.dequeue(m);
            m->rel_ref("test");
        }
        log.reset();
    }
    // Puts the machine on the server path (released at the end).
    cmMachine* onServerPath(cmMachine* m)
    {
        m->stateFlags |= cmMachine::ON_SERVERPATH | cmMachine::STARTD_UP;
        EXPECT_TRUE(daemon_object().serverpath.enqueue(m, m));
        onPath.push_back(m);
        return m;
    }

    const char* prefix;
    std::vector<cmMachine*> onPath;
    std::unique_ptr<TempLogFile> log;
};

#endif
