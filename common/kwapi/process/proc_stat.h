// One line of a Linux stat file (/proc/<pid>/stat, /proc/<pid>/task/<tid>/stat):
// the process's parent, group, state, name, faults and CPU times. The
// execution daemon's process table and the starter read it.
#ifndef VORAX_KWAPI_PROCESS_PROC_STAT_H
#define VORAX_KWAPI_PROCESS_PROC_STAT_H

#include <string>

// One process as its stat file gives it.
struct _ProcInfo {
    int pid = 0;
    int ppid = 0;
    int pgrp = 0;
    unsigned int uid = 0;
    char state = '?';
    unsigned int flags = 0;
    long utime = 0, stime = 0, cutime = 0, cstime = 0;   // clock ticks
    unsigned long minflt = 0, majflt = 0, nswap = 0;
    unsigned long long starttime = 0;   // field 22: ticks after boot
    char comm[17] = {0};
};

// Parses one stat line. The command name is the text between the first
// "(" and the last ")", so blanks and parentheses inside it do not shift
// the later fields; the fields are counted after the last ")".
// 1 when the line has at least the fields up to nswap (36), 0 otherwise.
int setFieldsFromStat(_ProcInfo& p, const std::string& text);

// Reads and parses /proc/<pid>/stat of this very kernel: the real /proc,
// whatever the kernel root (a program's own children and the processes it
// knows by pid are processes of the kernel it runs on). 1, or 0 when the
// process has no stat file (it has been reaped) or the line is short.
int readProcessStat(int pid, _ProcInfo& p);

#endif
