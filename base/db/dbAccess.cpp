// Field access (names to addresses, gets and puts) and record processing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alarm.h"
#include "callback.h"
#include "dbAccess.h"
#include "dbCa.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "dbNotify.h"
#include "dbRuntimePvt.h"
#include "dbScan.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "epicsThread.h"
#include "errlog.h"
#include "recGbl.h"
#include "recSup.h"
#include "special.h"
#include "asDbLib.h"

extern "C" {
// dbPut checks this flag to refuse device-type changes once it is non-zero.
volatile int interruptAccept = 0;
int dbAccessDebugPUTF = 0;
}

extern "C" long dbPutFieldLinkPvt(dbAddr *paddr, short dbrType, const void *pbuffer,
                                  long nRequest);

namespace {

// Only the dbProcess call that set the flag clears it. Every record processed on this thread
// beneath a TPRO record is therefore traced too.
thread_local int tTrace = 0;   // a TPRO record is being processed by this thread

// Link fields are read as text. Unknown field types map to DBR_NOACCESS.
short dbrTypeOfField(short dbf)
{
    switch (dbf) {
    case DBF_STRING: return DBR_STRING;
    case DBF_CHAR: return DBR_CHAR;
    case DBF_UCHAR: return DBR_UCHAR;
    case DBF_SHORT: return DBR_SHORT;
    case DBF_USHORT: return DBR_USHORT;
    case DBF_LONG: return DBR_LONG;
    case DBF_ULONG: return DBR_ULONG;
    case DBF_FLOAT: return DBR_FLOAT;
    case DBF_DOUBLE: return DBR_DOUBLE;
    case DBF_ENUM:
    case DBF_MENU:
    case DBF_DEVICE: return DBR_ENUM;
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK: return DBR_STRING;
    default: return DBR_NOACCESS;
    }
}

bool isLinkField(short dbf) { return dbf >= DBF_INLINK && dbf <= DBF_FWDLINK; }

// Defaults to the whole field at offset 0. Record support may report a current element count and a
// starting offset of a circular buffer, but only for SPC_DBADDR fields.
long getArrayInfo(dbAddr *paddr, long *no_elements, long *offset)
{
    *no_elements = paddr->no_elements;
    *offset = 0;
    rset *prset = dbGetRset(paddr);
    if (paddr->special == SPC_DBADDR && prset && prset->get_array_info)
        return reinterpret_cast<long (*)(dbAddr *, long *, long *)>(prset->get_array_info)(
            paddr, no_elements, offset);
    return 0;
}

// Fills the option blocks that precede the value; unsupported options are zeroed and their
// bits cleared, as clients expect.
void getOptions(dbAddr *paddr, char **ppbuffer, long *options, const db_field_log *pfl)
{
    dbCommon *prec = paddr->precord;
    rset *prset = dbGetRset(paddr);
    char *pbuffer = *ppbuffer;
    long opts = *options;

    // Blocks are written in a fixed order and the pointer advances past each requested block even
    // when it is unsupported. The layout therefore always matches dbBufferSize for the requested
    // options.
    if (opts & DBR_STATUS) {
        auto *p = reinterpret_cast<dbr_status *>(pbuffer);
        // A field log holds the alarm state captured when the event was posted. Acknowledgement
        // fields always come from the record.
        p->status = pfl ? pfl->stat : prec->stat;
        p->severity = pfl ? pfl->sevr : prec->sevr;
        p->acks = prec->acks;
        p->ackt = prec->ackt;
        pbuffer += dbr_status_size;
    }
    if (opts & DBR_UNITS) {
        auto *p = reinterpret_cast<dbr_units *>(pbuffer);
        std::memset(p, 0, dbr_units_size);
        if (prset && prset->get_units)
            reinterpret_cast<long (*)(dbAddr *, char *)>(prset->get_units)(paddr, p->units);
        else
            opts &= ~DBR_UNITS;
        // The terminator is forced in case record support filled every byte.
        p->units[DB_UNITS_SIZE - 1] = 0;
        pbuffer += dbr_units_size;
    }
    if (opts & DBR_PRECISION) {
        auto *p = reinterpret_cast<dbr_precision *>(pbuffer);
        std::memset(p, 0, dbr_precision_size);
        // Precision is offered only for float and double fields.
        if ((paddr->field_type == DBF_FLOAT || paddr->field_type == DBF_DOUBLE) && prset &&
            prset->get_precision) {
            long prec = 0;
            reinterpret_cast<long (*)(dbAddr *, long *)>(prset->get_precision)(paddr, &prec);
            p->precision.dp = static_cast<epicsInt32>(prec);
        } else {
            opts &= ~DBR_PRECISION;
        }
        pbuffer += dbr_precision_size;
    }
    if (opts & DBR_TIME) {
        auto *p = reinterpret_cast<dbr_time *>(pbuffer);
        p->time = pfl ? pfl->time : prec->time;
        pbuffer += dbr_time_size;
    }
    if (opts & DBR_ENUM_STRS) {
        auto *p = reinterpret_cast<dbr_enumStrs *>(pbuffer);
        std::memset(p, 0, dbr_enumStrs_size);
        // DBF_ENUM strings come from record support. Menu and device fields use the choice table
        // in the field descriptor, capped at DB_MAX_CHOICES and truncated to MAX_STRING_SIZE - 1
        // characters each.
        if (paddr->field_type == DBF_ENUM && prset && prset->get_enum_strs) {
            reinterpret_cast<long (*)(dbAddr *, dbr_enumStrs *)>(prset->get_enum_strs)(paddr, p);
        } else if ((paddr->field_type == DBF_MENU || paddr->field_type == DBF_DEVICE) &&
                   paddr->pfldDes->ftPvt) {
            int n;
            char **choices;
            if (paddr->field_type == DBF_MENU) {
                auto *pm = static_cast<dbMenu *>(paddr->pfldDes->ftPvt);
                n = pm->nChoice;
                choices = pm->papChoiceValue;
            } else {
                auto *pm = static_cast<dbDeviceMenu *>(paddr->pfldDes->ftPvt);
                n = pm->nChoice;
                choices = pm->papChoice;
            }
            n = std::min(n, DB_MAX_CHOICES);
            p->no_str = n;
            for (int i = 0; i < n; ++i) {
                std::strncpy(p->strs[i], choices[i], MAX_STRING_SIZE - 1);
                p->strs[i][MAX_STRING_SIZE - 1] = 0;
            }
        } else {
            opts &= ~DBR_ENUM_STRS;
        }
        pbuffer += dbr_enumStrs_size;
    }
    // NaN fails v == v and becomes 0. Values beyond the 32-bit range saturate, so 1e12 gives
    // 2147483647 and -1e12 gives -2147483648.
    auto clampLong = [](double v) -> epicsInt32 {
        if (!(v == v))
            return 0;
        if (v >= 2147483647.0)
            return 2147483647;
        if (v <= -2147483648.0)
            return -2147483647 - 1;
        return static_cast<epicsInt32>(v);
    };
    // Graphic, control and alarm limits are given only for numeric fields (DBF_CHAR to
    // DBF_DOUBLE). Their long forms are the double limits clamped by clampLong.
    bool isNumeric = paddr->field_type >= DBF_CHAR && paddr->field_type <= DBF_DOUBLE;
    auto graphic = [&](dbr_grDouble &gd) -> bool {
        std::memset(&gd, 0, sizeof gd);
        if (!prset || !prset->get_graphic_double)
            return false;
        reinterpret_cast<long (*)(dbAddr *, dbr_grDouble *)>(prset->get_graphic_double)(paddr, &gd);
        return true;
    };
    auto control = [&](dbr_ctrlDouble &cd) -> bool {
        std::memset(&cd, 0, sizeof cd);
        if (!prset || !prset->get_control_double)
            return false;
        reinterpret_cast<long (*)(dbAddr *, dbr_ctrlDouble *)>(prset->get_control_double)(paddr,
                                                                                         &cd);
        return true;
    };
    auto alarm = [&](dbr_alDouble &ad) -> bool {
        std::memset(&ad, 0, sizeof ad);
        if (!prset || !prset->get_alarm_double)
            return false;
        reinterpret_cast<long (*)(dbAddr *, dbr_alDouble *)>(prset->get_alarm_double)(paddr, &ad);
        return true;
    };
    if (opts & DBR_GR_LONG) {
        auto *p = reinterpret_cast<dbr_grLong *>(pbuffer);
        dbr_grDouble gd;
        if (isNumeric && graphic(gd)) {
            p->upper_disp_limit = clampLong(gd.upper_disp_limit);
            p->lower_disp_limit = clampLong(gd.lower_disp_limit);
        } else {
            std::memset(p, 0, dbr_grLong_size);
            opts &= ~DBR_GR_LONG;
        }
        pbuffer += dbr_grLong_size;
    }
    if (opts & DBR_GR_DOUBLE) {
        auto *p = reinterpret_cast<dbr_grDouble *>(pbuffer);
        dbr_grDouble gd;
        if (isNumeric && graphic(gd)) {
            *p = gd;
        } else {
            std::memset(p, 0, dbr_grDouble_size);
            opts &= ~DBR_GR_DOUBLE;
        }
        pbuffer += dbr_grDouble_size;
    }
    if (opts & DBR_CTRL_LONG) {
        auto *p = reinterpret_cast<dbr_ctrlLong *>(pbuffer);
        dbr_ctrlDouble cd;
        if (isNumeric && control(cd)) {
            p->upper_ctrl_limit = clampLong(cd.upper_ctrl_limit);
            p->lower_ctrl_limit = clampLong(cd.lower_ctrl_limit);
        } else {
            std::memset(p, 0, dbr_ctrlLong_size);
            opts &= ~DBR_CTRL_LONG;
        }
        pbuffer += dbr_ctrlLong_size;
    }
    if (opts & DBR_CTRL_DOUBLE) {
        auto *p = reinterpret_cast<dbr_ctrlDouble *>(pbuffer);
        dbr_ctrlDouble cd;
        if (isNumeric && control(cd)) {
            *p = cd;
        } else {
            std::memset(p, 0, dbr_ctrlDouble_size);
            opts &= ~DBR_CTRL_DOUBLE;
        }
        pbuffer += dbr_ctrlDouble_size;
    }
    if (opts & DBR_AL_LONG) {
        auto *p = reinterpret_cast<dbr_alLong *>(pbuffer);
        dbr_alDouble ad;
        if (isNumeric && alarm(ad)) {
            p->upper_alarm_limit = clampLong(ad.upper_alarm_limit);
            p->upper_warning_limit = clampLong(ad.upper_warning_limit);
            p->lower_warning_limit = clampLong(ad.lower_warning_limit);
            p->lower_alarm_limit = clampLong(ad.lower_alarm_limit);
        } else {
            std::memset(p, 0, dbr_alLong_size);
            opts &= ~DBR_AL_LONG;
        }
        pbuffer += dbr_alLong_size;
    }
    if (opts & DBR_AL_DOUBLE) {
        auto *p = reinterpret_cast<dbr_alDouble *>(pbuffer);
        dbr_alDouble ad;
        if (isNumeric && alarm(ad)) {
            *p = ad;
        } else {
            std::memset(p, 0, dbr_alDouble_size);
            opts &= ~DBR_AL_DOUBLE;
        }
        pbuffer += dbr_alDouble_size;
    }
    *ppbuffer = pbuffer;
    *options = opts;
}

long putAckt(dbAddr *paddr, const void *pbuffer)
{
    dbCommon *prec = paddr->precord;
    epicsEnum16 ackt = *static_cast<const epicsEnum16 *>(pbuffer);
    // Only 0 and 1 are accepted.
    if (ackt > 1)
        return S_db_badField;
    if (prec->ackt == ackt)
        return 0;
    prec->ackt = ackt;
    db_post_events(prec, &prec->ackt, DBE_VALUE | DBE_ALARM);
    // When transient acknowledgement is turned off, an outstanding acknowledgement above the
    // current severity drops to that severity. For example, acks MAJOR with sevr MINOR leaves acks
    // MINOR.
    if (!prec->ackt && prec->acks > prec->sevr) {
        prec->acks = prec->sevr;
        db_post_events(prec, &prec->acks, DBE_VALUE | DBE_ALARM);
    }
    db_post_events(prec, nullptr, DBE_ALARM);
    return 0;
}

long putAcks(dbAddr *paddr, const void *pbuffer)
{
    dbCommon *prec = paddr->precord;
    epicsEnum16 sevr = *static_cast<const epicsEnum16 *>(pbuffer);
    // Acknowledging at or above the outstanding severity clears it. A lower severity changes
    // nothing and still returns success.
    if (sevr >= prec->acks) {
        prec->acks = 0;
        db_post_events(prec, &prec->acks, DBE_VALUE | DBE_ALARM);
        db_post_events(prec, nullptr, DBE_ALARM);
    }
    return 0;
}

// A single-element char field is not treated as text.
bool isCharArray(const dbAddr *paddr)
{
    return paddr->no_elements > 1 &&
           (paddr->field_type == DBF_CHAR || paddr->field_type == DBF_UCHAR);
}

} // namespace

