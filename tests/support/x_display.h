// One X display for a test, on no socket, port or file of the host: the
// calling thread enters a network namespace of its own (NetNamespace: its
// loopback up) and a mount namespace of its own whose /tmp is a fresh
// tmpfs (a build folder under /tmp is bound back in its place), and so is
// /var/lib/xkb (the server's compiled keymaps), writes an
// xauth cookie and runs Xvfb on ":0" with "-nolisten tcp -nolisten unix"
// (its abstract socket, which only this network namespace sees) and
// "-screen 0 1280x1024x24". Every process and thread the calling thread
// starts afterwards shares both namespaces: daemons talk on the
// namespace's loopback and keep their files in its /tmp. When the host's
// name resolves to an address that is not a loopback address, a link with
// that address is made, so that the host's name reaches the namespace's
// daemons.
//
// The server ends with the test process, even one that crashed. The
// object ends what it started (the server by its pid), leaves both
// namespaces (which go with the last process in them) and removes its
// folder (under /var/tmp, outside the private /tmp).
#ifndef VORAX_TESTS_SUPPORT_X_DISPLAY_H
#define VORAX_TESTS_SUPPORT_X_DISPLAY_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class NetNamespace;

class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Empty when the thread is in the namespaces, else why not (not root,
    // no Xvfb or xauth, namespaces refused).
    const std::string& unavailable() const { return why; }
    // Writes the cookie and starts the server; true once it accepts
    // clients (within ms). The server's output goes to dir/xvfb.out.
    bool start(int ms = 20000);
    // Ends the server.
    void stop();
    pid_t serverPid() const { return server; }
    // The cookie file (0644: the test's users read it too).
    std::string cookie() const { return dir + "/xauth"; }
    // DISPLAY and XAUTHORITY for a client.
    std::vector<std::string> environment() const;
    // Saves the whole screen (import -window root) as a PNG file.
    bool screenshot(const std::string& file) const;
    // Whether a program is installed (on PATH).
    static bool have(const char* program);

    std::string dir;

private:
    std::string why;
    std::unique_ptr<NetNamespace> net;
    int formerMounts = -1;
    pid_t server = -1;
};

#endif
