// CkptCleanupTimer: the hand-over of the checkpoint file list to the
// administrator's cleanup program.
//
// Completed steps that may have been checkpointed have their checkpoint
// file path appended to "<spool>/ckpt_file_list" (KvDaemon::
// recordCkptFileName). Every CKPT_CLEANUP_INTERVAL seconds one cycle moves
// the list aside under a temporary name made by mkstemp, runs
// CKPT_CLEANUP_PROGRAM on it as the administrator (argument vector: the
// program, the temporary list, the interval; no shell), logs what it
// prints and how it ended, and appends what the program left in the
// temporary list back to the list. Appends, the rename and the merges are
// serialised by KvDaemon::ckpt_cleanup_lock, which is not held while the
// program runs.
//
// The list files are made and read with the administrator's identity for
// file access, switched for the calling thread alone (AdminFiles), so no
// other thread of the daemon changes identity meanwhile.
#ifndef VORAX_DAEMONS_SCHEDD_DAEMON_CKPT_CLEANUP_TIMER_H
#define VORAX_DAEMONS_SCHEDD_DAEMON_CKPT_CLEANUP_TIMER_H

#include <sys/types.h>

#include <atomic>
#include <mutex>

#include "foundation/concurrency/interval_timer.h"
#include "foundation/containers/kw_string.h"

class KvDaemon;
class Process;
class Semaphore;

class CkptCleanupTimer : public IntervalTimer {
public:
    explicit CkptCleanupTimer(KvDaemon* d);
    ~CkptCleanupTimer() override;

    // One cleanup cycle (the timer's thread; tests call it directly).
    void IntervalAction() override;
    // Appends the content of the file saved (a temporary list) to the
    // file list, under the daemon's ckpt_cleanup_lock. A temporary list
    // that is not a regular file of the identity the cycle works under
    // (a link, a device, somebody else's file put there) is not read.
    void copyList(string& list, string& saved);
    // The daemon stops: a cleanup program still running is killed, and
    // its cycle merges back what the program left and ends. Stays in force
    // until the timer is set running again.
    void stopProgram();

    // "<spool>/ckpt_file_list".
    static string listPath(const string& spool);

    // The traced exclusive hold of the daemon's ckpt_cleanup_lock.
    static void lockList(Semaphore& l, const char* who);
    static void unlockList(Semaphore& l, const char* who);

    // For one scope, the calling thread's file accesses and the files it
    // makes are the given user's and group's (the thread's file-system
    // identity; the process's effective ids and the other threads are left
    // alone). uid below 0 keeps the thread's own identity. A daemon that is
    // not root cannot switch: its own identity stays, which current() tells.
    class AdminFiles {
    public:
        AdminFiles(int uid, int gid);
        ~AdminFiles();
        AdminFiles(const AdminFiles&) = delete;
        AdminFiles& operator=(const AdminFiles&) = delete;
        // The file-system user in force for the thread.
        static uid_t current();

    private:
        int switched;
        uid_t oldUid;
        gid_t oldGid;
    };

    // Most bytes of one program run's output that are logged; the rest is
    // read and counted.
    enum { OUTPUT_LOGGED_MAX = 65536 };

    int update_interval(int milliseconds) override;

    KvDaemon* daemon;

private:
    // The program of the cycle under way (null between programs).
    std::mutex runningMutex;
    Process* running;
    std::atomic<int> stopping;
};

#endif
