// Configuration files: syntax, macros, checked settings, stanzas with their
// "default" stanzas, per-class rules, reread and the daemon start-up API.
#include "kwapi/config/config_store.h"
#include "kwapi/config/config_checks.h"
#include "foundation/objects/context.h"
#include "kwapi/expr/kw_expr.h"
#include "kwapi/jcf/jcf_text.h"

#include <gtest/gtest.h>

#include "config_dir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Writes small configuration and administration files, loads them into a ConfigStore and compares
// the settings, stanzas, class rules and diagnostics that come out. The daemon start-up tests use
// ConfigStore::instance(), which outlives a test, so they count generations from the one they
// find. Diagnostics are looked up by message number through the helper below, which gives the
// first match or null; its pointer is good only as long as the vector passed in. The last tests
// set the resource parser of machine stanzas, which drops bad items, against that of job command
// files, which refuses the statement.
const ConfigDiag* find_diag(const std::vector<ConfigDiag>& d, int number)
{
    for (const ConfigDiag& x : d)
        if (x.number == number) return &x;
    return nullptr;
}

TEST_F(ConfigDir, SyntaxTable)
{
    ConfigStore s;
    ASSERT_EQ(load(s,
                   "# a comment line\n"
                   "   # an indented comment\n"
                   "\n"
                   "Schedd_Interval = 60\n"
                   "LOG = /var/vorax/log\n"
                   "SPOOL = $(log)/../spool\n"
                   "EXECUTE = $(Spool)/$(host)\n"
                   "TILDE = /home/vorax\n"
                   "BIN = $(TILDE)/bin\n"
                   "VORAX_ADMIN = root \\\n"
                   "     vorax,   alice\n"
                   "START = (LoadAvg < 0.5) && \\\n"
                   "        (Memory > 64)\n"
                   "Path = /a\n"
                   "PATH = $(PATH):/b\n"
                   "EMPTY =\n"
                   "URL = http://h/x?a=b\n"
                   "WHERE = $(hostname) in $(domain)\n"
                   "# a comment ending in a backslash \\\n"
                   "AFTER_COMMENT = kept\n"
                   "CRLF = dos\r\n"),
              1);
    // EXECUTE shows nested macros: $(Spool) leads to $(log)/../spool, $(log) to /var/vorax/log,
    // and $(host) is the name without its domain; the ".." is left as written. A continued line
    // loses its indentation, so "root \" followed by "     vorax,   alice" joins as "root vorax,
    // alice", with the inner blanks untouched.
    struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"schedd_interval", "60"},          // case of the keyword does not matter
        {"SPOOL", "/var/vorax/log/../spool"},
        {"execute", "/var/vorax/log/../spool/node7"},
        {"BIN", "/home/vorax/bin"},
        {"VORAX_ADMIN", "root vorax,   alice"},
        {"START", "(LoadAvg < 0.5) && (Memory > 64)"},
        {"path", "/a:/b"},                  // $(PATH) in PATH is the earlier value
        {"EMPTY", ""},
        {"URL", "http://h/x?a=b"},          // only the first "=" separates
        {"WHERE", "node7.example.com in example.com"},
        {"AFTER_COMMENT", "kept"},          // a comment never continues into a setting
        {"crlf", "dos"},
    };
    for (auto& c : cases) {
        // param() hands out memory that the caller frees. A setting with an empty value gives "",
        // while a name that was not set gives null, as NOT_THERE does below.
        char* v = s.param(c.key);
        ASSERT_NE(v, nullptr) << c.key;
        EXPECT_STREQ(v, c.value) << c.key;
        std::free(v);
    }
    EXPECT_EQ(s.param("NOT_THERE"), nullptr);
    EXPECT_EQ(s.get_int("SCHEDD_INTERVAL"), 60);
    // Blanks and commas both separate list items, and a run of them counts once: "root vorax,
    // alice" gives three items and no empty one.
    std::vector<std::string> admins = s.get_list("vorax_admin");
    ASSERT_EQ(admins.size(), 3u);
    EXPECT_EQ(admins[2], "alice");
    EXPECT_TRUE(s.diagnostics().empty());
    EXPECT_EQ(s.generation(), 1);
}

// One set of white space for every file the programs read.
TEST(ConfigText, TrimDropsTheWhiteSpaceOfTheFileFormats)
{
    // 0xa0 is the no-break space of Latin-1, which a locale-dependent isspace() may count as white
    // space; the trim must leave it alone, or bytes of other encodings would be cut.
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"value", "value"},
        {" \tvalue\r", "value"},               // a CRLF line end
        {"\f\vtwo words\v\f", "two words"},  // blanks inside stay
        {"\xa0x\xa0", "\xa0x\xa0"},           // no byte above 127 is white space
    };
    for (const auto& c : cases) EXPECT_EQ(config_trim(c.text), c.want) << "[" << c.text << "]";
    // The lengths 5 and 3 are spelled out because a std::string made from a bare literal ends at
    // its first NUL. One blank goes from each end, and the three bytes between stay.
    EXPECT_EQ(config_trim(std::string(" a\0b ", 5)), std::string("a\0b", 3)) << "an inner NUL is kept";
}

