// QuillonVipClient: the client of the checkpoint product's virtual-IP
// server for one network. The cluster configuration keeps one per network
// the server serves (KwCluster::findVipserver; the keywords
// REPLIKON_VIPSERVER_HOST, REPLIKON_VIPSERVER_NETWORKS and
// REPLIKON_VIPSERVER_PORT), shared by every caller.
//
// A caller brackets its requests on the network with acquire and giveBack:
// in between the client is its alone and the requests share one
// authenticated connection, opened by the first of them and closed by
// giveBack. A request outside such a bracket has a connection of its own.
// Every failure (no connection, a refusal, an answer that does not fit the
// request) is thrown as a KwError* for the caller to explain and delete;
// the connection is then closed.
#ifndef VORAX_KWAPI_CKPT_QUILLON_VIP_CLIENT_H
#define VORAX_KWAPI_CKPT_QUILLON_VIP_CLIENT_H

#include <mutex>
#include <string>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

class QuillonVipClient {
public:
    QuillonVipClient(const string& network, const string& host, int port);
    QuillonVipClient(const QuillonVipClient&) = delete;
    QuillonVipClient& operator=(const QuillonVipClient&) = delete;

    // The bracket of a caller's requests; the label (the caller's name)
    // goes into the D_CKPT trace. Brackets of one thread may nest.
    virtual void acquire(const char* label);
    virtual void giveBack(const char* label);
    virtual ~QuillonVipClient();

    // The server's count of free addresses on the network and the
    // addresses in use there; either may be null.
    void status(int* freeCount, SimpleVector<string>* inUse);
    // Exactly count (1 to VipProtocol::MAX_ADDRESSES) addresses handed out
    // to owner, appended to addrs in the server's order.
    void get(int count, SimpleVector<string>& addrs, const char* owner);
    // The addresses, handed out to owner before, are owner's again (a
    // restart): each must be owner's now, or free; none is taken when
    // another owner holds one.
    void use(const SimpleVector<string>& addrs, const char* owner);
    // Gives back those of the addresses that owner holds; the others are
    // left as they are.
    void release(const SimpleVector<string>& addrs, const char* owner);
    void getVipserverNetmask(string& netmask);

    const string& network() const { return net; }
    // Where the server is; setServer (a reread of the configuration) waits
    // for the bracket in progress.
    string serverHost();
    int serverPort();
    void setServer(const string& host, int port);

private:
    // One request and its answer's words after "OK"; throws.
    std::vector<std::string> request(const char* op, const std::string& text);
    void connectServer(const char* op);
    void closeConnection();
    [[noreturn]] void fail(const char* op, const std::string& why);

    string net;
    string host;
    int port;
    std::recursive_mutex lock;
    int depth = 0;
    int fd = -1;
};

#endif
