// One request to a negotiator handler run in the test program: the record
// written on one end of a socket pair, the handler's do_command run on the
// other end under the identity given, the one-integer answer read back.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_USERCMD_REQUEST_PAIR_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_USERCMD_REQUEST_PAIR_H

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "file_text.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"

namespace reqpair {

// Loads a configuration of these lines and an administration file whose
// default user stanza lets the daemon attach steps to their records.
inline bool load_config(const std::string& lines, const std::string& adminLines = "")
{
    std::string admin = make_temp_file("vorax-usercmd-admin");
    { std::ofstream(admin) << "default: type = user\n\n" << adminLines; }
    std::string path = make_temp_file("vorax-usercmd");
    { std::ofstream(path) << lines << "ADMIN_FILE = " << admin << "\n"; }
    bool ok = ConfigStore::instance().load(path.c_str(), 0) != 0;
    unlink(path.c_str());
    unlink(admin.c_str());
    return ok;
}

// The name of the user this test program runs as: the identity of its
// requests.
inline std::string process_user() { return Identity::ofProcess().userName(); }

// A socket pair: the request goes in at the near end, the handler reads
// it at the far end.
class Pair {
public:
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Pair()
    {
        delete server;
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Writes whatever the writer routes as one record.
    void request(const std::function<int(KwStream&)>& writer)
    {
        KwStream out(new FileDesc(dup(fds[0])), XDR_ENCODE);
        EXPECT_TRUE(writer(out));
        EXPECT_TRUE(out.endofrecord(TRUE));
    }
    void request(Element* record)
    {
        request([record](KwStream& s) {
            Element* const e = record;
            return s.route(e);
        });
    }
    // The handler's stream, with the identity the connection established.
    KwStream* serverStream(const Identity& who)
    {
        server = new KwStream(new FileDesc(fds[1]), XDR_DECODE);
        fds[1] = -1;
        server->setIdentity(who);
        return server;
    }
    // Closes the handler's end (after do_command).
    void closeServer()
    {
        delete server;
        server = nullptr;
    }
    // The one-integer answer, or -100 when nothing (or no whole answer)
    // came within a second.
    int answer()
    {
        struct pollfd pf = {fds[0], POLLIN, 0};
        if (poll(&pf, 1, 1000) != 1)
            return -100;
        KwStream in(new FileDesc(dup(fds[0])), XDR_DECODE);
        int v = -100;
        if (!in.route(v))
            return -100;
        return v;
    }
    // Reads a reply with the reader (false when nothing came within a
    // second or the reader failed).
    bool readReply(const std::function<int(KwStream&)>& reader)
    {
        struct pollfd pf = {fds[0], POLLIN, 0};
        if (poll(&pf, 1, 1000) != 1)
            return false;
        KwStream in(new FileDesc(dup(fds[0])), XDR_DECODE);
        return reader(in) != 0;
    }
    // Whether anything at all was sent back (the handler's end closed).
    bool nothingSent()
    {
        struct pollfd pf = {fds[0], POLLIN, 0};
        if (poll(&pf, 1, 1000) != 1)
            return false;
        char c;
        return read(fds[0], &c, 1) == 0;
    }

private:
    int fds[2] = {-1, -1};
    KwStream* server = nullptr;
};

// Runs one handler of type T over the record: the record is written, the
// handler built on the far end with the identity and run; after(handler)
// looks at it before it is destroyed.
template <class T>
void run(Pair& p, const Identity& who, const std::function<void(T&)>& after = nullptr)
{
    KwStream* s = p.serverStream(who);
    {
        T cmd(*s, nullptr);
        cmd.do_command();
        if (after)
            after(cmd);
    }
    p.closeServer();
}

}  // namespace reqpair

#endif