// ----------------------------------------------------------------------------------------
// Walking the database

void dbRtForEachRecord(const std::function<void(dbCommon *)> &fn)
{
    if (!pdbbase)
        return;
    for (auto *prt = reinterpret_cast<dbRecordType *>(ellFirst(&pdbbase->recordTypeList)); prt;
         prt = reinterpret_cast<dbRecordType *>(ellNext(&prt->node))) {
        for (auto *pn = reinterpret_cast<dbRecordNode *>(ellFirst(&prt->recList)); pn;
             pn = reinterpret_cast<dbRecordNode *>(ellNext(&pn->node))) {
            // Alias nodes are skipped, as are nodes with no record.
            if (pn->flags & DBRN_FLAGS_ISALIAS)
                continue;
            if (pn->precord)
                fn(static_cast<dbCommon *>(pn->precord));
        }
    }
}

void dbRtForEachLink(dbCommon *prec, const std::function<void(dbFldDes *, DBLINK *)> &fn)
{
    dbRecordType *prt = prec->rdes;
    if (!prt)
        return;
    for (short i = 0; i < prt->no_links; ++i) {
        // link_ind holds indexes into papFldDes for the type's link fields. Each link lives at the
        // field's offset inside the record.
        dbFldDes *pfld = prt->papFldDes[prt->link_ind[i]];
        fn(pfld, reinterpret_cast<DBLINK *>(reinterpret_cast<char *>(prec) + pfld->offset));
    }
}

