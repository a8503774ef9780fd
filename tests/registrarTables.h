/* The tables of a generated registrar, read back from its source, and the soft IOC's
 * composition that both IOCs' tables tests check them against (the VME IOC's tables are the
 * soft IOC's with more entries appended). */
#ifndef INC_registrarTables_H
#define INC_registrarTables_H

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace registrarTables {

using Names = std::vector<std::string>;

// A path that cannot be opened gives an empty string, and every table read from it is then empty.
inline std::string readSource(const char *path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* The quoted names of one static table of the unit. */
inline Names table(const std::string &src, const std::string &name)
{
    Names out;
    // Only the first place where the table's name is followed by '[' is used. A table that is not
    // there gives an empty list.
    auto at = src.find(name + "[");
    if (at == std::string::npos)
        return out;
    // The table ends at the first "};" after its name. If there is none, end is npos and substr
    // takes the rest of the source.
    auto end = src.find("};", at);
    // Only non-empty quoted strings are taken, for example `x[] = {"ai", "bo"};` gives ai and bo
    // in that order.
    std::regex quoted("\"([^\"]+)\"");
    std::string body = src.substr(at, end - at);
    for (std::sregex_iterator it(body.begin(), body.end(), quoted), e; it != e; ++it)
        out.push_back((*it)[1]);
    return out;
}

// Returns capture group 1 of every match of pattern, in source order, so each pattern must have
// exactly that group.
inline Names calls(const std::string &src, const std::string &pattern)
{
    Names out;
    std::regex re(pattern);
    for (std::sregex_iterator it(src.begin(), src.end(), re), e; it != e; ++it)
        out.push_back((*it)[1]);
    return out;
}

inline Names recordTypesOf(const std::string &src) { return table(src, "recordTypeNames"); }
inline Names devicesOf(const std::string &src) { return table(src, "deviceSupportNames"); }
inline Names driversOf(const std::string &src) { return table(src, "driverSupportNames"); }
inline Names registrarsOf(const std::string &src)
{
    // Matches calls written as (*pvar_func_X)(); and keeps X. The lookahead skips names that begin
    // with register_func_, which functionsOf reads, so the two lists never share an entry.
    return calls(src, R"re(\(\*pvar_func_(?!register_func_)([A-Za-z_0-9]+)\)\(\);)re");
}
inline Names functionsOf(const std::string &src)
{
    // Keeps only what follows register_func_, so (*pvar_func_register_func_scanMon)(); gives
    // scanMon.
    return calls(src, R"re(\(\*pvar_func_register_func_([A-Za-z_0-9]+)\)\(\);)re");
}
inline Names variablesOf(const std::string &src)
{
    // Takes the quoted name of each initializer that opens with {"name", followed by an
    // iocshArgInt or iocshArgDouble; arguments of other types are not counted.
    return calls(src, R"re(\{"([A-Za-z_0-9]+)", iocshArg(?:Int|Double))re");
}

/* The device supports of one record type, in their order. */
struct DeviceGroup {
    std::string recordType;
    // Their order matters, because flatten keeps it and expectTable checks it.
    Names devices;
};
using DeviceGroups = std::vector<DeviceGroup>;

/* One table in the order of the record types: each group's entries together. */
inline Names flatten(const DeviceGroups &groups)
{
    // Groups {aai: A, B} and {ai: C} give A, B, C.
    Names out;
    for (const auto &g : groups)
        out.insert(out.end(), g.devices.begin(), g.devices.end());
    return out;
}

/* The groups with more entries appended to each named group; a group for a record type that
 * has none yet goes at the end. */
inline DeviceGroups appended(DeviceGroups groups, const DeviceGroups &more)
{
    // Each group in more either extends the group with its record type, after that group's
    // existing entries, or is added at the end in the order of more. Example: {ai: A} with {ai: B}
    // and {bo: C} gives {ai: A, B} and {bo: C}.
    for (const auto &m : more) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const DeviceGroup &g) { return g.recordType == m.recordType; });
        if (it == groups.end())
            groups.push_back(m);
        else
            it->devices.insert(it->devices.end(), m.devices.begin(), m.devices.end());
    }
    return groups;
}

