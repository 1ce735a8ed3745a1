// The machine context for the central manager (20), the adapter report
// (120) and the shutdown notice (27): the execution daemon's reports to the
// central manager. Each context is encoded once, when the transaction is
// built, into a memory buffer; every attempt sends the same bytes.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_SEND_CONTEXT_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_SEND_CONTEXT_OUTBOUND_TRANSACTION_H

#include <gdbm.h>

#include <condition_variable>
#include <mutex>

#include "kwapi/trans/trans_action.h"

class KwStream;
class StartdMachine;

// A machine record encoded into a memory buffer under a route word.
class MachineBuffer {
public:
    MachineBuffer();
    ~MachineBuffer();
    // 1 when the machine went into the buffer. The machine lock's traces
    // name fn, the transaction that builds the buffer.
    int fill(StartdMachine* m, unsigned int routeWord, int fullSet, const char* fn);
    datum* data() { return &buf; }

private:
    datum buf;
    KwStream* stream;
};

class SendContextOutboundTransaction : public OutboundTransAction {
public:
    explicit SendContextOutboundTransaction(StartdMachine* m);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int buffered() const { return ok; }

private:
    MachineBuffer buffer;
    int retries;
    int ok;
};

class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
public:
    explicit SendAllAdaptersOutboundTransaction(StartdMachine* m);
    void set_thread_control() override;
    void do_command() override;
    // Tried twice: a central manager that refuses it must not hold the
    // machine updates queued behind it (the report goes again at the next
    // reconfiguration or notice of the central manager).
    _reinit_rc reInit(int attempts) override { return attempts < 2 ? REINIT_RESEND : REINIT_GIVE_UP; }

    // The central manager's answer: its scheduler and preemption types
    // (-1 until received).
    int cmSchedulerType;
    int cmPreemptType;

private:
    MachineBuffer buffer;
};

// "shutdown_sync": the shutdown waits on it until the notice has had its
// one attempt (or a bounded time).
class ShutdownSync {
public:
    void post();
    // 1 when posted within ms.
    int wait(int ms);

private:
    std::mutex m;
    std::condition_variable cv;
    int posted = 0;
};

class StartdShutdownOutboundTransaction : public OutboundTransAction {
public:
    // The transaction posts sync once, after its one attempt.
    explicit StartdShutdownOutboundTransaction(ShutdownSync* sync);
    ~StartdShutdownOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

private:
    void release();
    ShutdownSync* sync;
};

#endif
