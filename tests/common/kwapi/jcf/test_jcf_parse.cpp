// Job command files parsed into jobs and steps: good files give the
// expected fields, bad files the exact messages with file and line; the
// console's writer form reads back to the same steps; defaults come from
// the previous step and the configuration; macros; the pair lists.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "kwapi/config/config_store.h"
#include "records/job/credential.h"
#include "kwapi/jcf/jcf_parse.h"
#include "kwapi/jcf/jcf_reader.h"
#include "kwapi/jcf/jcf_writer.h"
#include "jcf_test_util.h"
#include "log_capture.h"
#include "records/machine/cluster_info.h"

using namespace jcftest;

namespace {

// The owner has to be in the user database, since the parser refuses a name it cannot find there.
// The calling user's own entry is therefore used, and "root" stands in when the numeric id has no
// entry.
std::string me()
{
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

// Gives each test its own scratch folder, a set of options and the two results of a parse. The
// fixture owns job and err: parse() drops the previous pair before it makes a new one, and
// TearDown drops the last. Nothing taken from job may be used after the next parse(); the maps of
// all_fields() are copies and stay valid, which lets a test compare a step before and after a
// change.
class JcfParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_dir();
        opt.userName = me();
        opt.submitHost = "submit.example.org";
        opt.submitDir = dir;
        // Octal: the write bit is masked for group and others. The step keeps it as a text in
        // which a masked bit is a capital letter, so 022 is expected as "rwxrWxrWx" and 027 as
        // "rwxrWxRWX".
        opt.umask = 022;
        // The entries and the array are static because opt.environ is a bare pointer that is read
        // long after SetUp has returned. The array ends with a null pointer, and its order is the
        // order in which the environment tests expect the copied entries.
        static char e1[] = "HOME=/home/u";
        static char e2[] = "PATH=/bin:/usr/bin";
        static char e3[] = "LANG=C";
        static char* envp[] = {e1, e2, e3, nullptr};
        opt.environ = envp;
    }
    void TearDown() override
    {
        // A test may end with no job, after a refused file, so the pointer is checked before the
        // reference is given back; delete takes a null err as it is.
        if (job) job->rel_ref(nullptr);
        delete err;
        remove_dir(dir);
    }
    // Writes the text into the scratch folder and parses it with the current options. The name
    // matters beyond the messages: a file without an "executable" statement is its own program, so
    // it turns up in the expected "master.exec". The path is kept for expect(), which must
    // therefore be called after the parse it belongs to.
    int parse(const std::string& text, const char* name = "job.cmd")
    {
        if (job) job->rel_ref(nullptr);
        job = nullptr;
        delete err;
        err = nullptr;
        path = write_file(dir + "/" + name, text);
        return jcf_parse_file(path.c_str(), opt, &job, &err);
    }
    // The parsed job in the writer's form with that script (written gets
    // the text), written as again.cmd and parsed once more; null, with a
    // failure, when the form does not read back.
    Job* readBack(const std::vector<std::string>& script, std::string& written)
    {
        written = jcf_write_job(*job, &script);
        std::string why;
        // The check is an EXPECT because the fatal ASSERT forms of Google Test need a function
        // that returns nothing. The writer refuses to replace again.cmd, so this helper works once
        // per scratch folder.
        EXPECT_EQ(jcf_write_file((dir + "/again.cmd").c_str(), *job, &script, why), 1) << why;
        Job* again = nullptr;
        KwError* e = nullptr;
        const int rc = jcf_parse_file((dir + "/again.cmd").c_str(), opt, &again, &e);
        EXPECT_EQ(rc, 0) << (e ? e->text().chars() : "") << written;
        delete e;
        // The caller owns the returned job and gives it back with rel_ref; the fixture's own job
        // stays as it was.
        return rc == 0 ? again : nullptr;
    }
    // The expected messages with FILE standing for the file's path.
    std::vector<std::string> expect(std::vector<std::string> m)
    {
        // The messages are taken by value and changed in place, so the caller's table keeps its
        // FILE marks for the next use. After a replacement the search starts again at the front,
        // which is why the path put in must not contain the mark itself.
        for (std::string& s : m) {
            size_t p;
            while ((p = s.find("FILE")) != std::string::npos) s.replace(p, 4, path);
        }
        return m;
    }

    std::string dir, path;
    // Options last for the whole test, not for one parse: a test that sets config, umask or
    // clusterOption has to set it back before a parse that must not see it.
    JcfParseOptions opt;
    Job* job = nullptr;
    KwError* err = nullptr;
};

