// Base of the commands the execution daemon receives, the request for an
// immediate machine update (80) and the registration of the daemon's 39
// command codes. Codes whose handling is not built yet are registered
// under their names and refused with a logged, catalogued reason; the
// sender gets -1.
//
// Who may send what is the class each code is registered with, which the
// layer checks on the connection's authenticated identity before the
// handler runs, on every port (the stream and datagram ports and the
// Unix-domain sockets share one table). Daemon-only codes need root, the
// administrative account (VORAX_USER) or the daemon's own user, from the
// machine the rule names:
//   28, 45-48, 61, 67, 85, 86   a daemon of this machine (the master, the
//                               keyboard-idle daemon);
//   63, 88, 92, 93, 117, 129    a daemon of this machine: the step's
//                               starter, which the handler then checks by
//                               the kernel's credential (its pid);
//   50, 90                      the central manager in force;
//   3, 17, 31, 35, 53, 55, 56, 64, 89, 94, 95, 96, 156
//                               a job queue daemon's machine; the handler
//                               hears an order about a step (35, 53, 55,
//                               56, 94, 95, 96) only from that step's job
//                               queue daemon, a spool move (156) only from
//                               the machine it names as the new one;
//   103, 158, 160               a machine of the cluster (103 also comes
//                               from the execution daemon above in a tree;
//                               the handler hears 158 and 160 only from a
//                               child of this node in the step's tree).
// 76, 80, 130, 167 are user requests (80 obeyed for an administrator only);
// 82 and 97 queries.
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

// 80 "SendContextCmd": the next poll sends the full machine context. Any
// authenticated user may ask; an administrator (VORAX_ADMIN) or a daemon
// is obeyed, anyone else refused and logged.
class RequestUpdateInboundTransaction : public InboundStartd {
public:
    RequestUpdateInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 45 "DrainStartd" and 46 "ResumeStartd": the machine-wide drain and
// resume, which their class admits only from a daemon of this machine
// (the master). The sender gets 1.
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
// the status of the active steps once more. Its class admits a daemon of
// the central manager in force only (the connection's address is one of
// its host's); nothing is answered.
class VerifyActiveInboundTransaction : public InboundStartd {
public:
    VerifyActiveInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 67 "CMnotifyStartd": the master names the central manager now in force.
// Its class admits only a daemon of this machine (the master); the reports go to the new host from
// then on (the adapter report first, then a full machine update). Nothing
// is answered.
class CMnotifyCommand : public InboundStartd {
public:
    CMnotifyCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
    string cmName;
};

// 28 from the keyboard-idle daemon: nothing is read after the code; the
// console's last activity is now.
class XEventCommand : public InboundStartd {
public:
    XEventCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 82 DaemonInfoCmd: a QueryParms; with QUERY_PERF the performance record
// is answered, without it nothing.
class DaemonInfoCommand : public InboundStartd {
public:
    DaemonInfoCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 1 when the connection on fd comes from this host.
int connection_is_local(int fd);
// 1 when the numeric address (IPv4, IPv6, IPv4-mapped) is a loopback
// address or one of this host's interface addresses.
int is_local_address(const std::string& numeric);

// The 39 codes of the daemon's command table.
void register_startd_commands(Startd& d);

#endif
