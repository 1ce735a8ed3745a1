/*
 * Moves one whole file over a stream as a header (base name, size) followed by length-prefixed
 * chunks. NetFile holds the two transfer loops and works on a descriptor and stream it is lent;
 * the free functions add the handling of paths. Receiving goes through a temporary file that is
 * installed only after a complete transfer, while sending is split into an open and a send.
 * Failures travel as -1 with errno plus a text, so errno is saved before any cleanup call that
 * could change it.
 */
#include "kwapi/file/net_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/spool_file.h"

NetFile::NetFile(const char* name, FileDesc* file, KwStream* s)
    : fileName(name ? name : ""), fd(file), stream(s) {}

NetFile::~NetFile() {}

// Sets errno last, because assigning the text could change it. The error is passed by value, so
// fail(errno, ...) keeps the original code.
int NetFile::fail(int err, const char* text)
{
    why = text;
    errno = err;
    return -1;
}

int NetFile::sendFile()
{
    moved = 0;
    why = "";
    if (!fd || !stream || fd->fd() < 0) return fail(EBADF, "no file or no stream");
    struct stat sb;
    if (::fstat(fd->fd(), &sb) != 0) return fail(errno, "cannot stat the file");
    if (!S_ISREG(sb.st_mode)) return fail(EINVAL, "not a regular file");
    KwStream& s = *stream;
    s.encode();
    const char* full = fileName.chars();
    const char* slash = strrchr(full, '/');
    string base(slash ? slash + 1 : full);
    long long size = sb.st_size;
    if (!s.route(base) || !kw_linux_xdr_int64_t(s.xdr(), &size)) return fail(EPIPE, "the connection failed");
    // A small file needs no whole chunk of zeroed memory (a short command
    // sends a script of a few hundred bytes).
    std::vector<char> buf(size < (long long)CHUNK ? (size_t)(size > 0 ? size : 1) : (size_t)CHUNK);
    long long off = 0;
    while (off < size) {
        // A file of 150000 bytes goes out as chunks of 65536, 65536 and 18928 bytes.
        long long want = size - off < (long long)CHUNK ? size - off : (long long)CHUNK;
        // Reads at an explicit offset, so the descriptor's current position does not matter. A
        // short read just makes a shorter chunk, since the length sent is the count read.
        ssize_t n = ::pread(fd->fd(), buf.data(), (size_t)want, (off_t)off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno, "cannot read the file");
        if (n == 0) return fail(EIO, "the file shrank while it was sent");
        char* p = buf.data();
        unsigned int len = (unsigned int)n;
        if (!xdr_bytes(s.xdr(), &p, &len, CHUNK)) return fail(EPIPE, "the connection failed");
        off += n;
        moved = (unsigned long long)off;
    }
    if (!s.endofrecord(TRUE)) return fail(EPIPE, "the connection failed");
    dprintfx(D_FULLDEBUG, 0, "NetFile: sent %s, %llu bytes.\n", full, moved);
    return 0;
}

int NetFile::receiveFile()
{
    moved = 0;
    why = "";
    peerName = "";
    if (!fd || !stream || fd->fd() < 0) return fail(EBADF, "no file or no stream");
    KwStream& s = *stream;
    s.decode();
    string base;
    long long size = -1;
    if (!s.route(base) || !kw_linux_xdr_int64_t(s.xdr(), &size)) return fail(EPIPE, "no file header");
    peerName = base;
    if (size < 0) return fail(EINVAL, "a negative file size");
    if ((unsigned long long)size > maxSize) return fail(EFBIG, "the file is larger than allowed");
    // The record holds the size plus 4 bytes of length and up to 3 of
    // padding per chunk; room for that and no more.
    unsigned long long chunks = ((unsigned long long)size + CHUNK - 1) / CHUNK;
    unsigned long oldLimit = s.recordLimit();
    // For 150000 bytes there are 3 chunks, so the allowance is 150000 + 24 + 64 beyond what the
    // record has already used.
    unsigned long need = s.recordBytesRead() + (unsigned long)size + 8 * (unsigned long)chunks + 64;
    if (need > oldLimit) s.setRecordLimit(need);
    std::vector<char> buf(CHUNK);
    long long left = size;
    // From here on errors break out of the loop instead of returning, so that the record limit is
    // put back below.
    int rc = 0;
    while (left > 0) {
        // With a non-null pointer xdr_bytes decodes into this buffer and allocates nothing; a
        // length above CHUNK makes it fail.
        char* p = buf.data();
        unsigned int len = 0;
        if (!xdr_bytes(s.xdr(), &p, &len, CHUNK)) {
            rc = fail(EPIPE, "the transfer broke off or a chunk was malformed before the whole file arrived");
            break;
        }
        // An empty chunk would leave the remaining count unchanged, and the loop could run without
        // end.
        if (len == 0) {
            rc = fail(EPROTO, "an empty chunk");
            break;
        }
        // Checked before the write, so no byte beyond the announced size reaches the file.
        if ((long long)len > left) {
            rc = fail(EFBIG, "more bytes than the announced size");
            break;
        }
        // A short write counts as a failure too; EIO is reported when errno is zero.
        if (fd->write(p, len) != (int)len) {
            rc = fail(errno ? errno : EIO, "cannot write the file");
            break;
        }
        left -= len;
        moved += len;
    }
    // Whatever follows in this record gets the normal bound again.
    if (need > oldLimit) s.setRecordLimit(s.recordBytesRead() + oldLimit);
    if (rc == 0)
        dprintfx(D_FULLDEBUG, 0, "NetFile: received %s (sent as %s), %llu bytes.\n", fileName.chars(),
                 peerName.chars(), moved);
    return rc;
}

