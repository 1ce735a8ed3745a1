// The dump of a submitted job.
#include "job_dump.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "foundation/log/kw_printer.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"

namespace {

// The dump is written with the C library's stream, not the C++ one: a
// program that holds a C++ standard stream sets up those streams and their
// locale at every start, and this one runs for a few milliseconds each
// time a job is submitted. Each line is flushed as it ends.
void end_line()
{
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A labelled line's head: the label padded to 26, a colon.
void label(const char* l) { std::printf("%-26s:", l); }

void addr(const char* l, const void* p)
{
    label(l);
    if (p) std::printf("%p", p);
    else std::fputc('0', stdout);
    end_line();
}
void num(const char* l, long long v)
{
    label(l);
    std::printf("%lld", v);
    end_line();
}
void unum(const char* l, unsigned long long v)
{
    label(l);
    std::printf("%llu", v);
    end_line();
}
void text(const char* l, const char* t)
{
    label(l);
    std::fputs(t ? t : "", stdout);
    end_line();
}
void text(const char* l, const string& t) { text(l, t.chars()); }
void flag(const char* l, bool b) { text(l, b ? "TRUE " : "FALSE"); }
void when(const char* l, long v)
{
    time_t t = static_cast<time_t>(v);
    char buf[64];
    label(l);
    std::fputs(ctime_r(&t, buf) ? buf : "\n", stdout);
    std::fflush(stdout);
}
void banner(const char* b)
{
    std::fputs(b, stdout);
    end_line();
}

// A block: its banner before and after what it holds.
struct Block {
    const char* text;
    explicit Block(const char* b) : text(b) { banner(text); }
    ~Block() { banner(text); }
};

const char* name_of(int v, std::initializer_list<const char*> names, const char* other = "")
{
    int i = 0;
    for (const char* n : names)
        if (i++ == v) return n;
    return other;
}

void limit(const char* l, const KwLimit& k)
{
    std::printf("%s%lld  H = %lld", l, k.soft, k.hard);
    end_line();
}

}  // namespace

int print_job(Job* j)
{
    if (Printer* p = Printer::getDefPrinter()) p->catalog("vorax.cat", "kwparse", 0);
    Block block("---------- print_job        ----------");
    addr("Job::", j);
    if (!j) return 0;
    num("Job::number", j->number());
    text("Job::name()", j->name());
    text("Job::scheddHost", j->scheddHost());
    text("Job::submitHost", j->submitHost());
    when("Job::queued", j->queued());
    when("Job::completed", j->completed());
    flag("Job::isBatch", j->isBatch());
    flag("Job::isInteractive", j->isInteractive());
    print_credential(j->credential());
    print_environment(j);
    print_steplist(&j->stepList);
    num("Job::stepCount", j->stepCount());
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur)) print_step(s);
    return 0;
}

int print_credential(Credential* c)
{
    Block block("---------- print_credential ----------");
    addr("Credential::", c);
    if (!c) return 0;
    text("Credential::uname", c->uname);
    unum("Credential::uid", c->uid);
    text("Credential::gname", c->gname);
    unum("Credential::gid", c->gid);
    addr("Credential::afsToken", nullptr);
    addr("Credential::dce_env", nullptr);
    return 0;
}

int print_environment(Job* j)
{
    Block block("---------- print_environment ---------");
    for (int i = 0; j && i < j->stepCount(); i++)
        addr("Job::Environment", i < j->environmentCount() ? j->Environment(i) : nullptr);
    return 0;
}

int print_steplist(StepList* l)
{
    Block block("---------- print_steplist   ----------");
    addr("StepList::", l);
    if (!l) return 0;
    num("StepList::stepCount", l->stepCount());
    flag("StepList::isIndependent(T)", l->isIndependent());
    flag("StepList::isSequential(F)", l->isSequential());
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* s = l->steps.next(cur); s; s = l->steps.next(cur)) addr("StepList::jobstep", s);
    return 0;
}

