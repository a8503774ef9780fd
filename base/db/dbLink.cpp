// Links between records: database links (same IOC, joined lock sets), Channel Access links
// (through dbCa) and constants.
#include <cstdio>
#include <cstring>
#include <string>

#include "alarm.h"
#include "dbAccess.h"
#include "dbCa.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "dbRuntimePvt.h"
#include "dbScan.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "errlog.h"
#include "recGbl.h"
#include "recSup.h"
#include "special.h"

namespace {

// Reinterprets the link's private pointer as the dbAddr that dbRtInitLink allocates, so it is
// meaningful only while the link type is DB_LINK.
dbAddr *linkAddr(const DBLINK *plink) { return static_cast<dbAddr *>(plink->value.pv_link.pvt); }

// Passes a source alarm to pdst according to the link's maximize-severity mode. MS raises
// LINK_ALARM at the source severity, MSS copies both status and severity, and MSI acts only when
// the source is INVALID or worse. Any other mode leaves pdst unchanged.
void inheritSeverity(int msMode, dbCommon *pdst, epicsEnum16 stat, epicsEnum16 sevr)
{
    switch (msMode) {
    case pvlOptMS:
        recGblSetSevr(pdst, LINK_ALARM, sevr);
        break;
    case pvlOptMSS:
        recGblSetSevr(pdst, stat, sevr);
        break;
    case pvlOptMSI:
        if (sevr >= INVALID_ALARM)
            recGblSetSevr(pdst, LINK_ALARM, INVALID_ALARM);
        break;
    default:
        break;
    }
}

// For forward links only CA is shown. Otherwise the first matching flag wins in the order CPP, CP,
// CA, PP, so a mask holding both CP and PP prints " CP", and no flag prints " NPP".
const char *ppText(short mask, bool fwd)
{
    if (fwd)
        return (mask & pvlOptCA) ? " CA" : "";
    if (mask & pvlOptCPP) return " CPP";
    if (mask & pvlOptCP) return " CP";
    if (mask & pvlOptCA) return " CA";
    if (mask & pvlOptPP) return " PP";
    return " NPP";
}

// Indexes by the masked mode bits, so it relies on those bits always selecting one of the four
// entries.
const char *msText(short mask)
{
    static const char *names[] = {" NMS", " MS", " MSI", " MSS"};
    return names[mask & pvlOptMsMode];
}

} // namespace

// ----------------------------------------------------------------------------------------
// Resolution at iocInit

void dbRtInitLink(dbCommon *prec, dbFldDes *pfld, DBLINK *plink)
{
    // Only unresolved PV_LINKs are resolved. After a call the type is DB_LINK, CA_LINK or
    // CONSTANT, so a second call does nothing until dbRtRemoveLink turns the link back into
    // PV_LINK.
    if (plink->type != PV_LINK)
        return;
    struct pv_link *pv = &plink->value.pv_link;
    // Clears the owner and cached conversion state so a re-resolved link does not reuse a
    // converter picked for an earlier target.
    pv->precord = prec;
    pv->getCvt = nullptr;
    pv->lastGetdbrType = 0;
    if (!pv->pvname || !*pv->pvname) {
        // Nothing named: an empty constant (constantStr shares the name's storage).
        plink->type = CONSTANT;
        return;
    }
    dbAddr addr;
    // CA, CP and CPP force a Channel Access link even when the name is a record in this IOC.
    bool forceCa = pv->pvlMask & (pvlOptCA | pvlOptCP | pvlOptCPP);
    std::string name = pv->pvname;
    // A time-stamp link to another record's TIME takes that record's time stamp.
    if (pfld->name && std::strcmp(pfld->name, "TSEL") == 0) {
        size_t n = name.size();
        if (n > 5 && name.compare(n - 5, 5, ".TIME") == 0) {
            pv->pvlMask |= pvlOptTSELisTime;
            name.resize(n - 5);
        }
    }
    // On a local match the link owns a heap copy of the address. Merging lock sets makes both
    // records lock together, which the direct field access in dbGetLink and dbPutLink needs.
    if (!forceCa && dbNameToAddr(name.c_str(), &addr) == 0) {
        plink->type = DB_LINK;
        pv->pvt = new dbAddr(addr);
        dbLockSetMerge(prec, addr.precord);
        return;
    }
    // Input links that go through CA are flagged to request the source's native type.
    if (pfld->field_type == DBF_INLINK)
        pv->pvlMask |= pvlOptInpNative;
    if (pfld->field_type == DBF_FWDLINK) {
        // The text after the last dot must contain PROC: "rec.PROC" sets the forward flag. "rec"
        // with no dot only logs a message and still becomes a CA link.
        const char *dot = std::strrchr(pv->pvname, '.');
        if (dot && std::strstr(dot, "PROC"))
            pv->pvlMask |= pvlOptFWD;
        else
            errlogPrintf("%s.FLNK is a Channel Access Link but does not link to a PROC field\n",
                         prec->name);
    }
    dbCaAddLink(plink);
}

