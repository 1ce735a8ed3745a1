// One whole file moved over a KwStream.
//
// Form of a file on the stream (one record):
//   XDR string   the file's base name (informational; the receiver always
//                chooses where the bytes go)
//   XDR hyper    the size in bytes (64-bit, signed, never negative)
//   XDR opaque   the bytes in chunks of 1 to 65536 bytes, in order, until
//                the size is reached (no chunk for an empty file)
//   end of record (the sender ends and flushes it; the receiver reads the
//   bytes and leaves the end of the record to its caller).
//
// The sender sends the size fstat gives when the send starts; a file that
// shrinks meanwhile fails the send (the record is left incomplete and the
// connection must be dropped), bytes added meanwhile are not sent.
//
// The receiver refuses, before writing a byte, a negative size or one above
// its bound (setMaxSize, EFBIG); while reading it refuses an empty chunk or
// one that runs past the announced size (EFBIG), and a record that ends
// before the size is reached (EPIPE). The connection's per-record bound is
// raised for the announced size only.
#ifndef VORAX_KWAPI_FILE_NET_FILE_H
#define VORAX_KWAPI_FILE_NET_FILE_H

#include <sys/types.h>

#include "foundation/containers/kw_string.h"

class FileDesc;
class KwStream;

class NetFile {
public:
    enum { CHUNK = 65536 };
    // Default bound on a received file: 4 GiB.
    static const unsigned long long DEFAULT_MAX_SIZE = 4ULL << 30;

    // Over the file's name (used in messages and as the base name sent),
    // its open descriptor and the stream; neither is owned.
    NetFile(const char* name, FileDesc* file, KwStream* stream);
    virtual ~NetFile();
    NetFile(const NetFile&) = delete;
    NetFile& operator=(const NetFile&) = delete;

    // Sends the whole file from offset 0 and ends the record (flushed).
    // 0, or a negative value with errno.
    virtual int sendFile();
    // Reads one file off the stream (already decoding) and writes it to
    // the descriptor from its current offset. 0, or a negative value with
    // errno; after a failure the descriptor holds a partial file.
    virtual int receiveFile();
    // Bytes moved by the last send or receive.
    virtual unsigned long long bytesMoved() const { return moved; }

    // Bound on a received file's size.
    void setMaxSize(unsigned long long bytes) { maxSize = bytes; }
    // The base name the sender gave (after receiveFile).
    const string& remoteName() const { return peerName; }
    // Why the last operation failed (empty when it did not).
    const string& failure() const { return why; }

private:
    int fail(int err, const char* text);

    string fileName;
    FileDesc* fd;
    KwStream* stream;
    unsigned long long moved = 0;
    unsigned long long maxSize = DEFAULT_MAX_SIZE;
    string peerName;
    string why;
};

// Receives one file off the stream into path: the bytes go to a temporary
// file in path's directory (kw_make_temp_file, ".tmp.<name>.XXXXXX", the
// given mode), which is moved to path (kw_install_file) only when the whole
// announced size arrived; any failure removes the temporary file and
// leaves path as it was. 0, or -1 with errno (*why, when given, says what
// failed). *bytes (may be null) gets the byte count.
int kw_receive_file(KwStream& s, const char* path, mode_t mode, unsigned long long maxSize,
                    unsigned long long* bytes, string* why);

// Sends the file at path (opened without following a link; a regular file
// only) as one file record. 0, or -1 with errno and *why.
int kw_send_file(KwStream& s, const char* path, unsigned long long* bytes, string* why);

// The two halves of kw_send_file, for a sender that must know it can read
// its files before it tells the receiver anything: the open (the
// descriptor, or -1 with errno and *why: "cannot open <path>: <reason>" or
// "<path>: not a regular file"), and the send of the open file as one
// file record named by path.
int kw_open_to_send(const char* path, string* why);
int kw_send_open_file(KwStream& s, const char* path, FileDesc& file, unsigned long long* bytes, string* why);

#endif
