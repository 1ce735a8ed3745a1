// The job queue daemon's spool files on a transaction stream, in the
// library's file transfer form (NetFile): received into a temporary file
// and installed durably under the final name, or sent from an open file.
// The daemon moves every file through here: the job command file and the
// executables of an arriving job, and an executable sent to a starter.
#ifndef VORAX_DAEMONS_SCHEDD_QUEUE_SPOOL_FILE_TRANSFER_H
#define VORAX_DAEMONS_SCHEDD_QUEUE_SPOOL_FILE_TRANSFER_H

#include "foundation/containers/kw_string.h"

class KwStream;

class SpoolFileTransfer {
public:
    enum { CHUNK = 65536 };

    // Receives the next file record of a decoding stream into a new
    // temporary file made from tmpTemplate (ending in "XXXXXX"; never a
    // link followed, a stale file of the final name is replaced by the
    // rename), then moves it to finalName: the file is synced before the
    // rename, and with syncDir the directory after it; without, the caller
    // syncs the directory once for every file it received (kw_sync_directory)
    // before it relies on the names. A file larger than maxBytes is
    // refused. 1 received and installed; 0 with errno set and nothing left
    // behind.
    static int receive(KwStream& s, const char* tmpTemplate, const char* finalName, long long maxBytes,
                       unsigned long long& bytes, int syncDir = 1);

    // receive, for a file that often has the bytes of a file already
    // installed and synced in the same directory (a job command file that
    // is also the job's executable): the file is held in memory up to
    // SAME_LIMIT bytes and, when it equals sameAs byte for byte, finalName
    // becomes a second name of sameAs (a hard link), so the spool keeps
    // and syncs one file for both. Otherwise, or when sameAs cannot be
    // read or linked, the file is installed as receive installs it. The
    // directory is never synced here: the caller syncs it.
    enum { SAME_LIMIT = 1 << 20 };
    static int receiveOrLink(KwStream& s, const char* tmpTemplate, const char* finalName, long long maxBytes,
                             unsigned long long& bytes, const char* sameAs);

    // Sends the open file fd as one file record named baseName. 1 sent;
    // 0 with errno set.
    static int send(KwStream& s, int fd, const char* baseName, unsigned long long& bytes);
};

#endif