// Undoes dbRtInitLink by freeing the dbAddr or releasing the link to dbCa, then restores PV_LINK.
// It does not split lock sets; the caller must do that. Constants and other types keep their type.
void dbRtRemoveLink(dbCommon *prec, DBLINK *plink)
{
    if (plink->type == DB_LINK) {
        delete linkAddr(plink);
        plink->value.pv_link.pvt = nullptr;
        plink->type = PV_LINK;
    } else if (plink->type == CA_LINK) {
        dbCaRemoveLink(plink);
        plink->value.pv_link.pvt = nullptr;
        plink->type = PV_LINK;
    }
    // Clears the flags that dbRtInitLink derives, so the next resolution starts from the field's
    // own modifiers.
    if (plink->type == PV_LINK)
        plink->value.pv_link.pvlMask &= ~(pvlOptTSELisTime | pvlOptFWD | pvlOptInpNative);
}

extern "C" {

// ----------------------------------------------------------------------------------------
// Reads and writes through links

long dbGetLink(struct link *plink, short dbrType, void *pbuffer, long *options, long *nRequest)
{
    // Constants report zero elements and leave the buffer untouched; their value is loaded once
    // through dbLoadLinkConstant.
    if (plink->type == CONSTANT) {
        if (options)
            *options = 0;
        if (nRequest)
            *nRequest = 0;
        return 0;
    }
    auto *prec = static_cast<dbCommon *>(plink->value.pv_link.precord);
    if (plink->type == DB_LINK) {
        struct pv_link *pv = &plink->value.pv_link;
        dbAddr *paddr = linkAddr(plink);
        long status = 0;
        // With PP the source is processed before it is read.
        if (pv->pvlMask & pvlOptPP) {
            // The reader is busy while its source processes, so a loop back is refused.
            unsigned char pact = prec->pact;
            prec->pact = 1;
            status = dbScanPassive(prec, paddr->precord);
            prec->pact = pact;
            if (status)
                return status;
        }
        // A record reading its own field does not take its own alarm.
        if (prec != paddr->precord)
            inheritSeverity(pv->pvlMask & pvlOptMsMode, prec, paddr->precord->stat,
                            paddr->precord->sevr);
        // Rejects request types outside DBR_STRING..DBR_ENUM and fields whose type is past
        // DBF_DEVICE.
        if (dbrType < 0 || dbrType > DBR_ENUM || paddr->field_type > DBF_DEVICE) {
            status = S_db_badDbrtype;
        } else if ((!options || *options == 0) && paddr->no_elements == 1 &&
                   (!nRequest || *nRequest == 1) && paddr->special != SPC_DBADDR) {
            // The fast path converts one scalar directly, skipping dbGet. It applies only with no
            // options, a request of one element or none, and no SPC_DBADDR special.
            status = dbRtGetConvert(paddr, paddr->pfield, dbrType, pbuffer, 1);
            if (nRequest)
                *nRequest = 1;
        } else {
            status = dbGet(paddr, dbrType, pbuffer, options, nRequest, nullptr);
        }
        // Recorded even when the read fails.
        pv->lastGetdbrType = dbrType;
        if (status) {
            recGblRecordError(status, prec, "dbGetLink");
            recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        }
        return status;
    }
    if (plink->type == CA_LINK) {
        epicsEnum16 stat = 0, sevr = 0;
        // CA reads return the alarm the monitor last delivered. Options are always zeroed, because
        // no metadata is filled in here.
        long status = dbCaGetLink(plink, dbrType, pbuffer, &stat, &sevr, nRequest);
        if (options)
            *options = 0;
        if (status) {
            recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
            return status;
        }
        inheritSeverity(plink->value.pv_link.pvlMask & pvlOptMsMode, prec, stat, sevr);
        return 0;
    }
    // Hardware and other link types cannot be read; the message is skipped when the link has no
    // owner record.
    if (prec)
        errlogPrintf("dbGetLink: %s: link of type %d cannot be read\n", prec->name, plink->type);
    return S_db_badField;
}

long dbPutLink(struct link *plink, short dbrType, const void *pbuffer, long nRequest)
{
    // Writes to a constant are dropped and reported as success.
    if (plink->type == CONSTANT)
        return 0;
    auto *psrc = static_cast<dbCommon *>(plink->value.pv_link.precord);
    if (plink->type == DB_LINK) {
        struct pv_link *pv = &plink->value.pv_link;
        dbAddr *paddr = linkAddr(plink);
        dbCommon *pdst = paddr->precord;
        long status = dbPut(paddr, dbrType, pbuffer, nRequest);
        // Severity moves with the data here, from the writer's pending status and severity to the
        // destination. This runs even if dbPut failed.
        inheritSeverity(pv->pvlMask & pvlOptMsMode, pdst, psrc->nsta, psrc->nsev);
        // A successful put of zero elements into a scalar marks the destination INVALID, since its
        // value was not set.
        if (status == 0 && nRequest == 0 && paddr->no_elements == 1)
            recGblSetSevr(pdst, LINK_ALARM, INVALID_ALARM);
        if (status == 0) {
            // Writing to the PROC field processes the destination through dbScanLink. Otherwise PP
            // processes it only when the destination's scan is passive (zero).
            if (paddr->pfield == static_cast<void *>(&pdst->proc))
                status = dbScanLink(psrc, pdst);
            else if ((pv->pvlMask & pvlOptPP) && pdst->scan == 0)
                status = dbScanPassive(psrc, pdst);
        }
        // Failures, including those from processing, raise the alarm on the writer, not on the
        // destination.
        if (status)
            recGblSetSevr(psrc, LINK_ALARM, INVALID_ALARM);
        return status;
    }
    if (plink->type == CA_LINK) {
        long status = dbCaPutLink(plink, dbrType, pbuffer, nRequest);
        if (status)
            recGblSetSevr(psrc, LINK_ALARM, INVALID_ALARM);
        return status;
    }
    if (psrc)
        errlogPrintf("dbPutLink: %s: link of type %d cannot be written\n", psrc->name,
                     plink->type);
    return S_db_badField;
}

int dbIsLinkConnected(const struct link *plink)
{
    // A database link is connected by construction. Constants, unresolved links and hardware links
    // report 0.
    if (plink->type == DB_LINK)
        return 1;
    if (plink->type == CA_LINK)
        return dbCaIsLinkConnected(plink);
    return 0;
}

int dbGetLinkDBFtype(const struct link *plink)
{
    if (plink->type == DB_LINK)
        return linkAddr(plink)->field_type;
    if (plink->type == CA_LINK)
        return dbCaGetLinkDBFtype(plink);
    return -1;
}

dbAddr *dbGetPdbAddrFromLink(const struct link *plink)
{
    return plink->type == DB_LINK ? linkAddr(plink) : nullptr;
}

const char *dbGetPvName(const struct link *plink)
{
    if (plink->type == PV_LINK || plink->type == DB_LINK || plink->type == CA_LINK)
        return plink->value.pv_link.pvname;
    return nullptr;
}

long dbGetNelements(const struct link *plink, long *nelements)
{
    if (plink->type == DB_LINK) {
        *nelements = linkAddr(plink)->no_elements;
        return 0;
    }
    if (plink->type == CA_LINK)
        return dbCaGetNelements(plink, nelements);
    *nelements = 0;
    // A constant counts as having zero elements without error; other types get zero with
    // S_db_badField.
    return plink->type == CONSTANT ? 0 : S_db_badField;
}

long dbGetAlarm(const struct link *plink, epicsEnum16 *status, epicsEnum16 *severity)
{
    if (plink->type == DB_LINK) {
        dbCommon *prec = linkAddr(plink)->precord;
        // Reads the target record's current alarm directly; a null output pointer is skipped.
        if (status) *status = prec->stat;
        if (severity) *severity = prec->sevr;
        return 0;
    }
    if (plink->type == CA_LINK)
        return dbCaGetAlarm(plink, status, severity);
    return S_db_badField;
}

long dbGetTimeStamp(const struct link *plink, epicsTimeStamp *pstamp)
{
    if (plink->type == DB_LINK) {
        *pstamp = linkAddr(plink)->precord->time;
        return 0;
    }
    if (plink->type == CA_LINK)
        return dbCaGetTimeStamp(plink, pstamp);
    return S_db_badField;
}

long dbLoadLinkConstant(struct link *plink, short dbrType, void *pbuffer)
{
    // A missing or empty constant gives S_db_badField, so callers keep their default value.
    if (plink->type != CONSTANT || !plink->value.constantStr || !*plink->value.constantStr)
        return S_db_badField;
    // Maps each request type to the DBF type used to parse the constant's text; the ENUM request
    // is parsed as DBF_USHORT.
    static const short dbfOf[] = {DBF_STRING, DBF_CHAR,  DBF_UCHAR, DBF_SHORT,  DBF_USHORT,
                                  DBF_LONG,   DBF_ULONG, DBF_FLOAT, DBF_DOUBLE, DBF_USHORT};
    if (dbrType < 0 || dbrType > DBR_ENUM)
        return S_db_badDbrtype;
    return dbRtConvertString(plink->value.constantStr, dbfOf[dbrType], MAX_STRING_SIZE, pbuffer);
}

void dbLinkToString(const struct link *plink, char *buf, size_t size)
{
    // With a nonzero size the buffer always holds a terminated string, empty when nothing is
    // printable.
    if (!size)
        return;
    buf[0] = 0;
    switch (plink->type) {
    case CONSTANT:
        if (plink->value.constantStr)
            std::snprintf(buf, size, "%s", plink->value.constantStr);
        return;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK: {
        const struct pv_link *pv = &plink->value.pv_link;
        if (!pv->pvname || !*pv->pvname)
            return;
        short mask = pv->pvlMask;
        bool fwd = false;
        auto *prec = static_cast<dbCommon *>(pv->precord);
        // A link counts as a forward link only when it is the owner's FLNK field, found by
        // comparing addresses.
        if (prec && prec->rdes) {
            // FLNK takes no modifiers but CA.
            fwd = reinterpret_cast<const char *>(plink) == reinterpret_cast<const char *>(&prec->flnk);
        }
        std::string name = pv->pvname;
        // For example, a CP link with MS to "src.VAL" prints "src.VAL CP MS", and a CA forward
        // link prints "rec.PROC CA".
        if (fwd)
            std::snprintf(buf, size, "%s%s", name.c_str(), ppText(mask, true));
        else
            std::snprintf(buf, size, "%s%s%s", name.c_str(), ppText(mask, false), msText(mask));
        return;
    }
    default:
        // Hardware addresses: dbRtFieldString asks the static database for their text.
        break;
    }
}

} // extern "C"

