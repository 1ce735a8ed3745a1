// The builder's cluster selection and cluster file lists: the selection's
// composition and labels, the main fields' setters, the list windows'
// rows, and the entries through the writer and the reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "builder_restore.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_submit.h"
#include "builder_window.h"
#include "cluster_dialog.h"
#include "cmd_file_writer.h"
#include "config_facts.h"
#include "console_fixture.h"
#include "console_temp.h"

namespace {

// Runs each test against two configured clusters, east and west. The configuration then points
// into this fixture object, so TearDown has to put the saved pointer and count back before the
// object goes away.
class BuilderCluster : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        builder_new_job();
        found_errors = 0;
        saved_names = config_info.cluster_names;
        saved_count = config_info.cluster_count;
        config_info.cluster_names = names;
        config_info.cluster_count = 2;
    }
    void TearDown() override
    {
        config_info.cluster_names = saved_names;
        config_info.cluster_count = saved_count;
        // The selection is a heap string in a global. Left set, it would add a -X option to the
        // submit lines of later tests.
        std::free(submit_cluster);
        submit_cluster = nullptr;
        ConsoleTest::TearDown();
    }
    static std::vector<std::string> in(const BuilderStep* s)
    {
        std::vector<std::string> v;
        for (int i = 0; i < s->cluster_input_count; i++) v.push_back(s->cluster_input_files[i]);
        return v;
    }
    // Splits the rows into the two parallel arrays that cluster_rows_save takes. Only pointers are
    // copied, so the texts must live until the call returns. An empty list passes a count of 0.
    static bool save(const std::vector<std::pair<const char*, const char*>>& rows, bool output = false)
    {
        std::vector<const char*> l, r;
        for (const auto& p : rows) {
            l.push_back(p.first);
            r.push_back(p.second);
        }
        return cluster_rows_save(output, l.data(), r.data(), static_cast<int>(rows.size()));
    }
    // n filled rows, "<l>i" and "<r>i".
    bool save_numbered(int n, const std::string& l, const std::string& r)
    {
        std::vector<std::string> ls, rs;
        std::vector<std::pair<const char*, const char*>> rows;
        for (int i = 0; i < n; i++) {
            ls.push_back(l + std::to_string(i));
            rs.push_back(r + std::to_string(i));
        }
        // The pointers are taken in a second loop, once all strings are in place. Taken in the
        // first, they could dangle: a growing vector moves its strings, and a short string keeps
        // its characters inside the object.
        for (int i = 0; i < n; i++) rows.push_back({ls[i].c_str(), rs[i].c_str()});
        return save(rows);
    }
    char east[5] = "east", west[5] = "west";
    char* names[2] = {east, west};
    char** saved_names = nullptr;
    int saved_count = 0;
};

std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(BuilderCluster, SelectionLabelsAndClusterList)
{
    struct Case {
        // One flag for each configured cluster, then one for "any". The last flag outranks the
        // others: with all three on, the selection is "any" and no name is listed.
        bool on[3];
        const char* selection;
        const char* button;
        const char* title;
    } cases[] = {
        {{true, true, false}, "east west ", "Submit to\neast west  ", "Submit a job to east west  "},
        {{false, true, false}, "west ", "Submit to\nwest  ", "Submit a job to west  "},
        {{true, true, true}, "any", "Submit to any cluster", "Submit a job to any cluster"},
        {{false, false, false}, "", "Submit", "Submit a job"},
    };
    for (const Case& c : cases) {
        // Each chosen name is followed by a blank, the last one too, so east and west give "east
        // west ". The label adds another blank after it, hence two at its end.
        const std::string sel = compose_cluster_selection(c.on, 3);
        EXPECT_EQ(sel, c.selection);
        EXPECT_EQ(submit_button_label(sel.c_str()), c.button);
        EXPECT_EQ(submit_window_title(sel.c_str()), c.title);
    }
    // The word is recognised in upper case as well.
    EXPECT_EQ(submit_button_label("ANY"), "Submit to any cluster");

    cmdSetCluster("east west ");
    EXPECT_STREQ(First_Proc->cluster_list, "east west ");
    EXPECT_NE(output().find("Setting cluster list to east west "), std::string::npos);
    // The trailing blank of the selection is kept in the written line.
    EXPECT_NE(job_file_text(First_Proc, {true, true}, nullptr).find("# @ cluster_list = east west \n"),
              std::string::npos);
    // An empty selection is stored as null rather than as "", and the writer then leaves the
    // keyword out.
    cmdSetCluster("");
    EXPECT_EQ(First_Proc->cluster_list, nullptr);
    EXPECT_EQ(job_file_text(First_Proc, {true, true}, nullptr).find("cluster_list"), std::string::npos);

    bldSubmitCluster("any");
    EXPECT_STREQ(submit_cluster, "any");
    EXPECT_EQ(submit_command("/tmp/x.cmd", 0), "kwsubmit -X 'any' '/tmp/x.cmd'");
    // Several clusters: the selection as it is composed, one word.
    bldSubmitCluster("east west ");
    EXPECT_EQ(submit_command("/tmp/x.cmd", 0), "kwsubmit -X 'east west ' '/tmp/x.cmd'");
    // With 1 as second argument the cluster option is dropped, although a selection is still
    // stored.
    EXPECT_EQ(submit_command("/tmp/x.cmd", 1), "kwsubmit '/tmp/x.cmd'");
}

