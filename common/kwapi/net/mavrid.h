// MAVRID: the process's way to the cluster's resource monitoring
// subsystem. This release serves it over the kernel's routing netlink:
// the resources of the class "Qorvix.NetworkInterface" are the node's
// network interfaces, a link or address change of one arrives as a
// "ConfigChanged" event and a change of its operational state as an
// "OpState!=OpState@P" event, each as a callback on the thread that calls
// dispatchEvent. A netlink socket that fails ends dispatchEvent with a
// value other than 1; the session is then done with.
#ifndef VORAX_KWAPI_NET_MAVRID_H
#define VORAX_KWAPI_NET_MAVRID_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

// One event: an error number (0 when none) with its message (null when it
// has none), the resource handle of the adapter (its interface index) and
// its attribute values (for an operational-state change, the new state:
// 1 up, 0 down).
struct MavridEvent {
    unsigned int error = 0;
    const char* message = nullptr;
    long long resource = 0;
    std::vector<int> values;
    std::string interfaceName;
};

// A callback gets the user data given at registration, the event (it frees
// the event with MAVRID::freeEvent) and the same user data again.
typedef void (*MavridCallback)(void* user, MavridEvent* event, void* user2);

class MAVRID {
public:
    // The process-wide object, or null when it cannot be had.
    static MAVRID* get();

    // 0 on success, with the new session's handle in session.
    int startSession(int* session);
    // 1 on success, with the registration's handle in reg. The class must
    // be "Qorvix.NetworkInterface", the expression "ConfigChanged" or
    // "OpState!=OpState@P".
    int registerForEvent(const char* resourceClass, const char* expression, MavridCallback callback, void* user,
                         int session, int* reg);
    // Waits for events of the session and delivers them: 1 while the
    // session is healthy, -1 when its socket failed, 0 for an unknown
    // session.
    int dispatchEvent(int session);
    void unregisterForEvent(int reg, int session);
    void endSession(int session);
    void freeEvent(MavridEvent* event);

    // The node's network interfaces as the kernel reports them now: index,
    // name, operational state (1 up, 0 down). Empty when netlink cannot be
    // asked.
    struct Link {
        int index = 0;
        std::string name;
        unsigned int flags = 0;
        int opState = 0;
    };
    static std::vector<Link> links();

    // The fault file below a test's kernel root ("/mavrid/netlink_fault"):
    // when it is there as events arrive, the session's socket is taken as
    // failed (the file is removed). Never looked at under the root "/".
    static const char* const FaultFile;

private:
    MAVRID() {}
    struct Registration {
        int id;
        int kind;   // 0 configuration change, 1 operational state
        MavridCallback callback;
        void* user;
    };
    struct Session {
        int fd = -1;
        std::vector<Registration> regs;
        std::map<int, Link> known;
    };
    // Reads one batch of netlink messages into events; -1 when the socket
    // failed.
    int readEvents(Session& s, std::vector<std::pair<int, MavridEvent*>>& out);

    std::mutex lock;
    std::map<int, Session> sessions;
    int nextSession = 1;
    int nextReg = 1;
};

#endif