void dbRtForEachDbLinkTarget(dbCommon *prec, const std::function<void(dbCommon *)> &fn)
{
    dbRtForEachLink(prec, [&](dbFldDes *, DBLINK *plink) {
        // Only database links that have been resolved to an address are followed.
        if (plink->type == DB_LINK && plink->value.pv_link.pvt)
            fn(static_cast<dbAddr *>(plink->value.pv_link.pvt)->precord);
    });
}

std::string dbRtAddrName(const dbAddr *paddr)
{
    std::string s = paddr->precord->name;
    if (paddr->pfldDes) {
        s += '.';
        s += paddr->pfldDes->name;
    }
    return s;
}

extern "C" {

// ----------------------------------------------------------------------------------------
// Addresses

long dbNameToAddr(const char *pname, dbAddr *paddr)
{
    // Without a dot the field is VAL. "rec.DESC$" gives record "rec", field "DESC" and the $ flag,
    // and "rec." also selects VAL.
    if (!pname || !*pname || !pdbbase)
        return S_db_notFound;
    std::string name(pname);
    std::string field = "VAL";
    bool dollar = false;
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        field = name.substr(dot + 1);
        name.resize(dot);
        if (!field.empty() && field.back() == '$') {
            dollar = true;
            field.pop_back();
        }
        if (field.empty())
            field = "VAL";
    }
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    long status = dbFindRecord(&entry, name.c_str());
    if (status == 0)
        status = dbFindField(&entry, field.c_str());
    if (status) {
        dbFinishEntry(&entry);
        return S_db_notFound;
    }
    dbFldDes *pfld = entry.pflddes;
    auto *prec = static_cast<dbCommon *>(entry.precnode->precord);
    dbFinishEntry(&entry);
    // A node found without a record instance counts as not found.
    if (!prec)
        return S_db_notFound;

    // Members not set below are left zero.
    std::memset(paddr, 0, sizeof *paddr);
    paddr->precord = prec;
    paddr->pfield = reinterpret_cast<char *>(prec) + pfld->offset;
    paddr->pfldDes = pfld;
    paddr->no_elements = 1;
    paddr->field_type = static_cast<short>(pfld->field_type);
    paddr->field_size = pfld->size;
    paddr->special = pfld->special;
    paddr->dbr_field_type = dbrTypeOfField(paddr->field_type);

    if (paddr->special == SPC_DBADDR) {
        rset *prset = prec->rset;
        if (prset && prset->cvt_dbaddr) {
            status = reinterpret_cast<long (*)(dbAddr *)>(prset->cvt_dbaddr)(paddr);
            if (status)
                return status;
            // cvt_dbaddr may change the field type, element count or field pointer, so the request
            // type is derived again.
            paddr->dbr_field_type = dbrTypeOfField(paddr->field_type);
        }
    }
    // "FIELD$": a string field seen as the array of its characters.
    if (dollar && paddr->field_type == DBF_STRING) {
        paddr->no_elements = paddr->field_size;
        paddr->field_type = DBF_CHAR;
        paddr->field_size = 1;
        paddr->dbr_field_type = DBR_CHAR;
    }
    return 0;
}

