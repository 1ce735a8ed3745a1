/*
 * Builds a small copy of the kernel's /sys and /proc files below root, one CPU, node or core set
 * at a time, with two ready-made layouts on top. State lives in the files themselves, so setOnline
 * and setNodeMemory change a tree by rewriting a file, and online reads it back from disk. Folders
 * are made on demand, which leaves cpu and node free to come in either order.
 */
#include "cpu_topology_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

// Makes each parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
// slash, and a folder that already exists just makes mkdir fail, which is ignored.
void makeDirs(const std::string& path)
{
    for (size_t at = 1; at <= path.size(); ++at)
        if (at == path.size() || path[at] == '/')
            mkdir(path.substr(0, at).c_str(), 0755);
}

void write(const std::string& path, const std::string& text)
{
    makeDirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text;
}

}  // namespace

void CpuTopologyTree::cpu(int n, char on, bool physicalId)
{
    const std::string dir = root + "/sys/devices/system/cpu/cpu" + std::to_string(n);
    makeDirs(dir);
    // This tests the byte 0, not the character '0': '0' writes a file that says offline, 0 writes
    // none.
    if (on != 0)
        write(dir + "/online", std::string(1, on) + "\n");
    if (physicalId)
        write(dir + "/physical_id", std::to_string(n) + "\n");
}

void CpuTopologyTree::node(int k, long long memKb, const std::vector<int>& cpus)
{
    const std::string dir = root + "/sys/devices/system/node/node" + std::to_string(k);
    makeDirs(dir);
    setNodeMemory(k, memKb);
    for (int n : cpus) {
        std::string link = dir + "/cpu" + std::to_string(n);
        // An old link is removed first so that a node can be described again. The target is
        // relative to the node's folder, so it resolves inside this tree wherever root is.
        unlink(link.c_str());
        (void)!symlink(("../../cpu/cpu" + std::to_string(n)).c_str(), link.c_str());
    }
    write(dir + "/cpulist", "\n");
}

void CpuTopologyTree::setNodeMemory(int k, long long memKb)
{
    write(root + "/sys/devices/system/node/node" + std::to_string(k) + "/meminfo",
          "Node " + std::to_string(k) + " MemTotal:       " + std::to_string(memKb) + " kB\nNode " + std::to_string(k) +
              " MemFree:        1024 kB\n");
}

void CpuTopologyTree::cores(int n)
{
    const std::string dir = root + "/proc/device-tree/cpus";
    makeDirs(dir);
    for (int k = 0; k < n; ++k)
        makeDirs(dir + "/Selvane@" + std::to_string(k));
    // An entry that is not a core: a reader that counted every folder here would get n + 1.
    makeDirs(dir + "/l2-cache@0");
}

void CpuTopologyTree::setOnline(int n, char c)
{
    write(root + "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/online", std::string(1, c) + "\n");
}

char CpuTopologyTree::online(int n) const
{
    std::ifstream in(root + "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/online");
    char c = '\0';
    if (!in.get(c))
        return '\0';
    return c;
}

void CpuTopologyTree::twoCoresFourThreads()
{
    for (int n = 0; n < 8; ++n)
        cpu(n, '1', true);
    // 8388608 kB is 8 GiB for each node.
    node(0, 8388608, {0, 1, 2, 3});
    node(1, 8388608, {4, 5, 6, 7});
    cores(2);
}

void CpuTopologyTree::hostShaped(int cpus)
{
    std::vector<int> all;
    for (int n = 0; n < cpus; ++n) {
        cpu(n, n == 0 ? 0 : '1', false);
        all.push_back(n);
    }
    makeDirs(root + "/sys/devices/system/cpu/cpufreq");
    makeDirs(root + "/sys/devices/system/cpu/cpuidle");
    node(0, 16314312, all);
}

void CpuTopologyTree::linkHostFiles()
{
    // Only /sys is a real folder, because /sys/class is linked inside it beside the tree's own
    // /sys/devices.
    makeDirs(root + "/sys");
    for (const char* fixed : {"/proc", "/dev", "/var", "/sys/class"})
        (void)!symlink(fixed, (root + fixed).c_str());
}
