// Named services of the configuration layer: the central manager record
// file, the keyword readers of the process's configuration, the network
// list, the class stanza parsers, the resource and shape parsers, and a
// daemon that refuses to start on a bad configuration.
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "foundation/log/kw_printer.h"

#include <gtest/gtest.h>

#include "config_dir.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class ServicesDir : public ConfigDir {
protected:
    ServicesDir() { hostName = "node1.example.com"; }
};

// ---------------------------------------------------------------- "Vorax_CM"

TEST_F(ServicesDir, CentralManagerRecord)
{
    // Nothing there yet: no record, and removing it is not a failure.
    EXPECT_EQ(read_cm_rec(dir.c_str()), nullptr);
    EXPECT_EQ(remove_cm_rec(dir.c_str()), 1);
    EXPECT_EQ(read_cm_rec(nullptr), nullptr);
    EXPECT_EQ(write_cm_rec(nullptr, "cm1"), 0);

    struct {
        std::string written;
        std::string read;
    } cases[] = {
        {"cm1.example.com", "cm1.example.com"},
        {"cm2\n", "cm2\n"},                            // taken verbatim: no line end is removed
        {"", ""},                                     // an empty record reads as an empty text
        {std::string(300, 'h'), std::string(256, 'h')},   // at most 256 bytes are read
    };
    for (auto& c : cases) {
        ASSERT_EQ(write_cm_rec(dir.c_str(), c.written.c_str()), 1);
        EXPECT_EQ(slurp("Vorax_CM"), c.written) << "no line end is added";
        char* got = read_cm_rec(dir.c_str());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.read);
        std::free(got);
    }
    // Readable by the commands of every user, whatever the process's umask.
    mode_t old = umask(077);
    ASSERT_EQ(write_cm_rec(dir.c_str(), "cm1"), 1);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir + "/Vorax_CM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A link planted at the record's place is replaced, never written through.
    std::string target = write("victim", "keep");
    ASSERT_EQ(remove_cm_rec(dir.c_str()), 1);
    ASSERT_EQ(symlink(target.c_str(), (dir + "/Vorax_CM").c_str()), 0);
    ASSERT_EQ(write_cm_rec(dir.c_str(), "cm3"), 1);
    EXPECT_EQ(slurp("victim"), "keep");
    EXPECT_EQ(slurp("Vorax_CM"), "cm3");

    ASSERT_EQ(remove_cm_rec(dir.c_str()), 1);
    EXPECT_EQ(read_cm_rec(dir.c_str()), nullptr);
    // A directory that cannot hold the record: a failure, nothing left behind.
    EXPECT_EQ(write_cm_rec((dir + "/missing").c_str(), "cm4"), 0);
}

// ---------------------------------------------------------------- keywords

TEST_F(ServicesDir, KeywordReadersOfTheProcessConfiguration)
{
    ConfigStore& s = ConfigStore::instance();
    ASSERT_EQ(load(s, "print_btree_info_schedd = TRUE\nPRINT_BTREE_INFO_CM = yes\nLOG = /var/log/vx\n", ""), 1);
    char* v = param("log");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "/var/log/vx");
    std::free(v);
    EXPECT_EQ(param("nothing_here"), nullptr);
    EXPECT_EQ(param_has_value_ic("PRINT_BTREE_INFO_SCHEDD", "true"), 1);
    EXPECT_EQ(param_has_value_ic("print_btree_info_cm", "true"), 0);   // "yes" is not "true" here
    EXPECT_EQ(param_has_value_ic("print_btree_info", "true"), 0);      // unset
}

// The configuration dumps write the stanza trees under D_STANZAS only.
TEST_F(ServicesDir, StanzaDumpsFollowTheirLogCategory)
{
    ConfigStore& s = ConfigStore::instance();
    ASSERT_EQ(load(s, "", "alice: type = user\n    priority = 7\nen0: type = adapter\n    network_type = ib\n"), 1);
    struct {
        unsigned int flags;
        bool written;
    } cases[] = {{D_ALWAYS, false}, {D_ALWAYS | D_STANZAS, true}};
    for (auto& c : cases) {
        std::string path = dir + "/dump.log";
        Printer* p = new Printer(new PrinterToFile(path.c_str(), "w", 0), c.flags);
        Printer::setDefPrinter(p);
        kw_config_print_btree_info("CM");
        Printer::setDefPrinter(nullptr);
        std::string text = slurp("dump.log");
        EXPECT_EQ(text.find("CM configuration trees, generation") != std::string::npos, c.written) << text;
        EXPECT_EQ(text.find("alice: type = user") != std::string::npos, c.written) << text;
        EXPECT_EQ(text.find("priority = 7") != std::string::npos, c.written) << text;
        EXPECT_EQ(text.find("ib: type = network") != std::string::npos, c.written) << text;
    }
}