rset *dbGetRset(const dbAddr *paddr) { return paddr->precord ? paddr->precord->rset : nullptr; }

int dbIsValueField(const dbFldDes *pdbFldDes)
{
    return pdbFldDes && pdbFldDes->pdbRecordType &&
           pdbFldDes->pdbRecordType->indvalFlddes == pdbFldDes->indRecordType &&
           pdbFldDes->pdbRecordType->pvalFldDes == pdbFldDes;
}

// The block sizes are added for the same options that getOptions fills, plus the value size times
// the element count.
long dbBufferSize(short dbrType, long options, long no_elements)
{
    long n = 0;
    if (options & DBR_STATUS) n += dbr_status_size;
    if (options & DBR_UNITS) n += dbr_units_size;
    if (options & DBR_PRECISION) n += dbr_precision_size;
    if (options & DBR_TIME) n += dbr_time_size;
    if (options & DBR_ENUM_STRS) n += dbr_enumStrs_size;
    if (options & DBR_GR_LONG) n += dbr_grLong_size;
    if (options & DBR_GR_DOUBLE) n += dbr_grDouble_size;
    if (options & DBR_CTRL_LONG) n += dbr_ctrlLong_size;
    if (options & DBR_CTRL_DOUBLE) n += dbr_ctrlDouble_size;
    if (options & DBR_AL_LONG) n += dbr_alLong_size;
    if (options & DBR_AL_DOUBLE) n += dbr_alDouble_size;
    return n + dbValueSize(dbrType) * no_elements;
}

