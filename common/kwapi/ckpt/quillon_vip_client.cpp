/*
 * Talks to the virtual-IP servers that hand out addresses per network, and keeps one client for
 * each network configured. KwCluster::findVipserver looks a client up and first brings the table
 * up to date when the configuration generation has changed. The public requests check their
 * arguments, send one text frame through request and check the answer before they touch the
 * caller's variables. Failures leave as a KwError pointer thrown by fail, which also drops the
 * connection. A caller that needs several requests over one connection puts them between acquire
 * and giveBack.
 */
#include "kwapi/ckpt/quillon_vip_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <netdb.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/auth/kw_auth.h"
#include "kwapi/ckpt/vip_protocol.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_cluster.h"

namespace {

// The connection to one address, made within the time-out; -1 when not.
int connectTo(const struct addrinfo* ai, std::string& why)
{
    // Non-blocking, so that connect returns at once and the poll below bounds the wait. The
    // descriptor is returned in that mode, and whoever reads or writes it must be ready to wait.
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
        why = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            why = std::string("cannot connect: ") + std::strerror(errno);
            ::close(s);
            return -1;
        }
        struct pollfd p = {s, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, VipProtocol::IO_TIMEOUT_MS);
        while (r < 0 && errno == EINTR);
        // A socket also polls writable when the connection was refused; SO_ERROR tells the two
        // apart.
        int err = 0;
        socklen_t len = sizeof err;
        if (r <= 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            why = r <= 0 ? std::string("cannot connect in time") : std::string("cannot connect: ") + std::strerror(err);
            ::close(s);
            return -1;
        }
    }
    return s;
}

// n addresses, each checked and none twice, into list (appended).
bool takeAddresses(const std::vector<std::string>& words, size_t from, SimpleVector<string>* list)
{
    // from skips leading words that are not addresses, such as the free count in a status answer.
    // On false the list may already hold some entries, so the callers pass a list of their own and
    // copy it only on success.
    std::set<std::string> seen;
    for (size_t i = from; i < words.size(); i++) {
        if (!VipProtocol::validAddress(words[i]) || !seen.insert(words[i]).second) return false;
        if (list) list->insert(string(words[i].c_str()));
    }
    return true;
}

// The request's address words; throws through fail when one is not an
// address, is named twice, or there are too many.
bool addressWords(const SimpleVector<string>& addrs, std::string& text, std::string& why)
{
    // A false return leaves why set and text perhaps partly extended; use and release then throw
    // and never send it.
    if (addrs.size() > VipProtocol::MAX_ADDRESSES) {
        why = std::to_string(addrs.size()) + " addresses in one request";
        return false;
    }
    std::set<std::string> seen;
    for (int i = 0; i < addrs.size(); i++) {
        std::string a = addrs[i].chars();
        if (!VipProtocol::validAddress(a)) {
            why = "\"" + a.substr(0, 32) + "\" is not an address";
            return false;
        }
        if (!seen.insert(a).second) {
            why = "address " + a + " named twice";
            return false;
        }
        text += " " + a;
    }
    return true;
}

// The clients of the configuration, one per network ever configured, and
// the networks the configuration of generation `generation` names. A
// client is never freed: a caller may hold it while a reread drops its
// network.
struct VipClients {
    // Guards the table only. Each client has a lock of its own for its connection and server.
    std::mutex lock;
    int generation = -1;
    std::map<std::string, QuillonVipClient*> byNetwork;
    // A network dropped from the configuration leaves this set but keeps its entry in byNetwork;
    // if it is named again, the same client is used.
    std::set<std::string> served;
};

VipClients& vipClients()
{
    // Allocated and never deleted, so the table is still there for code that runs during program
    // exit.
    static VipClients* c = new VipClients;
    return *c;
}