// Each case lists just the fields it is about, and fields() turns the parsed step into the same
// texts. Units follow the keyword: a wall_clock_limit of "2:00,1:00" becomes "120/60" seconds,
// ConsumableMemory(2 gb) becomes 2048 and an image_size of 2mb becomes 2048 as well, while a
// Data_Limit of 2gb is kept in bytes as 2 * 2^30.
TEST_F(JcfParse, GoodFilesGiveTheirSteps)
{
    struct Case {
        const char* text;
        int steps;
        // The outer index is the step number. An empty inner list checks nothing of that step, as
        // for the first of the three queued steps, and steps beyond the end of the list are
        // covered by the step count alone.
        std::vector<std::vector<std::pair<const char*, std::string>>> want;   // per step
    };
    std::string d = dir;
    // Several values come from more than one statement. With node = 2,4 and tasks_per_node = 8 the
    // total is 2 * 8 = 16, so the smaller node count is used. A step without a step_name is named
    // by its number: "0", "1", "2". The var_flags of a plain step are 17, which is 0x10 | 0x1, and
    // coschedule = yes adds 0x20. In "mcm" an option group that no statement names shows 8, so
    // mcm_accumulate alone gives "8,8,6".
    const Case cases[] = {
        // The smallest job: the file itself is the program; the defaults.
        {"#!/bin/ksh\n# @ queue\necho hi\n",
         1,
         {{{"name", "0"}, {"mode", "0"}, {"class", "No_Class"}, {"group", "No_Group"}, {"input", "/dev/null"},
           {"output", "/dev/null"}, {"error", "/dev/null"}, {"initialdir", d}, {"notification", "4"},
           {"checkpoint", "2"}, {"user_priority", "50"}, {"smt", "2"}, {"var_flags", "17"}, {"hold", "0"},
           {"master.exec", d + "/job.cmd"}, {"tasks.num", "1"}, {"node", "1,1"}, {"umask", "rwxrWxrWx"},
           {"environment", "(none)"}, {"cpu_limit", "-1/-1"}}}},
        // Letter case of keywords, blanks around values, the older form.
        {"#@EXECUTABLE=/bin/date\n#  @  Arguments =  -u  +%s  \n# @ Cpu_Limit = 1:00:00,30:00\n"
         "# @ coschedule = yes \n# @ notification = NEVER\n# @ checkpoint = user_initiated\n# @ queue\n",
         1,
         {{{"master.exec", "/bin/date"}, {"master.args", "-u  +%s"}, {"cpu_limit", "3600/1800"},
           {"var_flags", std::to_string(0x10 | 0x20 | 0x1)}, {"notification", "3"}, {"checkpoint", "3"}}}},
        // Two steps: the second inherits all but step_name and dependency.
        {"# @ job_name = pair\n# @ step_name = first\n# @ executable = /bin/a\n# @ output = out.$(step_name)\n"
         "# @ class = small\n# @ wall_clock_limit = 2:00,1:00\n# @ queue\n"
         "# @ step_name = second\n# @ dependency = (first == 0) && (first != CC_NOTRUN)\n# @ queue\n",
         2,
         {{{"name", "first"}, {"class", "small"}, {"output", "out.first"}, {"wall_clock_limit", "120/60"},
           {"dependency", ""}},
          {{"name", "second"}, {"class", "small"}, {"output", "out.second"}, {"master.exec", "/bin/a"},
           {"dependency", "(first == 0) && (first != CC_NOTRUN)"}, {"number", "1"}}}},
        // A parallel step with nodes, tasks, network, resources, limits.
        {"# @ job_type = parallel\n# @ node = 2,4\n# @ tasks_per_node = 8\n"
         "# @ network.MPI = sn_all,not_shared,US,high,instances=2\n"
         "# @ resources = ConsumableCpus(2) ConsumableMemory(512 mb)\n# @ Data_Limit = 2gb,1gb\n"
         "# @ Nofile_Limit = 1024\n# @ node_usage = not_shared\n# @ queue\n",
         1,
         {{{"mode", "1"}, {"node", "2,4"}, {"tasks.num", "8"}, {"total_tasks", "16"},
           {"networks", "sn_all,MPI,US,NOT_SHARED,HIGH,instances=2;"},
           {"tasks.resources", "ConsumableCpus(2)ConsumableMemory(512)"},
           {"data_limit", std::to_string(2LL << 30) + "/" + std::to_string(1LL << 30)},
           {"nofile_limit", "1024/1024"}, {"node_usage", "3"}}}},
        // The node's own requirements beside the tasks'; a later step
        // inherits both.
        {"# @ job_type = parallel\n# @ node = 2\n# @ resources = ConsumableCpus(1)\n"
         "# @ node_resources = ConsumableMemory(2 gb) Licenses(3)\n# @ queue\n# @ queue\n",
         2,
         {{{"tasks.resources", "ConsumableCpus(1)"}, {"master.resources", ""},
           {"node.resources", "ConsumableMemory(2048)Licenses(3)"}},
          {{"node.resources", "ConsumableMemory(2048)Licenses(3)"}}}},
        {"# @ executable = /bin/x\n# @ queue\n", 1, {{{"node.resources", ""}}}},
        // Blocking with total tasks (one node instance per task, of one
        // task each, so the tasks can be spread); MPICH; task geometry.
        {"# @ job_type = MPICH\n# @ total_tasks = 6\n# @ blocking = 4\n# @ queue\n"
         "# @ job_type = parallel\n# @ task_geometry = {(0,2) (1,3)}\n# @ queue\n",
         2,
         {{{"mode", "1"}, {"blocking", "2/4"}, {"total_tasks", "6"}, {"var_flags", std::to_string(0x10 | 0x40 | 0x1)},
           {"node", "6,6"}, {"tasks.num", "1"}, {"master.num", "1"}},
          {{"task_geometry", "{(0,2) (1,3)}"}, {"var_flags", "17"}}}},
        {"# @ job_type = parallel\n# @ blocking = unlimited\n# @ total_tasks = 5\n# @ queue\n",
         1,
         {{{"blocking", "1/0"}, {"total_tasks", "5"}, {"node", "5,5"}, {"tasks.num", "1"}, {"node_count", "1"}}}},
        // Hexaspan steps.
        {"# @ job_type = hexaspanone\n# @ qx_shape = 2x2x4\n# @ qx_connection = prefer_torus\n"
         "# @ qx_rotate = false\n# @ qx_partition_type = HTC_VN\n# @ qx_user_list = ann bob\n"
         "# @ qx_requirements = (Memory >= 2048)\n# @ qx_node_mode = VN\n# @ queue\n",
         1,
         {{{"mode", "4"}, {"qx_shape", "2x2x4"}, {"qx_connection", "3"}, {"var_flags", "1"},
           {"qx_partition_type", "3"}, {"qx_users", "ann;bob;"}, {"qx_requirements", "(Memory >= 2048)"}}}},
        // Holds, environment, expressions kept as written, checkpoint keywords.
        {"# @ hold = usersys\n# @ environment = COPY_ALL; !LANG; $HOME; X=1; Y = two\n"
         "# @ requirements = (Arch == \"x86_64\") && (Memory > 1024)\n# @ preferences = Memory\n"
         "# @ checkpoint = interval\n# @ ckpt_dir = /ck/$(user)\n# @ ckpt_execute_dir = /exe\n"
         "# @ restart = yes\n# @ restart_on_same_nodes = yes\n# @ bulkxfer = yes\n# @ large_page = M\n"
         "# @ smt = no\n# @ user_priority = 0\n# @ image_size = 2mb\n# @ preemptable = no\n# @ queue\n",
         1,
         {{{"hold", "3"}, {"flags", std::to_string(0x8 | 0x10 | 0x1000)},
           {"environment", "HOME=/home/u;PATH=/bin:/usr/bin;X=1;Y=two;"},
           {"requirements", "(Arch == \"x86_64\") && (Memory > 1024)"}, {"preferences", "Memory"},
           {"checkpoint", "5"}, {"ckpt_dir", "/ck/" + me()}, {"ckpt_execute_dir", "/exe"}, {"ckpt_exec_src", "2"},
           {"var_flags", std::to_string(0x10 | 0x1 | 0x4)}, {"large_page", "2"}, {"smt", "0"},
           {"user_priority", "0"}, {"prio", "0"}, {"image_size", "2048"}, {"preemptable", "0"}}}},
        // Resource sets: the kind words, a user-defined set's name, the MCM
        // options of each group; a later step inherits them.
        {"# @ rset = RSET_MCM_AFFINITY\n# @ mcm_affinity_options = mcm_mem_pref, mcm_sni_req mcm_distribute\n"
         "# @ queue\n# @ rset = my_set\n# @ queue\n# @ rset = rset_consumable_cpus\n"
         "# @ mcm_affinity_options = mcm_accumulate\n# @ queue\n# @ queue\n",
         4,
         {{{"rset", "0:"}, {"mcm", "1,3,7"}},
          {{"rset", "2:my_set"}, {"mcm", "1,3,7"}},
          {{"rset", "1:"}, {"mcm", "8,8,6"}},
          {{"rset", "1:"}, {"mcm", "8,8,6"}}}},
        {"# @ executable = /bin/x\n# @ queue\n", 1, {{{"rset", "3:"}, {"mcm", "8,8,8"}}}},
        // Three queues and nothing after the third: three steps.
        {"# @ executable = /bin/x\n# @ queue\n# @ queue\n# @ queue\n", 3, {{}, {{"name", "1"}}, {{"name", "2"}}}},
    };
    for (const Case& c : cases) {
        // This has to be fatal: a refused file leaves job null, and the next lines go through it.
        ASSERT_EQ(parse(c.text), 0) << c.text << "\n" << (err ? err->text().chars() : "");
        ASSERT_EQ(job->stepCount(), c.steps) << c.text;
        // The vector is not const because steps[i][key] is the inserting operator. A misspelled
        // key would read as an empty text and so fail against any expected value that is not empty
        // itself.
        auto steps = all_fields(*job);
        for (size_t i = 0; i < c.want.size(); i++)
            for (const auto& w : c.want[i]) EXPECT_EQ(steps[i][w.first], w.second) << c.text << " step " << i << " " << w.first;
    }
    // The job keywords.
    ASSERT_EQ(parse(cases[2].text), 0);
    EXPECT_STREQ(job->jobName.chars(), "pair");
    EXPECT_STREQ(job->submitHostName.chars(), "submit.example.org");
    EXPECT_STREQ(job->credential()->uname.chars(), me().c_str());
    // Both steps of the pair run /bin/a, the second by inheritance, and the program is stored once
    // for the two.
    EXPECT_EQ(job->executables.size(), 1);
    EXPECT_EQ(job->clusterInfo(), nullptr) << "no multicluster record without cluster_list";
    // cluster_list fills the job's multicluster record: the requested
    // clusters as written, a metric request for several names or "any".
    struct ClusterCase {
        const char* value;
        std::vector<std::string> names;
        // 1 when a choice between clusters has to be made, 0 when one cluster is named outright.
        int metric;
    };
    const ClusterCase clusterCases[] = {
        {"east", {"east"}, 0},
        {"east, west  north", {"east", "west", "north"}, 1},
        {"any", {"any"}, 1},
    };
    for (const ClusterCase& c : clusterCases) {
        std::string text = std::string("# @ cluster_list = ") + c.value + "\n# @ executable = /bin/x\n# @ queue\n";
        ASSERT_EQ(parse(text), 0) << text;
        ClusterInfo* ci = job->clusterInfo();
        // The record exists because the statement was given; a plain job has none, so the pointer
        // is checked before it is used.
        ASSERT_NE(ci, nullptr) << text;
        ASSERT_EQ(ci->requested_clusters.size(), static_cast<int>(c.names.size())) << text;
        for (size_t i = 0; i < c.names.size(); i++)
            EXPECT_STREQ(ci->requested_clusters[static_cast<int>(i)].chars(), c.names[i].c_str()) << text;
        EXPECT_EQ(ci->metric_request, c.metric) << text;
    }
    // Cluster files belong to the job: each pair once, in the order given,
    // whichever step names it; an inherited list is not added again.
    ASSERT_EQ(parse("# @ cluster_input_file = /in/a, /r/a\n# @ cluster_input_file = in.b ,r.b\n"
                    "# @ cluster_output_file = out.c, /r/c\n# @ queue\n# @ queue\n"
                    "# @ cluster_input_file = /in/a, /r/a\n# @ cluster_input_file = /in/d, /r/d\n# @ queue\n"),
              0);
    // Joins a list into one text with a ";" after each entry, so that a single comparison covers
    // its length, its order and its entries.
    auto names = [](const SimpleVector<string>& v) {
        std::string all;
        for (int i = 0; i < v.size(); i++) all += std::string(v[i].chars()) + ";";
        return all;
    };
    // The local and the remote list run in parallel: entry i of one belongs to entry i of the
    // other. The first step gives a and b, the second inherits them and adds nothing, the third
    // names a again and d as new, which leaves three pairs. The blanks on either side of the comma
    // are dropped, so "in.b ,r.b" is stored as "in.b" and "r.b".
    EXPECT_EQ(names(job->clusterInputLocal), "/in/a;in.b;/in/d;");
    EXPECT_EQ(names(job->clusterInputRemote), "/r/a;r.b;/r/d;");
    EXPECT_EQ(names(job->clusterOutputLocal), "out.c;");
    EXPECT_EQ(names(job->clusterOutputRemote), "/r/c;");
}

