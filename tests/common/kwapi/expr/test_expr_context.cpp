// Records of the object model as the evaluators' variable sources.
#include "foundation/objects/context.h"
#include "kwapi/expr/kw_expr_context.h"

#include <gtest/gtest.h>

namespace {

// Each expression is scanned once and evaluated against three records that hold different
// attributes, so a name has to be found in whichever record carries it.
TEST(ExprOverRecords, AttributesByNameFromMachineStepAndJob)
{
    Context machine, step, job;
    machine.addAttribute("LoadAvg", Element::allocate_float(0.5));
    machine.addAttribute("Memory", Element::allocate_int(2048));
    machine.addAttribute("Arch", Element::allocate_string("x86_64"));
    step.addAttribute("UserTotalJobs", Element::allocate_int(3));
    // 1LL << 33 is 8589934592, which does not fit in 32 bits; the comparison with 8000000000 below
    // holds only if the full 64-bit value is kept.
    step.addAttribute("QDate", Element::allocate_int64(1LL << 33));
    // The cases below expect a list to equal a string when one of its elements does, and to equal
    // another list whatever the order of the elements.
    ArrayElement* features = new ArrayElement(KWT_STRING);
    features->append(Element::allocate_string("gpu"));
    features->append(Element::allocate_string("fast"));
    machine.addAttribute("Feature", features);
    job.addAttribute("step1", Element::allocate_int(0));
    // The dot is part of the attribute name: the job record, not the machine record, answers for
    // machine.step1.
    job.addAttribute("machine.step1", Element::allocate_string("node1"));

    struct {
        const char* text;
        int status;
        int value;
    } cases[] = {
        {"Memory >= 1024 && Arch == \"x86_64\"", 0, 1},
        {"loadavg < 0.25", 0, 0},   // attribute names ignore case
        {"UserTotalJobs < 5 && QDate > 8000000000", 0, 1},
        {"step1 == 0 && machine.step1 == \"node1\"", 0, 1},
        {"Feature == \"gpu\" && Feature != \"slow\"", 0, 1},
        {"Feature == { \"fast\" \"gpu\" }", 0, 1},
        {"step2 == 0", EXPR_UNDEFINED, 0},
    };
    for (auto& c : cases) {
        EXPR* e = scan_expr_text("REQUIREMENTS", c.text, nullptr);
        ASSERT_NE(e, nullptr) << c.text;
        int r = -5;
        EXPECT_EQ(evaluate_bool(e, &r, &machine, &step, &job), c.status) << c.text;
        if (!c.status) {
            EXPECT_EQ(r, c.value) << c.text;
        }
        // The order of the records does not change the answer.
        int r2 = -5;
        EXPECT_EQ(evaluate_bool(e, &r2, &job, &machine, &step), c.status) << c.text;
        // This is checked for the undefined case too: both results start at -5, so both calls must
        // leave the same value behind.
        EXPECT_EQ(r2, r) << c.text;
        free_expr(e);
    }

    EXPR* e = scan("MACHPRIO = 0 - (LoadAvg)");
    float f = 0;
    EXPECT_EQ(evaluate_float(e, &f, &machine, nullptr, nullptr), 0);
    EXPECT_FLOAT_EQ(f, -0.5f);
    free_expr(e);
    e = scan("SYSPRIO = UserTotalJobs * 10");
    int i = 0;
    EXPECT_EQ(evaluate_int(e, &i, &step, nullptr, nullptr), 0);
    EXPECT_EQ(i, 30);
    free_expr(e);
}

}  // namespace
