// A stand-in job queue daemon for the starter's tests, on loopback: it
// serves the user's credentials (81), the step's executable (59, a NetFile
// of the given file) and a parallel step's whole job (88: a job of steps
// 0, 1 and 2, parallel, the asked one among them), and takes an MPICH
// step's master port (164) and removal (166), writing one line per event.
//
//   helper_starter_fake_schedd --port N --events FILE --ready FILE --exec FILE
//                      --user NAME --uid N --gid N
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/file/net_file.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/trans_action.h"
#include "../../support/program_send.h"
#include "../../support/stand_in_daemon.h"
#include "starter_fake_job.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"

namespace {

// The handlers' constructors take just a stream and a machine, so the options reach them through
// these globals. main fills them before it starts the daemon, and the handlers only read them.
std::string g_exec, g_user;
unsigned int g_uid = 0, g_gid = 0;

// Reads the step id, then turns the stream round and answers with one record holding the user's
// credential built from the options.
class CredentialsIn : public InboundTransAction {
public:
    CredentialsIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        // The event below is written even when this read fails, so the log shows the request; the
        // answer is sent only after a complete one.
        status = stream->route(id) && stream->skiprecord();
        StandInDaemon::event("81 step=%s", id.chars());
        if (!status)
            return;
        // The same route calls read or write depending on the stream's direction, so the switch
        // must come before the answer is routed.
        stream->encode();
        Credential c;
        c.uname = g_user.c_str();
        c.uid = g_uid;
        c.gid = g_gid;
        c.flags = Credential::NEEDS_CREDENTIALS_1;
        status = c.route(*stream) && stream->endofrecord(TRUE);
    }
};

class ExecutableIn : public InboundTransAction {
public:
    ExecutableIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        status = stream->route(id) && stream->skiprecord();
        StandInDaemon::event("59 step=%s", id.chars());
        if (!status)
            return;
        // Stays -1 unless send_program stores a count, so the "sent" line depends on the count and
        // not on status.
        long long moved = -1;
        status = send_program(stream, g_exec, &moved);
        if (moved >= 0)
            StandInDaemon::event("59 sent=%llu", static_cast<unsigned long long>(moved));
    }
};

// 88: the answer 1 in a record, the job of three steps as an element in
// the next, then the starter's acknowledgement.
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
        std::string text = id.chars();
        // Cuts the step number off at the last dot: "node1.example.com.7.1" gives
        // "node1.example.com.7", and the loop then adds steps ending in .0, .1 and .2. An id with
        // no dot is kept whole.
        std::string jobId = text.substr(0, text.rfind('.'));
        Job* job = newFakeJob(jobId, g_user, g_uid, g_gid, 0);
        // The numbers are fixed, whatever step was asked for, so a request finds its own step in
        // the job only if its number is 0, 1 or 2.
        for (int i = 0; i < 3; ++i) {
            StepVars* sv = StepVars::make();
            sv->checkpoint = StepVars::CHECKPOINT_NO;
            job->addStep(newOneTaskStep(string((jobId + "." + std::to_string(i)).c_str()), i, Step::PARALLEL, sv,
                                        TaskVars::make()));
        }
        stream->encode();
        int one = 1;
        // The answer closes its own record before the job is routed, so the starter can read it
        // separately.
        status = xdr_int(stream->xdr(), &one) && stream->endofrecord(TRUE);
        stream->setRouteFlag(0x25000058u);
        Element* e = job;
        status = status && stream->route(e) && stream->endofrecord(TRUE);
        StandInDaemon::event("88 sent=%d steps=%d", status ? 1 : 0, job->stepCount());
        // Gives up the reference newFakeJob took for its caller. It runs on failure too, and only
        // after the event has read the step count.
        job->rel_ref(nullptr);
        // Waits for the acknowledgement only if both records went out; otherwise no "88 ack" line
        // appears.
        if (status)
            status = readJobAck(*stream);
    }
};

// Only notes the request and sends no answer. If the id cannot be read, the port is not tried and
// the event shows -1.
class MpichReadyIn : public InboundTransAction {
public:
    MpichReadyIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        int port = -1;
        status = stream->route(id) && xdr_int(stream->xdr(), &port) && stream->skiprecord();
        StandInDaemon::event("164 step=%s port=%d", id.chars(), port);
    }
};

class MpichTerminateIn : public InboundTransAction {
public:
    MpichTerminateIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id, msg;
        status = stream->route(id) && stream->route(msg) && stream->skiprecord();
        StandInDaemon::event("166 step=%s msg=%s", id.chars(), msg.chars());
    }
};

class FakeSchedd : public StandInDaemon {
public:
    // The port asked for; the ready file gets the one actually bound, which differs when this is
    // left at 0.
    int port = 0;
    const char* myName() override { return "fake_schedd"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_SendCredentials, "SendCredentials", &CommandDriver<CredentialsIn>::run);
        registerCommand(CMD_SendExecutable, "SendExecutable", &CommandDriver<ExecutableIn>::run);
        registerCommand(CMD_SendJobStep, "SendJobStep", &CommandDriver<SendJobStepIn>::run);
        registerCommand(CMD_MpichReadyCmd, "MpichReadyCmd", &CommandDriver<MpichReadyIn>::run);
        registerCommand(CMD_MpichTerminateStepCmd, "MpichTerminateStepCmd", &CommandDriver<MpichTerminateIn>::run);
        return 0;
    }
    int config() override
    {
        setHostName("localhost");
        setListenAddress("127.0.0.1");
        setStreamPort(port);
        return KwNetProcess::config();
    }
    void startThreads() override
    {
        // The listener must be up first, since the ready file carries its bound port and tells the
        // test it can connect.
        KwNetProcess::startThreads();
        writeReady(boundStreamPort());
    }
};

}  // namespace

int main(int argc, char** argv)
{
    FakeSchedd* d = new FakeSchedd();
    // Options are taken in pairs, so a last one without a value is ignored: with argc 4, argv[1]
    // and argv[2] are used and argv[3] is dropped. An unknown option is skipped along with its
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            d->port = atoi(v.c_str());
        else if (k == "--events")
            StandInDaemon::openEvents(v);
        else if (k == "--ready")
            d->readyFile = v;
        else if (k == "--exec")
            g_exec = v;
        else if (k == "--user")
            g_user = v;
        else if (k == "--uid")
            g_uid = static_cast<unsigned int>(atoi(v.c_str()));
        else if (k == "--gid")
            g_gid = static_cast<unsigned int>(atoi(v.c_str()));
    }
    int rc = d->main(argc, argv);
    StandInDaemon::event("exit %d", rc);
    return rc;
}