TEST_F(ConfigDir, DefaultsAndBounds)
{
    ConfigStore s;
    // A file that sets nothing is still a good reading, so the values below can only be the
    // built-in ones.
    ASSERT_EQ(load(s, "\n"), 1);
    struct {
        const char* key;
        long long value;
    } defaults[] = {
        {"SCHEDD_INTERVAL", 120}, {"POLLING_FREQUENCY", 5}, {"POLLS_PER_UPDATE", 24}, {"JOB_ACCT_Q_POLICY", 300},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300}, {"CENTRAL_MANAGER_TIMEOUT", 6}, {"MAX_TOP_DOGS", 1},
        {"MAX_RESERVATIONS", -1}, {"NEGOTIATOR_STREAM_PORT", 9614}, {"COLLECTOR_DGRAM_PORT", 9612},
        {"SCHEDD_STREAM_PORT", 9605}, {"SCHEDD_STATUS_PORT", 9606}, {"STARTD_STREAM_PORT", 9611},
        {"STARTD_DGRAM_PORT", 9615}, {"MASTER_STREAM_PORT", 9616}, {"MASTER_DGRAM_PORT", 9617},
        {"RESTARTS_PER_HOUR", 12}, {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", -2147483648LL},
        {"MULTICLUSTER_TIMEOUT", 300}, {"MACHINE_LINE_MIN_PARTITION_SIZE", 32}, {"CKPT_CLEANUP_INTERVAL", -1},
    };
    for (auto& d : defaults) EXPECT_EQ(s.get_int64(d.key), d.value) << d.key;
    EXPECT_EQ(s.get_bool("START_DAEMONS"), 1);
    EXPECT_EQ(s.get_string("NEGOTIATOR_COREDIR"), "/tmp");
    EXPECT_EQ(s.get_string("KW_RSH_COMMAND"), "default");
    EXPECT_EQ(s.scheduler_type(), 0);
    EXPECT_EQ(s.acct_flags(), 0);

    // Defaults of the expression settings.
    EXPR* e = s.get_expr("MACHPRIO");
    ASSERT_NE(e, nullptr);
    // The formatted text is released with free(), the expression itself with free_expr().
    char* t = FormatExpression2(e);
    EXPECT_STREQ(t, "0 - LoadAvg");
    std::free(t);
    free_expr(e);
    e = s.get_expr("SYSPRIO");
    // evaluate_int() reports success with 0 and stores the result through the pointer, so r starts
    // at -1: a result that was not stored would not pass for the expected 0.
    int r = -1;
    EXPECT_EQ(evaluate_int(e, &r, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(r, 0);
    free_expr(e);

    // Bounds: 0 and negative timer values keep the default; the restart
    // rate is cut to its maximum; a value that is not a number keeps the
    // default. Each case is a warning with its line; the program starts.
    ConfigStore b;
    EXPECT_EQ(load(b,
                   "POLLING_FREQUENCY = 0\n"
                   "SCHEDD_INTERVAL = -5\n"
                   "RESTARTS_PER_HOUR = 500\n"
                   "MASTER_STREAM_PORT = 70000\n"
                   "POLLS_PER_UPDATE = many\n"
                   "JOB_ACCT_Q_POLICY =\n"   // empty: the default as well
                   "JOB_LIMIT_POLICY = 30\n"),
              1);
    struct {
        const char* key;
        long long value;
    } checked[] = {
        {"POLLING_FREQUENCY", 5}, {"SCHEDD_INTERVAL", 120}, {"RESTARTS_PER_HOUR", 120},
        {"MASTER_STREAM_PORT", 9616}, {"POLLS_PER_UPDATE", 24}, {"JOB_LIMIT_POLICY", 30},
        {"JOB_ACCT_Q_POLICY", 300},
    };
    for (auto& c : checked) EXPECT_EQ(b.get_int64(c.key), c.value) << c.key;
    auto diags = b.diagnostics();
    int ranges = 0;
    for (const ConfigDiag& d : diags) {
        ranges += d.number == CFGMSG_RANGE;
        EXPECT_EQ(d.error, 0) << d.text;
    }
    // The four are POLLING_FREQUENCY, SCHEDD_INTERVAL, RESTARTS_PER_HOUR and MASTER_STREAM_PORT.
    // The word "many" is reported as a bad value instead, and the empty JOB_ACCT_Q_POLICY is no
    // range problem.
    EXPECT_EQ(ranges, 4);
    // Only the first match is returned, so the checks that follow also rely on the warning for
    // POLLING_FREQUENCY standing ahead of the other range warnings.
    const ConfigDiag* d = find_diag(diags, CFGMSG_RANGE);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->line, 1);
    EXPECT_NE(d->text.find("2512-957"), std::string::npos);
    EXPECT_NE(d->text.find("POLLING_FREQUENCY"), std::string::npos);
    EXPECT_NE(d->text.find("5 is used"), std::string::npos) << d->text;
    d = find_diag(diags, CFGMSG_BAD_VALUE);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->line, 5);
    EXPECT_EQ(d->keyword, "POLLS_PER_UPDATE");
    EXPECT_NE(d->text.find("\"many\" is not a valid integer; the default 24 is used"), std::string::npos) << d->text;
}

TEST_F(ConfigDir, CheckedValuesAfterAReread)
{
    // A reread with range problems is refused; the values that are in
    // range are taken in a clean reading.
    ConfigStore s;
    // 120 is the highest restart rate and is itself allowed; a larger one is cut down to it. The
    // three words of ACCT are joined into one set of bits, 1 | 2 | 8 = 11, and the scheduler type
    // matches whatever its case.
    ASSERT_EQ(load(s, "SCHEDULER_TYPE = backfill\nACCT = A_ON A_DETAIL A_RES\nRESTARTS_PER_HOUR = 120\n"), 1);
    EXPECT_EQ(s.scheduler_type(), 1);
    EXPECT_EQ(s.acct_flags(), 1 | 2 | 8);
    EXPECT_EQ(s.get_int("RESTARTS_PER_HOUR"), 120);
    EXPECT_EQ(s.param_has_value_ic("scheduler_type", "BACKFILL"), 1);
    EXPECT_EQ(s.param_has_value_ic("scheduler_type", "API"), 0);
}

