// Streams: every transaction, spool record and job map is read and written
// through one of these, over the ONC RPC XDR routines (RFC 4506, big-endian).
//
//   NetStream        the XDR handle, the socket object, the per-transaction
//                    state (route word, peer protocol version) and the
//                    routing of the plain types;
//   NetRecordStream  a record stream over a socket (xdrrec record marking)
//                    or a memory stream over a datum; the sender identity;
//   KwStream         what the object model reads: the list settings and
//                    the routing of elements and vectors.
//
// Direction is the XDR operation of the handle: 0 encode, 1 decode, 2 free.
// Every route returns 1 on success and 0 on failure. Callers may route with
// the XDR routines themselves on xdr() (xdr_int(s.xdr(), &v)).
//
// Byte forms (all XDR, 4-byte aligned):
//   int, unsigned     4 bytes
//   64-bit            8 bytes, high word first (xdr_hyper / xdr_u_hyper)
//   string            unsigned length, the bytes, zero padding to 4;
//                     length at most KW_MAX_WIRE_STRING, no NUL inside
//   datum             unsigned length, the bytes, padding (XDR opaque);
//                     length at most KW_MAX_WIRE_DATUM
//   vector            int count, int growBy, the elements (see kwvector.h)
#ifndef VORAX_FOUNDATION_WIRE_KW_STREAM_H
#define VORAX_FOUNDATION_WIRE_KW_STREAM_H

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <gdbm.h>   // datum: one byte-buffer type shared with the job store

#include "foundation/wire/identity.h"
#include "foundation/wire/kw_protocol.h"

class string;
class GenericVector;
class Element;
class FileDesc;

// Routes a signed 64-bit value: 8 bytes, high word first.
bool_t kw_linux_xdr_int64_t(XDR* xdrs, long long* value);
bool_t kw_linux_xdr_uint64_t(XDR* xdrs, unsigned long long* value);
// Makes everything encoded so far visible in the datum of a memory stream
// (memory streams write into their datum as they go, so this only checks
// the handle); TRUE for a memory stream, FALSE for any other handle.
bool_t xdrbuf_flush(XDR* xdrs);

class NetStream {
public:
    virtual ~NetStream();

    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    // ---- the XDR handle and its direction ----
    XDR* xdr() { return &xdrHandle; }
    xdr_op direction() const { return xdrHandle.x_op; }
    int encoding() const { return xdrHandle.x_op == XDR_ENCODE; }
    int decoding() const { return xdrHandle.x_op == XDR_DECODE; }
    void encode() { xdrHandle.x_op = XDR_ENCODE; }
    void decode() { xdrHandle.x_op = XDR_DECODE; }
    void setFree() { xdrHandle.x_op = XDR_FREE; }
    void setDirection(xdr_op op) { xdrHandle.x_op = op; }
    // 1 for a memory stream (over a datum), 0 for a record stream.
    int isMemory() const { return memory; }

    // ---- per-transaction state ----
    // The route word: sender kind << 28 | receiver kind << 24 | code.
    unsigned int routeFlag() const { return routeWord; }
    void setRouteFlag(unsigned int w) { routeWord = w; }
    // The protocol version of the peer (memory streams: ours).
    int peerVersion() const { return peerProtocol; }
    void setPeerVersion(int v) { peerProtocol = v; }

    // ---- socket object ----
    // The stream owns its socket object; null when it has no connection.
    FileDesc* socket() const { return sock; }
    // Closes and deletes the socket object; the stream stays usable as an
    // object but every byte operation then returns -1.
    void closeSocket();
    // Hands the socket object to the caller; the stream keeps none.
    FileDesc* releaseSocket();
    // The peer address of datagram exchanges (recvfrom stores, sendto uses).
    const struct sockaddr* peerAddress() const { return peerAddr; }
    socklen_t peerAddressLength() const { return peerAddrLen; }
    void setPeerAddress(const struct sockaddr* addr, socklen_t len);

    // ---- byte operations on the socket object (-1 without one) ----
    virtual void post_ready();
    virtual int get_fd();
    virtual int read(void* buf, unsigned int len);
    virtual int recvfrom(void* buf, unsigned int len);
    virtual int write(void* buf, unsigned int len);
    virtual int send(void* buf, unsigned int len);
    virtual int sendto(void* buf, unsigned int len);

    // ---- records ----
    // Ends the current output record (flush: send it now). A memory stream
    // has no records: TRUE.
    bool_t endofrecord(bool_t flush);
    // Drops the rest of the current input record and moves to the next.
    bool_t skiprecord();
    // TRUE when no more input is available in the current record and the
    // connection has no further record (a record stream); memory streams:
    // TRUE when every byte has been read.
    bool_t eof();

