// Coupler status device supports: longin, mbbi and stringin records that show the state of a
// coupler and of its Modbus/TCP link, read in the record's own thread with no traffic.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"

#include "longinRecord.h"
#include "mbbiRecord.h"
#include "stringinRecord.h"

#include "Bx9000_MBT_Common.h"

// Lets longin, mbbi and stringin records show a coupler's counters, link state, names, times and
// the terminal type of one slot. Each init hook goes through attachInfo into Bx9000_Info_Req_Init.
// That routine splits the INST_IO text into coupler, slot and function name, matches the name
// against kItems for the record's own type, and leaves a calloc'd Bx9000_INFO_REQ in dpvt. The
// read hooks switch on the stored function id and copy a coupler field, or a value asked of its
// MBT link, straight into VAL or RVAL. Some functions raise READ_ALARM when the coupler is not
// ready.
typedef enum {
    Bx9000Info_LI_COWCNT = 0,
    Bx9000Info_LI_CIWCNT,
    Bx9000Info_LI_DOBCNT,
    Bx9000Info_LI_DIBCNT,
    Bx9000Info_LI_BTTYPE,
    Bx9000Info_LI_NOFCONN,
    Bx9000Info_LI_NOFEXCP,
    Bx9000Info_LI_NOFPKTS,
    Bx9000Info_LI_NOFSIGS,
    Bx9000Info_LI_OPTHRDID,
    Bx9000Info_MBBI_CPLRRDY,
    Bx9000Info_MBBI_LINKSTAT,
    Bx9000Info_SI_CPLRNAME,
    Bx9000Info_SI_CPLRIP,
    Bx9000Info_SI_TLSTCONN,
    Bx9000Info_SI_TSETCONN,
    Bx9000Info_SI_TLASTTRY,
    Bx9000Info_SI_CPLRID,
    Bx9000Info_SI_OPTHRDNM
} E_Bx9000Info_FUNC;

// Per-record request kept in dpvt: the coupler found by name, the slot from the address (read only
// by BTTYPE) and the function id that the read hooks switch on.
typedef struct Bx9000_INFO_REQ {
    Bx9000_COUPLER *pcoupler;
    epicsUInt16 slot;
    E_Bx9000Info_FUNC funcid;
} Bx9000_INFO_REQ;

namespace {

// One row of the function table: the name that ends the INP text, the id stored in the request,
// and the one record type on which the name is accepted.
struct Item {
    const char *name;
    E_Bx9000Info_FUNC id;
    E_EPICS_RTYPE rtype;
};

// Names are unique, so the search in Bx9000_Info_Req_Init finds at most one row. A name used on a
// record of another type, e.g. CPLRRDY on a longin, matches no row and is refused.
const Item kItems[] = {
    {"COWCNT", Bx9000Info_LI_COWCNT, EPICS_RTYPE_LI},       {"CIWCNT", Bx9000Info_LI_CIWCNT, EPICS_RTYPE_LI},
    {"DOBCNT", Bx9000Info_LI_DOBCNT, EPICS_RTYPE_LI},       {"DIBCNT", Bx9000Info_LI_DIBCNT, EPICS_RTYPE_LI},
    {"BTTYPE", Bx9000Info_LI_BTTYPE, EPICS_RTYPE_LI},       {"NOFCONN", Bx9000Info_LI_NOFCONN, EPICS_RTYPE_LI},
    {"NOFEXCP", Bx9000Info_LI_NOFEXCP, EPICS_RTYPE_LI},     {"NOFPKTS", Bx9000Info_LI_NOFPKTS, EPICS_RTYPE_LI},
    {"NOFSIGS", Bx9000Info_LI_NOFSIGS, EPICS_RTYPE_LI},     {"OPTHRDID", Bx9000Info_LI_OPTHRDID, EPICS_RTYPE_LI},
    {"CPLRRDY", Bx9000Info_MBBI_CPLRRDY, EPICS_RTYPE_MBBI}, {"LINKSTAT", Bx9000Info_MBBI_LINKSTAT, EPICS_RTYPE_MBBI},
    {"CPLRNAME", Bx9000Info_SI_CPLRNAME, EPICS_RTYPE_SI},   {"CPLRIP", Bx9000Info_SI_CPLRIP, EPICS_RTYPE_SI},
    {"TLSTCONN", Bx9000Info_SI_TLSTCONN, EPICS_RTYPE_SI},   {"TSETCONN", Bx9000Info_SI_TSETCONN, EPICS_RTYPE_SI},
    {"TLASTTRY", Bx9000Info_SI_TLASTTRY, EPICS_RTYPE_SI},   {"CPLRID", Bx9000Info_SI_CPLRID, EPICS_RTYPE_SI},
    {"OPTHRDNM", Bx9000Info_SI_OPTHRDNM, EPICS_RTYPE_SI},
};

// The parentheses keep any function-like macro named recGblSetSevr from expanding, so the function
// itself is called with the record as void *.
void readAlarm(void *prec) { (recGblSetSevr)(prec, READ_ALARM, INVALID_ALARM); }

} // namespace

