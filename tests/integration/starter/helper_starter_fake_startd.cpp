// A stand-in execution daemon for the starter's tests: it listens on
// "<comm>/Vorax_startd_stream", serves 129, 88, 63, 117 and 92 as the
// daemon does, writes one line per event to an events file, and can spawn the
// starter with the daemon's own command line.
//
//   helper_starter_fake_startd --comm DIR --events FILE --ready FILE
//                      [--spawn PROGRAM] [--step ID] [--recover] [--coredir DIR]
//                      [--user NAME --uid N --gid N --initdir DIR --exec NAME
//                       --args TEXT --notify start --jobtype N --shell PATH
//                       --mpich]
//                      [--prestart ID] [--steps N] [--nonodes]
//
// With --prestart the starter is spawned idle; when it announces itself
// (129) it gets the job of step ID with 128 on its command socket.
//
// With --spawn it starts PROGRAM with the starter's command line (argv[0]
// "Vorax_starter") after its listener is up and writes "spawned pid=N"; it
// then stays the starter's parent until it gets SIGTERM. 88 is answered
// with the job the options describe (a serial step of one task instance
// whose job queue daemon is "localhost"; with --steps N the job holds
// steps 0 .. N-1, the asked one among them), or NOT_FOUND without --user.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "../../support/stand_in_daemon.h"
#include "starter_fake_job.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"

namespace {

void handOver(int pid);

class AvailableIn : public InboundTransAction {
public:
    AvailableIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        int pid = -1;
        status = xdr_int(stream->xdr(), &pid) && stream->skiprecord();
        StandInDaemon::event("129 pid=%d", pid);
        if (status)
            handOver(pid);
    }
};

// The job of the step, when the options describe one.
struct JobSpec {
    std::string user, initdir, exec = "task.sh", args, schedd = "localhost", notification, shell;
    unsigned int uid = 0, gid = 0;
    int jobType = 0;
    int mpich = 0;
    int noNodes = 0;   // the step comes without its nodes
} g_job;

int g_steps = 1;

Step* buildStep(const string& stepId, int number);

Job* buildJob(const string& stepId)
{
    std::string id = stepId.chars();
    size_t dot = id.rfind('.');
    Job* job = newFakeJob(id.substr(0, dot), g_job.user, g_job.uid, g_job.gid, Credential::NEEDS_CREDENTIALS_1);
    job->scheddHost(string(g_job.schedd.c_str()));
    // With --steps N the job holds steps 0 .. N-1 of the job (the asked
    // step among them, in number order), each built alike.
    int asked = atoi(id.substr(dot + 1).c_str());
    int count = g_steps > asked ? g_steps : asked + 1;
    for (int i = g_steps > 1 ? 0 : asked; i < count; i++) {
        string sid((id.substr(0, dot + 1) + std::to_string(i)).c_str());
        job->addStep(buildStep(sid, i));
    }
    return job;
}

Step* buildStep(const string& stepId, int number)
{
    StepVars* sv = StepVars::make();
    sv->checkpoint = StepVars::CHECKPOINT_NO;
    sv->notification = g_job.notification == "start" ? StepVars::NOTIFY_START : StepVars::NOTIFY_NEVER;
    sv->initialDir = g_job.initdir.c_str();
    sv->inputFile = "/dev/null";
    sv->outputFile = "task.out";
    sv->errorFile = "task.err";
    sv->shell = g_job.shell.c_str();
    if (g_job.mpich)
        sv->flags |= StepVars::MPICH;
    Step* s;
    if (g_job.noNodes) {
        s = Step::createNew();
        s->setId(stepId);
        s->number = number;
        s->mode = g_job.jobType;
        s->stepVars(sv);
    } else {
        TaskVars* tv = TaskVars::make();
        tv->exec = g_job.exec.c_str();
        tv->execArgs = g_job.args.c_str();
        s = newOneTaskStep(stepId, number, g_job.jobType, sv, tv);
    }
    s->name = ("step" + std::to_string(number)).c_str();
    s->umask = "rwxrWxrWx";
    // The stand-in job queue daemon names a user environment prolog.
    s->flags(s->flags() | Step::USER_ENV_PROLOG);
    return s;
}

