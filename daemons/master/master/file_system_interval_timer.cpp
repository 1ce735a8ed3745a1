#include "master/file_system_interval_timer.h"

#include "foundation/concurrency/thread.h"
#include "master/file_system_monitor.h"

FileSystemIntervalTimer::FileSystemIntervalTimer(const std::vector<FileSystemMonitor*>& list, int ms)
    : monitors(list), intervalMs(ms)
{
    work();
    update_interval(intervalMs);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void FileSystemIntervalTimer::work()
{
    // A pass holds no lock: the thread control is given up for its length
    // (and taken back only by a thread that held it).
    int held = Thread::loseControl();
    for (FileSystemMonitor* m : monitors) m->check();
    if (held) Thread::gainControl();
}

void FileSystemIntervalTimer::destroy()
{
    update_interval(0);
    wait_till_inactive();
    delete this;
}

void FileSystemIntervalTimer::destroy(void* timer) { static_cast<FileSystemIntervalTimer*>(timer)->destroy(); }
