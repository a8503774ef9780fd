/*
 * Tests the name registries: generic ones keyed by the address of an id object, the function
 * registry, and the tables for record types, device support and driver support. Each entry maps a
 * name to a pointer, and the tests compare only pointer identity, never what a pointer refers to.
 * All tests share the process-wide registries, and one of them frees everything, so each test uses
 * names of its own. The last test adds, replaces and looks up entries from eight threads at once.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "registryDeviceSupport.h"
#include "registryDriverSupport.h"
#include "registryFunction.h"
#include "registryRecordType.h"
#include "utilCapture.h"

extern "C" {
// Found through the program's symbol table, never registered explicitly.
void vexaRegistryTestExported(void) {}
}

namespace {

// Only the addresses of idA and idB matter, and each address selects a separate registry.
char idA;
char idB;
int data1, data2;

TEST(Registry, AddKeepsTheFirstEntry)
{
    // registryAdd returns 1 for a new name. For an existing name it returns 0 and keeps the first
    // value.
    EXPECT_EQ(registryAdd(&idA, "first", &data1), 1);
    EXPECT_EQ(registryAdd(&idA, "first", &data2), 0);
    EXPECT_EQ(registryFind(&idA, "first"), &data1);
    EXPECT_EQ(registryFind(&idA, "absent"), nullptr);
}

TEST(Registry, SetReplacesAndChangeNeedsAnEntry)
{
    // registryChange on an absent name returns 0 and creates nothing. registrySet creates or
    // replaces the entry and returns 1 in both cases.
    EXPECT_EQ(registryChange(&idA, "set", &data1), 0);
    EXPECT_EQ(registryFind(&idA, "set"), nullptr);
    EXPECT_EQ(registrySet(&idA, "set", &data1), 1);
    EXPECT_EQ(registrySet(&idA, "set", &data2), 1);
    EXPECT_EQ(registryFind(&idA, "set"), &data2);
    EXPECT_EQ(registryChange(&idA, "set", &data1), 1);
    EXPECT_EQ(registryFind(&idA, "set"), &data1);
}

TEST(Registry, RegistriesAreIndependent)
{
    EXPECT_EQ(registryAdd(&idA, "shared", &data1), 1);
    EXPECT_EQ(registryAdd(&idB, "shared", &data2), 1);
    EXPECT_EQ(registryFind(&idA, "shared"), &data1);
    EXPECT_EQ(registryFind(&idB, "shared"), &data2);
}

// A null id or a null name is refused, with 0 from add and nullptr from find.
TEST(Registry, NullArgumentsAreRefused)
{
    EXPECT_EQ(registryAdd(nullptr, "x", &data1), 0);
    EXPECT_EQ(registryAdd(&idA, nullptr, &data1), 0);
    EXPECT_EQ(registryFind(&idA, nullptr), nullptr);
    EXPECT_EQ(registryFind(nullptr, "x"), nullptr);
}

TEST(Registry, FreeEmptiesEverything)
{
    registryAdd(&idA, "gone", &data1);
    registryFunctionAdd("goneFunc", vexaRegistryTestExported);
    // After the free, "gone" is absent, so adding it again returns 1.
    registryFree();
    EXPECT_EQ(registryFind(&idA, "gone"), nullptr);
    EXPECT_EQ(registryAdd(&idA, "gone", &data2), 1);
}

TEST(Registry, DumpListsEntries)
{
    registryAdd(&idA, "dumpedName", &data1);
    StdoutCapture out;
    // Dump returns 0 and prints each entry's name to stdout.
    EXPECT_EQ(registryDump(), 0);
    EXPECT_NE(out.text().find("dumpedName"), std::string::npos);
}

void funcOne() {}
void funcTwo() {}

TEST(RegistryFunction, LaterRegistrationReplacesEarlier)
{
    // Unlike registryAdd, a second function add under the same name returns 1, and the newer
    // function wins.
    EXPECT_EQ(registryFunctionAdd("twice", funcOne), 1);
    EXPECT_EQ(registryFunctionFind("twice"), funcOne);
    EXPECT_EQ(registryFunctionAdd("twice", funcTwo), 1);
    EXPECT_EQ(registryFunctionFind("twice"), funcTwo);
    EXPECT_EQ(registryFunctionAdd(nullptr, funcTwo), 0);
}

TEST(RegistryFunction, RefTableAddsAll)
{
    registryFunctionRef refs[] = {{"refOne", funcOne}, {"refTwo", funcTwo}};
    // The count 2 gives the number of table entries, and a result of 1 means all of them were
    // added.
    EXPECT_EQ(registryFunctionRefAdd(refs, 2), 1);
    EXPECT_EQ(registryFunctionFind("refOne"), funcOne);
    EXPECT_EQ(registryFunctionFind("refTwo"), funcTwo);
}

TEST(RegistryFunction, UnregisteredNamesFallBackToProgramSymbols)
{
    // A name that was never registered is looked up among the program's exported symbols. extern
    // "C" keeps this function's name unmangled, so the plain name matches it.
    EXPECT_EQ(registryFunctionFind("vexaRegistryTestExported"), vexaRegistryTestExported);
    // ... and stay registered.
    registryFunctionAdd("vexaRegistryTestExported", funcOne);
    EXPECT_EQ(registryFunctionFind("vexaRegistryTestExported"), funcOne);
    // A name that is neither registered nor a symbol, an empty name and a null name all give
    // nullptr.
    EXPECT_EQ(registryFunctionFind("vexaNoSuchFunctionAnywhere"), nullptr);
    EXPECT_EQ(registryFunctionFind(""), nullptr);
    EXPECT_EQ(registryFunctionFind(nullptr), nullptr);
}

TEST(RegistrySupport, RecordDeviceDriverTablesKeepTheFirst)
{
    recordTypeLocation loc1{nullptr, nullptr}, loc2{nullptr, nullptr};
    EXPECT_EQ(registryRecordTypeAdd("ai", &loc1), 1);
    EXPECT_EQ(registryRecordTypeAdd("ai", &loc2), 0);
    EXPECT_EQ(registryRecordTypeFind("ai"), &loc1);
    EXPECT_EQ(registryRecordTypeFind("bo"), nullptr);

    // These tests only compare the dset and drvet pointers, so the address of any object serves.
    auto *dset1 = reinterpret_cast<const struct dset *>(&data1);
    auto *dset2 = reinterpret_cast<const struct dset *>(&data2);
    EXPECT_EQ(registryDeviceSupportAdd("devAiSoft", dset1), 1);
    EXPECT_EQ(registryDeviceSupportAdd("devAiSoft", dset2), 0);
    EXPECT_EQ(registryDeviceSupportFind("devAiSoft"), dset1);

    auto *drv1 = reinterpret_cast<struct drvet *>(&data1);
    auto *drv2 = reinterpret_cast<struct drvet *>(&data2);
    EXPECT_EQ(registryDriverSupportAdd("drvX", drv1), 1);
    EXPECT_EQ(registryDriverSupportAdd("drvX", drv2), 0);
    EXPECT_EQ(registryDriverSupportFind("drvX"), drv1);

    // The same name in different registries does not collide.
    EXPECT_EQ(registryDeviceSupportFind("ai"), nullptr);
    EXPECT_EQ(registryDriverSupportFind("devAiSoft"), nullptr);
}

TEST(Registry, ConcurrentUseLosesNothing)
{
    constexpr int threads = 8, perThread = 400;
    // static gives each (thread, index) pair a distinct address that outlives the threads.
    static int values[threads][perThread];
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < perThread; i++) {
                std::string name = "c" + std::to_string(t) + "_" + std::to_string(i);
                registryAdd(&idB, name.c_str(), &values[t][i]);
                // Every thread also replaces the same "contended" entry and the same function, so
                // replacement runs under contention.
                registrySet(&idB, "contended", &values[t][i]);
                registryFunctionAdd("contendedFunc", t % 2 ? funcOne : funcTwo);
                // Another thread's entries, possibly being added right now.
                std::string peer = "c" + std::to_string((t + 1) % threads) + "_" + std::to_string(i);
                void *p = registryFind(&idB, peer.c_str());
                // A peer's entry may not exist yet. If it is found, it must be exactly the peer's
                // value.
                if (p && p != &values[(t + 1) % threads][i])
                    ADD_FAILURE() << peer;
            }
        });
    for (auto &th : pool)
        th.join();
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < perThread; i++) {
            std::string name = "c" + std::to_string(t) + "_" + std::to_string(i);
            // After all threads join, each of the 3200 names must map to its own slot.
            ASSERT_EQ(registryFind(&idB, name.c_str()), &values[t][i]) << name;
        }
    REGISTRYFUNCTION f = registryFunctionFind("contendedFunc");
    // Whichever thread replaced it last, the function is one of the two that were registered.
    EXPECT_TRUE(f == funcOne || f == funcTwo);
}

} // namespace
