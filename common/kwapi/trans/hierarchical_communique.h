// A hierarchical communique: one HierarchicalData carried from an
// originator (a job queue daemon) down a tree of execution daemons, with
// the machines it did not reach reported back.
//
// Tree. The destination list D (the originator's list, in order) is cut
// the same way on every node: a node receives a list whose first name is
// itself; with fan-out F its children are the names at 1 .. F of that
// list, and child k gets the names at k, k+F, k+2F, ... as its own list.
// Seen from the originator's list, machine i has the children i + s,
// i + 2s, ..., i + F*s, with s multiplied by F at each level (the same
// tree the job listing draws). The originator sends to D[0] (level 0).
//
// Message (103, HierarchicalMessageCmd; the failure report 102,
// HierarchicalFailureCmd, has the same form), after the route word and
// version, one record:
//   string originator, string from (the node that sent it), int source
//   kind, int target kind, int mode (the constructor's third argument,
//   carried unchanged), int level, int fan-out, int destination count
//   (0 .. MAX_DESTINATIONS), that many strings, int 1 and the routed data
//   (or int 0 and no data).
// The receiver answers one int record, 1 taken, 0 refused. A count out of
// range, a missing or foreign data object, or a malformed string refuses
// the record before anything is allocated for it.
//
// Only daemons send communiques: a sender not authenticated as root or as
// the receiving daemon's own user is answered 0 and logged (set 28 number
// 16), and nothing of its record is read. Machine names are 1 to MAX_NAME
// bytes.
//
// On a node (HierarchicalMessageIn): answer, forward to the children
// (every machine below a child that cannot be reached gets the error code
// HIC_UNREACHABLE), deliver on this node (deliver's result, when not 3,
// is this node's error code), and when there are errors send the data,
// with its error entries, to the originator as 102. On the originator
// (HierarchicalFailureIn, or rootSend when the top node cannot be
// reached) the data's reportFailure runs.
#ifndef VORAX_KWAPI_TRANS_HIERARCHICAL_COMMUNIQUE_H
#define VORAX_KWAPI_TRANS_HIERARCHICAL_COMMUNIQUE_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/trans_action.h"

class HierarchicalData;
class KwStream;

class HierarchicalCommunique {
public:
    enum { MAX_DESTINATIONS = 1 << 16, MAX_FANOUT = 1024, MAX_NAME = 1024 };

    // How a communique reaches one node: 1 when the node took it, 0 when it
    // could not be reached or refused it. The library's own transport opens
    // a stream to the node (setPort gives the port per daemon kind).
    class Transport {
    public:
        virtual ~Transport() {}
        virtual int send(const char* node, int code, HierarchicalCommunique& hc) = 0;
    };
    // The library's own transport: one stream queue per destination daemon
    // (node and port), made at its first communique and kept, with its
    // sending thread, while communiques go there. Its connection is kept
    // open while work comes (lingerMs after the last exchange) and then
    // ended; a queue unused for IDLE_MS is shut down at the next send. A
    // send waits for its own exchange's answer, not for the queue to
    // empty: at most ANSWER_WAIT_MS, after which the exchange is cut off.
    // A daemon that is not being reached (its last delivery failed) gets
    // each communique on a queue of its own, as if none were kept, so that
    // one communique's attempts do not hold up the next; the first answered
    // there ends the mark. The destructor
    // shuts every queue down; no send may be under way then.
    class QueueTransport : public Transport {
    public:
        enum { LINGER_MS = 2000, IDLE_MS = 60000, ANSWER_WAIT_MS = 150000 };
        explicit QueueTransport(int lingerMs = LINGER_MS);
        ~QueueTransport() override;
        QueueTransport(const QueueTransport&) = delete;
        QueueTransport& operator=(const QueueTransport&) = delete;
        int send(const char* node, int code, HierarchicalCommunique& hc) override;
        // The connections the queue to node at port has opened so far (0:
        // no queue); for tests and reports.
        int connectionsTo(const char* node, int port);

