// The builder's Requirements, Preferences and Resources dialogs without a
// display: the resources statement Save composes (units, the ConsumableCpus
// bound, its refusals), the reader's resources and adapter lines, the two
// expression setters' refusals, and the script window's store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "builder_restore.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_tools.h"
#include "builder_window.h"
#include "config_facts.h"
#include "console_fixture.h"
#include "console_temp.h"
#include "requirements_dialog.h"
#include "resources_dialog.h"

namespace {

class Dialogs : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        // The arrays are static because builder_info keeps plain pointers to them after SetUp
        // returns. The order of the names matters: the texts in the tests are matched to them by
        // position, so the second text is always the one for ConsumableMemory.
        static char* names[] = {const_cast<char*>("ConsumableCpus"), const_cast<char*>("ConsumableMemory"),
                                const_cast<char*>("Scratch"), nullptr};
        static char* nets[] = {const_cast<char*>("css0"), nullptr};
        builder_info.resource_names = names;
        builder_info.resource_count = 3;
        builder_info.networks = nets;
        builder_info.network_count = 1;
        config_info.consumable_cpus_check = 0;
        builder_new_job();
        found_errors = 0;
    }
    void TearDown() override
    {
        // The builder is emptied while the configured names are still in place, and only then are
        // the pointers and counts dropped, so that no later test sees this fixture's
        // configuration.
        builder_new_job();
        builder_info.resource_names = nullptr;
        builder_info.resource_count = 0;
        builder_info.networks = nullptr;
        builder_info.network_count = 0;
        ConsoleTest::TearDown();
    }
    // The file read into an emptied builder.
    int restore(const std::string& text)
    {
        const std::string path = console_private_name("restore.", ".cmd");
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before build_restore opens the path.
        std::ofstream(path) << text;
        builder_new_job();
        // The result is held back so that the file can be removed before returning. The tests
        // expect 1 for a read that finished, even when a statement in it was ignored.
        const int r = build_restore(path.c_str(), 0);
        unlink(path.c_str());
        return r;
    }
};

TEST_F(Dialogs, ResourcesSaveComposesTheStatement)
{
    // Each row gives one text per configured resource. A unit closes up to its number, so "512 mb"
    // gives (512mb), while a bare 512 keeps a blank where the unit would be, (512 ). Empty fields
    // are left out and every term ends with a blank. Zero CPUs pass with the check at 0 and are
    // refused at 1, while -1 is refused even at 0.
    struct Case {
        std::vector<std::string> texts;
        int cpus_check;
        const char* value;   // null: refused with the message
        const char* message;
    } cases[] = {
        {{"2", "512 mb", ""}, 0, "ConsumableCpus(2) ConsumableMemory(512mb) ", ""},
        {{"", "512", ""}, 0, "ConsumableMemory(512 ) ", ""},
        {{"", "  64gb", "7"}, 0, "ConsumableMemory(64gb) Scratch(7) ", ""},
        {{"", "", ""}, 0, "", ""},
        {{"", "0 mb", ""}, 0, nullptr,
         "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.\n"},
        {{"", "mb", ""}, 0, nullptr,
         "2539-190 The value mb in the input field for ConsumableMemory does not start with an integer.\n"},
        {{"", "512 parsecs", ""}, 0, nullptr,
         "2539-189 Unexpected value 512 parsecs is found in input field for ConsumableMemory.\n"},
        {{"0", "", ""}, 0, "ConsumableCpus(0) ", ""},
        {{"0", "", ""}, 1, nullptr,
         "2539-186 The resource requirement ConsumableCpus must have a value greater than zero.\n"},
        {{"-1", "", ""}, 0, nullptr,
         "2539-121 The resource requirement ConsumableCpus must have a value greater than or equal to zero.\n"},
    };
    for (const Case& c : cases) {
        config_info.consumable_cpus_check = c.cpus_check;
        // The count is reset for every row, because a refusal must add exactly one error.
        found_errors = 0;
        // The marker text shows that a refused set of fields leaves the caller's value as it was,
        // so a caller must look at the result before using it.
        std::string value = "untouched";
        const int r = compose_resources(c.texts, &value);
        EXPECT_EQ(r, c.value ? 0 : -1) << c.texts[1];
        EXPECT_EQ(value, c.value ? c.value : "untouched") << c.texts[1];
        EXPECT_EQ(found_errors, c.value ? 0 : 1) << c.texts[1];
        EXPECT_EQ(output(), c.message) << c.texts[1];
    }
    // All fields empty store no statement.
    cmdSetResources("ConsumableCpus(1) ");
    // Cancel refills the fields from the stored statement: ConsumableCpus(1) puts 1 in the first
    // field and leaves the other two empty.
    Build_Cancel_Resources(nullptr, nullptr, nullptr);
    EXPECT_EQ(resource_texts(), (std::vector<std::string>{"1", "", ""}));
    clear_Resources_array();
    Build_Save_Resources(nullptr, nullptr, nullptr);
    // The pointer itself is null, not an empty string, so the statement stored just above is gone.
    EXPECT_EQ(BuilderProcs->resources, nullptr);
}

