// Shared pieces of the job-record tests: a memory buffer, encoding and
// decoding a record under a route word, releasing a decoded element,
// writers of hand-made record items for the bad-input cases, and the
// sample jobs and steps the tests build on.
#ifndef VORAX_TESTS_COMMON_RECORDS_JOB_JOB_RECORDS_FIXTURE_H
#define VORAX_TESTS_COMMON_RECORDS_JOB_JOB_RECORDS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "foundation/objects/context.h"
#include "foundation/objects/job_specs.h"
#include "foundation/wire/kw_stream.h"
#include "log_capture.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/rset_req.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/switch_table.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/adapter_req.h"
#include "records/machine/cluster_info.h"

struct Buffer {
    datum d{nullptr, 0};
    ~Buffer() { free(d.dptr); }
    std::string bytes() const { return std::string(d.dptr ? d.dptr : "", d.dsize); }
};

// Encodes a record under a route word; the bytes written so far.
inline std::string encodeRecord(Context* c, unsigned int word, Buffer& b) {
    KwStream s(&b.d, XDR_ENCODE);
    s.setRouteFlag(word);
    Element* const e = c;
    EXPECT_EQ(1, s.route(e));
    return b.bytes();
}

// Decodes the next element of a buffer into an empty slot.
inline Element* decodeRecord(Buffer& b, unsigned int word) {
    KwStream s(&b.d, XDR_DECODE);
    s.setRouteFlag(word);
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return nullptr;
    return e;
}

// Decodes the next element of a buffer into the record held (decoded
// into, not replaced); 1 when read.
inline int decodeIntoRecord(Buffer& b, unsigned int word, Element* held) {
    KwStream s(&b.d, XDR_DECODE);
    s.setRouteFlag(word);
    Element* slot = held;
    return Element::route_decode(s, slot) && slot == held;
}

// Frees a decoded element: a record through its reference count.
inline void release(Element* e) {
    if (!e) return;
    if (e->type() == KWT_CONTEXT) {
        Context* c = static_cast<Context*>(e);
        c->get_ref(nullptr);
        c->rel_ref(nullptr);
    } else {
        e->deallocate();
    }
}

// One row of a round-trip table: a record maker and an optional check of
// the decoded copy.
struct RoundTripRow {
    const char* name;
    std::function<Context*()> make;
    std::function<void(Context*)> check;
};

// Each row's record encodes, decodes into a fresh record of its own kind
// and encodes to the same bytes again; the row's check then sees the copy.
inline void checkRoundTrips(const std::vector<RoundTripRow>& table, unsigned int word) {
    for (const RoundTripRow& row : table) {
        SCOPED_TRACE(row.name);
        Context* original = row.make();
        original->get_ref(nullptr);
        Buffer first;
        std::string a = encodeRecord(original, word, first);
        Element* decoded = decodeRecord(first, word);
        ASSERT_NE(nullptr, decoded);
        ASSERT_EQ(original->sub_type(), decoded->sub_type());
        Context* copy = static_cast<Context*>(decoded);
        copy->get_ref(nullptr);
        Buffer second;
        EXPECT_EQ(a, encodeRecord(copy, word, second));
        if (row.check) row.check(copy);
        copy->rel_ref(nullptr);
        original->rel_ref(nullptr);
    }
}

// One row of a bad-input table: what it shows and the writer of its bytes.
struct BadInputRow {
    const char* name;
    std::function<void(KwStream&)> write;
};

// Every row's bytes fail to decode (under the route word) into anything.
inline void expectDecodeFails(const std::vector<BadInputRow>& rows, unsigned int word) {
    for (const BadInputRow& c : rows) {
        SCOPED_TRACE(c.name);
        Buffer b;
        {
            KwStream s(&b.d, XDR_ENCODE);
            c.write(s);
        }
        EXPECT_EQ(nullptr, decodeRecord(b, word));
    }
}

inline void putInt(KwStream& s, int v) { s.route(v); }
// A record's head: the context type and its sub-type.
inline void putRecordHead(KwStream& s, int subType) {
    putInt(s, KWT_CONTEXT);
    putInt(s, subType);
}
// One integer item: its attribute number, type and value.
inline void putIntItem(KwStream& s, int spec, int v) {
    putInt(s, spec);
    putInt(s, KWT_INTEGER);
    putInt(s, v);
}

// One string item: its attribute number, type and text.
inline void putStringItem(KwStream& s, int spec, const char* v) {
    putInt(s, spec);
    putInt(s, KWT_STRING);
    string t(v);
    s.route(t);
}

inline void putTexts(KwStream& s, std::vector<const char*> texts) {
    putInt(s, KWT_ARRAY);
    putInt(s, KWT_STRING);
    putInt(s, (int)texts.size());
    for (const char* t : texts) {
        string v(t);
        s.route(v);
    }
}
inline void putInts(KwStream& s, std::vector<int> v) {
    putInt(s, KWT_ARRAY);
    putInt(s, KWT_INTEGER);
    putInt(s, (int)v.size());
    for (int x : v) putInt(s, x);
}
inline void putStepHead(KwStream& s) {
    putRecordHead(s, KWT_STEP);
    putInt(s, KWS_STEP_ID);
    putInt(s, KWT_STRING);
    string id("h.1.0");
    s.route(id);
}
inline void putJobHead(KwStream& s) {
    putRecordHead(s, KWT_JOB);
    putInt(s, KWS_JOB_ID);
    putInt(s, KWT_STRING);
    string id("h.1");
    s.route(id);
}

