// SharedText: a text that fields set alike hold one copy of.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/shared_text.h"

namespace {

std::string text(const SharedText& t) { return std::string(t.chars()); }

// Equal texts share one copy, counted by the fields that hold it; a change
// of one field takes another copy and leaves the others' text alone; an
// empty field holds nothing.
TEST(SharedText, EqualTextsShareOneCopyAndAChangeLeavesTheOthersAlone) {
    SharedText a, b, c;
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(0, a.sharers());
    EXPECT_STREQ("", a.chars());

    string host("sched.example.com");
    a = host;
    b = "sched.example.com";
    c = b;
    EXPECT_EQ(&a.get(), &b.get());   // one copy
    EXPECT_EQ(&a.get(), &c.get());
    EXPECT_EQ(3, a.sharers());
    EXPECT_TRUE(a == host);
    EXPECT_TRUE(host == b);

    b += ".1";   // b takes another copy
    EXPECT_STREQ("sched.example.com.1", b.chars());
    EXPECT_STREQ("sched.example.com", a.chars());
    EXPECT_EQ(2, a.sharers());
    EXPECT_EQ(1, b.sharers());

    c = "";   // emptied: holds nothing
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(0, c.sharers());
    EXPECT_EQ(1, a.sharers());

    {
        SharedText d(a);
        EXPECT_EQ(2, a.sharers());
    }
    EXPECT_EQ(1, a.sharers());
    a = a;   // itself: kept
    EXPECT_STREQ("sched.example.com", a.chars());
    EXPECT_EQ(1, a.sharers());

    // The last holder gone, the same text is a new copy held once.
    a = (const char*)nullptr;
    SharedText e;
    e = "sched.example.com";
    EXPECT_EQ(1, e.sharers());
    EXPECT_EQ(string("x") + e, string("xsched.example.com"));
}

// Threads that set, copy and drop the same few texts at once: every field
// reads what it was given, and the counts come back to the fields left.
TEST(SharedText, FieldsSetAndDroppedFromManyThreadsKeepTheirTexts) {
    const char* const texts[] = {"/bin/sh", "/home/ann", "batch", "a text longer than an inline buffer holds"};
    SharedText kept;
    kept = "batch";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                SharedText f, g;
                f = texts[(t + i) % 4];
                g = f;
                EXPECT_STREQ(texts[(t + i) % 4], g.chars());
                f = texts[(t + i + 1) % 4];
                EXPECT_STREQ(texts[(t + i + 1) % 4], f.chars());
                EXPECT_STREQ(texts[(t + i) % 4], g.chars());
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(1, kept.sharers());
    EXPECT_STREQ("batch", kept.chars());
}

// A text built in parts stays its field's own until share() exchanges it
// for the table's copy; the copy goes with its last holder.
TEST(SharedText, ATextBuiltInPartsIsPrivateUntilSharedAndTheCopyGoesWithItsLastHolder)
{
    const int listed = SharedText::tableSize();
    SharedText a, b, other;
    a = "Minimum initiators needed: 1 per machine, 1 total.\n";
    b = "Minimum initiators needed: 1 per machine, ";
    b += "1 total.\n";   // built in parts, as a map builds its reasons
    other = "No machine can be used to run this job step.\n";
    EXPECT_NE(a.chars(), b.chars());
    for (SharedText* t : {&a, &b, &other})
        t->share();
    EXPECT_EQ(a.chars(), b.chars());
    EXPECT_TRUE(a.isShared() && b.isShared());
    EXPECT_EQ(SharedText::tableSize(), listed + 2);
    a.share();   // again: nothing
    EXPECT_EQ(SharedText::tableSize(), listed + 2);

    // A copy is one more holder; appending to one holder leaves the others.
    SharedText c(a);
    EXPECT_EQ(c.chars(), a.chars());
    b += "extra\n";
    EXPECT_FALSE(b.isShared());
    EXPECT_EQ(text(b), "Minimum initiators needed: 1 per machine, 1 total.\nextra\n");
    EXPECT_EQ(text(a), "Minimum initiators needed: 1 per machine, 1 total.\n");
    b = a.get();   // a private copy of the same characters, then shared again
    b.share();
    EXPECT_EQ(b.chars(), a.chars());

    // Emptied or assigned another text, a holder lets go of the copy.
    a = "";
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(text(a), "");
    c = other;
    EXPECT_EQ(c.chars(), other.chars());
    EXPECT_EQ(SharedText::tableSize(), listed + 2);
    b = "";
    EXPECT_EQ(SharedText::tableSize(), listed + 1);
    c = "";
    other = "";
    EXPECT_EQ(SharedText::tableSize(), listed);
}

TEST(SharedText, APrivateTextTakesItsOwnCharactersAndAnUnsetOneReadsEmpty)
{
    SharedText t;
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.length(), 0);
    EXPECT_FALSE(t.isShared());
    t.share();   // unset: nothing listed
    EXPECT_FALSE(t.isShared());
    t += "reasons\n";
    EXPECT_FALSE(t.isShared());
    t = "reasons\n";
    t = t.chars();   // its own characters
    EXPECT_EQ(text(t), "reasons\n");
    t += nullptr;
    t += "";
    EXPECT_EQ(t.length(), 8);
    t = static_cast<const char*>(nullptr);
    EXPECT_TRUE(t.empty());
}

}  // namespace
