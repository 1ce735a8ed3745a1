// The builder's job command file: the writer's lines, the composition of
// requirement terms, the setters' refusals, the reader's round trip, the
// class listing and the submit line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "builder_requirements.h"
#include "requirements_dialog.h"
#include "builder_restore.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_submit.h"
#include "builder_window.h"
#include "cmd_file_writer.h"
#include "console_fixture.h"
#include "console_temp.h"
#include "runners.h"

namespace {

// Starts each test with a fresh one-step job; the reader and failure tests build on it too.
class Writer : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        builder_new_job();
        found_errors = 0;
    }
    // Looks up the current step on every call. After insert_proc_after_current() it therefore
    // means the new step, while First_Proc still means the first.
    BuilderStep* step() { return BuilderProcs; }
    std::string block(const WriterFacts& f = {true, true}) { return step_block_text(step(), f, nullptr); }
    // Stores a value without going through a setter, so no check or message takes part. The old
    // value is freed, so the slot must hold a heap string or null.
    static void put(char*& slot, const char* v)
    {
        std::free(slot);
        slot = v ? strdup(v) : nullptr;
    }
};

const std::string kEmptyTail = "# @ coschedule = no \n# @ queue\n\n";

TEST_F(Writer, EmptyStepWritesTheFixedLines)
{
    const std::string text = job_file_text(First_Proc, {true, true}, nullptr);
    // The tail ends the step with a blank line, and the file adds one more line break after the
    // last step.
    EXPECT_EQ(text, "#!/bin/ksh\n# @ job_type = serial\n# @ notification = always\n# @ checkpoint = no\n" + kEmptyTail + "\n");
}

TEST_F(Writer, PriorityAndNodeForms)
{
    struct Case {
        int priority, node_min, node_max;
        const char* expect;   // the lines between checkpoint and coschedule, and node lines
    } cases[] = {
        {-1, -1, -1, ""},
        {0, -1, -1, "# @ user_priority = 0\n"},
        {-1, 2, 4, "# @ node = 2,4\n"},
        {-1, -1, 4, "# @ node = ,4\n"},
        {-1, 2, -1, "# @ node = 2\n"},
    };
    // The empty text of the first case is found in any string, so that case is really tested by
    // the two presence checks: -1 means unset and writes no line, whereas priority 0 is a real
    // value and must be written.
    for (const Case& c : cases) {
        step()->user_priority = c.priority;
        step()->node_min = c.node_min;
        step()->node_max = c.node_max;
        store_job_type(step(), 1);
        const std::string b = block();
        EXPECT_NE(b.find(c.expect), std::string::npos) << b;
        EXPECT_EQ(b.find("user_priority") != std::string::npos, c.priority >= 0) << b;
        EXPECT_EQ(b.find("# @ node") != std::string::npos, c.node_min >= 0 || c.node_max >= 0) << b;
    }
}

TEST_F(Writer, SchedulerAndNetworkLines)
{
    store_job_type(step(), 1);
    step()->node_model = 1;
    put(step()->tasks_per_node, "2");
    put(step()->net_mpi, "mpi");
    put(step()->net_mpi_type, "sn_all");
    put(step()->net_mpi_mode, "US");
    put(step()->net_zoma, "zoma");
    put(step()->net_zoma_type, "sn_single");
    // With both facts false the scheduler-dependent lines disappear, although the step still holds
    // their values.
    const std::string def = block({false, false});
    EXPECT_EQ(def.find("tasks_per_node"), std::string::npos) << def;
    EXPECT_EQ(def.find("network"), std::string::npos) << def;
    const std::string bf = block({true, true});
    EXPECT_NE(bf.find("# @ tasks_per_node = 2\n"), std::string::npos) << bf;
    // The fields after the type have fixed places, so an empty one keeps its comma: "sn_all,,US".
    // Empty places at the end are left out.
    EXPECT_NE(bf.find("# @ network.MPI = sn_all,,US\n"), std::string::npos) << bf;
    EXPECT_EQ(bf.find("network.ZOMA"), std::string::npos) << bf;   // the ZOMA name is exact
    put(step()->net_zoma, "ZOMA");
    put(step()->net_mpi_instances, "2");
    put(step()->net_mpi_rcxtblocks, "4");
    const std::string full = block({true, true});
    // Instances and blocks are written as name=value after the communication level, whose empty
    // place leaves the two commas behind US.
    EXPECT_NE(full.find("# @ network.MPI = sn_all,,US,,instances=2,rcxtblocks=4\n"), std::string::npos) << full;
    EXPECT_NE(full.find("# @ network.ZOMA = sn_single\n"), std::string::npos) << full;
}

