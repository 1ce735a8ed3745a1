/*
 * Carries a stream's reads and writes through a TLS session on a non-blocking socket. Each call
 * tries OpenSSL first; when the session must wait, it gives up the thread control once, waits in
 * waitFor() and tries again, taking control back on its way out. The object owns the session, and
 * close() leaves it allocated until the destructor.
 */
#include "kwapi/auth/ssl_file_desc.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "foundation/concurrency/thread.h"

SslFileDesc::SslFileDesc(int fd, SSL* session) : FileDesc(fd), ssl(session)
{
    // On a blocking socket SSL_read() would wait inside OpenSSL with the thread control still
    // held.
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

SslFileDesc::~SslFileDesc()
{
    close();
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
}

int SslFileDesc::close()
{
    // Taken first so the hook gets the number whatever the base class does to fdNum.
    int fd = fdNum;
    int rc = FileDesc::close();
    if (fd >= 0 && closeHook) {
        closeHook(fd);
        closeHook = nullptr;
    }
    return rc;
}

int SslFileDesc::waitFor(int sslError)
{
    switch (sslError) {
    case SSL_ERROR_WANT_READ: return readReady();
    case SSL_ERROR_WANT_WRITE: return waitReady(true) > 0 ? 1 : -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default:
        ERR_clear_error();
        if (errno == 0) errno = EPROTO;
        return -1;
    }
}

int SslFileDesc::read(void* buf, unsigned int len)
{
    if (fdNum < 0 || ssl == nullptr) {
        errno = EBADF;
        return -1;
    }
    int held = 0;
    for (;;) {
        // SSL_get_error() also looks at the thread's error queue, so an old entry would spoil its
        // answer; errno is zeroed so that 0 after SSL_ERROR_SYSCALL means end of file.
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(ssl, buf, static_cast<int>(len));
        if (n > 0) {
            Thread::resume_control(held);
            return n;
        }
        int e = SSL_get_error(ssl, n);
        // The peer's close notice, or a connection closed under the session.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
            Thread::resume_control(held);
            return 0;
        }
        // A wait for the peer gives the thread control up.
        if (!held && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && Thread::hasControl())
            held = Thread::suspend_control();
        int r = waitFor(e);
        if (r <= 0) {
            Thread::resume_control(held);
            return r;
        }
    }
}

int SslFileDesc::write(const void* buf, unsigned int len)
{
    if (fdNum < 0 || ssl == nullptr) {
        errno = EBADF;
        return -1;
    }
    readArmed = 0;   // the reader has its record
    const char* p = static_cast<const char*>(buf);
    unsigned int done = 0;
    int held = 0;
    // One call may take only part: of 40000 bytes the first can send 16384, and the next starts at
    // p + 16384.
    while (done < len) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_write(ssl, p + done, static_cast<int>(len - done));
        if (n > 0) {
            done += static_cast<unsigned int>(n);
            continue;
        }
        int e = SSL_get_error(ssl, n);
        if (!held && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && Thread::hasControl())
            held = Thread::suspend_control();
        if (waitFor(e) <= 0) {
            Thread::resume_control(held);
            if (errno == 0) errno = EPIPE;
            return -1;
        }
    }
    Thread::resume_control(held);
    return static_cast<int>(len);
}

int SslFileDesc::send(const void* buf, unsigned int len, int) { return write(buf, len); }

int SslFileDesc::recv(void* buf, unsigned int len, int) { return read(buf, len); }

int SslFileDesc::sslShutdown()
{
    if (ssl == nullptr || fdNum < 0 || shutDown) return -1;
    shutDown = 1;
    ERR_clear_error();
    int rc = SSL_shutdown(ssl);
    ERR_clear_error();
    // SSL_shutdown() gives 0 when the notice is out but the peer's has not come, which counts as
    // sent.
    return rc >= 0 ? 0 : -1;
}