// A step with its variables, one node, a master task with an instance.
inline Step* makeStep(const char* id) {
    Step* s = new Step();
    s->setId(id);
    s->name = "step0";
    s->number = 0;
    s->flags(Step::USER_HOLD | Step::ORDERED);
    s->dependency = "(step1 == 0)";
    s->addHostList("n1");
    s->addHostList("n2");
    s->setMessages("Not enough resources");
    StepVars* v = new StepVars();
    v->account = "acct7";
    v->jobClass = "batch";
    v->imageSize = 1LL << 40;
    v->wallClockLimit.make().hard = 3600;
    v->wallClockLimit.make().soft = 3000;
    v->qxShape.make().x = 2;
    v->qxUserList.insert(string("ann"));
    v->envRef.make().environment = new Vector<string>(0, 5);
    v->envRef->environment->insert(string("SECRET=1"));
    v->userStepData.make().dstgDependency = "stage_in";
    s->stepVars(v);
    Node* n = new Node();
    n->name = "node0";
    n->minInstances = 2;
    n->maxInstances = 4;
    Task* t = new Task();
    t->name = "t0";
    t->parallelType = Task::MASTER;
    t->numTasks = 1;
    t->addResourceReq("ConsumableMemory", 1LL << 33);
    TaskVars* tv = new TaskVars();
    tv->executable(string("/bin/true"));
    tv->execSize = 42;
    t->taskVars(tv);
    TaskInstance* ti = new TaskInstance();
    ti->taskId = 7;
    ti->machineName = "n1";
    ti->cpus.insert(3);
    t->addTaskInstance(ti);
    n->addTask(t);
    s->addNode(n);
    return s;
}

// A job of "sched.example" under that number and name, queued at the
// time, running /bin/true for ann (uid 1001) of staff (gid 50); no steps.
inline Job* makeAnnJob(int number, const char* name, int queued) {
    Job* j = new Job();
    j->scheddHost("sched.example");
    j->jobNumber = number;
    j->createId();
    j->name(name);
    j->queueTime = queued;
    j->executables.insert(string("/bin/true"));
    Credential* c = new Credential();
    c->uname = "ann";
    c->uid = 1001;
    c->gname = "staff";
    c->gid = 50;
    j->credential(*c);
    return j;
}

inline Job* makeJob() {
    Job* j = makeAnnJob(12, "myjob", 1000);
    j->addStep(makeStep("sched.example.12.0"));
    return j;
}


// A step with a resource-set request and a switch table, and a job with
// a multicluster record and environments.
inline KwSwitchTable* makeTable(unsigned long long network, int protocol) {
    KwSwitchTable* t = new KwSwitchTable();
    t->protocolCode = protocol;
    t->networkIds.insert(network);
    t->addEntry(17, 3, 0);
    t->addEntry(18, 4, 1);
    return t;
}

// An MCM affinity request of 2 CPUs and 4 threads per task, its three
// options, a switch adapter request and whole cores.
inline void setMcmRequest(RSetReq& r) {
    r.requestType = RSET_MCM_AFFINITY;
    r.cpuCount = 2;
    r.parallelThreads = 4;
    r.mcm.memoryAffinity = MCM_MEM_REQUIRED;
    r.mcm.adapterAffinity = MCM_ADAPTER_PREFERRED;
    r.mcm.taskAllocation = MCM_DISTRIBUTE;
    r.mcm.adpReq(new AdapterReq(string("sw0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 2, 1));
    r.pcore.unit = PCoreReq::UNIT_CORE;
    r.pcore.count = 2;
    r.pcore.cpusPerCore = 2;
}

inline Step* makeRunTimeStep(const char* id) {
    Step* s = new Step();
    s->setId(id);
    StepVars* v = new StepVars();
    v->envRef.make().environment = new Vector<string>(0, 5);
    v->envRef->environment->insert(string("A=1"));
    s->stepVars(v);
    setMcmRequest(s->rsetReq());
    s->addSwitchTable(makeTable(0x1122334455667788ULL, KwSwitchTable::MPI));
    s->pmdHostName = "pmd.example";
    s->masterVirtualIp = "10.9.0.1";
    s->preemptionHistory = "1#2#3\n4#5#6";
    s->taskGeometryCount = 2;
    return s;
}

inline Job* makeClusterJob() {
    Job* j = new Job();
    j->scheddHost("sched.example");
    j->jobNumber = 4;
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
    j->Environment(0, &env);
    j->Environment(2, &env);   // index 1 holds none
    j->addStep(makeRunTimeStep("sched.example.4.0"));
    return j;
}


using Capture = LogCapture;

#endif