class SendJobStepIn : public InboundTransAction {
public:
    SendJobStepIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        status = stream->route(id) && stream->skiprecord();
        StandInDaemon::event("88 step=%s", id.chars());
        if (!status)
            return;
        stream->encode();
        int answer = g_job.user.empty() ? StarterProtocol::NOT_FOUND : StarterProtocol::FOUND;
        status = xdr_int(stream->xdr(), &answer) && stream->endofrecord(TRUE);
        if (!status || answer == StarterProtocol::NOT_FOUND)
            return;
        Job* job = buildJob(id);
        stream->setRouteFlag(StarterProtocol::JOB_TO_STARTER);
        status = job->route(*stream) && stream->endofrecord(TRUE);
        job->rel_ref(nullptr);
        if (status)
            status = readJobAck(*stream);
    }
};

class StatusIn : public InboundTransAction {
public:
    StatusIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        datum d = {nullptr, 0};
        status = stream->route(id) && stream->route(&d) && stream->skiprecord();
        int state = -1, exitStatus = -1;
        if (status && d.dsize > 0) {
            KwStream mem(&d, XDR_DECODE);
            Status st;
            if (st.route(mem)) {
                state = st.state();
                exitStatus = st.exitStatus();
            }
        }
        StandInDaemon::event("63 step=%s route=0x%08x state=%d exit=%d", id.chars(), routeFlag(), state, exitStatus);
        free(d.dptr);
        if (!status)
            return;
        stream->encode();
        int ack = StarterProtocol::ACK_STEP_FOUND;
        status = xdr_int(stream->xdr(), &ack) && stream->endofrecord(TRUE);
    }
};

class TasksEndedIn : public InboundTransAction {
public:
    TasksEndedIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        status = stream->route(id) && stream->skiprecord();
        StandInDaemon::event("117 step=%s", id.chars());
        if (!status)
            return;
        stream->encode();
        int ack = StarterProtocol::ACK_TASKS_ENDED;
        status = xdr_int(stream->xdr(), &ack) && stream->endofrecord(TRUE);
    }
};

class SwitchTableFailureIn : public InboundTransAction {
public:
    SwitchTableFailureIn(KwStream& s, Machine* m) : InboundTransAction(s, m), windows(0, 5) {}
    void do_command() override
    {
        string adapter;
        status = stream->route(adapter) && windows.route(*stream) && stream->skiprecord();
        std::string ids;
        for (int i = 0; i < windows.size(); i++)
            ids += (i ? "," : "") + std::to_string(windows[i]);
        StandInDaemon::event("92 adapter=%s windows=%s", adapter.chars(), ids.c_str());
        if (!status)
            return;
        stream->encode();
        int ack = 0;
        status = xdr_int(stream->xdr(), &ack) && stream->endofrecord(TRUE);
    }
    Vector<int> windows;
};

std::string g_comm, g_prestartStep;

// 128: the job for a prestarted starter, on its command socket.
class JobStepOut : public OutboundTransAction {
public:
    explicit JobStepOut(Job* j) : OutboundTransAction(CMD_JobStepCmd, KW_SOCK_STREAM), job(j)
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_STARTER;
    }
    void do_command() override
    {
        stream->setRouteFlag(StarterProtocol::JOB_TO_PRESTARTER);
        status = status && job->route(*stream) && stream->endofrecord(TRUE);
        if (!status)
            return;
        stream->decode();
        int ack = 0;
        status = xdr_int(stream->xdr(), &ack) && stream->skiprecord();
        StandInDaemon::event("128 ack=%d", ack);
    }
    Job* job;
};

