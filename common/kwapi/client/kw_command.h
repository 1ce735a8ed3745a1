// Command objects of the request commands: each sends one parameter record
// to a daemon and reads its answer.
//
// Exchange (one transaction on an authenticated connection): the request
// is the routed parameter record, then the record end; the daemon answers
// with one XDR int, 1 accepted, -1 the requester may not act on what was
// named, anything else refused; then the record end. The daemon decides
// from the connection's identity: the user name and id the record
// carries are informative only.
#ifndef VORAX_KWAPI_CLIENT_KW_COMMAND_H
#define VORAX_KWAPI_CLIENT_KW_COMMAND_H

#include <string>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "kwapi/trans/trans_action.h"

class CmdParms;
class ApiProcess;
class KwCancelParms;
class KwHoldParms;

// Daemon selectors of the commands.
enum KW_Daemon { KW_STARTD = 0, KW_SCHEDD = 1, KW_CM = 2, KW_MASTER = 3 };

// A client transaction that sends one parameter record, then reads the
// daemon's answer; it is not repeated once the record went out.
class ParmsTransAction : public OutboundTransAction {
public:
    ParmsTransAction(int code, int targetKind, CmdParms* p);
    _reinit_rc reInit(int) override { return sent ? REINIT_GIVE_UP : REINIT_RESEND; }
    void do_command() override;
    // Reads the answer; sets answered when it is complete.
    virtual void readAnswer(KwStream& s) = 0;

    CmdParms* parms;
    int sent = 0;
    int answered = 0;
};

// Runs the transaction on a connection of its own to host:port and waits
// for it; 1 when it was answered.
int kw_run_client_transaction(ParmsTransAction* t, const char* host, int port, int timeoutMs);

class KwCommand {
public:
    KwCommand(const string& name, int code);
    virtual ~KwCommand() = default;

    // 0 when the configuration was read, -1 when it was not.
    int verifyConfig();
    // Sends the record to the daemon of the selector on host (null: the
    // central manager in charge, or this machine). 1 accepted; -1 not
    // authorised; 0 refused; -2 the daemon could not be reached or did not
    // answer.
    int sendTransaction(CmdParms* parms, int daemon, const char* host = nullptr);

    ApiProcess* process;
    std::string name;
    int code;
    int timeoutMs = 10000;
    // The last exchange: answered (0 when the daemon was not reached or
    // gave no answer) and the int it answered.
    int answered = 0;
    int reply = 0;

protected:
    // sendTransaction under another transaction code.
    int send(CmdParms* parms, int daemon, const char* host, int transactionCode);
};

// Cancel (39) and hold (40) to the central manager.
class KwCancelCommand : public KwCommand {
public:
    explicit KwCancelCommand(const string& name);
    using KwCommand::sendTransaction;
    // The force form: the machines to be marked down, whose jobs are
    // vacated (CleanMachCmd, 21), to the central manager in charge. The
    // request is a KwCancelParms that carries the names in its host list
    // and nothing else. Results as for a cancel.
    int sendTransaction(Vector<string>& hosts);
};

class KwHoldCommand : public KwCommand {
public:
    explicit KwHoldCommand(const string& name);
};

// Fill the request records from null-ended lists (each may be null). The
// cancel record carries whole jobs ("host.job") in its step list beside the
// steps ("host.job.step"); the hold record carries the steps in lists[0]
// and the jobs in lists[1]. Non-zero when the selection is not acceptable:
// nothing selected, or job identifiers together with a user list.
int setKwCancelParms(KwCancelParms* p, char** users, char** hosts, char** steps, char** jobs);
int setKwHoldParms(KwHoldParms* p, int holdType, char** users, char** hosts, char** steps, char** jobs);

#endif
