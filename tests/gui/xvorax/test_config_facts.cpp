/*
 * Each test writes a configuration file and an administration file into its own temporary
 * directory, loads them the way the console does and then looks at the global facts that result.
 * The fixture's write() and read() are separate steps, so a test can change the files and load
 * them again within one run. One port, found free at set-up, goes into the configuration and is
 * also used by the listeners, so the probe meets real connections on loopback addresses. Refusals
 * end the process and are therefore run in a child.
 */
#include <gtest/gtest.h>

// The configuration facts over a fixture configuration (three central
// managers, the record naming one, the administrators, the builder's
// choices), the refusals that end the console, and the central manager
// probe against loopback listeners.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "cm_probe.h"
#include "console_fixture.h"
#include "free_port.h"
#include "kwapi/client/api_process.h"
#include "kwapi/config/config_store.h"

namespace {

// Copies a counted list for comparison and also requires a null behind the last entry. It reads
// a[n], so the array must really have n + 1 slots.
std::vector<std::string> listed(char** a, int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back(a[i]);
    EXPECT_EQ(a[n], nullptr);
    return v;
}

class Facts : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vorax-facts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        port = free_loopback_port();
        ASSERT_GT(port, 0);
        std::snprintf(MyUserName, sizeof MyUserName, "ann");
        // The name the refusal messages start with, as the death test expects.
        MyName = const_cast<char*>("xvorax");
        write({});
        setenv("VORAX_CONFIG", (dir + "/Vorax_config").c_str(), 1);
    }
    void TearDown() override
    {
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
        ConsoleTest::TearDown();
    }
    // Writes both files anew, replacing what an earlier call left. The lines in "more" come last,
    // so a keyword given there again wins over the fixed one: VORAX_ADMIN = bob replaces ann. Both
    // streams close on return, so the text is on disk before read() loads it.
    void write(const std::vector<std::string>& more, const std::string& groups = "g2")
    {
        std::ofstream c(dir + "/Vorax_config");
        c << "ADMIN_FILE = " << dir << "/admin\n"
          << "CENTRAL_MANAGER_LIST = 127.0.0.1 127.0.0.2 127.0.0.3\n"
          << "LOG = " << dir << "\nNEGOTIATOR_STREAM_PORT = " << port << "\n"
          << "VORAX_ADMIN = ann\nPUBLIC_SCHEDDS = m1 m3 mx\nMACHINE_LIST = m1 m2 m3\nSCHEDULER_TYPE = GANG\n";
        for (const std::string& l : more) c << l << "\n";
        std::ofstream a(dir + "/admin");
        a << "default: type = machine\nm1: type = machine\n    arch = ppc\n    opsys = AIX\n"
          << "f1: type = feature\nf2: type = feature\n"
          << "default: type = pool\np1: type = pool\n"
          << "sn0: type = adapter\n    network_type = switch\nsn1: type = adapter\n    network_type = switch\n"
          << "snx: type = adapter\n    network_type = ether\n"
          << "c1: type = class\n    admin = ann bob\nc2: type = class\n"
          << "default: type = group\n";
        // Groups are found by substring, and the stanzas always come out as g1, g2, whatever their
        // order in the argument.
        for (const std::string& g : {std::string("g1"), std::string("g2")})
            if (groups.find(g) != std::string::npos) a << g << ": type = group\n    admin = ann\n";
        // The user's default group is g1 even when no g1 stanza is written, which the group list
        // test depends on.
        a << "ann: type = user\n    default_group = g1\n    default_class = c2 c1\n";
    }
    // Follows a fixed order: load the file, choose the central manager, fill the global facts,
    // then the builder's lists for the user. A failed load leaves only this helper, not the test
    // that called it.
    void read()
    {
        ASSERT_TRUE(ConfigStore::instance().load((dir + "/Vorax_config").c_str(), 0));
        read_configuration()->refreshCentralManager();
        init_params();
        xl_get_builder_config(MyUserName);
    }
    std::string dir;
    int port = 0;
};

