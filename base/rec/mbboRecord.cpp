// The multi-bit binary output record: one of sixteen named states written as its raw value.
#include <cstdlib>
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuIvoa.h"
#include "menuOmsl.h"
#include "outputRec.h"
#include "recGbl.h"
#include "recSup.h"
#include "special.h"

#define GEN_SIZE_OFFSET
#include "mbboRecord.h"
#undef GEN_SIZE_OFFSET

#include "mbbStates.h"

namespace {

// Same entry layout as mbboDirect. init_record requires number to be at least 5 and write_mbbo to
// be set.
struct mbbodset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;  // 0: RVAL holds a read-back to turn into VAL, 2: keep VAL
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_mbbo;
};

using recFn = long (*)(mbboRecord *);

mbbodset *devOf(mbboRecord *prec) { return reinterpret_cast<mbbodset *>(prec->dset); }

// SHFT of 32 or more would be undefined for a 32-bit shift, so both helpers return 0 then. For
// example, shiftUp(3, 2) is 12 and shiftDown(12, 2) is 3.
epicsUInt32 shiftDown(epicsUInt32 raw, unsigned shft) { return shft < 32 ? raw >> shft : 0; }
epicsUInt32 shiftUp(epicsUInt32 raw, unsigned shft) { return shft < 32 ? raw << shft : 0; }

// Pass 0 computes SDEF only. Pass 1 recomputes it, checks device support, and takes VAL from a
// constant DOL and then from the device's read-back when its init_record returns 0.
long init_record(mbboRecord *prec, int pass)
{
    if (pass == 0) {
        prec->sdef = mbbStates::defined(prec);
        return 0;
    }
    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);

    mbbodset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "mbbo: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->write_mbbo) {
        recGblRecordError(S_dev_missingSup, prec, "mbbo: init_record");
        return S_dev_missingSup;
    }
    if (prec->dol.type == CONSTANT && recGblInitConstantLink(&prec->dol, DBF_USHORT, &prec->val))
        prec->udf = 0;
    // MASK is set before the device's init_record runs, so device code sees it.
    prec->mask = mbbStates::maskOf(prec->nobt);
    prec->sdef = mbbStates::defined(prec);
    if (pdset->init_record) {
        long status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        if (status == 0) {
            // The device read the output back: the state it shows is the starting value.
            epicsUInt32 raw = shiftDown(prec->rval, prec->shft);
            // With states defined, mbbStates::stateOf maps the raw value to a state index. Without
            // them, VAL is the shifted raw value cut to 16 bits.
            prec->val = prec->sdef ? mbbStates::stateOf(prec, raw) : static_cast<epicsEnum16>(raw);
            prec->udf = 0;
        } else if (status != 2) {
            return status;
        }
    }
    // LALM seeded with VAL means the first process raises no change-of-state alarm unless VAL
    // moved. MLST, ORAW and ORBV likewise suppress the initial posts.
    prec->mlst = prec->val;
    prec->lalm = prec->val;
    prec->oraw = prec->rval;
    prec->orbv = prec->rbv;
    return 0;
}

// VAL to RVAL; false (and an alarm) when VAL names no state.
bool convert(mbboRecord *prec)
{
    if (prec->sdef) {
        // A VAL past the state table raises SOFT_ALARM at INVALID and leaves RVAL as it was.
        if (prec->val >= mbbStates::count) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            return false;
        }
        // The state's raw value is taken from the table and then shifted. For example, state 2
        // holding 5 with SHFT 3 gives RVAL 40.
        prec->rval = mbbStates::values(prec)[prec->val];
    } else {
        // Without states VAL passes straight through: VAL 7 with SHFT 1 gives RVAL 14.
        prec->rval = prec->val;
    }
    prec->rval = shiftUp(prec->rval, prec->shft);
    return true;
}

// UDF suppresses the state checks. Otherwise STATE_ALARM takes the current state's severity, or
// UNSV when VAL is past the table. Any move away from LALM raises COS_ALARM at COSV.
void checkAlarms(mbboRecord *prec)
{
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        return;
    }
    epicsEnum16 val = prec->val;
    recGblSetSevr(prec, STATE_ALARM,
                  val < mbbStates::count ? mbbStates::severities(prec)[val] : prec->unsv);
    // LALM advances only here, so each change raises COS_ALARM once.
    if (val == prec->lalm)
        return;
    recGblSetSevr(prec, COS_ALARM, prec->cosv);
    prec->lalm = val;
}

