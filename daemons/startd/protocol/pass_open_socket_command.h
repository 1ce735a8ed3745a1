// The commands that bring a connection for a step's starter: a client's
// open socket (76 "PassOpenSocketStartd"), a parallel step's task manager
// (130 "SpawnParallelTaskManager") and an MPICH step's process manager
// (167 "SpawnMpichParallelTaskCmd"). Each names the step; the connection
// then goes to the step's starter over its socket-passing socket, and the
// starter goes on with the client on it (it runs the commands read there
// as the step's user).
//
// They are user requests: any authenticated user may send them, and the
// connection is passed only for the step's owner, root or the
// administrative user. Anyone else, like a request for a step that is not
// here, gets -8 (after 76's 1, in a record of its own); for a passed
// connection the daemon answers nothing more.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_PASS_OPEN_SOCKET_COMMAND_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_PASS_OPEN_SOCKET_COMMAND_H

#include "foundation/containers/kw_string.h"
#include "protocol/inbound_startd.h"

class PassOpenSocketCommand : public InboundStartd {
public:
    PassOpenSocketCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    // 76: the client hears 1 before its connection changes hands.
    void do_command() override;
    string stepId;

protected:
    // Reads the step id and the rest of the record (entry: the line logged
    // with it, none when null), logs the request (received), answers 1
    // first when answerFirst, then hands the connection to the step's
    // starter with the code.
    void handOff(int code, const char* entry, const char* received, int answerFirst);
};

// 130: nothing is answered before the hand-off.
class SpawnParallelTaskManagerInboundTransaction : public PassOpenSocketCommand {
public:
    SpawnParallelTaskManagerInboundTransaction(KwStream& s, Machine* m) : PassOpenSocketCommand(s, m) {}
    void do_command() override;
};

// 167: as 130, with no entry line.
class SpawnMpichParallelTaskInboundTransaction : public PassOpenSocketCommand {
public:
    SpawnMpichParallelTaskInboundTransaction(KwStream& s, Machine* m) : PassOpenSocketCommand(s, m) {}
    void do_command() override;
};

#endif