// Brings the table to the configuration's generation; the clients whose
// server moved are told after the table's lock is left, so that no
// look-up waits on a conversation in progress.
void followConfiguration(VipClients& c, std::vector<QuillonVipClient*>& moved, std::string& host, int& port)
{
    ConfigStore& store = ConfigStore::instance();
    // Called with the table's lock held. With an unchanged generation moved stays empty, and host
    // and port are then not used by the caller.
    if (store.generation() == c.generation) return;
    c.generation = store.generation();
    host = store.get_string("REPLIKON_VIPSERVER_HOST");
    port = store.get_int("REPLIKON_VIPSERVER_PORT", 0);
    std::set<std::string> served;
    for (const std::string& w : store.get_list("REPLIKON_VIPSERVER_NETWORKS")) {
        if (VipProtocol::validNetwork(w)) {
            served.insert(w);
            continue;
        }
        dprintfx(D_ALWAYS, 0, "CKPT: REPLIKON_VIPSERVER_NETWORKS entry \"%s\" is not a network name; it is ignored.\n",
                 w.substr(0, 64).c_str());
    }
    if (!served.empty() && host.empty()) {
        dprintfx(D_ALWAYS, 0, "CKPT: REPLIKON_VIPSERVER_NETWORKS is set, but REPLIKON_VIPSERVER_HOST is not: no network "
                              "has a vipserver.\n");
        // The clients stay in the table, but with nothing served each look-up gives null.
        served.clear();
    }
    // Each client already known goes into moved, whether or not its server changed; setServer
    // sorts that out.
    for (const std::string& n : served) {
        auto it = c.byNetwork.find(n);
        if (it == c.byNetwork.end())
            c.byNetwork[n] = new QuillonVipClient(string(n.c_str()), string(host.c_str()), port);
        else
            moved.push_back(it->second);
    }
    c.served = served;
}

}  // namespace

QuillonVipClient* KwCluster::findVipserver(const string& net)
{
    VipClients& c = vipClients();
    std::vector<QuillonVipClient*> moved;
    std::string host;
    int port = 0;
    QuillonVipClient* found = nullptr;
    {
        std::lock_guard<std::mutex> g(c.lock);
        followConfiguration(c, moved, host, port);
        auto it = c.byNetwork.find(net.chars());
        if (c.served.count(net.chars()) && it != c.byNetwork.end()) found = it->second;
    }
    // setServer waits for the client's own lock, so this caller may be held up by a conversation
    // in progress, while look-ups by others go on.
    for (QuillonVipClient* k : moved) k->setServer(string(host.c_str()), port);
    return found;
}

QuillonVipClient::QuillonVipClient(const string& network, const string& h, int p) : net(network), host(h), port(p) {}

QuillonVipClient::~QuillonVipClient() { closeConnection(); }

// The lock is recursive, so the holder can go on to call the requests, which lock again. Each
// acquire needs a giveBack from the same thread, also after a request has thrown, since fail
// changes neither depth nor lock.
void QuillonVipClient::acquire(const char* label)
{
    lock.lock();
    depth++;
    dprintfx(D_CKPT, 0, "CKPT: %s: vipserver client of network %s acquired.\n", label ? label : "", net.chars());
}

void QuillonVipClient::giveBack(const char* label)
{
    dprintfx(D_CKPT, 0, "CKPT: %s: vipserver client of network %s given back.\n", label ? label : "", net.chars());
    // Only the outermost giveBack closes: after two acquires the first one takes depth from 2 to 1
    // and leaves the connection open, the second takes it to 0.
    if (depth > 0 && --depth == 0) closeConnection();
    lock.unlock();
}

string QuillonVipClient::serverHost()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return host;
}

int QuillonVipClient::serverPort()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return port;
}

void QuillonVipClient::setServer(const string& h, int p)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    // An unchanged server keeps its open connection. Otherwise the connection leads to the old
    // server and is closed, so that the next request connects to the new one.
    if (h == host && p == port) return;
    closeConnection();
    host = h;
    port = p;
}

void QuillonVipClient::closeConnection()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Does not return, and the callers rely on that: the code after a failed check assumes the check
// held. Closing the connection keeps a late or half-read answer from being taken for the answer to
// the next request. The error is thrown as a pointer, so it must be caught as one.
void QuillonVipClient::fail(const char* op, const std::string& why)
{
    closeConnection();
    KwError* e = new KwError(0x80000001, 1, 0, 0, 0,
                             "%1$s: The %2$s request to the virtual-IP server %3$s:%4$s for network %5$s failed: "
                             "%6$s.\n");
    e->arg(dprintf_command()).arg(op).arg(host.chars()).arg(static_cast<long long>(port)).arg(net.chars());
    e->arg(why.c_str());
    throw e;
}

void QuillonVipClient::connectServer(const char* op)
{
    // Within acquire and giveBack a later request finds the connection open and sends no second
    // credential.
    if (fd >= 0) return;
    if (host.empty() || port <= 0 || port > 65535) fail(op, "no server host or port is configured");
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.chars(), service.c_str(), &hints, &list);
    if (rc != 0 || list == nullptr) fail(op, std::string("cannot resolve the host: ") + gai_strerror(rc));
    std::string why = "no address";
    // Tries the resolved addresses in order until one connects; why keeps the reason of the last
    // attempt.
    for (struct addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) fd = connectTo(ai, why);
    ::freeaddrinfo(list);
    if (fd < 0) fail(op, why);
    string reason;
    // The credential goes first on a new connection, before any request frame.
    if (!kw_auth_send_credential(fd, reason, VipProtocol::IO_TIMEOUT_MS)) fail(op, reason.chars());
}

