// Test fixture: the kernel's CPU, memory-node and device-tree files below a
// kernel root, in the layout the execution daemon reads.
#ifndef VORAX_TESTS_SUPPORT_CPU_TOPOLOGY_TREE_H
#define VORAX_TESTS_SUPPORT_CPU_TOPOLOGY_TREE_H

#include <string>
#include <vector>

class CpuTopologyTree {
public:
    explicit CpuTopologyTree(const std::string& root) : root(root) {}

    // /sys/devices/system/cpu/cpu<n>: its online file holds online ('1' or
    // '0'; no file for 0), a physical_id file holds n when asked.
    void cpu(int n, char online, bool physicalId);
    // /sys/devices/system/node/node<k> with its meminfo (MemTotal kb) and
    // links cpu<n> to the CPUs' folders.
    void node(int k, long long memKb, const std::vector<int>& cpus);
    // n processor cores in /proc/device-tree/cpus.
    void cores(int n);
    void setOnline(int n, char c);
    // The first byte of the online file, '\0' when it has none.
    char online(int n) const;
    void setNodeMemory(int k, long long memKb);

    // 2 cores of 4 threads over 2 nodes (cpu0-3 on node0, cpu4-7 on
    // node1), every CPU online, with physical ids.
    void twoCoresFourThreads();
    // This host's shape: no device tree, no physical ids, cpu0 without an
    // online file, the other CPUs online, all on node0, and the cpufreq
    // and cpuidle folders beside them.
    void hostShaped(int cpus);
    // Links the host's /proc, /dev, /var and /sys/class into the tree, so
    // that a daemon running over it sees the host's processes, terminals,
    // logins and interfaces and only the CPUs and nodes of this tree. The
    // tree's /proc is then the host's: cores() cannot be used with it.
    void linkHostFiles();

    std::string root;
};

#endif
