/*
 * Carries one HierarchicalData object down a tree of daemons and brings failures back to the
 * originator. rootSend hands the list to its first node; there HierarchicalMessageIn reads and
 * answers the record, then deliverHere forwards shares of the list, delivers locally and sends its
 * errors to the originator, where HierarchicalFailureIn runs reportFailure. Sends go through the
 * current Transport, by default stream queues kept per node and port and shared by threads under
 * one mutex. A node answers before it forwards or delivers, so a sender waits for the next node,
 * not for the tree below it.
 */
#include "kwapi/trans/hierarchical_communique.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/field_io.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/machine_queue.h"
#include "records/machine/machine.h"

namespace {

std::atomic<HierarchicalCommunique::Transport*> customTransport{nullptr};
std::atomic<int> defaultFanout{2};
// Indexed by daemon kind, 0 to 15. An entry starts at 0, which QueueTransport::send takes as not
// set: it logs and returns 0 without trying to connect.
std::atomic<int> ports[16];

// Milliseconds on the steady clock, so that a change of the system time cannot make a kept queue
// look idle or freshly used.
long long steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One exchange of 103 or 102 with one node through a stream queue; the
// sender waits for the queue to be done with it (MachineQueue::waitFor).
class CommuniqueOut : public OutboundTransAction {
public:
    CommuniqueOut(int code, HierarchicalCommunique& c, int from, int to)
        : OutboundTransAction(code, KW_SOCK_STREAM), hc(c)
    {
        sourceDaemon = from;
        targetDaemon = to;
    }
    // Written and not answered: the peer may have taken it (a daemon
    // delivers what it has read even when its answer cannot go back), and
    // it is not sent twice. A kept connection that failed while the
    // communique was being written (a daemon that restarted) carried
    // nothing whole, though: it goes again, on a new connection.
    _reinit_rc reInit(int) override { return sent && !lostOnKept ? REINIT_GIVE_UP : REINIT_RESEND; }
    // Writes the record, then reads the one-int answer. The flags set on the way tell reInit how
    // far the attempt got: a failure before the end of the record leaves sent at 0, a failure
    // while reading the answer leaves it at 1.
    void do_command() override
    {
        KwStream& s = *stream;
        int kept = queue != nullptr && queue->onKeptConnection();
        lostOnKept = 0;
        s.encode();
        if (!status || !hc.route(s) || !s.endofrecord(TRUE)) {
            lostOnKept = kept;
            status = 0;
            return;
        }
        // Set only once the whole record has gone out; from here on a lost answer makes reInit
        // give up, since a second copy could be delivered twice.
        sent = 1;
        // Nothing of the daemon's records is read from here on: the answer
        // is waited for without the thread control.
        Thread::loseControl();
        s.decode();
        int ack = 0;
        if (!xdr_int(s.xdr(), &ack)) {
            status = 0;
            return;
        }
        s.skiprecord();
        // Only an answer of 1 counts as taken. A refusal leaves status alone, as the exchange
        // itself went through, and send then returns 0 because taken is still 0.
        taken = ack == 1;
        // A daemon that refuses a communique ends its connection after the
        // answer.
        if (!taken) setEndsConnection();
    }
    HierarchicalCommunique& hc;
    int sent = 0;
    int lostOnKept = 0;
    int taken = 0;
};

void setUpQueue(MachineQueue& q, int lingerMs)
{
    q.setRetryLimit(2);
    q.setBackoff(200, 1000);
    q.setConnectTimeout(10000);
    q.setIoTimeout(60000);
    q.setLinger(lingerMs);
}

// A communique for a daemon that is not being reached goes on a queue of
// its own, so that it does not wait behind the attempts of the others.
int sendOnItsOwn(const char* node, int port, CommuniqueOut* t)
{
    // The queue lives for this one exchange, hence the linger of 0: no later communique could use
    // its connection.
    MachineQueue q(MachineQueue::STREAM_QUEUE, node, "", port);
    setUpQueue(q, 0);
    Machine* m = Machine::get_machine(node);
    // The three steps stop at the first failure. t->taken is read after the drain, which is
    // possible because the caller holds its own reference on t.
    int ok = q.enQueue(t, m) && q.drain(HierarchicalCommunique::QueueTransport::ANSWER_WAIT_MS) && t->taken;
    q.shutdown();
    if (m) m->rel_ref(nullptr);
    return ok;
}

HierarchicalCommunique::QueueTransport& libraryTransport()
{
    // Lives to the end: the process's end stops the queues' senders.
    static HierarchicalCommunique::QueueTransport* t = new HierarchicalCommunique::QueueTransport();
    return *t;
}

HierarchicalCommunique::Transport* transport()
{
    // Loaded once, so the test and the returned pointer agree even if setTransport runs in
    // between.
    HierarchicalCommunique::Transport* t = customTransport.load();
    return t ? t : &libraryTransport();
}

int routeText(KwStream& s, string& v) { return s.route(v); }

}  // namespace

