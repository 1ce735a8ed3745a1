// VipServer: the listener of our virtual-IP server stand-in. Every
// connection must open with a MUNGE credential of a privileged identity
// (root, the server's own user, the administrative account) made on a
// machine of a job queue daemon (this machine, or one of the client
// hosts); then up to VipProtocol::MAX_REQUESTS requests are answered from
// the address book, each within VipProtocol::IO_TIMEOUT_MS. At most
// MAX_CONNECTIONS connections are served at once; others are closed.
#ifndef VORAX_TOOLS_VIPSERVER_VIP_SERVER_H
#define VORAX_TOOLS_VIPSERVER_VIP_SERVER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class Identity;
class VipPool;

class VipServer {
public:
    enum { MAX_CONNECTIONS = 16 };

    struct Settings {
        std::string bindAddress;            // numeric; empty: every IPv4 address
        int port = 0;                       // 0: any (see port())
        std::vector<std::string> clients;   // hosts of the job queue daemons
        std::vector<uid_t> privileged;      // besides root
        bool logRequests = false;           // every request and answer, or refusals only
    };

    VipServer(VipPool& pool, const Settings& settings);
    ~VipServer();   // stops it

    bool start(std::string& why);
    // Closes the listener and every connection, and waits for them.
    void stop();
    int port() const { return boundPort; }

    // Whether a connection of that identity from that address is served;
    // the refusal's reason in why.
    bool admits(const Identity& who, const struct sockaddr* peer, std::string& why) const;

    // Lines of the server's log (stderr unless replaced).
    void (*log)(const std::string& line);

private:
    void acceptLoop();
    void serve(int fd, std::string peerText, struct sockaddr_storage peer);

    VipPool& pool;
    Settings settings;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    int boundPort = 0;
    std::thread acceptor;
    std::mutex lock;
    std::condition_variable idle;
    std::set<int> open;
    int running = 0;
    std::atomic<bool> stopping{false};
};

#endif
