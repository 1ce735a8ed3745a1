/*
 * Composes a mail in memory and delivers it either by running a local mail program or by handing
 * it to a job queue daemon. Both kinds of mailer share the composing calls: initialize comes
 * first, append_line adds to the body, and send uses what has gathered. The local send first picks
 * up a changed configuration, then builds an argument vector from the checked recipients. The
 * cluster send overrides it, uses none of the program settings, and waits on a queued transaction
 * instead. Program path, timeout and applied generation are shared by the whole process and
 * guarded by a mutex.
 */
#include "kwapi/mail/mailer.h"

#include "foundation/concurrency/thread.h"
#include "foundation/containers/simple_vector.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/mail/forward_mail_outbound_transaction.h"
#include "kwapi/trans/machine_queue.h"
#include "records/machine/kw_machine.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <vector>

#include "kwapi/config/config_store.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/process/process.h"

namespace {
// Guards mailProgram, mailTimeoutMs and appliedGeneration. It is not recursive, so it must not be
// held when calling setProgram, setTimeout or program.
std::mutex settingsMutex;
// Held while a configuration is applied; taken before settingsMutex.
std::mutex configureMutex;
const char* const kDefaultMailProgram = "/usr/bin/mail";
std::string mailProgram = kDefaultMailProgram;
int mailTimeoutMs = 60000;
// Generation of the process's configuration last applied (-1 none yet).
int appliedGeneration = -1;

// Used for recipient names and for the host. The bound 0x21 refuses the blank along with the
// control characters; bytes from 0x80 up pass, because the loop reads them as unsigned.
bool acceptableName(const std::string& n) {
    if (n.empty() || n[0] == '-') return false;
    for (unsigned char c : n)
        if (c < 0x21 || c == 0x7f) return false;
    return true;
}
}  // namespace

Mailer::~Mailer() {}

struct LocalMailer::Impl {
    string recipient;
    string host;
    string subject;
    string body;
};

LocalMailer::LocalMailer() : impl(new Impl) {}
LocalMailer::~LocalMailer() { delete impl; }

// A null or empty path brings the default program back.
void LocalMailer::setProgram(const char* path) {
    std::lock_guard<std::mutex> g(settingsMutex);
    mailProgram = path && *path ? path : kDefaultMailProgram;
}

int LocalMailer::configure(const ConfigStore& config) {
    std::string value = config.get_string("MAIL");
    // Blanks and tabs around the value are cut off, so a value of blanks only counts as unset and
    // is no error. Blanks inside the path are kept.
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t");
    value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    int good = 1;
    if (!value.empty()) {
        if (value[0] != '/') good = 0;
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7f) good = 0;
    }
    if (!good) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 15,
                 "%1$s: 2512-984 MAIL = \"%2$s\" is not an absolute path of a program; %3$s is used.\n",
                 dprintf_command(), value.c_str(), kDefaultMailProgram);
        // Clearing the refused value makes the call below install the default, so a program set
        // earlier does not stay in force.
        value.clear();
    }
    setProgram(value.empty() ? kDefaultMailProgram : value.c_str());
    return good;
}

void LocalMailer::configureIfChanged() {
    ConfigStore& cfg = ConfigStore::instance();
    // A sender that finds the generation applied finds its settings in
    // place: the generation is marked only once they are set, and a
    // second sender meanwhile waits for the first.
    std::lock_guard<std::mutex> c(configureMutex);
    // The number is read before the settings. If a reread comes in between, the older number is
    // recorded and the next send applies the configuration again.
    int gen = cfg.generation();
    {
        // This lock ends with the block because configure reaches setProgram, which takes the same
        // mutex. A generation of 0 or less leaves the current program alone.
        std::lock_guard<std::mutex> g(settingsMutex);
        if (gen <= 0 || gen == appliedGeneration) return;
    }
    configure(cfg);
    std::lock_guard<std::mutex> g(settingsMutex);
    appliedGeneration = gen;
}

string LocalMailer::program() {
    std::lock_guard<std::mutex> g(settingsMutex);
    return string(mailProgram.c_str());
}

void LocalMailer::setTimeout(int ms) {
    std::lock_guard<std::mutex> g(settingsMutex);
    mailTimeoutMs = ms > 0 ? ms : 60000;
}

const string& LocalMailer::body() const { return impl->body; }
const string& LocalMailer::subject() const { return impl->subject; }
const string& LocalMailer::recipient() const { return impl->recipient; }
const string& LocalMailer::host() const { return impl->host; }

// Emptying the body lets one mailer be used for several mails in turn.
void LocalMailer::initialize(const string& recipient, const string& host, const string& subject) {
    impl->recipient = recipient;
    impl->host = host;
    impl->subject = subject;
    impl->body = "";
}

// No line end is added: the caller's format has to carry it.
void LocalMailer::append_line(const char* fmt, ...) {
    if (!fmt) return;
    string line;
    va_list ap;
    va_start(ap, fmt);
    line.vsprintf(fmt, ap);
    va_end(ap);
    impl->body += line;
}

