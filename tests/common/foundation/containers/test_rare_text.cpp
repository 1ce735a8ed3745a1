// RareText: a text held only while it has characters.
#include <gtest/gtest.h>

#include "foundation/containers/rare_text.h"

namespace {

TEST(RareText, ReadsAsItsTextAndHoldsNothingWhileEmpty) {
    RareText t;
    EXPECT_FALSE(t.isSet());
    EXPECT_STREQ("", t.chars());
    EXPECT_EQ(0, t.length());
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(t == "");

    t = "pmd.example";
    EXPECT_TRUE(t.isSet());
    EXPECT_STREQ("pmd.example", t.chars());
    EXPECT_EQ(11, t.length());
    EXPECT_TRUE(t == string("pmd.example"));
    EXPECT_TRUE(t != "other");

    // A copy is a text of its own.
    RareText copy(t);
    t = string("changed");
    EXPECT_STREQ("pmd.example", copy.chars());
    copy = t;
    EXPECT_STREQ("changed", copy.chars());

    // Appending an empty text to an unset one makes nothing.
    RareText lines;
    lines += "";
    lines += string();
    EXPECT_FALSE(lines.isSet());
    lines += "one\n";
    lines += string("two\n");
    EXPECT_STREQ("one\ntwo\n", lines.chars());

    // Emptying gives the storage back, by every way of setting it.
    struct { const char* name; void (*empty)(RareText&); } ways[] = {
        {"empty C text", [](RareText& r) { r = ""; }},
        {"null C text", [](RareText& r) { r = (const char*)nullptr; }},
        {"empty string", [](RareText& r) { r = string(); }},
        {"empty RareText", [](RareText& r) { r = RareText(); }},
        {"clear", [](RareText& r) { r.clear(); }},
    };
    for (auto& w : ways) {
        SCOPED_TRACE(w.name);
        RareText r;
        r = "x";
        w.empty(r);
        EXPECT_FALSE(r.isSet());
        EXPECT_STREQ("", r.get().chars());
    }
}

}  // namespace