int kw_receive_file(KwStream& s, const char* path, mode_t mode, unsigned long long maxSize,
                    unsigned long long* bytes, string* why)
{
    if (bytes) *bytes = 0;
    if (!path || !*path) {
        if (why) *why = "no file name";
        errno = EINVAL;
        return -1;
    }
    // A hidden name beside the file, so a scan of the directory for the
    // files' own names never takes a temporary file left by a crash for one.
    const char* slash = strrchr(path, '/');
    string templ;
    // The directory part is copied by length: "/a/b/job.out" gives "/a/b/.tmp.job.out.XXXXXX", and
    // "/out" gives "/.tmp.out.XXXXXX".
    if (slash) templ.sprintf("%.*s/.tmp.%s.XXXXXX", (int)(slash - path), path, slash + 1);
    else templ.sprintf(".tmp.%s.XXXXXX", path);
    string tmp;
    int fdnum = kw_make_temp_file(templ.chars(), mode, tmp);
    if (fdnum < 0) {
        int e = errno;
        if (why) why->sprintf("cannot create a temporary file for %s: %s", path, strerror(e));
        errno = e;
        return -1;
    }
    FileDesc file(fdnum);
    NetFile nf(path, &file, &s);
    nf.setMaxSize(maxSize);
    int rc = nf.receiveFile();
    // Taken right after the receive, since close and unlink below may overwrite errno.
    int e = errno;
    if (bytes) *bytes = nf.bytesMoved();
    // Closed before the install, so the file is moved only once writing to it has ended.
    file.close();
    if (rc == 0 && kw_install_file(tmp.chars(), path) != 0) {
        e = errno;
        if (why) why->sprintf("cannot move %s to %s: %s", tmp.chars(), path, strerror(e));
        unlink(tmp.chars());
        errno = e;
        return -1;
    }
    if (rc != 0) {
        unlink(tmp.chars());
        if (why) why->sprintf("%s: %s", path, nf.failure().chars());
        errno = e;
        return -1;
    }
    return 0;
}

int kw_open_to_send(const char* path, string* why)
{
    string reason;
    int fd = path ? kw_open_regular(path, O_RDONLY | O_NOFOLLOW, -1, &reason) : -1;
    if (fd < 0) {
        int e = path ? errno : EINVAL;
        if (why) {
            // With a path given, EINVAL is explained by the opener's own reason text; other codes
            // use the system's message. A null path is never opened and reports EINVAL.
            if (e == EINVAL && path) why->sprintf("%s: %s", path, reason.chars());
            else why->sprintf("cannot open %s: %s", path ? path : "(null)", strerror(e));
        }
        errno = e;
        return -1;
    }
    return fd;
}

int kw_send_open_file(KwStream& s, const char* path, FileDesc& file, unsigned long long* bytes, string* why)
{
    if (bytes) *bytes = 0;
    NetFile nf(path, &file, &s);
    int rc = nf.sendFile();
    int e = errno;
    // Set on failure as well, so the caller learns how many bytes went out before the break.
    if (bytes) *bytes = nf.bytesMoved();
    if (rc != 0) {
        if (why) why->sprintf("%s: %s", path, nf.failure().chars());
        errno = e;
        return -1;
    }
    return 0;
}

int kw_send_file(KwStream& s, const char* path, unsigned long long* bytes, string* why)
{
    if (bytes) *bytes = 0;
    // Opened before anything is written to the stream, so a file that cannot be opened leaves the
    // connection untouched.
    int fd = kw_open_to_send(path, why);
    if (fd < 0) return -1;
    FileDesc file(fd);
    return kw_send_open_file(s, path, file, bytes, why);
}
