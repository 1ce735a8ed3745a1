// Command objects of the request commands.
#include "kwapi/client/kw_command.h"

#include <unistd.h>

#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_remote_road.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/cmd_parms.h"
#include "records/command/return_data.h"
#include "records/machine/machine.h"

namespace {

class ReplyTrans : public ParmsTransAction {
public:
    ReplyTrans(int c, int target, CmdParms* p) : ParmsTransAction(c, target, p) {}
    void readAnswer(KwStream& s) override
    {
        int r = 0;
        if (!xdr_int(s.xdr(), &r)) {
            status = 0;
            return;
        }
        s.skiprecord();
        reply = r;
        answered = 1;
    }
    int reply = 0;
};

int route_kind(int daemon)
{
    switch (daemon) {
    case KW_STARTD: return KW_ROUTE_STARTD;
    case KW_SCHEDD: return KW_ROUTE_SCHEDD;
    case KW_MASTER: return KW_ROUTE_MASTER;
    default: return KW_ROUTE_NEGOTIATOR;
    }
}

}  // namespace

ParmsTransAction::ParmsTransAction(int c, int target, CmdParms* p) : OutboundTransAction(c, KW_SOCK_STREAM), parms(p)
{
    sourceDaemon = KW_ROUTE_COMMAND;
    targetDaemon = target;
}

void ParmsTransAction::do_command()
{
    KwStream& s = *stream;
    Element* e = parms;
    if (!status || !s.route(static_cast<Element* const&>(e)) || !s.endofrecord(TRUE)) {
        status = 0;
        return;
    }
    sent = 1;
    s.decode();
    readAnswer(s);
}

int kw_run_transaction(OutboundTransAction* t, const char* host, int port, int timeoutMs, int drainMs)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, host, "", port);
    q.setRetryLimit(1);
    q.setConnectTimeout(timeoutMs);
    q.setIoTimeout(timeoutMs);
    q.setLinger(0);
    Machine* m = Machine::get_machine(host);
    int ok = q.enQueue(t, m) && q.drain(drainMs);
    q.shutdown();
    if (m) m->rel_ref(nullptr);
    return ok;
}

int kw_run_client_transaction(ParmsTransAction* t, const char* host, int port, int timeoutMs)
{
    return kw_run_transaction(t, host, port, timeoutMs, timeoutMs * 2 + 1000) && t->answered;
}

KwCommand::KwCommand(const string& n, int c) : process(ApiProcess::create(1)), name(n.chars()), code(c) {}

int KwCommand::verifyConfig() { return process->startupStatus() < 0 ? -1 : 0; }

int KwCommand::sendTransaction(CmdParms* parms, int daemon, const char* host)
{
    return send(parms, daemon, host, code);
}

int KwCommand::send(CmdParms* parms, int daemon, const char* host, int transactionCode)
{
    if (!parms) return 0;
    std::string target;
    int port = 0;
    if (host && *host) target = host;
    else if (daemon == KW_CM) target = process->centralManager();
    else target = process->officialHostname();
    switch (daemon) {
    case KW_CM: port = process->negotiatorPort(); break;
    case KW_MASTER: port = process->masterPort(); break;
    case KW_SCHEDD: port = process->scheddPort(); break;
    default: port = process->negotiatorPort(); break;
    }
    answered = 0;
    reply = 0;
    delivered = 0;
    if (target.empty() || port <= 0) return -2;
    parms->transactionCode = transactionCode;
    parms->userId = static_cast<int>(getuid());

    ReplyTrans* t = new ReplyTrans(transactionCode, route_kind(daemon), parms);
    t->get_ref("command");
    int ok = kw_run_client_transaction(t, target.c_str(), port, timeoutMs);
    reply = t->reply;
    answered = ok;
    delivered = t->sent;
    t->rel_ref("command");
    if (!ok) return -2;
    if (reply == -1) return -1;
    // The central manager answers 0 for an accepted request.
    if (daemon == KW_CM) return reply == 0 ? 1 : 0;
    return reply == 1 ? 1 : 0;
}

