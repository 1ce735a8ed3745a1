// Process tracking: the execution daemon follows every starter's processes
// as one group, so that a step's processes can be frozen, thawed and ended
// together, and a restarted daemon finds its starters again. The commands
// are those of the tracking contract: 0 register the daemon, 2 register a
// starter, 3 the interface version (1000), 4 suspend, 5 resume, 6 set the
// state word; the job list gives every tracked starter with its state.
//
// Two back ends, chosen by configuration:
//   - CGROUP2 (the default on Linux): a cgroup v2 subtree below the
//     daemon's own group (found through /proc/self/mountinfo and
//     /proc/self/cgroup), the daemon in a leaf of its own and one group per
//     starter ("starter.<token>", made before the starter is forked, or
//     "starter.<pid>") with a child group "tasks" that the starter's task
//     processes enter before their program runs; suspend and resume
//     freeze and thaw only that child (waiting a bounded time for its
//     cgroup.events), so that a stopped step's starter still takes and
//     answers its orders; the job list, the state words and cgroup.kill
//     cover the starter's whole group, the child included; the state
//     words live in a root-owned file of the daemon's spool;
//   - FILE: the contract's command file "/proc/processtracking/pt_cmd" and
//     job list "/proc/processtracking/pt_jobs" below the kernel root, the
//     module found in /proc/modules and loaded with a configured program.
// With tracking off every operation answers 0 and touches nothing.
#ifndef VORAX_KWAPI_PROCESS_PROCESS_TRACKER_H
#define VORAX_KWAPI_PROCESS_PROCESS_TRACKER_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class ProcessTracker {
public:
    enum Backend { OFF = 0, CGROUP2 = 1, FILE_CONTRACT = 2 };
    enum { INTERFACE_VERSION = 1000 };
    // CGROUP2: the child of a starter's group that holds its tasks.
    static constexpr const char* TASK_GROUP = "tasks";

    struct Settings {
        Backend backend = OFF;
        std::string extensionDir;            // FILE: the module's directory
        std::string insmod = "/sbin/insmod"; // FILE: the program that loads it
        std::string stateFile;               // CGROUP2: the state words (spool)
        std::string subtree = "Vorax_startd";// CGROUP2: the subtree's name
    };

    explicit ProcessTracker(const Settings& s);

    Backend backend() const { return settings.backend; }

    // Makes tracking ready: FILE loads the module when /proc/modules does
    // not list it, checks the version and registers the daemon; CGROUP2
    // finds a writable cgroup2 mount, makes the subtree and moves the
    // daemon into its leaf. 0, or -1 with the reason in why().
    int start(pid_t self);

    // FILE: the steps of start(), one by one, for a caller that reports
    // each failure its own way; errno is left as the failure set it.
    // Whether /proc/modules lists the module: 0 (loaded set or cleared),
    // -1 when /proc/modules cannot be read.
    int queryLoad(int& loaded);
    // Loads module with the configured program: 0 loaded, -1 when the
    // module file cannot be read, otherwise 1 with the program's wait
    // status in waitStatus.
    int loadModule(const std::string& module, int& waitStatus);
    // The interface version (code 3) and the daemon's registration (code
    // 0): 0, or -1 when the command failed.
    int versionCheck();
    int registerDaemon(pid_t self);
    // FILE: writes one command on the command file, retrying a failed
    // write up to retries more times at once: the result of the last write
    // (above 0: done), or -1 when the command file cannot be opened.
    int sendCommand(const char* text, int retries);

    // CGROUP2: makes the group a starter enters before its program runs
    // (so that nothing it starts escapes) and answers the path of its
    // cgroup.procs (the child writes "0" there); empty for other back ends
    // or when the group cannot be made.
    std::string prepareGroup(const std::string& token);
    // Removes a prepared group that no starter entered.
    void dropPrepared(const std::string& token);
    // In a task process of a tracked starter, before its program runs:
    // moves the calling process into the task group of the starter's
    // cgroup. 0 when it entered, or when the caller is no tracked starter's
    // child (nothing to do); -1 with errno when the move failed.
    static int enterTaskGroup();
    // Registers a starter: CGROUP2 keeps the prepared group of token (or
    // makes "starter.<pid>") as the starter's, with the pid in it; FILE
    // writes "2,pid".
    int registerJob(pid_t starter, const std::string& token);
    int registerJob(pid_t starter) { return registerJob(starter, ""); }
    int suspendJob(pid_t starter, int ignoreState);
    int resumeJob(pid_t starter, int ignoreState);
    int setState(pid_t starter, int state);
    // The tracked starters with their state words.
    int jobList(std::vector<std::pair<int, int>>& out);
    // CGROUP2: ends every process of the starter's group and removes the
    // group; FILE: nothing (the module ends them). 0, or -1.
    int killJob(pid_t starter);

    // CGROUP2: the group directory of a starter (empty for other back ends).
    std::string groupPath(pid_t starter) const;
    // CGROUP2: the group that suspend and resume freeze and thaw: the
    // task group of the starter's group (the group itself for a group made
    // without one).
    std::string freezeGroup(pid_t starter) const;
    // CGROUP2: 1 when cgroup.events of that group says frozen.
    int isFrozen(pid_t starter) const;

    const std::string& why() const { return reason; }

    // Test seam: the write of one command to the command file (FILE); the
    // default is write(2).
    static void setCommandWriter(std::function<ssize_t(int, const char*, size_t)> w);

private:
    int cgroupFreeze(pid_t starter, int freeze);
    struct Entry {
        int pid;
        int state;
        std::string group;   // the group's name below the subtree
    };
    int readEntries(std::vector<Entry>& out) const;
    int readStates(std::vector<std::pair<int, int>>& out) const;
    int writeState(pid_t starter, int state, int remove, const std::string& group);

    Settings settings;
    std::string base;      // CGROUP2: the subtree directory
    std::string reason;
};

#endif