int print_step(Step* s)
{
    Block block("---------- print_step       ----------");
    addr("Step::", s);
    if (!s) return 0;
    text("Step::name", s->name);
    num("Step::number", s->number);
    text("Step::mode", name_of(s->mode, {"SERIAL", "PARALLEL", "PVM", "NQS", "HEXASPANONE"}));
    flag("Step::isSerial", s->mode == 0);
    flag("Step::isParallel", s->mode == 1);
    flag("Step::isHexaspanOne", s->mode == 4);
    flag("Step::isPVM", s->mode == 2);
    flag("Step::isNQS", s->mode == 3);
    text("Step::dependency", s->dependency);
    num("Step::prio - JCL", s->prio);
    num("Step::userSysprio", s->userSysprio);
    num("Step::groupSysprio", s->groupSysprio);
    num("Step::classSysprio", s->classSysprio);
    num("Step::sysprio", s->sysprio);
    text("Step::tracker", s->tracker);
    text("Step::trackerArgs", s->trackerArgs);
    text("Step::umask", s->umask);
    text("Step::sharing", name_of(s->nodeUsage, {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"}));
    flag("Step::isShared", s->nodeUsage == 0);
    flag("Step::isSharedStep", s->nodeUsage == 1);
    flag("Step::isNotSharedStep", s->nodeUsage == 2);
    flag("Step::isNotShared", s->nodeUsage == 3);
    flag("Step::isSliceNotShared", s->nodeUsage == 4);
    end_line();
    const std::pair<unsigned int, const char*> bits[] = {{0x8, "Step::flags()             :SYSTEM_HOLD"},
                                                         {0x10, "Step::flags()             :USER_HOLD"},
                                                         {0x1000, "Step::flags()             :BULKXFER"},
                                                         {0x10000, "Step::flags()             :IMMEDIATE"},
                                                         {0x20000, "Step::flags()             :NO_ALLOCATE"}};
    for (const auto& b : bits)
        if (s->stepFlags & b.first) banner(b.second);
    end_line();
    UiLink<AdapterReq>* ac = nullptr;
    for (AdapterReq* a = s->adapterReqs.next(ac); a; a = s->adapterReqs.next(ac)) print_adapter_requirements(a);
    print_stepvars(s->stepVars());
    num("Step::nodeCount", s->nodeCount());
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) print_node(n);
    return 0;
}

int print_adapter_requirements(AdapterReq* a)
{
    Block block("---------- print_adapter    ----------");
    addr("AdapterReq::", a);
    if (!a) return 0;
    text("AdapterReq::name", a->name);
    text("AdapterReq::comm", a->comm);
    text("AdapterReq::sharing", name_of(a->sharing, {"SHARED", "STEP_SHARED", "NOT_SHARED"}));
    flag("AdapterReq::isSHARED", a->sharing == 0);
    flag("AdapterReq::isSTEP_SHARED", a->sharing == 1);
    flag("AdapterReq::isNOT_SHARED", a->sharing == 2);
    text("AdapterReq::subsystem", name_of(a->subsystem, {"IP", "US"}));
    flag("AdapterReq::isIP", a->subsystem == 0);
    text("AdapterReq::isUS", a->subsystem == 1 ? "TRUE" : "FALSE");
    text("AdapterReq::comm_level", name_of(a->comm_level, {"LOW", "AVERAGE", "HIGH"}));
    num("AdapterReq::instances", a->instances);
    return 0;
}

int print_stepvars(StepVars* v)
{
    Block block("---------- print_stepvars   ----------");
    addr("StepVars::", v);
    if (!v) return 0;
    num("StepVars::disk", v->disk);
    num("StepVars::imageSize", v->imageSize);
    num("StepVars::userPriority", v->userPriority);
    text("StepVars::account", v->account);
    text("StepVars::comment", v->comment);
    text("StepVars::group", v->group);
    text("StepVars::jobClass", v->jobClass);
    text("StepVars::shell", v->shell);
    text("StepVars::initialDir", v->initialDir);
    text("StepVars::inputFile", v->inputFile);
    text("StepVars::outputFile", v->outputFile);
    text("StepVars::errorFile", v->errorFile);
    when("Stepvars::startdate", v->startdate);
    text("StepVars::checkpoint", name_of(v->checkpoint, {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO",
                                                         "CHECKPOINT_YES", "CHECKPOINT_REF", "CHECKPOINT_INTERVAL"}));
    text("StepVars::ckptDir", v->ckptDir);
    text("StepVars::ckptExecuteDir", v->ckptExecuteDir);
    text("StepVars::ckptExecDirSrc",
         v->ckptExecDirSrc == 1 ? "FROM_CONFIG" : v->ckptExecDirSrc == 2 ? "FROM_JOB" : "NOT_SET");
    text("StepVars::ckptFile", v->ckptFile);
    flag("StepVars::restart_from_ckpt", v->flags & 0x2);
    flag("StepVars::restart_on_same_nodes", v->flags & 0x4);
    text("StepVars::hold", name_of(v->hold, {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"}));
    text("StepVars::notification", name_of(v->notification, {"NOTIFY_ALWAYS", "NOTIFY_ERROR", "NOTIFY_START",
                                                             "NOTIFY_NEVER", "NOTIFY_COMPLETE", "NOTIFY_REF"}));
    text("StepVars::notifyUser", v->notifyUser);
    flag("StepVars::restart", v->flags & 0x1);
    text("StepVars::cluster_option", v->cluster_option);
    limit("StepVars::ckptTimeLimit   : S = ", v->ckptTimeLimit);
    limit("StepVars::coreLimit       : S = ", v->coreLimit);
    limit("StepVars::cpuLimit        : S = ", v->cpuLimit);
    limit("StepVars::dataLimit       : S = ", v->dataLimit);
    limit("StepVars::asLimit         : S = ", v->asLimit);
    limit("StepVars::nprocLimit      : S = ", v->nprocLimit);
    limit("StepVars::memlockLimit    : S = ", v->memlockLimit);
    limit("StepVars::locksLimit      : S = ", v->locksLimit);
    limit("StepVars::nofileLimit     : S = ", v->nofileLimit);
    limit("StepVars::fileLimit       : S = ", v->fileLimit);
    limit("StepVars::rssLimit        : S = ", v->rssLimit);
    limit("StepVars::stackLimit      : S = ", v->stackLimit);
    limit("StepVars::stepCpuLimit    : S = ", v->stepCpuLimit);
    limit("StepVars::wallClockLimit  : S = ", v->wallClockLimit);
    text("StepVars::machine_order", v->machine_order ? "CPUS " : "MACHPRIO");
    text("StepVars::blocking", v->blocking == 0   ? std::string("UNSPECIFIED").c_str()
                               : v->blocking == 1 ? "UNLIMITED"
                                                  : std::to_string(v->blockingFactor).c_str());
    text("StepVars::qxRequirements", v->qxRequirements);
    banner("---------- print_envref     ----------");
    addr("StepVars::EnvRef", &v->envRef.get());
    addr("EnvRef::Vector<string>", v->envRef->environment);
    if (Vector<string>* e = v->envRef->environment)
        for (int i = 0; i < e->size(); i++) {
            std::printf("EnvRef::%s", (*e)[i].chars());
            end_line();
        }
    banner("---------- print_envref     ----------");
    return 0;
}

int print_node(Node* n)
{
    Block block("---------- print_node       ----------");
    addr("Node::", n);
    if (!n) return 0;
    text("Node::name", n->name);
    num("Node::minInstances", n->minInstances);
    num("Node::maxInstances", n->maxInstances);
    text("Node::preferences", n->preferences);
    text("Node::requirements", n->requirements);
    num("Node::taskCount", n->tasks.count);
    UiLink<Task>* tc = nullptr;
    for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) print_task(t);
    return 0;
}

int print_task(Task* t)
{
    Block block("---------- print_task       ----------");
    addr("Task::", t);
    if (!t) return 0;
    flag("Task::isMaster", t->parallelType == 1);
    text("Task::parallelType", name_of(t->parallelType, {"UNSPECIFIED", "MASTER", "PARALLEL"}));
    num("Task::numTasks", t->numTasks);
    print_taskvars(t->taskVars());
    return 0;
}

int print_taskvars(TaskVars* v)
{
    Block block("---------- print_taskvars   ----------");
    addr("TaskVars::", v);
    if (!v) return 0;
    text("TaskVars::executable", v->exec);
    text("TaskVars::execArgs", v->execArgs);
    text("TaskVars::execBase", v->execBase);
    text("TaskVars::execPath", v->execPath);
    text("TaskVars::taskExec..", v->taskExec);
    text("TaskVars::taskExecArgs", v->taskExecArgs);
    text("TaskVars::taskExecBase", v->taskExecBase);
    text("TaskVars::taskExecPath", v->taskExecPath);
    num("TaskVars::execSize", v->execSize);
    return 0;
}
