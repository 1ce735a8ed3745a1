// The public calls of kwclusterauth and kwrunscheduler.
#include "kwapi/client/kw_cluster_auth_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/auth/ssl_security.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/config/cluster_lists.h"
#include "records/command/cmd_parms.h"

namespace {

// Takes ownership of e: it passes to the caller through *err, or is deleted when the caller wants
// no error object.
void set_error(KwError** err, KwError* e)
{
    if (err) *err = e;
    else delete e;
}

// The command name becomes argument 1 of the message, so callers append their own values from %2$s
// onwards, in the order of the text.
KwError* auth_error(int number, const char* text)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, 28, number, text);
    e->arg(dprintf_command());
    return e;
}

// Creates dir when missing (its parents too), root's, mode 0755; an
// existing one must be a directory. 0, or -1 with errno.
int make_directory(const std::string& dir)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path counts as something other than
    // a directory, even if it leads to one. errno is set by hand because the caller prints it.
    if (lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = ENOTDIR;
        return -1;
    }
    size_t slash = dir.rfind('/');
    // Parents come first: for "/a/b/c" the calls go down to "/a" and create from there. The slash
    // > 0 test ends the recursion below the root.
    if (slash != std::string::npos && slash > 0 && make_directory(dir.substr(0, slash)) != 0) return -1;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    // mkdir's mode is reduced by the umask, so the mode is set again explicitly.
    return chmod(dir.c_str(), 0755);
}

// Writes a PEM file created exclusively (never over another file, no link
// followed) with mode; 0, or -1 with why. The file is removed again when
// it cannot be written whole.
template <typename Write>
int write_new(const std::string& path, mode_t mode, Write write, std::string& why)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return -1;
    }
    FILE* f = fdopen(fd, "w");
    // fchmod undoes the effect of the umask on the mode given to open. The write callback must
    // return 1 for success, as the PEM functions do.
    int ok = f != nullptr && fchmod(fd, mode) == 0 && write(f) == 1;
    // Buffered data may reach the file as late as fclose, so its result counts too. It stands
    // before the && so that the stream is closed even after a failed write. Without a stream, the
    // descriptor has to be closed directly.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    else ::close(fd);
    ERR_clear_error();   // nothing of the key goes to a log
    if (!ok) {
        unlink(path.c_str());
        why = path + " cannot be written";
        return -1;
    }
    return 0;
}

// A self-signed certificate of the key for the cluster's name.
X509* self_signed(EVP_PKEY* key, const std::string& name)
{
    X509* c = X509_new();
    if (c == nullptr) return nullptr;
    unsigned char serial[8];
    FILE* r = std::fopen("/dev/urandom", "r");
    size_t got = r ? std::fread(serial, 1, sizeof serial, r) : 0;
    if (r) std::fclose(r);
    // A positive serial of the random bytes, built without signed overflow.
    unsigned long long u = 1;
    for (size_t i = 0; i < got; i++) u = (u << 8) ^ serial[i];
    // Masking to 62 bits keeps the serial within the positive range of a signed 64-bit number; a
    // result of 0 is replaced by 1.
    const long long s = static_cast<long long>(u & 0x3FFFFFFFFFFFFFFFULL);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(c), s == 0 ? 1 : s);
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(c, 2);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    // Ten years of 365 days, 315360000 seconds, leap days not counted.
    X509_gmtime_adj(X509_getm_notAfter(c), 10L * 365 * 24 * 3600);
    X509_NAME* n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-issued. The subject
    // needs its CN before this copy is taken; n belongs to the certificate and is not freed.
    X509_set_issuer_name(c, n);
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's length, hence the <= 0 test, unlike X509_set_pubkey, which returns 1.
    if (X509_set_pubkey(c, key) != 1 || X509_sign(c, key, EVP_sha256()) <= 0) {
        X509_free(c);
        return nullptr;
    }
    return c;
}

}  // namespace

