// The root below which the fixed kernel files are read (/proc/stat,
// /proc/meminfo, /proc/vmstat, /proc/loadavg, /proc/<pid>/stat,
// /proc/modules, the process tracker's files). It is "/" on a real machine;
// tests and containers point it at a tree of their own, so every reader of
// a kernel file joins its fixed path to this root instead of naming the
// path directly.
#ifndef VORAX_KWAPI_PROCESS_KERNEL_ROOT_H
#define VORAX_KWAPI_PROCESS_KERNEL_ROOT_H

#include <string>

class KernelRoot {
public:
    // The root in force ("/" until set). An empty text sets "/".
    static std::string get();
    static void set(const std::string& root);

    // The root joined to an absolute fixed path: "/proc/stat" under the
    // root "/t" is "/t/proc/stat"; under "/" it stays "/proc/stat".
    static std::string path(const std::string& fixed);

    // Reads the whole file (at most maxBytes) below the root into out;
    // 1 when it was read, 0 otherwise (out is then empty).
    static int read(const std::string& fixed, std::string& out, size_t maxBytes = 1 << 20);
};

#endif
