// PipedNetFile: a file that travels over a pair of streams (the pipes of
// a child process) and is handed between them and a connection, in the
// NetFile form (net_file.h), without ever being written anywhere between.
//
// Over the name, an open descriptor (may be null for a forward), the
// transaction stream (may be null) and the pipe streams: in (read from the
// child, or by the child from its parent) and out (written to the other
// end of the pipes):
//   sendFile            the file -> out
//   receiveFile         in -> the file (from its current offset)
//   forwardFileToSocket in -> the transaction stream
//   forwardFileToPipe   the transaction stream -> out
// Each ends the record it writes (flushed) and leaves the end of the one
// it reads to its caller. A failure throws a KwError* (the caller deletes
// it) whose cause is 1 when a stream broke (the exchange cannot go on) and
// 0 when the file itself could not be read or written.
#ifndef VORAX_KWAPI_FILE_PIPED_NET_FILE_H
#define VORAX_KWAPI_FILE_PIPED_NET_FILE_H

#include "kwapi/file/net_file.h"

class KwError;

class PipedNetFile : public NetFile {
public:
    PipedNetFile(const char* name, FileDesc* file, KwStream* transaction, KwStream* in, KwStream* out);
    ~PipedNetFile() override;

    int sendFile() override;
    int receiveFile() override;
    int forwardFileToSocket();
    int forwardFileToPipe();
    unsigned long long bytesMoved() const override { return forwarded ? forwarded : NetFile::bytesMoved(); }

    enum { CAUSE_FILE = 0, CAUSE_STREAM = 1 };

private:
    int forward(KwStream& from, KwStream& to);
    [[noreturn]] void raise(int cause, const char* what);

    string name;
    FileDesc* file;
    KwStream* transaction;
    KwStream* in;
    KwStream* out;
    unsigned long long forwarded = 0;
    unsigned long long bound = DEFAULT_MAX_SIZE;
};

#endif