// a arrives by value, so neither operand changes; the result is a's entries followed by b's.
inline Names operator+(Names a, const Names &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* The soft IOC's composition. */
namespace soft {

// expectTable checks order as well as membership, so this list and those below give the exact
// order the generated tables must have.
const Names recordTypes = {
    "aai", "aao", "ai", "ao", "aSub", "bi", "bo", "calc", "calcout", "compress", "dfanout",
    "event", "fanout", "longin", "longout", "mbbi", "mbbiDirect", "mbbo", "mbboDirect",
    "permissive", "sel", "seq", "state", "stringin", "stringout", "sub", "subArray", "waveform",
    "sSub", "genSub", "asyn"};

const DeviceGroups deviceGroups = {
    {"aai", {"devAaiSoft", "devaaiStream"}},
    {"aao", {"devAaoSoft", "devaaoStream"}},
    {"ai", {"devAiSoft", "devAiSoftRaw", "devTimestampAI", "devAiGeneralTime", "devAiStats",
            "devAiClusts", "devAiEtherPSC", "devAiEtherIP", "asynAiInt32", "asynAiInt32Average",
            "asynAiFloat64", "asynAiFloat64Average", "devaiStream", "devAiBus"}},
    {"ao", {"devAoSoft", "devAoSoftRaw", "devAoSoftCallback", "devAoStats", "devAoEtherPSC",
            "devAoEtherIP", "asynAoInt32", "asynAoFloat64", "devaoStream", "devAoBus"}},
    {"bi", {"devBiSoft", "devBiSoftRaw", "devBiEtherPSC", "devBiEtherIP", "asynBiInt32",
            "asynBiUInt32Digital", "devbiStream", "devBiBus"}},
    {"bo", {"devBoSoft", "devBoSoftRaw", "devBoSoftCallback", "devBoGeneralTime", "devBoEtherPSC",
            "devBoEtherIP", "asynBoInt32", "asynBoUInt32Digital", "devboStream", "devBoBus"}},
    {"calcout", {"devCalcoutSoft", "devCalcoutSoftCallback", "devcalcoutStream"}},
    {"event", {"devEventSoft"}},
    {"longin", {"devLiSoft", "devLiGeneralTime", "devLiEtherPSC", "asynLiInt32",
                "asynLiUInt32Digital", "devlonginStream", "devLiBus"}},
    {"longout", {"devLoSoft", "devLoSoftCallback", "asynLoInt32", "asynLoUInt32Digital",
                 "devlongoutStream", "devLoBus"}},
    {"mbbi", {"devMbbiSoft", "devMbbiSoftRaw", "devMbbiEtherIP", "asynMbbiInt32",
              "asynMbbiUInt32Digital", "devmbbiStream", "devMbbiBus"}},
    {"mbbiDirect", {"devMbbiDirectSoft", "devMbbiDirectSoftRaw", "devMbbiDirectEtherIP",
                    "asynMbbiDirectUInt32Digital", "devmbbiDirectStream"}},
    {"mbbo", {"devMbboSoft", "devMbboSoftRaw", "devMbboSoftCallback", "devMbboEtherPSC",
              "devMbboEtherIP", "asynMbboInt32", "asynMbboUInt32Digital", "devmbboStream",
              "devMbboBus"}},
    {"mbboDirect", {"devMbboDirectSoft", "devMbboDirectSoftRaw", "devMbboDirectSoftCallback",
                    "devMbboDirectEtherIP", "asynMbboDirectUInt32Digital", "devmbboDirectStream"}},
    {"stringin", {"devSiSoft", "devTimestampSI", "devSiGeneralTime", "devStringinStats",
                  "devStringinEnvVar", "devStringinEpics", "devSiEtherPSC", "devSiEtherIP",
                  "asynSiOctetCmdResponse", "asynSiOctetWriteRead", "asynSiOctetRead",
                  "devstringinStream", "devSiBus"}},
    {"stringout", {"devSoSoft", "devSoSoftCallback", "devSoStdio", "asynSoOctetWrite",
                   "devstringoutStream", "devSoBus"}},
    {"subArray", {"devSASoft"}},
    {"waveform", {"devWfSoft", "devWaveformStats", "devWfEtherIP", "asynWfOctetCmdResponse",
                  "asynWfOctetWriteRead", "asynWfOctetRead", "asynWfOctetWrite",
                  "asynInt8ArrayWfIn", "asynInt8ArrayWfOut", "asynInt16ArrayWfIn",
                  "asynInt16ArrayWfOut", "asynInt32ArrayWfIn", "asynInt32ArrayWfOut",
                  "asynInt32TimeSeries", "asynFloat32ArrayWfIn", "asynFloat32ArrayWfOut",
                  "asynFloat64ArrayWfIn", "asynFloat64ArrayWfOut", "asynFloat64TimeSeries",
                  "devwaveformStream"}},
    {"asyn", {"asynRecordDevice"}},
};

const Names drivers = {"drvEtherPSC", "drvEtherIP", "drvAsyn", "stream",
                       "devBusMapped", "drvUioPciGen", "drvPciPexo"};

const Names registrars = {
    "asSub", "restore_Register", "iocshSystemCommand", "drvEtherPSCRegistrar", "subPSRegister",
    "drvEtherIP_Register", "asynRegister", "asynInterposeFlushRegister",
    "asynInterposeEosRegister", "drvAsynIPPortRegisterCommands",
    "drvAsynIPServerPortRegisterCommands", "drvAsynSerialPortRegisterCommands",
    "drvModbusAsynRegister", "modbusInterposeRegister", "streamRegistrar", "vexaCtrlRegistrar",
    "devLibPCIIOCSH", "devLibPCIRegisterBaseDefault", "pcish", "devBusMappedInit",
    "drvUioPciGenRegistrar", "systemCommandRegister"};

const Names functions = {
    "rebootProc", "scanMonInit", "scanMon", "subSysInit", "subSysFitLSqInit", "subSysLogDel",
    "subSysExp", "subSysPoly", "subSysLog", "subSysFitLSq", "subSysFitLSqResidual", "FitLSq",
    "FitLSqResidual", "vexaInit", "vexaDegaussInit", "vexaExplodeInit", "vexaCalbLimitsInit",
    "vexaDegauss", "vexaStdz", "vexaExplode", "vexaInitPoly", "vexaNumPolyCoef", "vexaPoly",
    "vexaReversePoly", "vexaPhyDeltas", "vexaRawDeltas", "vexaLimits", "vexaQivStat",
    "vexaBCONLimits", "vexaMpsLimits", "vexaCalbLimits", "vexaHstaDecode", "vexaHstaEncode",
    "vexaStatDecode", "vexaRiplOK", "vexaPexoLimits", "vexaDrifting", "vexaStdzLost"};

const Names variables = {"asCaDebug", "dbRecordsOnceOnly", "dbBptNotMonotonic", "streamDebug",
                         "devPCIDebug"};

} // namespace soft

/* One table of a registrar: its name, the entries it must hold in their order, and how to
 * read them from the unit. */
struct TableCase {
    const char *name;
    Names expected;
    // Reads this table's entries from a registrar's source, for example recordTypesOf.
    Names (*generated)(const std::string &);
};

// GoogleTest prints a parameter through PrintTo, and printing only the name keeps the whole lists
// out of test messages.
inline void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

// GoogleTest allows only letters, digits and underscores in a parameter's name, so each space in a
// case name becomes an underscore.
inline std::string caseName(const testing::TestParamInfo<TableCase> &info)
{
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), ' ', '_');
    return n;
}

