#include "foundation/wire/kw_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/wire/file_desc.h"

namespace {

// Send and receive buffer sizes of a record stream.
const unsigned int kRecordBufferSize = 64 * 1024;
// Strings and buffers are read in pieces of this size, so that memory is
// only allocated in step with bytes actually received (a multiple of 4, so
// only the last piece carries XDR padding).
const unsigned int kReadChunk = 64 * 1024;

// ---- memory XDR over a datum ----

struct MemBuf {
    datum* d;
    datum own;           // used when the stream was given no datum
    unsigned int cap;    // bytes allocated behind d->dptr (encoding)
    unsigned int pos;    // next byte to read or write
};

MemBuf* memOf(XDR* x) { return static_cast<MemBuf*>(x->x_private); }

bool_t memGetBytes(XDR* x, char* out, u_int len)
{
    MemBuf* m = memOf(x);
    unsigned int size = m->d->dsize > 0 ? (unsigned int)m->d->dsize : 0;
    if (m->pos > size || len > size - m->pos) return FALSE;
    if (len) std::memcpy(out, m->d->dptr + m->pos, len);
    m->pos += len;
    return TRUE;
}

bool_t memPutBytes(XDR* x, const char* in, u_int len)
{
    MemBuf* m = memOf(x);
    if ((unsigned long)m->pos + len > (unsigned long)KW_MAX_WIRE_RECORD) {
        dprintfx(D_ALWAYS, 0, "Memory stream: encoded data would exceed %d bytes; refused.\n",
                 (int)KW_MAX_WIRE_RECORD);
        return FALSE;
    }
    unsigned int need = m->pos + len;
    if (need > m->cap) {
        unsigned long want = m->cap ? (unsigned long)m->cap * 2 : 256;
        while (want < need) want *= 2;
        if (want > (unsigned long)KW_MAX_WIRE_RECORD) want = KW_MAX_WIRE_RECORD;
        char* p = static_cast<char*>(std::realloc(m->d->dptr, want));
        if (!p) return FALSE;
        m->d->dptr = p;
        m->cap = (unsigned int)want;
    }
    if (len) std::memcpy(m->d->dptr + m->pos, in, len);
    m->pos += len;
    if ((int)m->pos > m->d->dsize) m->d->dsize = (int)m->pos;
    return TRUE;
}

bool_t memGetLong(XDR* x, long* lp)
{
    uint32_t v;
    if (!memGetBytes(x, reinterpret_cast<char*>(&v), 4)) return FALSE;
    *lp = (long)(int32_t)ntohl(v);
    return TRUE;
}

bool_t memPutLong(XDR* x, const long* lp)
{
    uint32_t v = htonl((uint32_t)*lp);
    return memPutBytes(x, reinterpret_cast<const char*>(&v), 4);
}

u_int memGetPos(XDR* x) { return memOf(x)->pos; }

bool_t memSetPos(XDR* x, u_int pos)
{
    MemBuf* m = memOf(x);
    unsigned int size = m->d->dsize > 0 ? (unsigned int)m->d->dsize : 0;
    if (pos > size) return FALSE;
    m->pos = pos;
    return TRUE;
}

int32_t* memInline(XDR*, u_int) { return nullptr; }

void memDestroy(XDR* x)
{
    MemBuf* m = memOf(x);
    if (m && m->d == &m->own) std::free(m->own.dptr);
    delete m;
    x->x_private = nullptr;
}

bool_t memControl(XDR*, int, void*) { return FALSE; }

const XDR::xdr_ops memOps = {
    memGetLong, memPutLong, memGetBytes, memPutBytes,
    memGetPos, memSetPos, memInline, memDestroy, memControl,
};

// Routes len bytes of opaque data and their padding to 4. The RPC library's
// xdr_opaque reads the padding of every received buffer into one static
// scratch array that all threads share; here it goes to the caller's stack,
// so streams served by different threads share no memory.
bool_t routeOpaque(XDR* x, char* p, u_int len)
{
    u_int pad = (4 - (len & 3)) & 3;
    switch (x->x_op) {
    case XDR_DECODE: {
        if (len && !XDR_GETBYTES(x, p, len)) return FALSE;
        char crud[4];
        return pad == 0 || XDR_GETBYTES(x, crud, pad) ? TRUE : FALSE;
    }
    case XDR_ENCODE: {
        static const char zero[4] = {0, 0, 0, 0};
        if (len && !XDR_PUTBYTES(x, p, len)) return FALSE;
        return pad == 0 || XDR_PUTBYTES(x, zero, pad) ? TRUE : FALSE;
    }
    case XDR_FREE:
    default:
        return TRUE;
    }
}

// Reads len bytes of opaque data (with its padding) piece by piece into a
// malloc'ed buffer of len + 1 bytes (NUL-terminated). Null on failure.
char* readOpaque(XDR* x, unsigned int len)
{
    unsigned int have = 0;
    unsigned int cap = len < kReadChunk ? len : kReadChunk;
    char* buf = static_cast<char*>(std::malloc((size_t)cap + 1));
    if (!buf) return nullptr;
    while (have < len) {
        unsigned int piece = len - have < kReadChunk ? len - have : kReadChunk;
        if (have + piece > cap) {
            unsigned long want = (unsigned long)cap * 2;
            if (want < (unsigned long)have + piece) want = (unsigned long)have + piece;
            if (want > len) want = len;
            char* p = static_cast<char*>(std::realloc(buf, want + 1));
            if (!p) { std::free(buf); return nullptr; }
            buf = p;
            cap = (unsigned int)want;
        }
        if (!routeOpaque(x, buf + have, piece)) { std::free(buf); return nullptr; }
        have += piece;
    }
    buf[len] = '\0';
    return buf;
}

// Reads a received length, at most max, and that many bytes as readOpaque
// does; null on failure (a length beyond max is logged under the caller's
// name).
char* readCounted(XDR* x, u_int max, const char* caller, u_int& len)
{
    len = 0;
    if (!xdr_u_int(x, &len)) return nullptr;
    if (len > max) {
        dprintfx(D_XDR, 0, "%s: received length %u exceeds %u; refused.\n", caller, len, max);
        return nullptr;
    }
    return readOpaque(x, len);
}

// Writes a length and that many bytes (the form readCounted reads).
int writeCounted(XDR* x, char* bytes, u_int len)
{
    return xdr_u_int(x, &len) && routeOpaque(x, bytes, len) ? 1 : 0;
}

} // namespace

