// A cgroup2 directory a test makes for what it starts (a daemon that makes
// its own groups below it), removed with everything below it at the end;
// and the CPU time of a process, to see a frozen one stand still.
#ifndef VORAX_TESTS_SUPPORT_CGROUP_SANDBOX_H
#define VORAX_TESTS_SUPPORT_CGROUP_SANDBOX_H

#include <sys/types.h>

#include <string>

class CgroupSandbox {
public:
    // Makes "<cgroup2 mount>/<name>.<pid>"; ready() says whether it could,
    // why() why not.
    explicit CgroupSandbox(const std::string& name);
    ~CgroupSandbox();
    CgroupSandbox(const CgroupSandbox&) = delete;
    CgroupSandbox& operator=(const CgroupSandbox&) = delete;

    bool ready() const { return !dir.empty(); }
    const std::string& path() const { return dir; }
    const std::string& why() const { return reason; }
    // Ends every process below it (cgroup.kill, waiting at most 5 s for
    // the groups to empty) and removes its groups, the deepest first.
    void remove();

private:
    std::string dir, reason;
};

// The user and system time of a process in clock ticks (/proc/<pid>/stat),
// -1 when there is no such process.
long long process_cpu_ticks(pid_t pid);

#endif
