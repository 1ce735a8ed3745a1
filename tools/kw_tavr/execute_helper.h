// kw_tavr-execute: prepares the job of the job information file to run
// under the checkpoint library, which hands the launch prefix of its tasks
// back on standard output. Exit 0 success, 1 any failure.
#ifndef VORAX_TOOLS_KW_TAVR_EXECUTE_HELPER_H
#define VORAX_TOOLS_KW_TAVR_EXECUTE_HELPER_H

int executeMain(int argc, char** argv);
// COOPERATE: unset cooperating; a number, 0 not cooperating.
int cooperating();

#endif
