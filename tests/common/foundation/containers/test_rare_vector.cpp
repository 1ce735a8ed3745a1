// RareVector: a vector held only while it has elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "foundation/containers/rare_vector.h"

namespace {

void fill(std::vector<int>& out, int n)
{
    for (int i = 0; i < n; i++) out.push_back(i);
}

TEST(RareVector, ReadsAsItsVectorAndHoldsNothingWhileEmpty) {
    RareVector<int> v;
    EXPECT_FALSE(v.isSet());
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(0u, v.size());
    EXPECT_TRUE(v.begin() == v.end());
    const RareVector<int>& seen = v;
    EXPECT_TRUE(seen.begin() == seen.end());
    EXPECT_TRUE(std::vector<int>() == static_cast<const std::vector<int>&>(seen));
    EXPECT_FALSE(v.isSet());   // reading made nothing

    v.push_back(3);
    v.emplace_back(1);
    v.push_back(2);
    EXPECT_TRUE(v.isSet());
    EXPECT_TRUE(v == std::vector<int>({3, 1, 2}));
    std::sort(v.begin(), v.end());
    EXPECT_TRUE(v == std::vector<int>({1, 2, 3}));
    v[0] = 7;
    EXPECT_EQ(7, v.front());
    EXPECT_EQ(3, v.back());
    v.erase(v.begin());
    EXPECT_EQ(2u, v.size());

    // A copy is a vector of its own.
    RareVector<int> copy(v);
    v.push_back(9);
    EXPECT_EQ(2u, copy.size());
    copy = RareVector<int>();
    EXPECT_FALSE(copy.isSet());

    // A function that fills a vector fills the field's own; swapping one in
    // leaves the other holding the field's old elements.
    RareVector<int> filled;
    fill(filled, 4);
    EXPECT_EQ(4u, filled.size());
    std::vector<int> mine;
    mine.swap(filled);
    EXPECT_EQ(4u, mine.size());
    EXPECT_TRUE(filled.empty());
}

// Every way of emptying it gives the storage back.
TEST(RareVector, EmptyingItGivesItsStorageBack) {
    struct { const char* name; void (*empty)(RareVector<int>&); } ways[] = {
        {"clear", [](RareVector<int>& v) { v.clear(); }},
        {"resize", [](RareVector<int>& v) { v.resize(0); }},
        {"resize with a value", [](RareVector<int>& v) { v.resize(0, 5); }},
        {"assign", [](RareVector<int>& v) { v.assign(0, 5); }},
        {"assign a range", [](RareVector<int>& v) { std::vector<int> none; v.assign(none.begin(), none.end()); }},
        {"an empty vector", [](RareVector<int>& v) { v = std::vector<int>(); }},
        {"an empty list", [](RareVector<int>& v) { v = {}; }},
        {"an empty field", [](RareVector<int>& v) { v = RareVector<int>(); }},
    };
    for (auto& w : ways) {
        RareVector<int> v;
        v.assign(3, 1);
        ASSERT_TRUE(v.isSet()) << w.name;
        w.empty(v);
        EXPECT_FALSE(v.isSet()) << w.name;
        EXPECT_EQ(0u, v.size()) << w.name;
    }
    RareVector<int> v;
    v.resize(2, 8);
    EXPECT_TRUE(v == std::vector<int>({8, 8}));
    v = {4, 5};
    EXPECT_TRUE(v == std::vector<int>({4, 5}));
}

}  // namespace