std::vector<std::string> QuillonVipClient::request(const char* op, const std::string& text)
{
    // Held from connecting to reading the answer, so that requests of two threads cannot mix their
    // frames on one connection.
    std::lock_guard<std::recursive_mutex> g(lock);
    connectServer(op);
    std::string why, answer;
    if (!VipProtocol::writeFrame(fd, text, why) || !VipProtocol::readFrame(fd, answer, why)) fail(op, why);
    std::vector<std::string> words;
    if (!VipProtocol::splitWords(answer, words)) fail(op, "the answer is not readable");
    // The text after "ERR " starts at offset 4: "ERR pool empty" is reported as "pool empty". At
    // most 256 characters of it are passed on.
    if (words[0] == "ERR" && words.size() > 1) fail(op, answer.substr(4, 256));
    if (words[0] != "OK") fail(op, "the answer is not readable");
    // Outside acquire and giveBack each request has a connection to itself.
    if (depth == 0) closeConnection();
    // Callers see only what follows the OK: "OK 3 a b" gives the words 3, a and b.
    words.erase(words.begin());
    return words;
}

void QuillonVipClient::status(int* freeCount, SimpleVector<string>* inUse)
{
    std::vector<std::string> w = request("status", "STATUS " + std::string(net.chars()));
    char* end = nullptr;
    long n = w.empty() ? -1 : std::strtol(w[0].c_str(), &end, 10);
    // The empty test must come first, because end is still null then. The test of *end refuses a
    // number with a tail, such as "12x", and the upper limit keeps the cast to int exact.
    if (w.empty() || *end != '\0' || n < 0 || n > 0x7fffffff) fail("status", "the answer is not readable");
    SimpleVector<string> held(0, 5);
    if (!takeAddresses(w, 1, &held)) fail("status", "the answer is not readable");
    // Set only once the whole answer has passed; either pointer may be null.
    if (freeCount) *freeCount = static_cast<int>(n);
    if (inUse) inUse->insert(held);
}

void QuillonVipClient::get(int count, SimpleVector<string>& addrs, const char* owner)
{
    std::string who = owner ? owner : "";
    if (count < 1 || count > VipProtocol::MAX_ADDRESSES) fail("get", "cannot ask for " + std::to_string(count) + " addresses");
    // The owner becomes one word of the request line, so it is checked before the line is built. A
    // null owner is tested as an empty one.
    if (!VipProtocol::validOwner(who)) fail("get", "the owner \"" + who.substr(0, 32) + "\" is not acceptable");
    std::vector<std::string> w =
        request("get", "GET " + std::string(net.chars()) + " " + std::to_string(count) + " " + who);
    // Only what was asked for, or nothing: an address outside what was
    // handed out is never taken.
    SimpleVector<string> got(0, 5);
    if (static_cast<int>(w.size()) != count || !takeAddresses(w, 0, &got))
        fail("get", "the server did not hand out the " + std::to_string(count) + " addresses asked for");
    // Reached only with exactly count different addresses, so addrs is unchanged when get throws.
    addrs.insert(got);
}

void QuillonVipClient::use(const SimpleVector<string>& addrs, const char* owner)
{
    std::string who = owner ? owner : "", text = "USE " + std::string(net.chars()) + " " + who, why;
    if (!VipProtocol::validOwner(who)) fail("use", "the owner \"" + who.substr(0, 32) + "\" is not acceptable");
    if (!addressWords(addrs, text, why)) fail("use", why);
    // A good answer is a bare OK; further words count as a failure.
    if (!request("use", text).empty()) fail("use", "the answer is not readable");
}

void QuillonVipClient::release(const SimpleVector<string>& addrs, const char* owner)
{
    std::string who = owner ? owner : "", text = "RELEASE " + std::string(net.chars()) + " " + who, why;
    if (!VipProtocol::validOwner(who)) fail("release", "the owner \"" + who.substr(0, 32) + "\" is not acceptable");
    if (!addressWords(addrs, text, why)) fail("release", why);
    std::vector<std::string> w = request("release", text);
    // One word must follow the OK; its content is not looked at.
    if (w.size() != 1) fail("release", "the answer is not readable");
}

void QuillonVipClient::getVipserverNetmask(string& netmask)
{
    std::vector<std::string> w = request("netmask", "NETMASK " + std::string(net.chars()));
    if (w.size() != 1 || !VipProtocol::validNetmask(w[0])) fail("netmask", "the answer is not readable");
    // Assigned after the check, so netmask keeps its old value when the request fails.
    netmask = w[0].c_str();
}
