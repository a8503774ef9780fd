// The receiver's hash table: sizes, probing order, backward-shift deletion, a full table,
// and a bounded random run against a reference map.
#include <cstddef>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "shtbl.h"

namespace {

// The key follows the payload, so every lookup in these tests goes through a nonzero offset handed
// to shtblCreate rather than the record's first bytes.
struct Rec {
    int payload;
    uint32_t key;
};

constexpr size_t kKoff = offsetof(Rec, key);

// Keys of one home slot, found by search.
std::vector<uint32_t> collidingKeys(unsigned ldsz, unsigned home, size_t n)
{
    // Scans keys upwards from 1 and keeps those whose home slot is home, so the keys come back
    // ascending and the tests insert them in that order.
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; keys.size() < n; ++k)
        if (shtblHash(k, ldsz) == home)
            keys.push_back(k);
    return keys;
}

// Owns one table per test; shtblDestroy returns at once on NULL, so cases where creation fails
// still clean up.
struct Table {
    explicit Table(unsigned n) : t(shtblCreate(n, kKoff)) {}
    ~Table() { shtblDestroy(t, nullptr, nullptr); }
    SHTbl t;
};

} // namespace

TEST(Shtbl, sizesArePowersOfTwoBetween8And4096)
{
    // Worked sizes: 80 stops at 2^7 = 128; 4 would give 4, below the floor of 8; 4097 reaches the
    // cap 2^13 = 8192, above 4096; 0 and 1 are refused before sizing.
    struct Case {
        unsigned n, sz;
    } cases[] = {{80, 128}, {4096, 4096}, {5, 8}, {8, 8}, {9, 16}, {4, 0}, {1, 0}, {0, 0}, {4097, 0}};
    for (const Case &k : cases) {
        Table tb(k.n);
        // used starts at 1 so the check below proves shtblStats wrote a zero for a fresh table.
        unsigned sz = 0, used = 1;
        shtblStats(tb.t, &sz, &used);
        EXPECT_EQ(sz, k.sz) << k.n;
        if (tb.t) {
            // For a power of two the count of trailing zero bits is its log2, so 128 slots must
            // carry ldsz 7.
            EXPECT_EQ(tb.t->ldsz, unsigned(__builtin_ctz(sz)));
            EXPECT_EQ(used, 0u);
        }
    }
}

TEST(Shtbl, homeSlotIsTheUpperBitsOfTheGoldenRatioProduct)
{
    EXPECT_EQ(shtblHash(1, 7), 0x9E3779B9u >> 25);
    EXPECT_EQ(shtblHash(2, 3), uint32_t(2u * 0x9E3779B9u) >> 29);
}

TEST(Shtbl, collidingKeysProbeDownwardsAndSurviveDeletion)
{
    Table tb(16);
    const unsigned home = 0; // the probe wraps from slot 0 to the top
    const auto keys = collidingKeys(tb.t->ldsz, home, 3);
    Rec r[3];
    for (int i = 0; i < 3; ++i) {
        r[i] = Rec{i, keys[size_t(i)]};
        ASSERT_EQ(shtblAdd(tb.t, &r[i]), 0);
    }
    // All three keys share home 0: the first takes slot 0, and the probe step (i - 1) & 15 wraps
    // the next to 15 and the third to 14.
    EXPECT_EQ(tb.t->e[0], &r[0]);
    EXPECT_EQ(tb.t->e[15], &r[1]);
    EXPECT_EQ(tb.t->e[14], &r[2]);

    // Backward shift traced: hole 0; slot 15 is 1 from home 0 and 1 from the hole, so it moves up
    // and becomes the hole; slot 14 is 2 from home but 1 from the new hole, so it moves too; empty
    // slot 13 ends the walk.
    ASSERT_EQ(shtblDel(tb.t, &r[0]), 0);
    EXPECT_EQ(tb.t->e[0], &r[1]);
    EXPECT_EQ(tb.t->e[15], &r[2]);
    EXPECT_EQ(tb.t->e[14], nullptr);
    EXPECT_EQ(shtblFind(tb.t, keys[1]), &r[1]);
    EXPECT_EQ(shtblFind(tb.t, keys[2]), &r[2]);
    EXPECT_EQ(shtblFind(tb.t, keys[0]), nullptr);
    EXPECT_EQ(shtblDel(tb.t, &r[0]), -3);
    unsigned used = 0;
    shtblStats(tb.t, nullptr, &used);
    EXPECT_EQ(used, 2u);
}