bool_t kw_linux_xdr_int64_t(XDR* xdrs, long long* value)
{
    quad_t q = (quad_t)*value;
    if (!xdr_hyper(xdrs, &q)) return FALSE;
    *value = (long long)q;
    return TRUE;
}

bool_t kw_linux_xdr_uint64_t(XDR* xdrs, unsigned long long* value)
{
    u_quad_t q = (u_quad_t)*value;
    if (!xdr_u_hyper(xdrs, &q)) return FALSE;
    *value = (unsigned long long)q;
    return TRUE;
}

bool_t xdrbuf_flush(XDR* xdrs)
{
    return (xdrs && xdrs->x_ops == &memOps) ? TRUE : FALSE;
}

// ---------------------------------------------------------------- NetStream

NetStream::NetStream()
    : sock(nullptr), routeWord(0), peerAddr(nullptr), peerAddrLen(0),
      peerProtocol(KW_PROTOCOL_VERSION), memory(0), handleBuilt(0),
      recordBytes(0), maxRecordBytes(KW_MAX_WIRE_RECORD), recordCapHit(0), readFailures(0)
{
    std::memset(&xdrHandle, 0, sizeof xdrHandle);
}

NetStream::~NetStream()
{
    if (handleBuilt) xdr_destroy(&xdrHandle);
    handleBuilt = 0;
    delete sock;
    sock = nullptr;
    std::free(peerAddr);
}

void NetStream::initRecord(FileDesc* s, xdr_op op)
{
    sock = s;
    memory = 0;
    xdrrec_create(&xdrHandle, kRecordBufferSize, kRecordBufferSize, this,
                  &NetStream::readit, &NetStream::writeit);
    handleBuilt = 1;
    // A fresh record handle stands after a last fragment; moving to the
    // next record makes the first input record readable (no I/O here).
    xdrrec_skiprecord(&xdrHandle);
    xdrHandle.x_op = op;
}