// ---------------------------------------------------------------- the library's transport

struct HierarchicalCommunique::QueueTransport::Queues {
    // One kept queue with what it needs to be ended. While users is above 0 the entry must stay in
    // the map, since a send works through a pointer to it without the mutex.
    struct Kept {
        MachineQueue* queue;
        Machine* machine;   // the destination record the queue counts on, held
        int users;          // sends under way on it
        long long lastUseMs;
    };
    typedef std::map<std::pair<std::string, int>, Kept> Map;
    explicit Queues(int linger) : lingerMs(linger) {}
    const int lingerMs;
    // Guards the map and the users and lastUseMs of its entries. It is not held during an
    // exchange, so a slow node does not stop sends to the others.
    std::mutex mtx;
    Map kept;

    // Ends a queue whose entry has already left the map, so no new send can find it. The machine
    // record is released last, because the queue counts on it until it is deleted.
    static void end(Kept& k)
    {
        k.queue->shutdown();
        delete k.queue;
        if (k.machine) k.machine->rel_ref(nullptr);
    }
};

HierarchicalCommunique::QueueTransport::QueueTransport(int lingerMs) : queues(new Queues(lingerMs)) {}

HierarchicalCommunique::QueueTransport::~QueueTransport()
{
    Queues::Map all;
    {
        std::lock_guard<std::mutex> g(queues->mtx);
        all.swap(queues->kept);
    }
    // Every queue is told to begin stopping before the first one is ended, so that they can wind
    // down side by side rather than one after another.
    for (auto& e : all) e.second.queue->beginShutdown();
    for (auto& e : all) Queues::end(e.second);
    delete queues;
}

int HierarchicalCommunique::QueueTransport::connectionsTo(const char* node, int port)
{
    std::lock_guard<std::mutex> g(queues->mtx);
    auto it = queues->kept.find({std::string(node ? node : ""), port});
    return it == queues->kept.end() ? 0 : it->second.queue->connectionsOpened();
}