long writeValue(mbboRecord *prec)
{
    // In simulation SIOL receives VAL, the state index, not RVAL.
    return writeOrSimulate(prec, devOf(prec)->write_mbbo, DBR_USHORT, &prec->val);
}

// There are no per-bit fields to post, so the mask monitorDiscreteOutput returns is not used.
void monitor(mbboRecord *prec) { monitorDiscreteOutput(prec); }

// Same two-phase flow as mbboDirect, with the state alarms checked between converting and writing.
long process(mbboRecord *prec)
{
    mbbodset *pdset = devOf(prec);
    unsigned char pact = prec->pact;
    long status = 0;
    if (!pdset || !pdset->write_mbbo) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "write_mbbo");
        return S_dev_missingSup;
    }

    if (!prec->pact) {
        bool ok = true;
        if (prec->dol.type != CONSTANT && prec->omsl == menuOmslclosed_loop) {
            epicsUInt16 val;
            if (dbGetLink(&prec->dol, DBR_USHORT, &val, nullptr, nullptr) == 0) {
                prec->val = val;
                prec->udf = 0;
            } else {
                recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
                ok = false;
            }
        }
        // convert's result is not tested here. The SOFT_ALARM it may raise is already in the new
        // severity that writeByIvoa tests.
        if (ok && !prec->udf)
            convert(prec);
    }

    // Alarms are set before writeByIvoa because IVOA acts on NSEV. An invalid state or a failed
    // DOL read can therefore suppress or replace the write.
    checkAlarms(prec);

    status = writeByIvoa(prec, status, "mbbo:process Illegal IVOA field", writeValue,
                         [](mbboRecord *r) {
                             r->val = r->ivov;
                             // convert fails again if IVOV names no state. The write proceeds
                             // anyway with the RVAL left in place.
                             convert(r);
                         });

    // A write that went asynchronous set PACT during this call. Completion arrives as a later call
    // with PACT 1.
    if (!pact && prec->pact)
        return 0;  // the device completes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = 0;
    return status;
}

long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<mbboRecord *>(paddr->precord);
    if (!after)
        return 0;
    // Only SPC_MOD fields are handled; any other special type is reported after the put.
    if (paddr->special != SPC_MOD) {
        recGblDbaddrError(S_db_badChoice, paddr, "mbbo: special");
        return S_db_badChoice;
    }
    // The state strings are properties: the put itself tells every subscriber.
    prec->sdef = mbbStates::defined(prec);
    return 0;
}

// Without states VAL is a plain number: clients see it as one and may write any value.
long cvt_dbaddr(dbAddr *paddr)
{
    auto *prec = reinterpret_cast<mbboRecord *>(paddr->precord);
    // Only VAL is handled; any other field is rejected with S_db_badField.
    if (mbbStates::fieldIndex(paddr) != mbboRecordVAL) {
        recGblDbaddrError(S_db_badField, paddr, "mbbo: cvt_dbaddr");
        return S_db_badField;
    }
    // With states defined, the field type from the record definition stays in place.
    if (!prec->sdef) {
        paddr->field_type = DBF_USHORT;
        paddr->dbr_field_type = DBR_USHORT;
    }
    return 0;
}

// get_enum_str, get_enum_strs and put_enum_str all delegate to mbbStates on the record's state
// strings. get_enum_str is also given VAL's field index.
long get_enum_str(const dbAddr *paddr, char *pstring)
{
    return mbbStates::getEnumStr<mbboRecord>(paddr, pstring, mbboRecordVAL);
}

long get_enum_strs(const dbAddr *paddr, dbr_enumStrs *pes)
{
    return mbbStates::getEnumStrs<mbboRecord>(paddr, pes);
}

long put_enum_str(const dbAddr *paddr, const char *pstring)
{
    return mbbStates::putEnumStr<mbboRecord>(paddr, pstring);
}

} // namespace

extern "C" {

// Exported record support table. Beyond init_record, process and special, it supplies cvt_dbaddr
// and the three enum routines; the rest are null.
rset mbboRSET = {
    RSETNUMBER,
    nullptr,
    nullptr,
    reinterpret_cast<RECSUPFUN>(init_record),
    reinterpret_cast<RECSUPFUN>(process),
    reinterpret_cast<RECSUPFUN>(special),
    nullptr,
    reinterpret_cast<RECSUPFUN>(cvt_dbaddr),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<RECSUPFUN>(get_enum_str),
    reinterpret_cast<RECSUPFUN>(get_enum_strs),
    reinterpret_cast<RECSUPFUN>(put_enum_str),
    nullptr,
    nullptr,
    nullptr,
};
epicsExportAddress(rset, mbboRSET);

} // extern "C"
