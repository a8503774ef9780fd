// The whole standard set as an application gets it from base.dbd: every record type and
// soft device support is there under its EPICS name, and a database mixing all 28 types
// loads, initialises and processes without alarms it should not have.
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "callback.h"
#include "dbAccess.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "ellLib.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocInit.h"
#include "registryFunction.h"
#include "registryRecordType.h"
#include "aSubRecord.h"
#include "subRecord.h"

// Tests the standard record set as loaded from base.dbd in the source tree and registered through
// the generated function declared here. Two tests read the static database only: the record types
// in order, each with record support, and each type's device supports with their choice strings
// and registered tables. The fixture test registers three subroutines, loads allRecords.db and
// starts the IOC while capturing the error log. It then processes every record once, sources
// before readers, and checks values, arrays and that no record is in alarm. Each test frees
// pdbbase, so the next one loads base.dbd afresh.
extern "C" int allRecords_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

// Subroutines of the sub and aSub records in the test database.
long allRecordsSubInit(subRecord *) { return 0; }

long allRecordsSub(subRecord *prec)
{
    // VAL is A plus one: an A of 19 gives 20.
    prec->val = prec->a + 1;
    return 0;
}

long allRecordsASub(aSubRecord *prec)
{
    // The first element of VALA is ten times the first element of A: 2.5 gives 25.
    static_cast<double *>(prec->vala)[0] = static_cast<const double *>(prec->a)[0] * 10;
    return 0;
}

void loadBase()
{
    // Two directories joined by ':' form the search path for base.dbd and the files it includes.
    const std::string path = VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR "/base/db";
    if (dbReadDatabase(&pdbbase, "base.dbd", path.c_str(), nullptr))
        throw std::runtime_error("base.dbd does not load");
    // Binds the record types and device supports named in base.dbd to their code; without it no
    // record can be created.
    if (allRecords_registerRecordDeviceDriver(pdbbase))
        throw std::runtime_error("registration from base.dbd failed");
}

class AllRecords : public ::testing::Test {
protected:
    // iocShutdown runs only when iocInit succeeded. Freeing pdbbase and setting it to null lets
    // the next test load again.
    void TearDown() override
    {
        if (running_)
            iocShutdown();
        errlogFlush();
        dbFreeBase(pdbbase);
        pdbbase = nullptr;
    }
    void startIoc()
    {
        loadBase();
        // Registered before loading, since the sub record's init_record looks its INAM and SNAM up
        // in the registry during iocInit.
        registryFunctionAdd("allRecordsSubInit", REGISTRYFUNCTION(allRecordsSubInit));
        registryFunctionAdd("allRecordsSub", REGISTRYFUNCTION(allRecordsSub));
        registryFunctionAdd("allRecordsASub", REGISTRYFUNCTION(allRecordsASub));
        const std::string db = VEXA_TEST_DIR "/allRecords.db";
        // Flushing first keeps earlier queued messages out of messages_, so only the output of
        // loading and initialisation is captured.
        errlogFlush();
        errlogAddListener(onMessage, &messages_);
        ASSERT_EQ(dbLoadRecords(db.c_str(), nullptr), 0);
        ASSERT_EQ(iocInit(), 0);
        running_ = true;
        // Flushed before the listener is removed, so messages still queued from iocInit reach
        // messages_.
        errlogFlush();
        errlogRemoveListeners(onMessage, &messages_);
    }
    static void onMessage(void *user, const char *message)
    {
        *static_cast<std::string *>(user) += message;
    }
    std::string messages_;
    bool running_ = false;
};

dbAddr addrOf(const std::string &pv)
{
    dbAddr addr;
    if (dbNameToAddr(pv.c_str(), &addr))
        throw std::runtime_error("no PV " + pv);
    return addr;
}

