/*
 * Hands the free inode count of one file system to its thresholds: check() takes a fresh statfs
 * and passes f_ffree to measured() with no unit label. When statfs fails, the error is logged and
 * no threshold sees an outdated count.
 */
#include "master/file_system_inode_monitor.h"

#include <cerrno>
#include <cstring>

#include "foundation/log/kw_debug.h"

FileSystemMonitor* FileSystemInodeMonitor::create(const std::string& dir, std::vector<FileSystemMonitor*>& list)
{
    return createOf<FileSystemInodeMonitor>(dir, &list, INODES);
}

FileSystemMonitor* FileSystemInodeMonitor::create(const std::string& dir) { return createOf<FileSystemInodeMonitor>(dir, nullptr, INODES); }

void FileSystemInodeMonitor::check()
{
    static const char* const fn = "virtual void FileSystemInodeMonitor::check()";
    if (!refresh()) {
        dprintfx(D_ALWAYS, 0, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n", fn,
                 dirs[0].c_str(), strerror(errno));
        return;
    }
    measured(static_cast<long long>(fsStatus.f_ffree), fn, "%s: FileSystemMonitor for %s is %s\n", "");
}