void handOver(int pid)
{
    if (g_prestartStep.empty())
        return;
    std::thread([pid] {
        Job* job = buildJob(string(g_prestartStep.c_str()));
        MachineQueue q("starter", StarterProtocol::starterCommandPath(g_comm, pid).c_str());
        JobStepOut* t = new JobStepOut(job);
        t->get_ref(nullptr);
        q.enQueue(t, nullptr);
        q.drain(10000);
        t->rel_ref(nullptr);
        q.shutdown();
        job->rel_ref(nullptr);
    }).detach();
}

class FakeStartd : public StandInDaemon {
public:
    std::string comm, spawn, step, coreDir;
    int recover = 0;
    pid_t child = -1;

    const char* myName() override { return "fake_startd"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_AvailableStarterCmd, "AvailableStarterCmd", &CommandDriver<AvailableIn>::run);
        registerCommand(CMD_SendJobStep, "SendJobStep", &CommandDriver<SendJobStepIn>::run);
        registerCommand(CMD_JobStatus, "JobStatus", &CommandDriver<StatusIn>::run);
        registerCommand(CMD_UserTasksTerminatedTx, "UserTasksTerminatedTx", &CommandDriver<TasksEndedIn>::run);
        registerCommand(CMD_SwitchTableFailureCmd, "SwitchTableFailureCmd", &CommandDriver<SwitchTableFailureIn>::run);
        return 0;
    }
    int config() override
    {
        setHostName("localhost");
        setUnixPath(StarterProtocol::startdStreamPath(comm).c_str());
        return KwNetProcess::config();
    }
    void startThreads() override
    {
        KwNetProcess::startThreads();
        if (!spawn.empty()) {
            std::vector<std::string> args = StarterProtocol::starterArgv(step, comm, coreDir, recover != 0);
            child = fork();
            if (child == 0) {
                std::vector<char*> av;
                for (auto& a : args)
                    av.push_back(const_cast<char*>(a.c_str()));
                av.push_back(nullptr);
                execv(spawn.c_str(), av.data());
                _exit(127);
            }
            StandInDaemon::event("spawned pid=%d", static_cast<int>(child));
            pid_t c = child;
            std::thread([c] {
                int st = 0;
                if (waitpid(c, &st, 0) == c)
                    StandInDaemon::event("starter exit=%d", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
            }).detach();
        }
        writeReady(static_cast<int>(child));
    }
};

}  // namespace

int main(int argc, char** argv)
{
    FakeStartd* d = new FakeStartd();
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (k == "--recover") {
            d->recover = 1;
            continue;
        }
        if (k == "--mpich") {
            g_job.mpich = 1;
            continue;
        }
        if (k == "--nonodes") {
            g_job.noNodes = 1;
            continue;
        }
        ++i;
        if (k == "--comm")
            d->comm = v;
        else if (k == "--events")
            StandInDaemon::openEvents(v);
        else if (k == "--ready")
            d->readyFile = v;
        else if (k == "--spawn")
            d->spawn = v;
        else if (k == "--step")
            d->step = v;
        else if (k == "--coredir")
            d->coreDir = v;
        else if (k == "--user")
            g_job.user = v;
        else if (k == "--uid")
            g_job.uid = static_cast<unsigned int>(atoi(v.c_str()));
        else if (k == "--gid")
            g_job.gid = static_cast<unsigned int>(atoi(v.c_str()));
        else if (k == "--initdir")
            g_job.initdir = v;
        else if (k == "--exec")
            g_job.exec = v;
        else if (k == "--args")
            g_job.args = v;
        else if (k == "--notify")
            g_job.notification = v;
        else if (k == "--prestart")
            g_prestartStep = v;
        else if (k == "--shell")
            g_job.shell = v;
        else if (k == "--jobtype")
            g_job.jobType = atoi(v.c_str());
        else if (k == "--steps")
            g_steps = atoi(v.c_str());
    }
    g_comm = d->comm;
    int rc = d->main(argc, argv);
    StandInDaemon::event("exit %d", rc);
    return rc;
}
