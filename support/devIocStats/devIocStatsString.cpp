// IOC statistics, text side: stringin and waveform device supports, environment variables,
// configuration parameters and the texts that come from the environment.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "envDefs.h"
#include "epicsExport.h"
#include "epicsFindSymbol.h"
#include "epicsTime.h"
#include "link.h"
#include "menuFtype.h"
#include "recGbl.h"
#include "stringinRecord.h"
#include "waveformRecord.h"

#include "devIocStats.h"
#include "devIocStatsPvt.h"

#include "epicsVersion.h"

namespace {

// Stringin parts are kSlice long, so part n starts at (n-1)*kSlice; for example bootline_3 starts
// at offset 78.
constexpr size_t kSlice = MAX_STRING_SIZE - 1; // 39 characters and the end

// Writable arrays, because the getters hand back char pointers. notavail is the text for a missing
// value, and empty is the getters' starting value.
char notavail[] = "<not available>";
char empty[] = "";
const char *const releaseText = EPICS_VERSION_STRING;
// Set in stringin_init; up_time is measured from this moment.
epicsTimeStamp starttime;

using strFunc = void (*)(char *);
using textGetter = int (*)(char **);

// index points into statsGetStrParms or statsGetWfmParms; type is always 4 in this file and no
// read uses it.
struct pvtArea {
    int index;
    int type;
};

struct validGetStrParms {
    const char *name;
    strFunc func;
    int type;
};

// The slice of a text from offset, at most 39 characters; "" past its end.
void getStringPart(char *d, size_t offset, textGetter func)
{
    // Example: for a 100-character boot line, offset 78 copies characters 78 to 99 plus the end,
    // and offset 117 gives "". The getter's return value is ignored; a null text counts as empty.
    // d must hold 40 bytes.
    char *text = empty;
    func(&text);
    size_t len = text ? strlen(text) : 0;
    if (offset < len) {
        strncpy(d, text + offset, kSlice);
        d[kSlice] = '\0';
    } else {
        d[0] = '\0';
    }
}

// A global text of the program, when it exists and holds text.
const char *globalText(const char *name)
{
    // epicsFindSymbol yields the address of a char* variable. Its text is used only when the
    // symbol exists, the pointer is set and the text is not empty.
    auto **p = static_cast<char **>(epicsFindSymbol(name));
    return p && *p && **p ? *p : nullptr;
}

const char *envText(const char *name)
{
    // An empty value counts as unset, so callers move on to their next source.
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

// The boot line is split into six parts, up to 234 characters; the startup script and pwd get two
// parts each.
void statsSScript1(char *d) { getStringPart(d, 0, devIocStatsGetStartupScript); }
void statsSScript2(char *d) { getStringPart(d, kSlice, devIocStatsGetStartupScript); }
void statsBootline1(char *d) { getStringPart(d, 0, devIocStatsGetBootLine); }
void statsBootline2(char *d) { getStringPart(d, kSlice, devIocStatsGetBootLine); }
void statsBootline3(char *d) { getStringPart(d, 2 * kSlice, devIocStatsGetBootLine); }
void statsBootline4(char *d) { getStringPart(d, 3 * kSlice, devIocStatsGetBootLine); }
void statsBootline5(char *d) { getStringPart(d, 4 * kSlice, devIocStatsGetBootLine); }
void statsBootline6(char *d) { getStringPart(d, 5 * kSlice, devIocStatsGetBootLine); }
void statsBSPRev(char *d) { getStringPart(d, 0, devIocStatsGetBSPVersion); }
void statsKernelVer(char *d) { getStringPart(d, 0, devIocStatsGetKernelVersion); }
void statsEngineer(char *d) { getStringPart(d, 0, devIocStatsGetEngineer); }
void statsLocation(char *d) { getStringPart(d, 0, devIocStatsGetLocation); }
void statsHostname(char *d) { getStringPart(d, 0, devIocStatsGetHostname); }
void statsPwd1(char *d) { getStringPart(d, 0, devIocStatsGetPwd); }
void statsPwd2(char *d) { getStringPart(d, kSlice, devIocStatsGetPwd); }

void statsEpicsVer(char *d)
{
    // The release text is cut to 39 characters.
    strncpy(d, releaseText, kSlice);
    d[kSlice] = '\0';
}

void statsUpTime(char *d)
{
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    // A negative difference, as when the clock is set back, shows as zero up time.
    double diff = epicsTimeDiffInSeconds(&now, &starttime);
    devIocStatsFormatUpTime(diff > 0 ? static_cast<unsigned long>(diff) : 0, d);
}

// Records store their row position at init; the type column is 4 for every row.
const validGetStrParms statsGetStrParms[] = {
    {"startup_script_1", statsSScript1, 4}, {"startup_script_2", statsSScript2, 4},
    {"bootline_1", statsBootline1, 4},      {"bootline_2", statsBootline2, 4},
    {"bootline_3", statsBootline3, 4},      {"bootline_4", statsBootline4, 4},
    {"bootline_5", statsBootline5, 4},      {"bootline_6", statsBootline6, 4},
    {"bsp_rev", statsBSPRev, 4},            {"kernel_ver", statsKernelVer, 4},
    {"epics_ver", statsEpicsVer, 4},        {"engineer", statsEngineer, 4},
    {"location", statsLocation, 4},         {"up_time", statsUpTime, 4},
    {"hostname", statsHostname, 4},         {"pwd1", statsPwd1, 4},
    {"pwd2", statsPwd2, 4},
};

// Waveforms: the whole text, cut to the array.
using wfFunc = void (*)(char *, size_t);

void wholeText(char *d, size_t nelm, const char *text)
{
    // Zero-fills all nelm bytes and copies at most nelm; waveform_read writes the final end byte.
    memset(d, 0, nelm);
    strncpy(d, text ? text : "", nelm);
}

void statsWfScript(char *d, size_t n)
{
    char *t = empty;
    devIocStatsGetStartupScript(&t);
    wholeText(d, n, t);
}

void statsWfBootline(char *d, size_t n)
{
    char *t = empty;
    devIocStatsGetBootLine(&t);
    wholeText(d, n, t);
}

void statsWfEpicsVer(char *d, size_t n)
{
    wholeText(d, n, releaseText);
}

void statsWfPwd(char *d, size_t n)
{
    char *t = empty;
    devIocStatsGetPwd(&t);
    wholeText(d, n, t);
}

struct validGetWfmParms {
    const char *name;
    wfFunc func;
};

const validGetWfmParms statsGetWfmParms[] = {
    {"startup_script", statsWfScript},
    {"bootline", statsWfBootline},
    {"epics_ver", statsWfEpicsVer},
    {"pwd", statsWfPwd},
};

const char *instioParm(const DBLINK &link)
{
    if (link.type != INST_IO)
        return nullptr;
    return link.value.instio.string ? link.value.instio.string : "";
}

long stringin_init(int pass)
{
    if (pass == 0) {
        // All startup work happens in pass 0: the start time is recorded and the boot, system and
        // host layers are initialised.
        epicsTimeGetCurrent(&starttime);
        devIocStatsInitBootInfo();
        devIocStatsInitSystemInfo();
        devIocStatsInitHostInfo();
    }
    return 0;
}

long stringin_init_record(stringinRecord *prec)
{
    prec->dpvt = nullptr;
    const char *parm = instioParm(prec->inp);
    if (!parm) {
        recGblRecordError(S_db_badField, prec, "devStringinStats (init_record) Illegal INP field");
        return S_db_badField;
    }
    // The first row whose name equals the INP text is used.
    for (int i = 0; i < int(sizeof statsGetStrParms / sizeof statsGetStrParms[0]); ++i) {
        if (!strcmp(parm, statsGetStrParms[i].name)) {
            prec->dpvt = new pvtArea{i, statsGetStrParms[i].type};
            return 0;
        }
    }
    recGblRecordError(S_db_badField, prec, "devStringinStats (init_record) Illegal INP parm field");
    return S_db_badField;
}

long stringin_read(stringinRecord *prec)
{
    auto *pvt = static_cast<pvtArea *>(prec->dpvt);
    if (!pvt)
        return S_dev_badInpType;
    // Each function writes at most 40 bytes, including the end, straight into VAL.
    statsGetStrParms[pvt->index].func(prec->val);
    prec->udf = 0;
    return 0;
}

// The variable's name, kept as the link's own parameter text; NULL when there is none.
const char *envvarName(stringinRecord *prec)
{
    const char *parm = instioParm(prec->inp);
    if (!parm) {
        recGblRecordError(S_db_badField, prec, "devStringinEnvVar (init_record) Illegal INP field");
        return nullptr;
    }
    // An empty parameter is rejected, because it names no variable.
    if (!*parm) {
        recGblRecordError(S_db_badField, prec,
                          "devStringinEnvVar (init_record) Illegal INP parm field");
        return nullptr;
    }
    return parm;
}

long envvar_init_record(stringinRecord *prec)
{
    prec->dpvt = nullptr;
    const char *name = envvarName(prec);
    if (!name)
        return S_db_badField;
    // dpvt points at the link's own parameter text, which is kept rather than copied.
    prec->dpvt = const_cast<char *>(name);
    return 0;
}

long envvar_read(stringinRecord *prec)
{
    const char *name = static_cast<const char *>(prec->dpvt);
    if (!name)
        return S_dev_badInpType;
    // The variable is looked up on every read, so changes show at the next processing. An unset
    // variable reads "<not available>".
    const char *value = getenv(name);
    strncpy(prec->val, value ? value : notavail, kSlice);
    prec->val[kSlice] = '\0';
    prec->udf = 0;
    return 0;
}

long epics_init_record(stringinRecord *prec)
{
    prec->dpvt = nullptr;
    const char *name = envvarName(prec);
    if (!name)
        return S_db_badField;
    // Walks env_param_list up to its terminating null and keeps the ENV_PARAM whose name matches.
    for (const ENV_PARAM *const *p = env_param_list; *p; ++p) {
        if (!strcmp((*p)->name, name)) {
            prec->dpvt = const_cast<ENV_PARAM *>(*p);
            return 0;
        }
    }
    recGblRecordError(S_db_badField, prec, "devStringinEnvVar (init_record) Illegal INP parm field");
    return S_db_badField;
}

long epics_read(stringinRecord *prec)
{
    auto *param = static_cast<const ENV_PARAM *>(prec->dpvt);
    // A record without a parameter returns 0 without touching VAL.
    if (!param)
        return 0;
    // When envGetConfigParam returns null, VAL is emptied.
    if (!envGetConfigParam(param, MAX_STRING_SIZE, prec->val))
        prec->val[0] = '\0';
    prec->udf = 0;
    return 0;
}

long waveform_init(int pass)
{
    // Only boot information is initialised in this pass.
    if (pass == 0)
        devIocStatsInitBootInfo();
    return 0;
}

long waveform_init_record(waveformRecord *prec)
{
    prec->dpvt = nullptr;
    // FTVL must be CHAR, because the texts are copied byte by byte.
    if (prec->ftvl != menuFtypeCHAR) {
        recGblRecordError(S_db_badField, prec, "devWaveformStats (init_record) Illegal FTVL field");
        return S_db_badField;
    }
    const char *parm = instioParm(prec->inp);
    if (!parm) {
        recGblRecordError(S_db_badField, prec, "devWaveformStats (init_record) Illegal INP field");
        return S_db_badField;
    }
    for (int i = 0; i < int(sizeof statsGetWfmParms / sizeof statsGetWfmParms[0]); ++i) {
        if (!strcmp(parm, statsGetWfmParms[i].name)) {
            prec->dpvt = new pvtArea{i, 4};
            return 0;
        }
    }
    recGblRecordError(S_db_badField, prec, "devWaveformStats (init_record) Illegal INP parm field");
    return S_db_badField;
}

long waveform_read(waveformRecord *prec)
{
    auto *pvt = static_cast<pvtArea *>(prec->dpvt);
    if (!pvt)
        return S_dev_badInpType;
    // A zero-length array or a missing buffer leaves the record as it is.
    if (prec->nelm == 0 || !prec->bptr)
        return 0;
    char *buf = static_cast<char *>(prec->bptr);
    // Example: NELM 40 gives room 39, and byte 39 always receives the end. "abc" yields NORD 4,
    // counting its end; a text of 39 or more characters yields NORD 40.
    size_t room = prec->nelm - 1;
    statsGetWfmParms[pvt->index].func(buf, room);
    buf[room] = '\0';
    // What was copied and its end, never more than the array holds.
    prec->nord = static_cast<epicsUInt32>(strnlen(buf, room) + 1);
    prec->udf = 0;
    return 0;
}

template <class F>
DEVSUPFUN fn(F f)
{
    return reinterpret_cast<DEVSUPFUN>(f);
}

} // namespace

extern "C" {

void devIocStatsFormatUpTime(unsigned long secs, char *d)
{
    // Example: 90061 seconds gives "1 day, 01:01:01" and 200000 gives "2 days, 07:33:20". The
    // result is cut to 39 characters, so d needs 40 bytes.
    unsigned long days = secs / 86400;
    char text[64];
    int n = 0;
    if (days == 1)
        n = snprintf(text, sizeof text, "1 day, ");
    else if (days > 1)
        n = snprintf(text, sizeof text, "%lu days, ", days);
    snprintf(text + n, sizeof text - n, "%02lu:%02lu:%02lu", (secs / 3600) % 24, (secs / 60) % 60,
             secs % 60);
    strncpy(d, text, MAX_STRING_SIZE);
    d[MAX_STRING_SIZE - 1] = '\0';
}

int devIocStatsGetEngineer(char **pval)
{
    // Sources are tried in this order: ENGINEER, the global engineer, LOGNAME, then USER. If none
    // holds text, the result is notavail and -1.
    const char *v = envText("ENGINEER");
    if (!v)
        v = globalText("engineer");
    if (!v)
        v = envText("LOGNAME");
    if (!v)
        v = envText("USER");
    if (!v) {
        *pval = notavail;
        return -1;
    }
    *pval = const_cast<char *>(v);
    return 0;
}

int devIocStatsGetLocation(char **pval)
{
    // LOCATION is tried first, then the global location; if neither holds text, the result is
    // notavail and -1.
    const char *v = envText("LOCATION");
    if (!v)
        v = globalText("location");
    if (!v) {
        *pval = notavail;
        return -1;
    }
    *pval = const_cast<char *>(v);
    return 0;
}

int devIocStatsGetStartupScriptDefault(char **pval)
{
    // Each thread builds its text in a buffer of its own: records processed at the same
    // moment by different threads cannot disturb each other's copy.
    thread_local std::string script;
#if defined(__rtems__) || defined(VEXA_TARGET_RTEMS)
    const char *name = envText("INIT");
#else
    const char *name = envText("STARTUP");
#endif
    if (!name)
        name = globalText("startup");
    if (!name)
        name = envText("IOCSH_STARTUP_SCRIPT");
    if (!name) {
        *pval = notavail;
        return -1;
    }
    // An optional command part is joined after a '/'. Example: name "/ioc/boot" and cmd "st.cmd"
    // give "/ioc/boot/st.cmd". The returned pointer stays valid until the same thread calls again.
    const char *cmd = envText("ST_CMD");
    if (!cmd)
        cmd = globalText("st_cmd");
    try {
        script.assign(name);
        if (cmd) {
            script += '/';
            script += cmd;
        }
    } catch (const std::bad_alloc &) {
        *pval = notavail;
        return -1;
    }
    *pval = script.data();
    return 0;
}

// Entry table with five function slots; none of these supports provides get_ioint_info.
struct sStats {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_stringin;
};

sStats devStringinStats = {5, nullptr, fn(stringin_init), fn(stringin_init_record), nullptr,
                           fn(stringin_read)};
sStats devStringinEnvVar = {5, nullptr, nullptr, fn(envvar_init_record), nullptr,
                            fn(envvar_read)};
sStats devStringinEpics = {5, nullptr, nullptr, fn(epics_init_record), nullptr, fn(epics_read)};
sStats devWaveformStats = {5, nullptr, fn(waveform_init), fn(waveform_init_record), nullptr,
                           fn(waveform_read)};

// Exported so database definitions can refer to these tables by name.
epicsExportAddress(dset, devStringinStats);
epicsExportAddress(dset, devStringinEnvVar);
epicsExportAddress(dset, devStringinEpics);
epicsExportAddress(dset, devWaveformStats);

} // extern "C"
