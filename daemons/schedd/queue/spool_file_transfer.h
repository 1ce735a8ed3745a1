// One whole file on a transaction stream, in the form the submit client
// writes it: an XDR string (the file's base name), an XDR 64-bit size, the
// bytes as XDR opaque chunks of at most 65536 bytes, end of record.
//
// This is the daemon's one use point of the file transfer form: receiving
// the job command file and the executables of an arriving job, and
// sending an executable to a starter.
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
    // rename), then moves it durably to finalName. A file larger than
    // maxBytes is refused. 1 received and installed; 0 with errno set and
    // nothing left behind.
    static int receive(KwStream& s, const char* tmpTemplate, const char* finalName, long long maxBytes,
                       unsigned long long& bytes);

    // Sends the open file fd as one file record named baseName. 1 sent;
    // 0 with errno set.
    static int send(KwStream& s, int fd, const char* baseName, unsigned long long& bytes);
};

#endif