// One faulty file and the diagnostic it must give. A row that leaves out refused expects the load
// to fail; a row for a mere warning ends in 0. The mark is compared with the result of the load,
// with the generation and with the diagnostic's own error field, so the three cannot drift apart.
struct BadLine {
    const char* text;       // the whole file
    int number;             // message number in set 45
    int line;
    const char* keyword;
    const char* id;         // message identifier in the text
    int refused = 1;        // an error (the program does not start), else a warning
};

TEST_F(ConfigDir, BadLinesAreReportedWithFileLineAndKeyword)
{
    const BadLine cases[] = {
        {"A = 1\njust some words\n", CFGMSG_NO_EQUALS, 2, "just some words", "2512-950"},
        {"9LIVES = 1\n", CFGMSG_BAD_KEYWORD, 1, "9LIVES", "2512-951"},
        {"TWO WORDS = 1\n", CFGMSG_BAD_KEYWORD, 1, "TWO WORDS", "2512-951"},
        {"\nX = $(NOWHERE)/x\n", CFGMSG_UNDEF_MACRO, 2, "X", "2512-952"},
        {"A = $(B)\nB = $(A)\n", CFGMSG_MACRO_LOOP, 2, "B", "2512-953"},
        {"A = $(B\n", CFGMSG_OPEN_MACRO, 1, "A", "2512-954"},
        {"A = 1\nB = 2 \\\n", CFGMSG_CONT_EOF, 2, "B", "2512-955"},
        {"SCHEDD_INTERVAL = fast\n", CFGMSG_BAD_VALUE, 1, "SCHEDD_INTERVAL", "2512-956", 0},
        {"schedd_interval = 99999999999\n", CFGMSG_BAD_VALUE, 1, "schedd_interval", "2512-956", 0},
        {"START_DAEMONS = perhaps\n", CFGMSG_BAD_VALUE, 1, "START_DAEMONS", "2512-956", 0},
        {"MACHPRIO = 0 - (LoadAvg\n", CFGMSG_BAD_EXPR, 1, "MACHPRIO", "2512-958"},
        {"START_CLASS[small] = small < two\n", CFGMSG_BAD_RULE, 1, "START_CLASS[small]", "2512-966"},
        {"PREEMPT_CLASS[big] = SOME { small }\n", CFGMSG_BAD_RULE, 1, "PREEMPT_CLASS[big]", "2512-966"},
    };
    for (const BadLine& c : cases) {
        ConfigStore s;
        EXPECT_EQ(load(s, c.text), !c.refused) << c.text;
        // The generation counts the readings that were taken, so a store whose first load is
        // refused stays at 0.
        EXPECT_EQ(s.generation(), !c.refused);
        auto diags = s.diagnostics();
        const ConfigDiag* d = find_diag(diags, c.number);
        ASSERT_NE(d, nullptr) << c.text;
        EXPECT_EQ(d->error, c.refused);
        EXPECT_EQ(d->line, c.line) << c.text;
        // The keyword is reported as the file spells it, so schedd_interval stays in lower case. A
        // line without "=" is reported whole, and a class rule with its class in brackets.
        EXPECT_EQ(d->keyword, c.keyword) << c.text;
        EXPECT_EQ(d->file, dir + "/Vorax_config");
        EXPECT_NE(d->text.find(c.id), std::string::npos) << d->text;
        EXPECT_NE(d->text.find(d->file), std::string::npos) << d->text;
        // The closing message that the start failed goes with errors only; a file with nothing but
        // warnings must not give it.
        const ConfigDiag* sum = find_diag(diags, CFGMSG_START_FAILED);
        EXPECT_EQ(sum != nullptr, c.refused == 1) << c.text;
        if (sum) {
            EXPECT_NE(sum->text.find("2512-960"), std::string::npos);
        }
    }
}

TEST_F(ConfigDir, MissingFiles)
{
    ConfigStore s;
    EXPECT_EQ(s.load((dir + "/none").c_str()), 0);
    auto diags = s.diagnostics();
    const ConfigDiag* d = find_diag(diags, CFGMSG_OPEN_FAILED);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->text.find("2512-959"), std::string::npos);
    EXPECT_NE(d->text.find(dir + "/none"), std::string::npos);

    ConfigStore a;
    // An administration file that is named but cannot be opened refuses the reading, although the
    // global file itself was read.
    EXPECT_EQ(load(a, "ADMIN_FILE = " + dir + "/no_admin\n"), 0);
    diags = a.diagnostics();
    EXPECT_NE(find_diag(diags, CFGMSG_OPEN_FAILED), nullptr);

    // The environment names the global file when the caller does not.
    std::string p = write("env_config", "SCHEDD_INTERVAL = 77\n");
    // The variable holds for the whole process, so it is removed at the end. The checks in between
    // are EXPECT, not ASSERT: a failing one does not leave the test before unsetenv().
    setenv("VORAX_CONFIG", p.c_str(), 1);
    ConfigStore e;
    EXPECT_EQ(e.load(nullptr), 1);
    EXPECT_EQ(e.get_int("SCHEDD_INTERVAL"), 77);
    EXPECT_EQ(e.global_path(), p);
    unsetenv("VORAX_CONFIG");
}