// ----------------------------------------------------------------------------------------
// Gets

long dbGet(dbAddr *paddr, short dbrType, void *pbuffer, long *options, long *nRequest,
           void *pflin)
{
    auto *pfl = static_cast<const db_field_log *>(pflin);
    char *pbuf = static_cast<char *>(pbuffer);
    // The option blocks are written first, and the value follows them in the buffer.
    if (options && *options)
        getOptions(paddr, &pbuf, options, pfl);

    if (dbrType < 0 || dbrType > DBR_ENUM) {
        if (nRequest) *nRequest = 0;
        return S_db_badDbrtype;
    }
    short dbf = paddr->field_type;
    if (isLinkField(dbf)) {
        if (dbrType != DBR_STRING) {
            if (nRequest) *nRequest = 0;
            return S_db_badDbrtype;
        }
        // A link is returned as its text, truncated to MAX_STRING_SIZE - 1 characters.
        std::string text = dbRtFieldString(paddr);
        std::strncpy(pbuf, text.c_str(), MAX_STRING_SIZE - 1);
        pbuf[MAX_STRING_SIZE - 1] = 0;
        if (nRequest) *nRequest = 1;
        return 0;
    }
    if (dbf == DBF_NOACCESS) {
        if (nRequest) *nRequest = 0;
        return S_db_badDbrtype;
    }

    // A scalar captured at post time comes from the log, not the record.
    if (pfl && paddr->no_elements == 1) {
        // A log captured for a scalar gives one element whatever was requested.
        if (nRequest) *nRequest = 1;
        return dbRtGetConvert(paddr, &pfl->field, dbrType, pbuf, 1);
    }

    long no_elements, offset;
    long status = getArrayInfo(paddr, &no_elements, &offset);
    if (status)
        return status;

    // A character array read as text: one string of its characters.
    if (dbrType == DBR_STRING && isCharArray(paddr)) {
        // The length uses the current element count from getArrayInfo. The modulo wraps a circular
        // buffer: with 8 elements and offset 6, characters are taken from 6, 7, 0, 1, and so on.
        long n = std::min<long>(no_elements, MAX_STRING_SIZE - 1);
        const char *src = static_cast<const char *>(paddr->pfield);
        for (long i = 0; i < n; ++i)
            pbuf[i] = src[(offset + i) % paddr->no_elements];
        pbuf[n] = 0;
        if (nRequest) *nRequest = 1;
        return 0;
    }

    // Without nRequest one element is read. The count is limited to what the field currently
    // holds, and negative requests read nothing.
    long n = nRequest ? std::min(*nRequest, no_elements) : 1;
    if (n < 0)
        n = 0;
    if (nRequest)
        *nRequest = n;
    if (n == 0)
        return 0;
    long capacity = paddr->no_elements;
    // This is one contiguous copy when there is no offset or the range does not pass the end.
    if (offset <= 0 || offset + n <= capacity)
        return dbRtGetConvert(paddr, static_cast<char *>(paddr->pfield) + offset * paddr->field_size,
                              dbrType, pbuf, n);
    // Circular buffer: the tail, then the head.
    long first = capacity - offset;
    // With capacity 10, offset 8 and 5 wanted, elements 8 and 9 come first (first = 2), then
    // elements 0 to 2 fill the rest of the buffer.
    status = dbRtGetConvert(paddr, static_cast<char *>(paddr->pfield) + offset * paddr->field_size,
                            dbrType, pbuf, first);
    if (status)
        return status;
    return dbRtGetConvert(paddr, paddr->pfield, dbrType, pbuf + first * dbValueSize(dbrType),
                          n - first);
}