int HierarchicalCommunique::QueueTransport::send(const char* node, int code, HierarchicalCommunique& hc)
{
    // A failure report travels up to the originator's kind of daemon, everything else down to the
    // target kind; this picks the port. With source 2 and target 5, a report uses ports[2] and a
    // message ports[5].
    int toKind = code == CMD_HierarchicalFailureCmd ? hc.source() : hc.target();
    int port = ports[toKind & 15].load();
    if (port <= 0) {
        dprintfx(D_ALWAYS, 0, "HierarchicalCommunique: no port is set for daemons of kind %d; %s not reached.\n",
                 toKind, node);
        return 0;
    }
    CommuniqueOut* t = new CommuniqueOut(code, hc, hc.target(), toKind);
    // This reference keeps the exchange alive after the queue is done with it, so that taken can
    // still be read; it is given back at the end.
    t->get_ref("HierarchicalCommunique");
    // The queue's thread runs the exchange holding the thread control; a
    // handler that holds it must let it go while it waits.
    int released = Thread::loseControl();
    // Queues found idle are gathered here under the mutex and ended after it is released, so that
    // ending them does not hold up other sends.
    std::vector<Queues::Kept> idle;
    Queues::Kept* k = nullptr;
    const std::pair<std::string, int> key(node, port);
    long long now = steadyMs();
    {
        std::lock_guard<std::mutex> g(queues->mtx);
        for (auto it = queues->kept.begin(); it != queues->kept.end();) {
            // An entry goes when no send uses it and more than IDLE_MS has passed: last used at
            // 10000, it stays at 70000 and goes at 70001. The queue for this very key is spared,
            // as it is about to be used again.
            if (it->second.users == 0 && now - it->second.lastUseMs > IDLE_MS && it->first != key) {
                idle.push_back(it->second);
                it = queues->kept.erase(it);
            } else {
                ++it;
            }
        }
        auto it = queues->kept.find(key);
        if (it == queues->kept.end()) {
            MachineQueue* q = new MachineQueue(MachineQueue::STREAM_QUEUE, node, "", port);
            setUpQueue(*q, queues->lingerMs);
            it = queues->kept.emplace(key, Queues::Kept{q, Machine::get_machine(node), 0, now}).first;
        }
        k = &it->second;
        // An unreachable mark leaves the entry in the map but sends this communique past it.
        // Otherwise the user count is raised under the same lock as the lookup, so no other send
        // can remove the queue in between.
        if (k->queue->peerUnreachable()) k = nullptr;
        else k->users++;
    }
    for (Queues::Kept& e : idle) Queues::end(e);
    int ok = 0;
    if (k == nullptr) {
        ok = sendOnItsOwn(node, port, t);
        if (ok) {
            // Reached again: the queue marked unreachable goes, and the next
            // order makes a kept one anew.
            Queues::Kept stale{nullptr, nullptr, 0, 0};
            {
                std::lock_guard<std::mutex> g(queues->mtx);
                auto it = queues->kept.find(key);
                // The map is searched again because other sends ran while the mutex was free: the
                // entry may be gone, replaced by a working queue, or still in use. Only an unused
                // one that is still marked is removed.
                if (it != queues->kept.end() && it->second.users == 0 && it->second.queue->peerUnreachable()) {
                    stale = it->second;
                    queues->kept.erase(it);
                }
            }
            if (stale.queue) Queues::end(stale);
        }
    } else {
        // Map entries stay where they are while the send holds a user.
        MachineQueue* q = k->queue;
        // The queue is done with the exchange when waitFor returns: its
        // answer has been read, or it has been given up.
        ok = q->enQueue(t, k->machine) && q->waitFor(t, ANSWER_WAIT_MS) && t->taken;
        std::lock_guard<std::mutex> g(queues->mtx);
        k->users--;
        // Idle time is counted from the end of the exchange, so a long wait for an answer does not
        // use up part of IDLE_MS.
        k->lastUseMs = steadyMs();
    }
    // Control is taken back only if this thread held it on entry, so callers without it are left
    // as they were.
    if (released) Thread::gainControl();
    t->rel_ref("HierarchicalCommunique");
    return ok;
}

void HierarchicalCommunique::setTransport(Transport* t) { customTransport = t; }

void HierarchicalCommunique::setPort(int routeKind, int port)
{
    // A kind outside the table is ignored without a message; kinds 0 to 15 are also the ones route
    // accepts from a peer.
    if (routeKind >= 0 && routeKind < 16) ports[routeKind] = port;
}

void HierarchicalCommunique::setDefaultFanout(int f)
{
    // A value out of range leaves the default as it was. Communiques already made keep the fan-out
    // they copied in their constructor.
    if (f >= 1 && f <= MAX_FANOUT) defaultFanout = f;
}

HierarchicalCommunique::HierarchicalCommunique(KW_RouteDaemon source, KW_RouteDaemon target, int mode)
    : src(source), dst(target), modeValue(mode), dest(0, 10), origin(""), sender(""), fan(defaultFanout.load())
{
}

HierarchicalCommunique::~HierarchicalCommunique()
{
    if (payload) payload->rel_ref("HierarchicalCommunique");
}

void HierarchicalCommunique::destination(SimpleVector<string>& names)
{
    dest.clear();
    // Names past MAX_DESTINATIONS are dropped silently; a longer list would be refused by the
    // receiving route.
    for (int i = 0; i < names.size() && i < MAX_DESTINATIONS; i++) dest.insert(names[i]);
}

void HierarchicalCommunique::addDestination(const char* name)
{
    // A null name is kept as an empty one, which route refuses on the receiving side together with
    // the whole communique.
    if (dest.size() < MAX_DESTINATIONS) dest.insert(string(name ? name : ""));
}

