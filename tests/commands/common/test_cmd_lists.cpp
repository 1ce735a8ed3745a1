// The command-line readers: word lists and their growth, job step
// identifiers and the step and job texts made from them, the clamps, and
// the central manager record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "captured_output.h"
#include "common/cmd_lists.h"
#include "kwapi/client/api_process.h"

// The categories of this test program: "id" and "st".
int CheckUserFormat(const char* word, int* codes, int n, int* code)
{
    // The word is compared without its percent sign, so "%id" in the tests below has to arrive
    // here as "id". No category has code 0, which leaves 0 free to mean an unknown word.
    int c = std::string(word) == "id" ? 1 : std::string(word) == "st" ? 2 : 0;
    if (!c) return -1;
    // A category already among the first n codes gives -2 and leaves *code untouched. With n = 0
    // the loop does not run, so a first word cannot be a duplicate.
    for (int i = 0; i < n; i++)
        if (codes[i] == c) return -2;
    *code = c;
    return 0;
}

namespace {

// A null-ended word array over test strings.
struct Words {
    // The pointers are taken from the member text after the move, so they stay good as long as
    // this object does. A copy of a Words would still point into the strings of the original.
    explicit Words(std::vector<std::string> w) : text(std::move(w))
    {
        for (std::string& s : text) ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    // Gives the start of the array afresh, so a test can rewind by assigning it again to the local
    // cursor that a reader moved on.
    char** cursor() { return ptrs.data(); }
    std::vector<std::string> text;
    std::vector<char*> ptrs;
};

// A null list and an empty one both come out as an empty vector. Tests that must tell them apart
// look at the pointer itself.
std::vector<std::string> strings(char** l)
{
    std::vector<std::string> v;
    for (char** p = l; p && *p; p++) v.push_back(*p);
    return v;
}

TEST(CmdLists, StringReadersStopAtDashWords)
{
    Words w({"alice", "bob", "-c", "small"});
    char** cur = w.cursor();
    int n = -1;
    char** l = GetStrings2(&cur, &n);
    EXPECT_EQ(strings(l), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(n, 2);
    // The reader leaves the cursor on the dash word, so option parsing can go on from there.
    EXPECT_STREQ(*cur, "-c");
    free_list(l);

    // No words: null, count 0; a dash word first: an empty list.
    Words none({});
    cur = none.cursor();
    // n still holds 2 from the call before, so the 0 checked next shows that the reader writes the
    // count even when it returns null.
    EXPECT_EQ(GetStrings2(&cur, &n), nullptr);
    EXPECT_EQ(n, 0);
    Words dash({"-x"});
    cur = dash.cursor();
    l = GetStrings(&cur);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l[0], nullptr);
    free_list(l);
}

TEST(CmdLists, ListsGrowPastTheirFirstCapacityAndStayNullEnded)
{
    std::vector<std::string> many;
    // Makes w0 to w128, one word more than 128. With the closing null the list needs 130 places.
    for (int i = 0; i < 129; i++) many.push_back("w" + std::to_string(i));
    Words w(many);
    char** cur = w.cursor();
    int n = 0;
    char** l = GetStrings2(&cur, &n);
    EXPECT_EQ(n, 129);
    EXPECT_EQ(size_of_list(reinterpret_cast<void**>(l)), 129);
    EXPECT_STREQ(l[128], "w128");
    EXPECT_EQ(l[129], nullptr);
    free_list(l);

    // More than 128 whole jobs: the job list grows and stays null-ended.
    std::vector<std::string> jobs;
    // Numbering starts at 1 because job 0 is not a valid identifier. None of these words has a
    // step part, so the 140 identifiers go to the job list and the step count is 0.
    for (int i = 1; i <= 140; i++) jobs.push_back("node1." + std::to_string(i));
    Words j(jobs);
    cur = j.cursor();
    PROC_ID* ids = nullptr;
    ASSERT_EQ(GetProcs(&cur, &ids), 1);
    char** steps = nullptr;
    char** jl = nullptr;
    int sc = -1, jc = -1;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jl, ids, &sc, &jc), 1);
    EXPECT_EQ(jc, 140);
    EXPECT_EQ(sc, 0);
    EXPECT_STREQ(jl[139], "node1.140");
    EXPECT_EQ(jl[140], nullptr);
    free_list(steps);
    free_list(jl);
    std::free(ids);
}