std::string getString(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    // One DBR_STRING value fits in MAX_STRING_SIZE, and the zeroed buffer together with strnlen
    // keeps the result bounded.
    char buf[MAX_STRING_SIZE] = {};
    long n = 1;
    if (dbGetField(&addr, DBR_STRING, buf, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return std::string(buf, strnlen(buf, sizeof buf));
}

std::vector<double> getArray(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    std::vector<double> v(16);
    // Up to 16 doubles are requested. dbGetField writes back how many it gave, and the vector is
    // cut to that, for example two for all:sa.
    long n = 16;
    if (dbGetField(&addr, DBR_DOUBLE, v.data(), nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    v.resize(static_cast<size_t>(n));
    return v;
}

void process(const std::string &name)
{
    dbAddr addr = addrOf(name + ".PROC");
    epicsInt32 one = 1;
    // Writing 1 to PROC processes the record, as a client put would.
    if (dbPutField(&addr, DBR_LONG, &one, 1))
        throw std::runtime_error("cannot process " + name);
}

bool waitFor(const std::function<bool()> &pred)
{
    // 5000 polls 2 ms apart give a condition about ten seconds before it fails.
    for (int i = 0; i < 5000; ++i) {
        if (pred())
            return true;
        epicsThreadSleep(0.002);
    }
    return false;
}

std::vector<std::string> allRecordNames()
{
    std::vector<std::string> names;
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    // Walks every record type and, within each, every record, so names holds each instance in the
    // database.
    for (long st = dbFirstRecordType(&entry); st == 0; st = dbNextRecordType(&entry))
        for (long sr = dbFirstRecord(&entry); sr == 0; sr = dbNextRecord(&entry))
            names.push_back(dbGetRecordName(&entry));
    dbFinishEntry(&entry);
    return names;
}

// The 28 types in the order base.dbd registers them.
const char *const standardTypes[] = {
    "aai",        "aao",  "ai",        "ao",    "aSub",     "bi",      "bo",
    "calc",       "calcout", "compress", "dfanout", "event", "fanout", "longin",
    "longout",    "mbbi", "mbbiDirect", "mbbo", "mbboDirect", "permissive", "sel",
    "seq",        "state", "stringin", "stringout", "sub", "subArray", "waveform",
};

TEST(BaseDbd, RecordTypesInRegistrationOrder)
{
    loadBase();
    std::vector<std::string> types;
    for (auto *prt = reinterpret_cast<dbRecordType *>(ellFirst(&pdbbase->recordTypeList)); prt;
         prt = reinterpret_cast<dbRecordType *>(ellNext(&prt->node)))
        types.push_back(prt->name);
    // Order matters: the list is compared element by element.
    EXPECT_EQ(types, std::vector<std::string>(std::begin(standardTypes), std::end(standardTypes)));
    for (const char *t : standardTypes) {
        // Each type must also be in the record-type registry with a record support table.
        recordTypeLocation *loc = registryRecordTypeFind(t);
        ASSERT_NE(loc, nullptr) << t;
        EXPECT_NE(loc->prset, nullptr) << t;
    }
    dbFreeBase(pdbbase);
    pdbbase = nullptr;
}

// Every soft device support under its EPICS name and choice string, in Base's order.
TEST(BaseDbd, SoftDeviceSupports)
{
    using Devices = std::vector<std::pair<std::string, std::string>>;
    // Types absent from this map must have no device support at all.
    const std::map<std::string, Devices> expected = {
        {"aai", {{"devAaiSoft", "Soft Channel"}}},
        {"aao", {{"devAaoSoft", "Soft Channel"}}},
        {"ai",
         {{"devAiSoft", "Soft Channel"},
          {"devAiSoftRaw", "Raw Soft Channel"},
          {"devTimestampAI", "Soft Timestamp"},
          {"devAiGeneralTime", "General Time"}}},
        {"ao",
         {{"devAoSoft", "Soft Channel"},
          {"devAoSoftRaw", "Raw Soft Channel"},
          {"devAoSoftCallback", "Async Soft Channel"}}},
        {"bi", {{"devBiSoft", "Soft Channel"}, {"devBiSoftRaw", "Raw Soft Channel"}}},
        {"bo",
         {{"devBoSoft", "Soft Channel"},
          {"devBoSoftRaw", "Raw Soft Channel"},
          {"devBoSoftCallback", "Async Soft Channel"},
          {"devBoGeneralTime", "General Time"}}},
        {"calcout",
         {{"devCalcoutSoft", "Soft Channel"}, {"devCalcoutSoftCallback", "Async Soft Channel"}}},
        {"event", {{"devEventSoft", "Soft Channel"}}},
        {"longin", {{"devLiSoft", "Soft Channel"}, {"devLiGeneralTime", "General Time"}}},
        {"longout", {{"devLoSoft", "Soft Channel"}, {"devLoSoftCallback", "Async Soft Channel"}}},
        {"mbbi", {{"devMbbiSoft", "Soft Channel"}, {"devMbbiSoftRaw", "Raw Soft Channel"}}},
        {"mbbiDirect",
         {{"devMbbiDirectSoft", "Soft Channel"}, {"devMbbiDirectSoftRaw", "Raw Soft Channel"}}},
        {"mbbo",
         {{"devMbboSoft", "Soft Channel"},
          {"devMbboSoftRaw", "Raw Soft Channel"},
          {"devMbboSoftCallback", "Async Soft Channel"}}},
        {"mbboDirect",
         {{"devMbboDirectSoft", "Soft Channel"},
          {"devMbboDirectSoftRaw", "Raw Soft Channel"},
          {"devMbboDirectSoftCallback", "Async Soft Channel"}}},
        {"stringin",
         {{"devSiSoft", "Soft Channel"},
          {"devTimestampSI", "Soft Timestamp"},
          {"devSiGeneralTime", "General Time"}}},
        {"stringout",
         {{"devSoSoft", "Soft Channel"},
          {"devSoSoftCallback", "Async Soft Channel"},
          {"devSoStdio", "stdio"}}},
        {"subArray", {{"devSASoft", "Soft Channel"}}},
        {"waveform", {{"devWfSoft", "Soft Channel"}}},
    };
    loadBase();
    for (auto *prt = reinterpret_cast<dbRecordType *>(ellFirst(&pdbbase->recordTypeList)); prt;
         prt = reinterpret_cast<dbRecordType *>(ellNext(&prt->node))) {
        SCOPED_TRACE(prt->name);
        Devices got;
        for (auto *pds = reinterpret_cast<devSup *>(ellFirst(&prt->devList)); pds;
             pds = reinterpret_cast<devSup *>(ellNext(&pds->node))) {
            got.emplace_back(pds->name, pds->choice);
            // A device listed in the dbd whose dset was not registered is reported by name.
            EXPECT_NE(pds->pdset, nullptr) << pds->name << " is not registered";
        }
        auto it = expected.find(prt->name);
        EXPECT_EQ(got, it == expected.end() ? Devices{} : it->second);
    }
    dbFreeBase(pdbbase);
    pdbbase = nullptr;
}

TEST_F(AllRecords, MixedDatabaseProcessesWithoutAlarms)
{
    startIoc();
    // Loading and initialising says nothing but that it did.
    EXPECT_EQ(messages_, "Starting iocInit\niocRun: All initialization complete\n");

    const std::vector<double> samples{1, 2, 3, 4};
    dbAddr aao = addrOf("all:aao");
    // Four samples are written to the array output before the loop; the waveform, aai and subArray
    // checks below compare against them.
    ASSERT_EQ(dbPutField(&aao, DBR_DOUBLE, samples.data(), 4), 0);

    // Sources before the records that read them.
    for (const char *name :
         {"all:ao", "all:ai", "all:bo", "all:bi", "all:lo", "all:li", "all:mbbo", "all:mbbi",
          "all:mbbod", "all:mbbid", "all:so", "all:si", "all:aao", "all:wf", "all:aai",
          "all:sa", "all:calc", "all:calcout", "all:dfanout", "all:sub", "all:asub", "all:sel",
          "all:compress", "all:seq", "all:event", "all:fanout"}) {
        SCOPED_TRACE(name);
        // Each record is processed by a put to PROC, and a failure throws with the record's name.
        process(name);
    }
    // The sequence and the event-scanned record finish on callback threads.
    ASSERT_TRUE(waitFor([] { return getString("all:seq.PACT") == "0"; }));
    ASSERT_TRUE(waitFor([] { return getString("all:onevent") == "7"; }));
    // Waits until callbacks already queued have run, so no processing is still under way when
    // values are read.
    callbackSync();

    // Values are compared as strings, formatted by each record's own precision and state names,
    // for example 2.50 for all:ai.
    const std::map<std::string, std::string> values = {
        {"all:ai", "2.50"},      {"all:bi", "On"},        {"all:li", "7"},
        {"all:mbbi", "two"},     {"all:mbbid", "5"},      {"all:si", "42"},
        {"all:calc", "9.5"},     {"all:calcout", "19"},   {"all:dfanout", "19"},
        {"all:sub", "20"},       {"all:asub.VALA", "25"}, {"all:sel", "19"},
        {"all:seq:dest", "9.5"}, {"all:seq:dest2", "3"},  {"all:state", "running"},
        {"all:onevent", "7"},
    };
    for (const auto &[pv, value] : values)
        EXPECT_EQ(getString(pv), value) << pv;
    EXPECT_EQ(getArray("all:wf"), samples);
    EXPECT_EQ(getArray("all:aai"), samples);
    // Two of the four samples come through the subArray record.
    EXPECT_EQ(getArray("all:sa"), (std::vector<double>{2, 3}));
    EXPECT_EQ(getArray("all:compress").at(0), 2.5);

    const std::vector<std::string> names = allRecordNames();
    // At least one record per type; helper records such as all:seq:dest add more.
    EXPECT_GE(names.size(), 28u);
    for (const std::string &name : names) {
        // STAT is added to the message when a severity is not NO_ALARM.
        EXPECT_EQ(getString(name + ".SEVR"), "NO_ALARM")
            << name << " is in alarm: " << getString(name + ".STAT");
    }
}

} // namespace