int KwCommand::sendRemoteCommand(CmdParms* parms, const string& cluster)
{
    answered = 0;
    reply = 0;
    delivered = 0;
    if (!parms) return 0;
    parms->transactionCode = code;
    parms->userId = static_cast<int>(getuid());
    KwRemoteAnswer a;
    int got = kw_remote_request(parms, cluster.chars(), -1, "", a);
    delivered = a.taken;
    if (!a.taken) return -2;
    if (!got) return 0;
    answered = 1;
    reply = a.data->rc;
    return reply == 1 ? 1 : reply == -1 ? -1 : 0;
}

KwCancelCommand::KwCancelCommand(const string& n) : KwCommand(n, CMD_Remove) {}

int KwCancelCommand::sendTransaction(Vector<string>& hosts)
{
    if (hosts.size() == 0) return 0;
    KwCancelParms* p = new KwCancelParms();
    p->get_ref("command");
    for (int i = 0; i < hosts.size(); i++) p->hostList.insert(hosts[i]);
    int rc = send(p, KW_CM, nullptr, CMD_CleanMachCmd);
    p->rel_ref("command");
    return rc;
}

KwHoldCommand::KwHoldCommand(const string& n) : KwCommand(n, CMD_Hold) {}

KwPrioCommand::KwPrioCommand(const string& n) : KwCommand(n, CMD_Prio) {}

KwFavorjobCommand::KwFavorjobCommand(const string& n) : KwCommand(n, CMD_OrderJob) {}

KwFavoruserCommand::KwFavoruserCommand(const string& n) : KwCommand(n, CMD_OrderUser) {}

namespace {

void put(SimpleVector<string>& v, char** l)
{
    for (char** p = l; p && *p; p++) v.insert(string(*p));
}

int count(char** l)
{
    int n = 0;
    while (l && l[n]) n++;
    return n;
}

int selection_ok(char** users, char** hosts, char** steps, char** jobs)
{
    int ids = count(steps) + count(jobs);
    if (ids == 0 && count(users) == 0 && count(hosts) == 0) return 0;
    return !(ids > 0 && count(users) > 0);
}

}  // namespace

int setKwCancelParms(KwCancelParms* p, char** users, char** hosts, char** steps, char** jobs)
{
    if (!p || !selection_ok(users, hosts, steps, jobs)) return 1;
    put(p->userList, users);
    put(p->hostList, hosts);
    put(p->stepList, steps);
    put(p->jobList, jobs);
    return 0;
}

int setKwHoldParms(KwHoldParms* p, int holdType, char** users, char** hosts, char** steps, char** jobs)
{
    if (!p || holdType < 0 || holdType > 2 || !selection_ok(users, hosts, steps, jobs)) return 1;
    p->holdType = holdType;
    put(p->userList, users);
    put(p->hostList, hosts);
    put(p->lists[0], steps);
    put(p->lists[1], jobs);
    return 0;
}

int setKwPrioParms(KwPrioParms* p, int prioType, int value, char** steps, char** jobs)
{
    if (!p || (prioType != KwPrioParms::PRIO_SET && prioType != KwPrioParms::PRIO_ADJUST)) return 1;
    if (count(steps) + count(jobs) == 0) return 1;
    p->prioType = prioType;
    p->value = value;
    put(p->stepList, steps);
    put(p->jobList, jobs);
    return 0;
}

int setKwFavorjobParms(KwFavorjobParms* p, int favorType, char** steps, char** jobs)
{
    if (!p || (favorType != KwFavorjobParms::FAVOR && favorType != KwFavorjobParms::UNFAVOR)) return 1;
    if (count(steps) + count(jobs) == 0) return 1;
    p->favorType = favorType;
    put(p->stepList, steps);
    put(p->jobList, jobs);
    return 0;
}

int setKwFavoruserParms(KwFavoruserParms* p, int favorType, char** users)
{
    if (!p || (favorType != KwFavoruserParms::FAVOR && favorType != KwFavoruserParms::UNFAVOR)) return 1;
    if (count(users) == 0) return 1;
    p->favorType = favorType;
    put(p->userList, users);
    return 0;
}