void HierarchicalCommunique::data(HierarchicalData* d)
{
    // The new reference is taken before the old one is released, so setting the object already
    // held cannot drop its last reference on the way. Null just releases.
    if (d) d->get_ref("HierarchicalCommunique");
    if (payload) payload->rel_ref("HierarchicalCommunique");
    payload = d;
}

void HierarchicalCommunique::fanout(int f)
{
    if (f >= 1 && f <= MAX_FANOUT) fan = f;
}

// Every name but the first is left for the children, at most fan of them. With fan-out 2, a list
// of 6 names gives 2 children, a list of 2 gives 1, and a list of 1 or none gives 0.
int HierarchicalCommunique::childCount() const
{
    int rest = dest.size() - 1;
    if (rest <= 0) return 0;
    return rest < fan ? rest : fan;
}

void HierarchicalCommunique::childList(int k, SimpleVector<string>& out) const
{
    out.clear();
    if (k < 1 || k > childCount()) return;
    // Stepping by fan deals the names out in turn, so each goes to exactly one child. With 8 names
    // and fan-out 2, child 1 gets names 1, 3, 5, 7 and child 2 gets 2, 4, 6.
    for (int i = k; i < dest.size(); i += fan) out.insert(dest[i]);
}

// Serves both directions, so the order of the calls is the order on the wire and must be changed
// for both at once. When decoding fails part way the object is left half filled; readCommunique
// deletes it then.
int HierarchicalCommunique::route(KwStream& s)
{
    // The kinds and the count pass through ints: when decoding they are overwritten by the peer's
    // values and reach the members only after the range check.
    int source = src, target = dst;
    int count = dest.size();
    int ok = routeText(s, origin) && routeText(s, sender) && xdr_int(s.xdr(), &source) &&
             xdr_int(s.xdr(), &target) && xdr_int(s.xdr(), &modeValue) && xdr_int(s.xdr(), &depth) &&
             xdr_int(s.xdr(), &fan) && xdr_int(s.xdr(), &count);
    if (!ok) return 0;
    if (s.decoding()) {
        // Everything a peer sends is checked before it is used.
        if (source < 0 || source > 15 || target < 0 || target > 15 || depth < 0 || depth > MAX_DESTINATIONS ||
            fan < 1 || fan > MAX_FANOUT || count < 0 || count > MAX_DESTINATIONS) {
            dprintfx(D_ALWAYS, 0, "HierarchicalCommunique: a communique from %s with a value out of range "
                     "(kinds %d/%d, level %d, fan-out %d, %d destinations) refused.\n",
                     sender.chars(), source, target, depth, fan, count);
            return 0;
        }
        src = (KW_RouteDaemon)source;
        dst = (KW_RouteDaemon)target;
        dest.clear();
        if (origin.length() > MAX_NAME || sender.length() > MAX_NAME) return 0;
        for (int i = 0; i < count; i++) {
            string name;
            if (!routeText(s, name) || name.length() > MAX_NAME || name.length() == 0) return 0;
            dest.insert(name);
        }
        int has = 0;
        if (!xdr_int(s.xdr(), &has) || (has != 0 && has != 1)) return 0;
        // Drops any data held from before, so a record without data leaves none here. That is
        // still a success for route; readCommunique is the one to insist on data.
        data(nullptr);
        if (!has) return 1;
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return 0;
        // The stream names the type of the object it carries, so any known type could have been
        // built; only hierarchical data may become the payload.
        HierarchicalData* d = dynamic_cast<HierarchicalData*>(e);
        if (!d) {
            dprintfx(D_ALWAYS, 0, "HierarchicalCommunique: a communique from %s carries a %s, not hierarchical "
                     "data; refused.\n", sender.chars(), e->type_name());
            jobcodec::drop(e);
            return 0;
        }
        data(d);
        return 1;
    }
    for (int i = 0; i < count; i++)
        if (!routeText(s, dest[i])) return 0;
    int has = payload ? 1 : 0;
    if (!xdr_int(s.xdr(), &has)) return 0;
    if (!has) return 1;
    Element* const e = payload;
    return s.route(e);
}

int HierarchicalCommunique::sendTo(const char* node, int code) { return transport()->send(node, code, *this); }

