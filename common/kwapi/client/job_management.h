// The job management of a running parallel step, as its own programs see
// it: the spawn interface that starts a task of the step on another
// machine through that machine's execution daemon, and the report of the
// process ids of tasks started by the parallel environment itself.
//
// Spawn exchange (one TCP connection to the execution daemon of the
// machine, MUNGE-authenticated like every client connection). Each record
// is an XDR record; the daemon hands the connection over to the step's
// starter after the first one, so the later records are the starter's:
//   client  -> route word (command client to execution daemon, code),
//              version, step id (string), end of record
//   167 (MPICH): starter -> ready flag (int): 1 on the master task's
//              machine, 0 elsewhere; a negative value is a refusal
//              client  -> manager pid (int, only after a flag of 1),
//              command (string), io flag (int), end of record
//   130 (parallel): starter -> ready acknowledgement 0 (or a refusal)
//              client  -> command (string), end of record
//   76:        daemon  -> 1; client -> task id (int), command (string)
//   then       starter -> answer (int): 0 the task runs with the
//              connection as its standard input, output and error (io flag
//              1) or with the job's standard files (io flag 0)
// An unknown step, or a requester who is neither the step's owner nor an
// administrator, is answered -8 by the execution daemon in place of the
// first record. Records are read exactly to their end, never beyond it,
// so the task's first output stays on the connection for the caller.
#ifndef VORAX_KWAPI_CLIENT_JOB_MANAGEMENT_H
#define VORAX_KWAPI_CLIENT_JOB_MANAGEMENT_H

#include <map>
#include <string>

class KwError;
class Step;

// The interface version the callers pass.
enum { KW_SPAWN_INTERFACE_VERSION = 340 };

// Results of kw_spawn_write and kw_spawn_read; a value below 0 is a
// failure (the peer's negative answer when it gave one, else -1).
enum { KW_SPAWN_MORE = 0, KW_SPAWN_DONE = 1, KW_SPAWN_FAILED = -1 };

// Refusals a peer answers on a spawn connection.
enum {
    KW_SPAWN_NO_TASK = -1,        // no task instance with the task id
    KW_SPAWN_NOT_READY = -2,      // no task is ready, or the task runs already
    KW_SPAWN_NO_READY_TASK = -7,  // MPICH: no task instance is ready
    KW_SPAWN_UNKNOWN_STEP = -8,   // unknown step, not the requester's, or ended
    KW_SPAWN_TERMINATED = -9,     // MPICH: the step has terminated
    KW_SPAWN_PREEMPTED = -13,     // the step is preempted
};

// The handle of the running job (kw_init_job).
class JobManagement {
public:
    JobManagement();

    // The step of the job, from VORAX_STEP_ID.
    std::string stepId;
    // The communication directory of this machine, from VORAX_COMM_DIR.
    std::string commDir;
    // The execution daemons' port: VORAX_STARTD_PORT (which the starter
    // gives every task), else the configuration's STARTD_STREAM_PORT.
    int startdPort;
    // The spawn command: 167 (MPICH, the default), 130 (parallel) or 76.
    int spawnCode;
    // MPICH: 1 the task's standard input, output and error are the
    // connection; 0 it opens the job's standard files.
    int ioFlag;
    // MPICH: the process manager's pid, sent when the master starter asks
    // (the calling process's own by default).
    int managerPid;
    // 76: the task id to start.
    int taskId;
    // Limit of each connect, read and write, in milliseconds.
    int timeoutMs;

    // A spawn connection on its way: what is left to do on it.
    struct Connection {
        enum Phase { CONNECTED, REQUESTED } phase = CONNECTED;
        int code = 0;
        std::string host;
        std::string step;
        std::string command;
    };
    std::map<int, Connection> connections;
};

// Creates the handle of the running job from its environment. 0 with the
// handle in *handle; -1 (and no handle) when the process is not a step's
// (no VORAX_STEP_ID) or handle is null.
int kw_init_job(JobManagement** handle);
// Frees a handle; connections still on their way are closed.
void kw_free_job(JobManagement* handle);

// Opens a spawn connection to the execution daemon of machine for the
// step (null: the handle's) that is to run command, and sends the request.
// The descriptor (above 0), or a value below 1 with *err set (when err is
// not null) to an error to print and delete.
int kw_spawn_connect(int version, JobManagement* handle, Step* step, const char* machine, const char* command,
                     KwError** err);
// Reads the peer's first answer and sends the task's command: 0 (a reply
// follows: call kw_spawn_read), 1 (done) or a failure below 0. A failed
// connection is closed.
int kw_spawn_write(int version, int fd, JobManagement* handle, KwError** err);
// Reads the starter's answer: 1 (done: the task runs and the descriptor is
// the caller's), 0 (read again) or a failure below 0 (the connection is
// closed).
int kw_spawn_read(int version, int fd, JobManagement* handle, KwError** err);

// Reports the process ids of tasks the parallel environment started, in
// ascending task-id order, to the step's starter on this machine
// (TaskInstancePidsUpdateCmd, 122, over its child socket
// "$VORAX_COMM_DIR/.$VORAX_STEP_ID_child_sun"). 0 when the starter
// acknowledged them; -1 otherwise (logged).
int kw_task_inst_pid_update(int* pids, int count);

#endif
