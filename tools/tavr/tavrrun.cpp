// tavrrun: the launch prefix of our checkpoint stand-in library.
//
//   tavrrun --jobid ID -- program [args...]
//   tavrrun --jobid ID --directory DIR [--once] [ignored...]
//
// Registers itself as the job's task under the job id (its pid, the
// program's arguments and working directory in the job's control
// directory), sets TAVR_CKPT_CONTROL and replaces itself by the program.
// The second form starts the program saved in the checkpoint directory DIR
// again, in its saved working directory, with TAVR_RESTART_DIR=DIR so that
// the task reads its state back; with "--once" (the library's restart
// prefix) only when it takes the restart's mark in DIR on the host that
// armed it, else it exits 0 at once: another launch of the same restart
// has the task. Exits 127 when it
// cannot start the task, 2 on wrong arguments. (tavr::runTask, shared with
// replikon.)
#include <cstdio>

#include "tavr_engine.h"

int main(int argc, char** argv)
{
    int rc = tavr::runTask(argc, argv, "tavrrun");
    if (rc != tavr::RUN_USAGE)
        return rc;
    fprintf(stderr, "usage: tavrrun --jobid ID -- program [args...] | --jobid ID --directory DIR [--once]\n");
    return 2;
}
