// kw_tavr-restarter: restarts a checkpointed parallel job's master task
// from the launch prefix in TAVR_INSERT, has every other machine of the
// step start its remote tasks with the same prefix (through the spawn
// interface of the running job, kw_init_job), and forwards the output of
// all of them to standard output until all have ended. Exit 0 once the
// master task has ended, 1 on any failure before.
#ifndef VORAX_TOOLS_KW_TAVR_RESTARTER_HELPER_H
#define VORAX_TOOLS_KW_TAVR_RESTARTER_HELPER_H

#include <string>
#include <vector>

class JobManagement;
class Step;

int restarterMain(int argc, char** argv);
// The machines on which remote tasks are to be started: one for every run
// of consecutive task instances (across tasks and nodes, master tasks
// left out) on one machine.
std::vector<std::string> remoteTaskMachines(Step* step);
// Starts the remote task of the step on machine, its command the launch
// prefix: kw_spawn_connect, kw_spawn_write and, while a reply follows,
// kw_spawn_read. Answers the connection, on which the task's output
// comes; throws a KwError* (the spawn interface's own, when it gave one).
int startRemoteTask(JobManagement* handle, Step* step, const char* machine, const char* insert);
// Forwards what the descriptors give, each read as
// "<program>: <fd N>: <text>" on out, until every one has reached its end
// (each is closed then). 0 when all ended, -1 when waiting failed.
int forwardOutput(std::vector<int> fds, int out);

#endif