void HierarchicalCommunique::rootSend()
{
    if (dest.size() == 0 || !payload) {
        dprintfx(D_ALWAYS, 0, "HierarchicalCommunique::rootSend: nothing to send (%d destinations, %s).\n",
                 dest.size(), payload ? "data" : "no data");
        return;
    }
    sender = origin;
    depth = 0;
    dprintfx(D_HIERARCHICAL, 0, "HierarchicalCommunique::rootSend: %s to %s, %d destinations, fan-out %d.\n",
             payload->type_name(), dest[0].chars(), dest.size(), fan);
    // Success means only that the top node took the communique. Failures further down arrive later
    // as reports handled by HierarchicalFailureIn.
    if (sendTo(dest[0].chars(), CMD_HierarchicalMessageCmd)) return;
    dprintfx(D_ALWAYS, 0, "HierarchicalCommunique::rootSend: %s could not be reached; %d destinations not "
             "reached.\n", dest[0].chars(), dest.size());
    // Nothing was forwarded, so the error list is rebuilt to hold the whole destination list, up
    // to the limit addError keeps.
    payload->clearErrors();
    for (int i = 0; i < dest.size(); i++) payload->addError(dest[i].chars(), HierarchicalData::HIC_UNREACHABLE);
    payload->reportFailure();
}

// Takes over the communique passed as p: the starter must not touch or delete it afterwards.
void HierarchicalCommunique::rootSendThread(void* p)
{
    HierarchicalCommunique* hc = static_cast<HierarchicalCommunique*>(p);
    hc->rootSend();
    delete hc;
}

int HierarchicalCommunique::deliverHere()
{
    if (dest.size() == 0 || !payload) return 0;
    string me = dest[0];
    // The data may arrive with entries of the sending node: when its first child fails, the names
    // are added to the same payload that is then encoded for its second child. Without this, they
    // would be reported again from here.
    payload->clearErrors();
    // Forward first, so the tree below goes on while this node delivers.
    int children = childCount();
    for (int k = 1; k <= children; k++) {
        SimpleVector<string> sub(0, 10);
        childList(k, sub);
        HierarchicalCommunique child(src, dst, modeValue);
        child.origin = origin;
        child.sender = me;
        child.depth = depth + 1;
        child.fan = fan;
        child.destination(sub);
        // The child shares the payload rather than copying it and holds a reference of its own
        // until the end of this pass.
        child.data(payload);
        if (!child.sendTo(sub[0].chars(), CMD_HierarchicalMessageCmd)) {
            dprintfx(D_ALWAYS, 0, "HierarchicalCommunique: %s could not reach %s; %d machines not reached.\n",
                     me.chars(), sub[0].chars(), sub.size());
            // The child would have forwarded to the rest of its list, so all of it is lost: if
            // child 1 of 8 names at fan-out 2 fails, names 1, 3, 5 and 7 are marked.
            for (int i = 0; i < sub.size(); i++) payload->addError(sub[i].chars(), HierarchicalData::HIC_UNREACHABLE);
        }
    }
    // The forwarded copies were encoded from the payload; the errors are
    // this node's own from here on.
    int taken = payload->takenResult();
    // Starts as the success value, so a deliver that leaves rc alone counts as delivered.
    int rc = taken;
    Semaphore done(0, 0);
    payload->deliver(&done, rc, *this);
    // The semaphore starts at 0, so this blocks until deliver signals it, perhaps from another
    // thread. Every deliver must signal, on failure too, and must not use done or rc afterwards,
    // as both live on this stack.
    done.p();
    if (rc != taken) payload->addError(me.chars(), rc);
    int errors = payload->errorCount();
    if (errors > 0 && origin.length() > 0) {
        // The report carries the payload with its error entries and no destinations, which route
        // allows. Without an originator name there is nobody to tell, and the errors are only
        // returned.
        HierarchicalCommunique report(src, dst, modeValue);
        report.origin = origin;
        report.sender = me;
        report.depth = depth;
        report.fan = fan;
        report.data(payload);
        if (!report.sendTo(origin.chars(), CMD_HierarchicalFailureCmd))
            dprintfx(D_ALWAYS, 0, "HierarchicalCommunique: %s could not report %d failed machines to %s.\n",
                     me.chars(), errors, origin.chars());
    }
    return errors;
}