long dbGetField(dbAddr *paddr, short dbrType, void *pbuffer, long *options, long *nRequest,
                void *pfl)
{
    dbCommon *prec = paddr->precord;
    // This locks the record's lock set so the read does not overlap processing.
    dbScanLock(prec);
    long status = dbGet(paddr, dbrType, pbuffer, options, nRequest, pfl);
    dbScanUnlock(prec);
    return status;
}

// ----------------------------------------------------------------------------------------
// Puts

long dbPutSpecial(dbAddr *paddr, int pass)
{
    dbCommon *prec = paddr->precord;
    short special = paddr->special;
    // The low special codes are handled here rather than by record support. SPC_NOMOD is refused
    // before the write.
    if (special < SPC_MOD) {
        if (special == SPC_NOMOD && pass == 0)
            return S_db_noMod;
        // A SCAN change takes the record off its scan list in pass 0, before the write, and adds
        // it back in pass 1 under the new value.
        if (special == SPC_SCAN) {
            if (pass == 0)
                scanDelete(prec);
            else
                scanAdd(prec);
        } else if (special == SPC_AS && pass == 1) {
            // After the ASG field changes, the record joins the new access-security group.
            asChangeGroup(&prec->asp, prec->asg);
        }
        return 0;
    }
    rset *prset = prec->rset;
    if (prset && prset->special)
        return reinterpret_cast<long (*)(dbAddr *, int)>(prset->special)(paddr, pass);
    // When no record support special routine exists, only the before-write pass reports an error.
    if (pass == 0) {
        recGblRecSupError(S_db_noSupport, paddr, "dbPut", "special");
        return S_db_noSupport;
    }
    return 0;
}