    // ---- routing of plain values ----
    int route(int& v);
    int route(unsigned int& v);
    int route(long& v);                 // 64-bit on the wire
    int route(unsigned long& v);        // 64-bit on the wire
    int route(long long& v);            // 64-bit on the wire
    int route(unsigned long long& v);   // 64-bit on the wire
    int route(string& s);
    // Decoding reads one opaque buffer into the datum, allocating the bytes
    // with malloc (the previous bytes are not freed: a fresh datum is
    // expected); free mode releases them (free) and zeroes the datum.
    int route(datum* d);
    // Bytes of the current record read from the connection so far.
    unsigned long recordBytesRead() const { return recordBytes; }
    // Bound on the connection bytes read within one record (default
    // KW_MAX_WIRE_RECORD); input beyond it fails until the stream is gone.
    void setRecordLimit(unsigned long bytes) { maxRecordBytes = bytes; }
    unsigned long recordLimit() const { return maxRecordBytes; }
    // Reads of the connection that failed (end of file, time-out, error)
    // so far: a route that fails while this stays the same failed on the
    // bytes themselves (an empty record, for one), not on the connection.
    unsigned long connectionReadFailures() const { return readFailures; }

protected:
    NetStream();

    // Builds a record stream over sock (taken over; may be null).
    void initRecord(FileDesc* s, xdr_op op);
    // Builds a memory stream over d (see NetRecordStream).
    void initMemory(datum* d, xdr_op op);

    static int readit(void* handle, void* buf, int len);
    static int writeit(void* handle, void* buf, int len);

    XDR xdrHandle;
    FileDesc* sock;
    unsigned int routeWord;
    struct sockaddr* peerAddr;
    socklen_t peerAddrLen;
    int peerProtocol;
    int memory;
    int handleBuilt;
    unsigned long recordBytes;   // connection bytes read since the last record start
    unsigned long maxRecordBytes;
    int recordCapHit;
    unsigned long readFailures;
};

class NetRecordStream : public NetStream {
public:
    // A record stream over a connected socket object (owned from here on;
    // may be null for a stream without connection). Direction starts at op.
    explicit NetRecordStream(FileDesc* s, xdr_op op = XDR_DECODE);
    // A memory stream over a datum. Encoding appends to the datum's bytes
    // (malloc'ed; a datum of {0, 0} starts empty), growing them as it goes,
    // so the datum always holds everything encoded so far; decoding reads
    // the datum's bytes, which stay the caller's. The datum must outlive
    // the stream. The peer version is ours; the identity is this process.
    NetRecordStream(datum* d, xdr_op op);
    ~NetRecordStream() override;

    int get_fd() override;
    int read(void* buf, unsigned int len) override;
    int recvfrom(void* buf, unsigned int len) override;
    int write(void* buf, unsigned int len) override;
    int send(void* buf, unsigned int len) override;
    int sendto(void* buf, unsigned int len) override;

    // ---- the sender ----
    // Set by the connection's authentication before the first transaction
    // is read; nothing a peer sends inside a transaction changes it.
    void setIdentity(const Identity& who) { ident = who; }
    const Identity& identity() const { return ident; }
    const char* userName() const { return ident.userName(); }
    const char* getIdentity() const { return ident.getIdentity(); }
    // 1 when the authenticated sender is a configured administrator.
    int isVorlaneAdministrator() const { return ident.isAdministrator(); }
    // The configured remote cluster the sender is a daemon of, as the
    // dispatch established it for the transaction being served (the
    // REMOTE_CLUSTER peer rule; a TLS handshake names it first); empty for
    // any other sender.
    const string& peerCluster() const { return peerClusterName; }
    void setPeerCluster(const char* name) { peerClusterName = name ? name : ""; }

protected:
    Identity ident;
    string peerClusterName;
};

class KwStream : public NetRecordStream {
public:
    explicit KwStream(FileDesc* s, xdr_op op = XDR_DECODE) : NetRecordStream(s, op) {}
    KwStream(datum* d, xdr_op op) : NetRecordStream(d, op) {}
    ~KwStream() override;

    using NetStream::route;

    // Element routing: writes, reads or frees one object-model element in
    // its self-describing form. Given an empty slot, a decode creates the
    // element through the factories and stores it in the slot. Provided
    // by the object model.
    int route(Element*& e);
    // The same for a pointer the routing must not replace: a decode reads
    // into the given element.
    int route(Element* const& e);

    // Vector routing: the vector's own route (count, growBy, elements).
    int route(GenericVector& v);

    // ---- list settings read and written by the list forms ----
    // Update mode of the list being transferred: 0 replace, 1 merge,
    // 2 update only, other append.
    int listUpdateMode = 0;
    // What the sender puts in a list's locate / owns item: 2 the list's own
    // flag, 0 the value 0, any other value 1.
    int locateOverride = 2;
    int ownsOverride = 2;
    // Shared-objects switch of attributed lists: 2 the list's own, 0 or 1
    // forces that value.
    int sharedObjects = 2;
};

#endif
