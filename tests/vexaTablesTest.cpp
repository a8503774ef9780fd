/* The VME IOC's registrar, generated from vexa.dbd: its tables entry by entry against the
 * composition the object is meant to have (the soft IOC's, with the VME build's entries
 * appended); then what the registrar makes known in the loaded object, and what a start-up
 * script on the boot program sees before and after it. */
#include <gtest/gtest.h>

#include "programTest.h"
#include "registrarTables.h"

#include "dbBase.h"

#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>

namespace {

using namespace registrarTables;

// The VME record types come after all of the soft IOC's, in this order.
const Names recordTypes = soft::recordTypes + Names{"vyk", "longSub", "er", "erevent", "vmeCard"};

// Each group's list is appended to the soft IOC's group of that record type. The ai list holds 13
// entries, a count the shape check below depends on.
const DeviceGroups deviceGroups = appended(soft::deviceGroups, {
    {"ai", {"devAiKL3064", "devAiKL3102", "devAiKL3162", "devAiKL3202", "devAiKL3204",
            "devAiKL3222", "devAiKL3312", "devAiKL3314", "devAiKL3408", "devAiKL3468",
            "devAiHy8413", "devAiRUMB", "devAiQeb"}},
    {"ao", {"devAoKL2502", "devAoKL2512", "devAoKL4002", "devAoKL4004", "devAoKL4132",
            "devAoVyk", "devAoIP231", "devAoQeb"}},
    {"bi", {"devBiKL1104", "devBiKL1124", "devBiKL1408", "devBiKL1488", "devBiKM1004",
            "devMrfErEpicsBi", "devBiHy8413", "devBiRUMB"}},
    {"bo", {"devBoKL2012", "devBoKL2114", "devBoKL2124", "devBoKL2408", "devBoKL2622",
            "devBoKL2872", "devBoKM2004", "devBoHy8413", "devBoRUMB", "devBoQeb"}},
    {"event", {"devMrfErEpicsEvent"}},
    {"longin", {"devLiBx9000Info", "devLiHy8413"}},
    {"longout", {"devLongoutQeb"}},
    {"mbbi", {"devMbbiBx9000Info", "devMbbiHy8413"}},
    {"mbbiDirect", {"devMbbiDirectHy8413"}},
    {"mbbo", {"devMbboHy8413"}},
    {"stringin", {"devSiBx9000Info"}},
    {"waveform", {"devWfHy8413"}},
    {"vyk", {"devVyk"}},
    {"er", {"devMrfEr"}},
    {"erevent", {"devMrfErevent"}},
    {"vmeCard", {"devCardRUMB"}},
});

// Flattened group by group: the order of the registrar's device table.
const Names devices = flatten(deviceGroups);

// drvQeb must stay last and after drvEvr; the shape check tests both.
const Names drivers = soft::drivers + Names{"drvModBusTCPClnt", "drvBx9000_MBT", "drvEvr",
                                            "drvMrf200Er", "drvIpac", "drvIP231", "drvHy8413",
                                            "drvRUMB", "drvQeb"};

const Names registrars = soft::registrars + Names{
    "drvBx9000_MBT_Register", "drvMrfErRegister", "drvMrfRegister", "evrEEPROMFixupRegister",
    "vmecsr", "vmesh", "devReplaceVirtualOS", "spyRegisterCommands", "ipacRegistrar",
    "xy9660Registrar", "Hy8002Registrar", "sncQebRegistrar", "sncQebZupaPushRegistrar",
    "zupaRegistrar", "vexaRegistrar"};

const Names functions = soft::functions + Names{
    "evrTimeProcInit", "evrTimeProc", "evrTimeDiag", "evrTimeRate", "evrPatternProcInit",
    "evrPatternProc", "evrPatternState", "evrPatternSim", "evrPatternSimTest", "lsubTrigSelInit",
    "lsubTrigSel", "lsubEvSelInit", "lsubEvSel", "aSubEvOffsetInit", "aSubEvOffset",
    "aSubEvDescInit", "aSubEvDesc", "evrModifier5", "evrModifier5Bits", "qebUsrPullDummy",
    "qebUsrPushDummy", "vexaQebUsrPull", "vexaQebUsrPush"};

// The VME build adds no shell variables of its own.
const Names &variables = soft::variables;

std::string registrarSource()
{
    // An empty result is taken as an unreadable file; every caller asserts it is not empty.
    return readSource(VEXA_REGISTRAR);
}

// One parameterised case per table, each pairing the expected names with the function that pulls
// that table out of the generated source.
const TableCase tableCases[] = {
    {"record types", recordTypes, recordTypesOf},
    {"device supports", devices, devicesOf},
    {"drivers", drivers, driversOf},
    {"registrars", registrars, registrarsOf},
    {"functions", functions, functionsOf},
    {"shell variables", variables, variablesOf},
};

class VexaTables : public testing::TestWithParam<TableCase> {};

TEST_P(VexaTables, EveryEntryIsExpectedAndInOrder)
{
    const std::string src = registrarSource();
    ASSERT_FALSE(src.empty()) << "cannot read " VEXA_REGISTRAR;
    expectTable(GetParam(), src);
}

INSTANTIATE_TEST_SUITE_P(, VexaTables, testing::ValuesIn(tableCases), caseName);

// Returns names.size() when n is absent, so a missing name compares after every present one.
size_t indexOf(const Names &names, const std::string &n)
{
    return size_t(std::find(names.begin(), names.end(), n) - names.begin());
}

TEST(VexaTablesShape, CountsAndTheEntriesThatMustComeLast)
{
    /* The generated unit's tables hold as many entries as the composition names. */
    const std::string src = registrarSource();
    ASSERT_FALSE(src.empty()) << "cannot read " VEXA_REGISTRAR;
    const struct {
        const char *table;
        Names (*generated)(const std::string &);
        size_t count;
    } counts[] = {
        {"record types", recordTypesOf, 36}, {"device supports", devicesOf, 184},
        {"drivers", driversOf, 16},          {"registrars", registrarsOf, 37},
        {"functions", functionsOf, 61},      {"shell variables", variablesOf, 5},
    };
    for (const auto &c : counts)
        EXPECT_EQ(c.generated(src).size(), c.count) << c.table;

    // Both are asserted non-empty first, because back() on an empty vector is undefined.
    Names dev = devicesOf(src), drv = driversOf(src);
    ASSERT_FALSE(dev.empty());
    EXPECT_EQ(dev.back(), "devCardRUMB");
    ASSERT_FALSE(drv.empty());
    EXPECT_EQ(drv.back(), "drvQeb");
    // the per-pulse unit's driver needs the timing driver initialised first
    EXPECT_LT(indexOf(drv, "drvEvr"), indexOf(drv, "drvQeb"));
    // within a group the VME build's entries follow the soft IOC's
    EXPECT_EQ(indexOf(dev, "devAiQeb"), indexOf(dev, "devAiBus") + 13);
    // The ao group starts right where the ai group's appended entries end.
    EXPECT_EQ(indexOf(dev, "devAoSoft"), indexOf(dev, "devAiQeb") + 1);
}

// Walk an EPICS linked list whose element type T holds its link in the member node; the cast
// treats each link's address as the element's own.
template <class T> T *first(const ELLLIST &list) { return reinterpret_cast<T *>(ellFirst(&list)); }
template <class T> T *next(T *node) { return reinterpret_cast<T *>(ellNext(&node->node)); }

// Keeps the order of all, along with its duplicates, and drops every name that occurs in some.
Names without(const Names &all, const Names &some)
{
    Names out;
    for (const auto &n : all)
        if (std::find(some.begin(), some.end(), n) == some.end())
            out.push_back(n);
    return out;
}

/* In this program, which carries the target as the boot program does. */
TEST(VexaObject, RegistrarMakesEveryEntryOfItsTablesKnown)
{
    // RTLD_GLOBAL makes the object's symbols visible to the look-ups below.
    void *h = dlopen(VEXA_OBJECT, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(h, nullptr) << dlerror();
    using Find = void *(*)(const char *);
    // A missing symbol is recorded as a failure, but null is still returned so all look-ups get
    // reported; the ASSERT over the registries then stops the test.
    auto find = [&](const char *name) {
        auto f = reinterpret_cast<Find>(dlsym(h, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    };
    auto iocshCmd = reinterpret_cast<int (*)(const char *)>(dlsym(h, "iocshCmd"));
    ASSERT_NE(iocshCmd, nullptr);
    // unknownBefore holds the names that must not be found until the registrar has run.
    struct Registry {
        const char *what;
        Find find;
        Names names;
        Names unknownBefore; // the VME build's own
    };
    // The function registry gets no before-check, because of the symbol fallback described here.
    const Registry registries[] = {
        {"record type", find("registryRecordTypeFind"), recordTypes,
         without(recordTypes, soft::recordTypes)},
        {"device support", find("registryDeviceSupportFind"), devices,
         without(devices, flatten(soft::deviceGroups))},
        {"driver", find("registryDriverSupportFind"), drivers, without(drivers, soft::drivers)},
        // a function look-up falls back on the object's symbols, so any exported routine is
        // found even before the registrar
        {"function", find("registryFunctionFind"), functions, {}},
    };
    for (const auto &r : registries)
        ASSERT_NE(r.find, nullptr);

    // The definition is loaded first so the registrar gets a database. Entries of the soft IOC may
    // already be known at this point, so only the VME build's own are checked as absent.
    iocshCmd("dbLoadDatabase '" VEXA_DBD "'");
    for (const auto &r : registries)
        for (const auto &n : r.unknownBefore)
            EXPECT_EQ(r.find(n.c_str()), nullptr) << r.what << " " << n << " before the registrar";
    iocshCmd("vexa_registerRecordDeviceDriver pdbbase");
    for (const auto &r : registries)
        for (const auto &n : r.names)
            EXPECT_NE(r.find(n.c_str()), nullptr) << r.what << " " << n << " after the registrar";

    /* The object's own database: exactly the composition's entries, in its order, each with
     * the support the registrar gave it. */
    auto **db = reinterpret_cast<dbBase **>(dlsym(h, "pdbbase"));
    // dlsym gives the address of the pdbbase variable. Both that symbol and the database it points
    // to must exist.
    ASSERT_TRUE(db && *db);
    Names types, devs, unregisteredDevs, drvs, unregisteredDrvs, regs, funcs, vars;
    // Record types and their device lists, in list order. A device whose pdset is null was
    // declared in the definition but never given its support.
    for (auto *rt = first<dbRecordType>((*db)->recordTypeList); rt; rt = next(rt)) {
        types.push_back(rt->name);
        for (auto *d = first<devSup>(rt->devList); d; d = next(d)) {
            devs.push_back(d->name);
            if (!d->pdset)
                unregisteredDevs.push_back(d->name);
        }
    }
    // A driver whose pdrvet is null was declared but not registered.
    for (auto *d = first<drvSup>((*db)->drvList); d; d = next(d)) {
        drvs.push_back(d->name);
        if (!d->pdrvet)
            unregisteredDrvs.push_back(d->name);
    }
    for (auto *t = first<dbText>((*db)->registrarList); t; t = next(t))
        regs.push_back(t->text);
    for (auto *t = first<dbText>((*db)->functionList); t; t = next(t))
        funcs.push_back(t->text);
    for (auto *v = first<dbVariableDef>((*db)->variableList); v; v = next(v))
        vars.push_back(v->name);
    // Whole vectors are compared, so a missing, extra or moved entry fails.
    EXPECT_EQ(types, recordTypes);
    EXPECT_EQ(devs, devices);
    EXPECT_EQ(unregisteredDevs, Names{});
    EXPECT_EQ(drvs, drivers);
    EXPECT_EQ(unregisteredDrvs, Names{});
    EXPECT_EQ(regs, registrars);
    EXPECT_EQ(funcs, functions);
    EXPECT_EQ(vars, variables);
}

/* The boot program running a start-up script on the object, its shell on standard input. */
class VexaBootRegistrar : public ProgramTest {
protected:
    // The caller's env comes first, so every call decides for itself what happens to TOP.
    ProgramResult run(const std::string &env, const std::string &input)
    {
        return runIn(env + " '" VEXA_BOOT "' '" VEXA_OBJECT "' st.cmd", input);
    }

    /* The command names a plain 'help' listed. */
    static std::set<std::string> listed(const std::string &output)
    {
        // listed() keeps the words between this header and the next 'vexa> ' prompt. With no
        // prompt after it, find gives npos and substr runs to the end of the output; with no
        // header, the set is empty.
        static const std::string head =
            "Type 'help command_name' to get more information about a particular command.\n";
        std::set<std::string> names;
        auto at = output.find(head);
        if (at == std::string::npos)
            return names;
        at += head.size();
        // Splitting on whitespace keeps command names that stand in columns apart.
        std::istringstream words(output.substr(at, output.find("vexa> ", at) - at));
        for (std::string w; words >> w;)
            names.insert(w);
        return names;
    }
};

const char *const loadDefinition = "dbLoadDatabase(\"" VEXA_DBD "\")\n";
// The registrar is called in parenthesised form, like the rest of the boot scripts.
const char *const registrar = "vexa_registerRecordDeviceDriver(pdbbase)\n";
// a corrector setpoint on the per-pulse unit: an ao with a device support of the VME build
const char *const qebDb = "record(ao, \"XCOR:TST:221:BCTRL\") { field(DTYP, \"QEB\") }\n";

/* Commands that the registrar calls of the VME build register, with the registrar. */
const struct {
    const char *command;
    const char *registrar;
} vmeCommands[] = {
    {"spy", "spyRegisterCommands"},
    {"zupaInit", "zupaRegistrar"},
    {"zupaDumpStats", "zupaRegistrar"},
    {"vexazupaInit", "vexaRegistrar"},
    {"vexazupaStatus", "vexaRegistrar"},
    {"vexazupaPVName", "vexaRegistrar"},
    {"ErConfigure", "drvMrfErRegister"},
    {"vmeCRShow", "drvMrfRegister"},
    {"vmeCSRSetIrqLevel", "drvMrfRegister"},
    {"evrEEPROMFixup", "evrEEPROMFixupRegister"},
    {"ipacReport", "ipacRegistrar"},
    {"ipacAddXy9660", "xy9660Registrar"},
    {"ipacAddHy8002", "Hy8002Registrar"},
    {"seq", "sncQebRegistrar"},
};

/* The bus-coupler commands come with the object's static initialisers. */
const char *const staticCommands[] = {"vexa_registerRecordDeviceDriver", "Bx9000_Coupler_Add",
                                      "Bx9000_Terminal_Add", "Bx9000_DRV_DEBUG",
                                      "Bx9000_DEV_DEBUG", "dbLoadDatabase"};

// No definition has been loaded, so pdbbase is null. The static commands must still be listed and
// no registrar command may appear.
TEST_F(VexaBootRegistrar, ANullDatabaseIsRefusedAndNothingRegistered)
{
    write("st.cmd", registrar);
    auto r = run("unset TOP;", "help\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find(nullDatabaseMessage), std::string::npos) << r.output;
    auto names = listed(r.output);
    for (const char *c : staticCommands)
        EXPECT_TRUE(names.count(c)) << c << "\n" << r.output;
    for (const auto &c : vmeCommands)
        EXPECT_FALSE(names.count(c.command)) << c.command << "\n" << r.output;
}

TEST_F(VexaBootRegistrar, RecordsOfTheVmeBuildLoadOnlyAfterTheRegistrar)
{
    write("qeb.db", qebDb);
    // The same file is loaded before and after the registrar. Only the first load may be refused,
    // because QEB device support is unknown until the registrar has run.
    write("st.cmd", std::string(loadDefinition) + "dbLoadRecords(\"qeb.db\")\ndbl\n"
                        "echo ---\n" + registrar + "dbLoadRecords(\"qeb.db\")\ndbl\n");
    auto r = run("unset TOP;", "help\nvar\n");
    EXPECT_EQ(r.status, 0);
    const std::string refused = "Error: cannot create record \"XCOR:TST:221:BCTRL\"";
    auto at = r.output.find(refused);
    EXPECT_NE(at, std::string::npos) << r.output;
    // Exactly one refusal: the load after the registrar must succeed.
    EXPECT_EQ(r.output.find(refused, at + 1), std::string::npos) << r.output;
    // The loader's errors reach the console through the error log, in their own time: the
    // shell's own lines are read without them.
    std::string shell;
    std::istringstream lines(r.output);
    // rfind(prefix, 0) is 0 only when the line starts with prefix. The line is kept only when it
    // starts with none of the three prefixes of the loader's error text.
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("Error: ", 0) && l.rfind("    in file ", 0) && l.rfind("dbAllocRecord(", 0))
            shell += l + "\n";
    // The first dbl lists nothing before the echo, and the second lists the record.
    EXPECT_NE(shell.find("dbl\necho ---\n---\n"), std::string::npos) << shell;
    EXPECT_NE(shell.find("dbl\nXCOR:TST:221:BCTRL\n"), std::string::npos) << shell;

    auto names = listed(r.output);
    for (const char *c : staticCommands)
        EXPECT_TRUE(names.count(c)) << c << "\n" << r.output;
    for (const auto &c : vmeCommands)
        EXPECT_TRUE(names.count(c.command)) << c.command << " (" << c.registrar << ")\n"
                                            << r.output;
    // 'var' typed at the shell must list every shell variable, each still 0.
    for (const auto &v : variables)
        EXPECT_NE(r.output.find(v + " = 0\n"), std::string::npos) << v << "\n" << r.output;
}

TEST_F(VexaBootRegistrar, TopIsComparedWithTheBuildsTopDirectory)
{
    write("st.cmd", std::string(loadDefinition) + registrar);
    // Each case supplies its own env prefix, because run() leaves TOP to the caller.
    for (const auto &c : topCases(VEXA_BUILD_TOP)) {
        SCOPED_TRACE(c.name);
        auto r = run(c.env, "");
        EXPECT_EQ(r.status, 0);
        expectTopOutcome(c, r.output);
    }
}

} // namespace
