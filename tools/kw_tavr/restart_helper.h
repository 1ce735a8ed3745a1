// kw_tavr-restart: restarts the job of the job information file from its
// newest checkpoint ("ckpt_current"); the library hands the launch prefix
// back on standard output. Exit 0 success, 1 any failure.
#ifndef VORAX_TOOLS_KW_TAVR_RESTART_HELPER_H
#define VORAX_TOOLS_KW_TAVR_RESTART_HELPER_H

#include <string>

class StepVars;

int restartMain(int argc, char** argv);
// The checkpoint file setting when absolute, else the checkpoint
// directory, "/" and the file setting; then "/ckpt_current".
std::string restartDirectory(StepVars* vars);

#endif