int LocalMailer::send() {
    configureIfChanged();
    std::string prog;
    int timeout;
    {
        // The settings are copied so that the lock is not held while the mail program runs, which
        // may take up to the timeout.
        std::lock_guard<std::mutex> g(settingsMutex);
        prog = mailProgram;
        timeout = mailTimeoutMs;
    }
    std::string subject = impl->subject.chars();
    for (char& c : subject)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
    while (!subject.empty() && subject.back() == ' ') subject.pop_back();

    ArgList args;
    args.add(prog.c_str());
    args.add("-s");
    args.add(subject.c_str());
    // Counts the accepted recipients. A refused name is logged and skipped, and the others still
    // get the mail.
    int names = 0;
    std::string all = impl->recipient.chars();
    size_t i = 0;
    while (i < all.size()) {
        while (i < all.size() && (all[i] == ' ' || all[i] == '\t')) i++;
        // Words are cut at blanks and tabs: "ann  -x bob@hub" with host "n1" gives the arguments
        // "ann@n1" and "bob@hub", while "-x" is refused.
        size_t j = i;
        while (j < all.size() && all[j] != ' ' && all[j] != '\t') j++;
        if (j > i) {
            std::string name = all.substr(i, j - i);
            if (!acceptableName(name)) {
                dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 6,
                         "%1$s: 2512-975 Mail \"%2$s\" is not sent to \"%3$s\": the recipient name is not acceptable.\n",
                         dprintf_command(), subject.c_str(), name.c_str());
            } else {
                // A host that fails the name check is left off, and the bare name is used.
                std::string host = impl->host.chars();
                if (!host.empty() && name.find('@') == std::string::npos) {
                    if (acceptableName(host)) name += "@" + host;
                }
                args.add(name.c_str());
                names++;
            }
        }
        i = j;
    }
    // Without a usable recipient the program is not started at all.
    if (names == 0) return -1;
    int st = 0;
    const char* text = impl->body.chars();
    if (kw_run_program(prog.c_str(), args.argv(), nullptr, text, strlen(text), timeout, &st) != 0) {
        // errno is saved first, since the calls made for the log message may change it.
        int e = errno;
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 7,
                 "%1$s: 2512-976 The mail program %2$s could not be run for \"%3$s\", errno = %4$d [%5$s].\n",
                 dprintf_command(), prog.c_str(), impl->recipient.chars(), e, strerror(e));
        return -1;
    }
    // Death by a signal fails as a non-zero exit does. The message shows the raw wait status, so
    // on Linux an exit code of 1 appears as 256.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 8,
                 "%1$s: 2512-977 The mail program %2$s ended with status %3$d for \"%4$s\".\n",
                 dprintf_command(), prog.c_str(), st, impl->recipient.chars());
        return -1;
    }
    return 0;
}

ClusterMailer::ClusterMailer(const char* cluster) : clusterName(strdupx(cluster ? cluster : "")) {}
ClusterMailer::~ClusterMailer() { std::free(clusterName); }
const char* ClusterMailer::cluster() const { return clusterName; }

// A host set by ForwardMailer wins without any lookup. An empty result means that the lookup
// failed or found no daemon.
string ClusterMailer::forwardingDaemon() const {
    if (!forwardHost.empty()) return forwardHost;
    SimpleVector<KwMachine*> list;
    if (getLocalOutboundScheddList(string(clusterName), list) != 0 || list.size() == 0) return string();
    return list[0]->name;
}

int ClusterMailer::send() {
    string daemon = forwardingDaemon();
    if (daemon.empty()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 11,
                 "%1$s: 2512-980 Mail \"%2$s\" for %3$s through cluster %4$s is not delivered: no job queue daemon of this cluster forwards mail to that cluster.\n",
                 dprintf_command(), subject().chars(), recipient().chars(), clusterName);
        return -1;
    }
    int port = ConfigStore::instance().get_int("SCHEDD_STREAM_PORT", 9605);
    ForwardMailOutboundTransaction* t =
        new ForwardMailOutboundTransaction(string(clusterName), recipient(), host(), subject(), body());
    // This reference keeps the transaction alive after the queue is done with it, because
    // delivered is read below.
    t->get_ref("int ClusterMailer::send()");
    {
        // The mailer's caller may be any thread: the wait gives the thread
        // control up.
        ControlGivenUp free;
        // The queue lives only in this block, so it is shut down and destroyed before the result
        // is read.
        MachineQueue q(MachineQueue::STREAM_QUEUE, daemon.chars(), "", port);
        q.setRetryLimit(3);
        q.setBackoff(200, 2000);
        q.setLinger(0);
        q.enQueue(t, nullptr);
        q.drain(60000);
        q.shutdown();
    }
    // Still 0 when no attempt was acknowledged, whatever the reason.
    int ok = t->delivered;
    t->rel_ref("int ClusterMailer::send()");
    if (!ok)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 17,
                 "%1$s: 2512-980 Mail \"%2$s\" for %3$s through cluster %4$s is not delivered: the job queue daemon on %5$s did not take it.\n",
                 dprintf_command(), subject().chars(), recipient().chars(), clusterName, daemon.chars());
    return ok ? 0 : -1;
}
