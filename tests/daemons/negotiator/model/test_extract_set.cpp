// Members of a set-valued expression handed out one by one as texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/extract_set.h"
#include "kwapi/expr/kw_expr.h"

namespace {

// Every text find_next gives until it gives none (at most 10 calls).
std::vector<std::string> drain(ExtractSet& x)
{
    std::vector<std::string> out;
    for (int i = 0; i < 10; i++) {
        char* t = x.find_next();
        if (t == nullptr)
            break;
        out.push_back(t);
        delete[] t;
    }
    return out;
}

ELEM* set_of(std::vector<ELEM*> members)
{
    return elem_set(members.data(), static_cast<int>(members.size()));
}

TEST(ExtractSet, MembersOfEachKindThenNone)
{
    struct Case {
        const char* what;
        ELEM* value;
        int found;
        std::vector<std::string> texts;
    } cases[] = {
        {"mixed", set_of({elem_string("a"), elem_int(5), elem_float(1.5), elem_int(6000000000LL)}), 0,
         {"a", "5", "1.500000", "6000000000"}},
        {"not a set", elem_int(7), -1, {}},
        {"a set inside", set_of({elem_string("x"), set_of({elem_int(1)}), elem_int(2)}), 0, {"x"}},
        {"empty", set_of({}), 0, {}},
        {"negative numbers", set_of({elem_int(-3), elem_int(-6000000000LL), elem_string("")}), 0,
         {"-3", "-6000000000", ""}},
    };
    for (Case& c : cases) {
        ExprContext ctx;
        ctx.store_value("S", c.value);
        ExtractSet x;
        EXPECT_EQ(x.find_set("S", &ctx), c.found) << c.what;
        EXPECT_EQ(drain(x), c.texts) << c.what;
        EXPECT_EQ(x.find_next(), nullptr) << c.what;
    }
}

TEST(ExtractSet, UnknownNameAndReloading)
{
    ExprContext ctx;
    ctx.store_value("A", set_of({elem_string("one"), elem_string("two")}));
    ctx.store_value("B", set_of({elem_int(9)}));
    ctx.store_value("N", elem_string("plain"));

    ExtractSet fresh;
    EXPECT_EQ(fresh.index, -1);
    EXPECT_EQ(fresh.find_next(), nullptr);

    ExtractSet x;
    EXPECT_EQ(x.find_set("A", &ctx), 0);
    char* first = x.find_next();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "one");
    delete[] first;
    // A second load starts on the new set from its first member.
    EXPECT_EQ(x.find_set("B", &ctx), 0);
    EXPECT_EQ(drain(x), std::vector<std::string>{"9"});
    // A failed load leaves nothing behind.
    EXPECT_EQ(x.find_set("N", &ctx), -1);
    EXPECT_EQ(x.find_next(), nullptr);
    EXPECT_EQ(x.find_set("NO_SUCH_NAME", &ctx), -1);
    EXPECT_EQ(x.find_next(), nullptr);
    EXPECT_EQ(x.index, -1);
    // Loading the first set again hands out all of it.
    EXPECT_EQ(x.find_set("A", &ctx), 0);
    EXPECT_EQ(drain(x), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
