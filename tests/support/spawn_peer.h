// Test helper: the execution daemon's side of a spawn connection, served
// by a fake daemon that goes on as the step's starter.
#ifndef VORAX_TESTS_SUPPORT_SPAWN_PEER_H
#define VORAX_TESTS_SUPPORT_SPAWN_PEER_H

#include <functional>
#include <string>

#include "fake_daemon.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/kw_stream.h"

// An answer function that hands each connection to serve and closes it
// after, with no record decoded.
inline FakeDaemon::Answer spawnAnswer(std::function<void(int code, KwStream& s)> serve)
{
    return [serve](int code, KwStream& s, int* keep) {
        *keep = 0;
        serve(code, s);
        return static_cast<Element*>(nullptr);
    };
}

// The daemon's part: reads the step id, answers first (the starter's ready
// flag, or a refusal when negative) and, unless it refused, turns the
// stream to reading the starter's request. Returns the step id.
inline std::string answerSpawnStep(KwStream& s, int first)
{
    string id;
    s.route(id);
    s.skiprecord();
    s.encode();
    xdr_int(s.xdr(), &first);
    s.endofrecord(TRUE);
    if (first >= 0) s.decode();
    return id.chars();
}

// The starter's answer to the request (0: the task runs).
inline void answerSpawnRequest(KwStream& s, int answer)
{
    s.encode();
    xdr_int(s.xdr(), &answer);
    s.endofrecord(TRUE);
}

#endif
