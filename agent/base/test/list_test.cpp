/*
 * Exercises three things: List, a growing array of untyped pointers; ListCursor, which walks
 * elements linked through their own next pointers; and PthreadMutex. List tests store addresses
 * taken from a shared array and compare pointers, so the values behind them do not matter. A List
 * refers to its elements without owning them, whereas arrays from toArray() belong to the caller.
 */
#include "list.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Serves as a pool of distinct addresses; the tests never read or write the integers.
int items[40];

std::vector<void *> contents(const List &list) {
    std::vector<void *> out;
    ListIterator it = list.iterator();
    while (it.hasNext()) out.push_back(it.next());
    return out;
}

TEST(List, GrowsByTenSlotsAndKeepsOrder) {
    List list;
    EXPECT_EQ(list.getCapacity(), 0);
    EXPECT_EQ(list.getCount(), 0);
    // Indexed by the number of adds already done. Storage grows by ten when full, so the 11th add
    // gives 20 slots and the 21st gives 30.
    const int expectedCapacity[] = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 20, 20, 20, 20, 20,
                                    20, 20, 20, 20, 20, 30};
    for (int i = 0; i < 21; ++i) {
        list.add(&items[i]);
        EXPECT_EQ(list.getCapacity(), expectedCapacity[i]) << "after add #" << i + 1;
        EXPECT_EQ(list.getCount(), i + 1);
    }
    for (int i = 0; i < 21; ++i) EXPECT_EQ(list.get(i), &items[i]);
}

TEST(List, InsertPositions) {
    struct Case {
        const char *name;
        std::vector<int> start; // indexes into items
        int position;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"empty, position 0 appends", {}, 0, {9}},
        {"negative position stores nothing", {0, 1}, -1, {0, 1}},
        {"position count appends", {0, 1}, 2, {0, 1, 9}},
        {"past the count appends", {0, 1}, 7, {0, 1, 9}},
        {"front", {0, 1, 2}, 0, {9, 0, 1, 2}},
        {"middle", {0, 1, 2}, 1, {0, 9, 1, 2}},
        {"last", {0, 1, 2}, 2, {0, 1, 9, 2}},
    };
    for (const Case &c : cases) {
        List list;
        for (int i : c.start) list.add(&items[i]);
        // Element 9 is the marker inserted in each case. A negative position is ignored, and one
        // past the count is treated as an append, so position 7 in a list of two stores at index 2
        // and leaves no gap.
        list.insert(c.position, &items[9]);
        std::vector<void *> expected;
        for (int i : c.expected) expected.push_back(&items[i]);
        EXPECT_EQ(contents(list), expected) << c.name;
    }
}

TEST(List, InsertIntoFullListGrows) {
    List list;
    for (int i = 0; i < 10; ++i) list.add(&items[i]);
    // All ten slots are taken, so this insert has to grow the storage and also shift seven
    // elements: old index 3 moves to 4 and old index 9 to 10.
    list.insert(3, &items[30]);
    EXPECT_EQ(list.getCapacity(), 20);
    EXPECT_EQ(list.getCount(), 11);
    EXPECT_EQ(list.get(3), &items[30]);
    EXPECT_EQ(list.get(4), &items[3]);
    EXPECT_EQ(list.get(10), &items[9]);
}

TEST(List, RemoveShiftsAndRejectsOutOfRange) {
    List list;
    for (int i = 0; i < 4; ++i) list.add(&items[i]);
    EXPECT_EQ(list.remove(-1), nullptr);
    // Position 4 equals the count. insert() accepts that as an append, but remove() rejects it
    // with null and changes nothing.
    EXPECT_EQ(list.remove(4), nullptr);
    EXPECT_EQ(list.getCount(), 4);
    EXPECT_EQ(list.remove(1), &items[1]);
    EXPECT_EQ(contents(list), (std::vector<void *>{&items[0], &items[2], &items[3]}));
    // After the first removal three elements remain, so index 2 now holds what was added fourth.
    // Capacity stays at 10 because removal does not shrink the storage.
    EXPECT_EQ(list.remove(2), &items[3]);
    EXPECT_EQ(list.getCapacity(), 10);
}