void NetStream::initMemory(datum* d, xdr_op op)
{
    memory = 1;
    MemBuf* m = new MemBuf;
    m->own.dptr = nullptr;
    m->own.dsize = 0;
    if (!d) d = &m->own;
    m->d = d;
    if (d->dsize < 0) d->dsize = 0;
    if (!d->dptr) d->dsize = 0;
    m->cap = (unsigned int)d->dsize;
    m->pos = op == XDR_ENCODE ? (unsigned int)d->dsize : 0;
    xdrHandle.x_ops = &memOps;
    xdrHandle.x_private = m;
    xdrHandle.x_op = op;
    handleBuilt = 1;
}

int NetStream::readit(void* handle, void* buf, int len)
{
    NetStream* s = static_cast<NetStream*>(handle);
    if (s->recordCapHit) {
        s->readFailures++;
        return -1;
    }
    int n = s->read(buf, (unsigned int)len);
    // End of file is an error to the record layer, which would otherwise
    // wait for bytes that never come.
    if (n <= 0) {
        s->readFailures++;
        return -1;
    }
    s->recordBytes += (unsigned long)n;
    // The record layer reads ahead by up to one buffer, so bytes of the
    // next record may be counted here; the bound allows for that.
    if (s->recordBytes > s->maxRecordBytes + 2 * kRecordBufferSize) {
        dprintfx(D_ALWAYS, 0, "Stream, fd = %d: record exceeds %lu bytes; input refused.\n",
                 s->get_fd(), s->maxRecordBytes);
        s->recordCapHit = 1;
        return -1;
    }
    return n;
}

int NetStream::writeit(void* handle, void* buf, int len)
{
    NetStream* s = static_cast<NetStream*>(handle);
    int n = s->write(buf, (unsigned int)len);
    return n == len ? n : -1;
}

void NetStream::closeSocket()
{
    if (!sock) return;
    sock->close();
    delete sock;
    sock = nullptr;
}

FileDesc* NetStream::releaseSocket()
{
    FileDesc* s = sock;
    sock = nullptr;
    return s;
}

void NetStream::setPeerAddress(const struct sockaddr* addr, socklen_t len)
{
    std::free(peerAddr);
    peerAddr = nullptr;
    peerAddrLen = 0;
    if (!addr || len == 0) return;
    peerAddr = static_cast<struct sockaddr*>(std::malloc(len));
    if (!peerAddr) return;
    std::memcpy(peerAddr, addr, len);
    peerAddrLen = len;
}

void NetStream::post_ready() {}
int NetStream::get_fd() { return -1; }
int NetStream::read(void*, unsigned int) { return -1; }
int NetStream::recvfrom(void*, unsigned int) { return -1; }
int NetStream::write(void*, unsigned int) { return -1; }
int NetStream::send(void*, unsigned int) { return -1; }
int NetStream::sendto(void*, unsigned int) { return -1; }

bool_t NetStream::endofrecord(bool_t flush)
{
    bool_t r = TRUE;
    if (!memory) r = handleBuilt ? xdrrec_endofrecord(&xdrHandle, flush) : FALSE;
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return r;
}

bool_t NetStream::skiprecord()
{
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    if (memory) return TRUE;
    if (!handleBuilt || recordCapHit) return FALSE;
    bool_t r = xdrrec_skiprecord(&xdrHandle);
    recordBytes = 0;
    return r;
}

bool_t NetStream::eof()
{
    if (!handleBuilt) return TRUE;
    if (memory) {
        MemBuf* m = memOf(&xdrHandle);
        return m->pos >= (unsigned int)m->d->dsize ? TRUE : FALSE;
    }
    return xdrrec_eof(&xdrHandle);
}

int NetStream::route(int& v) { return xdr_int(&xdrHandle, &v) ? 1 : 0; }
int NetStream::route(unsigned int& v) { return xdr_u_int(&xdrHandle, &v) ? 1 : 0; }

