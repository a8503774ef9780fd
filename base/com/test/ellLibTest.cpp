/*
 * Unit tests of the intrusive doubly linked list, using a fixture that owns ten Item nodes and two
 * lists. A test links the fixture's items into a list, runs one operation and compares the
 * resulting order through values(). values() also checks the list's structure, so every call
 * doubles as an integrity check. Nodes belong to the fixture, except in the free test, which
 * allocates them with calloc because ellFree and ellFree2 release them.
 */
#include "ellLib.h"

#include <gtest/gtest.h>

#include <vector>

#include "utilCapture.h"

namespace {

struct Item {
    ELLNODE node; // first, so a node pointer is an item pointer
    int v;
};

class EllLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both lists start empty and each item's value equals its index. Expected vectors can
        // therefore be read as item indices. SortIsStable overwrites the values.
        ellInit(&list);
        ellInit(&other);
        for (int i = 0; i < 10; i++)
            items[i].v = i;
    }
    // Appends with ellAdd in the order given, so the list reads in that order.
    void fill(ELLLIST *l, std::initializer_list<int> which)
    {
        for (int i : which)
            ellAdd(l, &items[i].node);
    }
    // Collects v from head to tail. It also requires that the backward walk, the stored count and
    // ellVerify all agree with that walk.
    static std::vector<int> values(ELLLIST *l)
    {
        std::vector<int> out;
        for (ELLNODE *n = ellFirst(l); n; n = ellNext(n))
            out.push_back(reinterpret_cast<Item *>(n)->v);
        // The backward walk must agree.
        std::vector<int> back;
        for (ELLNODE *n = ellLast(l); n; n = ellPrevious(n))
            back.insert(back.begin(), reinterpret_cast<Item *>(n)->v);
        EXPECT_EQ(out, back);
        EXPECT_EQ(ellCount(l), int(out.size()));
        EXPECT_EQ(ellVerify(l), 0);
        return out;
    }
    // Tests name nodes by item index.
    ELLNODE *n(int i) { return &items[i].node; }

    ELLLIST list;
    ELLLIST other;
    Item items[10];
};

using V = std::vector<int>;

TEST_F(EllLib, EmptyListOperationsAreHarmless)
{
    EXPECT_EQ(ellCount(&list), 0);
    EXPECT_EQ(ellFirst(&list), nullptr);
    EXPECT_EQ(ellLast(&list), nullptr);
    EXPECT_EQ(ellGet(&list), nullptr);
    EXPECT_EQ(ellPop(&list), nullptr);
    EXPECT_EQ(ellNth(&list, 1), nullptr);
    EXPECT_EQ(ellFind(&list, n(0)), -1);
    ellConcat(&list, &other);
    // A comparator that always reports equal is enough here. The lambda captures nothing, so it
    // converts to a plain function pointer.
    ellSortStable(&list, [](const ELLNODE *, const ELLNODE *) { return 0; });
    ellFree(&list);
    EXPECT_EQ(values(&list), V{});
    // A statically initialised list must look the same as one set up by ellInit.
    ELLLIST init = ELLLIST_INIT;
    EXPECT_EQ(values(&init), V{});
}

TEST_F(EllLib, AddGetPopKeepOrder)
{
    fill(&list, {0, 1, 2, 3});
    EXPECT_EQ(values(&list), (V{0, 1, 2, 3}));
    // ellGet takes from the head and ellPop from the tail. From 0 1 2 3 they yield 0 and 3,
    // leaving 1 2.
    EXPECT_EQ(ellGet(&list), n(0));
    EXPECT_EQ(ellPop(&list), n(3));
    EXPECT_EQ(values(&list), (V{1, 2}));
    EXPECT_EQ(ellGet(&list), n(1));
    EXPECT_EQ(ellGet(&list), n(2));
    EXPECT_EQ(ellGet(&list), nullptr);
    EXPECT_EQ(values(&list), V{});
}

TEST_F(EllLib, InsertAtFrontMiddleAndEnd)
{
    ellInsert(&list, nullptr, n(5)); // into an empty list
    ellInsert(&list, nullptr, n(1)); // at the front
    ellInsert(&list, n(5), n(9));    // after the last: becomes last
    ellInsert(&list, n(1), n(3));    // in the middle
    EXPECT_EQ(values(&list), (V{1, 3, 5, 9}));
    EXPECT_EQ(ellLast(&list), n(9));
}

TEST_F(EllLib, DeleteFirstMiddleLastAndOnly)
{
    fill(&list, {0, 1, 2, 3, 4});
    ellDelete(&list, n(2));
    EXPECT_EQ(values(&list), (V{0, 1, 3, 4}));
    ellDelete(&list, n(0));
    EXPECT_EQ(values(&list), (V{1, 3, 4}));
    ellDelete(&list, n(4));
    EXPECT_EQ(values(&list), (V{1, 3}));
    ellDelete(&list, n(1));
    ellDelete(&list, n(3));
    EXPECT_EQ(values(&list), V{});
}

TEST_F(EllLib, NthCountsFromOneAndRejectsOutOfRange)
{
    fill(&list, {0, 1, 2, 3, 4, 5, 6});
    for (int i = 1; i <= 7; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ellNth(&list, i), n(i - 1)); // covers the walk from both ends
        EXPECT_EQ(ellFind(&list, n(i - 1)), i);
    }
    for (int bad : {0, -1, 8, 1000})
        EXPECT_EQ(ellNth(&list, bad), nullptr) << bad;
    EXPECT_EQ(ellFind(&list, n(9)), -1);
}