// Returns 0 with dpvt set, or -1 after printing why; dpvt is left untouched on every failure. The
// checks run in a fixed order: record, text, address format, coupler, slot range, function name
// for this record type.
extern "C" int Bx9000_Info_Req_Init(dbCommon *precord, E_EPICS_RTYPE epics_rtype, char *ioString)
{
    if (!precord) {
        errlogPrintf("No legal record pointer in Bx9000_Info_Req_Init!\n");
        return -1;
    }
    if (!ioString) {
        errlogPrintf("No INP/OUT field for record %s!\n", precord->name);
        return -1;
    }
    char cplrname[BX9000_NAME_LEN] = "", func[BX9000_NAME_LEN] = "";
    int slot = 0;
    // For example, "cplr1:3:BTTYPE" gives coupler cplr1, slot 3 and function BTTYPE. The coupler
    // must already have been declared with Bx9000_Coupler_Add, or the lookup below fails.
    if (Bx9000_Parse_Address(ioString, cplrname, &slot, func) != 0) {
        errlogPrintf("Record %s INP/OUT string %s format is illegal!\n", precord->name, ioString);
        return -1;
    }
    Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name(cplrname);
    if (!c) {
        errlogPrintf("Can't find coupler %s for record %s!\n", cplrname, precord->name);
        return -1;
    }
    // Slot 0 passes this check as well as 1 to BX9000_MAX_SLOTS; slot 0 is where
    // Bx9000_Coupler_Add installs the coupler's own row.
    if (slot < 0 || slot > BX9000_MAX_SLOTS) {
        errlogPrintf("Terminal must be on slot 1~%d for record %s!\n", BX9000_MAX_SLOTS, precord->name);
        return -1;
    }
    const Item *item = nullptr;
    for (const Item &i : kItems)
        if (strcmp(i.name, func) == 0 && i.rtype == epics_rtype)
            item = &i;
    if (!item) {
        errlogPrintf("Unsupported function for Bx9000Info of record %s!\n", precord->name);
        return -1;
    }
    if (epics_rtype != EPICS_RTYPE_LI && epics_rtype != EPICS_RTYPE_MBBI && epics_rtype != EPICS_RTYPE_SI) {
        errlogPrintf("Unsupported record type for Bx9000Info of record %s!\n", precord->name);
        return -1;
    }
    // calloc zeroes the request, and the record keeps it through dpvt from here on.
    Bx9000_INFO_REQ *req = static_cast<Bx9000_INFO_REQ *>(calloc(1, sizeof(Bx9000_INFO_REQ)));
    if (!req) {
        errlogPrintf("Fail to malloc memory for record %s!\n", precord->name);
        return -1;
    }
    req->pcoupler = c;
    req->slot = static_cast<epicsUInt16>(slot);
    req->funcid = item->id;
    precord->dpvt = req;
    return 0;
}