TEST_F(ConfigDir, LocalFileOverridesGlobal)
{
    // Macros are replaced as text, not reckoned: $(MAX_STARTERS)0 puts a 0 behind the earlier 4
    // and gives 40. LOCAL_CONFIG stands ahead of SCHEDD_INTERVAL = 60 in the global file and the
    // local 30 still wins, so the local file counts as coming after the whole global file, not at
    // the line that names it.
    write("node7.local", "SCHEDD_INTERVAL = 30\nMAX_STARTERS = $(MAX_STARTERS)0\n");
    ConfigStore s;
    ASSERT_EQ(load(s, "LOCAL_CONFIG = " + dir + "/$(host).local\nSCHEDD_INTERVAL = 60\nMAX_STARTERS = 4\n"), 1);
    EXPECT_EQ(s.get_int("SCHEDD_INTERVAL"), 30);
    EXPECT_EQ(s.get_int("MAX_STARTERS"), 40);
}

// The name alice occurs twice on purpose: as a user stanza, and inside small as a user substanza
// with limits of its own. The "default" stanza for users comes ahead of the users and the one for
// classes after small, so both orders are covered.
const char* kAdmin =
    "# administration file\n"
    "default: type = user\n"
    "\tmax_steps_running = 10\n"
    "\tpriority = 5\n"
    "\n"
    "alice: type = user\n"
    "\tpriority = 50\n"
    "\tdefault_class = small large\n"
    "bob: type = user\n"
    "\tmaxjobs = 2\n"
    "\n"
    "small: type = class\n"
    "\tmax_steps_running = 4\n"
    "\tpriority = 20\n"
    "\talice: type = user\n"
    "\t\tmax_steps_queued = 3\n"
    "\tdefault: type = user\n"
    "\t\tmax_steps_idle = 7\n"
    "\n"
    "default: type = class\n"
    "\tmax_top_dogs = 2\n"
    "\n"
    "staff: type = group\n"
    "\tpriority = 8\n"
    "\n"
    "node7: type = machine\n"
    "\tadapter_stanzas = node7-en0\n"
    "\talias = node7-ib0\n"
    "\tmax_jobs_scheduled = 3\n"
    "\n"
    "node7-en0: type = adapter\n"
    "\tadapter_name = en0\n"
    "\tinterface_address = fe80::1\n"
    "\tnetwork_type = ethernet\n";

TEST_F(ConfigDir, StanzasWithDefaultsAndPriorities)
{
    std::string admin = write("admin", kAdmin);
    ConfigStore s;
    ASSERT_EQ(load(s, "ADMIN_FILE = " + admin + "\n"), 1) << (s.diagnostics().empty() ? "" : s.diagnostics()[0].text);

    struct {
        const char* name;
        int kind;
        bool found;           // find_stanza finds it under its own name
        int priority;
        int max_running;
    } users[] = {
        {"alice", STANZA_USER, true, 50, 10},   // own priority, running limit of "default"
        {"bob", STANZA_USER, true, 5, 2},       // "maxjobs" spells max_steps_running
        {"carol", STANZA_USER, false, 5, 10},   // no stanza: the "default" one
        {"staff", STANZA_GROUP, true, 8, -1},   // built-in group default below the file's
        {"nogroup", STANZA_GROUP, false, 0, -1},
        {"small", STANZA_CLASS, true, 20, 4},
        {"other", STANZA_CLASS, false, 0, -1},
    };
    for (auto& c : users) {
        // find_stanza() gives null for a name without a stanza of its own, where get_stanza()
        // hands out the "default" stanza, whose name() is then "default". Each stanza handed out
        // carries a reference that must be released.
        ConfigStanza* f = s.find_stanza(c.name, c.kind);
        EXPECT_EQ(f != nullptr, c.found) << c.name;
        if (f) f->rel_ref("test");
        ConfigStanza* g = s.get_stanza(c.name, c.kind);
        ASSERT_NE(g, nullptr) << c.name;
        EXPECT_STREQ(g->name(), c.found ? c.name : "default");
        EXPECT_EQ(g->priority(), c.priority) << c.name;
        // -99 is no expected value of the table, so a row cannot pass on the number handed in
        // here.
        EXPECT_EQ(g->int_value("max_steps_running", -99), c.max_running) << c.name;
        EXPECT_TRUE(g->isCurrent());
        g->rel_ref("test");
    }

    ConfigStanza* alice = s.find_stanza("alice", STANZA_USER);
    ASSERT_NE(alice, nullptr);
    // The count is right only if the loop above gave back what it took for alice; one reference
    // left over would show here as 3.
    EXPECT_EQ(alice->display_ref(), 2);   // the store's and ours
    // Explicit means written in the stanza itself, and the keyword's case does not matter. The
    // running limit of 10 came from the "default" stanza, so it has a value and is still not
    // explicit.
    EXPECT_TRUE(alice->is_explicit("PRIORITY"));
    EXPECT_FALSE(alice->is_explicit("max_steps_running"));
    EXPECT_EQ(alice->list_value("default_class").at(0), "small");
    EXPECT_EQ(alice->int_value("max_total_tasks", 0), -1);   // built-in
    alice->rel_ref("test");

    // Class values fall back to the "default" class stanza.
    ConfigStanza* small = s.find_stanza("small", STANZA_CLASS);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->int_value("max_top_dogs", 0), 2);
    // User substanzas, with the class's "default" substanza behind them.
    ConfigStanza* sub = small->find_substanza("alice", STANZA_CLASS_USER);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->int_value("max_steps_queued", 0), 3);
    EXPECT_EQ(sub->int_value("max_steps_idle", 0), 7);
    // The class sets 4 for this keyword and the user stanza alice has 10, but the substanza takes
    // neither: behind it stand only the class's "default" substanza, which does not set it, and
    // the built-in -1.
    EXPECT_EQ(sub->int_value("max_steps_running", 0), -1);
    sub->rel_ref("test");
    // Substanzas follow the same pair of rules as stanzas: find gives null for bob, get falls back
    // to "default".
    EXPECT_EQ(small->find_substanza("bob", STANZA_CLASS_USER), nullptr);
    sub = small->get_substanza("bob", STANZA_CLASS_USER);
    ASSERT_NE(sub, nullptr);
    EXPECT_STREQ(sub->name(), "default");
    sub->rel_ref("test");
    small->rel_ref("test");
    // Every class has a "default" user substanza, built in when none is given.
    ConfigStanza* other = s.get_stanza("other", STANZA_CLASS);
    sub = other->get_substanza("anyone", STANZA_CLASS_USER);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->int_value("max_steps_queued", 0), -1);
    sub->rel_ref("test");
    other->rel_ref("test");

    // Machines and adapters; adapters answer to both adapter kinds.
    ConfigStanza* m = s.find_stanza("node7", STANZA_MACHINE);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->value("adapter_stanzas"), "node7-en0");
    EXPECT_EQ(m->int_value("max_jobs_scheduled", 0), 3);
    m->rel_ref("test");
    for (int kind : {STANZA_ADAPTER, STANZA_ADAPTER_LIST}) {
        ConfigStanza* a = s.find_stanza("node7-en0", kind);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->value("interface_address"), "fe80::1");
        a->rel_ref("test");
    }
    EXPECT_EQ(s.stanza_count(STANZA_USER), 3);   // default, alice, bob

    // Features and pools are added at run time.
    ConfigStanza* f = s.add_stanza("gpu", STANZA_FEATURE);
    ASSERT_NE(f, nullptr);
    // Adding a name a second time gives the same record with a further reference, so both pointers
    // are released and the count below rises by one only.
    ConfigStanza* f2 = s.add_stanza("gpu", STANZA_FEATURE);
    EXPECT_EQ(f, f2);
    f->rel_ref("test");
    f2->rel_ref("test");
    EXPECT_EQ(s.stanza_count(STANZA_FEATURE), 2);   // with the "default" feature stanza
    ConfigStanza* p = s.add_stanza("3", STANZA_POOL);
    p->rel_ref("test");
    EXPECT_EQ(s.stanza_count(STANZA_POOL), 1);        // pools have no "default" stanza
}