long dbPut(dbAddr *paddr, short dbrType, const void *pbuffer, long nRequest)
{
    dbCommon *prec = paddr->precord;
    short dbf = paddr->field_type;
    dbFldDes *pfld = paddr->pfldDes;

    // Alarm acknowledgement puts apply only to non-link fields and bypass the usual checks.
    if (dbrType == DBR_PUT_ACKT && dbf <= DBF_DEVICE)
        return putAckt(paddr, pbuffer);
    if (dbrType == DBR_PUT_ACKS && dbf <= DBF_DEVICE)
        return putAcks(paddr, pbuffer);
    if (dbrType < 0 || dbrType > DBR_ENUM)
        return S_db_badDbrtype;
    if (paddr->special == SPC_NOMOD || paddr->special == SPC_ATTRIBUTE)
        return S_db_noMod;
    // Link fields are handed to the link-put routine, which is defined elsewhere.
    if (isLinkField(dbf))
        return dbPutFieldLinkPvt(paddr, dbrType, pbuffer, nRequest);
    if (dbf == DBF_NOACCESS)
        return S_db_noMod;
    // The device type can only change before interruptAccept is set.
    if (dbf == DBF_DEVICE && interruptAccept) {
        errlogPrintf("dbPut: %s: the device type cannot change while the IOC runs\n",
                     dbRtAddrName(paddr).c_str());
        return S_db_noMod;
    }

    long status;
    // SPC_DBADDR is not a before/after special. Its array handling happens through get_array_info
    // and put_array_info instead.
    bool special = paddr->special != 0 && paddr->special != SPC_DBADDR;
    if (special) {
        status = dbPutSpecial(paddr, 0);
        if (status)
            return status;
    }

    long no_elements, offset;
    status = getArrayInfo(paddr, &no_elements, &offset);
    if (status)
        return status;
    rset *prset = prec->rset;
    // Text into a multi-element char field is stored as characters only when exactly one string is
    // put.
    if (dbrType == DBR_STRING && isCharArray(paddr) && nRequest == 1) {
        // Text into a character array: its characters and the terminator.
        const char *src = static_cast<const char *>(pbuffer);
        long len = static_cast<long>(strnlen(src, MAX_STRING_SIZE));
        // This copies the text and its terminator, capped at the field length. With 5 elements,
        // "hello" gives n = 5, and the last byte is then forced to 0, leaving "hell".
        long n = std::min<long>(len + 1, paddr->no_elements);
        std::memcpy(paddr->pfield, src, n);
        if (n == paddr->no_elements)
            static_cast<char *>(paddr->pfield)[n - 1] = 0;
        if (paddr->special == SPC_DBADDR && prset && prset->put_array_info)
            status = reinterpret_cast<long (*)(dbAddr *, long)>(prset->put_array_info)(paddr, n);
    } else if (paddr->no_elements <= 1) {
        // An empty array leaves a scalar as it was.
        if (nRequest >= 1)
            status = dbRtPutConvert(paddr, paddr->pfield, dbrType, pbuffer, 1);
        // A one-element array still counts what it holds.
        if (status == 0 && paddr->special == SPC_DBADDR && prset && prset->put_array_info)
            status = reinterpret_cast<long (*)(dbAddr *, long)>(prset->put_array_info)(
                paddr, nRequest >= 1 ? 1 : 0);
    } else {
        // Array puts write at most the field's capacity from the start of the field, whatever
        // offset get_array_info reported. The written count is passed to put_array_info, even when
        // it is 0.
        long n = std::min(nRequest, paddr->no_elements);
        if (n < 0)
            n = 0;
        if (n > 0)
            status = dbRtPutConvert(paddr, paddr->pfield, dbrType, pbuffer, n);
        if (status == 0 && paddr->special == SPC_DBADDR && prset && prset->put_array_info)
            status = reinterpret_cast<long (*)(dbAddr *, long)>(prset->put_array_info)(paddr, n);
    }
    if (status)
        return status;

    // Pass 1 runs only after the value was stored without error.
    if (special) {
        status = dbPutSpecial(paddr, 1);
        if (status)
            return status;
    }

    // Writing the value field clears the undefined flag.
    bool isValue = dbIsValueField(pfld);
    if (isValue)
        prec->udf = 0;
    if (ellCount(&prec->mlis) > 0) {
        // A value field marked process-passive posts no value event here.
        if (!(isValue && pfld->process_passive))
            db_post_events(prec, paddr->pfield, DBE_VALUE | DBE_LOG);
        // Metadata belongs to the whole record: every subscriber that asked for property
        // changes hears of it, whichever field it watches.
        if (pfld->prop)
            db_post_events(prec, nullptr, DBE_PROPERTY);
    }
    return 0;
}

long dbPutField(dbAddr *paddr, short dbrType, const void *pbuffer, long nRequest)
{
    dbCommon *prec = paddr->precord;
    // Link puts skip the lock and the disable check.
    if (isLinkField(paddr->field_type))
        return dbPutFieldLinkPvt(paddr, dbrType, pbuffer, nRequest);

    dbScanLock(prec);
    long status;
    // While DISP is set, only DISP itself can be written.
    if (prec->disp && paddr->pfield != static_cast<void *>(&prec->disp)) {
        status = S_db_putDisabled;
    } else {
        status = dbPut(paddr, dbrType, pbuffer, nRequest);
        // Writing PROC always processes. A process-passive field processes only a passive record
        // (scan 0), and only for ordinary request types, not acknowledgement puts.
        if (status == 0 &&
            (paddr->pfield == static_cast<void *>(&prec->proc) ||
             (paddr->pfldDes->process_passive && prec->scan == 0 && dbrType <= DBR_ENUM))) {
            // An active record is flagged to process again instead of being processed now.
            if (prec->pact) {
                if (prec->tpro)
                    printf("%s: Active %s\n", epicsThreadGetNameSelf(), prec->name);
                prec->rpro = 1;
            } else {
                prec->putf = 1;
                status = dbProcess(prec);
            }
        }
    }
    dbScanUnlock(prec);
    return status;
}

// ----------------------------------------------------------------------------------------
// Processing

