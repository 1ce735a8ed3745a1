// One whole file on a transaction stream.
#include "queue/spool_file_transfer.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/spool_file.h"

int SpoolFileTransfer::receive(KwStream& s, const char* tmpTemplate, const char* finalName, long long maxBytes,
                               unsigned long long& bytes)
{
    bytes = 0;
    s.decode();
    string base;
    long long size = -1;
    if (!s.route(base) || !kw_linux_xdr_int64_t(s.xdr(), &size)) {
        errno = EPROTO;
        return 0;
    }
    if (size < 0 || (maxBytes >= 0 && size > maxBytes)) {
        errno = EFBIG;
        return 0;
    }
    string tmp;
    int fd = kw_make_temp_file(tmpTemplate, 0700, tmp);
    if (fd < 0) return 0;
    long long left = size;
    int ok = 1;
    while (ok && left > 0) {
        char* p = nullptr;
        unsigned int len = 0;
        if (!xdr_bytes(s.xdr(), &p, &len, CHUNK) || len == 0 || static_cast<long long>(len) > left) {
            errno = EPROTO;
            ok = 0;
        } else if (kw_write_all(fd, p, len) != 0) {
            ok = 0;
        }
        free(p);
        if (ok) {
            left -= len;
            bytes += len;
        }
    }
    if (ok && !s.skiprecord()) {
        errno = EPROTO;
        ok = 0;
    }
    int e = errno;
    if (::close(fd) != 0 && ok) {
        e = errno;
        ok = 0;
    }
    if (ok && kw_install_file(tmp.chars(), finalName) != 0) {
        e = errno;
        ok = 0;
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
    struct stat sb;
    if (::fstat(fd, &sb) != 0) return 0;
    s.encode();
    string base(baseName);
    long long size = sb.st_size;
    if (!s.route(base) || !kw_linux_xdr_int64_t(s.xdr(), &size)) {
        errno = EPIPE;
        return 0;
    }
    std::vector<char> buf(CHUNK);
    long long left = size;
    while (left > 0) {
        ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(left < static_cast<long long>(CHUNK) ? left : static_cast<long long>(CHUNK)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return 0;
        }
        char* p = buf.data();
        unsigned int len = static_cast<unsigned int>(n);
        if (!xdr_bytes(s.xdr(), &p, &len, CHUNK)) {
            errno = EPIPE;
            return 0;
        }
        left -= n;
        bytes += static_cast<unsigned long long>(n);
    }
    if (!s.endofrecord(TRUE)) {
        errno = EPIPE;
        return 0;
    }
    return 1;
}