// ---------------------------------------------------------------- network list

TEST_F(ServicesDir, NetworkListFromTheAdapterStanzas)
{
    ConfigStore s;
    ASSERT_EQ(load(s, "",
                   "default: type = adapter\n"
                   "    network_type = ethernet\n"
                   "en0: type = adapter\n"
                   "ib0: type = adapter\n"
                   "    network_type = infiniband\n"
                   "ib1: type = adapter\n"
                   "    network_type = infiniband\n"
                   "sn0: type = adapter\n"
                   "    network_type = switch\n"),
              1);
    std::vector<ConfigStanza*> nets = s.select_tree(STANZA_NETWORK_LIST);
    std::string names;
    for (ConfigStanza* n : nets) {
        names += std::string(names.empty() ? "" : " ") + n->name();
        EXPECT_TRUE(n->isCurrent());
        n->rel_ref("test");
    }
    // Each network type once; en0 takes its type from the "default" adapter stanza.
    EXPECT_EQ(names, "ethernet infiniband switch");
    // Both adapter kinds answer the adapter stanzas themselves.
    EXPECT_EQ(s.stanza_count(STANZA_ADAPTER_LIST), 5);
    EXPECT_EQ(s.stanza_count(STANZA_ADAPTER), 5);

    ConfigStore none;
    ASSERT_EQ(load(none, "", ""), 1);
    EXPECT_EQ(none.stanza_count(STANZA_NETWORK_LIST), 0);
}

// ---------------------------------------------------------------- class stanzas

// The group a user is a member of is its stanza's default_group, the
// "default" user stanza's where it sets none.
TEST_F(ServicesDir, UserGroupsFromTheAdministrationFile)
{
    ConfigStore s;
    ASSERT_EQ(load(s, "",
                   "default: type = user\n"
                   "    default_group = everyone\n"
                   "ann: type = user\n"
                   "    default_group = physics\n"
                   "bob: type = user\n"),
              1);
    struct {
        const char* user;
        std::vector<std::string> groups;
    } cases[] = {
        {"ann", {"physics"}},
        {"bob", {"everyone"}},   // inherited from "default"
        {"cid", {"everyone"}},   // no stanza: "default" stands in
        {"", {}},
    };
    for (auto& c : cases) EXPECT_EQ(config_user_groups(c.user, &s), c.groups) << c.user;
    EXPECT_TRUE(config_user_groups(nullptr, &s).empty());
    ConfigStore builtIn;
    ASSERT_EQ(load(builtIn, "", ""), 1);
    EXPECT_EQ(config_user_groups("ann", &builtIn), std::vector<std::string>{"No_Group"});
}

