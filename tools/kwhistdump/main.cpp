// kwhistdump [-l] [-j job-or-step] file...: prints the job records of
// job history files.
#include <unistd.h>

#include <cstdio>

#include "dump/history_dump.h"

int main(int argc, char** argv)
{
    HistoryDumpOptions opt;
    int c;
    while ((c = getopt(argc, argv, "lj:")) != -1) {
        if (c == 'l') opt.oneLine = true;
        else if (c == 'j') opt.only = optarg;
        else {
            fprintf(stderr, "Usage: kwhistdump [-l] [-j job-or-step] history-file...\n");
            return 2;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "Usage: kwhistdump [-l] [-j job-or-step] history-file...\n");
        return 2;
    }
    int rc = 0;
    for (int i = optind; i < argc; i++) {
        HistoryDump d(opt);
        if (d.print(argv[i], stdout, stderr) != 0) rc = 1;
    }
    return rc;
}
