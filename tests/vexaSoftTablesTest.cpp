/* The registrar generated from vexaSoft.dbd, table by table, against the composition the
 * application is meant to have: every entry expected, each in its place, none missing. */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

std::string registrarSource()
{
    std::ifstream in(VEXA_SOFT_REGISTRAR);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* The quoted names of one static table of the unit. */
Names table(const std::string &src, const std::string &name)
{
    Names out;
    auto at = src.find(name + "[");
    if (at == std::string::npos)
        return out;
    auto end = src.find("};", at);
    std::regex quoted("\"([^\"]+)\"");
    std::string body = src.substr(at, end - at);
    for (std::sregex_iterator it(body.begin(), body.end(), quoted), e; it != e; ++it)
        out.push_back((*it)[1]);
    return out;
}

Names calls(const std::string &src, const std::string &pattern)
{
    Names out;
    std::regex re(pattern);
    for (std::sregex_iterator it(src.begin(), src.end(), re), e; it != e; ++it)
        out.push_back((*it)[1]);
    return out;
}

Names vardefs(const std::string &src)
{
    Names out;
    for (auto &n : calls(src, R"re(\{"([A-Za-z_0-9]+)", iocshArg(Int|Double))re"))
        out.push_back(n);
    return out;
}

const Names recordTypes = {
    "aai", "aao", "ai", "ao", "aSub", "bi", "bo", "calc", "calcout", "compress", "dfanout",
    "event", "fanout", "longin", "longout", "mbbi", "mbbiDirect", "mbbo", "mbboDirect",
    "permissive", "sel", "seq", "state", "stringin", "stringout", "sub", "subArray", "waveform",
    "sSub", "genSub", "asyn"};

const Names devices = {
    "devAaiSoft", "devaaiStream", "devAaoSoft", "devaaoStream",
    "devAiSoft", "devAiSoftRaw", "devTimestampAI", "devAiGeneralTime", "devAiStats",
    "devAiClusts", "devAiEtherPSC", "devAiEtherIP", "asynAiInt32", "asynAiInt32Average",
    "asynAiFloat64", "asynAiFloat64Average", "devaiStream", "devAiBus",
    "devAoSoft", "devAoSoftRaw", "devAoSoftCallback", "devAoStats", "devAoEtherPSC",
    "devAoEtherIP", "asynAoInt32", "asynAoFloat64", "devaoStream", "devAoBus",
    "devBiSoft", "devBiSoftRaw", "devBiEtherPSC", "devBiEtherIP", "asynBiInt32",
    "asynBiUInt32Digital", "devbiStream", "devBiBus",
    "devBoSoft", "devBoSoftRaw", "devBoSoftCallback", "devBoGeneralTime", "devBoEtherPSC",
    "devBoEtherIP", "asynBoInt32", "asynBoUInt32Digital", "devboStream", "devBoBus",
    "devCalcoutSoft", "devCalcoutSoftCallback", "devcalcoutStream",
    "devEventSoft",
    "devLiSoft", "devLiGeneralTime", "devLiEtherPSC", "asynLiInt32", "asynLiUInt32Digital",
    "devlonginStream", "devLiBus",
    "devLoSoft", "devLoSoftCallback", "asynLoInt32", "asynLoUInt32Digital", "devlongoutStream",
    "devLoBus",
    "devMbbiSoft", "devMbbiSoftRaw", "devMbbiEtherIP", "asynMbbiInt32", "asynMbbiUInt32Digital",
    "devmbbiStream", "devMbbiBus",
    "devMbbiDirectSoft", "devMbbiDirectSoftRaw", "devMbbiDirectEtherIP",
    "asynMbbiDirectUInt32Digital", "devmbbiDirectStream",
    "devMbboSoft", "devMbboSoftRaw", "devMbboSoftCallback", "devMbboEtherPSC", "devMbboEtherIP",
    "asynMbboInt32", "asynMbboUInt32Digital", "devmbboStream", "devMbboBus",
    "devMbboDirectSoft", "devMbboDirectSoftRaw", "devMbboDirectSoftCallback",
    "devMbboDirectEtherIP", "asynMbboDirectUInt32Digital", "devmbboDirectStream",
    "devSiSoft", "devTimestampSI", "devSiGeneralTime", "devStringinStats", "devStringinEnvVar",
    "devStringinEpics", "devSiEtherPSC", "devSiEtherIP", "asynSiOctetCmdResponse",
    "asynSiOctetWriteRead", "asynSiOctetRead", "devstringinStream", "devSiBus",
    "devSoSoft", "devSoSoftCallback", "devSoStdio", "asynSoOctetWrite", "devstringoutStream",
    "devSoBus",
    "devSASoft",
    "devWfSoft", "devWaveformStats", "devWfEtherIP", "asynWfOctetCmdResponse",
    "asynWfOctetWriteRead", "asynWfOctetRead", "asynWfOctetWrite", "asynInt8ArrayWfIn",
    "asynInt8ArrayWfOut", "asynInt16ArrayWfIn", "asynInt16ArrayWfOut", "asynInt32ArrayWfIn",
    "asynInt32ArrayWfOut", "asynInt32TimeSeries", "asynFloat32ArrayWfIn",
    "asynFloat32ArrayWfOut", "asynFloat64ArrayWfIn", "asynFloat64ArrayWfOut",
    "asynFloat64TimeSeries", "devwaveformStream",
    "asynRecordDevice"};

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

/* Routines that a module's definition still lists beside the registrar that already
 * registers them; they go once that definition drops them. */
const Names pendingExtraFunctions = {"subPSInit", "subPSLimits"};

struct TableCase {
    const char *name;
    const Names *expected;
    Names (*generated)(const std::string &);
    const Names *tolerated;
};

const Names none;

void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

const TableCase tableCases[] = {
    {"record types", &recordTypes, [](const std::string &s) { return table(s, "recordTypeNames"); }, &none},
    {"device supports", &devices, [](const std::string &s) { return table(s, "deviceSupportNames"); }, &none},
    {"drivers", &drivers, [](const std::string &s) { return table(s, "driverSupportNames"); }, &none},
    {"registrars", &registrars,
     [](const std::string &s) { return calls(s, R"re(\(\*pvar_func_(?!register_func_)([A-Za-z_0-9]+)\)\(\);)re"); }, &none},
    {"functions", &functions,
     [](const std::string &s) { return calls(s, R"re(\(\*pvar_func_register_func_([A-Za-z_0-9]+)\)\(\);)re"); },
     &pendingExtraFunctions},
    {"shell variables", &variables, vardefs, &none},
};

class VexaSoftTables : public testing::TestWithParam<TableCase> {};

TEST_P(VexaSoftTables, PresentEntriesAreExpectedAndInOrder)
{
    const auto &c = GetParam();
    const std::string src = registrarSource();
    ASSERT_FALSE(src.empty()) << "cannot read " VEXA_SOFT_REGISTRAR;
    Names got = c.generated(src);
    std::erase_if(got, [&](const std::string &n) {
        return std::find(c.tolerated->begin(), c.tolerated->end(), n) != c.tolerated->end();
    });
    /* Every generated entry is expected, and they come in the expected order. */
    size_t pos = 0;
    for (const auto &n : got) {
        auto it = std::find(c.expected->begin() + pos, c.expected->end(), n);
        ASSERT_NE(it, c.expected->end()) << c.name << ": \"" << n
                                         << "\" is unexpected or out of order";
        pos = static_cast<size_t>(it - c.expected->begin()) + 1;
    }
    Names missing;
    for (const auto &n : *c.expected)
        if (std::find(got.begin(), got.end(), n) == got.end())
            missing.push_back(n);
    std::string list;
    for (const auto &n : missing)
        list += " " + n;
    EXPECT_TRUE(missing.empty()) << c.name << ": " << got.size() << " of " << c.expected->size()
                                 << "; missing:" << list;
}

INSTANTIATE_TEST_SUITE_P(, VexaSoftTables, testing::ValuesIn(tableCases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

} // namespace
