// The central manager probe and the other facts of the control hosts.
#include "cm_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "foundation/log/kw_debug.h"

// Finds out which central manager answers by opening a TCP connection to its port, and reports the
// configured schedd hosts and scheduler type to the message log. do_connect does the network step
// and leaves the returned descriptor to its caller to close. cmdFindCM calls it for the host in
// use first and then for the configured ones, and closes the socket without sending anything. The
// other two commands print what config_info holds and contact no host.
int do_connect(const char* host, int port)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    // A null host is turned into -1 here, so cmdFindCM can pass a name that is not set.
    if (!host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        xvorax_dprintf(XD_FULLDEBUG, 0, "do_connect: Can't find host \"%s\".\n", host ? host : "");
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) KWEXCEPT("socket: %s line %d errno %d", __FILE__, __LINE__, errno);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        KWEXCEPT("setsockopt( SO_KEEPALIVE ): %s line %d errno %d", __FILE__, __LINE__, errno);
    struct sockaddr_in to;
    // The first IPv4 address found is the one used. It is copied out before the list is freed, and
    // the port is filled in by hand because the lookup was made without a service.
    std::memcpy(&to, res->ai_addr, sizeof to);
    freeaddrinfo(res);
    to.sin_port = htons(static_cast<uint16_t>(port));
    int rc;
    // A signal can interrupt the call, which is not taken as a refusal by the host.
    do rc = connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        xvorax_dprintf(XD_FULLDEBUG, 0, "do_connect: connect returns %d, errno = %d\n", rc, errno);
        close(fd);
        return -1;
    }
    return fd;
}

void cmdFindCM()
{
    const ConfigInfo& c = config_info;
    if (c.cm_count == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 185, "2539-077 Cannot find a central manager\n");
        return;
    }
    auto attempt = [&](const char* host) {
        xvorax_dprintf(XD_FULLDEBUG, 0, "status: Attempting to connect with Central Manager at %s\n",
                       host ? host : "");
        return do_connect(host, c.cm_port);
    };
    // An index equal to cm_count means that no configured host has been matched.
    int i = c.cm_count;
    int fd = attempt(CM_connected);
    // The manager in use answered; the search just finds its place in the list, so that the
    // messages can tell the first host from an alternate.
    if (fd >= 0) {
        for (int k = 0; k < c.cm_count; k++)
            if (CM_connected && c.cm_hosts[k] && std::strcmp(c.cm_hosts[k], CM_connected) == 0) {
                i = k;
                break;
            }
    } else {
        // The configured hosts are tried in order up to the first that answers. With three hosts
        // where the first refuses and the second accepts, i is 1 and the two messages about an
        // alternate are printed.
        for (int k = 0; k < c.cm_count && fd < 0; k++) {
            fd = attempt(c.cm_hosts[k]);
            if (fd >= 0) i = k;
        }
    }
    if (i == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 103, "Central manager is running on %1$s.\n", c.cm_hosts[0]);
    } else if (i < c.cm_count) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 104, "The Central Manager is defined on %s, but is unusable\n",
                       c.cm_hosts[0]);
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 105, "Alternate Central Manager is serving from %s\n",
                       c.cm_hosts[i]);
    } else if (fd >= 0) {
        // The central manager the console talks to is not configured but
        // answers: it is the one running.
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 103, "Central manager is running on %1$s.\n", CM_connected);
    }
    if (fd < 0)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 184,
                       "XEMSG076 Central manager is defined on %s. Cannot connect to Vorlane Central Manager.\n",
                       c.cm_hosts[0]);
    // The connection itself was the answer, so the socket is not kept.
    if (fd >= 0) close(fd);
}

void cmdFindSchedd()
{
    if (config_info.public_schedd_count == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 107, "Cannot find any machines running a Schedd host.\n");
        return;
    }
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 106, "Vorlane Schedd hosts are defined on\n");
    for (int i = 0; i < config_info.public_schedd_count; i++)
        xvorax_dprintf(XD_ALWAYS | XD_NOHEADER, 0, "\t%s\n", config_info.public_schedds[i]);
}

void cmdFindScheduler()
{
    // The type is null when the configuration gave none, which has its own message.
    if (config_info.scheduler_type)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 293, "The %1$s scheduler is in use.\n",
                       config_info.scheduler_type);
    else
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 294, "Cannot determine which scheduler is in use.\n");
}