// ----------------------------------------------------------------------------------------
// Run-time changes of link fields

extern "C" long dbPutFieldLinkPvt(dbAddr *paddr, short dbrType, const void *pbuffer,
                                  long nRequest)
{
    dbCommon *prec = paddr->precord;
    dbFldDes *pfld = paddr->pfldDes;
    auto *plink = static_cast<DBLINK *>(paddr->pfield);
    char text[256];
    // A string request is cut at MAX_STRING_SIZE characters. A char array is cut to fit text and
    // terminated, so it can carry names longer than a DBR_STRING.
    if (dbrType == DBR_STRING) {
        std::snprintf(text, sizeof text, "%.*s", MAX_STRING_SIZE, static_cast<const char *>(pbuffer));
    } else if ((dbrType == DBR_CHAR || dbrType == DBR_UCHAR) && nRequest > 0) {
        long n = std::min<long>(nRequest, sizeof text - 1);
        std::memcpy(text, pbuffer, n);
        text[n] = 0;
    } else {
        return S_db_badDbrtype;
    }

    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    // The new text is stored in the static database entry, so the record and field must be found
    // there first.
    long status = dbFindRecord(&entry, prec->name);
    if (status == 0)
        status = dbFindField(&entry, pfld->name);
    if (status) {
        dbFinishEntry(&entry);
        return S_db_notFound;
    }

    // A thread already holding a record lock waits at most one second for the global lock,
    // returning S_db_Blocked instead of possibly waiting forever.
    if (dbLockHeldByThisThread()) {
        // Called from record processing: another link change may be waiting for our lock.
        if (!dbLockSetGblTryLock(1.0)) {
            errlogPrintf("dbPutField: %s.%s: link change blocked by another link change\n",
                         prec->name, pfld->name);
            dbFinishEntry(&entry);
            return S_db_Blocked;
        }
    } else {
        dbLockSetGblLock();
    }
    dbScanLock(prec);
    // Puts are refused while the record's DISP field is set.
    if (prec->disp) {
        status = S_db_putDisabled;
        goto unlock;
    }
    {
        // The device support's own link may change only if it can take it.
        DBLINK *pdevLink = dbGetDevLink(&entry);
        bool isDevLink = pdevLink == plink;
        devSup *pdevSup = nullptr;
        if (isDevLink && prec->rdes)
            pdevSup = reinterpret_cast<devSup *>(ellNth(&prec->rdes->devList, prec->dtyp + 1));
        // Device support without the extended table may change its link only if its link type is
        // CONSTANT.
        if (isDevLink && pdevSup && pdevSup->link_type != CONSTANT && !pdevSup->pdsxt) {
            errlogPrintf("dbPutField: %s.%s: device support %s does not allow its link to "
                         "change at run time\n", prec->name, pfld->name, pdevSup->name);
            status = S_db_noSupport;
            goto unlock;
        }
        // An I/O Intr record is removed from its scan list while its device link changes and
        // re-added afterwards, including when del_record fails.
        bool ioIntr = isDevLink && prec->scan == SCAN_IO_EVENT;
        if (ioIntr)
            scanDelete(prec);
        if (isDevLink && pdevSup && pdevSup->pdsxt && pdevSup->pdsxt->del_record) {
            status = pdevSup->pdsxt->del_record(prec);
            if (status) {
                if (ioIntr)
                    scanAdd(prec);
                goto unlock;
            }
        }
        char old[256];
        // The old text is kept so a rejected new name can be written back.
        dbLinkToString(plink, old, sizeof old);
        bool wasDb = plink->type == DB_LINK;
        dbRtRemoveLink(prec, plink);
        // A DB link merged two lock sets; splitting lets the sets be recomputed without this link.
        if (wasDb)
            dbLockSetSplit(prec);
        status = dbPutString(&entry, text);
        // On a bad name the old text is restored but the error status is kept. The link below is
        // then re-resolved from the old text.
        if (status) {
            errlogPrintf("dbPutField: %s.%s: bad link \"%s\"; the link is unchanged\n",
                         prec->name, pfld->name, text);
            (void)dbPutString(&entry, old);
        }
        dbRtInitLink(prec, pfld, plink);
        if (isDevLink && pdevSup && pdevSup->pdsxt && pdevSup->pdsxt->add_record)
            pdevSup->pdsxt->add_record(prec);
        if (ioIntr)
            scanAdd(prec);
    }
    // Monitors see the change only when the new link was accepted.
    if (status == 0)
        db_post_events(prec, plink, DBE_VALUE | DBE_LOG);
// Locks are released in the reverse order of taking them, then the static entry is freed.
unlock:
    dbScanUnlock(prec);
    dbLockSetGblUnlock();
    dbFinishEntry(&entry);
    return status;
}
