/*
 * Runs a throwaway IOC inside a test process. It defines a test record type with its record
 * support, four device supports and one driver, and each of them appends what it did to a log
 * guarded by a mutex, which tests read back. rtStart loads rtTest.dbd, registers these supports,
 * loads the .db files and can run iocInit. rtStop shuts the IOC down, frees each test record's ARR
 * buffer and then the database, so every start must be paired with a stop before the next start.
 * The remaining helpers read and write PVs through dbGetField/dbPutField, process records under
 * the scan lock, complete the asynchronous device's second half on another thread, and capture
 * stdout.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "alarm.h"
#include "callback.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "drvSup.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocInit.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryCommon.h"
#include "dbRuntimePvt.h"
#include "testTemp.h"

#define GEN_SIZE_OFFSET
#include "rtTestRecord.h"
#undef GEN_SIZE_OFFSET

#include "rtTestSupport.h"

namespace {

// Guards gLog, since supports append from scan and callback threads while the test thread reads or
// clears it.
std::mutex gLogMutex;
std::vector<std::string> gLog;
// Created by intrInit on its first pass and never reset, so one scan list is shared by every IOC
// started in the process.
IOSCANPVT gIntr = nullptr;

// The only ENM choices: index 0..2 maps to these strings, and any other index reads back as
// "Illegal_Value".
const char *kEnumStrings[] = {"zero", "one", "two"};

// Compares against pfield, so it only matches fields that cvtDbaddr leaves at their member
// address, such as VAL and MOD.
bool isField(const dbAddr *paddr, const void *field) { return paddr->pfield == field; }

// Returns 1 when the address's field descriptor has exactly this name and 0 otherwise, so callers
// use it as a boolean.
int fieldIndexByName(const dbAddr *paddr, const char *name)
{
    return std::strcmp(paddr->pfldDes->name, name) == 0;
}

// Pass 0 allocates ARR before links are resolved, taking at least one double so that NELM 0 still
// yields a buffer. Pass 1 loads a constant INP into VAL and clears UDF only when the constant
// actually supplied a value, then runs the device's init_record. Both passes log, for example
// "init_record0 R1".
long initRecord(rtTestRecord *prec, int pass)
{
    rtLogAdd(std::string("init_record") + std::to_string(pass) + " " + prec->name);
    if (pass == 0) {
        prec->arr = static_cast<double *>(calloc(prec->nelm ? prec->nelm : 1, sizeof(double)));
        return 0;
    }
    if (recGblInitConstantLink(&prec->inp, DBF_DOUBLE, &prec->val))
        prec->udf = 0;
    auto *pdset = reinterpret_cast<dset *>(prec->dset);
    if (pdset && pdset->init_record)
        return reinterpret_cast<long (*)(rtTestRecord *)>(pdset->init_record)(prec);
    return 0;
}

// Matches the dset layout with a typed sixth entry; number 5 counts the five function slots that
// follow it.
struct rtdset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    long (*read)(rtTestRecord *prec);
};

// Reads through the device if it has a read function, otherwise through a non-constant INP. UDF is
// cleared only on success and only when the value came from a device or a link. UDF alarm takes
// precedence; otherwise HIHI is raised when HHSV is set and VAL >= HIHI. VAL is posted with the
// alarm mask plus value and log, CNT with value only, and PACT is cleared only after the forward
// link.
long process(rtTestRecord *prec)
{
    auto *pdset = reinterpret_cast<rtdset *>(prec->dset);
    unsigned char pact = prec->pact;
    long status = 0;
    if (pdset && pdset->read) {
        status = pdset->read(prec);
        // For devRtAsync, the first call enters with PACT 0 and asyncRead sets it to 1, so the
        // method returns here with PACT still set. The completing call enters with PACT 1, and the
        // method then runs to the end.
        if (!pact && prec->pact)
            return 0;  // the device finishes later
    } else if (prec->inp.type != CONSTANT) {
        status = dbGetLink(&prec->inp, DBR_DOUBLE, &prec->val, nullptr, nullptr);
    }
    if (status == 0 && (pdset || prec->inp.type != CONSTANT))
        prec->udf = 0;
    prec->pact = 1;
    ++prec->cnt;
    rtLogAdd(std::string("process ") + prec->name);
    recGblGetTimeStamp(prec);
    if (prec->out.type != CONSTANT)
        dbPutLink(&prec->out, DBR_DOUBLE, &prec->val, 1);
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    else if (prec->hhsv && prec->val >= prec->hihi)
        recGblSetSevr(prec, HIHI_ALARM, prec->hhsv);
    unsigned short mask = recGblResetAlarms(prec);
    db_post_events(prec, &prec->val, mask | DBE_VALUE | DBE_LOG);
    db_post_events(prec, &prec->cnt, DBE_VALUE);
    recGblFwdLink(prec);
    prec->pact = 0;
    return status;
}

// Counts every call, before and after, so a put to a special field raises SPCC by 2 when both
// calls run.
long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    ++prec->spcc;
    // A negative MOD is refused after the fact: the put reports the failure.
    if (after && isField(paddr, &prec->mod) && prec->mod < 0)
        return S_db_badField;
    return 0;
}

// Redirects ARR to the calloc'd buffer of NELM doubles, and CARR to the embedded char array, whose
// sizeof is its element count. Other fields keep the address the database computed.
long cvtDbaddr(dbAddr *paddr)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    if (fieldIndexByName(paddr, "ARR")) {
        paddr->pfield = prec->arr;
        paddr->no_elements = prec->nelm;
        paddr->field_type = DBF_DOUBLE;
        paddr->field_size = sizeof(double);
        paddr->dbr_field_type = DBR_DOUBLE;
    } else if (fieldIndexByName(paddr, "CARR")) {
        paddr->pfield = prec->carr;
        paddr->no_elements = sizeof prec->carr;
        paddr->field_type = DBF_CHAR;
        paddr->field_size = 1;
        paddr->dbr_field_type = DBR_CHAR;
    }
    return 0;
}

// ARR reports its NORD filled elements and every other array its full capacity. The offset is
// always 0.
long getArrayInfo(dbAddr *paddr, long *no_elements, long *offset)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    *offset = 0;
    if (fieldIndexByName(paddr, "ARR"))
        *no_elements = prec->nord;
    else
        *no_elements = paddr->no_elements;
    return 0;
}

// Only ARR keeps a fill count; a put to CARR changes no count.
long putArrayInfo(dbAddr *paddr, long nNew)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    if (fieldIndexByName(paddr, "ARR"))
        prec->nord = nNew;
    return 0;
}

long getUnits(dbAddr *paddr, char *units)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    std::strncpy(units, prec->egu, DB_UNITS_SIZE);
    return 0;
}

long getPrecision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    *precision = prec->prec;
    return 0;
}

long getEnumStr(dbAddr *paddr, char *pstring)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    // The bounds check keeps out-of-range ENM values from indexing past kEnumStrings.
    if (prec->enm < 3)
        std::strcpy(pstring, kEnumStrings[prec->enm]);
    else
        std::strcpy(pstring, "Illegal_Value");
    return 0;
}

long getEnumStrs(dbAddr *, dbr_enumStrs *pes)
{
    pes->no_str = 3;
    // Zeroes all slots first so the ones beyond the three choices read as empty strings.
    std::memset(pes->strs, 0, sizeof pes->strs);
    for (int i = 0; i < 3; ++i)
        std::strcpy(pes->strs[i], kEnumStrings[i]);
    return 0;
}

// Exact, case-sensitive match; an unknown string returns S_db_badChoice and leaves ENM unchanged.
long putEnumStr(dbAddr *paddr, const char *pstring)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    for (int i = 0; i < 3; ++i)
        if (std::strcmp(pstring, kEnumStrings[i]) == 0) {
            prec->enm = static_cast<epicsEnum16>(i);
            return 0;
        }
    return S_db_badChoice;
}

long getGraphicDouble(dbAddr *paddr, dbr_grDouble *pgd)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    // VAL takes its display limits from HOPR/LOPR; any other field gets recGbl's defaults.
    if (isField(paddr, &prec->val)) {
        pgd->upper_disp_limit = prec->hopr;
        pgd->lower_disp_limit = prec->lopr;
    } else {
        recGblGetGraphicDouble(paddr, pgd);
    }
    return 0;
}

long getControlDouble(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    if (isField(paddr, &prec->val)) {
        pcd->upper_ctrl_limit = prec->hopr;
        pcd->lower_ctrl_limit = prec->lopr;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

long getAlarmDouble(dbAddr *paddr, dbr_alDouble *pad)
{
    auto *prec = reinterpret_cast<rtTestRecord *>(paddr->precord);
    // Fills defaults first, so for VAL only the upper alarm limit is replaced by HIHI.
    recGblGetAlarmDouble(paddr, pad);
    if (isField(paddr, &prec->val))
        pad->upper_alarm_limit = prec->hihi;
    return 0;
}

long rsetInit()
{
    rtLogAdd("rset init");
    return 0;
}

// Initializers are positional, so their order must follow rset's members; null entries leave that
// routine unimplemented.
rset rtTestRSET = {
    RSETNUMBER,
    nullptr,
    reinterpret_cast<RECSUPFUN>(rsetInit),
    reinterpret_cast<RECSUPFUN>(initRecord),
    reinterpret_cast<RECSUPFUN>(process),
    reinterpret_cast<RECSUPFUN>(special),
    nullptr,
    reinterpret_cast<RECSUPFUN>(cvtDbaddr),
    reinterpret_cast<RECSUPFUN>(getArrayInfo),
    reinterpret_cast<RECSUPFUN>(putArrayInfo),
    reinterpret_cast<RECSUPFUN>(getUnits),
    reinterpret_cast<RECSUPFUN>(getPrecision),
    reinterpret_cast<RECSUPFUN>(getEnumStr),
    reinterpret_cast<RECSUPFUN>(getEnumStrs),
    reinterpret_cast<RECSUPFUN>(putEnumStr),
    reinterpret_cast<RECSUPFUN>(getGraphicDouble),
    reinterpret_cast<RECSUPFUN>(getControlDouble),
    reinterpret_cast<RECSUPFUN>(getAlarmDouble),
};

// ---- device supports

long softRead(rtTestRecord *prec)
{
    // A constant INP leaves VAL as initRecord loaded it.
    if (prec->inp.type == CONSTANT)
        return 0;
    return dbGetLink(&prec->inp, DBR_DOUBLE, &prec->val, nullptr, nullptr);
}

// Logs "dset init0" and "dset init1" for the two iocInit passes.
long devInit(int after)
{
    rtLogAdd(std::string("dset init") + std::to_string(after));
    return 0;
}

// The first call only marks PACT and logs, leaving VAL untouched. The second copies AVAL, which
// rtAsyncComplete stores just before calling process.
long asyncRead(rtTestRecord *prec)
{
    if (!prec->pact) {
        prec->pact = 1;
        rtLogAdd(std::string("async start ") + prec->name);
        return 0;
    }
    prec->val = prec->aval;
    return 0;
}

long intrInit(int after)
{
    // Creates the list only on the first pass of the first IOC; later IOCs reuse it.
    if (after == 0 && !gIntr)
        scanIoInit(&gIntr);
    return 0;
}

long intrInfo(int cmd, dbCommon *prec, IOSCANPVT *ppvt)
{
    // Logs cmd with the record name, for example "get_ioint_info0 R1" when the record joins the
    // list.
    rtLogAdd(std::string("get_ioint_info") + std::to_string(cmd) + " " + prec->name);
    *ppvt = gIntr;
    return 0;
}

rtdset devRtSoft = {5, nullptr, reinterpret_cast<DEVSUPFUN>(devInit), nullptr, nullptr,
                    softRead};
rtdset devRtAsync = {5, nullptr, nullptr, nullptr, nullptr, asyncRead};
rtdset devRtIntr = {5, nullptr, reinterpret_cast<DEVSUPFUN>(intrInit), nullptr,
                    reinterpret_cast<DEVSUPFUN>(intrInfo), softRead};
// Has no get_ioint_info, so records using it cannot be put on an I/O interrupt scan.
rtdset devRtNoIntr = {5, nullptr, nullptr, nullptr, nullptr, softRead};

// Returned as the driver's init status; atomic because a test may change it between IOC starts.
std::atomic<long> drvInitAnswer{0};

long drvInit()
{
    rtLogAdd("drv init");
    return drvInitAnswer;
}

long drvReport(int level)
{
    printf("drvRt report level %d\n", level);
    return 0;
}

// The 2 counts the report and init slots.
drvet drvRt = {2, reinterpret_cast<DRVSUPFUN>(drvReport), reinterpret_cast<DRVSUPFUN>(drvInit)};

// Registers one record type, four device supports and one driver under the names the loaded dbd
// refers to. It must run after dbReadDatabase and before dbLoadRecords.
void registerSupport(DBBASE *pbase)
{
    static const char *const rtNames[] = {"rtTest"};
    static const recordTypeLocation rtl[] = {{&rtTestRSET, rtTestRecordSizeOffset}};
    registerRecordTypes(pbase, 1, rtNames, rtl);
    static const char *const devNames[] = {"devRtSoft", "devRtAsync", "devRtIntr",
                                           "devRtNoIntr"};
    static const dset *const dsets[] = {
        reinterpret_cast<dset *>(&devRtSoft), reinterpret_cast<dset *>(&devRtAsync),
        reinterpret_cast<dset *>(&devRtIntr), reinterpret_cast<dset *>(&devRtNoIntr)};
    registerDevices(pbase, 4, devNames, dsets);
    static const char *const drvNames[] = {"drvRt"};
    static drvet *const drvets[] = {&drvRt};
    registerDrivers(pbase, 1, drvNames, drvets);
}

} // namespace

void rtSetDriverInitAnswer(long answer) { drvInitAnswer = answer; }

void rtLogAdd(const std::string &what)
{
    std::lock_guard<std::mutex> g(gLogMutex);
    gLog.push_back(what);
}

std::vector<std::string> rtLog()
{
    std::lock_guard<std::mutex> g(gLogMutex);
    return gLog;
}

void rtLogClear()
{
    std::lock_guard<std::mutex> g(gLogMutex);
    gLog.clear();
}

// Filters a snapshot copy, so the lock is not held while matching. An empty prefix returns every
// entry.
std::vector<std::string> rtLogOf(const std::string &prefix)
{
    std::vector<std::string> out;
    for (auto &s : rtLog())
        if (s.compare(0, prefix.size(), prefix) == 0)
            out.push_back(s);
    return out;
}

void rtStart(const std::vector<std::pair<std::string, std::string>> &dbFiles, bool init)
{
    rtLogClear();
    // The test directory is searched before the source tree's base/db for rtTest.dbd.
    std::string path = std::string(VEXA_TEST_DIR) + ":" + VEXA_SOURCE_DIR + "/base/db";
    if (dbReadDatabase(&pdbbase, "rtTest.dbd", path.c_str(), nullptr))
        throw std::runtime_error("rtTest.dbd does not load");
    registerSupport(pdbbase);
    for (auto &f : dbFiles) {
        // Relative .db names resolve against the test directory, and names starting with '/' are
        // used as given. An empty macro string is passed as null.
        std::string file = f.first[0] == '/' ? f.first : std::string(VEXA_TEST_DIR) + "/" + f.first;
        if (dbLoadRecords(file.c_str(), f.second.empty() ? nullptr : f.second.c_str()))
            throw std::runtime_error(f.first + " does not load");
    }
    // With init false the database is loaded but the IOC is not initialized, so tests can inspect
    // or change it first.
    if (init && iocInit())
        throw std::runtime_error("iocInit failed");
}

void rtStart(const char *dbFile, const char *macros)
{
    // A null macros pointer becomes an empty string, which the vector form turns back into null.
    rtStart({{dbFile, macros ? macros : ""}}, true);
}

void rtStop()
{
    // Shutting down first stops scan threads before any ARR buffer is freed below.
    iocShutdown();
    // Only records whose type is rtTest own an ARR buffer from initRecord, so the type name is
    // checked before the cast.
    dbRtForEachRecord([](dbCommon *prec) {
        if (prec->rdes && std::strcmp(prec->rdes->name, "rtTest") == 0) {
            auto *p = reinterpret_cast<rtTestRecord *>(prec);
            free(p->arr);
            p->arr = nullptr;
        }
    });
    errlogFlush();
    dbFreeBase(pdbbase);
    // Cleared so the next rtStart reads a fresh database.
    pdbbase = nullptr;
}

// Casts without checking the record type, so the name must belong to an rtTest record. An unknown
// name throws through rtAddr.
rtTestRecord *rtRecord(const char *name)
{
    dbAddr addr = rtAddr(name);
    return reinterpret_cast<rtTestRecord *>(addr.precord);
}

dbAddr rtAddr(const char *pvname)
{
    dbAddr addr;
    if (dbNameToAddr(pvname, &addr))
        throw std::runtime_error(std::string("no PV ") + pvname);
    return addr;
}

double rtGetDouble(const char *pvname)
{
    dbAddr addr = rtAddr(pvname);
    double v = 0;
    long n = 1;
    // Reads one element converted to double through record support, so ARR or enum fields go
    // through their routines.
    if (dbGetField(&addr, DBR_DOUBLE, &v, nullptr, &n, nullptr))
        throw std::runtime_error(std::string("cannot read ") + pvname);
    return v;
}

std::string rtGetString(const char *pvname)
{
    dbAddr addr = rtAddr(pvname);
    char buf[MAX_STRING_SIZE] = {};
    long n = 1;
    if (dbGetField(&addr, DBR_STRING, buf, nullptr, &n, nullptr))
        throw std::runtime_error(std::string("cannot read ") + pvname);
    return buf;
}

long rtPutString(const char *pvname, const char *value)
{
    dbAddr addr = rtAddr(pvname);
    char buf[MAX_STRING_SIZE] = {};
    // The value is cut to MAX_STRING_SIZE-1 characters, and the zero-filled buffer keeps it
    // terminated.
    std::strncpy(buf, value, sizeof buf - 1);
    // Returns the put status instead of throwing, so tests can check refused puts such as a
    // negative MOD.
    return dbPutField(&addr, DBR_STRING, buf, 1);
}

long rtPutDouble(const char *pvname, double value)
{
    dbAddr addr = rtAddr(pvname);
    return dbPutField(&addr, DBR_DOUBLE, &value, 1);
}

void rtProcess(const char *name)
{
    dbCommon *prec = reinterpret_cast<dbCommon *>(rtRecord(name));
    // dbProcess requires the record's scan lock, which a scan thread would hold.
    dbScanLock(prec);
    dbProcess(prec);
    dbScanUnlock(prec);
}

void rtAsyncComplete(const char *name, double value)
{
    rtTestRecord *prec = rtRecord(name);
    // Calls record support's process directly, not dbProcess, so a record left with PACT set is
    // completed rather than skipped. join() makes the call synchronous for the test.
    std::thread t([prec, value] {
        auto *pdbc = reinterpret_cast<dbCommon *>(prec);
        dbScanLock(pdbc);
        prec->aval = value;
        reinterpret_cast<long (*)(dbCommon *)>(pdbc->rset->process)(pdbc);
        dbScanUnlock(pdbc);
    });
    t.join();
}

bool rtAsyncFinish(const char *name, double *written)
{
    rtTestRecord *prec = rtRecord(name);
    auto *pdbc = reinterpret_cast<dbCommon *>(prec);
    dbScanLock(pdbc);
    // PACT and VAL are read together under the lock. For example, a started record holding VAL 3
    // is completed with AVAL 3, so VAL stays 3 and *written receives 3.
    bool active = pdbc->pact;
    double value = prec->val;
    dbScanUnlock(pdbc);
    // Nothing else finishes it, so it is still active and still holds that value.
    if (active)
        rtAsyncComplete(name, value);
    if (active && written)
        *written = value;
    return active;
}

// Null until an IOC whose database uses devRtIntr has initialized.
IOSCANPVT rtIntrList() { return gIntr; }

void rtSync()
{
    // scanOnce work may queue callbacks and the other way round.
    for (int i = 0; i < 3; ++i) {
        callbackSync();
        epicsThreadSleep(0.01);
        callbackSync();
    }
}

std::string rtCaptureStdout(const std::function<void()> &fn)
{
    // Flushing before the redirect keeps earlier buffered output out of the capture; the flush
    // after fn makes sure fn's output reaches the file before fd 1 is restored.
    fflush(stdout);
    FILE *f = vexaTestTmpFile();
    int saved = dup(1);
    // Only descriptor 1 of this process is redirected, so output from any thread during fn is
    // captured too.
    dup2(fileno(f), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out = vexaTestReadBack(f);
    fclose(f);
    return out;
}