// One wrong statement does not end the parse: the messages pile up in the order of the lines, and
// the file fails as a whole with -1 and no job. The path in the messages is written as FILE in the
// table and filled in by expect() once the file exists.
TEST_F(JcfParse, BadFilesGiveTheExactMessages)
{
    struct Case {
        const char* text;
        // A text that ends in a newline must match the whole message. One without it is compared
        // as a beginning, as for the requirements expression, where a detail about the error in
        // the expression follows.
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"# @ executable /bin/x\n# @ queue\n",
         {"kwsubmit: 2512-440 FILE, line 1: \"executable /bin/x\" is not a statement of the form \"# @ keyword = value\".\n"}},
        {"# @ executible = /bin/x\n# @ queue\n",
         {"kwsubmit: 2512-441 FILE, line 1: \"executible\" is not a job command file keyword.\n"}},
        {"#!/bin/ksh\n# @ Arch = x86_64\n# @ queue\n",
         {"kwsubmit: 2512-442 FILE, line 2: the keyword \"Arch\" is not supported.\n"}},
        {"# @ notification = sometimes\n# @ hold = maybe\n# @ queue\n",
         {"kwsubmit: 2512-443 FILE, line 1: \"sometimes\" is not a valid value for the keyword \"notification\".\n",
          "kwsubmit: 2512-443 FILE, line 2: \"maybe\" is not a valid value for the keyword \"hold\".\n"}},
        {"# @ class =\n# @ queue\n", {"kwsubmit: 2512-444 FILE, line 1: the keyword \"class\" needs a value.\n"}},
        {"# @ requirements = (Memory > 5\n# @ queue\n",
         {"kwsubmit: 2512-445 FILE, line 1: the requirements expression \"(Memory > 5\" is not valid: "}},
        {"# @ output = /tmp/$(nosuch).out\n# @ queue\n",
         {"kwsubmit: 2512-446 FILE, line 1: the macro \"$(nosuch)\" in the value of \"output\" is not defined.\n"}},
        {"# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n",
         {"kwsubmit: 2512-447 FILE, line 3: the step name \"a\" is already used by an earlier step of this job.\n"}},
        {"# @ step_name = a\n# @ dependency = (b == 0)\n# @ queue\n",
         {"kwsubmit: 2512-448 FILE, line 2: the dependency names \"b\", which is not an earlier step of this job.\n"}},
        {"# @ executable = /bin/x\necho\n", {"kwsubmit: 2512-449 FILE: the job command file holds no \"# @ queue\" statement.\n"}},
        {"# @ wall_clock_limit = 1:00,2:00\n# @ queue\n",
         {"kwsubmit: 2512-450 FILE, line 1: the soft limit of \"wall_clock_limit\" is larger than its hard limit.\n"}},
        {"# @ tasks_per_node = 4\n# @ queue\n",
         {"kwsubmit: 2512-452 FILE, line 1: the keyword \"tasks_per_node\" cannot be used in a step of job type serial.\n"}},
        {"# @ job_type = parallel\n# @ tasks_per_node = 4\n# @ total_tasks = 8\n# @ queue\n",
         {"kwsubmit: 2512-453 FILE, line 3: the keywords \"tasks_per_node\" and \"total_tasks\" cannot be used in the same step.\n"}},
        {"# @ queue\n# @ class = late\n",
         {"kwsubmit: 2512-457 FILE, line 2: the keyword \"class\" is given for a step after the last \"# @ queue\" statement.\n"}},
        {"# @ arguments = a \\\n", {"kwsubmit: 2512-456 FILE, line 1: the value of \"arguments\" continues past the end of the file.\n",
                                    "kwsubmit: 2512-449 FILE: the job command file holds no \"# @ queue\" statement.\n"}},
        {"# @ job_type = pvm3\n# @ queue\n", {"kwsubmit: 2512-618 Version 1.0.0 of Vorlane does not support PVM3.\n"}},
        {"# @ queue = now\n", {"kwsubmit: 2512-443 FILE, line 1: \"now\" is not a valid value for the keyword \"queue\".\n",
                               "kwsubmit: 2512-449 FILE: the job command file holds no \"# @ queue\" statement.\n"}},
        {"# @ node = 4,2\n# @ job_type = parallel\n# @ task_geometry = {(0,1) (1,2)}\n# @ blocking = none\n"
         "# @ qx_shape = 1x2\n# @ startdate = 13/01/2026 10:00\n# @ user_priority = -1\n# @ queue\n",
         {"kwsubmit: 2512-443 FILE, line 1: \"4,2\" is not a valid value for the keyword \"node\".\n",
          "kwsubmit: 2512-443 FILE, line 3: \"{(0,1) (1,2)}\" is not a valid value for the keyword \"task_geometry\".\n",
          "kwsubmit: 2512-443 FILE, line 4: \"none\" is not a valid value for the keyword \"blocking\".\n",
          "kwsubmit: 2512-443 FILE, line 5: \"1x2\" is not a valid value for the keyword \"qx_shape\".\n",
          "kwsubmit: 2512-443 FILE, line 6: \"13/01/2026 10:00\" is not a valid value for the keyword \"startdate\".\n",
          "kwsubmit: 2512-443 FILE, line 7: \"-1\" is not a valid value for the keyword \"user_priority\".\n"}},
        {"# @ network.MPI = sn_all,,TCP\n# @ resources = Cpus(x)\n# @ environment = 1BAD=2\n# @ Cpu_Limit = 10parsecs\n"
         "# @ mcm_affinity_options = mcm_mem_req mcm_mem_pref\n# @ queue\n",
         {"kwsubmit: 2512-443 FILE, line 1: \"sn_all,,TCP\" is not a valid value for the keyword \"network.MPI\".\n",
          "kwsubmit: 2512-443 FILE, line 2: \"Cpus(x)\" is not a valid value for the keyword \"resources\".\n",
          "kwsubmit: 2512-443 FILE, line 3: \"1BAD=2\" is not a valid value for the keyword \"environment\".\n",
          "kwsubmit: 2512-443 FILE, line 4: \"10parsecs\" is not a valid value for the keyword \"Cpu_Limit\".\n",
          "kwsubmit: 2512-443 FILE, line 5: \"mcm_mem_req mcm_mem_pref\" is not a valid value for the keyword \"mcm_affinity_options\".\n"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text), -1) << c.text;
        EXPECT_EQ(job, nullptr);
        std::vector<std::string> got = texts(err);
        std::vector<std::string> want = expect(c.messages);
        // Fatal because the loop below uses the index of the expected list for both lists.
        ASSERT_EQ(got.size(), want.size()) << c.text << "\n" << (got.empty() ? "" : got[0]);
        for (size_t i = 0; i < want.size(); i++) {
            if (want[i].back() == '\n') EXPECT_EQ(got[i], want[i]) << c.text;
            else EXPECT_EQ(got[i].compare(0, want[i].size(), want[i]), 0) << got[i];
        }
        // Severity 1 marks an error, which fails the parse; an information message has 0 and lets
        // it succeed.
        for (int s : severities(err)) EXPECT_EQ(s, 1);
    }
    // The catalogue positions of the parser's messages.
    parse("# @ executible = /bin/x\n# @ queue\n");
    ASSERT_NE(err, nullptr);
    // The pair of set and number is the message's place in the catalogue and differs from the
    // number printed in its text: set 9, number 2 is the message shown as 2512-441.
    EXPECT_EQ(err->set, 9);
    EXPECT_EQ(err->number, 2);
    // The value is in capitals here and in small letters in the table above; both are refused, so
    // the letter case of a job type does not matter.
    parse("# @ job_type = PVM3\n# @ queue\n");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->set, 26);
    EXPECT_EQ(err->number, 148);
}

