// Test fixture: a daemon of our layer reduced to one loopback listener
// that authenticates each connection, hands every transaction to the
// test's answer function and records what it received.
#ifndef VORAX_TESTS_SUPPORT_FAKE_DAEMON_H
#define VORAX_TESTS_SUPPORT_FAKE_DAEMON_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class KwStream;
class Element;

class FakeDaemon {
public:
    // One transaction seen: its code, the authenticated user and, for the
    // answer functions that decode one, the routed record (owned here).
    struct Request {
        int code = 0;
        std::string user;
        Element* record = nullptr;
    };
    // Answers a transaction whose route word and version were read; the
    // rest of its first record is unread. Returns the record decoded (or
    // null); 0 in *keep closes the connection.
    using Answer = std::function<Element*(int code, KwStream& s, int* keep)>;

    explicit FakeDaemon(Answer a);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Listens at the loopback address and port given (0: any free port).
    bool start(const char* address = "127.0.0.1", int port = 0);
    int port() const { return boundPort; }
    std::vector<Request> requests();

    // Records the transaction being answered with its decoded record; an
    // answer function calls it before it replies, so that the request is
    // on record before the client sees the answer. (A transaction whose
    // answer does not call it is recorded after the answer.)
    void record(Element* e);
    // Decodes the routed record of the transaction (null when it cannot),
    // records it and turns the stream to sending, for an answer function
    // that writes its own reply.
    Element* takeRequest(KwStream& s);
    // Decodes the routed record of the transaction, records it, then
    // answers one int.
    Element* replyInt(KwStream& s, int value);
    // Decodes and records the routed record, then answers a query: the
    // objects under the route word, the ending integer element, the
    // record end.
    Element* replyObjects(KwStream& s, unsigned int routeWord, const std::vector<Element*>& objs, int endCode = 0);

private:
    void run();
    Answer answer;
    int fd = -1;
    int boundPort = 0;
    std::atomic<int> stop{0};
    std::thread thr;
    std::mutex mtx;
    std::vector<Request> seen;
    Request current;       // the transaction being answered (its thread only)
    int recorded = 0;
};

#endif