TEST_F(Facts, CentralManagersAdministratorsAndSchedulers)
{
    // The temporary stream closes at the end of the statement, so the record exists before read()
    // looks for it.
    std::ofstream(dir + "/Vorax_CM") << "127.0.0.2\n";
    read();
    EXPECT_EQ(config_info.cm_count, 3);
    // The first name in the list stays the defined central manager; the record changes only
    // CM_connected.
    EXPECT_STREQ(config_info.cm_host, "127.0.0.1");
    EXPECT_EQ(listed(config_info.cm_hosts, 3), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
    EXPECT_STREQ(CM_connected, "127.0.0.2") << "the record names the one in charge";
    EXPECT_EQ(config_info.cm_port, port);
    EXPECT_STREQ(config_info.scheduler_type, "GANG");
    // mx is named as a public host but is not in MACHINE_LIST, and it drops out.
    EXPECT_EQ(listed(config_info.public_schedds, config_info.public_schedd_count),
              (std::vector<std::string>{"m1", "m3"}));
    EXPECT_EQ(listed(config_info.config_machines, config_info.config_machine_count),
              (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_TRUE(Is_Administrator);
    EXPECT_EQ(this_user.is_admin, 1);
    EXPECT_EQ(this_user.class_admin, 1);
    // Only c1 names ann among its administrators; c2 has no such line.
    EXPECT_EQ(listed(this_user.admin_classes, this_user.admin_class_count), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(this_user.group_admin, 1);
    EXPECT_EQ(config_info.local_cluster, nullptr);
    // The caller owns the returned text and frees it. An unknown machine gives null.
    char* arch = xl_get_arch("m1");
    EXPECT_STREQ(arch, "ppc");
    std::free(arch);
    EXPECT_EQ(xl_get_arch("nosuch"), nullptr);
    char* state = xl_ScheddStateToChar(5);
    EXPECT_STREQ(state, "Unknown");
    std::free(state);

    // A reconfiguration after the administrator list changed.
    std::remove((dir + "/Vorax_CM").c_str());
    write({"VORAX_ADMIN = bob"});
    reconfig_console();
    EXPECT_FALSE(Is_Administrator);
    EXPECT_EQ(this_user.is_admin, 0);
    EXPECT_STREQ(CM_connected, "127.0.0.1") << "no record: the first central manager";
    EXPECT_EQ(xl_malloc(0), nullptr);
}

TEST_F(Facts, TheBuildersChoices)
{
    read();
    // Features and pools are the names found, a "default" stanza or not.
    EXPECT_EQ(listed(builder_info.features, builder_info.feature_count), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(listed(builder_info.pools, builder_info.pool_count), (std::vector<std::string>{"p1"}));
    // The ether adapter appears under its own name, while sn0 and sn1, both of type switch, do
    // not; sn_all and sn_single are listed instead.
    EXPECT_EQ(listed(builder_info.networks, builder_info.network_count),
              (std::vector<std::string>{"snx", "ether", "switch", "sn_all", "sn_single"}));
    // The user's stanza lists "c2 c1": the first class is the default.
    EXPECT_STREQ(builder_info.default_class, "c2");
    // The default group g1 is not configured: it follows the groups.
    EXPECT_EQ(listed(builder_info.groups, builder_info.group_count), (std::vector<std::string>{"g2", "g1", " "}));
    write({}, "g1 g2");
    read();
    // With g1 configured, the default group is not added a second time.
    EXPECT_EQ(listed(builder_info.groups, builder_info.group_count), (std::vector<std::string>{"g1", "g2", " "}));
}

TEST_F(Facts, BravisMakesEveryUserAnAdministratorUntilAQuerySaysOtherwise)
{
    write({"VORAX_ADMIN = bob", "SECURITY_MECHANISM = BRAVIS", "SEC_ADMIN_GROUP = admins",
           "SEC_SERVICES_GROUP = services"});
    read();
    // Only bob is listed as administrator, so the 1 for ann can come only from the security
    // mechanism.
    EXPECT_EQ(config_info.administrator, 1);
    EXPECT_STREQ(config_info.security_mechanism, "BRAVIS");
}

using FactsDeath = Facts;

TEST_F(FactsDeath, RefusalsEndTheConsole)
{
    // EXPECT_EXIT compares the message with what the child writes to stderr, so the log has to go
    // there and not into the fixture's buffer.
    ExternDprintfBuffer = nullptr;
    DebugFP = stderr;
    // In this style the child starts the program again and runs the test from its beginning,
    // set-up included.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::vector<std::string> config;
        const char* message;
    } cases[] = {
        {{"SECURITY_MECHANISM = BRAVIS", "SEC_ADMIN_GROUP = admins"},
         "xvorax: 2512-191 BRAVIS is enabled for this Vorlane cluster. The SEC_SERVICES_GROUP keyword"},
        {{"DCE_ENABLEMENT = 1"}, "xvorax: 2512-190 DCE is enabled for this Vorlane cluster. However, xvorax is "
                                 "unable to determine your DCE identity."},
    };
    for (const Case& c : cases) {
        write(c.config);
        EXPECT_EXIT(read(), ::testing::ExitedWithCode(1), c.message);
    }
    // Replaces the whole configuration, so the admin file still on disk is no longer named by any
    // keyword.
    std::ofstream(dir + "/Vorax_config") << "CENTRAL_MANAGER_LIST = 127.0.0.1\n";
    EXPECT_EXIT(read(), ::testing::ExitedWithCode(1),
                "2539-039 No ADMIN_FILE specified in Vorax_config.  Cannot start xvorax.");
}

// A loopback listener at one address of 127/8, or none once closed.
class Listener {
public:
    Listener(const char* address, int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Listener()
    {
        if (fd >= 0) close(fd);
    }
    bool ok() const { return fd >= 0; }

private:
    int fd = -1;
};

TEST_F(Facts, TheProbeFindsTheCentralManagerThatAnswers)
{
    read();
    // Puts a heap copy in place of the connected name, since the old one is freed, and drains the
    // log first so that only the probe's own lines are returned.
    auto probe = [&](const char* connected) {
        std::free(CM_connected);
        CM_connected = strdup(connected);
        output();
        cmdFindCM();
        return output();
    };
    {
        Listener first("127.0.0.1", port);
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(probe("127.0.0.1"), "Central manager is running on 127.0.0.1.\n");
    }
    {
        Listener second("127.0.0.2", port);
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(probe("127.0.0.2"), "The Central Manager is defined on 127.0.0.1, but is unusable\n"
                                      "Alternate Central Manager is serving from 127.0.0.2\n");
        // The one in charge down: the configured ones are tried in order.
        EXPECT_EQ(probe("127.0.0.1"), "The Central Manager is defined on 127.0.0.1, but is unusable\n"
                                      "Alternate Central Manager is serving from 127.0.0.2\n");
    }
    {
        // Not configured, but answering: it is named as the one running.
        Listener other("127.0.0.9", port);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(probe("127.0.0.9"), "Central manager is running on 127.0.0.9.\n");
    }
    // The line for each attempt is looked for below, so full debugging is on for this probe only.
    DebugFlags[0] |= XD_FULLDEBUG;
    std::string down = probe("127.0.0.1");
    EXPECT_NE(down.find("XEMSG076 Central manager is defined on 127.0.0.1. Cannot connect to Vorlane Central "
                        "Manager.\n"),
              std::string::npos);
    // Tried in order, the first twice (it is also the one in charge).
    size_t a = down.find("Central Manager at 127.0.0.1"), b = down.find("Central Manager at 127.0.0.1", a + 1),
           c = down.find("Central Manager at 127.0.0.2"), d = down.find("Central Manager at 127.0.0.3");
    // A search that finds nothing gives npos, the largest size_t, so a missing a, b or c already
    // breaks the chain; only d needs its own check.
    EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << down;
    DebugFlags[0] &= ~XD_FULLDEBUG;

    // The comma runs the command first and then takes the log it left.
    EXPECT_EQ((cmdFindScheduler(), output()), "The GANG scheduler is in use.\n");
    EXPECT_EQ((cmdFindSchedd(), output()), "Vorlane Schedd hosts are defined on\n\tm1\n\tm3\n");
    write({"PUBLIC_SCHEDDS = nowhere"});
    read();
    EXPECT_EQ((cmdFindSchedd(), output()), "Cannot find any machines running a Schedd host.\n");
}

}  // namespace