TEST(CmdLists, IdentifiersAndTheirTexts)
{
    struct Case {
        const char* text;
        int job, step;
        const char* host;   // null: this machine
    };
    // The trailing numbers are the job and, if there are two, the step; what stands before them is
    // the host, dots included. So "node1.example.com.7.3" gives job 7, step 3 and host
    // "node1.example.com". A step of -1 means the whole job.
    const Case cases[] = {
        {"node1.42", 42, -1, "node1"},
        {"node1.42.0", 42, 0, "node1"},
        {"node1.example.com.7.3", 7, 3, "node1.example.com"},
        {"42", 42, -1, nullptr},
        {"42.5", 42, 5, nullptr},
    };
    std::string local = ApiProcess::create(1)->officialHostname();
    for (const Case& c : cases) {
        PROC_ID* p = ConvertToProcId(c.text);
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_EQ(p->cluster, c.job) << c.text;
        EXPECT_EQ(p->proc, c.step) << c.text;
        EXPECT_EQ(std::string(p->host), c.host ? c.host : local) << c.text;
    }
    // Refused are a job that is not a number, an empty text, a missing job after the dot, job 0, a
    // blank inside the host and a dash word.
    for (const char* bad : {"node1.x", "", "node1.", "node1.0", "a b.4", "-x"})
        EXPECT_EQ(ConvertToProcId(bad), nullptr) << bad;

    // Several identifiers keep their own hosts.
    Words w({"node1.42", "node1.42.0", "node2.7.3"});
    char** cur = w.cursor();
    PROC_ID* ids = nullptr;
    ASSERT_EQ(GetProcs(&cur, &ids), 1);
    char** steps = nullptr;
    char** jobs = nullptr;
    int sc = 0, jc = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &sc, &jc), 1);
    // The whole job node1.42 and its own step node1.42.0 are both kept, in separate lists; neither
    // swallows the other.
    EXPECT_EQ(strings(jobs), (std::vector<std::string>{"node1.42"}));
    EXPECT_EQ(strings(steps), (std::vector<std::string>{"node1.42.0", "node2.7.3"}));
    EXPECT_EQ(sc, 2);
    EXPECT_EQ(jc, 1);
    free_list(steps);
    free_list(jobs);
    std::free(ids);
}

TEST(CmdLists, ProcReadersOnDashWordsAndBadWords)
{
    // GetProcs reads every word; -x is no identifier. GetProcs2 stops there.
    Words w({"node1.42", "-x"});
    char** cur = w.cursor();
    // Starts as a non-null dummy, so the null expected after the failure must have been stored by
    // GetProcs itself.
    PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
    std::string said = captured_output([&] { EXPECT_EQ(GetProcs(&cur, &ids), 0); });
    EXPECT_EQ(ids, nullptr);
    // The cursor stays on the refused word instead of moving past it.
    EXPECT_STREQ(*cur, "-x");
    EXPECT_NE(said.find("2512-232"), std::string::npos) << said;
    EXPECT_NE(said.find("\"-x\""), std::string::npos) << said;

    cur = w.cursor();
    int n = 0;
    ASSERT_EQ(GetProcs2(&cur, &ids, &n), 1);
    EXPECT_EQ(n, 1);
    // A record with job 0 ends the array, so one identifier takes two places.
    EXPECT_EQ(ids[1].cluster, 0);
    EXPECT_STREQ(*cur, "-x");
    std::free(ids);

    // Identifiers that cannot make a text are dropped without a message.
    std::string longHost(256, 'h');
    // Dropped in turn: a host of 256 characters, a step of -2, a negative job and a null host.
    // Only {9, 1, "n"} makes a text, "n.9.1", and the record with job 0 ends the array. The call
    // still returns 1.
    PROC_ID odd[] = {{5, 0, const_cast<char*>(longHost.c_str())}, {6, -2, const_cast<char*>("n")},
                     {-3, 0, const_cast<char*>("n")}, {8, 1, nullptr}, {9, 1, const_cast<char*>("n")}, {0, 0, nullptr}};
    char** steps = nullptr;
    char** jobs = nullptr;
    ASSERT_EQ(CreateSteplistJoblist(&steps, &jobs, odd), 1);
    EXPECT_EQ(strings(steps), (std::vector<std::string>{"n.9.1"}));
    EXPECT_TRUE(strings(jobs).empty());
    free_list(steps);
    free_list(jobs);
    PROC_ID empty[] = {{0, 0, nullptr}};
    // An array that holds nothing but its end record gives 0 and a null step list, unlike the call
    // above, where some records were there to read.
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, empty), 0);
    EXPECT_EQ(steps, nullptr);
}

