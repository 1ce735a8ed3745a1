// Base of the commands the execution daemon receives, the request for an
// immediate machine update (80) and the registration of the daemon's 39
// command codes. Codes whose handling is not built yet are registered
// under their names and refused with a logged, catalogued reason; the
// sender gets -1.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_INBOUND_STARTD_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_INBOUND_STARTD_H

#include <string>

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class Startd;

class InboundStartd : public InboundTransAction {
public:
    InboundStartd(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    // Refuses every command while the daemon shuts down.
    int commandFilter() override;
};

// 80 "SendContextCmd": the next poll sends the full machine context.
class RequestUpdateInboundTransaction : public InboundStartd {
public:
    RequestUpdateInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 45 "DrainStartd" and 46 "ResumeStartd": the machine-wide drain and
// resume, obeyed only from this machine's master: a local peer (the
// kernel's credential on the Unix-domain socket, or a credential made on
// this host) of a privileged user. Others are refused and logged. The
// sender gets 1, or -1 when refused.
class DrainInboundTransaction : public InboundStartd {
public:
    DrainInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

class ResumeInboundTransaction : public InboundStartd {
public:
    ResumeInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 50 "VerifyStartdCmd": the central manager, after a recovery, asks for
// the status of the active steps once more. Obeyed only from the
// configured central manager (the connection's address is one of its
// host's) and a privileged user; nothing is answered.
class VerifyActiveInboundTransaction : public InboundStartd {
public:
    VerifyActiveInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 67 "CMnotifyStartd": the master names the central manager now in force.
// Only this machine's master is obeyed; the reports go to the new host from
// then on (the adapter report first, then a full machine update). Nothing
// is answered.
class CMnotifyCommand : public InboundStartd {
public:
    CMnotifyCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
    string cmName;
};

// 1 when the sender is this machine's master: a privileged user on a
// Unix-domain connection, or with a MUNGE credential made on this host over
// a connection that comes from this host (loopback or one of its own
// addresses; the credential's host field alone is not trusted).
int from_local_master(KwStream& s, const char* what);
// 1 when the connection on fd comes from this host.
int connection_is_local(int fd);
// 1 when the numeric address (IPv4, IPv6, IPv4-mapped) is a loopback
// address or one of this host's interface addresses.
int is_local_address(const std::string& numeric);

// The 39 codes of the daemon's command table.
void register_startd_commands(Startd& d);

#endif