TEST_F(Dialogs, TheReaderFillsTheResourcesFields)
{
    ASSERT_EQ(restore("# @ resources = consumablememory(512 mb) ConsumableCpus(2)\n# @ queue\n"), 1) << output();
    // Names are matched without regard to case and written back in the configured spelling and
    // order, so ConsumableCpus comes first although the file names the memory first.
    EXPECT_STREQ(BuilderProcs->resources, "ConsumableCpus(2) ConsumableMemory(512mb) ");
    // A bad statement: nothing stored, the fields emptied.
    output();
    // The missing closing parenthesis after Scratch(3 costs the whole statement, including the
    // well-formed ConsumableCpus(2), but the read itself still finishes with 1.
    ASSERT_EQ(restore("# @ resources = ConsumableCpus(2) Scratch(3\n# @ queue\n"), 1);
    EXPECT_EQ(BuilderProcs->resources, nullptr);
    EXPECT_EQ(resource_texts(), (std::vector<std::string>{"", "", ""}));
    EXPECT_NE(output().find("2539-183 The resources statement is not valid.  It is ignored.\n"), std::string::npos);
    // No consumable resources configured: the whole value is named.
    builder_info.resource_count = 0;
    ASSERT_EQ(restore("# @ resources = ConsumableCpus(2)\n# @ queue\n"), 1);
    EXPECT_EQ(BuilderProcs->resources, nullptr);
    EXPECT_NE(output().find("2539-188 The consumable resource ConsumableCpus(2) is not defined.  It is ignored.\n"),
              std::string::npos);
}

TEST_F(Dialogs, AnAdapterRequirementBecomesTheNetwork)
{
    store_job_type(BuilderProcs, 1);
    ASSERT_EQ(restore("# @ job_type = parallel\n# @ requirements = (Adapter == \"varn_ip\") && (Memory >= 64)\n"
                      "# @ queue\n"),
              1);
    EXPECT_NE(output().find("The information in the Network window is generated from the Adapter varn_ip in the "
                            "\"Requirements\" line.\n"),
              std::string::npos);
    // The requirements line is split at its terms: the adapter term becomes an MPI network on
    // css0, the one configured network, and the memory term goes to its own field. The adapter
    // field stays null so that the term is not kept twice.
    EXPECT_NE(BuilderProcs->net_mpi, nullptr);
    EXPECT_STREQ(BuilderProcs->net_mpi_type, "css0");
    EXPECT_STREQ(BuilderProcs->req_memory, "64");
    EXPECT_EQ(BuilderProcs->req_adapter, nullptr);
    // An adapter that is not configured is named and dropped.
    ASSERT_EQ(restore("# @ job_type = parallel\n# @ requirements = (Adapter == \"ethernet\")\n# @ queue\n"), 1);
    EXPECT_NE(output().find("2539-152  The Adapter ethernet in the \"Requirements\" line is ignored because it is "
                            "not configured.\n"),
              std::string::npos);
    EXPECT_EQ(BuilderProcs->net_mpi, nullptr);
    // A "varn_user" adapter waits for the end of the read, past the
    // preferences line the writer puts after it: the file's own network
    // statement wins, and says so.
    ASSERT_EQ(restore("# @ job_type = parallel\n# @ requirements = (Adapter == \"varn_user\")\n"
                      "# @ preferences = (Disk >= 1)\n# @ network.MPI = css0,,US\n# @ queue\n"),
              1);
    // The text is kept in a variable because output() hands over what has gathered and starts
    // again empty, and the failure message needs it a second time.
    const std::string said = output();
    EXPECT_NE(said.find("2539-150  The Adapter varn_user in the \"Requirements\" line is ignored because there "
                            "is already a network keyword in the job cmd file.\n"),
              std::string::npos)
        << said;
    EXPECT_STREQ(BuilderProcs->net_mpi_type, "css0");
    // The preferences line between the two network sources is still read in full, so the waiting
    // adapter does not disturb it.
    EXPECT_STREQ(BuilderProcs->prf_disk, "1");
}