namespace {

// Shared init_record body; only an INST_IO link carries the address text. On either failure it
// reports through recGblRecordError, sets PACT so that the record is never processed, and returns
// S_db_badField.
long attachInfo(dbCommon *prec, DBLINK *inp, E_EPICS_RTYPE rtype, const char *support)
{
    if (inp->type != INST_IO) {
        char text[80];
        snprintf(text, sizeof text, "%s Init_record, Illegal INP", support);
        recGblRecordError(S_db_badField, prec, text);
        prec->pact = 1;
        return S_db_badField;
    }
    if (Bx9000_Info_Req_Init(prec, rtype, inp->value.instio.string) != 0) {
        if (Bx9000_DEV_DEBUG)
            errlogPrintf("Fail to init info_req for record %s!!", prec->name);
        recGblRecordError(S_db_badField, prec, "Init info_req Error");
        prec->pact = 1;
        return S_db_badField;
    }
    return 0;
}

// Valid only once init has succeeded; dpvt then holds the request built in Bx9000_Info_Req_Init.
const Bx9000_INFO_REQ *reqOf(void *prec) { return static_cast<Bx9000_INFO_REQ *>(static_cast<dbCommon *>(prec)->dpvt); }

long init_li_Bx9000Info(longinRecord *prec)
{
    return attachInfo(reinterpret_cast<dbCommon *>(prec), &prec->inp, EPICS_RTYPE_LI, "devLiBx9000Info");
}

// SHFT 0 leaves RVAL unshifted before the state lookup, so couplerReady or the link state is
// matched exactly as read.
long init_mbbi_Bx9000Info(mbbiRecord *prec)
{
    const long status = attachInfo(reinterpret_cast<dbCommon *>(prec), &prec->inp, EPICS_RTYPE_MBBI,
                                   "devMbbiBx9000Info");
    if (status == 0)
        prec->shft = 0;
    return status;
}

long init_si_Bx9000Info(stringinRecord *prec)
{
    return attachInfo(reinterpret_cast<dbCommon *>(prec), &prec->inp, EPICS_RTYPE_SI, "devSiBx9000Info");
}

// Starts in alarm whenever the coupler is not ready. NOFSIGS and OPTHRDID clear that, because they
// need no link. Returns 0 in every case.
long read_li_Bx9000Info(longinRecord *prec)
{
    const Bx9000_INFO_REQ *req = reqOf(prec);
    const Bx9000_COUPLER *c = req->pcoupler;
    bool alarm = !c->couplerReady;
    unsigned u = 0;
    switch (req->funcid) {
    case Bx9000Info_LI_COWCNT:
        // Complex sizes are kept in bits, and dividing by 16 gives words: e.g. 96 bits reads as 6.
        prec->val = c->complex_out_bits / 16;
        break;
    case Bx9000Info_LI_CIWCNT:
        prec->val = c->complex_in_bits / 16;
        break;
    case Bx9000Info_LI_DOBCNT:
        prec->val = c->digital_out_bits;
        break;
    case Bx9000Info_LI_DIBCNT:
        prec->val = c->digital_in_bits;
        break;
    case Bx9000Info_LI_BTTYPE:
        // A slot with no terminal declared has no row. VAL then keeps its previous value and the
        // record alarms.
        if (const BUSTERM_IMG_DEF *row = c->installedBusTerm[req->slot].pbusterm_img_def)
            prec->val = row->busterm_type;
        else
            alarm = true;
        break;
    case Bx9000Info_LI_NOFCONN:
        // u was zeroed above, so VAL shows 0 if the call leaves it untouched.
        MBT_GetNthOfConn(c->mbt_link, &u);
        prec->val = static_cast<epicsInt32>(u);
        break;
    case Bx9000Info_LI_NOFEXCP:
        MBT_GetRemoteErrCnt(c->mbt_link, &u);
        prec->val = static_cast<epicsInt32>(u);
        break;
    case Bx9000Info_LI_NOFPKTS:
        MBT_GetNofPackets(c->mbt_link, &u);
        prec->val = static_cast<epicsInt32>(u);
        break;
    case Bx9000Info_LI_NOFSIGS:
        // The node count of the coupler's own sigptr_list needs no link, so it never alarms.
        alarm = false;
        prec->val = ellCount(&c->sigptr_list);
        break;
    case Bx9000Info_LI_OPTHRDID:
        alarm = false;
        // The thread handle goes through long and is then cut to 32 bits, so on a 64-bit host only
        // its low half shows.
        prec->val = static_cast<epicsInt32>(reinterpret_cast<long>(c->opthread_id));
        break;
    default:
        break;
    }
    if (alarm)
        readAlarm(prec);
    // UDF is cleared even when VAL was not updated, which leaves READ_ALARM as the only alarm
    // raised here.
    prec->udf = 0;
    return 0;
}

// CPLRRDY puts couplerReady into RVAL. Any other id, which init only lets be LINKSTAT, asks the
// MBT link for its state. The state itself is the reading, so no alarm is raised.
long read_mbbi_Bx9000Info(mbbiRecord *prec)
{
    const Bx9000_INFO_REQ *req = reqOf(prec);
    int stat = 0;
    if (req->funcid == Bx9000Info_MBBI_CPLRRDY) {
        prec->rval = req->pcoupler->couplerReady;
    } else {
        MBT_GetLinkStat(req->pcoupler->mbt_link, &stat);
        prec->rval = static_cast<epicsUInt32>(stat);
    }
    prec->udf = 0;
    return 0;
}

// Writes at most 40 bytes, the size of a stringin VAL. In epicsTimeToStrftime, %06f prints six
// digits of fractional seconds.
void formatTime(char *out, const epicsTimeStamp &ts)
{
    epicsTimeToStrftime(out, 40, "%Y/%m/%d %H:%M:%S.%06f", &ts);
}

// Each case writes at most 40 bytes into VAL, so longer text is cut. Only CPLRID alarms, when the
// coupler is not ready, and it still shows the last stored text, which starts as Unknown.
long read_si_Bx9000Info(stringinRecord *prec)
{
    const Bx9000_INFO_REQ *req = reqOf(prec);
    const Bx9000_COUPLER *c = req->pcoupler;
    char *val = prec->val;
    switch (req->funcid) {
    case Bx9000Info_SI_CPLRNAME:
        snprintf(val, 40, "%s", MBT_GetName(c->mbt_link));
        break;
    case Bx9000Info_SI_CPLRIP: {
        sockaddr_in a{};
        MBT_GetAddr(c->mbt_link, &a);
        // s_addr is in network order, so its bytes in memory are the dotted parts in reading
        // order: b[0] is the first part.
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&a.sin_addr.s_addr);
        snprintf(val, 40, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        break;
    }
    case Bx9000Info_SI_TLSTCONN:
        formatTime(val, c->time_lost_conn);
        break;
    case Bx9000Info_SI_TSETCONN:
        formatTime(val, c->time_set_conn);
        break;
    case Bx9000Info_SI_TLASTTRY:
        formatTime(val, c->time_last_try);
        break;
    case Bx9000Info_SI_CPLRID:
        snprintf(val, 40, "%s", c->couplerID);
        if (!c->couplerReady)
            readAlarm(prec);
        break;
    case Bx9000Info_SI_OPTHRDNM:
        snprintf(val, 40, "%s", c->opthread_name);
        break;
    default:
        break;
    }
    prec->udf = 0;
    return 0;
}

// Layout of a six-entry device support table in the order record support reads it: the count, then
// report, init, init_record, get_ioint_info, read and the linear-conversion entry.
struct dset6 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read, special_linconv;
};

} // namespace

// Only init_record and read are filled in. With no get_ioint_info, these records update only when
// they are scanned or processed.
static dset6 devLiBx9000Info = {6, nullptr, nullptr, (DEVSUPFUN)init_li_Bx9000Info, nullptr,
                                (DEVSUPFUN)read_li_Bx9000Info, nullptr};
static dset6 devMbbiBx9000Info = {6, nullptr, nullptr, (DEVSUPFUN)init_mbbi_Bx9000Info, nullptr,
                                  (DEVSUPFUN)read_mbbi_Bx9000Info, nullptr};
static dset6 devSiBx9000Info = {6, nullptr, nullptr, (DEVSUPFUN)init_si_Bx9000Info, nullptr,
                                (DEVSUPFUN)read_si_Bx9000Info, nullptr};
// Exporting the tables lets the database definition name these supports by their variable names.
epicsExportAddress(dset, devLiBx9000Info);
epicsExportAddress(dset, devMbbiBx9000Info);
epicsExportAddress(dset, devSiBx9000Info);
