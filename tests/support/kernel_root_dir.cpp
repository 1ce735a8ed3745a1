/*
 * Gives each test a temporary directory in place of "/" for the kernel-file readers. SetUp must
 * run before the writers, because they build their paths by appending to the root it creates.
 */
#include "kernel_root_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "file_text.h"
#include "kwapi/process/kernel_root.h"

void KernelRootDir::SetUp()
{
    root = make_temp_dir("vorax-kroot");
    mkdir((root + "/proc").c_str(), 0755);
    KernelRoot::set(root);
}

void KernelRootDir::TearDown()
{
    // Readers go back to the real root before the tree they were pointed at is deleted.
    KernelRoot::set("/");
    std::string cmd = "rm -rf '" + root + "'";
    (void)!system(cmd.c_str());
}

void KernelRootDir::put(const std::string& name, const std::string& text)
{
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        mkdir((root + "/proc/" + name.substr(0, slash)).c_str(), 0755);
    std::ofstream(root + "/proc/" + name) << text;
}

void KernelRootDir::makeDir(const std::string& fixed)
{
    std::string path = root;
    size_t at = 0;
    // Each round adds one component: "/sys/fs" makes root/sys, then root/sys/fs. A folder that
    // already exists makes mkdir fail, which is ignored.
    while (at < fixed.size()) {
        size_t next = fixed.find('/', at + 1);
        if (next == std::string::npos)
            next = fixed.size();
        path += fixed.substr(at, next - at);
        mkdir(path.c_str(), 0755);
        at = next;
    }
}

void KernelRootDir::putFile(const std::string& fixed, const std::string& text)
{
    size_t slash = fixed.rfind('/');
    if (slash != std::string::npos && slash > 0)
        makeDir(fixed.substr(0, slash));
    std::ofstream(root + fixed) << text;
}

std::string stat_line(int pid, const std::string& name, char state, int ppid, int n, long utime)
{
    std::string s = std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(ppid);
    // With n = 6 the line ends "5 6"; below 5 only the first four fields appear.
    for (int field = 5; field <= n; ++field)
        s += " " + std::to_string(field == 14 ? utime : field);
    return s + "\n";
}
