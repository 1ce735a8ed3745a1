// Transaction bases: every exchange between two programs is one transaction
// object. Inbound transactions are created by the command driver for a
// received command; outbound ones are built by a sender and carried by the
// outbound queue of the peer (MachineQueue).
#ifndef VORAX_KWAPI_TRANS_TRANS_ACTION_H
#define VORAX_KWAPI_TRANS_TRANS_ACTION_H

#include <atomic>

#include "foundation/wire/all_commands.h"
#include "foundation/containers/kw_string.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/wire/kw_protocol.h"

class Element;
class KwStream;
class Machine;
class MachineQueue;

class TransAction {
public:
    TransAction();
    virtual ~TransAction();

    virtual int enableRoute(Element* e);
    // The peer's protocol level.
    virtual int remoteVersion();
    // Takes the calling thread's share of the global thread control.
    virtual void set_thread_control();
    virtual void* specificationVector() { return nullptr; }
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() { return referenceCount; }
    virtual unsigned int routeFlag() { return 0; }
    virtual void do_command() = 0;
    // The "@@@ " trace lines written before and after do_command.
    virtual void log_trans_start();
    virtual void log_trans_end();

    // The execution step: runs the transaction (thread control, start line,
    // do_command, end line). Returns 0 while it is to be called again and
    // non-zero once the transaction is finished.
    int reExecute();

    int getStatus() const { return status; }
    void setStatus(int s) { status = s; }

    // The command code the transaction carries (name for the log lines).
    virtual int transactionCode() { return static_cast<int>(routeFlag() & 0xFFFFFF); }
    // The name of the other end for the log lines.
    virtual const char* peerName();

protected:
    Semaphore referenceLock;
    int referenceCount;
    int execState;      // 1: not started, 0: running/finished
    int execPasses;     // passes of the execution step so far

public:
    int status;         // result of the last stream step (0 failed)

protected:
    int execWords[6];
};

class InboundTransAction : public TransAction {
public:
    InboundTransAction(KwStream& s, Machine* m);
    ~InboundTransAction() override;

    int enableRoute(Element* e) override { return 1; }
    // The version the sender put in front of this transaction.
    int remoteVersion() override;
    // The route word read from the stream for the command being handled.
    unsigned int routeFlag() override;
    void log_trans_start() override;
    void log_trans_end() override;
    const char* peerName() override;

    // 0: the transaction may run; non-zero refuses it.
    virtual int commandFilter() { return 0; }
    // A request whose sender failed validation.
    virtual int validateFailure() { status = 1; return 1; }

    void setDispatchArg(void* a) { dispatchArg = a; }

    KwStream* stream;
    Machine* machine;
    void* dispatchArg;
};

// Whether the sender of s is a daemon (root or the administrative account)
// on a machine of this cluster's MACHINE_LIST or on this machine; set by
// the process's network layer (null: never).
extern int (*kw_peer_is_cluster_daemon)(KwStream& s);

// Base of the user-request handlers: one text given to the permission check.
class CmdParms;
class Step;

class KwUserCommand : public InboundTransAction {
public:
    KwUserCommand(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~KwUserCommand() override {}
    // Takes the requester from the connection's authenticated identity:
    // the names and ids a parameter record carries are never trusted
    // (except a relayed request's, below). 0
    // when the connection established no identity (the request is then
    // refused by its handler).
    int initialize_for_usercommand(CmdParms* parms);
    // What the requester may do to the step: 2
    // for an administrator (VORAX_ADMIN), 1 when it owns the step's job
    // (the user name of the job's credential), else 0 (also without an
    // identity, a step or a job). Names a request carries play no part.
    int check_permission(Step* step);
    // The requester is in VORAX_ADMIN.
    int requesterIsAdmin();
    // The requester as the connection authenticated it (empty until
    // initialize_for_usercommand); for a request of another cluster that
    // a job queue daemon of this cluster relays (a record with remote
    // parameters on a daemon's connection from a machine of MACHINE_LIST),
    // the mapped user the record names: that user's rights, never the
    // relaying daemon's.
    string requesterName;
    int requesterUid = -1;
    int relayed = 0;
    // 1 when the connection is a daemon's of a machine of this cluster.
    int relayedByScheddOfThisCluster();
    // The name the rights are taken from.
    const char* requesterUserName();
protected:
    string permissionText;
};

// Checkpoint status reports; no fields of its own.
class CkptUpdateInboundTransaction : public InboundTransAction {
public:
    CkptUpdateInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
};

class OutboundTransAction : public TransAction {
public:
    // Answer of the retry hook after a failed exchange: send it again, drop
    // it, or drop it without a retry because its work has been handed on
    // (another queue or another path carries it).
    enum _reinit_rc { REINIT_GIVE_UP = 0, REINIT_RESEND = 1, REINIT_HANDED_ON = 2 };

    OutboundTransAction(int code, SocketType type);
    ~OutboundTransAction() override;

    int enableRoute(Element* e) override { return 1; }
    // The peer's protocol level: the version its daemon announced on the
    // connection, else the last one known for the destination machine, else
    // our own.
    int remoteVersion() override;
    // sourceDaemon in bits 28-31, targetDaemon in 24-27, code in 0-23.
    unsigned int routeFlag() override;
    void log_trans_start() override;
    void log_trans_end() override;
    const char* peerName() override;
    int transactionCode() override { return commandCode; }

    // Runs the transaction on the given stream (null for a local queue):
    // the queue has written the route word and version already, and status
    // holds the result of that.
    virtual void executeCommand(KwStream* s);
    // The queue took the transaction (and one reference on it).
    virtual void enqueued(MachineQueue* q);
    // The queue is done with the transaction; it drops its reference next.
    virtual void dequeued();
    // The transaction goes back on its queue after a failed exchange.
    virtual void requeue();
    // The queue starts an exchange of this transaction.
    virtual void start();
    // The transaction is no longer wanted: the queue drops it unsent.
    virtual void purge();
    virtual void cancel() {}
    // After a failed exchange: REINIT_RESEND to try again (the queue's own
    // retry bound still applies), REINIT_GIVE_UP to drop it,
    // REINIT_HANDED_ON to drop it quietly. The argument is the number of
    // failed attempts so far.
    virtual _reinit_rc reInit(int attempts) { return REINIT_RESEND; }

    // do_command marks an exchange whose peer answered with a refusal: the
    // connection is sound, so the queue retries the transaction later and
    // sends the ones behind it meanwhile. The queue clears the mark before
    // every exchange.
    void setRefused(int on = 1) { refused = on ? 1 : 0; }
    int isRefused() const { return refused; }
    // do_command marks an exchange after which the peer ends the
    // connection (it answered, then closes, as a daemon does after an
    // exchange it refused): nothing more is written into that connection,
    // the next transaction goes on a new one. Cleared before every
    // exchange, as the refusal is.
    void setEndsConnection(int on = 1) { endsConnection = on ? 1 : 0; }
    int peerEndsConnection() const { return endsConnection; }

    int isPurged() const { return purged; }
    MachineQueue* getQueue() const { return queue; }
    KwStream* getStream() const { return stream; }
    SocketType getSocketType() const { return socketType; }
    int getCommandCode() const { return commandCode; }

    SocketType socketType;
    int commandCode;
    KwStream* stream;
    MachineQueue* queue;
    int sourceDaemon;    // KW_RouteDaemon of the sender
    int targetDaemon;    // KW_RouteDaemon of the receiver

protected:
    std::atomic<int> purged;   // set by a purging thread, read by the queue's thread
    int refused;
    int endsConnection = 0;
};

#endif
