/*
 * Checks that the query-object list keeps its linked chain, its lookup by group name and its count
 * of join groups in step. The tests link and unlink small objects, then compare a walk of the
 * chain, a name lookup or hasJoins() with what should be left. The list does not own the objects,
 * so they are unlinked before they are destroyed.
 */
#include "vyclientclass.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Follows the next links from the head and collects the names in chain order. It does not consult
// the name index, which the tests check separately through getClientClass.
std::vector<std::string> walk(const VYClientClassList &list) {
    std::vector<std::string> names;
    ListCursor c = list.getClassListCursor();
    for (c.setToFirst(); c.hasMoreElements(); c.setToNext())
        names.push_back(static_cast<VYClientClass *>(c.getCurrentElement())->getAttributeGroup());
    return names;
}

TEST(VYClientClassList, RemovingLastMiddleAndFirstKeepsTheChainWalkable) {
    // Here removed is a position in A, B, C: 2 takes the tail, 1 a middle element and 0 the head,
    // one for each way the neighbours' links are mended.
    struct Case {
        int removed;
        std::vector<std::string> left;
    } cases[] = {{2, {"A", "B"}}, {1, {"A", "C"}}, {0, {"B", "C"}}};
    for (const Case &c : cases) {
        VYClientClassList list;
        std::vector<std::unique_ptr<VYClientClass>> objects;
        for (const char *n : {"A", "B", "C"}) {
            objects.push_back(std::make_unique<VYClientClass>("K07", n, VY_PROCESS));
            list.addClientClass(objects.back().get());
        }
        list.removeClientClass(objects[c.removed].get());
        EXPECT_EQ(walk(list), c.left);
        EXPECT_EQ(list.getClientClass(objects[c.removed]->getAttributeGroup()), nullptr);
        // Appending after the removal checks the tail pointer: had it stayed on a removed C, D
        // would hang off an unlinked object and the walk would miss it.
        auto added = std::make_unique<VYClientClass>("K07", "D", VY_PROCESS);
        list.addClientClass(added.get());
        std::vector<std::string> expected = c.left;
        expected.push_back("D");
        EXPECT_EQ(walk(list), expected);
        // Null is ignored. The list is then emptied by hand because the objects were declared
        // after it and so are destroyed first.
        list.removeClientClass(nullptr);
        while (list.getFirst()) list.removeClientClass(list.getFirst());
    }
}

// The event road looks for join groups only while the list holds one: the mark follows the
// joins linked, whatever else comes and goes, and a join unlinked twice counts once.
TEST(VYClientClassList, HasJoinsWhileAJoinGroupIsLinked) {
    VYClientClassList list;
    VYClientClass process("K07", "Proc", VY_PROCESS), join("K07", "Joined", VY_JOIN), other("K07", "Joined2", VY_JOIN);
    EXPECT_FALSE(list.hasJoins());
    list.addClientClass(&process);
    EXPECT_FALSE(list.hasJoins());
    list.addClientClass(&join);
    list.addClientClass(&other);
    EXPECT_TRUE(list.hasJoins());
    list.removeClientClass(&join);
    list.removeClientClass(&join); // no longer linked: nothing changes
    EXPECT_TRUE(list.hasJoins());
    list.removeClientClass(&other);
    EXPECT_FALSE(list.hasJoins());
    list.addClientClass(&join);
    EXPECT_TRUE(list.hasJoins());
    list.removeClientClass(&process);
    EXPECT_TRUE(list.hasJoins());
    list.removeClientClass(&join);
    EXPECT_FALSE(list.hasJoins());
}

TEST(VYClientClassList, TheIndexOutlivesAnEarlierObjectOfTheSameName) {
    VYClientClassList list;
    auto first = std::make_unique<VYClientClass>("K07", "Proc", VY_PROCESS);
    VYClientClass second("K07", "Proc", VY_PROCESS);
    list.addClientClass(first.get());
    list.addClientClass(&second);
    list.removeClientClass(first.get());
    first.reset(); // its name goes with it; the index must not hold it as a key
    EXPECT_EQ(list.getClientClass("Proc"), &second);
    list.removeClientClass(&second);
    EXPECT_EQ(list.getClientClass("Proc"), nullptr);
}

TEST(VYClientClassList, LaterObjectOfTheSameNameTakesOverTheIndex) {
    VYClientClassList list;
    VYClientClass first("K07", "Proc", VY_PROCESS), second("K07", "Proc", VY_PROCESS);
    list.addClientClass(&first);
    list.addClientClass(&second);
    EXPECT_EQ(list.getClientClass("Proc"), &second);
    // Unlinking the older object must leave the entry alone, since it now points at the newer one.
    list.removeClientClass(&first);
    EXPECT_EQ(list.getClientClass("Proc"), &second);
    list.removeClientClass(&second);
    EXPECT_EQ(list.getClientClass("Proc"), nullptr);
}

} // namespace
