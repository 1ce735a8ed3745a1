// The bytes a job and its steps travel and are stored as, pinned: a few
// representative jobs (a plain one-task step, one with many limits, a
// resource-set request, an environment, data staging, a parallel shape,
// the usage of an ended step) encoded under the route word of every road
// a step takes, from the submitting command to the history file, and the
// step alone as the negotiator hands a start to the job queue daemon.
// Each encoding must equal the bytes kept in job_wire_bytes.txt beside
// this file, and decoding those bytes and encoding the copy again must
// give them back: a change to how the records are held in memory must
// leave both the wire and the files as they were.
//
// The kept bytes were written by this test: with VORAX_WIRE_BYTES_OUT set
// to a path it writes its encodings there instead of comparing (one line
// per case and route: name, route word, byte count, hex).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "job_records_fixture.h"
#include "records/job/status.h"

namespace {

// The roads of a job and their route words.
struct Road {
    const char* name;
    unsigned int word;
};
const Road kRoads[] = {
    {"submit", 0x12000022u},          // the submitting command to the job queue daemon (JobArrived)
    {"to_negotiator", 0x23000007u},   // the job queue daemon to the negotiator (JobNew)
    {"job_queue_file", 0x26000000u},  // the job queue daemon's store
    {"history", 0x27000000u},         // the history file
    {"query_schedd", 0x2100001fu},    // a job query answered by the job queue daemon
    {"query_negotiator", 0x3100001fu},// a job query answered by the negotiator
    {"job_map", 0x3a000069u},         // the negotiator's job map of a start
    {"to_starter", 0x45000058u},      // the execution daemon to its starter
    {"job_file", 0x54000058u},        // the starter's job file and its job back to the daemon
    {"starter_to_schedd", 0x25000058u},
};
// The step of a start, as the negotiator sends it to the job queue daemon.
const Road kStartStep = {"start_step", 0x32000003u};

Job* plainJob(int number, const char* name)
{
    Job* j = makeAnnJob(number, name, 1700000000);
    Step* s = new Step();
    string id(j->id());
    id += ".0";
    s->setId(id);
    s->name = "0";
    s->number = 0;
    s->queue_date = 1700000000;
    StepVars* v = new StepVars();
    v->account = "acct7";
    v->jobClass = "batch";
    v->initialDir = "/home/ann";
    v->outputFile = "/home/ann/out";
    v->errorFile = "/home/ann/err";
    v->shell = "/bin/sh";
    v->group = "staff";
    v->wallClockLimit.make().hard = 3600;
    v->wallClockLimit.make().soft = 3000;
    v->initialWallClockLimit.make().hard = 3600;
    v->initialWallClockLimit.make().soft = 3000;
    s->stepVars(v);
    Node* n = new Node();
    n->minInstances = n->maxInstances = 1;
    Task* t = new Task();
    t->numTasks = 1;
    TaskVars* tv = new TaskVars();
    tv->executable(string("/bin/true"));
    t->taskVars(tv);
    n->addTask(t);
    s->addNode(n);
    j->addStep(s);
    return j;
}

Step* firstStep(Job* j)
{
    UiLink<JobStep>* cur = nullptr;
    return j->getFirstJobStep(cur);
}

Job* limitsJob()
{
    Job* j = plainJob(22, "limits");
    StepVars* v = firstStep(j)->stepVars();
    long long k = 1;
    for (KwLimit* l : std::vector<KwLimit*>{&v->cpuLimit.make(), &v->dataLimit.make(), &v->coreLimit.make(),
                                            &v->fileLimit.make(), &v->stackLimit.make(), &v->rssLimit.make(),
                                            &v->asLimit.make(), &v->nprocLimit.make(), &v->memlockLimit.make(),
                                            &v->locksLimit.make(), &v->nofileLimit.make(), &v->stepCpuLimit.make(),
                                            &v->ckptTimeLimit.make(), &v->cpuLimit2.make(), &v->fileLimit2.make()}) {
        l->hard = 1000 * k;
        l->soft = 900 * k;
        k++;
    }
    v->coreLimit2.make().hard = 0;   // a limit of 0 is a limit
    v->dataLimit.make().soft = -1;   // the hard side alone
    v->wallClockLimit2.make().hard = 7200;
    v->cpuLimit.make().value1 = 5;
    v->nofileLimit.make().value2 = 9;
    return j;
}

Job* rsetJob()
{
    Job* j = plainJob(23, "rset");
    setMcmRequest(firstStep(j)->rsetReq());
    return j;
}

Job* userRsetJob()
{
    Job* j = plainJob(24, "rset_named");
    RSetReq& r = firstStep(j)->rsetReq();
    r.requestType = RSET_USER_DEFINED;
    r.rsetName = "myset";
    return j;
}

Job* envJob()
{
    Job* j = plainJob(25, "env");
    StepVars* v = firstStep(j)->stepVars();
    v->envRef.make().index = 0;
    v->envRef.make().environment = new Vector<string>(0, 5);
    v->envRef->environment->insert(string("HOME=/home/ann"));
    v->envRef->environment->insert(string("PATH=/bin:/usr/bin"));
    Vector<string> env(0, 5);
    env.insert(string("HOME=/home/ann"));
    env.insert(string("PATH=/bin:/usr/bin"));
    j->Environment(0, &env);
    return j;
}

Job* dstgJob()
{
    Job* j = plainJob(26, "dstg");
    Step* s = firstStep(j);
    StepVars* v = s->stepVars();
    v->flags |= StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND;
    v->userStepData.make().value = 3;
    v->userStepData.make().dstgDependency = "stage_in";
    s->dependency = "(stage_in == 0)";
    return j;
}

Job* parallelJob()
{
    Job* j = plainJob(27, "parallel");
    Step* s = firstStep(j);
    s->mode = Step::PARALLEL;
    s->taskGeometry = "{(0,1) (2,3)}";
    s->taskGeometryCount = 2;
    s->addHostList("n1");
    s->addHostList("n2");
    StepVars* v = s->stepVars();
    v->blocking = 2;
    v->blockingFactor = 4;
    v->qxSize = 8;
    v->qxShape.make().x = 2;
    v->qxShape.make().y = 2;
    v->qxShape.make().z = 2;
    v->qxConnection = StepVars::TORUS;
    v->qxPartitionName = "part1";
    v->qxRequirements = "(Memory >= 512)";
    v->qxUserList.insert(string("ann"));
    v->qxUserList.insert(string("bob"));
    Node* n = s->firstNode();
    n->minInstances = 2;
    n->maxInstances = 4;
    n->requirements = "(Arch == \"x86_64\")";
    n->addResourceReq("ConsumableCpus", 2);
    Task* master = new Task();
    master->name = "master";
    master->parallelType = Task::MASTER;
    master->numTasks = 1;
    n->addTask(master);
    Task* t = new Task();
    t->name = "workers";
    t->parallelType = Task::PARALLEL;
    t->numTasks = 4;
    t->addResourceReq("ConsumableMemory", 1LL << 30);
    for (int i = 0; i < 2; i++) {
        TaskInstance* ti = new TaskInstance();
        ti->taskId = i;
        ti->machineName = i == 0 ? "n1" : "n2";
        ti->cpus.insert(i);
        t->addTaskInstance(ti);
    }
    n->addTask(t);
    return j;
}

Job* usageJob()
{
    Job* j = plainJob(28, "usage");
    Step* s = firstStep(j);
    s->completionCode = 256;
    s->completionDate = 1700003600;
    s->startTime = 1700000100;
    s->dispatchTime = 1700000090;
    s->dispatchCount = 1;
    s->starterUsageTotal.make().utime_sec = 1;
    s->starterUsageTotal.make().stime_usec = 2000;
    s->stepUsageTotal.make().utime_sec = 30;
    s->stepUsageTotal.make().stime_sec = 4;
    s->stepUsageTotal.make().counters[0] = 123456;
    MachineUsage* u = s->addMachineUsage(string("n1"));
    DispatchUsage* d = new DispatchUsage();
    d->stepUsage.utime_sec = 30;
    d->update_event(1, "started", 1700000100);
    u->addDispatchUsage(d);
    return j;
}

struct Case {
    const char* name;
    Job* (*make)();
};
const Case kCases[] = {
    {"plain", [] { return plainJob(21, "plain"); }},
    {"limits", limitsJob},
    {"rset", rsetJob},
    {"rset_named", userRsetJob},
    {"env", envJob},
    {"dstg", dstgJob},
    {"parallel", parallelJob},
    {"usage", usageJob},
};

std::string hex(const std::string& bytes)
{
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

std::string encodeUnder(Context* c, unsigned int word)
{
    Buffer b;
    return encodeRecord(c, word, b);
}

// The record the bytes decode to under the word (referenced), null when
// they do not decode.
Context* decodeUnder(const std::string& bytes, unsigned int word)
{
    Buffer b;
    b.d.dptr = static_cast<char*>(malloc(bytes.size()));
    b.d.dsize = static_cast<int>(bytes.size());
    memcpy(b.d.dptr, bytes.data(), bytes.size());
    Element* e = decodeRecord(b, word);
    if (e == nullptr) return nullptr;
    if (e->type() != KWT_CONTEXT) {
        release(e);
        return nullptr;
    }
    Context* c = static_cast<Context*>(e);
    c->get_ref(nullptr);
    return c;
}

// Every encoding of the cases, keyed "<case> <road>".
std::map<std::string, std::pair<unsigned int, std::string>> encodings()
{
    std::map<std::string, std::pair<unsigned int, std::string>> out;
    for (const Case& c : kCases) {
        Job* j = c.make();
        j->get_ref(nullptr);
        for (const Road& r : kRoads)
            out[std::string(c.name) + " " + r.name] = {r.word, encodeUnder(j, r.word)};
        out[std::string(c.name) + " " + kStartStep.name] = {kStartStep.word, encodeUnder(firstStep(j), kStartStep.word)};
        j->rel_ref(nullptr);
    }
    return out;
}

// The kept bytes: "<case> <road>" to (route word, hex).
std::map<std::string, std::pair<unsigned int, std::string>> keptBytes()
{
    std::map<std::string, std::pair<unsigned int, std::string>> out;
    std::ifstream in(std::string(VORAX_TEST_SRC_DIR) + "/common/records/job/job_wire_bytes.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name, road, word, hexBytes;
        size_t count = 0;
        words >> name >> road >> word >> count >> hexBytes;
        EXPECT_EQ(count * 2, hexBytes.size()) << line.substr(0, 40);
        out[name + " " + road] = {static_cast<unsigned int>(std::stoul(word, nullptr, 16)), hexBytes};
    }
    return out;
}

TEST(JobWireBytes, EveryRoadEncodesTheKeptBytesAndDecodesBackToThem)
{
    auto now = encodings();
    if (const char* path = std::getenv("VORAX_WIRE_BYTES_OUT")) {
        std::ofstream out(path);
        out << "# <case> <road> <route word> <byte count> <bytes in hex>; written by test_job_wire_bytes\n";
        for (auto& e : now) {
            char word[16];
            std::snprintf(word, sizeof word, "%08x", e.second.first);
            out << e.first << " " << word << " " << e.second.second.size() << " " << hex(e.second.second) << "\n";
        }
        GTEST_SKIP() << "encodings written to " << path;
    }
    auto kept = keptBytes();
    ASSERT_EQ(kept.size(), now.size());
    for (auto& e : now) {
        SCOPED_TRACE(e.first);
        auto k = kept.find(e.first);
        ASSERT_NE(k, kept.end());
        EXPECT_EQ(k->second.first, e.second.first);
        EXPECT_EQ(k->second.second, hex(e.second.second));
        // The kept bytes read back and written again under the same word.
        Context* copy = decodeUnder(e.second.second, e.second.first);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(k->second.second, hex(encodeUnder(copy, e.second.first)));
        copy->rel_ref(nullptr);
    }
}

}  // namespace
