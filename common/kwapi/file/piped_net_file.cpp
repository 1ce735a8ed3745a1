/*
 * Moves a file between a descriptor and a pair of pipe-side streams, or relays it between those
 * and the transaction stream without touching the descriptor. Sending and receiving each run a
 * short-lived NetFile over the matching stream, while both relay directions share one copy loop.
 * Unlike NetFile, these operations report failure by throwing, with a cause that tells stream
 * trouble from file trouble.
 */
#include "kwapi/file/piped_net_file.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/spool_file.h"

PipedNetFile::PipedNetFile(const char* n, FileDesc* f, KwStream* t, KwStream* i, KwStream* o)
    : NetFile(n, f, t), name(n ? n : ""), file(f), transaction(t), in(i), out(o)
{
}

PipedNetFile::~PipedNetFile() {}

// Never returns: it throws a pointer to a heap-allocated KwError, so a handler must catch
// KwError*. The message ends with the text of the current errno, or of EIO when that is zero.
void PipedNetFile::raise(int cause, const char* what)
{
    KwError* e = new KwError(0, KwError::ERROR, cause, 0, 0, "%1$s: %2$s (%3$s).\n");
    e->arg(name.chars());
    e->arg(what);
    e->arg(std::strerror(errno ? errno : EIO));
    throw e;
}

int PipedNetFile::sendFile()
{
    if (out == nullptr) raise(CAUSE_STREAM, "no stream to send the file on");
    NetFile nf(name.chars(), file, out);
    // NetFile reports a broken connection as EPIPE; other codes, such as EIO for a file that
    // shrank, are charged to the file.
    if (nf.sendFile() != 0)
        raise(errno == EPIPE ? CAUSE_STREAM : CAUSE_FILE, nf.failure().chars());
    forwarded = nf.bytesMoved();
    return 0;
}

int PipedNetFile::receiveFile()
{
    if (in == nullptr) raise(CAUSE_STREAM, "no stream to receive the file from");
    NetFile nf(name.chars(), file, in);
    if (nf.receiveFile() != 0) {
        int e = errno;
        // A write that failed is the file's; everything else the stream's.
        raise(e == EPIPE || e == EPROTO || e == EFBIG || e == EINVAL ? CAUSE_STREAM : CAUSE_FILE,
              nf.failure().chars());
    }
    forwarded = nf.bytesMoved();
    return 0;
}

int PipedNetFile::forwardFileToSocket()
{
    if (in == nullptr || transaction == nullptr) raise(CAUSE_STREAM, "no streams to forward the file on");
    return forward(*in, *transaction);
}

int PipedNetFile::forwardFileToPipe()
{
    if (out == nullptr || transaction == nullptr) raise(CAUSE_STREAM, "no streams to forward the file on");
    return forward(*transaction, *out);
}

// Passes the header and chunks on as they arrive, holding one chunk at a time. The end of the
// incoming record is left to the caller.
int PipedNetFile::forward(KwStream& from, KwStream& to)
{
    forwarded = 0;
    from.decode();
    to.encode();
    string base;
    long long size = -1;
    if (!from.route(base) || !kw_linux_xdr_int64_t(from.xdr(), &size)) raise(CAUSE_STREAM, "no file header");
    // Checked before the header is passed on, so a refused size sends nothing to the other side.
    if (size < 0 || static_cast<unsigned long long>(size) > bound) {
        errno = EFBIG;
        raise(CAUSE_STREAM, "a file size out of bounds");
    }
    if (!to.route(base) || !kw_linux_xdr_int64_t(to.xdr(), &size)) raise(CAUSE_STREAM, "the header cannot be sent on");
    unsigned long long chunks = (static_cast<unsigned long long>(size) + CHUNK - 1) / CHUNK;
    unsigned long oldLimit = from.recordLimit();
    // For 65537 bytes there are 2 chunks, which allows 65537 + 16 + 64 more bytes in this record.
    unsigned long need = from.recordBytesRead() + static_cast<unsigned long>(size) + 8 * chunks + 64;
    if (need > oldLimit) from.setRecordLimit(need);
    std::vector<char> buf(CHUNK);
    long long left = size;
    while (left > 0) {
        char* p = buf.data();
        unsigned int len = 0;
        if (!xdr_bytes(from.xdr(), &p, &len, CHUNK) || len == 0 || static_cast<long long>(len) > left) {
            // The throw below skips the normal restore after the loop, so the limit is put back
            // here first.
            if (need > oldLimit) from.setRecordLimit(from.recordBytesRead() + oldLimit);
            // An empty or oversized chunk sets no errno of its own, and raise prints whatever
            // errno holds.
            errno = EPIPE;
            raise(CAUSE_STREAM, "the file broke off before its end");
        }
        // Sent with the length just received, so the chunk boundaries stay the same.
        if (!xdr_bytes(to.xdr(), &p, &len, CHUNK)) raise(CAUSE_STREAM, "the file cannot be sent on");
        left -= len;
        forwarded += len;
    }
    if (need > oldLimit) from.setRecordLimit(from.recordBytesRead() + oldLimit);
    if (!to.endofrecord(TRUE)) raise(CAUSE_STREAM, "the file cannot be sent on");
    dprintfx(D_FULLDEBUG, 0, "PipedNetFile: forwarded %s, %llu bytes.\n", name.chars(), forwarded);
    return 0;
}
