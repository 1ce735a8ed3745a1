// Host match terms of the command lines: how a list is split, what a term
// matches with and without the whole-name rule, and the errors a bad list
// throws.
#include <gtest/gtest.h>

#include <cerrno>

#include "foundation/containers/host_list.h"

namespace {

TEST(HostList, TermsMatchHostNames)
{
    struct Case {
        const char* list;
        int flags;
        const char* name;
        int match;   // index of the term that matches, -1 none
    };
    const Case cases[] = {
        {"node1", HostList::WHOLE_NAME, "node1", 0},
        {"node1", HostList::WHOLE_NAME, "node10", -1},   // a prefix is not the name
        {"node1", 0, "node10", 0},                       // without the rule: anywhere
        {"a, node[2-4]\tb", HostList::WHOLE_NAME, "node3", 1},
        {"a, node[2-4]\tb", HostList::WHOLE_NAME, "node5", -1},
        {"NODE1", HostList::WHOLE_NAME, "node1", 0},     // host names ignore case
        {"x|node.*", HostList::WHOLE_NAME, "node7.example", 0},
        {"x|y", HostList::WHOLE_NAME, "ax", -1},         // the whole alternation is anchored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " ~ " + c.name);
        HostList h(c.list, -1, c.flags);
        EXPECT_EQ(h.pattern().match(c.name), c.match);
    }
}

TEST(HostList, SplitsOnBlanksAndCommasWithinTheGivenLength)
{
    HostList h("n1,,n2  n3,rest", 10, HostList::WHOLE_NAME);
    ASSERT_EQ(h.count(), 3);
    EXPECT_STREQ(h.term(0).chars(), "n1");
    EXPECT_STREQ(h.term(1).chars(), "n2");
    EXPECT_STREQ(h.term(2).chars(), "n3");
    EXPECT_LT(h.pattern().match("rest"), 0);
}

TEST(HostList, BadListsThrowTheirErrorNumber)
{
    for (const char* bad : {"", " , ", "node[", "a,(b"}) {
        SCOPED_TRACE(bad);
        int thrown = 0;
        try {
            HostList h(bad, -1, HostList::WHOLE_NAME);
        } catch (int e) {
            thrown = e;
        }
        EXPECT_EQ(thrown, EINVAL);
    }
}

}  // namespace
