// One file system the master watches, for free space or for free inodes:
// the watched directories that lie on it, the thresholds the measurements
// go to, and the last statfs of its first directory. One monitor of each
// kind serves every watched directory of a file system.
#ifndef VORAX_DAEMONS_MASTER_MASTER_FILE_SYSTEM_MONITOR_H
#define VORAX_DAEMONS_MASTER_MASTER_FILE_SYSTEM_MONITOR_H

#include <sys/statfs.h>

#include <mutex>
#include <string>
#include <vector>

class Threshhold;

bool operator==(const __fsid_t& a, const __fsid_t& b);

class FileSystemMonitor {
public:
    enum Kind { SPACE = 1, INODES = 2 };

    explicit FileSystemMonitor(const std::string& dir);
    virtual ~FileSystemMonitor();
    FileSystemMonitor(const FileSystemMonitor&) = delete;
    FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

    virtual void check() = 0;
    virtual int kind() const = 0;

    void addDir(const std::string& dir);
    // Takes the threshold over.
    void addThreshhold(Threshhold* t);
    // statfs of the first directory into fsStatus: 1, or 0 (errno set).
    int refresh();
    void setLogs(int v);
    void setSavelogs(int v);
    void setSchedd(int v);
    void setStartd(int v);
    void setHistory(int v);
    void setReservationHistory(int v);
    // The thresholds of the same kinds in other take over their state and
    // last measurement (a new set-up replacing other).
    void takeOverState(const FileSystemMonitor& other);

    // "Filesystem ID = <id words>\nDirectory(ies) =<dirs joined by ", ">".
    std::string describe() const;

    std::vector<std::string> dirs;
    std::vector<Threshhold*> threshholds;
    std::string description;
    struct statfs fsStatus;

    // Every monitor in existence.
    static std::vector<FileSystemMonitor*> _monitors;
    static std::mutex monitorsMtx;
    // The statfs the monitors call (tests give file systems of their own).
    static int (*statfsFn)(const char* path, struct statfs* out);

protected:
    // Logs the amount and hands it to every threshold, in order.
    void measured(long long amount, const char* fn, const char* format, const char* label);
    // create's steps shared by both kinds: statfs, the Reiser test, the id
    // line, the search of list. 0 when the directory can't be examined or
    // is not monitored; found is set when a monitor of list watches its
    // file system already.
    static int locate(const std::string& dir, std::vector<FileSystemMonitor*>* list, int kind,
                      FileSystemMonitor*& found);
    // The create operations of the kind M: with list, the monitor of list
    // for dir's file system or a new one appended; without, a new one.
    template <class M>
    static FileSystemMonitor* createOf(const std::string& dir, std::vector<FileSystemMonitor*>* list, int kind)
    {
        FileSystemMonitor* found = nullptr;
        if (!locate(dir, list, kind, found)) return nullptr;
        if (found != nullptr) return found;
        FileSystemMonitor* m = new M(dir);
        if (list != nullptr) list->push_back(m);
        return m;
    }
};

#endif
