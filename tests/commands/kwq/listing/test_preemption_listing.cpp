// The preemption history table: records split at newlines and "#", a short
// record leaves its missing columns empty, an empty last record adds no
// line.
#include <gtest/gtest.h>

#include <string>

#include "captured_output.h"
#include "listing/preemption_listing.h"
#include "listing/standard_listing.h"

namespace {

std::string passes(_kwq_step* s)
{
    return captured_output([&] {
        DisplayStepPmpt(1, nullptr, 256);
        DisplayStepPmpt(2, nullptr, 256);
        DisplayStepPmpt(4, s, 256);
    });
}

const char* const kHead =
    "Event Time        Preemptor                                                        Preemptor End  ST\n"
    "----- ----------- ---------------------------------------------------------------- -------------- --\n";

TEST(PreemptionListing, HistoryLines)
{
    init_default_disp_recs();
    struct Case {
        std::string history;
        std::string lines;
    };
    const std::string p70(70, 'p');
    const Case cases[] = {
        {"", ""},
        {"PMPT#12/01 10:00#node1.4.0#12/01 11:00#R\n",
         "PMPT  12/01 10:00 node1.4.0                                                        12/01 11:00    R \n"},
        // The second record has two fields: the rest of its line is empty,
        // not the first record's preemptor.
        {"PMPT#12/01 10:00#node1.4.0#12/01 11:00#R\nRSUM#12/01 11:00\n",
         "PMPT  12/01 10:00 node1.4.0                                                        12/01 11:00    R \n"
         "RSUM  12/01 11:00 " + std::string(64, ' ') + " " + std::string(14, ' ') + "   \n"},
        {"\n\nPMPT#t#" + p70 + "#e#S#extra",
         "PMPT  t           " + std::string(64, 'p') + " e              S \n"},
    };
    for (const Case& c : cases) {
        _kwq_job j;
        _kwq_step s;
        s.job = &j;
        s.preempt_history = c.history;
        EXPECT_EQ(passes(&s), std::string(kHead) + c.lines + "\n") << c.history;
    }
    _kwq_step orphan;
    EXPECT_EQ(passes(&orphan), kHead);
}

}  // namespace
