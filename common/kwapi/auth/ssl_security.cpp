/*
 * Sets up TLS connections between clusters, where a peer is known by matching its certificate
 * against a directory of authorized ones. readKeys() builds a complete new set of contexts and
 * certificates without the lock and swaps it in under mtx, so a failed reload leaves the old set
 * in force. handshake() takes a session from the current context, and verify_peer() calls
 * clusterOf() from inside it. accept() and connect() wrap handshake() and hand back an SslFileDesc
 * that owns both session and descriptor.
 */
#include "kwapi/auth/ssl_security.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/auth/ssl_file_desc.h"
#include "kwapi/config/config_store.h"

namespace {

// The index of the session's data: the security object and, on the
// connecting side, the cluster expected.
struct SessionData {
    // Points back to the object whose authorized certificates verify_peer() consults; the struct
    // itself lives on handshake()'s stack.
    SslSecurity* security;
    std::string expected;
    std::string peer;   // the cluster the peer's certificate names
};
int session_index()
{
    static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

std::string openssl_error()
{
    // Takes the oldest queued error, then empties the queue so the rest is not blamed on a later
    // call.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Opens a file of the key material: a regular file, no link followed;
// with keyRules also root's, of no access but its owner's. -1 with why.
int open_material(const std::string& path, int keyRules, string& why)
{
    // The checks below use fstat() on this descriptor, so they apply to the file that is then
    // read, even if the path is replaced meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why.sprintf("%s cannot be opened: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why.sprintf("%s is not a regular file", path.c_str());
        return -1;
    }
    // Any group or other bit refuses a key: 0640 & 077 is 040, while 0600 and 0400 pass.
    if (keyRules && (st.st_uid != 0 || (st.st_mode & 077) != 0)) {
        ::close(fd);
        why.sprintf("%s is refused: a private key must belong to root with mode 0600", path.c_str());
        return -1;
    }
    // Certificates are public, so reading is allowed: 0644 & 022 is 0, but 0664 leaves 020 and is
    // refused.
    if (!keyRules && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
        ::close(fd);
        why.sprintf("%s is refused: it must belong to root and be writable by nobody else", path.c_str());
        return -1;
    }
    return fd;
}

X509* read_certificate(const std::string& path, string& why)
{
    int fd = open_material(path, 0, why);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        why.sprintf("%s cannot be read", path.c_str());
        return nullptr;
    }
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (c == nullptr) why.sprintf("%s holds no certificate: %s", path.c_str(), openssl_error().c_str());
    return c;
}

EVP_PKEY* read_key(const std::string& path, string& why)
{
    int fd = open_material(path, 1, why);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        why.sprintf("%s cannot be read", path.c_str());
        return nullptr;
    }
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ERR_clear_error();   // nothing of the key goes to a log
    if (k == nullptr) why.sprintf("%s holds no private key that can be read", path.c_str());
    return k;
}

int verify_peer(int, X509_STORE_CTX* x)
{
    // Only the certificate the peer presented is judged: it must be one of
    // the authorized ones (they are self-signed, no chain is followed).
    if (X509_STORE_CTX_get_error_depth(x) != 0) return 1;
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SessionData* d = ssl ? static_cast<SessionData*>(SSL_get_ex_data(ssl, session_index())) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(x);
    if (d == nullptr || cert == nullptr) return 0;
    // Recorded even when the name turns out not to be the expected one; handshake() uses an empty
    // peer to tell an unknown certificate from other failures.
    d->peer = d->security->clusterOf(cert);
    if (d->peer.empty()) return 0;
    return d->expected.empty() || d->expected == d->peer ? 1 : 0;
}

}  // namespace

struct SslSecurity::Keys {
    SSL_CTX* server = nullptr;
    SSL_CTX* client = nullptr;
    std::map<std::string, X509*> authorized;
    // Called by hand, as there is no destructor: readKeys() moves the pointers out of one Keys
    // into the object, and freeing them at scope end would pull them from under it.
    void release()
    {
        if (server) SSL_CTX_free(server);
        if (client) SSL_CTX_free(client);
        for (auto& a : authorized) X509_free(a.second);
        server = client = nullptr;
        authorized.clear();
    }
};

SslSecurity::SslSecurity() : serverCtx(nullptr), clientCtx(nullptr)
{
    // Connections of this link are made on sender threads.
    Thread::set_thread_state_release(&SslSecurity::releaseThreadState);
}