// Checks everything that can refuse the request before touching the file system, then makes the
// directories, the key and the certificate. Just the first list entry is read, and its action must
// be 0.
int kw_cluster_auth(int version, KwError** err, KwClusterAuthRequest** list)
{
    if (err) *err = nullptr;
    KwClusterAuthRequest* r = list ? list[0] : nullptr;
    if (version != KW_CLUSTER_AUTH_INTERFACE_VERSION || r == nullptr || r->action != 0) {
        set_error(err, auth_error(42, "%1$s: The cluster authentication request is not valid.\n"));
        return -1;
    }
    if (geteuid() != 0) {
        set_error(err, auth_error(43, "%1$s: Only root can create the authentication material of the cluster.\n"));
        return -1;
    }
    ApiProcess* ap = ApiProcess::create(1);
    if (ap == nullptr || ap->startupStatus() < 0) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n");
        e->arg(dprintf_command());
        set_error(err, e);
        return -1;
    }
    std::string dir = SslSecurity::directory().chars();
    std::string keyPath = dir + "/key.pem", certPath = dir + "/cert.pem", authDir = dir + "/authorized_keys";
    struct stat st;
    for (const std::string* p : {&keyPath, &certPath}) {
        // ENOENT is the one outcome that lets the call go on; a path that exists, even as a
        // dangling link, or that cannot be examined stops it. This runs before any directory is
        // made.
        if (lstat(p->c_str(), &st) == 0 || errno != ENOENT) {
            KwError* e = auth_error(44, "%1$s: %2$s exists already; the authentication material is not changed.\n");
            e->arg(p->c_str());
            set_error(err, e);
            return -1;
        }
    }
    // The second lstat of authorized_keys looks at what is there now, whether found or just
    // created, and requires a real directory.
    if (make_directory(dir) != 0 || (lstat(authDir.c_str(), &st) != 0 && mkdir(authDir.c_str(), 0755) != 0) ||
        lstat(authDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        KwError* e = auth_error(45, "%1$s: The directory %2$s cannot be created: %3$s.\n");
        e->arg(dir.c_str()).arg(std::strerror(errno));
        set_error(err, e);
        return -1;
    }
    std::string name = localClusterName().chars();
    // The certificate needs some name, so the host name stands in when the cluster has none.
    if (name.empty()) name = ap->officialHostname();
    EVP_PKEY* key = EVP_RSA_gen(3072);
    X509* cert = key != nullptr ? self_signed(key, name) : nullptr;
    ERR_clear_error();
    std::string why;
    int rc = -1;
    if (cert == nullptr) {
        why = "the key or its certificate cannot be made";
    } else if (write_new(keyPath, 0600,
                         [key](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); },
                         why) == 0) {
        // A key without its certificate is removed again; left behind, it would make the next call
        // stop at the existence check above.
        if (write_new(certPath, 0644, [cert](FILE* f) { return PEM_write_X509(f, cert); }, why) == 0) rc = 0;
        else unlink(keyPath.c_str());
    }
    // Reached on success and failure alike; both free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (rc != 0) {
        KwError* e = auth_error(46, "%1$s: The authentication material cannot be created: %2$s.\n");
        e->arg(why.c_str());
        set_error(err, e);
        return -1;
    }
    return 0;
}

int kw_run_scheduler(int version, KwError** err)
{
    if (err) *err = nullptr;
    if (version != KW_CLUSTER_AUTH_INTERFACE_VERSION) {
        set_error(err, auth_error(47, "%1$s: The run-scheduler request is not valid.\n"));
        return -1;
    }
    KwCommand cmd(string("kw_run_scheduler"), CMD_RunScheduler);
    if (cmd.verifyConfig() != 0) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n");
        e->arg(dprintf_command());
        set_error(err, e);
        return -1;
    }
    CmdParms* p = new CmdParms(0);
    // Holds a reference across sendTransaction, so the parameters stay valid until the matching
    // rel_ref.
    p->get_ref("kw_run_scheduler");
    cmd.sendTransaction(p, KW_CM);
    p->rel_ref("kw_run_scheduler");
    // reply is examined only once answered is set, so a missing answer is reported as an
    // unreachable central manager and not as a refusal.
    if (!cmd.answered) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 28, 62,
                                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
                                 "central manager.\n");
        e->arg(dprintf_command()).arg(static_cast<long long>(CMD_RunScheduler));
        set_error(err, e);
        return -1;
    }
    // -4: the negotiator keeps an interval of its own, but the request
    // reached it and a cycle runs.
    if (cmd.reply == 0 || cmd.reply == -4) return 0;
    if (cmd.reply == -7) {
        KwError* e = new KwError(0, KwError::ERROR, 0, 1, 18,
                                 "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n");
        e->arg(dprintf_command());
        set_error(err, e);
        return -1;
    }
    // Any other reply code is a refusal, and its number goes into the message as %2$d.
    KwError* e = auth_error(48, "%1$s: The central manager did not accept the run-scheduler request (%2$d).\n");
    e->arg(static_cast<long long>(cmd.reply));
    set_error(err, e);
    return -1;
}
