// RareTexts: a list of texts held only while it is set.
#include <gtest/gtest.h>

#include "foundation/containers/rare_texts.h"

namespace {

std::string joined(const SimpleVector<string>& l)
{
    std::string out;
    for (int i = 0; i < l.size(); i++) out += std::string(l[i].chars()) + ";";
    return out;
}

TEST(RareTexts, ReadsAsItsListAndHoldsNothingWhileUnset) {
    RareTexts t;
    EXPECT_FALSE(t.isSet());
    EXPECT_EQ(0, t.size());
    const RareTexts& seen = t;
    EXPECT_STREQ("", seen[0].chars());   // past the end reads as an empty text
    EXPECT_EQ("", joined(seen));
    EXPECT_FALSE(t.isSet());   // reading made nothing

    // The growing index appends as SimpleVector's does.
    t[0] = "a";
    t[2] = "c";
    EXPECT_TRUE(t.isSet());
    EXPECT_EQ(3, t.size());
    EXPECT_EQ(3, t.insert("d"));
    EXPECT_EQ("a;;c;d;", joined(t));

    // A copy is a list of its own; copying an unset one leaves it unset.
    RareTexts copy(t);
    t[0] = "z";
    EXPECT_EQ("a;;c;d;", joined(copy));
    copy = RareTexts();
    EXPECT_FALSE(copy.isSet());
    SimpleVector<string> empty(0, 5);
    t = empty;
    EXPECT_FALSE(t.isSet());

    // A function that fills a list fills the field's own.
    RareTexts filled;
    filled.list().insert("x");
    EXPECT_EQ("x;", joined(filled));
    filled.clear();
    EXPECT_FALSE(filled.isSet());
}

TEST(RareTexts, TakingAListMovesItsTextsAndAnEmptyOneUnsetsIt) {
    RareTexts t;
    t.insert("old");
    SimpleVector<string> fresh(0, 5);
    fresh.insert("p");
    fresh.insert("q");
    t.take(fresh);
    EXPECT_EQ("p;q;", joined(t));
    EXPECT_EQ(0, fresh.size());

    SimpleVector<string> none(0, 5);
    t.take(none);
    EXPECT_FALSE(t.isSet());
    EXPECT_EQ(0, t.size());
}

}  // namespace
