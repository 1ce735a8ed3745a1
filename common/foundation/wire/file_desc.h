// A file descriptor owned by one object: the socket object a stream reads
// and writes through. Listening and connected sockets of the network layer
// derive from it. Byte operations return what the system call returns
// (bytes moved, or -1), never raise, and retry on EINTR.
#ifndef VORAX_FOUNDATION_WIRE_FILE_DESC_H
#define VORAX_FOUNDATION_WIRE_FILE_DESC_H

#include <sys/socket.h>

class FileDesc {
public:
    // Takes ownership of fd (closed by close() and by the destructor).
    explicit FileDesc(int fd);
    virtual ~FileDesc();

    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    int fd() const { return fdNum; }

    // Opens path (open(2) with flags and mode, retried on EINTR) and gives
    // the descriptor's owner; null with errno when it cannot be opened.
    static FileDesc* open(const char* path, int flags, int mode);
    // A pipe whose two ends (read end first) close on exec: 0 with the
    // owners in ends, or -1 with errno.
    static int pipe(FileDesc* ends[2]);

    // Milliseconds a read or write may wait for the descriptor to become
    // ready; below 1 waits without limit. A wait that times out returns -1
    // with errno ETIMEDOUT.
    void setTimeout(int ms) { timeoutMs = ms; }
    int timeout() const { return timeoutMs; }

    // Milliseconds the peer is given to deliver one record once its first
    // byte has arrived (below 1: no limit, the default). The clock starts at
    // the first read that finds data and stops at the next write (the
    // reader has its record then) or at endRead; a read after the time is
    // up fails with errno ETIMEDOUT and readDeadlinePassed() turns 1. A peer
    // that trickles bytes cannot stretch a record past it, however short
    // its pauses.
    void setReadDeadline(int ms) { readSpanMs = ms; }
    int readDeadline() const { return readSpanMs; }
    void endRead() { readArmed = 0; }
    int readDeadlinePassed() const { return readExpired; }

    // Up to len bytes; 0 at end of file.
    virtual int read(void* buf, unsigned int len);
    // All len bytes (looping over short writes); len, or -1.
    virtual int write(const void* buf, unsigned int len);
    virtual int send(const void* buf, unsigned int len, int flags);
    virtual int recv(void* buf, unsigned int len, int flags);
    // Receive storing the sender's address (addr may be null).
    virtual int recvfrom(void* buf, unsigned int len, int flags,
                         struct sockaddr* addr, socklen_t* addrLen);
    virtual int sendto(const void* buf, unsigned int len, int flags,
                       const struct sockaddr* addr, socklen_t addrLen);
    // Closes the descriptor once; later calls return 0 and do nothing.
    virtual int close();
    // Sends the close notice of a connection whose protocol has one (TLS),
    // leaving the connection open for the peer's own: 0 sent, -1 not. A
    // plain descriptor has none to send (0).
    virtual int closeNotice() { return 0; }

protected:
    // 1 when the descriptor is ready for the direction, 0 on timeout,
    // -1 on error.
    int waitReady(bool forWrite);
    // Before a read: 1 to go on, -1 when the record's time is up.
    int readReady();

    int fdNum;
    int timeoutMs;
    int readSpanMs = 0;
    int readArmed = 0;
    int readExpired = 0;
    long long readDeadlineAt = 0;   // steady clock, ms
};

#endif
