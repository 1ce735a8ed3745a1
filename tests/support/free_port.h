// Loopback ports for daemons that take their ports from a configuration.
#ifndef VORAX_TESTS_SUPPORT_FREE_PORT_H
#define VORAX_TESTS_SUPPORT_FREE_PORT_H

// A port that is free for TCP and UDP on 127.0.0.1 right now, chosen at
// random below the kernel's range of ephemeral ports, so that outgoing
// connections of tests running alongside cannot take it before the daemon
// binds it. The port stays reserved for this process until it ends (a
// lock file under $TMPDIR/vorax-test-ports): tests running at the same
// time never get the same port, even before its daemon has bound it, and
// one process never gets a port twice. 0 when none was found.
int free_loopback_port();

#endif
