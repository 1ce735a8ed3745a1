#include "foundation/containers/ui_list.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace {

struct Item {
    int id;
};

class UiListTest : public ::testing::Test {
protected:
    Item a{1}, b{2}, c{3}, d{4};
    UiList<Item> list;

    void fill(std::initializer_list<Item*> items) {
        for (Item* i : items)
            list.insert_last(i);
    }

    // Walks with a private cursor and checks the links both ways.
    std::vector<int> ids() {
        std::vector<int> out;
        UiList<Item>::cursor_t cur = nullptr;
        while (Item* i = list.next(cur))
            out.push_back(i->id);
        int n = 0;
        UiLink<Item>* prev = nullptr;
        for (UiLink<Item>* l = list.first; l; l = l->next) {
            EXPECT_EQ(l->prev, prev);
            prev = l;
            n++;
        }
        EXPECT_EQ(list.last, prev);
        EXPECT_EQ(list.count, n);
        return out;
    }
};

}  // namespace

TEST_F(UiListTest, NextOnEmptyListAndAfterTheTail)
{
    UiList<Item>::cursor_t cur = nullptr;
    EXPECT_EQ(list.next(cur), nullptr);
    EXPECT_EQ(cur, nullptr);

    fill({&a, &b});
    list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &a);
    EXPECT_EQ(list.next(), &b);
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.get_cur(), list.last);   // stays on the tail
    list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &a);
}

TEST_F(UiListTest, InsertionsLeaveCursorOnNewLink)
{
    UiList<Item>::cursor_t cur = nullptr;
    list.insert_last(&b, cur);
    EXPECT_EQ(cur->elem, &b);
    list.insert_first(&a, cur);
    EXPECT_EQ(cur, list.first);
    list.insert_last(&d, cur);
    EXPECT_EQ(cur, list.last);
    list.insert_before(&c, cur);            // middle: before d
    EXPECT_EQ(cur->elem, &c);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(UiListTest, InsertBeforeAtNullCursorAndHead)
{
    fill({&b});
    UiList<Item>::cursor_t cur = nullptr;
    list.insert_before(&c, cur);            // null cursor appends
    EXPECT_EQ(ids(), (std::vector<int>{2, 3}));
    cur = list.first;
    list.insert_before(&a, cur);            // on the head prepends
    EXPECT_EQ(cur, list.first);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3}));
}

// Removing the element under the cursor at head, middle and tail: the
// following next() yields what followed the removed element.
TEST_F(UiListTest, DeleteNextAtHeadMiddleAndTail)
{
    for (int position = 0; position < 3; position++) {
        UiList<Item> l;
        Item x{1}, y{2}, z{3};
        l.insert_last(&x);
        l.insert_last(&y);
        l.insert_last(&z);
        UiList<Item>::cursor_t cur = nullptr;
        for (int i = 0; i <= position; i++)
            l.next(cur);
        l.delete_next(cur);
        EXPECT_EQ(l.count, 2);
        switch (position) {
        case 0:   // head: cursor null, next is the new head
            EXPECT_EQ(cur, nullptr);
            EXPECT_EQ(l.next(cur), &y);
            break;
        case 1:   // middle: cursor on the predecessor, next is the follower
            EXPECT_EQ(cur->elem, &x);
            EXPECT_EQ(l.next(cur), &z);
            break;
        case 2:   // tail: cursor on the new tail, next is the end
            EXPECT_EQ(cur, l.last);
            EXPECT_EQ(cur->elem, &y);
            EXPECT_EQ(l.next(cur), nullptr);
            break;
        }
        EXPECT_EQ(x.id + y.id + z.id, 6);   // no element was touched
    }
    UiList<Item>::cursor_t none = nullptr;
    fill({&a});
    list.delete_next(none);                 // a null cursor removes nothing
    EXPECT_EQ(list.count, 1);
}

TEST_F(UiListTest, WalkRemovingEveryOtherElement)
{
    fill({&a, &b, &c, &d});
    list.get_cur() = nullptr;
    bool drop = true;
    while (list.next()) {
        if (drop)
            list.delete_next();
        drop = !drop;
    }
    EXPECT_EQ(ids(), (std::vector<int>{2, 4}));
}

TEST_F(UiListTest, DeleteElem)
{
    fill({&a, &b, &a, &c});
    UiList<Item>::cursor_t cur = nullptr;
    EXPECT_EQ(list.delete_elem(&a, cur), &a);       // first occurrence only
    EXPECT_EQ(ids(), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(list.delete_elem(&d, cur), nullptr);  // absent: cursor on the tail
    EXPECT_EQ(cur, list.last);
    EXPECT_EQ(list.delete_elem(&c), &c);            // the tail, built-in cursor
    EXPECT_EQ(list.get_cur(), list.last);
    EXPECT_EQ(ids(), (std::vector<int>{2, 1}));

    UiList<Item> empty;
    UiList<Item>::cursor_t ec = nullptr;
    EXPECT_EQ(empty.delete_elem(&a, ec), nullptr);
    EXPECT_EQ(ec, nullptr);
}

TEST_F(UiListTest, DeleteFirstAndLast)
{
    EXPECT_EQ(list.delete_first(), nullptr);
    EXPECT_EQ(list.delete_last(), nullptr);
    EXPECT_EQ(list.count, 0);

    fill({&a, &b, &c});
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.delete_last(), &c);
    EXPECT_EQ(ids(), (std::vector<int>{2}));
    EXPECT_EQ(list.delete_last(), &b);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.count, 0);
}

TEST_F(UiListTest, NullElementEndsWalkEarly)
{
    list.insert_last(&a);
    list.insert_last(nullptr);
    list.insert_last(&b);
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(ids(), (std::vector<int>{1}));
}

TEST_F(UiListTest, DestroyKeepsElements)
{
    fill({&a, &b, &c});
    UiList<Item>::cursor_t cur = list.first;
    list.destroy(cur);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(a.id + b.id + c.id, 6);
}

TEST_F(UiListTest, TransferTakesLinksAndCursor)
{
    UiList<Item> other;
    other.insert_last(&c);
    other.insert_last(&d);
    other.get_cur() = other.first;
    fill({&a});
    list.transfer(other);
    EXPECT_EQ(ids(), (std::vector<int>{3, 4}));
    EXPECT_EQ(list.get_cur(), list.first);
    EXPECT_EQ(other.count, 0);
    EXPECT_EQ(other.first, nullptr);
    EXPECT_EQ(other.last, nullptr);
    EXPECT_EQ(other.get_cur(), nullptr);
    EXPECT_EQ(list.next(), &d);

    list.transfer(list);                    // into itself: kept
    EXPECT_EQ(ids(), (std::vector<int>{3, 4}));
}

// Records hold several lists each: a list is its links, its count and its
// cursor, with no table pointer.
TEST(UiListLayout, AListCarriesNoTablePointer)
{
    EXPECT_FALSE(std::is_polymorphic<UiList<Item>>::value);
    EXPECT_EQ(sizeof(UiList<Item>), 4 * sizeof(void*));
}
