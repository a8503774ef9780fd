// The multi-bit binary input record served both as a number (VAL) and as bits B0..BF.
#include <cstdlib>

#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuYesNo.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "mbbiDirectRecord.h"
#undef GEN_SIZE_OFFSET

#include "mbbStates.h"

namespace {

// Number of bit fields. refreshBits walks them as consecutive bytes starting at B0.
constexpr int numBits = 16;

// Device support table cast from DSET. The read_mbbi return codes decide in process whether RVAL
// is converted into VAL.
struct mbbidirectdset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_mbbi;  // 0: RVAL read, convert; 2: VAL read, do not convert
};

using recFn = long (*)(mbbiDirectRecord *);

mbbidirectdset *devOf(mbbiDirectRecord *prec)
{
    return reinterpret_cast<mbbidirectdset *>(prec->dset);
}

// Sets B0..BF from VAL; with a mask, posts the bits that changed.
void refreshBits(mbbiDirectRecord *prec, unsigned short mask)
{
    // Bit i of VAL goes to the i-th bit field: VAL 0x0005 sets B0 and B2 to 1 and the rest to 0.
    // Only fields that differ are written and posted. A zero mask, as at init, updates them
    // silently.
    epicsUInt8 *bit = &prec->b0;
    for (int i = 0; i < numBits; ++i, ++bit) {
        epicsUInt8 now = (prec->val >> i) & 1;
        if (*bit != now) {
            *bit = now;
            if (mask)
                db_post_events(prec, bit, mask);
        }
    }
}

// Pass 1 loads the simulation constants, checks the device table, sets MASK and runs device
// init_record. It then seeds the bits, MLST and ORAW from whatever VAL and RVAL the device left.
long init_record(mbbiDirectRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
    if (prec->siol.type == CONSTANT)
        recGblInitConstantLink(&prec->siol, DBF_ULONG, &prec->sval);

    mbbidirectdset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "mbbiDirect: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->read_mbbi) {
        recGblRecordError(S_dev_missingSup, prec, "mbbiDirect: init_record");
        return S_dev_missingSup;
    }
    // NOBT 8 gives MASK 0xff, 0 or below gives 0, and 32 or more gives all bits. MASK is set
    // before device init_record runs, so the device already sees it.
    prec->mask = mbbStates::maskOf(prec->nobt > 0 ? prec->nobt : 0);
    if (pdset->init_record) {
        long status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        if (status)
            return status;
    }
    refreshBits(prec, 0);
    prec->mlst = prec->val;
    prec->oraw = prec->rval;
    return 0;
}

// Same sequence as the other input records. The simulation path returns 2, so process never
// converts RVAL over the simulated VAL.
long readValue(mbbiDirectRecord *prec)
{
    mbbidirectdset *pdset = devOf(prec);
    if (prec->pact)
        return reinterpret_cast<recFn>(pdset->read_mbbi)(prec);

    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    if (prec->simm == menuYesNoNO)
        return reinterpret_cast<recFn>(pdset->read_mbbi)(prec);
    if (prec->simm != menuYesNoYES) {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    status = dbGetLink(&prec->siol, DBR_ULONG, &prec->sval, nullptr, nullptr);
    if (status == 0) {
        // Only the low 16 bits are kept: SVAL 0x12345 becomes VAL 0x2345.
        prec->val = static_cast<epicsUInt16>(prec->sval);
        prec->udf = 0;
    }
    recGblSetSevr(prec, SIMM_ALARM, prec->sims);
    return 2;
}

// VAL is posted on any change, with no deadband. RVAL is posted when it differs from ORAW. The
// bits are then refreshed with value and log added, so each changed bit is posted.
void monitor(mbbiDirectRecord *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    if (prec->mlst != prec->val) {
        mask |= DBE_VALUE | DBE_LOG;
        prec->mlst = prec->val;
    }
    if (mask)
        db_post_events(prec, &prec->val, mask);
    if (prec->oraw != prec->rval) {
        db_post_events(prec, &prec->rval, mask | DBE_VALUE | DBE_LOG);
        prec->oraw = prec->rval;
    }
    refreshBits(prec, mask | DBE_VALUE | DBE_LOG);
}

long process(mbbiDirectRecord *prec)
{
    mbbidirectdset *pdset = devOf(prec);
    unsigned char pact = prec->pact;
    if (!pdset || !pdset->read_mbbi) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "read_mbbi");
        return S_dev_missingSup;
    }

    long status = readValue(prec);
    if (!pact && prec->pact)
        return 0;  // the device completes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    // Status 0 converts RVAL: it is shifted right by SHFT, then truncated to 16 bits. RVAL 0xAB00
    // with SHFT 8 gives VAL 0xAB, and SHFT 32 or more gives 0.
    if (status == 0) {
        epicsUInt32 raw = prec->rval;
        if (prec->shft > 0)
            raw = prec->shft < 32 ? raw >> prec->shft : 0;
        prec->val = static_cast<epicsUInt16>(raw);
        prec->udf = 0;
    } else if (status == 2) {
        status = 0;
    }
    // UDF is the only alarm this process raises itself.
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);

    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = 0;
    return status;
}

} // namespace

extern "C" {

// Only init_record and process are provided. Every other entry is null.
rset mbbiDirectRSET = {
    RSETNUMBER,
    nullptr,
    nullptr,
    reinterpret_cast<RECSUPFUN>(init_record),
    reinterpret_cast<RECSUPFUN>(process),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
epicsExportAddress(rset, mbbiDirectRSET);

} // extern "C"
