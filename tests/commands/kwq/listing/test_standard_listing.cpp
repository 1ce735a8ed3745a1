// The standard table's identifier shortening, its order of lines and the
// width pass of "-W".
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "captured_output.h"
#include "listing/standard_listing.h"
#include "records/job/step.h"
#include "records/machine/qx_partition.h"

namespace {

_kwq_step step_of(_kwq_job& j, const std::string& host, int job, int step)
{
    j.job_number = job;
    _kwq_step s;
    s.job = &j;
    s.id_host = host;
    s.step_number = step;
    return s;
}

TEST(StandardListing, IdentifierShortening)
{
    struct Case {
        std::string host;
        int job, step, width, hostCut, numberCut;
        std::string id;
    };
    const Case cases[] = {
        // A long host and a long number: both cut, 24 characters in all.
        {std::string(30, 'h'), 123456, 0, 24, 18, 5, std::string(17, 'h') + "-.1234-"},
        // A host of 12 and a number text of 13: only the number is cut.
        {"abcdefghijkl", 1234567890, 12, 24, 18, 5, "abcdefghijkl.1234567890-"},
        // Short enough: never cut.
        {"abcdefghij", 12, 0, 24, 18, 5, "abcdefghij.12.0"},
        // The domain goes first.
        {"node1.example.org", 42, 1, 24, 18, 5, "node1.42.1"},
        // A long host with a short number: the host is cut.
        {std::string(30, 'h'), 7, 0, 17, 12, 4, std::string(12, 'h') + "-.7.0"},
    };
    for (const Case& c : cases) {
        _kwq_job j;
        _kwq_step s = step_of(j, c.host, c.job, c.step);
        std::string id = CreateIdString(&s, c.width, c.hostCut, c.numberCut);
        EXPECT_EQ(id, c.id) << c.host;
        if (id.size() > 15 && c.width == 24) {
            EXPECT_EQ(id.size(), 24u);
        }
    }
    // A job moved to another job queue daemon keeps its identifier.
    {
        _kwq_job j;
        j.schedd_host = "m1";
        _kwq_step s = step_of(j, "m2", 3, 0);
        EXPECT_EQ(std::string(CreateIdString(&s, 24, 18, 5)), "m2.3.0");
    }
    W_option = 1;
    _kwq_job j;
    _kwq_step s = step_of(j, std::string(30, 'h'), 123456, 0);
    EXPECT_EQ(std::string(CreateIdString(&s, 24, 18, 5)), std::string(30, 'h') + ".123456.0");
    init_default_disp_recs();
    DisplayStepStandard(PASS_WIDTH, &s, 0);
    EXPECT_EQ(dispRecs[0].width, 39);
    W_option = 0;
}

// A text shorter than the length is itself; a longer one is cut to the
// length, at most 4,095 characters; an identifier is capped at 1,023.
TEST(StandardListing, TruncatedTexts)
{
    EXPECT_STREQ(trunc_string("ab", 3), "ab");
    EXPECT_STREQ(trunc_string("abcdef", 3), "abc");
    EXPECT_STREQ(trunc_string("abc", 3), "abc");
    EXPECT_STREQ(trunc_string(nullptr, 3), "");
    const std::string big(5000, 'x');
    EXPECT_EQ(std::string(trunc_string(big.c_str(), 5000)), std::string(4095, 'x'));
    W_option = 1;
    _kwq_job j;
    _kwq_step s = step_of(j, std::string(1100, 'h'), 7, 0);
    EXPECT_EQ(std::string(CreateIdString(&s, 24, 18, 5)), std::string(1023, 'h'));
    W_option = 0;
}

TEST(StandardListing, LinesComeOutByGroupPriorityAndAgeStably)
{
    init_default_disp_recs();
    struct In {
        int state, sysprio;
        long date;
        const char* cls;
    };
    // Query order; equal lines (same state, priority, date) keep it.
    const In in[] = {{8, 0, 10, "done"}, {0, 5, 30, "idleA"}, {3, 1, 50, "run1"}, {0, 5, 20, "idleB"},
                     {0, 9, 40, "idleC"}, {1, 0, 5, "pend"}, {0, 5, 20, "idleD"}, {17, 0, 1, "hold"}};
    std::vector<_kwq_job> jobs(8);
    for (int i = 0; i < 8; i++) {
        jobs[i].job_number = i + 1;
        jobs[i].owner = "u";
        jobs[i].queue_date = in[i].date;
        _kwq_step s;
        s.job = &jobs[i];
        s.id_host = "node1";
        s.state = in[i].state;
        s.q_sysprio = in[i].sysprio;
        s.class_name = in[i].cls;
        DisplayStepStandard(PASS_LINE, &s, 0);
    }
    ASSERT_EQ(query_status_lines.size(), 8u);
    std::string out = captured_output(DisplayQueryStatusLines);
    std::vector<std::string> order;
    for (const char* c : {"run1", "pend", "idleC", "idleB", "idleD", "idleA", "hold", "done"}) order.push_back(c);
    size_t at = 0;
    for (const std::string& c : order) {
        size_t p = out.find(c, at);
        ASSERT_NE(p, std::string::npos) << c << "\n" << out;
        at = p;
    }
    EXPECT_TRUE(query_status_lines.empty());
}

TEST(StandardListing, RunningOnColumn)
{
    init_default_disp_recs();
    struct Case {
        int state;
        std::string option, machine, shown;
    };
    const Case cases[] = {{3, "", "m1.example.org", "m1"},
                          {0, "", "m1.example.org", "(alloc)"},
                          {17, "", "m1", ""},
                          {3, "SCALE_ACROSS", "m1", "scale_across"},
                          {0, "scale_across", "m1", ""}};
    for (const Case& c : cases) {
        _kwq_job j;
        j.job_number = 1;
        _kwq_step s;
        s.job = &j;
        s.id_host = "n";
        s.state = c.state;
        s.cluster_option = c.option;
        s.machines = {c.machine};
        DisplayStepStandard(PASS_LINE, &s, 0);
        ASSERT_EQ(query_status_lines.size(), 1u);
        std::string line = query_status_lines[0]->text;
        // Id 24, Owner 10, Submitted 11, ST 2, PRI 3, Class 12, each followed by a blank.
        ASSERT_GE(line.size(), 68u);
        std::string tail = line.substr(68);
        while (!tail.empty() && tail.back() == ' ') tail.pop_back();
        EXPECT_EQ(tail, c.shown) << c.state << " " << c.option;
        captured_output(DisplayQueryStatusLines);   // printed unseen, which empties the list
    }
}

// "-b": the partition of a running machine-line step (its job and
// partition states cut to two characters, its name and size); an idle step
// or one without a partition shows none.
TEST(StandardListing, MachineLineColumns)
{
    init_default_disp_recs();
    Step* st = Step::createNew();
    st->get_ref(nullptr);
    struct Case {
        int state;
        const char* partition;
        std::string shown;
    };
    const Case cases[] = {{3, "KW27010305120001", "RU RE KW27010305120001 1024"},
                          {0, "KW27010305120001", ""},
                          {3, "", ""}};
    for (const Case& c : cases) {
        _kwq_job j;
        j.job_number = 1;
        _kwq_step s;
        s.job = &j;
        s.id_host = "n";
        s.state = c.state;
        s.step_type = 4;
        s.step_obj = st;
        st->partitionId = c.partition;
        st->partitionSize = 1024;
        st->partitionState = QX_PARTITION_READY;
        st->partitionJobState = QX_JOB_RUNNING;
        DisplayStepStandard(PASS_LINE, &s, FORM_MACHINE_LINE);
        ASSERT_EQ(query_status_lines.size(), 1u);
        std::string line = query_status_lines[0]->text;
        // Id 24, Owner 10, Submitted 11 and KW 2, each followed by a blank.
        ASSERT_GE(line.size(), 51u);
        std::string tail = line.substr(51);
        // The values, one blank between them.
        std::istringstream in(tail);
        std::string words, w;
        while (in >> w) words += (words.empty() ? "" : " ") + w;
        EXPECT_EQ(words, c.shown) << c.state << " " << line;
        captured_output(DisplayQueryStatusLines);   // printed unseen, which empties the list
    }
    st->rel_ref(nullptr);
}

}  // namespace