long dbProcess(dbCommon *prec)
{
    rset *prset = prec->rset;
    bool setTrace = false;
    bool notifyDone = false;
    long status = 0;

    // Only the first TPRO record on a thread turns tracing on, and it is the one that turns it
    // off.
    if (prec->tpro && !tTrace) {
        tTrace = 1;
        setTrace = true;
    }

    // An active record is not processed again. Each refused request counts in lcnt. After MAX_LOCK
    // refusals, a SCAN alarm at INVALID severity is raised once and posted on the value field. It
    // is not raised again while the status is already SCAN_ALARM or the severity is INVALID or
    // higher.
    if (prec->pact) {
        if (tTrace)
            printf("%s: Active %s\n", epicsThreadGetNameSelf(), prec->name);
        // A record stuck active raises a SCAN alarm after MAX_LOCK refused requests.
        if (prec->stat == SCAN_ALARM || prec->lcnt++ < MAX_LOCK || prec->sevr >= INVALID_ALARM)
            goto done;
        recGblSetSevr(prec, SCAN_ALARM, INVALID_ALARM);
        {
            unsigned short mask = recGblResetAlarms(prec);
            mask |= DBE_VALUE | DBE_LOG;
            dbRecordType *prt = prec->rdes;
            if (prt && prt->pvalFldDes)
                db_post_events(prec, reinterpret_cast<char *>(prec) + prt->pvalFldDes->offset,
                               mask);
        }
        goto done;
    }
    // A successful entry resets the count of refused requests.
    prec->lcnt = 0;

    // The disable value is read from SDIS only when it is a database or Channel Access link.
    if (prec->sdis.type == DB_LINK || prec->sdis.type == CA_LINK)
        (void)dbGetLink(&prec->sdis, DBR_SHORT, &prec->disa, nullptr, nullptr);

    // A disabled record clears pending reprocess and put flags. It sets the DISS severity and a
    // DISABLE alarm once, posting them only on the transition.
    if (prec->disa == prec->disv) {
        if (tTrace)
            printf("%s: Disabled %s\n", epicsThreadGetNameSelf(), prec->name);
        prec->rpro = 0;
        prec->putf = 0;
        notifyDone = true;
        if (prec->stat == DISABLE_ALARM)
            goto done;
        prec->sevr = prec->diss;
        prec->stat = DISABLE_ALARM;
        prec->nsev = 0;
        prec->nsta = 0;
        db_post_events(prec, &prec->stat, DBE_VALUE);
        db_post_events(prec, &prec->sevr, DBE_VALUE);
        {
            dbRecordType *prt = prec->rdes;
            if (prt && prt->pvalFldDes)
                db_post_events(prec, reinterpret_cast<char *>(prec) + prt->pvalFldDes->offset,
                               DBE_VALUE | DBE_ALARM);
        }
        goto done;
    }

    if (!prset || !prset->process) {
        notifyDone = true;
        // Leaving the record active keeps later requests on the active path, so the error is not
        // reported again.
        prec->pact = 1;  // so the error is reported once
        recGblRecordError(S_db_noRSET, prec, "dbProcess");
        status = S_db_noRSET;
        if (tTrace)
            printf("%s: No RSET for %s\n", epicsThreadGetNameSelf(), prec->name);
        goto done;
    }

    if (tTrace)
        printf("%s: Process %s\n", epicsThreadGetNameSelf(), prec->name);
    status = reinterpret_cast<long (*)(dbCommon *)>(prset->process)(prec);

done:
    if (setTrace)
        tTrace = 0;
    // Paths that end without record support processing still complete a pending put-notify.
    if (notifyDone && prec->ppn)
        dbNotifyCompletion(prec);
    return status;
}

long dbScanLink(dbCommon *pfrom, dbCommon *pto)
{
    // The target joins the source's put-notify so completion waits for it as well.
    if (pfrom && pfrom->ppn)
        dbNotifyAddPvt(pfrom, pto);
    // Work arriving from a put while the target is active is not lost: the target is flagged to
    // process again.
    if (pto->pact && pfrom && pfrom->putf)
        pto->rpro = 1;
    return dbProcess(pto);
}

long dbScanPassive(dbCommon *pfrom, dbCommon *pto)
{
    // Only passive records (scan 0) are processed through links.
    if (pto->scan != 0)
        return 0;
    return dbScanLink(pfrom, pto);
}


void dbScanFwdLink(struct link *plink)
{
    // A database link processes its target only if the target is passive.
    if (plink->type == DB_LINK) {
        auto *paddr = static_cast<dbAddr *>(plink->value.pv_link.pvt);
        dbScanPassive(static_cast<dbCommon *>(plink->value.pv_link.precord), paddr->precord);
        return;
    }
    // A Channel Access link with the forward option writes the short value 1 through the Channel
    // Access put.
    if (plink->type == CA_LINK && (plink->value.pv_link.pvlMask & pvlOptFWD)) {
        short one = 1;
        dbCaPutLink(plink, DBR_SHORT, &one, 1);
    }
}

} // extern "C"

// Processes the destination unconditionally, joining any put-notify of the source.
long dbRtProcessTarget(dbCommon *psrc, dbCommon *pdst) { return dbScanLink(psrc, pdst); }