TEST_F(Writer, CheckpointBlockMakesTheFileExecutable)
{
    put(step()->restart_from_ckpt, "YES");
    put(step()->ckpt_file, "/tmp/ck");
    bool executable = false;
    const std::string text = job_file_text(First_Proc, {true, true}, &executable);
    EXPECT_TRUE(executable);
    EXPECT_NE(text.find("# @ ckpt_file = /tmp/ck\n"), std::string::npos);
    // A step of type 2 writes neither checkpoint nor ckpt_file, even though the file name set
    // above is still stored.
    store_job_type(step(), 2);
    step()->checkpoint = 1;
    const std::string qx = block();
    EXPECT_EQ(qx.find("checkpoint"), std::string::npos) << qx;
    EXPECT_EQ(qx.find("ckpt_file"), std::string::npos) << qx;
}

TEST_F(Writer, ClusterFilesAffinityAndScript)
{
    char* out[] = {strdup(" "), strdup(""), strdup("/a")};
    char* in[] = {strdup(" "), strdup("/b")};
    // The step borrows these local arrays for one call of the writer; their contents are freed by
    // hand below.
    step()->cluster_output_files = out;
    step()->cluster_output_count = 3;
    step()->cluster_input_files = in;
    step()->cluster_input_count = 2;
    put(step()->rset, "RSET_MCM_AFFINITY");
    // The codes become words: 1 gives mcm_mem_pref, 7 gives mcm_accumulate, and -1 adds nothing
    // for the middle option.
    step()->mcm_mem_affinity = 1;
    step()->mcm_sni_affinity = -1;
    step()->mcm_task_affinity = 7;
    const std::string b = block();
    // The blank first input entry is still written, as a line whose value is just a blank.
    EXPECT_NE(b.find("# @ cluster_output_file = /a\n# @ cluster_input_file =  \n# @ cluster_input_file = /b\n"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find("# @ mcm_affinity_options = mcm_mem_pref mcm_accumulate\n"), std::string::npos) << b;
    // The arrays live on this function's stack, so the step must not keep pointing at them after
    // the test. The counts go to 0 with them.
    step()->cluster_output_files = nullptr;
    step()->cluster_input_files = nullptr;
    step()->cluster_output_count = step()->cluster_input_count = 0;
    for (char* p : out) std::free(p);
    for (char* p : in) std::free(p);

    // Two slots for one line: calloc leaves the second null, which ends the list. Array and text
    // are on the heap because a step's script is released with free_strings.
    char** script = static_cast<char**>(std::calloc(2, sizeof(char*)));
    script[0] = strdup("echo one\n");
    First_Proc->script = script;
    insert_proc_after_current();
    char** second = static_cast<char**>(std::calloc(2, sizeof(char*)));
    second[0] = strdup("echo two\n");
    // The inserted step may already have a script of its own, which has to be freed before the
    // pointer is replaced.
    free_strings(BuilderProcs->script);
    BuilderProcs->script = second;
    const std::string text = job_file_text(First_Proc, {true, true}, nullptr);
    EXPECT_NE(text.find("echo one\n"), std::string::npos);
    // The first step's script stands for the whole file; the second step's text is not written.
    EXPECT_EQ(text.find("echo two"), std::string::npos);
}

TEST_F(Writer, RequirementComposition)
{
    put(step()->req_opsys, "Linux");
    put(step()->req_memory, "512");
    // 0 composes the requirements and 1 the preferences, each from its own fields of the step.
    compose_requirements(step(), 0);
    EXPECT_STREQ(step()->requirements, "(OpSys == \"Linux\") &&  (Memory >= 512)");
    fresh_procs();
    put(step()->req_expression, "x > 1");
    put(step()->prf_expression, "x > 1");
    compose_requirements(step(), 0);
    compose_requirements(step(), 1);
    // The same free expression gets a leading blank as a requirement but none as a preference. The
    // comparisons are exact because this text goes into the file.
    EXPECT_STREQ(step()->requirements, " (x > 1)");
    EXPECT_STREQ(step()->preferences, "(x > 1)");
    char* m = cmdStringToSet("a b", "Machine");
    // Machine names become one set, so any of them matches, while the Arch values below are joined
    // with && as separate terms.
    EXPECT_STREQ(m, "(Machine == {\"a\" \"b\"} )");
    std::free(m);
    char* a = cmdStringToSet("a b", "Arch");
    EXPECT_STREQ(a, "(Arch == \"a\") && (Arch == \"b\")");
    std::free(a);
    char* p = cmdStringToReqPref("p1", "Pool");
    // A pool is written without quotes, unlike the machine and architecture names.
    EXPECT_STREQ(p, "(Pool == p1)");
    std::free(p);
    fresh_procs();
    compose_requirements(step(), 0);
    // With nothing to compose the field is null, not an empty string.
    EXPECT_EQ(step()->requirements, nullptr);
}

TEST_F(Writer, SettersRefuseAndKeep)
{
    struct Case {
        // Text, value before, value after, and whether an error is counted. "150" is cut to 100.
        // "abc" keeps an earlier 20 silently, but with nothing set before (-1) it counts as an
        // error. Empty text keeps the 30.
        const char* text;
        int before, after;
        bool error;
    } cases[] = {{"150", -1, 100, false}, {"+0", -1, 0, false}, {"0", -1, 0, false},
                 {"abc", 20, 20, false},  {"abc", -1, -1, true}, {"", 30, 30, false}};
    for (const Case& c : cases) {
        step()->user_priority = c.before;
        // The count stays set once raised, so it is cleared for each case.
        found_errors = 0;
        cmdSetPriority(c.text);
        EXPECT_EQ(step()->user_priority, c.after) << c.text;
        EXPECT_EQ(found_errors != 0, c.error) << c.text;
    }
    cmdSetExecutable("/bin/sleep");
    found_errors = 0;
    // The line break would let one value write a second keyword line into the job file. It is
    // refused, and the earlier executable stays.
    cmdSetExecutable("/bin/true\n# @ class = other");
    EXPECT_STREQ(step()->executable, "/bin/sleep");
    EXPECT_EQ(found_errors, 1);
    // Empty text is not a refusal: it clears the field to null.
    cmdSetExecutable("");
    EXPECT_EQ(step()->executable, nullptr);
    found_errors = 0;
    // The word is matched without regard to case and stored in lower case; an unknown word keeps
    // the earlier one.
    cmdSetNodeUsage("SHARED");
    EXPECT_STREQ(step()->node_usage, "shared");
    cmdSetNodeUsage("odd");
    EXPECT_STREQ(step()->node_usage, "shared");
    EXPECT_EQ(found_errors, 1);
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(Writer, SaveRestoreSaveGivesTheSameText)
{
    cmdSetExecutable("/bin/sleep");
    cmdSetParameters("30");
    cmdSetClass("small");
    cmdSetWallClockLimit("00:10:00");
    cmdSetPriority("20");
    // Date and time are set separately but written as one startdate line, which the reader must
    // split again.
    cmdSetStartDate("01/02/2027");
    cmdSetStartTime("10:00");
    cmdSetCoschedule(1);
    insert_proc_after_current();
    cmdSetExecutable("/bin/true");
    char** script = static_cast<char**>(std::calloc(2, sizeof(char*)));
    script[0] = strdup("echo done\n");
    First_Proc->script = script;
    const std::string dir = console_private_dir();
    ASSERT_FALSE(dir.empty());
    const std::string first = dir + "/first.cmd", second = dir + "/second.cmd";
    ASSERT_TRUE(cmdSaveJob(first.c_str(), 1));
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    // Only the owner may read or write the saved copy. The mask removes the file type bits from
    // the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(cmdSaveJob(first.c_str(), 1));   // an internal copy is never written through a name that exists
    // Empties the builder, so that whatever is there afterwards can only have come from the file.
    fresh_procs();
    ASSERT_EQ(build_restore(first.c_str(), 0), 1);
    EXPECT_EQ(Total_Num_Steps, 2);
    ASSERT_TRUE(cmdSaveJob(second.c_str(), 1));
    auto masked = [](std::string t) { return t; };
    EXPECT_EQ(masked(read_file(first)), masked(read_file(second)));
    EXPECT_NE(read_file(second).find("# @ startdate = 01/02/2027 10:00\n"), std::string::npos);
    EXPECT_NE(read_file(second).find("# @ coschedule = yes \n"), std::string::npos);

    // Defaults mode stops at the first queue.
    fresh_procs();
    ASSERT_EQ(build_restore(first.c_str(), 1), 1);
    EXPECT_EQ(Total_Num_Steps, 1);
    EXPECT_STREQ(BuilderProcs->executable, "/bin/sleep");
    // The script follows the last queue line, so a reading that stops at the first one never gets
    // to it.
    EXPECT_EQ(First_Proc->script, nullptr);
    unlink(first.c_str());
    unlink(second.c_str());
}

TEST_F(Writer, ReaderMessagesAndNqs)
{
    const std::string dir = console_private_dir();
    const std::string jcf = dir + "/odd.cmd";
    {
        std::ofstream f(jcf);
        // Each line takes another path through the reader: a keyword in upper case, an unknown
        // word, a keyword it does not support, a value that is translated, and a date without a
        // time.
        f << "# @ CPU_LIMIT = 100\n# @ notification = sometimes\n# @ arch = x86\n# @ checkpoint = user_initiated\n"
             "# @ startdate = 01/02/2027\n# @ queue\n";
    }
    fresh_procs();
    output();
    ASSERT_EQ(build_restore(jcf.c_str(), 0), 1);
    const std::string log = output();
    EXPECT_STREQ(BuilderProcs->cpu_limit, "100");
    // The unknown word is reported and the step ends up with 1; the restore as a whole still
    // succeeds.
    EXPECT_EQ(BuilderProcs->notification, 1);
    EXPECT_NE(log.find("2539-132  sometimes is not a valid notification option"), std::string::npos) << log;
    EXPECT_NE(log.find("2539-143 The \"arch\" keyword"), std::string::npos) << log;
    EXPECT_NE(log.find("checkpoint = user_initiated is translated to yes."), std::string::npos) << log;
    EXPECT_EQ(BuilderProcs->checkpoint, 1);
    // A date without a time is not taken over.
    EXPECT_EQ(BuilderProcs->start_date, nullptr);
    const std::string nqs = dir + "/job.nqs";
    {
        std::ofstream f(nqs);
        // Options in the NQS form, closed by a bare "#@$", with shell commands after them.
        f << "#@$-q small\n#@$-LT 5\n#@$\necho hi\n";
    }
    fresh_procs();
    output();
    ASSERT_EQ(build_restore(nqs.c_str(), 0), 1);
    // The file holds the commands itself, so its own path becomes the step's executable.
    EXPECT_STREQ(BuilderProcs->executable, nqs.c_str());
    EXPECT_STREQ(BuilderProcs->class_, "small");
    // NQS names are exact: "-LT" is not "-lt".
    EXPECT_EQ(BuilderProcs->cpu_limit, nullptr);
    EXPECT_NE(output().find("2539-143 The \"-LT\" keyword"), std::string::npos);
    unlink(jcf.c_str());
    unlink(nqs.c_str());
}

TEST_F(Writer, ClassListingAndSubmitLine)
{
    const char* listing =
        "=============== Class small ===============\n                Name: small\n  Priority: 0\n"
        "=============== Class big ===============\n                Name: big\n";
    int found = 0;
    char** names = parse_class_names(listing, 9, &found);
    // Has to stop the test on failure, because the next lines index the list.
    ASSERT_EQ(found, 2);
    EXPECT_STREQ(names[0], "small");
    EXPECT_STREQ(names[1], "big");
    free_strings(names);
    names = parse_class_names(listing, 5, &found);
    EXPECT_EQ(found, 1);
    free_strings(names);

    // The path is quoted, so its blank does not split it into two arguments.
    EXPECT_EQ(submit_command("/a b/x.cmd", 0), "kwsubmit '/a b/x.cmd'");
    // Set directly as a heap string, since it is freed below. Its semicolon must stay inside the
    // quotes of the submit line.
    submit_cluster = strdup("c1;rm");
    EXPECT_EQ(submit_command("/x.cmd", 0), "kwsubmit -X 'c1;rm' '/x.cmd'");
    EXPECT_EQ(submit_command("/x.cmd", 1), "kwsubmit '/x.cmd'");
    std::free(submit_cluster);
    submit_cluster = nullptr;
    const std::string name = console_private_name("CON1.", ".cmd");
    EXPECT_NE(name.find("/CON1.0.cmd"), std::string::npos);
    // A name is only proposed, not reserved. Creating the file makes number 0 taken, and the next
    // call moves on to 1.
    std::ofstream(name).put('x');
    EXPECT_NE(console_private_name("CON1.", ".cmd").find("/CON1.1.cmd"), std::string::npos);
    unlink(name.c_str());
}

}  // namespace

namespace {

// Adds a full write, read and write cycle to the writer's fixture, for comparing the two texts.
class Reader : public Writer {
protected:
    // The job written, read back into an emptied builder and written
    // again.
    std::pair<std::string, std::string> round_trip()
    {
        // The same path serves both saves. It is unlinked in between because an internal save
        // refuses an existing name, and the builder is emptied before the reading so that no old
        // value can pass for a restored one.
        const std::string path = console_private_name("trip.", ".cmd");
        EXPECT_TRUE(cmdSaveJob(path.c_str(), 1));
        const std::string first = read_file(path);
        builder_new_job();
        EXPECT_EQ(build_restore(path.c_str(), 0), 1) << output();
        unlink(path.c_str());
        EXPECT_TRUE(cmdSaveJob(path.c_str(), 1));
        const std::string second = read_file(path);
        unlink(path.c_str());
        return {first, second};
    }
    // Gives the first line with this keyword, without its line break, or "" if there is none. The
    // search includes "# @ " and " = ", so "requirements" does not match a qx_requirements line.
    static std::string line_of(const std::string& text, const std::string& keyword)
    {
        size_t at = text.find("# @ " + keyword + " = ");
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }
};

TEST_F(Reader, EveryWrittenFieldComesBack)
{
    // A literal put into the global configuration, not a heap string, so the test sets it back to
    // null at its end.
    config_info.scheduler_type = const_cast<char*>("BACKFILL");
    cmdSetJobName("trip");
    cmdSetExecutable("/bin/sleep");
    cmdSetParameters("30 40");
    cmdSetEnvironment("COPY_ALL");
    cmdSetCopyEnv("all");
    cmdSetHold("user");
    cmdSetAccountNo("acct1");
    cmdSetGroup("g1");
    cmdSetStepName("s1");
    cmdSetComment("a comment");
    cmdSetNotification(3);
    cmdSetRestart(1);
    cmdSetSameNodes(0);
    cmdSetLargePage(2);
    cmdSetBulkXfer("yes");
    cmdSetSMT("as_is");
    cmdSetNodeUsage("not_shared");
    cmdSetImageSize("100");
    cmdSetNumber("3");
    cmdSetCpuLimit("10,5");
    cmdSetNofileLimit("100");
    cmdSetJobCPULimit("1:00");
    cmdSetJobType(1);
    step()->node_model = 2;
    step()->node_min = 2;
    put(step()->total_tasks, "4");
    put(step()->net_mpi, "MPI");
    put(step()->net_mpi_type, "sn_all");
    put(step()->net_mpi_mode, "US");
    put(step()->net_mpi_comm_level, "HIGH");
    put(step()->net_mpi_instances, "2");
    put(step()->req_opsys, "Linux");
    put(step()->req_memory, "512");
    put(step()->req_machine, "a b");
    put(step()->req_pool, "1");
    put(step()->prf_disk, "100");
    // The resources statement as the Resources dialog composes it.
    static char* resource_names[] = {const_cast<char*>("ConsumableCpus"), nullptr};
    builder_info.resource_names = resource_names;
    builder_info.resource_count = 1;
    put(step()->resources, "ConsumableCpus(1) ");
    put(step()->rset, "rset_mcm_affinity");
    // The other codes of the affinity options: 0 is written as mcm_mem_req, 5 as mcm_sni_none and
    // 6 as mcm_distribute.
    step()->mcm_mem_affinity = 0;
    step()->mcm_sni_affinity = 5;
    step()->mcm_task_affinity = 6;
    // From here on step() is the second step, so the type 2 settings do not touch the parallel
    // step above.
    insert_proc_after_current();
    cmdSetExecutable("/bin/true");
    cmdSetJobType(2);
    step()->qx_request = 2;
    step()->qx_shape[0] = 1;
    step()->qx_shape[1] = 2;
    step()->qx_shape[2] = 3;
    step()->qx_rotate = 2;
    step()->qx_connection = 3;
    const auto trip = round_trip();
    // Equal texts alone could both lack the same field, so some composed lines are also compared
    // word for word below.
    EXPECT_EQ(trip.first, trip.second);
    EXPECT_EQ(line_of(trip.first, "requirements"),
              "# @ requirements = (OpSys == \"Linux\") &&  (Memory >= 512) && (Machine == {\"a\" \"b\"} ) && (Pool == 1)");
    EXPECT_EQ(line_of(trip.first, "network.MPI"), "# @ network.MPI = sn_all,,US,HIGH,instances=2");
    EXPECT_EQ(line_of(trip.first, "mcm_affinity_options"),
              "# @ mcm_affinity_options = mcm_mem_req mcm_sni_none mcm_distribute");
    // The three numbers of the shape are joined with x: 1, 2, 3 give 1x2x3.
    EXPECT_EQ(line_of(trip.first, "qx_shape"), "# @ qx_shape = 1x2x3");
    EXPECT_EQ(Total_Num_Steps, 2);
    config_info.scheduler_type = nullptr;
    builder_info.resource_names = nullptr;
    builder_info.resource_count = 0;
}

TEST_F(Reader, GeometryGoesThroughItsCheck)
{
    config_info.scheduler_type = const_cast<char*>("BACKFILL");
    const std::string path = console_private_name("geometry.", ".cmd");
    // The first geometry skips task 2: its numbers are 0, 1 and 3. The second uses 0, 1 and 2
    // without a gap and is accepted.
    std::ofstream(path) << "# @ job_type = parallel\n# @ task_geometry = {(0,1) (3)}\n# @ queue\n"
                        << "# @ task_geometry = {(0,1) (2)}\n# @ queue\n";
    output();
    ASSERT_EQ(build_restore(path.c_str(), 0), 1);
    const std::string log = output();
    EXPECT_NE(log.find("2539-179  task_geometry, {(0,1) (3)}, is not valid.  It is ignored."), std::string::npos)
        << log;
    // Only the value is dropped. The step itself stays, and the restore still returns 1.
    EXPECT_EQ(First_Proc->task_geometry, nullptr);
    ASSERT_NE(First_Proc->next, nullptr);
    EXPECT_STREQ(First_Proc->next->task_geometry, "{(0,1) (2)}");
    // An accepted geometry also switches the node model to 4.
    EXPECT_EQ(First_Proc->next->node_model, 4);
    unlink(path.c_str());
    config_info.scheduler_type = nullptr;
}

TEST_F(Reader, AdmittedLosses)
{
    // A requirement's KW_Version ">=" is not taken apart: it comes back as
    // the free expression, in one more pair of parentheses.
    put(step()->req_kw_version, "3.1");
    put(step()->qx_req_memory, "64");
    store_job_type(step(), 2);
    char** script = static_cast<char**>(std::calloc(3, sizeof(char*)));
    script[0] = strdup("# a comment line\n");
    script[1] = strdup("echo one\n");
    First_Proc->script = script;
    // No word belongs to this value, so the first file has no notification line. Reading that file
    // gives the default, which the second save writes as "always".
    step()->notification = 7;
    const auto trip = round_trip();
    // The stored text already has its own parentheses. As a free expression it gets a blank and
    // another pair, which explains the two blanks after the equals sign.
    EXPECT_EQ(line_of(trip.second, "requirements"), "# @ requirements =  ((KW_Version >= \"3.1\"))");
    EXPECT_EQ(line_of(trip.second, "qx_requirements"), "# @ qx_requirements =  ((Memory >= 64))");
    // A script line that starts with # is lost on reading, while the command after it is kept.
    EXPECT_EQ(trip.second.find("# a comment line"), std::string::npos);
    EXPECT_NE(trip.second.find("echo one\n"), std::string::npos);
    EXPECT_EQ(line_of(trip.first, "notification"), "");
    EXPECT_EQ(line_of(trip.second, "notification"), "# @ notification = always");
}

TEST_F(Reader, Decomposition)
{
    struct Case {
        const char* text;
        int kind;
        const char* arch;
        // Null means that the field is not compared in this case. Names taken from the text keep a
        // blank after each, as in "a b ".
        const char* memory;
    } cases[] = {
        {"(Arch == {\"a\" \"b\"}) && (Memory >= 64)", REQ_KIND_REQUIREMENTS, "a b ", "64"},
        {"(Arch == \"x86\")", REQ_KIND_PREFERENCES, "x86 ", nullptr},
        {"(Memory >= 32)", REQ_KIND_QX, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        builder_new_job();
        // The parallel-machine terms are a machine-line step's.
        if (c.kind == REQ_KIND_QX) store_job_type(step(), 2);
        KW_TOKEN* t = nullptr;
        // The token array is allocated by scan and handed over through t; it goes back with
        // free_tokens and the same count.
        const int n = scan(c.text, &t);
        ASSERT_GT(n, 0) << c.text;
        EXPECT_EQ(display_requirements(t, n), 0) << c.text;
        build_parse_requirements(t, n, c.kind, 1);
        free_tokens(t, n);
        // Preferences go into fields of their own, so the same term must be looked up in a
        // different place.
        const char* arch = c.kind == REQ_KIND_PREFERENCES ? step()->prf_arch : step()->req_arch;
        if (c.arch) {
            EXPECT_STREQ(arch, c.arch) << c.text;
        }
        if (c.memory) {
            EXPECT_STREQ(step()->req_memory, c.memory) << c.text;
        }
        if (c.kind == REQ_KIND_QX) {
            EXPECT_STREQ(step()->qx_req_memory, "32");
        }
    }
    struct Check {
        const char* text;
        // A result of 0 means the text can be taken apart into the dialog's fields. A second
        // Memory term gives 4, as does Memory with == in place of >=, and the unknown Speed gives
        // 16. An adapter term passes but is counted.
        int result, adapters;
    } checks[] = {{"(Memory >= 64) && (Arch == \"x\")", 0, 0},
                  {"(Memory >= 64) && (Memory >= 32)", 4, 0},
                  {"(Speed == 3)", 16, 0},
                  {"(Adapter == \"en0\")", 0, 1},
                  {"(Memory == 64)", 4, 0}};
    for (const Check& c : checks) {
        KW_TOKEN* t = nullptr;
        const int n = scan(c.text, &t);
        EXPECT_EQ(display_requirements(t, n), c.result) << c.text;
        // The count belongs to the latest call alone: it is 1 for the adapter text and back to 0
        // for the next.
        EXPECT_EQ(found_adapter, c.adapters) << c.text;
        free_tokens(t, n);
    }
    // A writable array, because the function takes a plain char pointer. Braces, quotes and
    // repeated blanks disappear, and each name keeps one blank behind it.
    char set[] = "{ \"a\"   \"b\" }";
    EXPECT_STREQ(build_strip_set(set), "a b ");
}

}  // namespace

namespace {

class Failures : public Writer {};

// A full disk: every write is checked, the failure is shown, nothing says
// "written".
TEST_F(Failures, AWriteThatFailsIsReportedAndNotWritten)
{
    cmdSetExecutable("/bin/sleep");
    output();
    // On Linux this device can be opened, but writes to it fail as on a full disk. The second
    // argument must be 0, since 1 refuses any name that already exists.
    EXPECT_FALSE(cmdSaveJob("/dev/full", 0));
    const std::string log = output();
    EXPECT_NE(log.find("2539-102 Unable to write to file /dev/full."), std::string::npos) << log;
    EXPECT_EQ(log.find("written"), std::string::npos) << log;
}

// A submission whose child cannot be started is undone: nothing pending,
// the copy removed.
TEST_F(Failures, ASubmissionThatCannotStartIsUndone)
{
    const std::string copy = console_private_name("CON1.", ".cmd");
    std::ofstream(copy) << "# @ queue\n";
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit low = was;
    // With descriptors 0 to 2 in use, a limit of 3 leaves none for starting a child. Only the soft
    // limit is lowered, so it can be raised again.
    low.rlim_cur = 3;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool started = cmdSubmit(copy.c_str(), 1, 1);
    // Restored before the checks, which need descriptors again, and whatever the submission
    // returned.
    setrlimit(RLIMIT_NOFILE, &was);
    EXPECT_FALSE(started);
    EXPECT_EQ(cmd_Pending_Submits, 0);
    EXPECT_NE(access(copy.c_str(), F_OK), 0) << "the copy stayed";
    EXPECT_NE(output().find("2539-001"), std::string::npos);
}

TEST_F(Failures, ScriptTextGoesThroughAFreshPrivateFile)
{
    // 13 is the length of the text without its terminating NUL: six characters, a line break and
    // six more. The last line comes back with a line break added.
    char** lines = cmdReadScriptFile(nullptr, "echo a\necho b", 13);
    ASSERT_NE(lines, nullptr);
    EXPECT_STREQ(lines[0], "echo a\n");
    EXPECT_STREQ(lines[1], "echo b\n");
    EXPECT_EQ(lines[2], nullptr);
    free_strings(lines);
    // Number 0 is proposed again only if the file used for the script has been removed.
    EXPECT_TRUE(console_private_name("xvorax_", ".script").find("xvorax_0.script") != std::string::npos)
        << "the script's file stayed";
    const std::string odd = console_private_name("odd.", ".cmd");
    // The accented letter is two bytes, both outside the ASCII range, in an otherwise valid job
    // file.
    std::ofstream(odd) << "# @ comment = caf\xc3\xa9\n# @ queue\n";
    FILE* f = std::fopen(odd.c_str(), "r");
    output();
    EXPECT_GT(nls_check_file(f), 0);
    EXPECT_NE(output().find("2539-159 The input file contains non-ASCII characters"), std::string::npos);
    std::fclose(f);
    unlink(odd.c_str());
}

}  // namespace

namespace {

// At file level because the refresh hook is a lambda without captures.
int refreshes = 0;
// Does nothing on purpose: the timer exists only to wake the event loop.
void tick(XtPointer, XtIntervalId*) {}

// Two submissions started together refresh the job list once, after the
// second ends; each copy goes when its submission ends.
TEST_F(Failures, TwoSubmissionsRefreshOnce)
{
    if (!AppContext) AppContext = XtCreateApplicationContext();
    const std::string dir = console_private_dir();
    const std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0700);
    // The first submission ends after the second has started.
    std::ofstream(bin + "/kwsubmit") << "#!/bin/sh\ncase \"$1\" in *first*) sleep 0.3;; esac\necho \"submitted $1\"\n";
    // The shell runs the script only if it is executable, and the changed path makes it found
    // before any other kwsubmit.
    chmod((bin + "/kwsubmit").c_str(), 0755);
    const std::string path = std::getenv("PATH");
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    refreshes = 0;
    submit_refresh = [] { refreshes++; };
    const std::string a = dir + "/first.cmd", b = dir + "/second.cmd";
    std::ofstream(a) << "# @ queue\n";
    std::ofstream(b) << "# @ queue\n";
    ASSERT_TRUE(cmdSubmit(a.c_str(), 1, 1));
    ASSERT_TRUE(cmdSubmit(b.c_str(), 1, 1));
    // Both count as pending here because their ends are noticed only when the loop below handles
    // events.
    EXPECT_EQ(cmd_Pending_Submits, 2);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs until both have ended, or gives up after ten seconds so that a lost child cannot hang
    // the test.
    while (cmd_Pending_Submits > 0 && std::chrono::steady_clock::now() < end) {
        // XtAppProcessEvent blocks until something happens. A timer of 20 ms makes it return, so
        // the deadline is looked at regularly.
        XtIntervalId t = XtAppAddTimeOut(AppContext, 20, tick, nullptr);
        XtAppProcessEvent(AppContext, XtIMTimer | XtIMAlternateInput);
        XtRemoveTimeOut(t);
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(cmd_Pending_Submits, 0);
    // Neither 0 nor 2: the end of the first submission must not refresh while the second is still
    // pending.
    EXPECT_EQ(refreshes, 1);
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_NE(access(b.c_str(), F_OK), 0);
    const std::string log = output();
    EXPECT_NE(log.find("submitted " + a), std::string::npos) << log;
    EXPECT_NE(log.find("submitted " + b), std::string::npos) << log;
    unlink((bin + "/kwsubmit").c_str());
    rmdir(bin.c_str());
}

}  // namespace