TEST(Shtbl, entryWhosePathDoesNotCrossTheHoleStays)
{
    Table tb(16);
    const auto a = collidingKeys(tb.t->ldsz, 5, 2);
    const auto b = collidingKeys(tb.t->ldsz, 4, 1);
    Rec ra0{0, a[0]}, ra1{1, a[1]}, rb{2, b[0]};
    ASSERT_EQ(shtblAdd(tb.t, &ra0), 0); // slot 5
    ASSERT_EQ(shtblAdd(tb.t, &rb), 0);  // slot 4, its home
    ASSERT_EQ(shtblAdd(tb.t, &ra1), 0); // slot 3
    // Hole 5: rb in slot 4 is 0 from its home but 1 from the hole, so it stays; ra1 in slot 3 is 2
    // from home 5 and 2 from the hole, so it moves to 5 and slot 3 empties.
    ASSERT_EQ(shtblDel(tb.t, &ra0), 0);
    EXPECT_EQ(tb.t->e[5], &ra1);
    EXPECT_EQ(tb.t->e[4], &rb);
    EXPECT_EQ(tb.t->e[3], nullptr);
}

TEST(Shtbl, findAddReplaceAndAFullTable)
{
    Table tb(8);
    std::vector<Rec> r(9);
    // Eight entries fill all eight slots, so a probe for an absent key circles back home without
    // an empty slot and both add and replace answer -1.
    for (int i = 0; i < 8; ++i) {
        r[size_t(i)] = Rec{i, uint32_t(1000 + i)};
        ASSERT_EQ(shtblAdd(tb.t, &r[size_t(i)]), 0);
    }
    r[8] = Rec{8, 2000};
    EXPECT_EQ(shtblAdd(tb.t, &r[8]), -1);
    void *p = &r[8];
    EXPECT_EQ(shtblRpl(tb.t, &p, 0), -1);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(shtblFind(tb.t, uint32_t(1000 + i)), &r[size_t(i)]);
    EXPECT_EQ(shtblFind(tb.t, 2000), nullptr);

    Rec dup{42, 1003};
    p = &dup;
    EXPECT_EQ(shtblFindAdd(tb.t, &p), -2);
    EXPECT_EQ(p, &r[3]);
    p = &dup;
    // With the key present add_fail does not matter: the records are swapped and the old one comes
    // back through p.
    EXPECT_EQ(shtblRpl(tb.t, &p, 1), 0);
    EXPECT_EQ(p, &r[3]);
    EXPECT_EQ(shtblFind(tb.t, 1003), &dup);

    // Deleting opens a slot, so the absent key now meets an empty slot: add_fail 1 refuses with
    // -3, add_fail 0 inserts and clears p.
    ASSERT_EQ(shtblDel(tb.t, &r[0]), 0);
    Rec fresh{9, 3000};
    p = &fresh;
    EXPECT_EQ(shtblRpl(tb.t, &p, 1), -3);
    EXPECT_EQ(shtblRpl(tb.t, &p, 0), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(shtblFind(tb.t, 3000), &fresh);
}

TEST(Shtbl, destroyCallsCleanupForEveryEntryInSlotOrder)
{
    // Created without Table because shtblDestroy frees it here; the capture-less lambda converts
    // to the plain cleanup function pointer.
    SHTbl t = shtblCreate(8, kKoff);
    Rec r[3] = {{0, 11}, {1, 22}, {2, 33}};
    for (Rec &x : r)
        ASSERT_EQ(shtblAdd(t, &x), 0);
    std::vector<void *> seen;
    std::vector<void *> order;
    for (unsigned i = 0; i < t->sz; ++i)
        if (t->e[i])
            order.push_back(t->e[i]);
    shtblDestroy(t, [](void *e, void *c) { static_cast<std::vector<void *> *>(c)->push_back(e); }, &seen);
    EXPECT_EQ(seen, order);
}

TEST(Shtbl, randomInsertDeleteAgreesWithAReferenceMap)
{
    // A fixed seed makes the run repeat; 64 records in a 64-slot table let it fill completely,
    // where looking up an absent key probes every slot.
    std::mt19937 rng(1234);
    Table tb(64);
    std::vector<Rec> pool(64);
    std::map<uint32_t, Rec *> ref;
    std::vector<Rec *> freeRecs;
    for (Rec &r : pool)
        freeRecs.push_back(&r);
    for (int step = 0; step < 20000; ++step) {
        const uint32_t key = rng() % 200;
        auto it = ref.find(key);
        // A present key is deleted half the time; an absent key is inserted while a record is
        // free; otherwise the step does nothing.
        if (it != ref.end() && rng() % 2) {
            ASSERT_EQ(shtblDel(tb.t, it->second), 0);
            freeRecs.push_back(it->second);
            ref.erase(it);
        } else if (it == ref.end() && !freeRecs.empty()) {
            Rec *r = freeRecs.back();
            freeRecs.pop_back();
            r->key = key;
            ASSERT_EQ(shtblAdd(tb.t, r), 0);
            ref[key] = r;
        }
        if (step % 97 == 0) {
            for (uint32_t k = 0; k < 200; ++k) {
                auto f = ref.find(k);
                ASSERT_EQ(shtblFind(tb.t, k), f == ref.end() ? nullptr : f->second) << k;
            }
        }
    }
    unsigned used = 0;
    shtblStats(tb.t, nullptr, &used);
    EXPECT_EQ(used, ref.size());
}