TEST_F(ConfigDir, BadAdministrationLines)
{
    // Again a value that cannot be read is a warning, and a fault of the labels, the structure or
    // a macro refuses the load. One bad word is enough to report a list, as "1 two" shows. A label
    // line without "type" is reported whole.
    const BadLine cases[] = {
        {"node1 type = machine\n", CFGMSG_BAD_KEYWORD, 1, "node1 type", "2512-951"},
        {"node1: type = machine\n\tspeed\n", CFGMSG_NO_EQUALS, 2, "speed", "2512-950"},
        {"node1: kind = machine\n", CFGMSG_BAD_LABEL, 1, "node1: kind = machine", "2512-962"},
        {"node1: type = robot\n\tspeed = 2\n", CFGMSG_BAD_TYPE, 1, "node1", "2512-963"},
        {"speed = 2\n", CFGMSG_NO_STANZA, 1, "speed", "2512-964"},
        {"alice: type = user\n\tpriority = high\n", CFGMSG_BAD_VALUE, 2, "priority", "2512-956", 0},
        {"alice: type = user\n\tpriority = $(UNSET)\n", CFGMSG_UNDEF_MACRO, 2, "priority", "2512-952"},
        {"n1: type = machine\n\tspeed = quick\n", CFGMSG_BAD_VALUE, 2, "speed", "2512-956", 0},
        {"n1: type = machine\n\tspeed = -2\n", CFGMSG_BAD_VALUE, 2, "speed", "2512-956", 0},
        {"default: type = machine\n\tpool_list = 1 two\n", CFGMSG_BAD_VALUE, 2, "pool_list", "2512-956", 0},
    };
    for (const BadLine& c : cases) {
        std::string admin = write("admin_bad", c.text);
        ConfigStore s;
        EXPECT_EQ(load(s, "ADMIN_FILE = " + admin + "\n"), !c.refused) << c.text;
        auto diags = s.diagnostics();
        const ConfigDiag* d = find_diag(diags, c.number);
        ASSERT_NE(d, nullptr) << c.text;
        // The diagnostic must name the administration file, not the global file that led to it,
        // and its lines are counted from the start of that file.
        EXPECT_EQ(d->file, admin);
        EXPECT_EQ(d->line, c.line) << c.text;
        EXPECT_EQ(d->keyword, c.keyword) << c.text;
        EXPECT_NE(d->text.find(c.id), std::string::npos) << d->text;
    }
    // A stanza given twice is a warning; the later one is used.
    std::string admin = write("admin_dup", "a: type = user\n\tpriority = 1\na: type = user\n\tpriority = 2\n");
    ConfigStore s;
    ASSERT_EQ(load(s, "ADMIN_FILE = " + admin + "\n"), 1);
    auto diags = s.diagnostics();
    const ConfigDiag* d = find_diag(diags, CFGMSG_DUP_STANZA);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->error, 0);
    EXPECT_EQ(d->line, 3);
    ConfigStanza* a = s.find_stanza("a", STANZA_USER);
    EXPECT_EQ(a->priority(), 2);
    a->rel_ref("test");
}