namespace {
// Communiques order steps about, so only daemons send them: the sender
// must be authenticated as root or as this daemon's own user.
int senderIsDaemon(KwStream& s)
{
    const Identity& who = s.identity();
    return who.valid() && (who.uid() == 0 || who.uid() == geteuid());
}

// The handler's shared records held for the reading of a communique.
struct SharedRecordsGuard {
    explicit SharedRecordsGuard(HierarchicalMessageIn* h) : in(h)
    {
        // The handler may be null: the reading of failure reports passes none and takes no lock.
        if (in != nullptr) in->lockSharedRecords(1);
    }
    ~SharedRecordsGuard()
    {
        if (in != nullptr) in->lockSharedRecords(0);
    }
    SharedRecordsGuard(const SharedRecordsGuard&) = delete;
    SharedRecordsGuard& operator=(const SharedRecordsGuard&) = delete;
    HierarchicalMessageIn* in;
};

// Reads a communique and answers 1 (taken) or 0; the communique, or null.
HierarchicalCommunique* readCommunique(InboundTransAction& t, const char* what,
                                       HierarchicalMessageIn* shared = nullptr)
{
    KwStream& s = *t.stream;
    s.decode();
    if (!senderIsDaemon(s)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 16,
                 "%1$s: %2$s from %3$s (%4$s) refused: the sender is not a daemon.\n", dprintf_command(), what,
                 t.peerName(), s.identity().getIdentity());
        // The unread record is passed over before the stream is turned round, so the refusal is
        // answered at a record boundary and the sender reads a 0 instead of a broken connection.
        s.skiprecord();
        s.encode();
        int no = 0;
        if (xdr_int(s.xdr(), &no)) s.endofrecord(TRUE);
        t.status = 0;
        return nullptr;
    }
    HierarchicalCommunique* hc = new HierarchicalCommunique(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
    int ok;
    {
        // The lock covers the decoding alone; it is given back before the answer is written and
        // before anything is delivered.
        SharedRecordsGuard g(shared);
        ok = hc->route(s) && hc->data() != nullptr;
    }
    s.skiprecord();
    s.encode();
    int ack = ok ? 1 : 0;
    // An answer that cannot be written is only logged, and a good communique is still returned and
    // delivered. This fits CommuniqueOut::reInit, which does not send again once the record is
    // out.
    if (!xdr_int(s.xdr(), &ack) || !s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "%s: cannot answer %s.\n", what, t.peerName());
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s: a malformed communique from %s refused.\n", what, t.peerName());
        delete hc;
        t.status = 0;
        return nullptr;
    }
    return hc;
}
}  // namespace

void HierarchicalMessageIn::do_command()
{
    HierarchicalCommunique* hc = readCommunique(*this, "HierarchicalMessageIn", this);
    if (!hc) return;
    dprintfx(D_HIERARCHICAL, 0, "HierarchicalMessageIn: %s from %s (originator %s), level %d, %d children.\n",
             hc->data()->type_name(), hc->from().chars(), hc->originator().chars(), hc->level(), hc->childCount());
    // Hands over ownership: hc may already be deleted when this returns, or be in use on another
    // thread.
    deliverTaken(hc);
}

void HierarchicalMessageIn::deliverTaken(HierarchicalCommunique* hc)
{
    hc->deliverHere();
    delete hc;
}

void HierarchicalFailureIn::do_command()
{
    HierarchicalCommunique* hc = readCommunique(*this, "HierarchicalFailureIn");
    if (!hc) return;
    HierarchicalData* d = hc->data();
    dprintfx(D_HIERARCHICAL, 0, "HierarchicalFailureIn: %s from %s: %d machines not reached.\n", d->type_name(),
             hc->from().chars(), d->errorCount());
    // The sender has already been answered 1 by now, so a report dropped here is not seen as
    // refused by the node that sent it.
    if (!senderMayReport(d)) {
        dprintfx(D_ALWAYS, 0, "HierarchicalFailureIn: the report of %s from %s is dropped.\n", d->type_name(),
                 peerName());
        delete hc;
        status = 0;
        return;
    }
    // Must come before the delete, which releases the communique's reference on d.
    d->reportFailure();
    delete hc;
}
