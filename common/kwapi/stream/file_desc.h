// A file descriptor owned by one object: the socket object a stream reads
// and writes through. Listening and connected sockets of the network layer
// derive from it. Byte operations return what the system call returns
// (bytes moved, or -1), never raise, and retry on EINTR.
#ifndef VORAX_FILE_DESC_H
#define VORAX_FILE_DESC_H

#include <sys/socket.h>

class FileDesc {
public:
    // Takes ownership of fd (closed by close() and by the destructor).
    explicit FileDesc(int fd);
    virtual ~FileDesc();

    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    int fd() const { return fdNum; }

    // Milliseconds a read or write may wait for the descriptor to become
    // ready; below 1 waits without limit. A wait that times out returns -1
    // with errno ETIMEDOUT.
    void setTimeout(int ms) { timeoutMs = ms; }
    int timeout() const { return timeoutMs; }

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

protected:
    // 1 when the descriptor is ready for the direction, 0 on timeout,
    // -1 on error.
    int waitReady(bool forWrite);

    int fdNum;
    int timeoutMs;
};

#endif
