// SslSecurity: the TLS link between the job queue daemons of clusters that
// do not share a MUNGE key (a cluster stanza's multicluster_security =
// SSL). Both ends authenticate each other with pinned certificates:
//
//   <dir>/key.pem                  this cluster's private key (PEM); owned
//                                  by root, mode 0600 (anything else is
//                                  refused); never logged
//   <dir>/cert.pem                 this cluster's self-signed certificate
//   <dir>/authorized_keys/<C>.pem  the certificate of each trusted cluster
//                                  C, named after it
//
// <dir> is MULTICLUSTER_SSL_DIR (default /etc/vorax/ssl). A peer is the
// cluster whose authorized certificate equals (byte for byte) the one it
// presented; a certificate no file names is refused during the handshake.
// TLS 1.2 is the oldest version spoken. The cipher list of the stanza
// (ssl_cipher_list) is OpenSSL's list for TLS 1.2 (empty: OpenSSL's
// default); one OpenSSL refuses fails the initialisation. The library is
// linked in: ssl_library_path loads nothing (logged as unused).
#ifndef VORAX_KWAPI_AUTH_SSL_SECURITY_H
#define VORAX_KWAPI_AUTH_SSL_SECURITY_H

#include <map>
#include <mutex>
#include <string>

#include "foundation/containers/kw_string.h"

class SslFileDesc;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

class SslSecurity {
public:
    SslSecurity();
    ~SslSecurity();
    SslSecurity(const SslSecurity&) = delete;
    SslSecurity& operator=(const SslSecurity&) = delete;
    // Frees the TLS library's state of the calling thread (its random
    // generators). A sender thread calls it before it says it has ended,
    // so nothing of it outlives what its owner waits for: the first link
    // made names it (Thread::set_thread_state_release).
    static void releaseThreadState();

    // Makes the TLS context from the cipher list and reads the keys. 0, or
    // -1 with the reason in lastError() (the key's contents never in it).
    int initializeSsl(const char* cipherList, const char* libraryPath);
    // Reads the key, the certificate and the authorized certificates
    // again (SIGHUP): 0 with the new ones in force, -1 (the old ones kept)
    // with the reason.
    int readKeys();

    // Server side on an accepted connection: the handshake within
    // timeoutMs; the socket object (owning fd) with the peer's cluster,
    // or null (fd closed) with why.
    SslFileDesc* accept(int fd, int timeoutMs, string& peerCluster, string& why);
    // Client side on a connected fd: the handshake within timeoutMs, the
    // peer's certificate being the authorized one of cluster; null (fd
    // closed) with why.
    SslFileDesc* connect(int fd, const char* cluster, int timeoutMs, string& why);

    // The clusters whose certificates are authorized, in name order.
    std::string authorizedClusters();
    // The cluster whose authorized certificate equals cert, or "".
    std::string clusterOf(X509* cert);
    const string& lastError() const { return error; }

    // The directory of the key material (MULTICLUSTER_SSL_DIR).
    static string directory();

private:
    struct Keys;
    int loadKeys(Keys& k, string& why);
    // The handshake on a new session of the context (server or client);
    // a client names the cluster it expects.
    SslFileDesc* handshake(int fd, int server, const char* expected, int timeoutMs, string& why);

    std::mutex mtx;   // guards the contexts and the authorized map
    SSL_CTX* serverCtx;
    SSL_CTX* clientCtx;
    std::string cipherList;
    std::map<std::string, X509*> authorized;
    string error;
};

#endif
