// Loopback ports for daemons that take their ports from a configuration.
#ifndef VORAX_TESTS_SUPPORT_FREE_PORT_H
#define VORAX_TESTS_SUPPORT_FREE_PORT_H

#include <netinet/in.h>

#include <string>

// A port that is free for TCP and UDP on 127.0.0.1 right now, chosen at
// random below the kernel's range of ephemeral ports, so that outgoing
// connections of tests running alongside cannot take it before the daemon
// binds it. The port stays reserved for this process until it ends (a
// lock file under $TMPDIR/vorax-test-ports): tests running at the same
// time never get the same port, even before its daemon has bound it, and
// one process never gets a port twice. 0 when none was found.
int free_loopback_port();

// The address of port on 127.0.0.1.
struct sockaddr_in loopback_address(int port);

// Whether a TCP connection to port on 127.0.0.1 is taken now (the
// connection is closed again at once).
bool can_connect_loopback(int port);

// The k-th loopback address (0 or 1) that no other test process uses:
// made of this process's id. A fake daemon there may listen at any port,
// the one of another fake among them: no other test binds that address,
// nor sends from it.
std::string own_loopback_address(int k);

#endif