TEST_F(ServicesDir, ClassStanzaParsers)
{
    ConfigStore s;
    ASSERT_EQ(load(s, "",
                   "default: type = class\n"
                   "    exclude_users = mallory\n"
                   "    ckpt_dir = /ckpt/default\n"
                   "open: type = class\n"
                   "    allow_scale_across_jobs = false\n"
                   "closed: type = class\n"
                   "    include_users = alice bob\n"
                   "    include_groups = staff\n"
                   "    exclude_users = alice\n"
                   "    allow_scale_across_jobs = maybe\n"
                   "    ckpt_dir = /ckpt/closed\n"
                   "quiet: type = class\n"
                   "    exclude_groups = guests, interns\n"
                   "    exclude_users =\n"),
              1);
    struct {
        const char* cls;
        const char* who;
        int user;     // parse_user_in_class
        int group;    // parse_group_in_class
    } cases[] = {
        {"open", "alice", 1, 1},
        {"open", "mallory", 0, 1},      // the "default" class's exclusion is inherited
        {"closed", "alice", 1, 0},      // an include list admits only its names, exclusions aside
        {"closed", "carol", 0, 0},
        {"closed", "staff", 0, 1},
        {"quiet", "mallory", 1, 1},     // the class empties the inherited exclusion
        {"quiet", "interns", 1, 0},
        {"unknown", "mallory", 0, 1},   // a class without a stanza uses "default"
        {"unknown", "Mallory", 1, 1},   // names compare exactly
    };
    for (auto& c : cases) {
        EXPECT_EQ(parse_user_in_class(c.who, c.cls, &s), c.user) << c.cls << " " << c.who;
        EXPECT_EQ(parse_group_in_class(c.who, c.cls, &s), c.group) << c.cls << " " << c.who;
    }
    EXPECT_EQ(parse_user_in_class(nullptr, "open", &s), 0);

    EXPECT_EQ(parse_get_class_allow_scale_across("unknown", &s), 1);   // allowed unless the class says no
    EXPECT_EQ(parse_get_class_allow_scale_across("open", &s), 0);
    EXPECT_EQ(parse_get_class_allow_scale_across("closed", &s), 0);   // not a boolean: not allowed

    struct {
        const char* cls;
        const char* dir;
    } dirs[] = {{"closed", "/ckpt/closed"}, {"open", "/ckpt/default"}, {"unknown", "/ckpt/default"}};
    for (auto& d : dirs) {
        char* got = parse_get_class_ckpt_dir(d.cls, &s);
        ASSERT_NE(got, nullptr) << d.cls;
        EXPECT_STREQ(got, d.dir);
        std::free(got);
    }
    ConfigStore bare;
    ASSERT_EQ(load(bare, "", ""), 1);
    EXPECT_EQ(parse_get_class_ckpt_dir("any", &bare), nullptr);

    // The program's configuration object reads the process's store.
    ConfigStore& p = ConfigStore::instance();
    ASSERT_EQ(load(p, "", "default: type = class\n    include_users = root\n"), 1);
    KwConfig* cfg = nullptr;
    EXPECT_EQ(parse_user_in_class("root", "any", cfg), 1);
    EXPECT_EQ(parse_user_in_class("alice", "any", cfg), 0);
    EXPECT_EQ(parse_user_in_class("alice", "any", nullptr), 0);
    EXPECT_EQ(parse_group_in_class("staff", "any", nullptr), 1);
}

// ---------------------------------------------------------------- value parsers

struct Res {
    const char* name;
    long long amount;
    int nameFlag;
    int amountFlag;
};

TEST(ConfigValueParsers, ConsumableResources)
{
    struct Case {
        const char* text;
        int units;
        int result;
        std::vector<Res> entries;
    };
    const Case cases[] = {
        {"ConsumableCpus(4) ConsumableMemory(2 gb)", 1, RES_PARSE_OK,
         {{"ConsumableCpus", 4, 0, 0}, {"ConsumableMemory", 2048, 0, 0}}},
        {"licA(1),licB(0)", 1, RES_PARSE_OK, {{"licA", 1, 0, 0}, {"licB", 0, 0, 0}}},
        {"ConsumableMemory(1500 kb)", 1, RES_PARSE_OK, {{"ConsumableMemory", 2, 0, 0}}},   // rounded up
        {"ConsumableMemory(2 gb)", 0, RES_PARSE_OK, {{"ConsumableMemory", 0, 0, RES_FLAG_INVALID}}},
        {"9lives(1) a-b(2)", 1, RES_PARSE_OK, {{"9lives", 1, RES_FLAG_INVALID, 0}, {"a-b", 2, RES_FLAG_INVALID, 0}}},
        {"cpu(1) CPU(2)", 1, RES_PARSE_OK, {{"cpu", 1, 0, 0}, {"CPU", 2, RES_FLAG_REPEATED, 0}}},
        {"x(many) y(-1) z(5 parsecs)", 1, RES_PARSE_OK,
         {{"x", 0, 0, RES_FLAG_INVALID}, {"y", 0, 0, RES_FLAG_INVALID}, {"z", 0, 0, RES_FLAG_INVALID}}},
        {"big(99999999999999999999)", 1, RES_PARSE_OK, {{"big", LLONG_MAX, 0, RES_FLAG_CLAMPED}}},
        {"huge(9000000000000 eb)", 1, RES_PARSE_OK, {{"huge", LLONG_MAX, 0, RES_FLAG_CLAMPED}}},
        {"a(1) b(2", 1, RES_PARSE_SYNTAX, {{"a", 1, 0, 0}}},   // the entries before the fault
        {"just words", 1, RES_PARSE_SYNTAX, {}},
        {"", 1, RES_PARSE_OK, {}},
    };
    for (const Case& c : cases) {
        char** names = nullptr;
        long long* amounts = nullptr;
        int* nf = nullptr;
        int* af = nullptr;
        int count = -1, result = -1;
        int rc = ParseConsumableResourceNameCount(c.text, c.units, &names, &amounts, &nf, &af, &count, &result, 0);
        EXPECT_EQ(rc, c.result) << c.text;
        EXPECT_EQ(result, c.result) << c.text;
        ASSERT_EQ(count, static_cast<int>(c.entries.size())) << c.text;
        for (int i = 0; i < count; i++) {
            EXPECT_STREQ(names[i], c.entries[i].name) << c.text;
            EXPECT_EQ(nf[i], c.entries[i].nameFlag) << c.text << " " << i;
            EXPECT_EQ(af[i], c.entries[i].amountFlag) << c.text << " " << i;
            if (!af[i] || af[i] == RES_FLAG_CLAMPED) {
                EXPECT_EQ(amounts[i], c.entries[i].amount) << c.text << " " << i;
            }
        }
        free_resource_name_count(names, amounts, nf, af, count);
    }
}

