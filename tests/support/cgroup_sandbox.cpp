/*
 * Makes a directory in the first cgroup2 mount listed as read-write and takes it down again. The
 * member dir is set after mkdir succeeds, so an empty one means there is nothing to remove and a
 * second remove() does nothing. Taking down must go in order: kill, wait until the groups are
 * empty, then remove directories, because the kernel refuses to remove a group that still holds
 * processes or child groups.
 */
#include "cgroup_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "cluster_run.h"
#include "file_text.h"

namespace {

std::string cgroup2_mount()
{
    std::istringstream in(read_file("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        // The file system type follows " - "; the fields before it vary in number, so the type
        // cannot be found by counting.
        size_t sep = line.find(" - ");
        if (sep == std::string::npos || line.compare(sep + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream head(line.substr(0, sep));
        std::string id, parent, dev, root, mnt, opts;
        head >> id >> parent >> dev >> root >> mnt >> opts;
        if (opts.compare(0, 2, "rw") == 0) return mnt;
    }
    return "";
}

// Removes directories alone: the control files in a cgroup cannot be unlinked and go with their
// group.
void remove_tree(const std::string& dir)
{
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> children;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (e->d_type == DT_DIR && n != "." && n != "..") children.push_back(dir + "/" + n);
        }
        closedir(d);
        for (const std::string& c : children) remove_tree(c);
    }
    rmdir(dir.c_str());
}

}  // namespace

CgroupSandbox::CgroupSandbox(const std::string& name)
{
    std::string mnt = cgroup2_mount();
    if (mnt.empty()) {
        reason = "no writable cgroup2 mount";
        return;
    }
    std::string d = mnt + "/" + name + "." + std::to_string(getpid());
    if (mkdir(d.c_str(), 0755) != 0) {
        reason = "cannot make " + d + ": " + strerror(errno);
        return;
    }
    dir = d;
}

CgroupSandbox::~CgroupSandbox() { remove(); }

void CgroupSandbox::remove()
{
    if (dir.empty()) return;
    int fd = open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, "1", 1);   // nothing left to end is no failure
        close(fd);
    }
    for (int i = 0; i < 500; ++i) {
        if (read_file(dir + "/cgroup.events").find("populated 1") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Children go before their parent.
    remove_tree(dir);
    dir.clear();
}

long long process_cpu_ticks(pid_t pid)
{
    _ProcInfo s;
    return read_stat("/proc/" + std::to_string(pid) + "/stat", s) ? (long long)s.utime + s.stime : -1;
}
