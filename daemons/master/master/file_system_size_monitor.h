// The free space of a file system: block size times free blocks.
#ifndef VORAX_DAEMONS_MASTER_MASTER_FILE_SYSTEM_SIZE_MONITOR_H
#define VORAX_DAEMONS_MASTER_MASTER_FILE_SYSTEM_SIZE_MONITOR_H

#include "master/file_system_monitor.h"

class FileSystemSizeMonitor : public FileSystemMonitor {
public:
    explicit FileSystemSizeMonitor(const std::string& dir) : FileSystemMonitor(dir) {}
    void check() override;
    int kind() const override { return SPACE; }
    // The monitor of list that watches dir's file system (dir added), else
    // a new one appended to list; null when dir can't be examined.
    static FileSystemMonitor* create(const std::string& dir, std::vector<FileSystemMonitor*>& list);
    // Always a new monitor; null when dir can't be examined.
    static FileSystemMonitor* create(const std::string& dir);
};

#endif
