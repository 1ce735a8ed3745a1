// The socket object of a TLS connection between clusters: the bytes a
// stream reads and writes go through the connection's TLS session. Reads
// and writes wait for the peer as a ConnectionSocket does (the thread
// control given up, the time-out and the record deadline of FileDesc), the
// socket itself non-blocking underneath.
#ifndef VORAX_KWAPI_AUTH_SSL_FILE_DESC_H
#define VORAX_KWAPI_AUTH_SSL_FILE_DESC_H

#include <functional>

#include "foundation/wire/file_desc.h"

typedef struct ssl_st SSL;

class SslFileDesc : public FileDesc {
public:
    // Takes over fd and the session (freed with the object).
    SslFileDesc(int fd, SSL* session);
    ~SslFileDesc() override;

    int read(void* buf, unsigned int len) override;
    int write(const void* buf, unsigned int len) override;
    int send(const void* buf, unsigned int len, int flags) override;
    int recv(void* buf, unsigned int len, int flags) override;
    // Closes the connection (without the TLS close notice; see
    // sslShutdown) and runs the close hook once.
    int close() override;

    // Sends the TLS close notice (once); the connection stays open for
    // the peer's own notice. 0 sent, -1 not.
    int sslShutdown();
    int closeNotice() override { return sslShutdown(); }
    // Called with the descriptor when the object closes it.
    void setCloseHook(std::function<void(int)> hook) { closeHook = std::move(hook); }

    SSL* session() const { return ssl; }

private:
    // Waits as the session asks (readable or writable): 1 go on, -1 error
    // or time up (errno set).
    int waitFor(int sslError);

    SSL* ssl;
    int shutDown = 0;
    std::function<void(int)> closeHook;
};

#endif
