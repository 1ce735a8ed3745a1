// Command objects of the request commands: each sends one parameter record
// to a daemon and reads its answer.
//
// Exchange (one transaction on an authenticated connection): the request
// is the routed parameter record, then the record end; the daemon answers
// with one XDR int, then the record end. The central manager answers 0
// for accepted and -1 when the requester may not act on what was named;
// the other daemons answer 1 for accepted and -1 for not authorised.
// Anything else is a refusal. The daemon decides from the connection's
// identity: the user name and id the record carries are informative only.
#ifndef VORAX_KWAPI_CLIENT_KW_COMMAND_H
#define VORAX_KWAPI_CLIENT_KW_COMMAND_H

#include <string>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "kwapi/trans/trans_action.h"

class CmdParms;
class ApiProcess;
class KwCancelParms;
class KwFavorjobParms;
class KwFavoruserParms;
class KwHoldParms;
class KwPrioParms;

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

// Runs the transaction on a connection of its own to host:port (one
// attempt, timeoutMs on connecting and on each read and write) and waits
// for it at most drainMs (below 0: until the connection ends it); 1 when
// it ran to its end.
int kw_run_transaction(OutboundTransAction* t, const char* host, int port, int timeoutMs, int drainMs);
// The same for a request, waiting twice the timeout; 1 when it was
// answered.
int kw_run_client_transaction(ParmsTransAction* t, const char* host, int port, int timeoutMs);

class KwCommand {
public:
    KwCommand(const string& name, int code);
    virtual ~KwCommand() = default;

    // 0 when the configuration was read, -1 when it was not.
    int verifyConfig();
    // Sends the record to the daemon of the selector on host (null: the
    // central manager in charge, or this machine). 1 accepted (the central
    // manager's 0, another daemon's 1); -1 not authorised; 0 refused (any
    // other answer); -2 the daemon could not be reached or did not answer.
    int sendTransaction(CmdParms* parms, int daemon, const char* host = nullptr);
    // The same request for the central manager of another cluster, through
    // this cluster's outbound job queue daemon for it (kw_remote_road.h):
    // 1 sent (the answer's rc 1), -1 not authorised (rc -1), 0 refused or
    // no answer, -2 the outbound daemon could not be reached or refused it.
    // The road's texts are kept for kw_error.
    int sendRemoteCommand(CmdParms* parms, const string& cluster);

    ApiProcess* process;
    std::string name;
    int code;
    int timeoutMs = 10000;
    // The last exchange: answered (0 when the daemon was not reached or
    // gave no answer) and the int it answered.
    int answered = 0;
    int reply = 0;
    // 1 when the record of the last exchange went out (answered or not).
    int delivered = 0;

protected:
    // sendTransaction under another transaction code.
    int send(CmdParms* parms, int daemon, const char* host, int transactionCode);
};

// Cancel (39), hold (40), priority (38), favour of jobs (OrderJob, 42) and
// of users (OrderUser, 41) to the central manager.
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

class KwPrioCommand : public KwCommand {
public:
    explicit KwPrioCommand(const string& name);
};

class KwFavorjobCommand : public KwCommand {
public:
    explicit KwFavorjobCommand(const string& name);
};

class KwFavoruserCommand : public KwCommand {
public:
    explicit KwFavoruserCommand(const string& name);
};

// Fill the request records from null-ended lists (each may be null): steps
// ("host.job.step") go to the step list, whole jobs ("host.job") to the job
// list (the hold record: steps in lists[0], jobs in lists[1]). Non-zero
// when the selection is not acceptable: nothing selected, or job
// identifiers together with a user list (cancel, hold).
int setKwCancelParms(KwCancelParms* p, char** users, char** hosts, char** steps, char** jobs);
int setKwHoldParms(KwHoldParms* p, int holdType, char** users, char** hosts, char** steps, char** jobs);
// Priority: type 0 sets the priority to the value, 1 adds the signed value
// to it (the central manager keeps the result within 0 to 100). Non-zero
// for another type or no identifier.
int setKwPrioParms(KwPrioParms* p, int prioType, int value, char** steps, char** jobs);
// Favour (type 0) or its withdrawal (1) of the steps and jobs named, or of
// the users named. Non-zero for another type or an empty list.
int setKwFavorjobParms(KwFavorjobParms* p, int favorType, char** steps, char** jobs);
int setKwFavoruserParms(KwFavoruserParms* p, int favorType, char** users);

#endif
