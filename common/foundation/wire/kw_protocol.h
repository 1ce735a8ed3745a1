// The protocol level every program of this release speaks, and the bounds
// applied to everything a stream reads from a peer.
#ifndef VORAX_FOUNDATION_WIRE_KW_PROTOCOL_H
#define VORAX_FOUNDATION_WIRE_KW_PROTOCOL_H

// One system-wide protocol version. Every version test in the programs
// ("peer is old below 100", "91 or more", "above 132", "above 191") passes
// for a peer at this level. Memory streams (spool records, job maps, local
// buffers) carry this version as their peer version.
enum : int { KW_PROTOCOL_VERSION = 193 };

// The version of the execution daemon's bond with its starters, a number
// of its own and not a wire version: the daemon passes it as "-p 194" on
// every starter's command line and a starter of another number refuses to
// run. It never appears on a stream and is never compared with a peer's
// wire version.
enum : int { KW_STARTD_STARTER_PROTOCOL = 194 };

// Bounds on counts and sizes read from the wire. A decode that meets a
// value beyond its bound fails (result 0) before it allocates anything for
// it; memory is only ever allocated in step with bytes actually received.
enum : int {
    // Elements in one routed vector.
    KW_MAX_WIRE_COUNT  = 1 << 24,             // 16,777,216
    // Bytes in one routed string (without the terminating NUL).
    KW_MAX_WIRE_STRING = 16 * 1024 * 1024,    // 16 MiB
    // Bytes in one routed datum (opaque buffer).
    KW_MAX_WIRE_DATUM  = 256 * 1024 * 1024,   // 256 MiB
    // Bytes read from a connection within one record, and bytes a memory
    // stream may hold.
    KW_MAX_WIRE_RECORD = 512 * 1024 * 1024,   // 512 MiB
};

#endif