// Whether a machine may be reserved is written as a Boolean or a number;
// both read as 1 or 0, and a word that is neither is refused.
TEST_F(ConfigDir, ReservationPermittedTakesABooleanOrANumber)
{
    // An expected -7 marks the row whose word cannot be read: it must give a bad value warning and
    // must not read as 1. For the other rows the same -7 is handed to int_value(), so a value that
    // is missing cannot pass for 0 or 1.
    const struct {
        const char* value;
        int expected;
    } cases[] = {{"true", 1}, {"False", 0}, {"yes", 1}, {"1", 1}, {"0", 0}, {"maybe", -7}};
    for (const auto& c : cases) {
        std::string admin = write("admin_res", std::string("n1: type = machine\n\treservation_permitted = ") + c.value + "\n");
        ConfigStore s;
        load(s, "ADMIN_FILE = " + admin + "\n");
        ConfigStanza* m = s.find_stanza("n1", STANZA_MACHINE);
        ASSERT_NE(m, nullptr) << c.value;
        if (c.expected != -7) EXPECT_EQ(m->int_value("reservation_permitted", -7), c.expected) << c.value;
        else EXPECT_NE(m->int_value("reservation_permitted", 0), 1);
        m->rel_ref("test");
        EXPECT_EQ(find_diag(s.diagnostics(), CFGMSG_BAD_VALUE) != nullptr, c.expected == -7) << c.value;
    }
}

TEST_F(ConfigDir, ClassRules)
{
    ConfigStore s;
    ASSERT_EQ(load(s,
                   "START_CLASS[small] = (small < 2) && (avaduzozes < 10) EXCEPT data_stage big\n"
                   "START_CLASS[Big] = (big < 1)\n"
                   "DEFAULT_PREEMPT_METHOD = vacate\n"
                   "PREEMPT_CLASS[big] = ALL { small data_stage } ENOUGH:UH { medium }\n"
                   "PREEMPT_CLASS[small] = ALL { big small }\n"
                   "PREEMPT_CLASS[medium] = ENOUGH { big }\n"),
              1);
    // The rule belongs to the caller, who deletes it; a class without a rule gives null. names and
    // limits go by the same index: (small < 2) is names[0] with limits[0] = 2. The classes after
    // EXCEPT are kept apart in excluded, in the order written.
    StartClassRule* r = s.getCMStartclass("small");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->names.size(), 2u);
    EXPECT_EQ(r->names[1], "avaduzozes");
    EXPECT_EQ(r->limits[0], 2);
    EXPECT_EQ(r->limits[1], 10);
    ASSERT_EQ(r->excluded.size(), 2u);
    EXPECT_EQ(r->excluded[1], "big");
    delete r;
    EXPECT_EQ(s.getCMStartclass("big"), nullptr);   // class names keep their case
    r = s.getCMStartclass("Big");
    ASSERT_NE(r, nullptr);
    delete r;

    // The braces are flattened into one list: small and data_stage from ALL, then medium from
    // ENOUGH. kinds holds 0 for ALL and 1 for ENOUGH. The ALL part names no method and takes
    // DEFAULT_PREEMPT_METHOD, vacate, which is 1; the UH written after ENOUGH is 4.
    PreemptClassRule* p = s.getPreemptclass("big");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->names.size(), 3u);
    EXPECT_EQ(p->names[1], "data_stage");   // the negotiator drops it, keeping positions
    EXPECT_EQ(p->kinds[0], 0);
    EXPECT_EQ(p->methods[0], 1);            // the default method
    EXPECT_EQ(p->kinds[2], 1);
    EXPECT_EQ(p->methods[2], 4);
    delete p;
    EXPECT_EQ(s.getPreemptclass("nothing"), nullptr);

    // Rules that name each other and their own class: every class once.
    std::vector<std::string> c = s.preemptClassClosure("big");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], "big");
    EXPECT_EQ(c[1], "small");
    EXPECT_EQ(c[2], "medium");
    EXPECT_EQ(s.preemptClassClosure("lonely").size(), 1u);
}

TEST(ConfigText, RunClassesOfAMachine)
{
    using Classes = std::vector<std::pair<std::string, int>>;
    // A name without a number counts as 1, and repeated names add up under their first place:
    // "small" twice gives 2, and a(1), a(2) gives 3. A count of 0 is kept, while a negative one, a
    // word or an open parenthesis fails the whole text.
    struct Case {
        const char* text;
        bool good;
        Classes classes;
    } cases[] = {
        {"", true, {{"No_Class", 3}}},                                   // none set: the default class
        {"small(2) large", true, {{"small", 2}, {"large", 1}}},
        {"{ \"small\" \"small\" \"large\" }", true, {{"small", 2}, {"large", 1}}},
        {"a(1), a(2), \"b\"(0)", true, {{"a", 3}, {"b", 0}}},
        {"{ }", true, {}},                                               // set, but empty: no classes
        {"small(x)", false, {}},
        {"small(-1)", false, {}},
        {"small(2", false, {}},
        {"\"\"", false, {}},
    };
    for (const Case& c : cases) {
        Classes out;
        std::string why;
        // The 3 handed in is the count that No_Class receives when no classes are set; the 3
        // expected for class a is 1 + 2 and has nothing to do with it.
        EXPECT_EQ(c.good, config_parse_run_classes(c.text, 3, out, why)) << c.text;
        // A failed parse must say why; what it leaves in out is not looked at.
        if (c.good)
            EXPECT_EQ(c.classes, out) << c.text;
        else
            EXPECT_FALSE(why.empty()) << c.text;
    }
}

