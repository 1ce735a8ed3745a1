// kwclass: the cells of the short table as a table of values, the limit
// and amount texts of the listings, and the program against a fake central
// manager that answers the class query's four lists (its figures joined
// with the class stanzas of the command's own administration file).
#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "kwapi/client/limit_format.h"
#include "listing/class_listing.h"
#include "munge_fixture.h"
#include "records/command/query_parms.h"

namespace {

// One formatted row cut into its six cells at the column widths.
std::vector<std::string> cells(const std::string& row)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (int i = 0; i < 6; i++) {
        int w = std::abs(dispRecs[i].width);
        out.push_back(i == 5 ? row.substr(at) : row.substr(at, w));
        at += w + 1;
    }
    return out;
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

TEST(ClassCells, ShortRowCells)
{
    struct Case {
        int wide;
        std::string name;
        long long jobCpu, cpu;
        int freeSlots, maxSlots;
        std::string comment;
        std::string name_, jobCpu_, cpu_, free_, max_, comment_;
    };
    const std::string longComment(300, 'c');
    const Case cases[] = {
        {0, "short", 3600, 90061, 3, 4, "\"quoted\"", "short", "01:00:00", "1+01:01:01", "3", "4", "quoted"},
        // 16 characters: the first 14 and a dash; 15 fit.
        {0, "abcdefghijklmnop", 0, 0, 0, 0, "", "abcdefghijklmn-", "00:00:00", "00:00:00", "0", "0", ""},
        {0, "abcdefghijklmno", 0, 0, 0, 0, "", "abcdefghijklmno", "00:00:00", "00:00:00", "0", "0", ""},
        {1, "abcdefghijklmnop", 0, 0, 0, 0, "", "abcdefghijklmnop", "00:00:00", "00:00:00", "0", "0", ""},
        // The limits: INT_MAX and more are unlimited, negatives undefined.
        {0, "lim", 2147483647LL, -1, 0, 0, "", "lim", "unlimited", "undefined", "0", "0", ""},
        {0, "lim2", LLONG_MAX, 2147483646LL, 0, 0, "", "lim2", "unlimited", "24855+03:14:06", "0", "0", ""},
        // Slots: negative as 0, above 9999 shortened unless -W.
        {0, "slots", 0, 0, -3, 10000, "", "slots", "00:00:00", "00:00:00", "0", "9999+", ""},
        {0, "slots", 0, 0, 9999, 9999, "", "slots", "00:00:00", "00:00:00", "9999", "9999", ""},
        {1, "slots", 0, 0, 10000, 12345, "", "slots", "00:00:00", "00:00:00", "10000", "12345", ""},
        {0, "data_stage", 0, 0, 1, 1, "", "*data_stage", "00:00:00", "00:00:00", "1", "1", ""},
        // A comment beyond 256 characters is cut there with a dash.
        {0, "c", 0, 0, 0, 0, longComment, "c", "00:00:00", "00:00:00", "0", "0", std::string(255, 'c') + "-"},
        {0, "q", 0, 0, 0, 0, "\"open only", "q", "00:00:00", "00:00:00", "0", "0", "open only"},
    };
    for (const Case& c : cases) {
        W_option = c.wide;
        init_default_disp_recs();
        string out;
        if (c.wide)
            FormatClassShortRecord(out, CLASS_MEASURE, c.name.c_str(), c.jobCpu, c.cpu, c.freeSlots, c.maxSlots,
                                   c.comment.c_str());
        FormatClassShortRecord(out, CLASS_FORMAT, c.name.c_str(), c.jobCpu, c.cpu, c.freeSlots, c.maxSlots,
                               c.comment.c_str());
        std::vector<std::string> got = cells(out.chars());
        const std::string want[6] = {c.name_, c.jobCpu_, c.cpu_, c.free_, c.max_, c.comment_};
        for (int i = 0; i < 6; i++) EXPECT_EQ(trim(got[i]), want[i]) << c.name << " cell " << i << ": " << out.chars();
        // Right-aligned figures, left-aligned name.
        EXPECT_EQ(got[0].substr(0, c.name_.size()), c.name_);
        EXPECT_EQ(got[3].back(), c.free_.back());
    }
    W_option = 0;
}

TEST(ClassCells, UserLabelAndQuotes)
{
    EXPECT_EQ(pad_class_user_name("bob", 20), "            User bob");
    EXPECT_EQ(pad_class_user_name("averyveryverylongname", 20), "User averyveryverylo");
    EXPECT_EQ(RemoveQuotes("\"a b\""), "a b");
    EXPECT_EQ(RemoveQuotes("a b\""), "a b\"");
    EXPECT_EQ(RemoveQuotes(""), "");
}

TEST(LimitTexts, FormsOfTheFormatters)
{
    string t;
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {AbbreviatedTimeFormat(t, 0).chars(), "00:00:00"},
        {AbbreviatedTimeFormat(t, 86399).chars(), "23:59:59"},
        {AbbreviatedTimeFormat(t, 86400).chars(), "1+00:00:00"},
        {AbbreviatedTimeFormat(t, -1).chars(), "undefined"},
        {AbbreviatedByteFormat3(t, 512).chars(), "512 mb"},
        {AbbreviatedByteFormat3(t, 2048).chars(), "2 gb"},
        {AbbreviatedByteFormat3(t, 1536).chars(), "1.5 gb"},
        {AbbreviatedByteFormat3(t, 1LL << 30).chars(), "1 pb"},
        {FormatTimeLimits(t, 3600, 1800).chars(), "01:00:00 (3600 seconds), 00:30:00 (1800 seconds)"},
        {FormatTimeLimits(t, LLONG_MAX, -1).chars(), "unlimited, unlimited"},
        {FormatByteLimits(t, 1LL << 30, 1536).chars(), "1 gb, 1.5 kb"},
        {FormatByteLimits(t, 100, LLONG_MAX).chars(), "100 b, unlimited"},
        {FormatByteLimits(t, 1LL << 61, 0).chars(), "2 eb, 0 b"},
        {FormatUnitLimits(t, 64, 32).chars(), "64, 32"},
        {FormatUnitLimits(t, LLONG_MAX, 7).chars(), "unlimited, 7"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The classes the fake central manager answers.
struct ClassRow {
    std::string name;
    int maxSlots, freeSlots, constraints;
};

class ClassProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        cm = std::make_unique<FakeDaemon>([this](int, KwStream& s, int*) {
            Element* e = nullptr;
            int ok = s.route(e);
            s.skiprecord();
            if (Context* c = ok ? dynamic_cast<Context*>(e) : nullptr) c->get_ref(nullptr);
            cm->record(ok ? e : nullptr);
            s.encode();
            s.setRouteFlag(0x38000077);
            Vector<string> names(0, 5);
            Vector<int> maxS(0, 5), freeS(0, 5), cons(0, 5);
            for (const ClassRow& r : rows) {
                names.insert(string(r.name.c_str()));
                maxS.insert(r.maxSlots);
                freeS.insert(r.freeSlots);
                cons.insert(r.constraints);
            }
            names.route(s);
            maxS.route(s);
            freeS.route(s);
            cons.route(s);
            Element* end = Element::allocate_int(endCode);
            s.route(static_cast<Element* const&>(end));
            delete end;
            s.endofrecord(TRUE);
            return ok ? e : nullptr;
        });
        ASSERT_TRUE(cm->start());
        env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
        std::ofstream a(env.dir + "/admin");
        a << "default: type = class\n"
             "    job_cpu_limit = 2:00:00\n"
             "small: type = class\n"
             "    class_comment = \"Short jobs\"\n"
             "    cpu_limit = 30:00,20:00\n"
             "    data_limit = 1gb,512mb\n"
             "    nproc_limit = 64\n"
             "    resources = ConsumableMemory(2048 mb) licence(3)\n"
             "    maxjobs = 0\n"
             "    include_users = alice bob\n"
             "    bob: type = user\n"
             "        maxjobs = 2\n"
             "        maxqueued = 5\n";
        a.close();
        env.set("ADMIN_FILE", env.dir + "/admin");
    }
    CommandEnv env;
    std::unique_ptr<FakeDaemon> cm;
    std::vector<ClassRow> rows;
    int endCode = 0;
};

TEST_F(ClassProgram, ShortListingAndNotes)
{
    rows = {{"small", 4, 0, 5}, {"averyveryverylongname", 12000, 10000, 0}, {"other", 2, 1, 3}};
    CommandResult r = env.run("kwclass", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string want =
        "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
        "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
        "--------------- -------------- -------------- ----- ----- ---------------------\n"
        "small                 02:00:00       00:30:00     0     4 Short jobs           \n"
        "averyveryveryl-       02:00:00      unlimited 9999+ 9999+                      \n"
        "other                 02:00:00      unlimited     1     2                      \n"
        "--------------------------------------------------------------------------------\n"
        "\"Maximum Slots\" value of the class \"other\" is constrained by the MAX_STARTERS limit(s).\n"
        "\"Free Slots\" values of the classes \"small\", \"other\" are constrained by the MAX_STARTERS "
        "limit(s).\n"
        "\"Free Slots\" value of the class \"small\" is constrained by the MAXJOBS limit.\n";
    EXPECT_EQ(r.out, want);
    std::vector<FakeDaemon::Request> seen = cm->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 119);
    QueryParms* q = dynamic_cast<QueryParms*>(seen[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_ALL);

    // Named classes: flag 32 with the names; the notes follow the order
    // named and leave out the classes not named.
    r = env.run("kwclass", {"-c", "other", "small"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"Free Slots\" values of the classes \"other\", \"small\" are"), std::string::npos) << r.out;
    r = env.run("kwclass", {"small"});
    EXPECT_NE(r.out.find("\"Free Slots\" value of the class \"small\" is constrained by the MAX_STARTERS"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Maximum Slots"), std::string::npos) << r.out;
    seen = cm->requests();
    ASSERT_EQ(seen.size(), 3u);
    q = dynamic_cast<QueryParms*>(seen[1].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_CLASS);
    ASSERT_EQ(q->list(QueryParms::CLASSES).size(), 2);
    EXPECT_STREQ(q->list(QueryParms::CLASSES)[0].chars(), "other");

    // No class constrained: no rule and no note; -W shows the whole name.
    rows = {{"averyveryverylongname", 12000, 10000, 0}};
    r = env.run("kwclass", {"-W"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("averyveryverylongname"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("10000 12000"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("-------------------------------------------------------------------------------"
                         "-\n"),
              std::string::npos);
}

TEST_F(ClassProgram, LongListingJoinsTheStanza)
{
    rows = {{"small", 4, 0, 4}};
    CommandResult r = env.run("kwclass", {"-l", "small"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* line : {
             "=============== Class small ===============\n",
             "       Include_Users: alice bob \n",
             "             Maxjobs: 0\n",
             "Resource_requirement: ConsumableMemory(2 gb) licence(3) \n",
             "       Class_comment: Short jobs\n",
             "       Job_cpu_limit: 02:00:00 (7200 seconds), 02:00:00 (7200 seconds)\n",
             "           Cpu_limit: 00:30:00 (1800 seconds), 00:20:00 (1200 seconds)\n",
             "          Data_limit: 1 gb, 512 mb\n",
             "         Nproc_limit: 64, 64\n",
             "          Core_limit: unlimited, unlimited\n",
             "          Free_slots: 0\n",
             "       Maximum_slots: 4\n",
             "            User bob: maxidle(-1) maxqueued(5) maxjobs(2) max_total_tasks(-1)\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // No scale-across scheduling configured: no Allow_Scale_Across line.
    EXPECT_EQ(r.out.find("Allow_Scale_Across"), std::string::npos);
}

TEST_F(ClassProgram, UsageAnswersAndErrors)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;   // the beginning
    };
    std::string usage = "kwclass: Usage: kwclass [-?]";
    const Case cases[] = {
        // Two bare lists are a usage error; bare names after -c are ignored.
        {{"small", "-l", "other"}, 1, usage},
        {{"-Z"}, 1, usage},
        {{"-?"}, 0, usage},
        {{"-X", "east"}, 0, "kwclass: No multicluster environment found.\n"},
    };
    rows = {{"small", 4, 0, 0}};
    for (const Case& c : cases) {
        CommandResult r = env.run("kwclass", c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << label << r.out;
    }
    EXPECT_TRUE(cm->requests().empty());

    CommandResult r = env.run("kwclass", {"-c", "small", "-l", "other"});
    EXPECT_EQ(r.status, 0) << r.out;
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests().back().record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->list(QueryParms::CLASSES).size(), 1);

    // No class at all: nothing printed, status 0; not authorised; no
    // central manager.
    rows.clear();
    r = env.run("kwclass", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    endCode = -17;
    r = env.run("kwclass", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwclass: 2512-716 You are not authorized to issue the kwclass command.\n");
    env.set("NEGOTIATOR_STREAM_PORT", "1");
    r = env.run("kwclass", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwclass: 2512-041 Failed to connect to Vorlane.\n");
}

}  // namespace
