// Test helper: the answer of a stand-in job queue daemon to a starter's
// request for a step's program (59): whether the file was found, then the
// file itself as a NetFile.
#ifndef VORAX_TESTS_SUPPORT_PROGRAM_SEND_H
#define VORAX_TESTS_SUPPORT_PROGRAM_SEND_H

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/file/net_file.h"

// Sends the program at path on stream (turned to encoding here); a file
// that cannot be opened is answered "not found". False when the stream
// failed or nothing was found; moved, once the file went out, gets the
// bytes of it that were sent.
inline bool send_program(KwStream* stream, const std::string& path, long long* moved = nullptr)
{
    stream->encode();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int found = fd >= 0 ? 1 : 0;
    bool ok = xdr_int(stream->xdr(), &found) && stream->endofrecord(TRUE);
    if (!ok || !found) {
        if (fd >= 0) close(fd);
        return false;
    }
    FileDesc* file = new FileDesc(fd);
    NetFile nf(path.c_str(), file, stream);
    ok = nf.sendFile() >= 0;
    if (moved) *moved = static_cast<long long>(nf.bytesMoved());
    delete file;
    return ok;
}

#endif
