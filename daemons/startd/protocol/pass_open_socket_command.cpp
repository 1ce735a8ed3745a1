#include "protocol/pass_open_socket_command.h"

#include <cerrno>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "steps/starter_table.h"

void PassOpenSocketCommand::handOff(int code, const char* entry, const char* received, int answerFirst)
{
    stream->decode();
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, 0, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
        status = 0;
        return;
    }
    if (entry != nullptr)
        dprintfx(0, D_PERF_HI, entry, stepId.chars());
    // What else the client wrote is not read: the starter takes the
    // connection from the next record on.
    if (!stream->skiprecord()) {
        status = 0;
        return;
    }
    dprintfx(0x100000, 0, received, stepId.chars());
    if (answerFirst) {
        int one = 1;
        stream->encode();
        if (!stream->route(one) || !stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, 0, "PASS_SOCKET: Can't send ack for job step %s. errno = %d\n", stepId.chars(), errno);
            status = 0;
            return;
        }
    }
    status = 1;
    if (Startd* d = Startd::theStartd)
        d->starter_table.pass_open_socket(*stream, stepId, code);
}

void PassOpenSocketCommand::do_command()
{
    handOff(CMD_PassOpenSocketStartd, "@@@ PassOpenSocketStartd stepid %s\n",
            "PASS_SOCKET: received PASS_OPEN_SOCKET for job step %s.\n", 1);
}

void SpawnParallelTaskManagerInboundTransaction::do_command()
{
    handOff(CMD_SpawnParallelTaskManager, "@@@ SpawnParallelTaskManager stepid %s\n",
            "PASS_SOCKET: received SPAWN_PARALLEL_TASKMANAGER for job step %s.\n", 0);
}

void SpawnMpichParallelTaskInboundTransaction::do_command()
{
    handOff(CMD_SpawnMpichParallelTaskCmd, nullptr, "PASS_SOCKET: received SPAWN_MPICH_TASK for job step %s.\n", 0);
}
