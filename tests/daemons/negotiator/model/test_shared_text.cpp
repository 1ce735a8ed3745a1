// Shared texts: built privately, exchanged for the table's one copy of the
// same characters, copied on a change, and gone with their last holder.
#include <gtest/gtest.h>

#include <string>

#include "model/shared_text.h"

namespace {

std::string text(const SharedText& t) { return std::string(t.chars()); }

TEST(SharedText, EqualTextsShareOneCopyUntilOneChangesAndTheCopyGoesWithItsLastHolder)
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
