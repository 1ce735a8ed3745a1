// The periodic pass over the file-system monitors: every monitor is
// measured once at construction, on the constructing thread, and then once
// a period.
#ifndef VORAX_DAEMONS_MASTER_MASTER_FILE_SYSTEM_INTERVAL_TIMER_H
#define VORAX_DAEMONS_MASTER_MASTER_FILE_SYSTEM_INTERVAL_TIMER_H

#include <vector>

#include "foundation/concurrency/interval_timer.h"

class FileSystemMonitor;

class FileSystemIntervalTimer : public IntervalTimer {
public:
    // The monitors are not owned.
    FileSystemIntervalTimer(const std::vector<FileSystemMonitor*>& monitors, int intervalMs);
    ~FileSystemIntervalTimer() override;
    void IntervalAction() override { work(); }
    void work();
    // Disarms the timer, waits for a pass in progress, deletes the timer.
    void destroy();
    static void destroy(void* timer);

    std::vector<FileSystemMonitor*> monitors;
    int intervalMs;
};

#endif