SslSecurity::~SslSecurity()
{
    Keys k;
    k.server = serverCtx;
    k.client = clientCtx;
    k.authorized.swap(authorized);
    k.release();
}

string SslSecurity::directory()
{
    std::string d = ConfigStore::instance().get_string("MULTICLUSTER_SSL_DIR");
    return string(d.empty() ? "/etc/vorax/ssl" : d.c_str());
}

// On failure k may be partly filled, and the caller must release it. On success it holds both
// contexts and the certificates that could be read.
int SslSecurity::loadKeys(Keys& k, string& why)
{
    std::string dir = directory().chars();
    EVP_PKEY* key = read_key(dir + "/key.pem", why);
    if (key == nullptr) return -1;
    X509* cert = read_certificate(dir + "/cert.pem", why);
    if (cert == nullptr) {
        EVP_PKEY_free(key);
        return -1;
    }
    int rc = 0;
    for (int server = 1; server >= 0 && rc == 0; server--) {
        SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        if (ctx == nullptr) {
            why.sprintf("no TLS context: %s", openssl_error().c_str());
            rc = -1;
            break;
        }
        (server ? k.server : k.client) = ctx;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // An empty list keeps OpenSSL's default. This call governs the suites up to TLS 1.2; those
        // of TLS 1.3 are set by another function.
        if (!cipherList.empty() && SSL_CTX_set_cipher_list(ctx, cipherList.c_str()) != 1) {
            why.sprintf("ssl_cipher_list \"%s\" is refused: %s", cipherList.c_str(), openssl_error().c_str());
            rc = -1;
        } else if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
                   SSL_CTX_check_private_key(ctx) != 1) {
            ERR_clear_error();
            why.sprintf("%s/cert.pem does not belong to the private key %s/key.pem", dir.c_str(), dir.c_str());
            rc = -1;
        } else {
            // The second flag makes a server refuse a client that sends no certificate, for which
            // verify_peer() would not be called.
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
            // Lets SSL_write() return after part of the data, which SslFileDesc::write() continues
            // from.
            SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
    }
    // A context that uses these holds its own references, so they are dropped whether or not the
    // loop succeeded.
    EVP_PKEY_free(key);
    X509_free(cert);
    if (rc != 0) return rc;
    std::string adir = dir + "/authorized_keys";
    DIR* dp = opendir(adir.c_str());
    if (dp == nullptr) {
        why.sprintf("%s cannot be read: %s", adir.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat dst;
    if (fstat(dirfd(dp), &dst) != 0 || dst.st_uid != 0 || (dst.st_mode & 022) != 0) {
        closedir(dp);
        why.sprintf("%s is refused: it must belong to root and be writable by nobody else", adir.c_str());
        return -1;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dp)) {
        std::string n = e->d_name;
        // east.pem is taken and becomes cluster east; a bare .pem or a hidden name is left out.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0 && n[0] != '.') names.push_back(n);
    }
    closedir(dp);
    for (const std::string& n : names) {
        string one;
        X509* c = read_certificate(adir + "/" + n, one);
        // One bad certificate leaves out only its own cluster and does not fail the whole load.
        if (c == nullptr) {
            dprintfx(D_ALWAYS, 0, "SslSecurity: %s; that cluster is not trusted.\n", one.chars());
            continue;
        }
        k.authorized[n.substr(0, n.size() - 4)] = c;
    }
    return 0;
}

int SslSecurity::initializeSsl(const char* ciphers, const char* libraryPath)
{
    if (libraryPath && *libraryPath)
        dprintfx(D_ALWAYS, 0,
                 "SslSecurity: ssl_library_path %s is not used: the TLS library is linked into the program.\n",
                 libraryPath);
    cipherList = ciphers ? ciphers : "";
    return readKeys();
}

int SslSecurity::readKeys()
{
    Keys k;
    string why;
    if (loadKeys(k, why) != 0) {
        k.release();
        std::lock_guard<std::mutex> g(mtx);
        error = why;
        return -1;
    }
    Keys old;
    {
        std::lock_guard<std::mutex> g(mtx);
        old.server = serverCtx;
        old.client = clientCtx;
        // The map in this object is now empty, so the second swap leaves k.authorized empty and
        // nothing is owned twice.
        old.authorized.swap(authorized);
        serverCtx = k.server;
        clientCtx = k.client;
        authorized.swap(k.authorized);
        error = "";
    }
    // Sessions under way hold their own reference on their context.
    old.release();
    // authorizedClusters() locks mtx itself, so it must be called after the scope above has ended.
    dprintfx(D_ALWAYS, 0, "SslSecurity: the key of this cluster and the certificates of %s are in force.\n",
             authorizedClusters().c_str());
    return 0;
}

std::string SslSecurity::authorizedClusters()
{
    std::lock_guard<std::mutex> g(mtx);
    std::string out;
    for (auto& a : authorized) out += (out.empty() ? "" : " ") + a.first;
    return out.empty() ? std::string("no cluster") : out;
}

std::string SslSecurity::clusterOf(X509* cert)
{
    std::lock_guard<std::mutex> g(mtx);
    // Compares whole certificates, not subject names; a renewed certificate is unknown until its
    // file is read.
    for (auto& a : authorized)
        if (X509_cmp(a.second, cert) == 0) return a.first;
    return std::string();
}

// Owns fd from the start: it is closed on each failure, and belongs to the returned object on
// success. why has two uses, the reason on nullptr and the peer's cluster name otherwise.
SslFileDesc* SslSecurity::handshake(int fd, int server, const char* expected, int timeoutMs, string& why)
{
    SSL* ssl = nullptr;
    {
        // The lock covers only SSL_new(), which takes a reference on the context. Held through the
        // handshake, it would deadlock when verify_peer() reaches clusterOf().
        std::lock_guard<std::mutex> g(mtx);
        SSL_CTX* ctx = server ? serverCtx : clientCtx;
        if (ctx) ssl = SSL_new(ctx);
    }
    if (ssl == nullptr) {
        why = "no TLS context";
        ::close(fd);
        return nullptr;
    }
    SessionData d{this, expected ? expected : "", std::string()};
    SSL_set_ex_data(ssl, session_index(), &d);
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    // One limit for the whole handshake, however many round trips it takes; 0 or less means 10
    // seconds.
    long long until = now_ms() + (timeoutMs > 0 ? timeoutMs : 10000);
    for (;;) {
        ERR_clear_error();
        int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (r == 1) break;
        int e = SSL_get_error(ssl, r);
        long long left = until - now_ms();
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || left <= 0) {
            if (left <= 0) why = "the TLS handshake took too long";
            else if (d.peer.empty() && SSL_get_verify_result(ssl) != X509_V_OK)
                why = "TLS handshake refused: the peer's certificate is not an authorized one";
            else why = ("TLS handshake failed: " + openssl_error()).c_str();
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            return nullptr;
        }
        struct pollfd p = {fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // The result is not needed: the next turn asks OpenSSL again and checks the time.
        poll(&p, 1, static_cast<int>(left));
    }
    // d ends with this function while the session lives on, so the pointer must go.
    SSL_set_ex_data(ssl, session_index(), nullptr);
    X509* peer = SSL_get1_peer_certificate(ssl);
    // Looked up afresh, since a reload may have dropped the certificate after verify_peer()
    // accepted it.
    std::string cluster = peer ? clusterOf(peer) : std::string();
    if (peer) X509_free(peer);
    if (cluster.empty()) {
        why = "the peer's certificate is not an authorized one";
        SSL_free(ssl);
        ::close(fd);
        return nullptr;
    }
    SslFileDesc* s = new SslFileDesc(fd, ssl);
    why = cluster.c_str();
    return s;
}

SslFileDesc* SslSecurity::accept(int fd, int timeoutMs, string& peerCluster, string& why)
{
    string named;
    SslFileDesc* s = handshake(fd, 1, nullptr, timeoutMs, named);
    if (s == nullptr) {
        why = named;
        return nullptr;
    }
    peerCluster = named;
    return s;
}

SslFileDesc* SslSecurity::connect(int fd, const char* cluster, int timeoutMs, string& why)
{
    string named;
    SslFileDesc* s = handshake(fd, 0, cluster, timeoutMs, named);
    if (s == nullptr) {
        why = named;
        return nullptr;
    }
    // A null cluster compares as an empty name, which no successful handshake returns, so it is
    // refused.
    if (!(named == (cluster ? cluster : ""))) {
        why.sprintf("the peer presented the certificate of cluster %s, not of cluster %s", named.chars(),
                    cluster ? cluster : "");
        delete s;
        return nullptr;
    }
    return s;
}

// OpenSSL keeps per-thread data; this frees that of the calling thread, so it has to run on the
// thread that is ending.
void SslSecurity::releaseThreadState() { OPENSSL_thread_stop(); }