TEST(CmdLists, ClusterWords)
{
    Words w({"c1", " c2 ", "c1", "all", "-u"});
    char** cur = w.cursor();
    SimpleVector<string> clusters(0, 5);
    // Blanks around " c2 " are stripped, the second "c1" is dropped, "all" adds no entry and "-u"
    // ends the reading, which leaves c1 and c2.
    GetClusters(&cur, nullptr, clusters);
    ASSERT_EQ(clusters.size(), 2);
    EXPECT_STREQ(clusters[0].chars(), "c1");
    EXPECT_STREQ(clusters[1].chars(), "c2");
    EXPECT_STREQ(*cur, "-u");
    Words any({"c1", "any"});
    // The reserved word "any" ends the process with status 1, so the call runs in a death test's
    // child process and the test program lives on. The empty pattern accepts whatever is printed.
    EXPECT_EXIT(
        {
            char** c = any.cursor();
            GetClusters(&c, nullptr, clusters);
        },
        testing::ExitedWithCode(1), "");
}

TEST(CmdLists, CategoryWords)
{
    struct Case {
        std::vector<std::string> words;
        int result, count;
        const char* said;   // part of the message, or empty
    };
    // The count covers the percent words read, not the codes accepted: a duplicate or unknown
    // second word fails with -1 but still counts 2. A word without a percent sign ends the
    // reading, so "%id extra %st" succeeds with 1. No words at all fail without a message.
    const Case cases[] = {
        {{"%id", "%st"}, 0, 2, ""},
        {{"%id", "%id"}, -1, 2, "2512-293"},
        {{"%id", "%xx"}, -1, 2, "2512-296"},
        {{"%id", "extra", "%st"}, 0, 1, ""},
        {{}, -1, 0, ""},
    };
    for (const Case& c : cases) {
        Words w(c.words);
        char** cur = w.cursor();
        int codes[CMD_MAX_CATEGORIES] = {0};
        int count = -1;
        int r = 0;
        std::string said = captured_output([&] { r = GetUserFormatList(&cur, codes, &count); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(count, c.count);
        if (*c.said) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
    }
    // More words than the code array holds: refused, nothing written past it.
    std::vector<std::string> many(40, "%id");
    Words w(many);
    char** cur = w.cursor();
    // One element more than the reader may fill. The 77 placed in it would change if a code were
    // written past the end.
    int codes[CMD_MAX_CATEGORIES + 1] = {0};
    codes[CMD_MAX_CATEGORIES] = 77;
    int count = 0;
    captured_output([&] { EXPECT_EQ(GetUserFormatList(&cur, codes, &count), -1); });
    EXPECT_EQ(count, 40);
    EXPECT_EQ(codes[CMD_MAX_CATEGORIES], 77);
}

TEST(CmdLists, AddToListKeepsOneOfEachText)
{
    char** l = create_new_list(const_cast<char*>("a"));
    add_string_to_list(&l, const_cast<char*>("b"));
    add_string_to_list(&l, const_cast<char*>("a"));
    // Adding null leaves the list as it is, just as adding a text already present does.
    add_string_to_list(&l, nullptr);
    EXPECT_EQ(strings(l), (std::vector<std::string>{"a", "b"}));
    free_list(l);
    EXPECT_EQ(create_new_list(nullptr), nullptr);
}

TEST(CmdLists, Clamps)
{
    // Both clamps cap at the second argument and differ below zero: -5 becomes 0 with p_imax but
    // -1 with z_imax.
    EXPECT_EQ(p_imax(-5, 10), 0);
    EXPECT_EQ(z_imax(-5, 10), -1);
    EXPECT_EQ(p_imax(15, 10), 10);
    EXPECT_EQ(z_imax(7, 10), 7);
    EXPECT_DOUBLE_EQ(p_dmax(2.5, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(p_dmax(-0.5, 1.0), 0.0);
}

TEST(CmdLists, CentralManagerRecordIsStripped)
{
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/vorax-cmrec-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // No record file gives null, whereas an empty file, the last case below, gives an empty
    // string.
    EXPECT_EQ(ReadCmRec(dir.c_str()), nullptr);
    const std::pair<std::string, std::string> cases[] = {
        {"cm1.example.org\n", "cm1.example.org"}, {"  cm2 \t\r\n", "cm2"}, {"", ""}};
    for (const auto& c : cases) {
        // Mode "w" truncates, so each case replaces the record of the one before. The file is
        // closed before the read so that the buffered text has reached it.
        FILE* f = OpenCmFile(dir.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.first.c_str(), f);
        std::fclose(f);
        char* r = ReadCmRec(dir.c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r), c.second);
        std::free(r);
    }
    EXPECT_EQ(OpenCmFile(nullptr, "r"), nullptr);
    // A directory name of 5000 characters is too long for a path and gives null, as a null
    // directory does.
    EXPECT_EQ(OpenCmFile(std::string(5000, 'd').c_str(), "w"), nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!std::system(cmd.c_str());
}

}  // namespace
