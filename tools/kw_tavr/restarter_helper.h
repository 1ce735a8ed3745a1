// kw_tavr-restarter: restarts a checkpointed parallel job's master task
// from the launch prefix in TAVR_INSERT and forwards the output of its
// tasks to standard output until all have ended. Exit 0 once the master
// task has ended, 1 on any failure before.
#ifndef VORAX_TOOLS_KW_TAVR_RESTARTER_HELPER_H
#define VORAX_TOOLS_KW_TAVR_RESTARTER_HELPER_H

#include <string>
#include <vector>

class Step;

int restarterMain(int argc, char** argv);
// The machines on which remote tasks are to be started: one for every run
// of consecutive task instances (across tasks and nodes, master tasks
// left out) on one machine.
std::vector<std::string> remoteTaskMachines(Step* step);
// Forwards what the descriptors give, each read as
// "<program>: <fd N>: <text>" on out, until every one has reached its end
// (each is closed then). 0 when all ended, -1 when waiting failed.
int forwardOutput(std::vector<int> fds, int out);

#endif