// A free expression on an attribute the dialogs have no field for comes
// back whole as the free expression, where it was dropped as not valid.
TEST_F(Dialogs, AFreeExpressionOutsideTheFieldsIsKept)
{
    ASSERT_EQ(restore("# @ requirements = (Arch == \"x86\") && ((Speed > 3))\n# @ preferences = (Cpus >= 2)\n"
                      "# @ queue\n"),
              1);
    EXPECT_EQ(output().find("is not valid"), std::string::npos);
    // Arch has a field of its own, but Speed has none, so the whole line stays together as the
    // free expression. The Arch field is left null, or the term would be held in two places.
    EXPECT_STREQ(BuilderProcs->req_expression, "(Arch == \"x86\") && ((Speed > 3))");
    EXPECT_EQ(BuilderProcs->req_arch, nullptr);
    EXPECT_STREQ(BuilderProcs->prf_expression, "(Cpus >= 2)");
}

TEST_F(Dialogs, ExpressionSettersRefuseAdapterTerms)
{
    // The two spellings count as the same word, so the counter reaches 2 and the line is refused.
    // Nothing of it is stored.
    cmdSetRequirement("(Adapter == \"a\") || (adapter == \"b\")");
    EXPECT_EQ(BuilderProcs->req_expression, nullptr);
    EXPECT_EQ(found_adapter, 2);
    EXPECT_EQ(output(), "2539-136  Adapter can only occur once in a valid Requirements line.  The \"Requirements\" "
                        "line is ignored.\n");
    // The count left by the refused line must not carry over: an expression without an adapter is
    // accepted right after it.
    cmdSetRequirement("(Speed > 3)");
    EXPECT_STREQ(BuilderProcs->req_expression, "(Speed > 3)");
    // One adapter term is enough for a refusal here, where the requirements setter objects to a
    // second one.
    cmdSetPreference("(Adapter == \"x\")");
    EXPECT_EQ(BuilderProcs->prf_expression, nullptr);
    EXPECT_EQ(output(), "2539-130 Adapter preference is not supported.  It is ignored.\n");
    // Adapters is a longer word, not the term Adapter, so the expression is stored whole.
    cmdSetPreference("(Speed > 3) || (Adapters > 1)");
    EXPECT_STREQ(BuilderProcs->prf_expression, "(Speed > 3) || (Adapters > 1)");
    cmdSetReqPool("2");
    cmdSetPrfLargeMemory("128");
    EXPECT_STREQ(BuilderProcs->req_pool, "2");
    EXPECT_STREQ(BuilderProcs->prf_large_page_memory, "128");
}

TEST_F(Dialogs, TheScriptIsCreatedThenChanged)
{
    // Empty text with no script stored makes no script and says nothing.
    store_script("");
    EXPECT_EQ(First_Proc->script, nullptr);
    EXPECT_EQ(output(), "");
    store_script("echo one\necho two");
    // This check stops the test on null, since the next lines index the list.
    ASSERT_NE(First_Proc->script, nullptr);
    EXPECT_STREQ(First_Proc->script[0], "echo one\n");
    // Each line is stored with its newline, and the last one gets one even though the text ended
    // without it. A null entry closes the list.
    EXPECT_STREQ(First_Proc->script[1], "echo two\n");
    EXPECT_EQ(First_Proc->script[2], nullptr);
    EXPECT_EQ(output(), "Job script has been created.\n");
    // A newline already at the end is not doubled. The message differs from the first one because
    // a script was already there.
    store_script("date\n");
    EXPECT_STREQ(First_Proc->script[0], "date\n");
    EXPECT_EQ(output(), "Current job script has been changed.\n");
}

}  // namespace
