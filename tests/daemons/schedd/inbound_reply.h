// Test helper: a transaction handler of the job queue daemon run on a
// request held in memory, as if a machine had sent it.
#ifndef VORAX_TESTS_DAEMONS_SCHEDD_INBOUND_REPLY_H
#define VORAX_TESTS_DAEMONS_SCHEDD_INBOUND_REPLY_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/command_driver.h"
#include "records/machine/machine.h"

// Runs handler T on the request write puts on the stream, as if the named
// machine sent it (under that command code when one is given, over a
// connection whose identity connection sets when given); what the handler
// wrote back.
template <class T>
std::string serve(const char* from, const std::function<void(KwStream&)>& write, int code = 0,
                  const std::function<void(KwStream&)>& connection = nullptr)
{
    datum in{nullptr, 0};
    {
        KwStream enc(&in, XDR_ENCODE);
        write(enc);
        EXPECT_TRUE(enc.endofrecord(TRUE));
    }
    const int sent = in.dsize;
    Machine* m = Machine::get_machine(from);
    {
        KwStream dec(&in, XDR_DECODE);
        if (code != 0) dec.setRouteFlag(code);
        if (connection) connection(dec);
        CommandDriver<T>::run(dec, m, nullptr);
    }
    m->rel_ref("test");
    std::string reply = in.dsize > sent ? std::string(in.dptr + sent, in.dsize - sent) : std::string();
    free(in.dptr);
    return reply;
}

// The first int of a handler's reply; none when there is no reply or it
// holds no int.
inline int reply_int(std::string reply, int none = -100)
{
    if (reply.empty()) return none;
    datum out{&reply[0], static_cast<int>(reply.size())};
    KwStream dec(&out, XDR_DECODE);
    int answer = none;
    if (!dec.route(answer)) answer = none;
    return answer;
}

#endif