// Each step's tasks name the job's executable that they run, by its place
// in the job's list of executables, which holds each program once, in the
// order the steps first name it.
TEST_F(JcfParse, EachStepsTasksNameTheirOwnExecutable)
{
    struct Case {
        const char* what;
        std::vector<std::string> programs;   // each step's executable
        std::vector<std::string> list;       // the job's executables
        std::vector<int> index;              // each step's index in it
    };
    // The last case tells a search of the whole list from a comparison with the previous step:
    // after b and a, the third step names b again, gets index 0 and adds no third entry.
    const Case cases[] = {
        {"one program", {"/bin/a", "/bin/a", "/bin/a"}, {"/bin/a"}, {0, 0, 0}},
        {"three distinct", {"/bin/a", "/bin/b", "/bin/c"}, {"/bin/a", "/bin/b", "/bin/c"}, {0, 1, 2}},
        {"two shared", {"/bin/a", "/bin/a", "/bin/b"}, {"/bin/a", "/bin/b"}, {0, 0, 1}},
        {"shared again after another", {"/bin/b", "/bin/a", "/bin/b"}, {"/bin/b", "/bin/a"}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        // Each program gets its own executable statement and its own queue, so the number of steps
        // equals the number of names even when a name repeats.
        for (const std::string& p : c.programs) text += "# @ executable = " + p + "\n# @ queue\n";
        ASSERT_EQ(parse(text), 0) << (err ? err->text().chars() : "");
        std::vector<std::string> list;
        for (int i = 0; i < job->executables.size(); i++) list.push_back(job->executables[i].chars());
        EXPECT_EQ(list, c.list);
        auto steps = all_fields(*job);
        ASSERT_EQ(steps.size(), c.programs.size());
        for (size_t i = 0; i < steps.size(); i++) {
            EXPECT_EQ(steps[i]["master.exec"], c.programs[i]) << "step " << i;
            // The master task and the ordinary tasks carry the same index, so both have to be set
            // when a step changes its program.
            EXPECT_EQ(steps[i]["master.index"], std::to_string(c.index[i])) << "step " << i;
            EXPECT_EQ(steps[i]["tasks.index"], std::to_string(c.index[i])) << "step " << i;
        }
    }
}

TEST_F(JcfParse, InformationDoesNotFailTheParse)
{
    // The second step has two statements that are read and left without effect, the repeated
    // job_name and a date without a time. The return value is still 0, so success cannot be told
    // from err being null.
    ASSERT_EQ(parse("# @ job_name = a\n# @ queue\n# @ job_name = b\n# @ startdate = 12/31/2026\n# @ queue\n"), 0);
    EXPECT_STREQ(job->jobName.chars(), "a");
    // The list holds exactly one message, so the incomplete date passes without a word of its own.
    ASSERT_EQ(texts(err), expect({"kwsubmit: 2512-451 FILE, line 3: \"job_name\" is a job keyword; it is ignored in a later step.\n"}));
    EXPECT_EQ(err->severity, 0);
    EXPECT_EQ(all_fields(*job)[1]["startdate"], "0") << "a date without a time is ignored";
}

TEST_F(JcfParse, UnreadableFilesAndLinks)
{
    // Called directly and not through parse(), which would create the file first.
    EXPECT_EQ(jcf_parse_file((dir + "/none").c_str(), opt, &job, &err), -1);
    ASSERT_EQ(texts(err).size(), 1u);
    EXPECT_EQ(texts(err)[0], "kwsubmit: 2512-454 Cannot open the job command file " + dir +
                                 "/none, errno = 2 [No such file or directory].\n");
    // The first message has to go before the next call, because the check below looks for the same
    // number and could otherwise find it in the old text.
    delete err;
    err = nullptr;
    // A link in place of the file is not followed.
    write_file(dir + "/real.cmd", "# @ queue\n");
    // The target is a valid command file, so the link itself is the one thing left that can make
    // the parse fail.
    ASSERT_EQ(symlink((dir + "/real.cmd").c_str(), (dir + "/link.cmd").c_str()), 0);
    EXPECT_EQ(jcf_parse_file((dir + "/link.cmd").c_str(), opt, &job, &err), -1);
    ASSERT_NE(err, nullptr);
    // Just the message number is looked for, as the system's error text for a refused link is not
    // part of what this test settles.
    EXPECT_NE(std::string(err->text().chars()).find("2512-454"), std::string::npos);
}

TEST_F(JcfParse, ExpressionTextsAreNeverPastedIntoStatements)
{
    // A requirement that tries to close the expression and start a
    // statement of its own is refused as an expression, not run.
    EXPECT_EQ(parse("# @ requirements = (Memory > 5) START = TRUE\n# @ queue\n"), -1);
    // The remaining "START = TRUE" adds no message of its own: the whole text after the first "="
    // is one value and is judged as one expression.
    ASSERT_EQ(texts(err).size(), 1u);
    EXPECT_NE(texts(err)[0].find("2512-445 " + path + ", line 1: the requirements expression"), std::string::npos);
    // Macros are not expanded inside expressions: the text stays as written.
    EXPECT_EQ(parse("# @ requirements = (Machine == \"$(host)\")\n# @ queue\n"), 0);
    // The same macro is replaced in an ordinary value such as initialdir, where the test below
    // expects "sub/submit".
    EXPECT_EQ(all_fields(*job)[0]["requirements"], "(Machine == \"$(host)\")");
}

TEST_F(JcfParse, JobNumberMacrosAreFilledWhenTheNumberIsKnown)
{
    // Macros are filled in at two times. $(home), $(host) and $(user) are known during the parse
    // and replaced there; $(jobid), $(stepid), $(cluster) and $(process) need the job number and
    // stay in the text until jcf_set_job_number fills them in.
    ASSERT_EQ(parse("# @ output = $(home)/o.$(jobid).$(stepid)\n# @ error = e.$(cluster).$(process).$$x\n"
                    "# @ initialdir = sub/$(host)\n# @ executable = /bin/$(user)\n# @ queue\n# @ queue\n"),
              0);
    auto before = all_fields(*job);
    EXPECT_EQ(before[0]["output"], std::string(getpwuid(getuid())->pw_dir) + "/o.$(jobid).$(stepid)");
    // Two rules at once: $(host) is the submitting host up to its first dot, so
    // "submit.example.org" gives "submit", and a relative folder is put under the submit
    // directory.
    EXPECT_EQ(before[0]["initialdir"], dir + "/sub/submit");
    EXPECT_EQ(jcf_set_job_number(*job, 42, "schedd1", &err), 0);
    // Collected anew because the earlier maps are copies and still hold the texts from before the
    // number was set.
    auto after = all_fields(*job);
    EXPECT_EQ(after[0]["output"], std::string(getpwuid(getuid())->pw_dir) + "/o.42.0");
    EXPECT_EQ(after[1]["output"], std::string(getpwuid(getuid())->pw_dir) + "/o.42.1");
    // $(cluster) and $(process) give the same two numbers as $(jobid) and $(stepid), here 42 and 1
    // for the second step. A doubled dollar sign stands for a single one, so "$$x" ends as "$x"
    // and is not taken for the start of a macro.
    EXPECT_EQ(after[1]["error"], "e.42.1.$x");
    EXPECT_EQ(after[0]["master.exec"], "/bin/" + me());
    EXPECT_STREQ(job->identifier.chars(), "schedd1.42");
    // The file has no job_name, so the name falls back to the identifier, which exists once the
    // number is known.
    EXPECT_STREQ(job->jobName.chars(), "schedd1.42");
    UiLink<JobStep>* c = nullptr;
    // A step's identifier is that of its job, a dot and the step number counted from 0.
    EXPECT_STREQ(job->getFirstJobStep(c)->id().chars(), "schedd1.42.0");
    // A re-parse that knows the number fills them at once.
    opt.jobNumber = 7;
    opt.scheddHost = "s2";
    ASSERT_EQ(parse("# @ output = o.$(jobid).$(stepid).$$\n# @ queue\n"), 0);
    // "$$" gives one dollar sign at the very end of a value too, where no character follows it.
    EXPECT_EQ(all_fields(*job)[0]["output"], "o.7.0.$");
    EXPECT_STREQ(job->identifier.chars(), "s2.7");
    // Without a given umask the step gets the process's own, unchanged.
    opt.umask = -1;
    // umask sets the new mask and returns the one before it, which is kept so that the process can
    // be put back as it was.
    mode_t old = umask(027);
    ASSERT_EQ(parse("# @ queue\n"), 0);
    // 027 masks write for the group and all three bits for others, hence the one capital in the
    // middle group and three in the last.
    EXPECT_EQ(all_fields(*job)[0]["umask"], "rwxrWxRWX");
    // Does two things in one call: it returns the mask in force, which must still be 027 after the
    // parse, and it restores the old one for the tests that follow.
    EXPECT_EQ(umask(old), 027);
}

TEST_F(JcfParse, DefaultsFromUserAndClassStanzas)
{
    // The calling user's own stanza goes before the default one, so "general" is not used, and the
    // first name of "small large" becomes the class of a step that names none. The admin file is
    // written first because the configuration refers to it by its path.
    std::string admin = write_file(dir + "/admin",
                                   "default: type = user\n"
                                   "\tdefault_class = general\n" +
                                       std::string(me()) + ": type = user\n\tdefault_class = small large\n"
                                       "\tdefault_group = physics\n"
                                       "small: type = class\n\twall_clock_limit = 1:00:00,50:00\n"
                                       "\tckpt_dir = /ckpt/small\n"
                                       "other: type = class\n"
                                       "default: type = class\n");
    std::string global = write_file(dir + "/config", "ADMIN_FILE = " + admin + "\n");
    // opt.config keeps a plain pointer to this object, so it must live as long as parses use it;
    // the pointer is set back to null further down.
    ConfigStore store;
    ASSERT_EQ(store.load(global.c_str(), 1), 1) << (store.diagnostics().empty() ? "" : store.diagnostics()[0].text);
    opt.config = &store;
    // One file covers the three sources of a limit: a class that came from the user's default, a
    // class without any limit, and a step that gives its own.
    ASSERT_EQ(parse("# @ queue\n# @ class = other\n# @ queue\n# @ class = small\n# @ wall_clock_limit = 10:00\n# @ queue\n",
                    "classes.cmd"),
              0);
    // Saved because the next parse() changes path. That parse writes job.cmd, so classes.cmd stays
    // in place for the call of kwparseM at the end.
    std::string classes = path;
    auto s = all_fields(*job);
    EXPECT_EQ(s[0]["class"], "small");
    EXPECT_EQ(s[0]["group"], "physics");
    // The class gives "1:00:00,50:00", that is 3600 seconds hard and 50 * 60 = 3000 soft.
    EXPECT_EQ(s[0]["wall_clock_limit"], "3600/3000");
    EXPECT_EQ(s[0]["ckpt_dir"], "/ckpt/small");
    EXPECT_EQ(s[1]["class"], "other");
    // The limit that the first step took from its class is not carried over as if the step had
    // given it. A step with another class starts again from that class, and this one has no limit.
    EXPECT_EQ(s[1]["wall_clock_limit"], "-1/-1");
    EXPECT_EQ(s[2]["wall_clock_limit"], "600/600") << "the step's own limit wins";

    // The check of a job parsed elsewhere names each step whose class has
    // no stanza of its own by its identifier.
    opt.config = nullptr;
    // Parsed without a configuration, since with one the unknown class would already be refused
    // here and no job would be left to check.
    ASSERT_EQ(parse("# @ class = small\n# @ queue\n# @ class = nosuch\n# @ queue\n"), 0);
    // The number has to be set before the check, because the message names the step by its full
    // identifier, sd.3.1.
    ASSERT_EQ(jcf_set_job_number(*job, 3, "sd", &err), 0);
    KwError* v = nullptr;
    EXPECT_EQ(kwparseV(job, &store, &v, 0), 1);
    // The first step's class has a stanza in the store and adds no message. The text begins with
    // "kwparse", not with "kwsubmit" as the messages of jcf_parse_file do.
    EXPECT_EQ(texts(v), std::vector<std::string>{
                            "kwparse: 2512-468 Step sd.3.1: the class \"nosuch\" is not defined in the configuration.\n"});
    delete v;
    // The re-parse entry point gives the same steps, numbered.
    Job* again = nullptr;
    KwError* e2 = nullptr;
    // Takes the number 3 and the name "sd" as arguments, so the job comes back already identified
    // as "sd.3". The configuration is passed in as well, and the submit directory is the scratch
    // folder as in the first parse. The returned job and the messages belong to the caller.
    EXPECT_EQ(kwparseM(classes.c_str(), &again, nullptr, nullptr, 210, nullptr, 3, "sd", &store, &e2, 0, dir.c_str(),
                       nullptr, 1),
              0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->stepCount(), 3);
    EXPECT_STREQ(again->identifier.chars(), "sd.3");
    again->rel_ref(nullptr);
    delete e2;
}

TEST_F(JcfParse, NqsScripts)
{
    // The first statement decides the kind of the whole file: the marker "#@$" makes it an NQS
    // script, so no "# @ queue" is needed and the file gives one step.
    const char* text = "#!/bin/sh\n#@$-o /tmp/out\n#@$-q batch\n#@$-lt 600\n#@$-x\nmake\n";
    FILE* f = fopen(write_file(dir + "/nqs", text).c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(type_of_input_file(f), JCF_KIND_NQS);
    fclose(f);
    // parse() writes the same text to the same name, so the program expected below is this very
    // script.
    ASSERT_EQ(parse(text, "nqs"), 0) << (err ? err->text().chars() : "");
    ASSERT_EQ(job->stepCount(), 1);
    auto s = all_fields(*job)[0];
    EXPECT_EQ(s["mode"], "3");
    EXPECT_EQ(s["output"], "/tmp/out");
    EXPECT_EQ(s["class"], "batch");
    // One number sets both limits, and without a colon it counts seconds.
    EXPECT_EQ(s["cpu_limit"], "600/600");
    EXPECT_EQ(s["master.exec"], dir + "/nqs");
    // All entries of opt.environ are present for this script with "-x", in their given order,
    // while a plain command file without an environment statement shows "(none)".
    EXPECT_EQ(s["environment"], "HOME=/home/u;PATH=/bin:/usr/bin;LANG=C;");
}

TEST(JcfReader, PairListsScriptAndTableCodes)
{
    std::string d = make_dir();
    // The text mixes statements with an interpreter line, a comment, an empty line, a value
    // continued over two lines and script lines, so the reader has to tell them apart. The last
    // statement stands after the final queue: the parser would refuse that, the reader just lists
    // it.
    std::string p = write_file(d + "/f", "#!/bin/ksh\n# @ Job_Name = x\n# @ coschedule = yes \n# @ queue\n"
                                         "# comment\n\n# @ requirements = (A == 1) && \\\n#   (B == 2)\n"
                                         "# @ queue\necho one\n  echo two\n#@ step_name=s\n");
    FILE* f = fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The result is one flat array with the keyword at 2 * i and its value at 2 * i + 1, ended by
    // a null keyword. It belongs to the caller and is given back with jcf_free_pairs.
    char** pairs = read_jcf_file(f, JCF_KIND_OWN, 0);
    ASSERT_NE(pairs, nullptr);
    std::vector<std::pair<std::string, std::string>> got;
    // The texts are copied into strings here, because the array is freed before they are compared.
    for (int i = 0; pairs[2 * i]; i++) got.push_back({pairs[2 * i], pairs[2 * i + 1]});
    jcf_free_pairs(pairs);
    // Keywords keep the letter case of the file, and a queue statement has an empty value. In the
    // continued value the backslash, the line end and the "#" with its blanks give way to one
    // blank.
    std::vector<std::pair<std::string, std::string>> want = {
        {"Job_Name", "x"}, {"coschedule", "yes"}, {"queue", ""}, {"requirements", "(A == 1) && (B == 2)"},
        {"queue", ""}, {"step_name", "s"}};
    EXPECT_EQ(got, want);
    // The first reader has consumed the file, so the second would find nothing without going back
    // to the start.
    rewind(f);
    std::vector<JcfStatement> st;
    std::vector<std::string> script;
    ASSERT_EQ(jcf_read_statements(f, JCF_KIND_OWN, st, &script), 1);
    // The script lines keep their leading blanks. The interpreter line, the comment, the empty
    // line and the statements are not part of the list.
    EXPECT_EQ(script, (std::vector<std::string>{"echo one", "  echo two"}));
    EXPECT_EQ(st[3].line, 7);
    fclose(f);
    remove_dir(d);

    // The codes every program shares, found in any letter case.
    struct {
        const char* name;
        int code;
    } codes[] = {{"executable", 0}, {"Notification", 8}, {"QUEUE", 19}, {"Cpu_Limit", 31}, {"job_type", 43},
                 {"network.MPI", 55}, {"node", 56}, {"total_tasks", 60}, {"resources", 65},
                 {"network.MPI_ZOMA", 71}, {"qx_connection", 87}, {"smt", 93}, {"Nofile_Limit", 101},
                 {"qx_node_mode", 28}, {"Arch", 20}, {"KW_Version", 62}};
    for (auto& c : codes) {
        const JcfKeyword* k = jcf_find_keyword(c.name);
        // Checked before the code is read through the pointer, as an unknown keyword gives null.
        ASSERT_NE(k, nullptr) << c.name;
        EXPECT_EQ(k->code, c.code) << c.name;
    }
    EXPECT_EQ(jcf_find_keyword("nosuch"), nullptr);
    EXPECT_EQ(jcf_find_nqs_keyword("-o")->code, 3);
    // The small "-o" above is known and the capital one is not, while command file keywords are
    // found in any letter case.
    EXPECT_EQ(jcf_find_nqs_keyword("-O"), nullptr) << "NQS names are exact";
    EXPECT_EQ(ckcommentln("# plain"), 1);
    EXPECT_EQ(ckcommentln("# @ queue"), 0);
    // The accented letter takes two bytes in UTF-8, and the result is 2. Plain text gives 0, its
    // newline included.
    EXPECT_EQ(nls_verify_string("caf\xc3\xa9", "xvorax"), 2);
    EXPECT_EQ(nls_verify_string("plain text\n", "xvorax"), 0);
}

// A file written with CRLF line ends, or with tabs, vertical tabs and form
// feeds around keywords and values, reads as the plain file does.
TEST(JcfReader, WhiteSpaceAroundKeywordsAndValues)
{
    std::string d = make_dir();
    // Each kind of white space stands at an edge of a keyword or a value, where it has to go. The
    // two blanks inside "a  b" are part of the value and must both survive.
    std::string p = write_file(d + "/f", "# @ job_name = crlf\r\n#@\tclass\t=\tsmall\f\r\n"
                                         "# @ arguments = \va  b\v\n# @ queue \r\n");
    FILE* f = fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char** pairs = read_jcf_file(f, JCF_KIND_OWN, 0);
    fclose(f);
    // The folder goes before the first check that can end the test, so a failure leaves nothing
    // behind. The pairs are already in memory by then.
    remove_dir(d);
    ASSERT_NE(pairs, nullptr);
    std::vector<std::pair<std::string, std::string>> got;
    for (int i = 0; pairs[2 * i]; i++) got.push_back({pairs[2 * i], pairs[2 * i + 1]});
    jcf_free_pairs(pairs);
    std::vector<std::pair<std::string, std::string>> want = {
        {"job_name", "crlf"}, {"class", "small"}, {"arguments", "a  b"}, {"queue", ""}};
    EXPECT_EQ(got, want);
}

TEST(JcfLimits, TextsAndUnits)
{
    struct {
        const char* text;
        // Chooses how the text is read: 1 for a time in h:m:s form, counted in seconds, and 0 for
        // a size or a number with an optional unit.
        int isTime;
        int ok;
        // Compared just when ok is 1. "1:02:03" is 3600 + 120 + 3 = 3723, "1.5mb" is 1.5 * 1048576
        // = 1572864, and "10w" is 40, four bytes to a word. "1:60" fails as sixty seconds are a
        // minute, "5,10" as the soft limit is larger, and "9eb" as 9 * 2^60 does not fit into a
        // signed 64-bit number, where 3 * 2^60 does.
        long long hard, soft;
    } cases[] = {
        {"1:02:03", 1, 1, 3723, 3723}, {"90,30", 1, 1, 90, 30}, {"unlimited,60", 1, 1, -1, 60},
        {"1:60", 1, 0, 0, 0},          {"2kb", 0, 1, 2048, 2048}, {"1.5mb,1mb", 0, 1, 1572864, 1048576},
        {"10w", 0, 1, 40, 40},          {"5,10", 0, 0, 0, 0},    {"", 0, 0, 0, 0}, {"99999999999999999999", 0, 0, 0, 0},
        {"rlim_infinity", 0, 1, -1, -1}, {"3eb", 0, 1, 3LL << 60, 3LL << 60}, {"9eb", 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        long long h = 0, s = 0;
        EXPECT_EQ(jcf_parse_limit(c.text, c.isTime, h, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(h, c.hard) << c.text;
            EXPECT_EQ(s, c.soft) << c.text;
            long long h2, s2;
            // The formatted text must read back to the same two numbers, which is what the writer
            // relies on. The same isTime has to go to both calls, and the check is fatal because
            // h2 and s2 have no value after a failed read.
            ASSERT_EQ(jcf_parse_limit(jcf_format_limit(h, s, c.isTime), c.isTime, h2, s2), 1) << c.text;
            EXPECT_EQ(h2, h);
            EXPECT_EQ(s2, s);
        }
    }
    long long a, b;
    ASSERT_EQ(jcf_parse_startdate("12/31/2026 23:59", a), 1);
    // A missing seconds part counts as zero, so both texts name the same moment.
    ASSERT_EQ(jcf_parse_startdate("23:59:00 12/31/26", b), 1) << "either order, two-digit year";
    EXPECT_EQ(a, b);
    // A day the month does not have is refused and not moved into March, as mktime would do with
    // it.
    EXPECT_EQ(jcf_parse_startdate("02/30/2026 10:00", a), 0);
    // Reads into a again, so the comparison below is between b and its own formatted text.
    EXPECT_EQ(jcf_parse_startdate(jcf_format_startdate(b), a), 1);
    EXPECT_EQ(a, b);
}

// The console's writer form read back gives the same steps.
TEST_F(JcfParse, WriterFormRoundTrip)
{
    // Three steps of different job types, so that values inherited from the first step meet types
    // that use other keywords. Together they use many of the keywords, with blanks kept in places
    // such as "yes " and an empty first half in "node = ,1".
    const char* consoleFile =
        "#!/bin/ksh\n"
        "# @ job_name = builder\n"
        "# @ cluster_list = east west\n"
        "# @ job_type = parallel\n"
        "# @ executable = /usr/bin/solver\n"
        "# @ arguments = -n 4 input.dat\n"
        "# @ input = /dev/null\n"
        "# @ output = run.out\n"
        "# @ error = run.err\n"
        "# @ initialdir = /scratch/run\n"
        "# @ notify_user = ann@example.org\n"
        "# @ startdate = 12/31/2026 10:00\n"
        "# @ user_priority = 70\n"
        "# @ image_size = 4096\n"
        "# @ class = large\n"
        "# @ hold = user\n"
        "# @ account_no = acct7\n"
        "# @ environment = A=1; B=two\n"
        "# @ shell = /bin/ksh\n"
        "# @ group = physics\n"
        "# @ step_name = solve\n"
        "# @ comment = first try\n"
        "# @ notification = always\n"
        "# @ checkpoint = yes\n"
        "# @ restart_from_ckpt = no\n"
        "# @ restart = yes\n"
        "# @ restart_on_same_nodes = no\n"
        "# @ coschedule = yes \n"
        "# @ requirements = (Arch == \"x86_64\") && (KW_Version >= \"1.0\")\n"
        "# @ preferences = (Memory >= 4096)\n"
        "# @ Cpu_Limit = 2:00:00,1:00:00\n"
        "# @ Core_Limit = 0\n"
        "# @ Data_Limit = 4gb,2gb\n"
        "# @ As_Limit = unlimited\n"
        "# @ Nproc_Limit = 200\n"
        "# @ Memlock_Limit = 64kb\n"
        "# @ Locks_Limit = 100\n"
        "# @ Nofile_Limit = 4096,1024\n"
        "# @ File_Limit = 1gb\n"
        "# @ Stack_Limit = 8mb\n"
        "# @ Rss_Limit = 2gb\n"
        "# @ job_cpu_limit = 4:00:00\n"
        "# @ wall_clock_limit = 1:00:00,55:00\n"
        "# @ node_usage = shared\n"
        "# @ resources = ConsumableCpus(1) ConsumableMemory(256)\n"
        "# @ node_resources = Licenses(2)\n"
        "# @ node = 2,4\n"
        "# @ tasks_per_node = 4\n"
        "# @ cluster_input_file = /home/ann/in.dat, /remote/in.dat\n"
        "# @ network.MPI = sn_all,,US,,instances=2,rcxtblocks=4\n"
        "# @ ckpt_file = solve.ckpt\n"
        "# @ ckpt_dir = /ckpt\n"
        "# @ ckpt_time_limit = 10:00\n"
        "# @ large_page = Y\n"
        "# @ bulkxfer = yes\n"
        "# @ smt = yes\n"
        "# @ queue\n"
        "\n"
        "# @ job_type = hexaspanone\n"
        "# @ step_name = post\n"
        "# @ dependency = (solve == 0)\n"
        "# @ notification = complete\n"
        "# @ coschedule = no \n"
        "# @ qx_size = 128\n"
        "# @ qx_connection = torus\n"
        "# @ qx_node_mode = CO\n"
        "# @ qx_requirements = (Memory >= 1024)\n"
        "# @ large_page = N\n"
        "# @ queue\n"
        "\n"
        "# @ job_type = serial\n"
        "# @ step_name = report\n"
        "# @ node = ,1\n"
        "# @ cluster_output_file = /a/b, /c/d\n"
        "# @ rset = rset_mcm_affinity\n"
        "# @ mcm_affinity_options = mcm_mem_req mcm_sni_none mcm_distribute\n"
        "# @ queue\n"
        "\n"
        "\n"
        "echo done\n";
    ASSERT_EQ(parse(consoleFile), 0) << (err ? err->text().chars() : "");
    ASSERT_EQ(job->stepCount(), 3);
    // Taken before the job is written, as the picture that the job read back must match.
    auto first = all_fields(*job);
    // The rCxt blocks are kept with the adapter requirement and written
    // back.
    EXPECT_EQ(first[0]["networks"], "sn_all,MPI,US,SHARED,AVERAGE,instances=2,rcxtblocks=4;");
    EXPECT_EQ(first[0]["var_flags"], std::to_string(0x10 | 0x20 | 0x1));
    EXPECT_EQ(first[0]["node.resources"], "Licenses(2)");
    EXPECT_EQ(first[1]["mode"], "4");
    EXPECT_EQ(first[1]["var_flags"], std::to_string(0x10 | 0x1)) << "coschedule = no  with its blank";
    EXPECT_EQ(first[1]["qx_size"], "128");
    // The missing first number of ",1" is taken as 1, so both counts are 1.
    EXPECT_EQ(first[2]["node"], "1,1");
    EXPECT_EQ(first[2]["rset"], "0:");
    // The three options each belong to another group, and their codes are 0, 5 and 7; no group
    // keeps the 8 that stands for not given.
    EXPECT_EQ(first[2]["mcm"], "0,5,7");
    // The script lines are handed to the writer separately, as they are not taken from the job.
    std::vector<std::string> script = {"echo done"};
    std::string written;
    Job* again = readBack(script, written);
    ASSERT_NE(again, nullptr);
    auto second = all_fields(*again);
    // Fatal, since the loop uses the index of the first list for both.
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); i++) {
        for (auto& kv : first[i]) {
            // The program paths are left out of the comparison; every other field of the first job
            // has to match.
            if (kv.first == "master.exec" || kv.first == "tasks.exec") continue;
            // A key that the second step lacks reads as an empty text and shows up as a
            // difference, with the written file printed beside it.
            EXPECT_EQ(second[i][kv.first], kv.second) << "step " << i << " " << kv.first << "\n" << written;
        }
    }
    EXPECT_STREQ(again->jobName.chars(), "builder");
    ASSERT_NE(again->clusterInfo(), nullptr);
    ASSERT_EQ(again->clusterInfo()->requested_clusters.size(), 2);
    EXPECT_STREQ(again->clusterInfo()->requested_clusters[1].chars(), "west");
    // Two names were given, so the request for a choice between clusters has to survive the
    // writing too.
    EXPECT_EQ(again->clusterInfo()->metric_request, 1);
    ASSERT_EQ(again->clusterInputLocal.size(), 1);
    EXPECT_STREQ(again->clusterInputLocal[0].chars(), "/home/ann/in.dat");
    EXPECT_STREQ(again->clusterInputRemote[0].chars(), "/remote/in.dat");
    ASSERT_EQ(again->clusterOutputLocal.size(), 1);
    EXPECT_STREQ(again->clusterOutputLocal[0].chars(), "/a/b");
    EXPECT_STREQ(again->clusterOutputRemote[0].chars(), "/c/d");
    // Writing the re-read job gives the same text again.
    EXPECT_EQ(jcf_write_job(*again, &script), written);
    again->rel_ref(nullptr);
    // The writer never replaces a file or follows a link.
    std::string why;
    // again.cmd still exists from readBack, so this attempt has to return 0.
    EXPECT_EQ(jcf_write_file((dir + "/again.cmd").c_str(), *job, &script, why), 0);
    // The link points to a file that does not exist. An ordinary open for writing would follow it
    // and create the target, which the lstat below would then find.
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/ln.cmd").c_str()), 0);
    EXPECT_EQ(jcf_write_file((dir + "/ln.cmd").c_str(), *job, &script, why), 0);
    struct stat sb;
    EXPECT_NE(lstat((dir + "/target").c_str(), &sb), 0) << "nothing was created through the link";
}

// A network statement's rcxtblocks= is kept with the step's adapter
// requirement; the keywords the job's records have no place for are read,
// checked and logged once each as not kept.
TEST_F(JcfParse, TheRcxtBlocksAreKeptAndTheKeywordsWithoutAPlaceAreLogged)
{
    // Set up before the parse, because it has to be in place when the lines are logged.
    LogCapture log(D_ALWAYS);
    // The second queue makes a step that inherits all of these statements, so a line logged per
    // step instead of per keyword would be counted twice.
    ASSERT_EQ(parse("# @ job_type = parallel\n# @ executable = /bin/true\n"
                    "# @ network.MPI = sn_all,,US,,rcxtblocks=8\n# @ number = 3\n# @ parallel_path = /p\n"
                    "# @ dstg_resources = ConsumableCpus(1)\n# @ queue\n# @ queue\n"),
              0)
        << (err ? err->text().chars() : "");
    auto steps = all_fields(*job);
    ASSERT_EQ(steps.size(), 2u);
    // Both steps must show the block count, the second by inheritance. No instances were given,
    // which reads as 1, and the two empty parts of the statement become SHARED and AVERAGE.
    for (auto& f : steps)
        EXPECT_EQ(f["networks"], "sn_all,MPI,US,SHARED,AVERAGE,instances=1,rcxtblocks=8;");
    EXPECT_EQ(log.count("rcxtblocks\" is checked but not kept"), 0);
    for (const char* kw : {"number", "parallel_path", "dstg_resources"})
        EXPECT_EQ(log.count(std::string("the value of \"") + kw + "\" is checked but not kept with the job"), 1) << kw;
}

// A blocked step names its tasks, never machines: the writer's form of
// one gives no "node" (which "blocking" refuses) and reads back to the
// same step.
TEST_F(JcfParse, BlockedStepsReadBackFromTheWriterForm)
{
    ASSERT_EQ(parse("# @ job_type = parallel\n# @ executable = /bin/true\n# @ step_name = packed\n"
                    "# @ blocking = unlimited\n# @ total_tasks = 5\n# @ queue\n# @ step_name = blocked\n"
                    "# @ blocking = 2\n# @ total_tasks = 3\n# @ queue\n"),
              0)
        << (err ? err->text().chars() : "");
    auto first = all_fields(*job);
    ASSERT_EQ(first.size(), 2u);
    // Three tasks give three node instances of one task each, so the count follows total_tasks and
    // not the blocking factor of 2.
    EXPECT_EQ(first[1]["node"], "3,3");
    // The first number is the form of blocking, the second its factor: 2 with the given factor
    // here, while "unlimited" shows as "1/0".
    EXPECT_EQ(first[1]["blocking"], "2/2");
    std::string written;
    Job* again = readBack({}, written);
    // The blank after "node" in the searched text matters: without it, keywords such as node_usage
    // would match as well.
    EXPECT_EQ(written.find("# @ node ="), std::string::npos) << written;
    ASSERT_NE(again, nullptr);
    auto second = all_fields(*again);
    ASSERT_EQ(second.size(), first.size());
    // The fields that blocking decides are compared, not the whole map.
    for (size_t i = 0; i < first.size(); i++)
        for (const char* k : {"node", "tasks.num", "total_tasks", "blocking", "mode"})
            EXPECT_EQ(second[i][k], first[i][k]) << "step " << i << " " << k << "\n" << written;
    again->rel_ref(nullptr);
}

TEST_F(JcfParse, OnlyARegularFileIsReadAndNoMoreOfItThanTheBound)
{
    opt.maxFileBytes = 64;
    // The first line has 10 bytes and the second 53 + 1 = 54, which makes exactly 64. The bound
    // itself is still allowed, and the "#" and newline added below make 66 and are refused.
    std::string fits = "# @ queue\n" + std::string(53, '#') + "\n";
    ASSERT_EQ(fits.size(), 64u);
    EXPECT_EQ(parse(fits), 0) << (err ? err->text().chars() : "");
    // Cleared by hand because the loop calls jcf_parse_file directly, and each case expects job to
    // be null afterwards.
    if (job) job->rel_ref(nullptr);
    job = nullptr;
    std::string big = write_file(dir + "/big.cmd", fits + "#\n");
    struct Case {
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {dir, "kwsubmit: 2512-469 The job command file " + dir + " is not a regular file.\n"},
        {big, "kwsubmit: 2512-470 The job command file " + big + " holds more than 64 bytes.\n"},
        // A file that grows past the bound while it is read: a file of the
        // process table has no size when opened and more bytes than that.
        {"/proc/self/status", "kwsubmit: 2512-470 The job command file /proc/self/status holds more than 64 bytes.\n"},
    };
    for (const Case& c : cases) {
        // Each case compares the complete list of messages, so nothing may be left from the case
        // before.
        delete err;
        err = nullptr;
        EXPECT_EQ(jcf_parse_file(c.name.c_str(), opt, &job, &err), -1) << c.name;
        EXPECT_EQ(job, nullptr);
        EXPECT_EQ(texts(err), std::vector<std::string>{c.message});
    }
}

// A statement whose value is continued to exactly n bytes over lines of at
// most 60,000 bytes (the lines are joined with one blank each).
std::string continued(const std::string& keyword, const std::string& head, size_t n)
{
    std::string text = "# @ " + keyword + " = " + head;
    // The head counts towards n, so n must not be smaller than the head; the subtraction is
    // unsigned.
    size_t left = n - head.size();
    for (;;) {
        size_t k = std::min<size_t>(left, 60000);
        // The join takes one byte for its blank, so a remainder of 1 would leave an empty last
        // line. For n = 60001 and no head, k drops from 60000 to 59999; the blank and a single x
        // then make up the other two bytes.
        if (left - k == 1) k--;   // no empty line after the last blank
        text += std::string(k, 'x');
        left -= k;
        if (left == 0) break;
        text += " \\\n# @ ";
        // Accounts for the blank that the reader puts where the two lines meet.
        left--;
    }
    return text + "\n";
}

TEST_F(JcfParse, ArgumentsAndEnvironmentBeyondWhatExecTakesAreRefused)
{
    // Linux takes at most 32 pages for one argument or environment string, with its terminating
    // zero byte counted. With pages of 4096 bytes that is 131072, so the longest text has 131071.
    const long long one = 32LL * sysconf(_SC_PAGESIZE);
    // The starter runs "exec <program> <arguments>" as one argument of the
    // shell, so the program's path and the arguments share one string.
    std::string exe = dir + "/job.cmd";
    // The 6 is "exec " with its blank, five bytes, plus the blank between the path and the
    // arguments. One byte of the 32 pages goes to the terminating zero, hence one - 1.
    size_t fitting = static_cast<size_t>(one - 1) - (6 + exe.size());
    // Linux allows arguments and environment together a quarter of the stack limit, here 2 MB.
    // That is far above one string of 32 pages given twice, so in these cases the limit for a
    // single string is the one that decides.
    const std::string stack8m = "# @ stack_limit = 8mb\n";
    const std::string atLimit = "kwsubmit: 2512-473 Step 0: the ";
    struct Case {
        const char* what;
        std::string text;
        std::string message;   // empty: accepted; else its beginning
    };
    // The cases lie on both sides of each limit: the longest command line and one byte more, and
    // the same 60,000 bytes of arguments with a small and a large stack. A quarter of 256 KB would
    // be 64 KB, less than the 32 pages that the kernel grants in any case, so that floor applies
    // there.
    const Case cases[] = {
        {"the longest command line", stack8m + continued("arguments", "", fitting) + "# @ queue\n", ""},
        {"one byte more", stack8m + continued("arguments", "", fitting + 1) + "# @ queue\n",
         atLimit + "command line is " + std::to_string(one) +
             " bytes long; one argument or environment entry of a program may hold at most " +
             std::to_string(one - 1) + " bytes.\n"},
        {"an environment entry", stack8m + continued("environment", "BIG=", static_cast<size_t>(one)) + "# @ queue\n",
         atLimit + "environment entry BIG is " + std::to_string(one) + " bytes long;"},
        // The arguments travel twice (the command line and VORAX_STEP_ARGS):
        // with a small stack, exec takes no more than 32 pages in all.
        {"all together, small stack", "# @ stack_limit = 256kb\n" + continued("arguments", "", 60000) + "# @ queue\n",
         "kwsubmit: 2512-474 Step 0: the command line and environment of its program take "},
        {"all together, large stack", "# @ stack_limit = 64mb\n" + continued("arguments", "", 60000) + "# @ queue\n", ""},
    };
    for (const Case& c : cases) {
        int rc = parse(c.text);
        if (c.message.empty()) {
            EXPECT_EQ(rc, 0) << c.what << ": " << (err ? err->text().chars() : "");
            continue;
        }
        EXPECT_EQ(rc, -1) << c.what;
        std::vector<std::string> got = texts(err);
        ASSERT_EQ(got.size(), 1u) << c.what;
        // Compared as a beginning, because what follows depends on the page size or on the sizes
        // that were added up.
        EXPECT_EQ(got[0].compare(0, c.message.size(), c.message), 0) << c.what << ": " << got[0];
    }
    // The small stack's limit is the kernel's floor of 32 pages.
    EXPECT_EQ(parse(cases[3].text), -1);
    // Parsed once more since the last case of the loop was accepted and left no message. at()
    // throws on an empty list, so a missing message fails the test at this line.
    std::string total = texts(err).at(0);
    EXPECT_NE(total.find("; a program started on this system may take at most " + std::to_string(one) + ".\n"),
              std::string::npos)
        << total;
}

// A value continued over 200,000 lines (4 MB) is joined in linear time
// (each line appended where the value ends), then refused as longer than
// exec takes.
TEST_F(JcfParse, AValueContinuedOverManyLinesIsJoinedInLinearTime)
{
    std::string exe = dir + "/job.cmd";
    std::string text = "# @ arguments = first \\\n";
    // Each of these lines adds 19 letters and the blank of the join, 20 bytes in the value, but
    // takes 26 bytes in the file. The file is thus about 5.2 MB, which the default size bound has
    // to let through for the length check to be reached.
    for (int i = 0; i < 200000; i++) text += "# @ " + std::string(19, 'x') + " \\\n";
    text += "# @ last\n# @ queue\n";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(parse(text), -1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A wide margin on purpose of the check: joining in linear time stays far below it even on a
    // slow machine, while copying the whole value again for every line would move hundreds of
    // gigabytes.
    EXPECT_LT(seconds, 20.0) << "joined in quadratic time";
    ASSERT_EQ(texts(err).size(), 1u);
    // The value is "first", 200,000 times 20 bytes, and " last": 5 + 4,000,000 + 5 = 4,000,010.
    // The 6 is the same "exec " and blank as in the test above.
    const std::string refusal =
        "kwsubmit: 2512-473 Step 0: the command line is " + std::to_string(6 + exe.size() + 4000010) + " bytes long";
    EXPECT_EQ(texts(err)[0].compare(0, refusal.size(), refusal), 0) << texts(err)[0];
}

TEST_F(JcfParse, AnInterpreterLineEndingInACarriageReturnIsRefused)
{
    std::string crScript = write_file(dir + "/dos.sh", "#!/bin/sh -e\r\necho hi\r\n");
    // The carriage return is on the second line here. The check concerns the interpreter line, so
    // this script is accepted.
    std::string unixScript = write_file(dir + "/unix.sh", "#!/bin/sh\necho hi\r\n");
    struct Case {
        const char* what;
        std::string text;
        std::string message;   // FILE: the command file; empty: accepted
    };
    // The message names the file that holds the interpreter line: the command file when it is its
    // own program, otherwise the script given by executable. The carriage return is left out of
    // the quoted line. A command file with DOS line ends throughout is accepted as long as it has
    // no interpreter line.
    const Case cases[] = {
        {"the command file as the program", "#!/bin/sh\r\n# @ queue\r\necho hi\r\n",
         "kwsubmit: 2512-472 FILE, line 1: the interpreter line \"#!/bin/sh\" ends in a carriage return (a DOS line "
         "end), so the program it names cannot be started.\n"},
        {"a script named by executable", "# @ executable = " + crScript + "\n# @ queue\n",
         "kwsubmit: 2512-472 " + crScript + ", line 1: the interpreter line \"#!/bin/sh -e\" ends in a carriage "
         "return (a DOS line end), so the program it names cannot be started.\n"},
        {"CRLF keyword lines without an interpreter line", "# @ job_name = crlf\r\n# @ queue\r\necho hi\r\n", ""},
        {"a plain interpreter line", "# @ executable = " + unixScript + "\n# @ queue\n", ""},
        {"a program that is no script", "# @ executable = /bin/true\n# @ queue\n", ""},
    };
    for (const Case& c : cases) {
        int rc = parse(c.text);
        if (c.message.empty()) {
            EXPECT_EQ(rc, 0) << c.what << ": " << (err ? err->text().chars() : "");
            continue;
        }
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(texts(err), expect({c.message})) << c.what;
    }
}

TEST_F(JcfParse, StepsTheConfigurationCouldNeverRunAreRefused)
{
    // Three different bounds, 8 for the class, 12 for the group and 16 for the user, so that a
    // step can be made to exceed one of them and the message shows which one was applied.
    std::string admin = write_file(dir + "/admin", "default: type = class\nNo_Class: type = class\n"
                                                   "small: type = class\n\tmax_total_tasks = 8\n"
                                                   "default: type = user\n" +
                                                       me() + ": type = user\n\tmax_total_tasks = 16\n"
                                                              "default: type = group\n"
                                                              "physics: type = group\n\tmax_total_tasks = 12\n");
    // MACHINE_LIST names three machines. The class "offered" has no stanza in the admin file and
    // is known through the CLASS line alone, which is enough for a step to use it.
    std::string global = write_file(dir + "/config", "ADMIN_FILE = " + admin +
                                                         "\nMACHINE_LIST = a b c\nCLASS = offered(2) No_Class\n");
    ConfigStore store;
    ASSERT_EQ(store.load(global.c_str(), 1), 1) << (store.diagnostics().empty() ? "" : store.diagnostics()[0].text);
    opt.config = &store;
    const std::string par = "# @ job_type = parallel\n";
    struct Case {
        std::string text;
        std::string message;   // empty: accepted
    };
    // The smaller node count decides, so "2,5" passes with three machines and "4" does not. Tasks
    // are counted as nodes times tasks per node: 3 * 3 = 9 is above the class's 8. The product
    // 100000 * 100000 does not fit into 32 bits and must still be reported as 10000000000. Where
    // both kinds of bound are exceeded, as with 20000000 machines, the message is about the
    // system's bound.
    const Case cases[] = {
        {"# @ class = nosuch\n# @ queue\n",
         "kwsubmit: 2512-468 Step 0: the class \"nosuch\" is not defined in the configuration.\n"},
        {"# @ queue\n# @ step_name = big\n# @ class = nosuch\n# @ queue\n",
         "kwsubmit: 2512-468 Step big: the class \"nosuch\" is not defined in the configuration.\n"},
        {"# @ class = offered\n# @ queue\n", ""},
        {"# @ class = small\n# @ queue\n", ""},
        {par + "# @ node = 3\n# @ queue\n", ""},
        {par + "# @ node = 4\n# @ queue\n", "kwsubmit: 2512-475 Step 0: it needs 4 machines, but MACHINE_LIST names only 3.\n"},
        {par + "# @ node = 2,5\n# @ queue\n", ""},
        // A scale-across step takes the machines of other clusters; the
        // task limits of this one still hold.
        {par + "# @ cluster_option = scale_across\n# @ node = 4\n# @ queue\n", ""},
        {par + "# @ cluster_option = scale_across\n# @ class = small\n# @ node = 3\n# @ tasks_per_node = 3\n# @ queue\n",
         "kwsubmit: 2512-476 Step 0: it needs 9 tasks, but max_total_tasks of the class small is 8.\n"},
        {par + "# @ class = small\n# @ node = 2\n# @ tasks_per_node = 4\n# @ queue\n", ""},
        {par + "# @ class = small\n# @ node = 3\n# @ tasks_per_node = 3\n# @ queue\n",
         "kwsubmit: 2512-476 Step 0: it needs 9 tasks, but max_total_tasks of the class small is 8.\n"},
        {par + "# @ group = physics\n# @ total_tasks = 13\n# @ queue\n",
         "kwsubmit: 2512-476 Step 0: it needs 13 tasks, but max_total_tasks of the group physics is 12.\n"},
        {par + "# @ total_tasks = 17\n# @ queue\n",
         "kwsubmit: 2512-476 Step 0: it needs 17 tasks, but max_total_tasks of the user " + me() + " is 16.\n"},
        {par + "# @ total_tasks = 2147483647\n# @ queue\n",
         "kwsubmit: 2512-477 Step 0: it asks for 2147483647 tasks on one machine; this system runs at most 4194304.\n"},
        {par + "# @ node = 20000000\n# @ queue\n",
         "kwsubmit: 2512-477 Step 0: it asks for 20000000 machines; this system runs at most 16777216.\n"},
        {par + "# @ node = 100000\n# @ tasks_per_node = 100000\n# @ queue\n",
         "kwsubmit: 2512-477 Step 0: it asks for 10000000000 tasks; this system runs at most 16777216.\n"},
        // A blocked step's tasks may share machines: more tasks than
        // MACHINE_LIST names are not more machines; the task limits hold.
        {par + "# @ blocking = unlimited\n# @ total_tasks = 6\n# @ queue\n", ""},
        {par + "# @ class = small\n# @ blocking = 2\n# @ total_tasks = 8\n# @ queue\n", ""},
        {par + "# @ class = small\n# @ blocking = 2\n# @ total_tasks = 9\n# @ queue\n",
         "kwsubmit: 2512-476 Step 0: it needs 9 tasks, but max_total_tasks of the class small is 8.\n"},
        {par + "# @ blocking = unlimited\n# @ total_tasks = 17\n# @ queue\n",
         "kwsubmit: 2512-476 Step 0: it needs 17 tasks, but max_total_tasks of the user " + me() + " is 16.\n"},
    };
    for (const Case& c : cases) {
        int rc = parse(c.text);
        if (c.message.empty()) {
            EXPECT_EQ(rc, 0) << c.text << (err ? err->text().chars() : "");
            continue;
        }
        EXPECT_EQ(rc, -1) << c.text;
        EXPECT_EQ(texts(err), std::vector<std::string>{c.message}) << c.text;
    }
    // Without a configuration only the system's own bounds apply.
    opt.config = nullptr;
    // The unknown class, the four nodes and the seventeen tasks would each be refused with the
    // configuration above, and all of them pass here.
    EXPECT_EQ(parse("# @ class = nosuch\n" + par + "# @ node = 4\n# @ total_tasks = 17\n# @ queue\n"), 0);
}

// The cluster option the command gives (KW_CLUSTER_OPTION) replaces the
// keyword of every step, the scale-across mark with it, and the size
// check follows it: only a step that spreads over other clusters may ask
// for more machines than MACHINE_LIST names.
TEST_F(JcfParse, TheCommandsClusterOptionReplacesTheKeyword)
{
    std::string admin = write_file(dir + "/admin", "default: type = class\nNo_Class: type = class\n");
    std::string global = write_file(dir + "/config", "ADMIN_FILE = " + admin + "\nMACHINE_LIST = a b c\n");
    ConfigStore store;
    ASSERT_EQ(store.load(global.c_str(), 1), 1) << (store.diagnostics().empty() ? "" : store.diagnostics()[0].text);
    opt.config = &store;
    const std::string par = "# @ job_type = parallel\n# @ node = 4\n";
    // The second step inherits the option, so both steps have to be changed by the command's
    // value.
    const std::string across = par + "# @ cluster_option = scale_across\n# @ queue\n# @ queue\n";
    const std::string plain = par + "# @ queue\n# @ queue\n";
    // One message per step: the check goes on after the first step that is too large.
    const std::vector<std::string> tooBig = {
        "kwsubmit: 2512-475 Step 0: it needs 4 machines, but MACHINE_LIST names only 3.\n",
        "kwsubmit: 2512-475 Step 1: it needs 4 machines, but MACHINE_LIST names only 3.\n"};
    struct Case {
        std::string text;
        const char* option;     // the command's; empty: none given
        std::vector<std::string> messages;   // none: accepted, each step taking shown
        const char* shown;
    } cases[] = {
        {across, "", {}, "scale_across"},
        {across, "none", tooBig, ""},
        {plain, "Scale_Across", {}, "Scale_Across"},
        {plain, "", tooBig, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.option);
        opt.clusterOption = c.option;
        const int rc = parse(c.text);
        if (!c.messages.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(texts(err), c.messages);
            continue;
        }
        ASSERT_EQ(rc, 0) << (err ? err->text().chars() : "");
        const auto steps = all_fields(*job);
        ASSERT_EQ(steps.size(), 2u);
        for (const auto& f : steps) {
            // The option is shown with the letter case it was given in, and "Scale_Across" still
            // sets the mark below, so the comparison ignores case.
            EXPECT_EQ(f.at("cluster_option"), c.shown);
            // The maps are const here, so at() is needed; it also throws on a key that does not
            // exist instead of adding an empty one.
            EXPECT_TRUE(std::stoul(f.at("var_flags")) & StepVars::SCALE_ACROSS) << f.at("var_flags");
        }
    }
    // Over the keyword's scale_across, "none" clears the mark (without a
    // configuration no machine list bounds the step).
    opt.clusterOption = "none";
    // With the store still set, the four machines would be refused once the mark is gone, and
    // there would be no job to look at.
    opt.config = nullptr;
    ASSERT_EQ(parse(across), 0);
    for (const auto& f : all_fields(*job)) {
        // The replaced value is kept as the text "none", not emptied, while the mark is really
        // cleared.
        EXPECT_EQ(f.at("cluster_option"), "none");
        EXPECT_FALSE(std::stoul(f.at("var_flags")) & StepVars::SCALE_ACROSS) << f.at("var_flags");
    }
}

}  // namespace

// The job's credential is the owner's entry of the user database, whether
// the owner is named or is the calling user, with the name of the entry's
// group; an owner the database does not know fails the parse naming him.
TEST_F(JcfParse, TheCredentialIsTheOwnersEntry)
{
    struct Entry {
        std::string given, name, home, group;
        unsigned int uid, gid;
    };
    // Copies the texts at once, because getpwuid, getpwent and getgrgid return storage that a
    // later call of the same family may overwrite. A group id without an entry gives an empty
    // name, which the credential is then expected to show too.
    auto entry = [](const std::string& given, const struct passwd& pw) {
        struct group* gr = getgrgid(pw.pw_gid);
        return Entry{given, pw.pw_name, pw.pw_dir ? pw.pw_dir : "", gr ? gr->gr_name : "", pw.pw_uid, pw.pw_gid};
    };
    std::vector<Entry> cases;
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    cases.push_back(entry(pw->pw_name, *pw));
    // An empty owner stands for the calling user, so the expected entry is the same as in the case
    // before.
    cases.push_back(entry("", *pw));
    // Another user, with ids unlike the defaults, when the database has one.
    setpwent();
    // pw is reused for the walk, which is fine because the first entry has already been copied.
    // Finding no other user is no failure; two cases are left then.
    while ((pw = getpwent()) != nullptr)
        if (pw->pw_uid != 0 && pw->pw_gid != 0 && pw->pw_uid != getuid()) {
            cases.push_back(entry(pw->pw_name, *pw));
            break;
        }
    endpwent();
    const std::string text = "# @ executable = /bin/true\n# @ queue\n";
    // The parse looks the owner up itself by name, so the ids and the home folder in the
    // credential have to come from the database and not from the process.
    for (const Entry& c : cases) {
        opt.userName = c.given;
        ASSERT_EQ(parse(text), 0) << "owner \"" << c.given << "\": " << (err ? err->text().chars() : "");
        const Credential* cred = job->credential();
        ASSERT_NE(cred, nullptr);
        EXPECT_STREQ(cred->uname.chars(), c.name.c_str()) << c.given;
        EXPECT_EQ(cred->uid, c.uid) << c.given;
        EXPECT_EQ(cred->gid, c.gid) << c.given;
        EXPECT_STREQ(cred->gname.chars(), c.group.c_str()) << c.given;
        EXPECT_STREQ(cred->homeDir.chars(), c.home.c_str()) << c.given;
    }
    // With a name the database lacks, the parse fails and does not fall back to the calling user,
    // as it does for an empty name.
    opt.userName = "no_such_user_kw";
    EXPECT_NE(parse(text), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->text().chars()).find("no_such_user_kw"), std::string::npos) << err->text().chars();
}