TEST_F(EllLib, NStepMovesBothWaysAndFallsOff)
{
    fill(&list, {0, 1, 2, 3});
    // Each case starts at item "from" and moves "step" nodes, with negative steps going toward the
    // head. Landing outside 0..3 expects null; for example, 0 with step 4 runs past the tail.
    struct Case { int from, step, to; } cases[] = {
        {0, 0, 0}, {0, 3, 3}, {3, -3, 0}, {1, 1, 2}, {2, -1, 1}, {0, 4, -1}, {3, 1, -1}, {0, -1, -1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " step " << c.step);
        EXPECT_EQ(ellNStep(n(c.from), c.step), c.to < 0 ? nullptr : n(c.to));
    }
}

TEST_F(EllLib, ExtractMovesInclusiveRuns)
{
    struct Case {
        // Each case moves the inclusive run first..last out of 0..4 and appends it to other after
        // dstBefore. For example, 1..2 with 8 9 already there leaves 0 3 4 and gives 8 9 1 2.
        int first, last;
        V dstBefore, src, dst;
    } cases[] = {
        {0, 4, {}, {}, {0, 1, 2, 3, 4}},         // whole list
        {0, 1, {}, {2, 3, 4}, {0, 1}},           // head
        {3, 4, {}, {0, 1, 2}, {3, 4}},           // tail
        {1, 3, {}, {0, 4}, {1, 2, 3}},           // middle
        {2, 2, {}, {0, 1, 3, 4}, {2}},           // one node
        {1, 2, {8, 9}, {0, 3, 4}, {8, 9, 1, 2}}, // appended after existing nodes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
        // Both lists are reinitialised per case because the items are still linked into the
        // previous case's lists.
        ellInit(&list);
        ellInit(&other);
        fill(&list, {0, 1, 2, 3, 4});
        for (int i : c.dstBefore)
            ellAdd(&other, n(i));
        ellExtract(&list, n(c.first), n(c.last), &other);
        EXPECT_EQ(values(&list), c.src);
        EXPECT_EQ(values(&other), c.dst);
    }
}

TEST_F(EllLib, ConcatEmptiesTheAddedList)
{
    // ellConcat appends add to dst and leaves add empty, including when either side starts empty.
    struct Case { V dst, add, result; } cases[] = {
        {{0, 1}, {}, {0, 1}},
        {{}, {2, 3}, {2, 3}},
        {{0, 1}, {2, 3}, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        ellInit(&list);
        ellInit(&other);
        for (int i : c.dst)
            ellAdd(&list, n(i));
        for (int i : c.add)
            ellAdd(&other, n(i));
        ellConcat(&list, &other);
        EXPECT_EQ(values(&list), c.result);
        EXPECT_EQ(values(&other), V{});
    }
}

TEST_F(EllLib, SortIsStable)
{
    // Sort by tens digit only: equal keys must keep their order.
    int keys[10] = {3, 1, 3, 0, 1, 2, 0, 3, 2, 1};
    // Each value is key*10+index, and the comparator looks at the key only. The units digit
    // therefore shows the original order: key 0 holds items 3 and 6, which must stay as 3 then 6.
    for (int i = 0; i < 10; i++)
        items[i].v = keys[i] * 10 + i;
    fill(&list, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    ellSortStable(&list, [](const ELLNODE *a, const ELLNODE *b) {
        return reinterpret_cast<const Item *>(a)->v / 10 - reinterpret_cast<const Item *>(b)->v / 10;
    });
    EXPECT_EQ(values(&list), (V{3, 6, 11, 14, 19, 25, 28, 30, 32, 37}));
}

// Counts calls made through ellFree2's free function; the test resets it before use.
int freed;
void countingFree(void *p)
{
    freed++;
    free(p);
}

TEST_F(EllLib, FreeReleasesEveryNode)
{
    // The nodes come from calloc because both free calls pass them to a free routine.
    for (int i = 0; i < 5; i++)
        ellAdd(&list, static_cast<ELLNODE *>(calloc(1, sizeof(Item))));
    freed = 0;
    ellFree2(&list, countingFree);
    EXPECT_EQ(freed, 5);
    EXPECT_EQ(values(&list), V{});

    for (int i = 0; i < 3; i++)
        ellAdd(&list, static_cast<ELLNODE *>(calloc(1, sizeof(Item))));
    ellFree(&list);
    EXPECT_EQ(values(&list), V{});
}

TEST_F(EllLib, VerifyReportsCorruption)
{
    fill(&list, {0, 1, 2});
    // Collects ellVerify's report so the test can check that the report names the function.
    ErrlogCapture log;
    // A wrong count must give a positive result.
    list.count = 5;
    EXPECT_GT(ellVerify(&list), 0);
    list.count = 3;
    // Item 2's previous link should be item 1. Pointing it at item 0 breaks agreement with the
    // forward links.
    items[2].node.previous = n(0);
    EXPECT_GT(ellVerify(&list), 0);
    items[2].node.previous = n(1);
    EXPECT_EQ(ellVerify(&list), 0);
    EXPECT_NE(log.text().find("ellVerify"), std::string::npos);
}

} // namespace
