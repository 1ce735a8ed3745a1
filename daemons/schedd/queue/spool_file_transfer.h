// The job queue daemon's spool files on a transaction stream, in the
// library's file transfer form (NetFile): received into a temporary file
// and installed durably under the final name, or sent from an open file.
// The daemon moves every file through here: the job command file and the
// executables of an arriving job, and an executable sent to a starter.
#ifndef VORAX_DAEMONS_SCHEDD_QUEUE_SPOOL_FILE_TRANSFER_H
#define VORAX_DAEMONS_SCHEDD_QUEUE_SPOOL_FILE_TRANSFER_H

#include <vector>

#include "foundation/containers/kw_string.h"

class KwStream;

class SpoolFileTransfer {
public:
    enum { CHUNK = 65536 };

    // Files installed under their final names whose bytes are not yet
    // synced: an arriving job's files, whose durability nothing relies on
    // before the job is stored complete, and which the start-up sweep
    // removes while it is not. Their caller syncs them all at once (syncAll) before it stores
    // the job complete; a file that is also a second name of another
    // (receiveOrLink) needs no sync of its own, the other's sync writes the
    // link count too. Descriptors still held are closed when it goes.
    class PendingSyncs {
    public:
        PendingSyncs() = default;
        PendingSyncs(const PendingSyncs&) = delete;
        PendingSyncs& operator=(const PendingSyncs&) = delete;
        ~PendingSyncs();
        // Keeps a descriptor of the open file fd; 0, or -1 when none can
        // be had or MAX_HELD are kept already (the caller syncs the file
        // itself then: a job of many executables holds no more descriptors).
        enum { MAX_HELD = 8 };
        int add(int fd);
        // Lets the file added last go unsynced (its installation failed).
        void dropLast();
        // 1 when the file named path is one of the files kept.
        int covers(const char* path) const;
        // Syncs every file kept and closes them, and the directory dir side
        // by side with the files, on a thread of its own (the two syncs do
        // not depend on each other, and each waits on the disk): 0, or -1
        // with the errno of a failed file sync, else of the directory's, and
        // dirFailed set to 1 when only the directory's failed.
        int syncAll(const char* dir, int& dirFailed);

    private:
        std::vector<int> fds;
        // Syncs and closes every file kept: 0, or the errno of the first
        // that failed.
        int syncFiles();
    };

    // Receives the next file record of a decoding stream into a new
    // temporary file made from tmpTemplate (ending in "XXXXXX"; never a
    // link followed, a stale file of the final name is replaced by the
    // rename), then moves it to finalName: the file is synced before the
    // rename (or, with later, left to later's syncAll), and with syncDir
    // the directory after it; without, the caller syncs the directory once
    // for every file it received (kw_sync_directory) before it relies on
    // the names. A file larger than maxBytes is refused. 1 received and
    // installed; 0 with errno set and nothing left behind.
    static int receive(KwStream& s, const char* tmpTemplate, const char* finalName, long long maxBytes,
                       unsigned long long& bytes, int syncDir = 1, PendingSyncs* later = nullptr);

    // receive, for a file that often has the bytes of a file already
    // installed in the same directory (a job command file that is also the
    // job's executable): the file is held in memory up to SAME_LIMIT bytes
    // and, when it equals sameAs byte for byte, finalName becomes a second
    // name of sameAs (a hard link), so the spool keeps and syncs one file
    // for both. The link count is synced with the file now, or, when
    // later holds sameAs already, by its sync there. Otherwise, or when sameAs cannot
    // be read or linked, the file is installed as receive installs it. The
    // directory is never synced here: the caller syncs it.
    enum { SAME_LIMIT = 1 << 20 };
    static int receiveOrLink(KwStream& s, const char* tmpTemplate, const char* finalName, long long maxBytes,
                             unsigned long long& bytes, const char* sameAs, PendingSyncs* later = nullptr);

    // Sends the open file fd as one file record named baseName. 1 sent;
    // 0 with errno set.
    static int send(KwStream& s, int fd, const char* baseName, unsigned long long& bytes);
};

#endif