int NetStream::route(long& v)
{
    long long w = v;
    if (!kw_linux_xdr_int64_t(&xdrHandle, &w)) return 0;
    v = (long)w;
    return 1;
}

int NetStream::route(unsigned long& v)
{
    unsigned long long w = v;
    if (!kw_linux_xdr_uint64_t(&xdrHandle, &w)) return 0;
    v = (unsigned long)w;
    return 1;
}

int NetStream::route(long long& v) { return kw_linux_xdr_int64_t(&xdrHandle, &v) ? 1 : 0; }
int NetStream::route(unsigned long long& v) { return kw_linux_xdr_uint64_t(&xdrHandle, &v) ? 1 : 0; }

int NetStream::route(string& s)
{
    switch (xdrHandle.x_op) {
    case XDR_ENCODE: {
        int n = s.length();
        if (n > KW_MAX_WIRE_STRING) {
            dprintfx(D_ALWAYS, 0, "NetStream::route(string&): string of %d bytes exceeds %d; not sent.\n",
                     n, (int)KW_MAX_WIRE_STRING);
            return 0;
        }
        return writeCounted(&xdrHandle, const_cast<char*>(s.chars()), (u_int)n);
    }
    case XDR_DECODE: {
        u_int len = 0;
        char* buf = readCounted(&xdrHandle, (u_int)KW_MAX_WIRE_STRING, "NetStream::route(string&)", len);
        if (!buf) return 0;
        if (std::memchr(buf, '\0', len)) {   // a text never holds a NUL
            dprintfx(D_XDR, 0, "NetStream::route(string&): received string holds a NUL; refused.\n");
            std::free(buf);
            return 0;
        }
        s = string(buf, (int)len);
        std::free(buf);
        return 1;
    }
    case XDR_FREE:
    default:
        return 1;
    }
}

int NetStream::route(datum* d)
{
    if (!d) return 0;
    switch (xdrHandle.x_op) {
    case XDR_ENCODE: {
        if (d->dsize < 0 || d->dsize > KW_MAX_WIRE_DATUM || (d->dsize > 0 && !d->dptr)) return 0;
        return writeCounted(&xdrHandle, d->dptr, (u_int)d->dsize);
    }
    case XDR_DECODE: {
        u_int len = 0;
        char* buf = readCounted(&xdrHandle, (u_int)KW_MAX_WIRE_DATUM, "NetStream::route(datum*)", len);
        if (!buf) return 0;
        d->dptr = buf;
        d->dsize = (int)len;
        return 1;
    }
    case XDR_FREE:
    default:
        std::free(d->dptr);
        d->dptr = nullptr;
        d->dsize = 0;
        return 1;
    }
}

// ---------------------------------------------------------- NetRecordStream

NetRecordStream::NetRecordStream(FileDesc* s, xdr_op op)
{
    initRecord(s, op);
}

NetRecordStream::NetRecordStream(datum* d, xdr_op op)
{
    // A null datum gives a stream over a private, empty buffer.
    initMemory(d, op);
    ident = Identity::ofProcess();
}

NetRecordStream::~NetRecordStream() {}

int NetRecordStream::get_fd() { return sock ? sock->fd() : -1; }

int NetRecordStream::read(void* buf, unsigned int len)
{
    return sock ? sock->read(buf, len) : -1;
}

int NetRecordStream::write(void* buf, unsigned int len)
{
    return sock ? sock->write(buf, len) : -1;
}

int NetRecordStream::send(void* buf, unsigned int len)
{
    return sock ? sock->send(buf, len, 0) : -1;
}

int NetRecordStream::recvfrom(void* buf, unsigned int len)
{
    if (!sock) return -1;
    struct sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    int n = sock->recvfrom(buf, len, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    if (n >= 0) setPeerAddress(reinterpret_cast<struct sockaddr*>(&from), fromLen);
    return n;
}

int NetRecordStream::sendto(void* buf, unsigned int len)
{
    if (!sock) return -1;
    return sock->sendto(buf, len, 0, peerAddr, peerAddrLen);
}

// ----------------------------------------------------------------- KwStream

KwStream::~KwStream() {}

int KwStream::route(GenericVector& v) { return v.route(*this); }