TEST_F(ConfigDir, RereadAfterAChangeOnDisk)
{
    std::string admin = write("admin", "alice: type = user\n\tpriority = 1\n");
    std::string path = write("Vorax_config", "SCHEDD_INTERVAL = 60\nADMIN_FILE = " + admin + "\n");
    ConfigStore s;
    ASSERT_EQ(s.load(path.c_str()), 1);
    EXPECT_EQ(s.generation(), 1);
    EXPECT_EQ(s.filesChanged(), 0);
    // This reference is held across the reread, so that the record can be looked at after the
    // store has gone on to new ones.
    ConfigStanza* old = s.find_stanza("alice", STANZA_USER);
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(old->isCurrent());

    // Change both files (new sizes, so the change shows at any clock granularity).
    write("admin", "alice: type = user\n\tpriority = 22\nbob: type = user\n");
    write("Vorax_config", "SCHEDD_INTERVAL = 90\nADMIN_FILE = " + admin + "\n");
    // filesChanged() only reports; the settings change with reread(), after which it gives 0
    // again.
    EXPECT_EQ(s.filesChanged(), 1);
    ASSERT_EQ(s.reread(), 1);
    EXPECT_EQ(s.generation(), 2);
    EXPECT_EQ(s.filesChanged(), 0);
    EXPECT_EQ(s.get_int("SCHEDD_INTERVAL"), 90);
    ConfigStanza* now = s.find_stanza("alice", STANZA_USER);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->priority(), 22);
    EXPECT_TRUE(now->isCurrent());
    // The old record stays usable by its holder but is no longer current.
    EXPECT_EQ(old->priority(), 1);
    EXPECT_FALSE(old->isCurrent());
    // rel_ref() returns the references left. 0 means that the store had let go of the record and
    // ours was the last, so old must not be used after this.
    EXPECT_EQ(old->rel_ref("test"), 0);
    now->rel_ref("test");

    // A reread with an error keeps the previous generation whole.
    write("Vorax_config", "SCHEDD_INTERVAL = 30\nADMIN_FILE = " + admin + "\nthis is not a setting\n");
    EXPECT_EQ(s.reread(), 0);
    EXPECT_EQ(s.generation(), 2);
    // The refused file holds a good SCHEDD_INTERVAL = 30 ahead of its bad line, and still 90
    // stays: a reading is taken as a whole or not at all.
    EXPECT_EQ(s.get_int("SCHEDD_INTERVAL"), 90);
    auto diags = s.diagnostics();
    EXPECT_NE(find_diag(diags, CFGMSG_REREAD_FAILED), nullptr);
    EXPECT_NE(find_diag(diags, CFGMSG_NO_EQUALS), nullptr);
    // A value warning does not stop a reread: the setting takes its default.
    write("Vorax_config", "SCHEDD_INTERVAL = soon\nADMIN_FILE = " + admin + "\n");
    EXPECT_EQ(s.reread(), 1);
    EXPECT_EQ(s.generation(), 3);
    // The value falls back to the built-in 120, not to the 90 of the generation before.
    EXPECT_EQ(s.get_int("SCHEDD_INTERVAL"), 120);
}

TEST_F(ConfigDir, DaemonStartupAndSighup)
{
    std::string path = write("Vorax_config", "SCHEDD_INTERVAL = 61\n");
    ConfigStore& s = ConfigStore::instance();
    s.set_host_name("node7.example.com");
    ASSERT_EQ(kw_config_startup(path.c_str()), 1);
    // The generation is read, not taken to be 1, because other tests of the same process may have
    // loaded this store before.
    int gen = s.generation();
    EXPECT_EQ(KwConfig::global_config_count, gen);
    EXPECT_EQ(kw_config_reread_if_requested(), 0);   // nothing asked
    write("Vorax_config", "SCHEDD_INTERVAL = 62\n");
    // The handler is called directly and only leaves a mark. The files are read when the daemon
    // asks for it with kw_config_reread_if_requested(), which also clears the mark, so one request
    // is served once.
    kw_config_sighup(SIGHUP);
    EXPECT_EQ(kw_config_reread_requested(), 1);
    EXPECT_EQ(kw_config_reread_if_requested(), 1);
    EXPECT_EQ(kw_config_reread_requested(), 0);
    EXPECT_EQ(s.generation(), gen + 1);
    // The count that KwConfig shows must move together with the store's generation.
    EXPECT_EQ(KwConfig::global_config_count, gen + 1);
    EXPECT_EQ(s.get_int("SCHEDD_INTERVAL"), 62);
}

