// ReturnDataListener: the port on which a command waits for the answers of
// the daemons (ReturnData records), as a spool move waits for the result of
// each job and a submission for another cluster for the steps of its road.
//
// Each connection presents our MUNGE credential; only a daemon's identity
// is heard (root or the administrative account of VORAX_USER), and, when
// the listener names one, only from that host. A connection then carries
// transactions of the listener's command code, each one ReturnData record;
// with answer set the listener acknowledges each with the int 1 in a
// record of its own (what the answer road's RemoteReturnDataOutbound
// transaction reads). Every other connection is closed unread.
#ifndef VORAX_KWAPI_NET_RETURN_DATA_LISTENER_H
#define VORAX_KWAPI_NET_RETURN_DATA_LISTENER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class ReturnData;
class Identity;

class ReturnDataListener {
public:
    // code: the command code the records come under; answer: acknowledge
    // each record; take: called on the listener's thread with each record
    // (which the listener releases afterwards).
    ReturnDataListener(int code, int answer, std::function<void(ReturnData&)> take);
    ~ReturnDataListener();
    ReturnDataListener(const ReturnDataListener&) = delete;
    ReturnDataListener& operator=(const ReturnDataListener&) = delete;

    // Hears only the job queue daemon of host (its addresses; this machine's
    // own when host is this one, self).
    void onlyFrom(const std::string& host, const std::string& self);
    // Listens on a free port of every address; 1, or 0 with why.
    int start(std::string& why);
    void stop();
    int boundPort() const { return port; }

    // Whether a connection of that identity and sending address is heard
    // (the administrative account is looked up by start).
    int senderFits(const Identity& who, const struct sockaddr_storage& peer) const;

private:
    void run();
    void serve(int fd, const struct sockaddr_storage& peer);
    int peerIsHost(const struct sockaddr_storage& peer) const;

    int code;
    int answer;
    std::function<void(ReturnData&)> take;
    std::string host, self;
    unsigned int adminUid;
    int adminKnown;
    int fd = -1;
    int port = 0;
    std::atomic<int> stopping{0};
    std::thread worker;
};

// The records of a command's road as its listener hears them: each text
// with its data type, in order, and the final record's result.
struct ReturnDataRoad {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> texts;   // data type, text
    int final = 0;
    int rc = -1;

    // On the listener's thread: a record's first text, and whether it is
    // the final one (flags 1); records after the final one are dropped.
    void take(ReturnData& r);
    // Waits at most seconds for the final record.
    void waitFinal(int seconds);
};

#endif
