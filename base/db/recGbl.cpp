// Record-support helpers.
#include <cfloat>
#include <cstdio>
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "dbNotify.h"
#include "dbRuntimePvt.h"
#include "dbScan.h"
#include "epicsTime.h"
#include "errlog.h"
#include "recGbl.h"

extern "C" {

// Null unless an application installs one. recGblResetAlarms calls it after every change of STAT
// or SEVR.
RECGBL_ALARM_HOOK_ROUTINE recGblAlarmHook = nullptr;

// "<status text> PV: <name> <caller>". Only a status with a module number has a text: what a
// routine answers otherwise (-1, or a small number such as a device's 2) is no errno, so it is
// shown as a number, and -1, which only says "failed", not at all.
static void printError(long status, const char *what, const char *caller)
{
    char text[256] = "";
    if (status >= (1L << 16))
        errSymLookup(status, text, sizeof text);
    else if (status != 0 && status != -1)
        std::snprintf(text, sizeof text, "status %ld", status);
    // For example, status 2 with what "PV: x" and caller "proc" prints "status 2 PV: x proc".
    // Status -1 prints just "PV: x proc", because the empty text also drops the separator.
    errlogPrintf("%s%s%s %s\n", text, text[0] ? " " : "", what ? what : "",
                 caller ? caller : "");
}

void recGblDbaddrError(long status, const dbAddr *paddr, const char *pcaller_name)
{
    // A null address prints the placeholder text instead of a name.
    std::string name = paddr ? dbRtAddrName(paddr) : std::string("unknown field");
    char what[200];
    std::snprintf(what, sizeof what, "PV: %s", name.c_str());
    printError(status, what, pcaller_name);
}

void recGblRecordError(long status, void *precord, const char *pcaller_name)
{
    auto *prec = static_cast<dbCommon *>(precord);
    char what[200];
    std::snprintf(what, sizeof what, "PV: %s", prec ? prec->name : "unknown record");
    printError(status, what, pcaller_name);
}

void recGblRecSupError(long status, const dbAddr *paddr, const char *pcaller_name,
                       const char *psupport_name)
{
    std::string name = paddr ? dbRtAddrName(paddr) : std::string("unknown field");
    // The record type name is used only when the address, its record and the record's type
    // description are all present. Otherwise "unknown" is printed.
    const char *rtyp = (paddr && paddr->precord && paddr->precord->rdes)
                           ? paddr->precord->rdes->name : "unknown";
    char what[300];
    std::snprintf(what, sizeof what, "Record Support Routine (%s) not available.\nRecord Type "
                  "is %s, PV is %s", psupport_name ? psupport_name : "?", rtyp, name.c_str());
    printError(status, what, pcaller_name);
}

// Gives the full range of the field's C type: for example, DBF_SHORT gives -32768..32767. DBF_ENUM
// is stored as an unsigned 16-bit value and shares the DBF_USHORT range. Any other type, strings
// included, gets 0..0.
static void maxRange(short field_type, double *upper, double *lower)
{
    switch (field_type) {
    case DBF_CHAR: *upper = 127.0; *lower = -128.0; break;
    case DBF_UCHAR: *upper = 255.0; *lower = 0.0; break;
    case DBF_SHORT: *upper = 32767.0; *lower = -32768.0; break;
    case DBF_ENUM:
    case DBF_USHORT: *upper = 65535.0; *lower = 0.0; break;
    case DBF_LONG: *upper = 2147483647.0; *lower = -2147483648.0; break;
    case DBF_ULONG: *upper = 4294967295.0; *lower = 0.0; break;
    case DBF_FLOAT: *upper = 1e30; *lower = -1e30; break;
    case DBF_DOUBLE: *upper = 1e300; *lower = -1e300; break;
    default: *upper = 0.0; *lower = 0.0; break;
    }
}

void recGblGetGraphicDouble(const dbAddr *paddr, dbr_grDouble *pgd)
{
    // Only the two display limits are written. The rest of the structure is left as the caller
    // filled it.
    maxRange(paddr->field_type, &pgd->upper_disp_limit, &pgd->lower_disp_limit);
}

void recGblGetControlDouble(const dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    maxRange(paddr->field_type, &pcd->upper_ctrl_limit, &pcd->lower_ctrl_limit);
}

void recGblGetAlarmDouble(const dbAddr *paddr, dbr_alDouble *pad)
{
    // All four limits are zero, so no alarm range is reported for the field.
    pad->upper_alarm_limit = 0;
    pad->upper_warning_limit = 0;
    pad->lower_warning_limit = 0;
    pad->lower_alarm_limit = 0;
}

void recGblGetPrec(const dbAddr *paddr, long *pprecision)
{
    switch (paddr->field_type) {
    case DBF_FLOAT:
    case DBF_DOUBLE:
        // Floating fields are clamped into 0..15: -2 becomes 0 and 20 becomes 15. Any other field
        // type always gets 0.
        if (*pprecision < 0)
            *pprecision = 0;
        if (*pprecision > 15)
            *pprecision = 15;
        break;
    default:
        *pprecision = 0;
        break;
    }
}

int recGblInitConstantLink(struct link *plink, short dbftype, void *pdest)
{
    // Non-constant links and empty constants load nothing and return 0, so the caller keeps its
    // own initial value.
    if (plink->type != CONSTANT || !plink->value.constantStr || !*plink->value.constantStr)
        return 0;
    // Strings are converted with room for MAX_STRING_SIZE characters. Other types pass size 0.
    short size = dbftype == DBF_STRING ? MAX_STRING_SIZE : 0;
    // Menu, enum and device fields hold a 16-bit index, so the constant is converted as
    // DBF_USHORT. For example, "2" selects the third choice.
    if (dbftype == DBF_MENU || dbftype == DBF_ENUM || dbftype == DBF_DEVICE)
        dbftype = DBF_USHORT;
    if (dbRtConvertString(plink->value.constantStr, dbftype, size, pdest)) {
        errlogPrintf("recGblInitConstantLink: constant \"%s\" is not a valid value\n",
                     plink->value.constantStr);
        return 0;
    }
    return 1;
}

unsigned short recGblResetAlarms(void *precord)
{
    auto *pdbc = static_cast<dbCommon *>(precord);
    epicsEnum16 prev_stat = pdbc->stat;
    epicsEnum16 prev_sevr = pdbc->sevr;
    epicsEnum16 new_stat = pdbc->nsta;
    epicsEnum16 new_sevr = pdbc->nsev;
    unsigned short val_mask = 0;
    unsigned short stat_mask = 0;

    // The pending alarm is cleared after it is copied, so the next processing starts from no alarm
    // and recGblSetSevr can raise it again.
    pdbc->stat = new_stat;
    pdbc->sevr = new_sevr;
    pdbc->nsta = 0;
    pdbc->nsev = 0;

    // A change of severity posts SEVR as a value and makes the STAT post carry DBE_ALARM. A change
    // of status adds DBE_VALUE, so a status-only change posts STAT with DBE_VALUE alone.
    if (prev_sevr != new_sevr) {
        stat_mask = DBE_ALARM;
        db_post_events(pdbc, &pdbc->sevr, DBE_VALUE);
    }
    if (prev_stat != new_stat)
        stat_mask |= DBE_VALUE;
    if (stat_mask) {
        db_post_events(pdbc, &pdbc->stat, stat_mask);
        val_mask = DBE_ALARM;
        // When ACKT is 0, ACKS always follows the new severity. When ACKT is set, ACKS only rises:
        // from MAJOR, a new MINOR leaves ACKS at MAJOR until it is acknowledged.
        if (!pdbc->ackt || new_sevr >= pdbc->acks) {
            pdbc->acks = new_sevr;
            db_post_events(pdbc, &pdbc->acks, DBE_VALUE);
        }
        if (recGblAlarmHook)
            recGblAlarmHook(pdbc, prev_sevr, prev_stat);
    }
    return val_mask;
}

void recGblFwdLink(void *precord)
{
    auto *pdbc = static_cast<dbCommon *>(precord);
    // The forward link is processed before put-notify completion is signalled. A requested
    // reprocess is queued with scanOnce and RPRO cleared first, and PUTF is cleared last.
    dbScanFwdLink(&pdbc->flnk);
    if (pdbc->ppn)
        dbNotifyCompletion(pdbc);
    if (pdbc->rpro) {
        pdbc->rpro = 0;
        scanOnce(pdbc);
    }
    pdbc->putf = 0;
}

void recGblGetTimeStamp(void *precord)
{
    auto *prec = static_cast<dbCommon *>(precord);
    struct link *plink = &prec->tsel;
    if (plink->type != CONSTANT) {
        // A TSEL that named a ".TIME" field copies the time stamp of the linked record and ignores
        // TSE.
        if (plink->value.pv_link.pvlMask & pvlOptTSELisTime) {
            if (dbGetTimeStamp(plink, &prec->time))
                errlogPrintf("recGblGetTimeStamp: dbGetTimeStamp failed, %s.TSEL = %s\n",
                             prec->name, plink->value.pv_link.pvname);
            return;
        }
        // Any other non-constant TSEL supplies the event number by reading into TSE as a short.
        dbGetLink(plink, DBR_SHORT, &prec->tse, nullptr, nullptr);
    }
    // The device-time event leaves TIME as device support set it. Any other TSE fetches that
    // event's time.
    if (prec->tse != epicsTimeEventDeviceTime) {
        if (epicsTimeGetEvent(&prec->time, prec->tse))
            errlogPrintf("recGblGetTimeStamp: epicsTimeGetEvent failed, %s.TSE = %d\n",
                         prec->name, prec->tse);
    }
}

void recGblTSELwasModified(struct link *plink)
{
    if (plink->type != PV_LINK)
        return;
    char *pvname = plink->value.pv_link.pvname;
    if (!pvname)
        return;
    size_t n = std::strlen(pvname);
    // The length must exceed 5, so at least one character precedes ".TIME". "other.TIME" is cut to
    // "other" in place and marked with pvlOptTSELisTime, while ".TIME" alone is left as it is.
    if (n > 5 && std::strcmp(pvname + n - 5, ".TIME") == 0) {
        pvname[n - 5] = 0;
        plink->value.pv_link.pvlMask |= pvlOptTSELisTime;
    }
}

// The parentheses around the name stop the macro from expanding here, so a real function exists
// for callers that take its address. Inside the body the macro does the work on the cast record.
int (recGblSetSevr)(void *precord, epicsEnum16 new_stat, epicsEnum16 new_sevr)
{
    auto *prec = static_cast<dbCommon *>(precord);
    return recGblSetSevr(prec, new_stat, new_sevr);
}

} // extern "C"