    private:
        struct Queues;
        Queues* queues;
    };
    // Replaces the transport (null: the library's own). Not owned.
    static void setTransport(Transport* t);
    // The stream port of the daemons of a kind (KW_ROUTE_SCHEDD for the
    // failure reports, KW_ROUTE_STARTD for the messages).
    static void setPort(int routeKind, int port);
    // The fan-out of communiques made from now on (default 2, 1 .. 1024).
    static void setDefaultFanout(int f);

    HierarchicalCommunique(KW_RouteDaemon source, KW_RouteDaemon target, int mode);
    ~HierarchicalCommunique();   // releases the data
    HierarchicalCommunique(const HierarchicalCommunique&) = delete;
    HierarchicalCommunique& operator=(const HierarchicalCommunique&) = delete;

    // ---- what the sender sets ----
    void destination(SimpleVector<string>& names);   // replaces the list
    void addDestination(const char* name);            // appends one name
    // Keeps one reference on the data (the caller may release its own).
    void data(HierarchicalData* d);
    void originator(const string& name) { origin = name; }
    void fanout(int f);

    // ---- what a node reads ----
    int destinationCount() const { return dest.size(); }
    // Name i of the list; on a receiving node 0 is the node itself.
    const string& destination(int i) const { return dest[i]; }
    HierarchicalData* data() const { return payload; }
    const string& originator() const { return origin; }
    const string& from() const { return sender; }
    int level() const { return depth; }
    int fanout() const { return fan; }
    int mode() const { return modeValue; }
    KW_RouteDaemon source() const { return src; }
    KW_RouteDaemon target() const { return dst; }
    // Direct children of the list's first node.
    int childCount() const;
    // The list child k (1 .. childCount()) gets, the child first.
    void childList(int k, SimpleVector<string>& out) const;

    // Writes the communique on an encoding stream or reads it from a
    // decoding one (see the header comment for the form). 1, or 0.
    int route(KwStream& s);

    // On the originator: sends the communique to the top node; when that
    // node cannot be reached, every destination is given HIC_UNREACHABLE
    // and reportFailure runs here. rootSendThread runs it on a thread of
    // its own and deletes the communique afterwards (Thread::start with
    // the label "HierarchicalCommunique::rootSend").
    void rootSend();
    static void rootSendThread(void* hc);
    // On a node: forwards, delivers, reports (see above). The number of
    // error entries it found.
    int deliverHere();

private:
    int sendTo(const char* node, int code);

    KW_RouteDaemon src, dst;
    int modeValue;
    SimpleVector<string> dest;
    HierarchicalData* payload = nullptr;
    string origin, sender;
    int depth = 0;
    int fan;
};

// The library's handler of 103: reads the communique and runs it on this
// node.
class HierarchicalMessageIn : public InboundTransAction {
public:
    HierarchicalMessageIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // Taken (1) before the communique is read and given back (0) after: a
    // daemon whose own records the data may be read into (shared objects
    // of a list) holds their lock here. Nothing by default.
    virtual void lockSharedRecords(int take) { (void)take; }
    // Runs a communique this node has taken and answered (deliverHere),
    // then deletes it. By default here, on the connection's thread, before
    // the connection's next transaction is read; a daemon whose deliveries
    // take long runs them on threads of their own, so that the next
    // communique on a kept connection is not held up behind one.
    virtual void deliverTaken(HierarchicalCommunique* hc);
};

// The library's handler of 102 on the originator: reads the report and
// calls the data's reportFailure.
class HierarchicalFailureIn : public InboundTransAction {
public:
    HierarchicalFailureIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // Whether the report read may be acted on, judged by its sender (1 by
    // default; a daemon whose command class admits senders that may report
    // on some steps only narrows it). A refused report is logged and
    // dropped.
    virtual int senderMayReport(HierarchicalData* d) { (void)d; return 1; }
};

#endif