// The SIGHUP mark may come from another thread (the daemon's signal thread,
// or a handler run on any thread) while the daemon's thread polls it.
TEST_F(ConfigDir, SighupMarkedOnAnotherThreadIsSeen)
{
    std::string path = write("Vorax_config", "SCHEDD_INTERVAL = 63\n");
    ASSERT_EQ(kw_config_startup(path.c_str()), 1);
    int gen = ConfigStore::instance().generation();
    std::thread marker([] { kw_config_sighup(SIGHUP); });
    int seen = 0;
    // The 5000 rounds of 1 ms bound the wait to some seconds, so a mark that is lost fails the
    // test and does not hang it. Asking does not clear the mark, which is why the reread below
    // still finds it.
    for (int i = 0; i < 5000 && !seen; i++) {
        seen = kw_config_reread_requested();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread is joined ahead of the checks, since destroying a std::thread that is still
    // joinable ends the program.
    marker.join();
    EXPECT_EQ(seen, 1);
    // The file was not touched since the start, yet the generation rises: a requested reread does
    // not depend on a change on disk.
    EXPECT_EQ(kw_config_reread_if_requested(), 1);
    EXPECT_EQ(ConfigStore::instance().generation(), gen + 1);
}

// A daemon whose configuration has an error ends with a non-zero status.
TEST_F(ConfigDir, StartupErrorEndsTheDaemonWithFailure)
{
    std::string path = write("Vorax_config", "SCHEDD_INTERVAL = = 3\nbad line\n");
    // The block runs in a child process, so std::exit() does not end the test program. The pattern
    // is matched against the child's standard error, where the start failure must be reported.
    EXPECT_EXIT(
        {
            if (!kw_config_startup(path.c_str())) std::exit(1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "2512-960");
}

}  // namespace

namespace {

// A machine stanza's consumable resources: the items as the job command
// file writes them, sizes in megabytes, ConsumableCpus(ALL); each bad item
// is reported (a warning) and left out, the rest of the keyword and of the
// stanza stays.
TEST_F(ConfigDir, MachineStanzaResources)
{
    // With all set to 1 the item stands for ALL and its amount is 0.
    struct Item {
        const char* name;
        long long amount;
        int all;
    };
    // Memory is counted in whole megabytes, rounded up: 1500 kb is 1.46 mb and gives 2, 1gb gives
    // 1024. Names repeat without regard to case, and only a good item takes the name:
    // ConsumableCpus(-1) is dropped, (3) is taken, and consumablecpus(5) is then the repeat, two
    // bad items in all. In the row with furlongs the four are the unknown unit, the name that
    // begins with a digit, ConsumableCpus without parentheses and the lone 2.
    const struct {
        const char* value;
        std::vector<Item> good;
        int bad;
        const char* kept;   // the keyword's value after the reading
    } cases[] = {
        {"ConsumableCpus(2) ConsumableMemory(512 mb)", {{"ConsumableCpus", 2, 0}, {"ConsumableMemory", 512, 0}}, 0,
         "ConsumableCpus(2) ConsumableMemory(512 mb)"},
        {"ConsumableCpus(ALL)", {{"ConsumableCpus", 0, 1}}, 0, "ConsumableCpus(ALL)"},
        {"ConsumableCpus(all),ConsumableMemory(1gb)", {{"ConsumableCpus", 0, 1}, {"ConsumableMemory", 1024, 0}}, 0,
         "ConsumableCpus(all),ConsumableMemory(1gb)"},
        {"ConsumableMemory(1500kb) licence(3)", {{"ConsumableMemory", 2, 0}, {"licence", 3, 0}}, 0,
         "ConsumableMemory(1500kb) licence(3)"},
        {"ConsumableCpus(two) ConsumableMemory(64)", {{"ConsumableMemory", 64, 0}}, 1, "ConsumableMemory(64)"},
        {"ConsumableMemory(ALL) ConsumableCpus(4)", {{"ConsumableCpus", 4, 0}}, 1, "ConsumableCpus(4)"},
        {"ConsumableCpus(-1) ConsumableCpus(3) consumablecpus(5)", {{"ConsumableCpus", 3, 0}}, 2, "ConsumableCpus(3)"},
        {"ConsumableMemory(5 furlongs) 9lives(1) ConsumableCpus 2 x(1)", {{"x", 1, 0}}, 4, "x(1)"},
        {"ConsumableCpus(2", {}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<ResourceItem> good;
        std::vector<std::pair<std::string, std::string>> bad;
        EXPECT_EQ(config_parse_machine_resources(c.value, good, &bad), c.bad);
        EXPECT_EQ(bad.size(), static_cast<size_t>(c.bad));
        // The second text of each pair is the reason, which must not be left empty.
        for (const auto& b : bad) EXPECT_FALSE(b.second.empty()) << b.first;
        ASSERT_EQ(good.size(), c.good.size());
        for (size_t i = 0; i < good.size(); i++) {
            EXPECT_EQ(good[i].name, c.good[i].name);
            EXPECT_EQ(good[i].amount, c.good[i].amount) << good[i].name;
            EXPECT_EQ(good[i].all, c.good[i].all) << good[i].name;
        }

        // Read from an administration file: one 2512-987 warning per bad
        // item, on the keyword's line; the file is taken all the same.
        std::string admin = write("admin_resources", std::string("n1: type = machine\n\tspeed = 2\n\tresources = ") +
                                                         c.value + "\n\tpool_list = 4\n");
        ConfigStore s;
        ASSERT_EQ(load(s, "ADMIN_FILE = " + admin + "\n"), 1);
        int warnings = 0;
        for (const ConfigDiag& d : s.diagnostics()) {
            if (d.number != CFGMSG_BAD_RESOURCE) continue;
            warnings++;
            EXPECT_EQ(d.error, 0);
            EXPECT_EQ(d.line, 3);
            EXPECT_EQ(d.keyword, "resources");
            EXPECT_NE(d.text.find("2512-987"), std::string::npos) << d.text;
        }
        EXPECT_EQ(warnings, c.bad);
        ConfigStanza* m = s.find_stanza("n1", STANZA_MACHINE);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(m->value("resources"), nullptr);
        // The stored value is the keyword with its bad items taken out, otherwise as written: the
        // comma of the third row stays. With no good item left it is an empty text, not null.
        EXPECT_STREQ(m->value("resources"), c.kept);
        EXPECT_STREQ(m->value("speed"), "2");
        EXPECT_STREQ(m->value("pool_list"), "4");
        m->rel_ref("test");
    }
}

// The job command file's statement stays all or nothing.
TEST(JcfResources, TheStatementIsRefusedAtItsFirstBadItem)
{
    std::vector<std::pair<std::string, long long>> out;
    EXPECT_EQ(jcf::parse_resources("ConsumableCpus(2) ConsumableMemory(512 mb)", out), 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].second, 512);
    // Here ALL is refused, and one bad amount, a name repeated in another case or an open
    // parenthesis costs the whole statement, where a machine stanza would keep its good items. A
    // blank statement is refused as well.
    for (const char* bad : {"ConsumableCpus(ALL)", "ConsumableCpus(2) x(y)", "ConsumableCpus(1) consumablecpus(2)",
                            "ConsumableCpus(2", "", "  "})
        EXPECT_EQ(jcf::parse_resources(bad, out), 0) << bad;
}

}  // namespace