/* Every generated entry is expected and in the expected order, and none is missing. */
inline void expectTable(const TableCase &c, const std::string &src)
{
    Names got = c.generated(src);
    // pos is the index in expected just past the last entry matched. Each generated entry must
    // appear at or after it. With expected a, b, c: got a, c passes (pos 1, then 3), but got c, a
    // fails because a is not found from index 3 on.
    size_t pos = 0;
    for (const auto &n : got) {
        auto it = std::find(c.expected.begin() + long(pos), c.expected.end(), n);
        ASSERT_NE(it, c.expected.end()) << c.name << ": \"" << n
                                        << "\" is unexpected or out of order";
        // Because pos moves past the match, a name generated twice must also appear twice in
        // expected.
        pos = static_cast<size_t>(it - c.expected.begin()) + 1;
    }
    // The second pass lists every expected entry absent from got, in expected order.
    std::string missing;
    for (const auto &n : c.expected)
        if (std::find(got.begin(), got.end(), n) == got.end())
            missing += " " + n;
    // The message gives both sizes, for example 5 of 7, ahead of the missing names.
    EXPECT_TRUE(missing.empty()) << c.name << ": " << got.size() << " of " << c.expected.size()
                                 << "; missing:" << missing;
}

/* The top-directory check every generated registrar makes before anything else. */
struct TopCase {
    // The case's name, which also heads its failure message.
    const char *name;
    std::string env; // shell words that set up TOP for the run
    std::string warning; // the exact warning, or empty when none is due
};

// The warning's fixed start. When no warning is due, expectTopOutcome looks for this part alone.
inline const std::string topWarningStart = "Warning: IOC is booting with TOP = ";

inline std::vector<TopCase> topCases(const std::string &builtTop)
{
    std::string other = builtTop;
    // other differs from builtTop only in its last character: 'x' becomes 'y' and anything else
    // becomes 'x', so the two never match. builtTop must not be empty, because back() is read.
    other.back() = other.back() == 'x' ? 'y' : 'x';
    // Unset and equal expect no warning. The third case expects the exact two lines with both
    // paths quoted.
    return {
        {"unset", "unset TOP;", ""},
        {"equal", "export TOP='" + builtTop + "';", ""},
        {"one character different", "export TOP='" + other + "';",
         topWarningStart + "\"" + other + "\"\n"
         "          but was built with TOP = \"" + builtTop + "\"\n"},
    };
}

/* The run's output has the case's warning, or no warning at all. */
inline void expectTopOutcome(const TopCase &c, const std::string &output)
{
    // When a warning is due, its whole text must appear; when none is due, even its start must be
    // absent, so a warning naming any other paths still fails.
    if (!c.warning.empty())
        EXPECT_NE(output.find(c.warning), std::string::npos) << c.name << "\n" << output;
    else
        EXPECT_EQ(output.find(topWarningStart), std::string::npos) << c.name << "\n" << output;
}

// The exact message, final newline included, that output is compared against.
inline const std::string nullDatabaseMessage = "pdbbase is NULL; you must load a DBD file first.\n";

} // namespace registrarTables

#endif
