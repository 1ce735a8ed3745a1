// The values of the chosen columns under "-f" and "-r": caps, number forms
// and the step type texts.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "captured_output.h"
#include "common/cmd_lists.h"
#include "listing/custom_listing.h"
#include "listing/standard_listing.h"
#include "records/job/step.h"
#include "records/machine/qx_partition.h"

namespace {

std::string captured(void (*run)(_kwq_step*, int*, int), _kwq_step& s, int code)
{
    return captured_output([&] { run(&s, &code, 1); });
}

void f_line(_kwq_step* s, int* codes, int n) { Display_F_Format(4, s, codes, n); }

int code_of(const char* keyword)
{
    int code = 0;
    EXPECT_EQ(CheckUserFormat(keyword, nullptr, 0, &code), 0) << keyword;
    return code;
}

// The library step of a step of the given type, started on partition KW1
// of 1024 c-nodes (ready, its job running), or never started.
std::vector<Step*> steps;
void partitioned(_kwq_step& s, int type)
{
    Step* st = Step::createNew();
    st->get_ref(nullptr);
    steps.push_back(st);
    st->partitionId = "KW1";
    st->partitionSize = 1024;
    st->partitionState = QX_PARTITION_READY;
    st->partitionJobState = QX_JOB_RUNNING;
    s.step_type = type;
    s.step_obj = st;
}
void unplaced(_kwq_step& s)
{
    partitioned(s, 4);
    s.step_obj->resetQxStepData();
}

TEST(CustomListing, ValuesUnderFAndR)
{
    init_default_disp_recs();
    init_user_disp_recs();
    struct Case {
        const char* keyword;
        void (*set)(_kwq_step&);
        std::string f, r;
    };
    // The dates: without the year under "-f", with it under "-r".
    const long when = 1700000000;
    char fDate[32], rDate[32];
    {
        time_t t = when;
        struct tm tm;
        localtime_r(&t, &tm);
        std::strftime(fDate, sizeof fDate, "%m/%d %H:%M", &tm);
        std::strftime(rDate, sizeof rDate, "%m/%d/%Y %H:%M", &tm);
    }
    const Case cases[] = {
        {"dd", [](_kwq_step& s) { s.dispatch_time = 1700000000; }, fDate, rDate},
        {"dq", [](_kwq_step& s) { s.job->queue_date = 1700000000; }, fDate, rDate},
        {"dq", [](_kwq_step&) {}, std::string(11, ' '), ""},
        // A completion date only for a step that has ended.
        {"dc", [](_kwq_step& s) { s.state = 9; s.completion_date = 1700000000; }, fDate, rDate},
        {"dc", [](_kwq_step& s) { s.state = 2; s.completion_date = 1700000000; }, std::string(11, ' '), ""},
        {"cc", [](_kwq_step& s) { s.state = 8; s.completion_code = 1500; }, "999", "1500"},
        {"cc", [](_kwq_step& s) { s.state = 3; s.completion_code = 1500; }, "   ", ""},
        {"is", [](_kwq_step& s) { s.image_size = 123456789012LL; }, "1.235e+11  ", "123456789012"},
        {"is", [](_kwq_step& s) { s.image_size = 99999999999LL; }, "99999999999", "99999999999"},
        {"jt", [](_kwq_step& s) { s.step_type = 4; }, "    ", ""},
        {"jt", [](_kwq_step& s) { s.step_type = 1; s.mpich = 1; }, "PAR ", "MPICH Parallel"},
        {"jt", [](_kwq_step& s) { s.step_type = 0; }, "SER ", "Serial"},
        {"p", [](_kwq_step& s) { s.user_priority = 1200; }, "999", "1200"},
        {"nh", [](_kwq_step& s) { s.machines = {"a", "b"}; }, "2   ", "2"},
        {"fj", [](_kwq_step& s) { s.flags = KWQ_FAVORED; }, "Yes        ", "Yes"},
        // Running On: the first machine without its domain under "-f",
        // whole under "-r"; "(alloc)" for an idle step; empty otherwise.
        {"h", [](_kwq_step& s) { s.state = 2; s.machines = {"node1.cl.example.com", "n2"}; },
         "node1                   ", "node1.cl.example.com"},
        {"h", [](_kwq_step& s) { s.state = 0; s.machines = {"node1.cl.example.com"}; },
         "(alloc)                 ", "(alloc)"},
        {"h", [](_kwq_step& s) { s.state = 4; s.machines = {"node1.cl.example.com"}; }, std::string(24, ' '), ""},
        {"h", [](_kwq_step& s) { s.state = 2; }, std::string(24, ' '), ""},
        // A machine-line step's partition: the first two characters of its
        // job and partition states, its name and size; none before it is
        // started, and nothing for other steps.
        {"QX", [](_kwq_step& s) { partitioned(s, 4); }, "RU", "RU"},
        {"PT", [](_kwq_step& s) { partitioned(s, 4); }, "RE", "RE"},
        {"BB", [](_kwq_step& s) { partitioned(s, 4); }, "KW1             ", "KW1"},
        {"BS", [](_kwq_step& s) { partitioned(s, 4); }, "1024  ", "1024"},
        {"QX", [](_kwq_step& s) { partitioned(s, 0); }, "  ", ""},
        {"BS", [](_kwq_step& s) { partitioned(s, 0); }, "      ", ""},
        {"PT", [](_kwq_step& s) { unplaced(s); }, "  ", ""},
        {"BS", [](_kwq_step& s) { unplaced(s); }, "      ", ""},
    };
    for (const Case& c : cases) {
        _kwq_job j;
        _kwq_step s;
        s.job = &j;
        c.set(s);
        int code = code_of(c.keyword);
        EXPECT_EQ(captured(f_line, s, code), c.f + "\n") << c.keyword;
        EXPECT_EQ(captured(Display_R_Format, s, code), c.r + "\n") << c.keyword;
    }
    for (Step* st : steps) st->rel_ref(nullptr);
    steps.clear();
}

// Under "-W" the width pass widens the text columns to their values: a
// 40-character machine fits whole in "Running On" and the step identifier
// is not shortened; a fixed-form column keeps its width.
TEST(CustomListing, WidthPassWidensTextColumnsOnly)
{
    init_default_disp_recs();
    init_user_disp_recs();
    const std::string host(40, 'm');
    _kwq_job j;
    _kwq_step s;
    s.job = &j;
    s.state = 2;
    s.id_host = std::string(30, 'h');
    s.job_number = j.job_number = 123456;
    s.machines = {host + ".example.org"};
    s.user_priority = 50;
    int codes[3] = {code_of("h"), code_of("id"), code_of("p")};
    W_option = 1;
    Display_F_Format(8, &s, codes, 3);
    std::string out = captured_output([&] { Display_F_Format(4, &s, codes, 3); });
    W_option = 0;
    EXPECT_EQ(out, host + " " + std::string(30, 'h') + ".123456.0 50 \n");
}

TEST(CustomListing, CategoryCheck)
{
    int codes[2] = {0, 0};
    int code = 0;
    EXPECT_EQ(CheckUserFormat("o", codes, 0, &code), 0);
    EXPECT_EQ(code, 1 << 3);
    codes[0] = code;
    EXPECT_EQ(CheckUserFormat("o", codes, 1, &code), -2);
    EXPECT_EQ(code, 1 << 3);
    EXPECT_EQ(CheckUserFormat("xyz", codes, 1, &code), -1);
    EXPECT_EQ(code, -1);
    // The last category sets the sign bit.
    EXPECT_EQ(CheckUserFormat("BS", codes, 1, &code), 0);
    EXPECT_EQ(static_cast<unsigned int>(code), 1u << 31);
}

}  // namespace