TEST_F(BuilderCluster, MainFieldAndListRows)
{
    BuilderStep* s = BuilderProcs;
    cmdSetClusterIn("/l0,/r0");
    EXPECT_EQ(in(s), (std::vector<std::string>{"/l0,/r0"}));
    cmdSetClusterIn("");   // the only entry removed
    EXPECT_EQ(s->cluster_input_count, 0);

    // Row 1 empty and row 2 filled: one entry, the pair of row 2.
    ASSERT_TRUE(save({{"", ""}, {"/l2", "/r2"}}));
    EXPECT_EQ(in(s), (std::vector<std::string>{"/l2,/r2"}));

    // A half-filled row refuses and keeps the entries stored before it.
    EXPECT_FALSE(save({{"/a", "/b"}, {"/c", ""}, {"/d", "/e"}}));
    // Rows are stored as they are checked. Row 1 is complete and kept, row 2 lacks its remote name
    // and stops the save, so row 3 is never reached.
    EXPECT_NE(output().find("2539-128 Full path names for both local and remote files"), std::string::npos);
    EXPECT_EQ(in(s), (std::vector<std::string>{"/a,/b"}));

    // Emptying the main field moves the second entry into it.
    ASSERT_TRUE(save({{"/1", "/x"}, {"/2", "/y"}, {"/3", "/z"}}));
    // A field holding only a blank counts as emptied. The entries /1, /2, /3 become /2, /3, with
    // no gap left at the front.
    cmdSetClusterIn(" ");
    EXPECT_EQ(in(s), (std::vector<std::string>{"/2,/y", "/3,/z"}));

    // A line break is refused like every setter's.
    cmdSetClusterIn("/a\n/b");
    EXPECT_EQ(found_errors, 1);
    // The refused text leaves the list as it was; it does not count as an emptied field.
    EXPECT_EQ(in(s), (std::vector<std::string>{"/2,/y", "/3,/z"}));

    // Twelve rows raise the capacity, every step's array with it.
    insert_proc_after_current();
    // Gives the output list an entry, so that emptying it below has something to remove.
    cmdSetClusterOut("/o,/p");
    ASSERT_TRUE(save_numbered(12, "/l", "/r"));
    EXPECT_EQ(BuilderProcs->cluster_input_count, 12);
    // Strictly greater: twelve entries must leave at least one slot free behind the last.
    EXPECT_GT(cluster_infile_slots, 12);
    EXPECT_EQ(BuilderProcs->cluster_input_files[11], std::string("/l11,/r11"));
    // The rows were saved into the second step. Reading the last slot of the first step is valid
    // only because its array grew along with the shared capacity, and the new slots must be null.
    EXPECT_EQ(First_Proc->cluster_input_files[cluster_infile_slots - 1], nullptr);
    ASSERT_TRUE(save({}, true));   // no rows: the output list emptied
    EXPECT_EQ(BuilderProcs->cluster_output_count, 0);
}

TEST_F(BuilderCluster, EntriesThroughWriterAndReader)
{
    cmdSetExecutable("/bin/true");
    ASSERT_TRUE(save_numbered(13, "/in", "/far"));
    ASSERT_TRUE(save({{"/out", "/back"}}, true));
    insert_proc_after_current();
    cmdSetExecutable("/bin/false");
    cmdSetClusterIn("/second /typed");   // kept as typed

    const std::string dir = console_private_dir();
    ASSERT_FALSE(dir.empty());
    const std::string first = dir + "/cl1.cmd", second = dir + "/cl2.cmd";
    // Saving with 1 as second argument refuses a name that exists, so both files need names not
    // yet taken, and they are unlinked at the end.
    ASSERT_TRUE(cmdSaveJob(first.c_str(), 1));
    const std::string text = read_file(first);
    // The output entries come before the input entries, one line for each.
    EXPECT_NE(text.find("# @ cluster_output_file = /out,/back\n# @ cluster_input_file = /in0,/far0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("# @ cluster_input_file = /in12,/far12\n"), std::string::npos);
    EXPECT_NE(text.find("# @ cluster_input_file = /second /typed\n"), std::string::npos);

    fresh_procs();
    cluster_infile_slots = 10;   // a fresh console's capacity: the reader grows it
    ASSERT_EQ(build_restore(first.c_str(), 0), 1);
    EXPECT_EQ(output().find("not restored"), std::string::npos);
    EXPECT_EQ(First_Proc->cluster_input_count, 13);
    EXPECT_EQ(First_Proc->cluster_input_files[12], std::string("/in12,/far12"));
    EXPECT_EQ(First_Proc->cluster_output_count, 1);
    EXPECT_EQ(in(First_Proc->next), (std::vector<std::string>{"/second /typed"}));
    ASSERT_TRUE(cmdSaveJob(second.c_str(), 1));
    // The second text must equal the first byte for byte, so order, number and spelling of the
    // entries all have to survive the reading.
    EXPECT_EQ(read_file(second), text);
    unlink(first.c_str());
    unlink(second.c_str());
}

}  // namespace
