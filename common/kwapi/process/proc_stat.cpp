/*
 * Turns the text of a process's stat file into a _ProcInfo. readProcessStat collects the file in
 * pieces and passes it to setFieldsFromStat, which cuts out the command name first and splits the
 * remainder at blanks.
 */
#include "kwapi/process/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

int setFieldsFromStat(_ProcInfo& p, const std::string& text)
{
    // In "7 (a) b) S 1 ..." the first "(" and the last ")" give the name "a) b", and the state S
    // still comes first in the remainder.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return 0;
    // Clears values of an earlier parse, and from here a short line leaves p with only pid and
    // name set. uid is not taken from the line and stays 0.
    p = _ProcInfo();
    p.pid = atoi(text.c_str());
    std::string comm = text.substr(open + 1, close - open - 1);
    strncpy(p.comm, comm.c_str(), 16);
    p.comm[16] = '\0';
    // Fields after the name, numbered as in the stat file: 3 is the state.
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w)
        f.push_back(w);
    // f[0] is field 3 (state); field k is f[k - 3].
    if (f.size() < 36 - 2)
        return 0;
    // Field 36 is f[33], so the check for 34 words above keeps every index used below in range.
    auto num = [&](int field) -> long long { return strtoll(f[field - 3].c_str(), nullptr, 10); };
    p.state = f[0].empty() ? '?' : f[0][0];
    p.ppid = static_cast<int>(num(4));
    p.pgrp = static_cast<int>(num(5));
    p.flags = static_cast<unsigned int>(num(9));
    p.minflt = static_cast<unsigned long>(num(10));
    p.majflt = static_cast<unsigned long>(num(12));
    p.utime = static_cast<long>(num(14));
    p.stime = static_cast<long>(num(15));
    p.cutime = static_cast<long>(num(16));
    p.cstime = static_cast<long>(num(17));
    p.starttime = static_cast<unsigned long long>(num(22));
    p.nswap = static_cast<unsigned long>(num(36));
    return 1;
}

int readProcessStat(int pid, _ProcInfo& p)
{
    if (pid <= 0)
        return 0;
    // Close-on-exec: a thread that forks meanwhile passes it to no child.
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string text;
    char buf[1024];
    ssize_t n;
    // A signal during read only repeats it. The size limit is tested before each read of up to
    // 1024 bytes, so the text ends below 5120 bytes.
    while (text.size() < 4096 && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    close(fd);
    return !text.empty() && setFieldsFromStat(p, text);
}