TEST(List, PeekPopClearAndToArray) {
    List list;
    EXPECT_EQ(list.peek(), nullptr);
    EXPECT_EQ(list.pop(), nullptr);
    // The array ends with a null entry even for an empty list, so the result itself is not null
    // and the caller still has to free it.
    void **empty = list.toArray();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    free(empty);

    list.add(&items[0]);
    list.add(&items[1]);
    EXPECT_EQ(list.peek(), &items[1]);
    EXPECT_EQ(list.getCount(), 2);
    EXPECT_EQ(list.pop(), &items[1]);
    EXPECT_EQ(list.getCount(), 1);

    list.add(&items[2]);
    void **array = list.toArray();
    EXPECT_EQ(array[0], &items[0]);
    EXPECT_EQ(array[1], &items[2]);
    EXPECT_EQ(array[2], nullptr);
    free(array);

    // Unlike a new list, which has capacity 0, a cleared list keeps its ten slots.
    list.clear();
    EXPECT_EQ(list.getCount(), 0);
    EXPECT_EQ(list.getCapacity(), 10);
    EXPECT_FALSE(list.iterator().hasNext());
}

// The list element comes first and the search key second; zero means a match.
int compareText(const void *element, const void *key) {
    return strcmp(static_cast<const char *>(element), static_cast<const char *>(key));
}

TEST(List, FindByPointerOrByFunction) {
    char a[] = "alpha";
    char b[] = "beta";
    char b2[] = "beta";
    List list;
    list.add(a);
    list.add(b);
    list.add(b2);
    // b and b2 hold equal text at different addresses. Pointer comparison finds index 2, while
    // text comparison stops at index 1.
    EXPECT_EQ(list.find(b2, nullptr), 2) << "without a function, pointers are compared";
    EXPECT_EQ(list.find("beta", compareText), 1) << "the first match wins";
    std::string other = "beta";
    EXPECT_EQ(list.find(other.c_str(), nullptr), -1);
    EXPECT_EQ(list.find("gamma", compareText), -1);
}

TEST(List, CopySharesElementsButNotSlots) {
    List list;
    for (int i = 0; i < 12; ++i) list.add(&items[i]);
    List copy(&list);
    EXPECT_EQ(copy.getCount(), 12);
    EXPECT_EQ(copy.getCapacity(), 20);
    EXPECT_EQ(contents(copy), contents(list));
    // Removing from the copy must leave the source alone, which would fail if both used one slot
    // array.
    copy.remove(0);
    EXPECT_EQ(list.get(0), &items[0]);
    EXPECT_EQ(list.getCount(), 12);
}

struct Node : ListElement {
    explicit Node(int v) : value(v) {}
    int value;
};

// Rewinds first, so a cursor left anywhere, even past the end, gives the full walk. The cast
// relies on the chain holding only Node elements.
std::vector<int> walk(ListCursor &cursor) {
    std::vector<int> out;
    cursor.setToFirst();
    while (cursor.hasMoreElements()) {
        out.push_back(static_cast<Node *>(cursor.getCurrentElement())->value);
        cursor.setToNext();
    }
    return out;
}

TEST(ListCursor, WalksAChainAndStopsAtItsEnd) {
    Node a(1), b(2), c(3);
    EXPECT_EQ(a.getNextElement(), nullptr);
    EXPECT_EQ(a.getPrevElement(), nullptr);
    // Links are set by hand in both directions, since setting a next pointer does not set the
    // matching previous one.
    a.setNextElement(&b);
    b.setPrevElement(&a);
    b.setNextElement(&c);
    c.setPrevElement(&b);
    EXPECT_EQ(c.getPrevElement(), &b);

    ListCursor cursor(&a);
    EXPECT_EQ(walk(cursor), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(cursor.getCurrentElement(), nullptr);
    cursor.setToNext(); // past the end it stays there
    EXPECT_FALSE(cursor.hasMoreElements());
    EXPECT_EQ(walk(cursor), (std::vector<int>{1, 2, 3})) << "setToFirst restarts";

    // The cursor remembers the element it was built with as its first. Assignment copies both that
    // start and the position, so the copy stands at c and rewinds to b, not to a.
    ListCursor fromB(&b);
    fromB.setToNext();
    ListCursor assigned(nullptr);
    assigned = fromB;
    EXPECT_EQ(assigned.getCurrentElement(), &c);
    assigned.setToFirst();
    EXPECT_EQ(assigned.getCurrentElement(), &b);
}

TEST(ListCursor, SingleElementAndEmptyChain) {
    Node only(7);
    ListCursor one(&only);
    EXPECT_TRUE(one.hasMoreElements());
    EXPECT_EQ(one.getCurrentElement(), &only);
    one.setToNext();
    EXPECT_FALSE(one.hasMoreElements());
    EXPECT_EQ(one.getCurrentElement(), nullptr);

    ListCursor none(nullptr);
    EXPECT_FALSE(none.hasMoreElements());
    EXPECT_TRUE(walk(none).empty());
}

TEST(PthreadMutex, LocksAndUnlocks) {
    PthreadMutex mutex;
    EXPECT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.unlock(), 0);
}

} // namespace
