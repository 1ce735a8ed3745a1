// One whole file on a transaction stream, through the library's file
// transfer (NetFile).
#include "queue/spool_file_transfer.h"

#include <cerrno>
#include <unistd.h>

#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/concurrency/thread.h"
#include "kwapi/file/net_file.h"
#include "kwapi/spool/spool_file.h"

int SpoolFileTransfer::receive(KwStream& s, const char* tmpTemplate, const char* finalName, long long maxBytes,
                               unsigned long long& bytes, int syncDir)
{
    bytes = 0;
    s.decode();
    string tmp;
    int fd = kw_make_temp_file(tmpTemplate, 0700, tmp);
    if (fd < 0) return 0;
    int ok;
    int e = 0;
    {
        FileDesc file(fd);   // closed when the transfer is done
        NetFile nf(tmp.chars(), &file, &s);
        if (maxBytes >= 0) nf.setMaxSize(static_cast<unsigned long long>(maxBytes));
        ok = nf.receiveFile() == 0;
        if (!ok) e = errno;
        bytes = nf.bytesMoved();
        if (ok && !s.skiprecord()) {
            ok = 0;
            e = EPROTO;
        }
        if (ok) {
            ControlGivenUp disk;
            if (::fsync(file.fd()) != 0) {
                ok = 0;
                e = errno;
            }
        }
    }
    if (ok && kw_install_synced_file(tmp.chars(), finalName, syncDir) != 0) {
        ok = 0;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.chars());
        errno = e;
        return 0;
    }
    return 1;
}

int SpoolFileTransfer::send(KwStream& s, int fd, const char* baseName, unsigned long long& bytes)
{
    bytes = 0;
    s.encode();
    int own = ::dup(fd);
    if (own < 0) return 0;
    FileDesc file(own);
    NetFile nf(baseName, &file, &s);
    int rc = nf.sendFile();
    bytes = nf.bytesMoved();
    return rc == 0 ? 1 : 0;
}
