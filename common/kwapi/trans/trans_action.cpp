#include "kwapi/trans/trans_action.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_glue.h"
#include "kwapi/config/config_store.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"

// ---- TransAction ----

TransAction::TransAction()
    : referenceLock(1, 0, Semaphore::SEM_DEFAULT), referenceCount(0), execState(1), execPasses(0), status(1)
{
}

TransAction::~TransAction() {}

int TransAction::enableRoute(Element*) { return 1; }

int TransAction::remoteVersion() { return KW_PROTOCOL_VERSION; }

void TransAction::set_thread_control() { kw_thread_gain_control(); }

int TransAction::get_ref(const char*)
{
    referenceLock.p();
    int n = ++referenceCount;
    referenceLock.v();
    return n;
}

int TransAction::rel_ref(const char*)
{
    referenceLock.p();
    int n = --referenceCount;
    referenceLock.v();
    if (n < 0) std::abort();
    if (n == 0) delete this;
    return n;
}

const char* TransAction::peerName() { return ""; }

void TransAction::log_trans_start()
{
    int code = transactionCode();
    dprintfx(0, D_PERF_HI, "@@@ Start %s (%d) transaction with %s\n",
             transaction_name(static_cast<AllCommands>(code)), code, peerName());
}

void TransAction::log_trans_end()
{
    int code = transactionCode();
    dprintfx(0, D_PERF_HI, "@@@ End %s (%d) transaction with %s, status %d\n",
             transaction_name(static_cast<AllCommands>(code)), code, peerName(), status);
}

int TransAction::reExecute()
{
    // One pass runs the whole transaction: every transaction of this system
    // finishes within its do_command.
    execPasses++;
    if (execState == 1) {
        execState = 0;
        set_thread_control();
        log_trans_start();
        do_command();
        log_trans_end();
    }
    return 1;
}

// ---- InboundTransAction ----

InboundTransAction::InboundTransAction(KwStream& s, Machine* m)
    : stream(&s), machine(m), dispatchArg(nullptr)
{
}

InboundTransAction::~InboundTransAction() {}

int InboundTransAction::remoteVersion() { return stream ? stream->peerVersion() : KW_PROTOCOL_VERSION; }

unsigned int InboundTransAction::routeFlag() { return stream ? stream->routeFlag() : 0; }

const char* InboundTransAction::peerName() { return kw_machine_name(machine); }

void InboundTransAction::log_trans_start()
{
    int code = transactionCode();
    dprintfx(0, D_PERF_HI, "@@@ %s (%d) received from %s, sender %s, version %d\n",
             transaction_name(static_cast<AllCommands>(code)), code, peerName(),
             stream && stream->getIdentity()[0] ? stream->getIdentity() : "unknown",
             remoteVersion());
}

void InboundTransAction::log_trans_end()
{
    int code = transactionCode();
    dprintfx(0, D_PERF_HI, "@@@ %s (%d) from %s done, status %d\n",
             transaction_name(static_cast<AllCommands>(code)), code, peerName(), status);
}

// ---- OutboundTransAction ----

OutboundTransAction::OutboundTransAction(int code, SocketType type)
    : socketType(type), commandCode(code), stream(nullptr), queue(nullptr),
      sourceDaemon(KW_ROUTE_NOT_SET), targetDaemon(KW_ROUTE_NOT_SET), purged(0), refused(0)
{
}

OutboundTransAction::~OutboundTransAction() {}

int OutboundTransAction::remoteVersion()
{
    if (stream != nullptr && !stream->isMemory() && stream->peerVersion() > 0) return stream->peerVersion();
    if (queue != nullptr) {
        int v = kw_machine_last_version(queue->machine());
        if (v > 0) return v;
    }
    return KW_PROTOCOL_VERSION;
}

unsigned int OutboundTransAction::routeFlag()
{
    return (static_cast<unsigned int>(sourceDaemon) << 28) |
           ((static_cast<unsigned int>(targetDaemon) & 0xFu) << 24) |
           (static_cast<unsigned int>(commandCode) & 0xFFFFFFu);
}

const char* OutboundTransAction::peerName() { return queue ? queue->hostName() : ""; }

void OutboundTransAction::log_trans_start()
{
    dprintfx(0, D_PERF_HI, "@@@ %s (%d) sending to %s\n",
             transaction_name(static_cast<AllCommands>(commandCode)), commandCode, peerName());
}

void OutboundTransAction::log_trans_end()
{
    dprintfx(0, D_PERF_HI, "@@@ %s (%d) to %s done, status %d\n",
             transaction_name(static_cast<AllCommands>(commandCode)), commandCode, peerName(), status);
}

void OutboundTransAction::executeCommand(KwStream* s)
{
    stream = s;
    execState = 1;   // every attempt is a fresh run of do_command
    while (reExecute() == 0) {
    }
    kw_thread_lose_control();
}

void OutboundTransAction::enqueued(MachineQueue* q) { queue = q; }

void OutboundTransAction::dequeued() { stream = nullptr; }

void OutboundTransAction::requeue() { stream = nullptr; status = 1; }

void OutboundTransAction::start() { status = 1; refused = 0; }

void OutboundTransAction::purge() { purged = 1; }

int (*kw_peer_is_cluster_daemon)(KwStream& s) = nullptr;

int KwUserCommand::relayedByScheddOfThisCluster()
{
    return kw_peer_is_cluster_daemon != nullptr && kw_peer_is_cluster_daemon(*stream);
}

int KwUserCommand::initialize_for_usercommand(CmdParms* parms)
{
    const Identity& who = stream->identity();
    relayed = 0;
    requesterUid = -1;
    if (!who.valid() || who.userName()[0] == '\0') {
        requesterName = "";
        dprintfx(D_ALWAYS, 0, "The request from %s carries no authenticated identity.\n", peerName());
        return 0;
    }
    requesterName = who.userName();
    requesterUid = static_cast<int>(who.uid());
    // A request of another cluster, relayed by a job queue daemon of this
    // one, is its mapped user's: that daemon has mapped and checked it.
    if (parms != nullptr && parms->remoteParms != nullptr && relayedByScheddOfThisCluster()) {
        if (parms->userName.empty() || parms->userName == "root" || parms->userId == 0) {
            dprintfx(D_ALWAYS, 0, "The request of another cluster relayed by %s names no user of this cluster.\n",
                     peerName());
            requesterName = "";
            return 0;
        }
        relayed = 1;
        requesterName = parms->userName;
        requesterUid = parms->userId;
    }
    return 1;
}

const char* KwUserCommand::requesterUserName()
{
    if (relayed)
        return requesterName.chars();
    const Identity& who = stream->identity();
    return who.valid() ? who.userName() : "";
}

int KwUserCommand::requesterIsAdmin()
{
    const char* name = requesterUserName();
    if (name[0] == '\0')
        return 0;
    for (const std::string& a : ConfigStore::instance().get_list("VORAX_ADMIN"))
        if (a == name)
            return 1;
    return 0;
}

int KwUserCommand::check_permission(Step* step)
{
    const char* name = requesterUserName();
    if (name[0] == '\0')
        return 0;
    if (requesterIsAdmin())
        return 2;
    Job* j = step != nullptr ? step->job() : nullptr;
    Credential* c = j != nullptr ? j->credential() : nullptr;
    if (c == nullptr || c->uname.empty())
        return 0;
    return strcmp(c->uname.chars(), name) == 0 ? 1 : 0;
}
