// The free inodes of a file system (not for Reiser file systems, which set
// no limit).
#ifndef VORAX_DAEMONS_MASTER_MASTER_FILE_SYSTEM_INODE_MONITOR_H
#define VORAX_DAEMONS_MASTER_MASTER_FILE_SYSTEM_INODE_MONITOR_H

#include "master/file_system_monitor.h"

class FileSystemInodeMonitor : public FileSystemMonitor {
public:
    explicit FileSystemInodeMonitor(const std::string& dir) : FileSystemMonitor(dir) {}
    void check() override;
    int kind() const override { return INODES; }
    static FileSystemMonitor* create(const std::string& dir, std::vector<FileSystemMonitor*>& list);
    static FileSystemMonitor* create(const std::string& dir);
};

#endif
