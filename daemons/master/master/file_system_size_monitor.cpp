/*
 * Hands the free bytes of one file system to its thresholds after a fresh statfs; when that fails,
 * the error is logged and the thresholds are not called.
 */
#include "master/file_system_size_monitor.h"

#include <cerrno>
#include <cstring>

#include "foundation/log/kw_debug.h"

FileSystemMonitor* FileSystemSizeMonitor::create(const std::string& dir, std::vector<FileSystemMonitor*>& list)
{
    return createOf<FileSystemSizeMonitor>(dir, &list, SPACE);
}

FileSystemMonitor* FileSystemSizeMonitor::create(const std::string& dir) { return createOf<FileSystemSizeMonitor>(dir, nullptr, SPACE); }

void FileSystemSizeMonitor::check()
{
    static const char* const fn = "virtual void FileSystemSizeMonitor::check()";
    if (!refresh()) {
        dprintfx(D_ALWAYS, 0, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n", fn,
                 dirs[0].c_str(), strerror(errno));
        return;
    }
    // Both factors are widened before the multiplication: 4096 times 1048576 is 4294967296, one
    // more than 32 bits can hold.
    long long amount = static_cast<long long>(fsStatus.f_bsize) * static_cast<long long>(fsStatus.f_bfree);
    measured(amount, fn, "%s: FileSystemMonitor for %s is %s bytes\n", "B");
}