TEST(ConfigValueParsers, ShapeDimensions)
{
    struct {
        const char* text;
        int found;
        int dims[3];
    } cases[] = {
        {"1x2x4", 3, {1, 2, 4}},
        {" 8 X 8 x 16 ", 3, {8, 8, 16}},
        {"2x2", 2, {2, 2, 0}},
        {"1x2x3x4", 4, {1, 2, 3}},   // found 4; only three are stored
        {"1x0x4", 0, {0, 0, 0}},
        {"1xx4", 0, {0, 0, 0}},
        {"axbxc", 0, {0, 0, 0}},
        {"1x2x99999999999", 0, {0, 0, 0}},
        {"", 0, {0, 0, 0}},
    };
    for (auto& c : cases) {
        int dims[4] = {0, 0, 0, -7};
        EXPECT_EQ(parseDimension(c.text, dims), c.found) << c.text;
        if (c.found) {
            for (int i = 0; i < 3; i++) EXPECT_EQ(dims[i], c.dims[i]) << c.text;
        }
        EXPECT_EQ(dims[3], -7) << "writes no more than three dimensions";
    }
    EXPECT_EQ(parseDimension(nullptr, nullptr), 0);
}

TEST(ConfigValueParsers, HistoryPermission)
{
    struct {
        const char* text;
        int mode;
    } cases[] = {
        {nullptr, 0660}, {"", 0660}, {"  ", 0660}, {"640", 0640}, {"0600", 0600}, {" 644 ", 0644},
        {"4755", 0660},   // no set-id bits: only a permission mode is taken
        {"rw-r-----", 0660}, {"8", 0660}, {"-1", 0660}, {"00000644", 0660},
    };
    for (auto& c : cases) EXPECT_EQ(config_history_permission(c.text), c.mode) << (c.text ? c.text : "(null)");
}

// ---------------------------------------------------------------- daemons

// A daemon that cannot read its configuration ends at once with a non-zero
// status and says why; the real negotiator shows it.
TEST_F(ServicesDir, DaemonRefusesToStartOnABadConfiguration)
{
    std::string bin = std::string(VORAX_BIN_DIR) + "/Vorax_negotiator";
    if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "no negotiator built";
    struct {
        const char* text;     // null: no file at all
        const char* why;
    } cases[] = {
        {"SCHEDD_INTERVAL = 60\nthis is not a setting\n", "2512-950"},
        {"MACHPRIO = (LoadAvg +\n", "2512-958"},
        {"ADMIN_FILE = /nonexistent/admin\n", "2512-959"},
        {nullptr, "2512-959"},
    };
    for (auto& c : cases) {
        std::string cfg = dir + "/Vorax_config";
        unlink(cfg.c_str());
        if (c.text) write("Vorax_config", c.text);
        std::string err = dir + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("VORAX_CONFIG", cfg.c_str(), 1);
            FILE* e = freopen(err.c_str(), "w", stderr);
            (void)e;
            execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int st = 0;
        int waited = 0;
        for (int i = 0; i < 1000 && !waited; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) waited = 1;
            else usleep(10000);
        }
        if (!waited) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            FAIL() << "the daemon kept running on a bad configuration: " << (c.text ? c.text : "(no file)");
        }
        ASSERT_TRUE(WIFEXITED(st)) << c.why;
        EXPECT_NE(WEXITSTATUS(st), 0) << (c.text ? c.text : "(no file)");
        std::string text = slurp("stderr");
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_NE(text.find("2512-960"), std::string::npos) << text;
    }
}

}  // namespace
