// SharedText: a text that fields set alike hold one copy of.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/containers/shared_text.h"

namespace {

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

}  // namespace
