// The TLS link between clusters: both ends show the certificate of their
// cluster, each takes only the authorized ones, and the material is read
// only when it is safe to trust.
#include "kwapi/auth/ssl_security.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "config_dir.h"
#include "kwapi/auth/ssl_file_desc.h"
#include "kwapi/config/config_store.h"

namespace {

class SslLink : public ConfigDir {
protected:
    void SetUp() override
    {
        ConfigDir::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "the key material must belong to root";
        if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
        for (const char* c : {"east", "west", "rogue"}) make(c);
        trust("east", "west");
        trust("west", "east");
    }
    std::string root(const std::string& c) { return dir + "/" + c; }
    void make(const std::string& c)
    {
        std::string d = root(c);
        std::string cmd = "mkdir -p " + d + "/authorized_keys && openssl req -x509 -newkey ec -pkeyopt "
                          "ec_paramgen_curve:P-256 -nodes -keyout " + d + "/key.pem -out " + d +
                          "/cert.pem -subj /CN=" + c + " -days 30 >/dev/null 2>&1 && chmod 0600 " + d +
                          "/key.pem && chmod 0755 " + d + " " + d + "/authorized_keys";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    // The cluster at `at` trusts the certificate of `whom`.
    void trust(const std::string& at, const std::string& whom)
    {
        std::string cmd = "cp " + root(whom) + "/cert.pem " + root(at) + "/authorized_keys/" + whom + ".pem";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    int use(SslSecurity& s, const std::string& c, const char* ciphers = "")
    {
        EXPECT_EQ(load(ConfigStore::instance(), "MULTICLUSTER_SSL_DIR = " + root(c) + "\n"), 1);
        return s.initializeSsl(ciphers, "");
    }
    // One handshake between server and client over a socket pair: the
    // cluster the server sees, "" when refused (with the reasons).
    std::string shake(SslSecurity& server, SslSecurity& client, const char* expected, std::string* whyServer = nullptr,
                      std::string* whyClient = nullptr)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        string seen, ws, wc;
        SslFileDesc* out = nullptr;
        std::thread t([&] { out = client.connect(sv[1], expected, 5000, wc); });
        SslFileDesc* in = server.accept(sv[0], 5000, seen, ws);
        t.join();
        std::string result;
        if (in && out) {
            // Bytes go both ways through the sessions.
            EXPECT_EQ(out->write("hello", 5), 5);
            char buf[8] = {0};
            EXPECT_EQ(in->read(buf, 5), 5);
            EXPECT_STREQ(buf, "hello");
            EXPECT_EQ(out->sslShutdown(), 0);
            EXPECT_EQ(in->read(buf, 1), 0) << "the close notice ends the reads";
            result = seen.chars();
        }
        delete in;
        delete out;
        if (whyServer) *whyServer = ws.chars();
        if (whyClient) *whyClient = wc.chars();
        return result;
    }
};

TEST_F(SslLink, AuthorizedClustersMeet)
{
    SslSecurity west, east;
    ASSERT_EQ(use(west, "west"), 0) << west.lastError().chars();
    ASSERT_EQ(use(east, "east"), 0) << east.lastError().chars();
    EXPECT_EQ(west.authorizedClusters(), "east");
    EXPECT_EQ(shake(west, east, "west"), "east");
}

TEST_F(SslLink, StrangersAndImpostorsAreRefused)
{
    SslSecurity west, east, rogue;
    ASSERT_EQ(use(west, "west"), 0);
    ASSERT_EQ(use(east, "east"), 0);
    trust("rogue", "west");
    ASSERT_EQ(use(rogue, "rogue"), 0);
    std::string ws, wc;
    EXPECT_EQ(shake(west, rogue, "west", &ws, &wc), "") << "a certificate no authorized file holds";
    EXPECT_NE(ws.find("not an authorized one"), std::string::npos) << ws;
    // The client expects another cluster than the one that answers.
    EXPECT_EQ(shake(west, east, "north", &ws, &wc), "");
    // A new certificate trusted after a reread is taken.
    trust("west", "rogue");
    ASSERT_EQ(load(ConfigStore::instance(), "MULTICLUSTER_SSL_DIR = " + root("west") + "\n"), 1);
    ASSERT_EQ(west.readKeys(), 0);
    EXPECT_EQ(shake(west, rogue, "west"), "rogue");
}

TEST_F(SslLink, KeyAndCipherListMustBeSound)
{
    SslSecurity s;
    chmod((root("east") + "/key.pem").c_str(), 0644);
    EXPECT_NE(use(s, "east"), 0);
    EXPECT_NE(std::string(s.lastError().chars()).find("mode 0600"), std::string::npos) << s.lastError().chars();
    EXPECT_EQ(std::string(s.lastError().chars()).find("PRIVATE"), std::string::npos) << "no key text in a message";
    chmod((root("east") + "/key.pem").c_str(), 0600);
    SslSecurity bad;
    EXPECT_NE(use(bad, "east", "NO-SUCH-CIPHER"), 0);
    EXPECT_NE(std::string(bad.lastError().chars()).find("ssl_cipher_list"), std::string::npos);
    SslSecurity good;
    EXPECT_EQ(use(good, "east", "ECDHE-ECDSA-AES128-GCM-SHA256"), 0) << good.lastError().chars();
    // An authorized-keys folder anybody may write into is no list of trust.
    chmod((root("east") + "/authorized_keys").c_str(), 0777);
    SslSecurity open;
    EXPECT_NE(use(open, "east"), 0);
}

}  // namespace
