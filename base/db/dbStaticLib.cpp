/* The static database: definitions, records, fields and links in memory. */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbStaticLib.h"
#include "dbStaticPvt.h"
#include "dbAccessDefs.h"
#include "dbDefs.h"
#include "devSup.h"
#include "drvSup.h"
#include "recSup.h"
#include "special.h"
#include "guigroup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "errSymTbl.h"
#include "iocsh.h"
#include "registryCommon.h"
#include "registryDeviceSupport.h"
#include "registryDriverSupport.h"

extern "C" {

// The database that the shell commands and dbl work on. Registration hands its address to iocsh,
// so later assignments are seen there. dbFreeBase sets it back to null when it frees that same
// base, so it does not keep pointing at freed memory.
DBBASE *pdbbase = nullptr;
// Exported integer flags. epicsExportAddress publishes their addresses under these names so they
// can be registered and set by name.
int dbRecordsOnceOnly = 0;
int dbBptNotMonotonic = 0;
epicsExportAddress(int, dbRecordsOnceOnly);
epicsExportAddress(int, dbBptNotMonotonic);

// Name/code pairs for the field types, listed in code order. putInteger, putReal and dbDumpField
// index this table directly with a field's field_type, so entry i must hold the type whose value
// is i. Keep that order when adding a type.
const mapdbfType pamapdbfType[DBF_NTYPES] = {
    {"DBF_STRING", DBF_STRING},   {"DBF_CHAR", DBF_CHAR},       {"DBF_UCHAR", DBF_UCHAR},
    {"DBF_SHORT", DBF_SHORT},     {"DBF_USHORT", DBF_USHORT},   {"DBF_LONG", DBF_LONG},
    {"DBF_ULONG", DBF_ULONG},     {"DBF_FLOAT", DBF_FLOAT},     {"DBF_DOUBLE", DBF_DOUBLE},
    {"DBF_ENUM", DBF_ENUM},       {"DBF_MENU", DBF_MENU},       {"DBF_DEVICE", DBF_DEVICE},
    {"DBF_INLINK", DBF_INLINK},   {"DBF_OUTLINK", DBF_OUTLINK}, {"DBF_FWDLINK", DBF_FWDLINK},
    {"DBF_NOACCESS", DBF_NOACCESS}};

// Link type names. linkTypeName searches this table by value, so the lookup does not depend on the
// order of the entries. A value missing from the table prints as "?".
const maplinkType pamaplinkType[LINK_NTYPES] = {
    {"CONSTANT", CONSTANT},   {"PV_LINK", PV_LINK},     {"VME_IO", VME_IO},
    {"CAMAC_IO", CAMAC_IO},   {"AB_IO", AB_IO},         {"GPIB_IO", GPIB_IO},
    {"BITBUS_IO", BITBUS_IO}, {"MACRO_LINK", MACRO_LINK}, {"DB_LINK", DB_LINK},
    {"CA_LINK", CA_LINK},     {"INST_IO", INST_IO},     {"BBGPIB_IO", BBGPIB_IO},
    {"RF_IO", RF_IO},         {"VXI_IO", VXI_IO}};

const mapspcType pamapspcType[SPC_NTYPES] = {
    {"SPC_NOMOD", SPC_NOMOD},     {"SPC_DBADDR", SPC_DBADDR}, {"SPC_SCAN", SPC_SCAN},
    {"SPC_ATTRIBUTE", SPC_ATTRIBUTE}, {"SPC_ALARMACK", SPC_ALARMACK}, {"SPC_AS", SPC_AS},
    {"SPC_MOD", SPC_MOD},         {"SPC_RESET", SPC_RESET},   {"SPC_LINCONV", SPC_LINCONV},
    {"SPC_CALC", SPC_CALC}};

const mapguiGroup pamapguiGroup[GUI_NTYPES] = {
    {"GUI_COMMON", GUI_COMMON},   {"GUI_ALARMS", GUI_ALARMS}, {"GUI_BITS1", GUI_BITS1},
    {"GUI_BITS2", GUI_BITS2},     {"GUI_CALC", GUI_CALC},     {"GUI_CLOCK", GUI_CLOCK},
    {"GUI_COMPRESS", GUI_COMPRESS}, {"GUI_CONVERT", GUI_CONVERT}, {"GUI_DISPLAY", GUI_DISPLAY},
    {"GUI_HIST", GUI_HIST},       {"GUI_INPUTS", GUI_INPUTS}, {"GUI_LINKS", GUI_LINKS},
    {"GUI_MBB", GUI_MBB},         {"GUI_MOTOR", GUI_MOTOR},   {"GUI_OUTPUT", GUI_OUTPUT},
    {"GUI_PID", GUI_PID},         {"GUI_PULSE", GUI_PULSE},   {"GUI_SELECT", GUI_SELECT},
    {"GUI_SEQ1", GUI_SEQ1},       {"GUI_SEQ2", GUI_SEQ2},     {"GUI_SEQ3", GUI_SEQ3},
    {"GUI_SUB", GUI_SUB},         {"GUI_TIMER", GUI_TIMER},   {"GUI_WAVE", GUI_WAVE},
    {"GUI_SCAN", GUI_SCAN}};

// Declared here so that the Registration object can pass it to iocshRegisterCommonHook.
void dbStaticIocRegister(void);

} // extern "C"

namespace {

// One status code and its text, as errSymbolAdd takes them.
struct StatusText {
    long status;
    const char *text;
};

// Texts for the database, device, driver and record status codes. They are added to the error
// symbol table once at start-up, so these codes print as words rather than bare numbers.
const StatusText statusTexts[] = {
    {S_db_notFound, "Process Variable Not Found"},
    {S_db_badDbrtype, "Illegal Database Request Type"},
    {S_db_noMod, "Attempt to modify noMod field"},
    {S_db_badLset, "Illegal Lock Set"},
    {S_db_precision, "get precision failed"},
    {S_db_onlyOne, "Only one element allowed"},
    {S_db_badChoice, "Illegal choice"},
    {S_db_badField, "Illegal field value"},
    {S_db_lsetLogic, "Logic error generating lock sets"},
    {S_db_noRSET, "missing record support entry table"},
    {S_db_noSupport, "RSET or DSXT routine not defined"},
    {S_db_BadSub, "Subroutine not found"},
    {S_db_Pending, "Request is pending"},
    {S_db_Blocked, "Request is Blocked"},
    {S_db_putDisabled, "putFields are disabled"},
    {S_db_badHWaddr, "Hardware link type not on INP/OUT"},
    {S_db_bkptSet, "Breakpoint already set"},
    {S_db_bkptNotSet, "No breakpoint set in record"},
    {S_db_notStopped, "Record not stopped"},
    {S_db_errArg, "Error in argument"},
    {S_db_bkptLogic, "Logic error in breakpoint routine"},
    {S_db_cntSpwn, "Cannot spawn dbContTask"},
    {S_db_cntCont, "Cannot resume dbContTask"},
    {S_db_noMemory, "unable to allocate data structure from pool"},
    {S_db_notInit, "Not initialized"},
    {S_dbLib_recordTypeNotFound, "Record Type does not exist"},
    {S_dbLib_recExists, "Record Already exists"},
    {S_dbLib_recNotFound, "Record Not Found"},
    {S_dbLib_flddesNotFound, "Field Description Not Found"},
    {S_dbLib_fieldNotFound, "Field Not Found"},
    {S_dbLib_badField, "Bad Field value"},
    {S_dbLib_menuNotFound, "Menu not found"},
    {S_dbLib_badLink, "Bad Link Field"},
    {S_dbLib_nameLength, "Record Name is too long"},
    {S_dbLib_noRecSup, "Record support not found"},
    {S_dbLib_strLen, "String is too long"},
    {S_dbLib_noSizeOffset, "Missing SizeOffset Routine - No record support?"},
    {S_dbLib_noForm, "dbAllocForm was not called"},
    {S_dbLib_outMem, "Out of memory"},
    {S_dbLib_infoNotFound, "Info item Not Found"},
    {S_dev_noDevSup, "SDR_DEVSUP: Device support missing"},
    {S_dev_noDSET, "Missing device support entry table"},
    {S_dev_missingSup, "Missing device support routine"},
    {S_dev_badInpType, "Bad INP link type"},
    {S_dev_badOutType, "Bad OUT link type"},
    {S_dev_badInitRet, "Bad init_rec return value"},
    {S_dev_badFunction, "Illegal bus type"},
    {S_dev_badCard, "Illegal or nonexistant module"},
    {S_dev_badSignal, "Illegal signal"},
    {S_dev_NoInit, "No init"},
    {S_dev_Conflict, "Multiple records accessing same signal"},
    {S_dev_noDeviceFound, "No device found at specified address"},
    {S_drv_noDrvSup, "SDR_DRVSUP: Driver support missing"},
    {S_drv_noDrvet, "Missing driver support entry table"},
    {S_rec_noRSET, "Missing record support entry table"},
    {S_rec_noSizeOffset, "Missing SizeOffset Routine"},
    {S_rec_outMem, "Out of Memory"},
};

// A single static instance whose constructor runs when this library's static objects are
// initialized. It registers the status texts and gives iocsh the address of pdbbase, so whatever
// base is current later is reached through it. It also registers the shell command hook.
struct Registration {
    Registration()
    {
        for (const auto &s : statusTexts)
            errSymbolAdd(s.status, s.text);
        iocshPpdbbase = &pdbbase;
        iocshRegisterCommonHook(dbStaticIocRegister);
    }
} registration;

// Detail text for the last failed call on this thread. dbPutString, dbCreateRecord and
// dbCreateAlias clear it on entry; parsers and checks fill it; dbVerify copies it into the entry's
// message. Because it is thread_local, calls on different threads do not overwrite each other's
// text.
thread_local std::string lastErrorText;

} // namespace

namespace dbStatic {

// Returns a reference, so callers can clear or read the text in place.
std::string &lastError() { return lastErrorText; }
void setError(std::string text) { lastErrorText = std::move(text); }

// Copies s, including its terminating null, into malloc memory. The caller owns the copy and
// releases it with free(), which is how every string in these structures is released.
char *dupString(const std::string &s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Accessors for the private parts of a DBBASE that dbAllocBase creates. journal() is null unless a
// load begun with beginLoad is still open, so callers test it to decide whether to record undo
// information.
gphPvt &gph(DBBASE *pdbbase) { return *pdbbase->pgpHash; }
dbPvd &pvd(DBBASE *pdbbase) { return *pdbbase->ppvd; }
dbJournal *journal(DBBASE *pdbbase) { return pdbbase->pgpHash->journal.get(); }

// Levenshtein distance that ignores case, keeping only one row of the table in memory. Examples:
// "scan" against "SCAN" gives 0, "SCAM" against "SCAN" gives 1, and "DESC" against "DES" gives 1
// (one deletion).
static size_t editDistance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        // diag keeps the previous row's value at column j-1, which the in-place update below would
        // otherwise overwrite before it is needed.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            size_t cost = toupper((unsigned char)a[i - 1]) == toupper((unsigned char)b[j - 1]) ? 0 : 1;
            // The three choices are a deletion from a, an insertion into a, and a substitution,
            // which costs nothing when the letters match case-insensitively.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
            diag = up;
        }
    }
    return row[b.size()];
}

// Finds the candidate closest to name. On a tie the earlier candidate is kept, because only a
// strictly smaller distance replaces best. An empty candidate list, or a best match beyond the
// limit, gives an empty string, meaning no suggestion.
std::string suggest(const std::string &name, const std::vector<std::string> &candidates)
{
    std::string best;
    size_t bestDist = SIZE_MAX;
    for (const auto &c : candidates) {
        size_t d = editDistance(name, c);
        if (d < bestDist) {
            bestDist = d;
            best = c;
        }
    }
    // Short names allow fewer edits, so unrelated short words are not proposed. "HOPR2" against
    // "HOPR" is 1 edit, within the limit of 2, and is suggested. "AB" against "XY" is 2 edits,
    // over the limit of 1, and gives nothing.
    size_t limit = name.size() <= 3 ? 1 : 2;
    return bestDist <= limit ? best : std::string();
}

} // namespace dbStatic

using namespace dbStatic;

/* ------------------------------------------------------------------------------------------ */
/* Helpers */

namespace {

// Alias nodes point at the record they name. Code that touches record memory, info items or
// device-link text goes through this function, so an alias acts on the real record. Null stays
// null.
dbRecordNode *realNode(dbRecordNode *precnode)
{
    return (precnode && precnode->aliasedRecnode) ? precnode->aliasedRecnode : precnode;
}

// The extra per-node data is created only on demand. With create false, a node that never needed
// it yields null, so callers test the result before reading it.
dbRecordNodePvt *nodePvt(dbRecordNode *precnode, bool create)
{
    if (!precnode->pvt && create)
        precnode->pvt = new dbRecordNodePvt;
    return static_cast<dbRecordNodePvt *>(precnode->pvt);
}

// Frees the one malloc'd string owned by the union member that the link type selects, then zeroes
// the union and marks the link CONSTANT. Afterwards the link owns nothing, so a second call frees
// only a null pointer. RF_IO links carry no string and are only zeroed.
void freeLinkContents(DBLINK *plink)
{
    char **pstr = nullptr;
    switch (plink->type) {
    case CONSTANT: pstr = &plink->value.constantStr; break;
    case MACRO_LINK: pstr = &plink->value.macro_link.macroStr; break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK: pstr = &plink->value.pv_link.pvname; break;
    case VME_IO: pstr = &plink->value.vmeio.parm; break;
    case CAMAC_IO: pstr = &plink->value.camacio.parm; break;
    case AB_IO: pstr = &plink->value.abio.parm; break;
    case GPIB_IO: pstr = &plink->value.gpibio.parm; break;
    case BITBUS_IO: pstr = &plink->value.bitbusio.parm; break;
    case INST_IO: pstr = &plink->value.instio.string; break;
    case BBGPIB_IO: pstr = &plink->value.bbgpibio.parm; break;
    case VXI_IO: pstr = &plink->value.vxiio.parm; break;
    default: break;
    }
    if (pstr) {
        free(*pstr);
        *pstr = nullptr;
    }
    memset(&plink->value, 0, sizeof(plink->value));
    plink->type = CONSTANT;
}

/* A copy owning its own strings. */
void copyLink(const DBLINK *from, DBLINK *to)
{
    *to = *from;
    // Null strings stay null. Any other string is replaced by a fresh copy, so from and to can
    // later be freed independently.
    auto dup = [](char *&p) {
        if (p)
            p = dupString(p);
    };
    switch (to->type) {
    case CONSTANT: dup(to->value.constantStr); break;
    case MACRO_LINK: dup(to->value.macro_link.macroStr); break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK: dup(to->value.pv_link.pvname); break;
    case VME_IO: dup(to->value.vmeio.parm); break;
    case CAMAC_IO: dup(to->value.camacio.parm); break;
    case AB_IO: dup(to->value.abio.parm); break;
    case GPIB_IO: dup(to->value.gpibio.parm); break;
    case BITBUS_IO: dup(to->value.bitbusio.parm); break;
    case INST_IO: dup(to->value.instio.string); break;
    case BBGPIB_IO: dup(to->value.bbgpibio.parm); break;
    case VXI_IO: dup(to->value.vxiio.parm); break;
    default: break;
    }
}

bool isLinkField(const dbFldDes *pfld)
{
    return pfld->field_type == DBF_INLINK || pfld->field_type == DBF_OUTLINK ||
           pfld->field_type == DBF_FWDLINK;
}

// Forgets the entry's position but keeps pdbbase and message. The message buffer belongs to the
// entry until dbFinishEntry frees it.
void zeroEntry(DBENTRY *pdbentry)
{
    pdbentry->precordType = nullptr;
    pdbentry->pflddes = nullptr;
    pdbentry->precnode = nullptr;
    pdbentry->pinfonode = nullptr;
    pdbentry->pfield = nullptr;
    pdbentry->indfield = 0;
}

// The returned text is owned by the entry and is overwritten by the next call on the same entry. A
// caller that needs two results at once must copy the first.
char *entryMessage(DBENTRY *pdbentry, const std::string &text)
{
    free(pdbentry->message);
    pdbentry->message = dupString(text);
    return pdbentry->message;
}

// Returns null in three cases: the entry has no record (type-level walks), the record has no
// memory, or the field is DBF_NOACCESS with size 0. Otherwise the field lies at its byte offset
// inside the record's memory.
void *fieldAddress(dbRecordNode *precnode, const dbFldDes *pfld)
{
    if (!precnode || !precnode->precord || (pfld->field_type == DBF_NOACCESS && pfld->size == 0))
        return nullptr;
    return static_cast<char *>(precnode->precord) + pfld->offset;
}

// Binary search over the type's field names, which are kept in strcmp order. sortFldInd maps the
// sorted position back to the field's index in papFldDes. Matching is case-sensitive. -1 means the
// name was not found or there is no sorted table yet.
int fieldIndexByName(const dbRecordType *prt, const char *name)
{
    if (!prt->papsortFldName)
        return -1;
    int lo = 0, hi = prt->no_fields - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(name, prt->papsortFldName[mid]);
        if (c == 0)
            return prt->sortFldInd[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// The device link is INP when the type has one, otherwise OUT, and only if that field really is a
// link. A type with both uses INP. Returns -1 when neither qualifies.
int devLinkIndex(const dbRecordType *prt)
{
    int ind = fieldIndexByName(prt, "INP");
    if (ind < 0)
        ind = fieldIndexByName(prt, "OUT");
    if (ind >= 0 && !isLinkField(prt->papFldDes[ind]))
        ind = -1;
    return ind;
}

// The first DBF_DEVICE field, which is where a DTYP value is stored. Null for types without one.
const dbFldDes *deviceField(const dbRecordType *prt)
{
    for (int i = 0; i < prt->no_fields; i++)
        if (prt->papFldDes[i]->field_type == DBF_DEVICE)
            return prt->papFldDes[i];
    return nullptr;
}

/* The device support DTYP selects in this record, NULL when the type has none. */
devSup *currentDevice(dbRecordType *prt, dbRecordNode *precnode)
{
    // The DTYP value is read straight from record memory. It counts from 0 while ellNth counts
    // from 1, so value 0 selects the first devSup in devList. This is the same order
    // rebuildDeviceMenu uses for the choices.
    const dbFldDes *pdtyp = deviceField(prt);
    if (!pdtyp || !precnode->precord || ellCount(&prt->devList) == 0)
        return nullptr;
    epicsEnum16 ind = *reinterpret_cast<epicsEnum16 *>(static_cast<char *>(precnode->precord) +
                                                      pdtyp->offset);
    return reinterpret_cast<devSup *>(ellNth(&prt->devList, ind + 1));
}

// Strips spaces, tabs, CR and LF from both ends; null gives "". Example: "  5 \n" becomes "5", and
// "   " becomes "".
std::string trim(const char *s)
{
    std::string t(s ? s : "");
    size_t b = t.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = t.find_last_not_of(" \t\r\n");
    return t.substr(b, e - b + 1);
}

// The name of a link type, for messages and reports. A value missing from the table gives "?".
const char *linkTypeName(int type)
{
    for (const auto &m : pamaplinkType)
        if (m.value == type)
            return m.strvalue;
    return "?";
}

/* ---- link text parsing ---- */

/* Reads "<letter><number>" items after '#' and an optional "@parm". */
class HwScanner {
public:
    // Holds a reference to s, so the string must outlive the scanner. pos_ only moves forward.
    explicit HwScanner(const std::string &s) : s_(s) {}

    // Consumes a '#' after optional blanks. Nothing is consumed when the '#' is missing.
    bool hash()
    {
        skip();
        if (pos_ < s_.size() && s_[pos_] == '#') {
            pos_++;
            return true;
        }
        return false;
    }
    // Reads a letter followed by a number, with blanks allowed between them. The letter is given
    // in upper case but matched in either case. strtol with base 0 reads "0x10" as 16 and "010" as
    // 8. Example: for "#C1 S2 @x", number('C') gives 1 and number('S') gives 2. On failure pos_
    // may already be past the letter, so callers give up on the whole text.
    bool number(char letter, long &value)
    {
        skip();
        if (pos_ >= s_.size() || toupper((unsigned char)s_[pos_]) != letter)
            return false;
        pos_++;
        skip();
        const char *start = s_.c_str() + pos_;
        char *end;
        errno = 0;
        value = strtol(start, &end, 0);
        if (end == start || errno)
            return false;
        pos_ += end - start;
        return true;
    }
    // Looks at the next non-blank character without consuming it. Used for items that may be left
    // out.
    bool peek(char letter)
    {
        skip();
        return pos_ < s_.size() && toupper((unsigned char)s_[pos_]) == letter;
    }
    /* "@parm" or nothing; false if something else is left. */
    bool parm(std::string &out)
    {
        // Everything after '@' is kept verbatim, including inner and trailing blanks, and the
        // scanner is not advanced, so this must be the last call. Example: "#C1 S2 @ a b" gives "
        // a b". An empty rest also succeeds, with an empty parm.
        skip();
        if (pos_ >= s_.size()) {
            out.clear();
            return true;
        }
        if (s_[pos_] != '@')
            return false;
        out = s_.substr(pos_ + 1);
        return true;
    }

private:
    // Only spaces and tabs count as blanks here.
    void skip()
    {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t'))
            pos_++;
    }
    const std::string &s_;
    size_t pos_ = 0;
};

// The address form of each hardware link type. parseLink puts it after "expected" in its error
// message.
const char *hwForm(int type)
{
    switch (type) {
    case VME_IO: return "#C<card> S<signal> @<parm>";
    case CAMAC_IO: return "#B<branch> C<crate> N<station> A<subaddress> F<function> @<parm>";
    case RF_IO: return "#R<cryo> M<micro> D<dataset> E<element>";
    case AB_IO: return "#L<link> A<adapter> C<card> S<signal> @<parm>";
    case GPIB_IO: return "#L<link> A<address> @<parm>";
    case BITBUS_IO: return "#L<link> N<node> P<port> S<signal> @<parm>";
    case INST_IO: return "@<parm>";
    case BBGPIB_IO: return "#L<link> B<bitbus address> G<gpib address> @<parm>";
    case VXI_IO: return "#V<frame> C<slot> S<signal> @<parm> or #V<la> S<signal> @<parm>";
    default: return "";
    }
}

// Fills out with a hardware link of the given type, read from its address text. Returns false when
// the text does not match the form. Strings are allocated only on the success paths, so a false
// result leaves nothing to free. The numbers are narrowed to the widths of the union members.
bool parseHardware(int type, const std::string &text, DBLINK &out)
{
    memset(&out, 0, sizeof(out));
    out.type = (short)type;
    // Empty text is accepted for any type. The numbers stay 0, and the types that carry a parm get
    // an empty one.
    if (text.empty()) {
        /* A device support chosen without an address yet: a zero address. */
        switch (type) {
        case VME_IO: out.value.vmeio.parm = dupString(""); break;
        case CAMAC_IO: out.value.camacio.parm = dupString(""); break;
        case AB_IO: out.value.abio.parm = dupString(""); break;
        case GPIB_IO: out.value.gpibio.parm = dupString(""); break;
        case BITBUS_IO: out.value.bitbusio.parm = dupString(""); break;
        case INST_IO: out.value.instio.string = dupString(""); break;
        case BBGPIB_IO: out.value.bbgpibio.parm = dupString(""); break;
        case VXI_IO: out.value.vxiio.parm = dupString(""); break;
        default: break;
        }
        return true;
    }
    HwScanner sc(text);
    std::string parm;
    // Items that may be left out keep these zeros. Example: CAMAC "#B0 C1 N2 @p" gives a=0, f=0
    // and parm "p".
    long a = 0, b = 0, c = 0, d = 0, e = 0;
    switch (type) {
    case INST_IO:
        // The text must start with '@' itself, with no blanks before it. The rest becomes the
        // instio string.
        if (!sc.parm(parm) || text[0] != '@')
            return false;
        out.value.instio.string = dupString(parm);
        return true;
    case VME_IO:
        if (!(sc.hash() && sc.number('C', a) && sc.number('S', b) && sc.parm(parm)))
            return false;
        out.value.vmeio.card = (short)a;
        out.value.vmeio.signal = (short)b;
        out.value.vmeio.parm = dupString(parm);
        return true;
    case CAMAC_IO:
        if (!(sc.hash() && sc.number('B', a) && sc.number('C', b) && sc.number('N', c)))
            return false;
        if (sc.peek('A') && !sc.number('A', d))
            return false;
        if (sc.peek('F') && !sc.number('F', e))
            return false;
        if (!sc.parm(parm))
            return false;
        out.value.camacio.b = (short)a;
        out.value.camacio.c = (short)b;
        out.value.camacio.n = (short)c;
        out.value.camacio.a = (short)d;
        out.value.camacio.f = (short)e;
        out.value.camacio.parm = dupString(parm);
        return true;
    // RF_IO takes no parm, so a trailing "@..." makes the text invalid.
    case RF_IO:
        if (!(sc.hash() && sc.number('R', a) && sc.number('M', b) && sc.number('D', c) &&
              sc.number('E', d) && sc.parm(parm) && parm.empty()))
            return false;
        out.value.rfio.cryo = (short)a;
        out.value.rfio.micro = (short)b;
        out.value.rfio.dataset = (short)c;
        out.value.rfio.element = (short)d;
        return true;
    case AB_IO: {
        long f = 0;
        if (!(sc.hash() && sc.number('L', a) && sc.number('A', b) && sc.number('C', c) &&
              sc.number('S', d)))
            return false;
        // The F item is optional and becomes plcflag. linkToString writes it back only when it is
        // nonzero.
        if (sc.peek('F') && !sc.number('F', f))
            return false;
        if (!sc.parm(parm))
            return false;
        out.value.abio.link = (short)a;
        out.value.abio.adapter = (short)b;
        out.value.abio.card = (short)c;
        out.value.abio.signal = (short)d;
        out.value.abio.plcflag = (short)f;
        out.value.abio.parm = dupString(parm);
        return true;
    }
    case GPIB_IO:
        if (!(sc.hash() && sc.number('L', a) && sc.number('A', b) && sc.parm(parm)))
            return false;
        out.value.gpibio.link = (short)a;
        out.value.gpibio.addr = (short)b;
        out.value.gpibio.parm = dupString(parm);
        return true;
    case BITBUS_IO:
        if (!(sc.hash() && sc.number('L', a) && sc.number('N', b) && sc.number('P', c) &&
              sc.number('S', d) && sc.parm(parm)))
            return false;
        out.value.bitbusio.link = (unsigned char)a;
        out.value.bitbusio.node = (unsigned char)b;
        out.value.bitbusio.port = (unsigned char)c;
        out.value.bitbusio.signal = (unsigned char)d;
        out.value.bitbusio.parm = dupString(parm);
        return true;
    case BBGPIB_IO:
        if (!(sc.hash() && sc.number('L', a) && sc.number('B', b) && sc.number('G', c) &&
              sc.parm(parm)))
            return false;
        out.value.bbgpibio.link = (unsigned char)a;
        out.value.bbgpibio.bbaddr = (unsigned char)b;
        out.value.bbgpibio.gpibaddr = (unsigned char)c;
        out.value.bbgpibio.parm = dupString(parm);
        return true;
    // VXI has two forms. With a C item after V, it is the dynamic frame/slot address. Otherwise V
    // is the static logical address and S follows directly.
    case VXI_IO:
        if (!(sc.hash() && sc.number('V', a)))
            return false;
        if (sc.peek('C')) {
            if (!(sc.number('C', b) && sc.number('S', c) && sc.parm(parm)))
                return false;
            out.value.vxiio.flag = VXIDYNAMIC;
            out.value.vxiio.frame = (short)a;
            out.value.vxiio.slot = (short)b;
            out.value.vxiio.signal = (short)c;
        } else {
            if (!(sc.number('S', c) && sc.parm(parm)))
                return false;
            out.value.vxiio.flag = VXISTATIC;
            out.value.vxiio.la = (short)a;
            out.value.vxiio.signal = (short)c;
        }
        out.value.vxiio.parm = dupString(parm);
        return true;
    default:
        return false;
    }
}

/* CONSTANT or PV_LINK with its modifiers. */
void parseSoft(const dbFldDes *pfld, const std::string &text, DBLINK &out, const char *recname)
{
    // out is zeroed first, so a CONSTANT with no text has a null constantStr.
    memset(&out, 0, sizeof(out));
    if (text.empty()) {
        out.type = CONSTANT;
        return;
    }
    char *end;
    (void)strtod(text.c_str(), &end);
    // Text that strtod reads to the end is a constant and keeps its text. "3.5" and "1e3" become
    // CONSTANT links; "X:Y.VAL NPP" does not. strtod also accepts "inf" and "nan", so these become
    // constants too.
    if (*end == 0) {
        out.type = CONSTANT;
        out.value.constantStr = dupString(text);
        return;
    }
    out.type = PV_LINK;
    // The PV name runs up to the first blank or tab. Everything after it is searched for
    // modifiers.
    size_t sp = text.find_first_of(" \t");
    std::string name = text.substr(0, sp);
    std::string mods = sp == std::string::npos ? std::string() : text.substr(sp);
    short pp = 0, ms = pvlOptNMS;
    if (!mods.empty()) {
        auto has = [&](const char *m) { return mods.find(m) != std::string::npos; };
        // Modifiers are found by substring search. "NPP" and "CPP" both contain "PP", and "CPP"
        // contains "CP", so the longer names are tested first. Example: "X.VAL CPP MSS" gives
        // pvlOptCPP with pvlOptMSS. Only one process option and one severity option are kept. With
        // no modifier the link gets pvlOptNMS.
        if (has("NPP")) pp = 0;
        else if (has("CPP")) pp = pvlOptCPP;
        else if (has("PP")) pp = pvlOptPP;
        else if (has("CA")) pp = pvlOptCA;
        else if (has("CP")) pp = pvlOptCP;
        // The same ordering applies to severity. "NMS", "MSI" and "MSS" all contain "MS", so plain
        // "MS" is tested last.
        if (has("NMS")) ms = pvlOptNMS;
        else if (has("MSI")) ms = pvlOptMSI;
        else if (has("MSS")) ms = pvlOptMSS;
        else if (has("MS")) ms = pvlOptMS;
    }
    // Output links cannot take CP or CPP. The modifier is dropped with a message, and the link
    // keeps no process option.
    if (pfld->field_type == DBF_OUTLINK && (pp & (pvlOptCP | pvlOptCPP))) {
        errlogPrintf("Discarding CP/CPP modifier in CA output link from %s.%s to %s\n",
                     recname ? recname : "?", pfld->name, name.c_str());
        pp = 0;
    }
    // Forward links keep only CA and drop any severity option.
    if (pfld->field_type == DBF_FWDLINK) {
        pp &= pvlOptCA;
        ms = 0;
    }
    out.value.pv_link.pvname = dupString(name);
    out.value.pv_link.pvlMask = (short)(pp | ms);
}

/* Parses text for link field ind of the record into out; false with lastError set. */
bool parseLink(dbRecordType *prt, dbRecordNode *precnode, int ind, const std::string &text,
               DBLINK &out, devSup *pdev = nullptr)
{
    // Called for every link field. Only the device link's syntax depends on DTYP; all other links
    // parse as soft links.
    const dbFldDes *pfld = prt->papFldDes[ind];
    int type = CONSTANT;
    // A pdev passed in takes precedence over the stored DTYP. This lets dbVerify test the link
    // against a device that has not been chosen yet.
    if (ind == devLinkIndex(prt)) {
        if (!pdev)
            pdev = currentDevice(prt, precnode);
        if (pdev)
            type = pdev->link_type;
    }
    // With no device support, or a soft one, the text goes through CONSTANT/PV_LINK parsing, which
    // never fails.
    if (type == CONSTANT || type == PV_LINK) {
        parseSoft(pfld, text, out, precnode->recordname);
        return true;
    }
    if (parseHardware(type, text, out))
        return true;
    setError(std::string("bad ") + linkTypeName(type) + " address \"" + text + "\" for " +
             pfld->name + " of record \"" + realNode(precnode)->recordname +
             "\" (DTYP \"" + (pdev ? pdev->choice : "") + "\"): expected " + hwForm(type));
    return false;
}

// Formats a link back into text that parseSoft or parseHardware accept, so the output of
// dbGetString can be put back unchanged. Numbers print in decimal, whatever base they were written
// in.
std::string linkToString(const dbFldDes *pfld, const DBLINK *plink)
{
    char buf[64];
    auto parmOf = [](const char *p) { return std::string(p ? p : ""); };
    switch (plink->type) {
    case CONSTANT:
        return plink->value.constantStr ? plink->value.constantStr : "";
    case MACRO_LINK:
        return plink->value.macro_link.macroStr ? plink->value.macro_link.macroStr : "";
    case PV_LINK:
    case DB_LINK:
    case CA_LINK: {
        std::string s = plink->value.pv_link.pvname ? plink->value.pv_link.pvname : "";
        short mask = plink->value.pv_link.pvlMask;
        // Forward links only ever carry CA (see parseSoft), so nothing else is printed for them.
        if (pfld->field_type == DBF_FWDLINK) {
            if (mask & pvlOptCA)
                s += " CA";
            return s;
        }
        // At most one process option is printed, tested in this order. This mirrors parseSoft,
        // which keeps only one.
        if (mask & pvlOptPP) s += " PP";
        else if (mask & pvlOptCA) s += " CA";
        else if (mask & pvlOptCP) s += " CP";
        else if (mask & pvlOptCPP) s += " CPP";
        static const char *const msText[] = {"", " MS", " MSI", " MSS"};
        // The severity bits select one of the four suffixes; the mode mapped to entry 0 prints
        // nothing.
        s += msText[mask & pvlOptMsMode];
        return s;
    }
    case VME_IO:
        // Hardware forms always end in " @", even when parm is empty, e.g. "#C1 S2 @".
        // HwScanner::parm reads that back as an empty parm.
        snprintf(buf, sizeof buf, "#C%d S%d @", plink->value.vmeio.card, plink->value.vmeio.signal);
        return buf + parmOf(plink->value.vmeio.parm);
    case CAMAC_IO:
        snprintf(buf, sizeof buf, "#B%d C%d N%d A%d F%d @", plink->value.camacio.b,
                 plink->value.camacio.c, plink->value.camacio.n, plink->value.camacio.a,
                 plink->value.camacio.f);
        return buf + parmOf(plink->value.camacio.parm);
    case RF_IO:
        snprintf(buf, sizeof buf, "#R%d M%d D%d E%d", plink->value.rfio.cryo,
                 plink->value.rfio.micro, plink->value.rfio.dataset, plink->value.rfio.element);
        return buf;
    case AB_IO:
        if (plink->value.abio.plcflag)
            snprintf(buf, sizeof buf, "#L%d A%d C%d S%d F%d @", plink->value.abio.link,
                     plink->value.abio.adapter, plink->value.abio.card, plink->value.abio.signal,
                     plink->value.abio.plcflag);
        else
            snprintf(buf, sizeof buf, "#L%d A%d C%d S%d @", plink->value.abio.link,
                     plink->value.abio.adapter, plink->value.abio.card, plink->value.abio.signal);
        return buf + parmOf(plink->value.abio.parm);
    case GPIB_IO:
        snprintf(buf, sizeof buf, "#L%d A%d @", plink->value.gpibio.link, plink->value.gpibio.addr);
        return buf + parmOf(plink->value.gpibio.parm);
    case BITBUS_IO:
        snprintf(buf, sizeof buf, "#L%u N%u P%u S%u @", plink->value.bitbusio.link,
                 plink->value.bitbusio.node, plink->value.bitbusio.port,
                 plink->value.bitbusio.signal);
        return buf + parmOf(plink->value.bitbusio.parm);
    case INST_IO:
        return "@" + parmOf(plink->value.instio.string);
    case BBGPIB_IO:
        snprintf(buf, sizeof buf, "#L%u B%u G%u @", plink->value.bbgpibio.link,
                 plink->value.bbgpibio.bbaddr, plink->value.bbgpibio.gpibaddr);
        return buf + parmOf(plink->value.bbgpibio.parm);
    case VXI_IO:
        if (plink->value.vxiio.flag == VXIDYNAMIC)
            snprintf(buf, sizeof buf, "#V%d C%d S%d @", plink->value.vxiio.frame,
                     plink->value.vxiio.slot, plink->value.vxiio.signal);
        else
            snprintf(buf, sizeof buf, "#V%d S%d @", plink->value.vxiio.la,
                     plink->value.vxiio.signal);
        return buf + parmOf(plink->value.vxiio.parm);
    default:
        return "";
    }
}

/* ---- numbers ---- */

template <typename T>
long putInteger(const dbFldDes *pfld, const char *pstring, void *pfield)
{
    // Blank or empty text stores 0. Otherwise the value goes through long long, so the range check
    // below works the same way for every width.
    std::string t = trim(pstring);
    long long v = 0;
    if (!t.empty()) {
        char *end;
        errno = 0;
        // Signed types use strtoll. So do unsigned ones written with a leading '-', so negative
        // text is read as negative. Base 0 accepts hex and octal, e.g. "0x1F" gives 31.
        if (std::is_signed_v<T> || t[0] == '-')
            v = strtoll(t.c_str(), &end, 0);
        else
            v = (long long)strtoull(t.c_str(), &end, 0);
        // Text that is not a whole integer gets a second try as a real number. It is accepted only
        // when it has no fraction: "5.0" stores 5, while "5.5" and "5x" are rejected with a
        // message naming the field type.
        if (*end != 0 || end == t.c_str()) {
            /* Allow an integral value written as a real number, such as "5.0". */
            char *dend;
            double d = strtod(t.c_str(), &dend);
            if (*dend != 0 || dend == t.c_str() || d != std::floor(d)) {
                setError(std::string("\"") + t + "\" is not a valid " +
                         pamapdbfType[pfld->field_type].strvalue + " number");
                return S_dbLib_badField;
            }
            v = (long long)d;
        } else if (errno == ERANGE) {
            // An overflowing integer is forced above every type's maximum, so the range check
            // below rejects it.
            v = LLONG_MAX;
        }
    }
    long long lo = std::numeric_limits<T>::min();
    long long hi = (long long)std::numeric_limits<T>::max();
    // Unsigned types also accept negative text down to -(max/2)-1, stored as the wrapped bit
    // pattern. For epicsUInt8 the range is -128 .. 255, so "-1" stores 255 and "-129" is rejected.
    if (std::is_unsigned_v<T>)
        lo = -(hi / 2) - 1; /* negative values wrap, as C conversion does */
    if (v < lo || v > hi) {
        setError(std::string("value ") + t + " is out of range for " +
                 pamapdbfType[pfld->field_type].strvalue + " (" + std::to_string(lo) + " .. " +
                 std::to_string(hi) + ")");
        return S_dbLib_badField;
    }
    T value = (T)v;
    // memcpy writes the value without depending on the alignment of the field inside the record.
    memcpy(pfield, &value, sizeof(T));
    return 0;
}

template <typename T>
long putReal(const dbFldDes *pfld, const char *pstring, void *pfield)
{
    // Empty text stores 0.0. There is no range check: the double is simply converted to T.
    std::string t = trim(pstring);
    double d = 0;
    if (!t.empty()) {
        char *end;
        d = strtod(t.c_str(), &end);
        if (*end != 0 || end == t.c_str()) {
            setError(std::string("\"") + t + "\" is not a valid " +
                     pamapdbfType[pfld->field_type].strvalue + " number");
            return S_dbLib_badField;
        }
    }
    T value = (T)d;
    memcpy(pfield, &value, sizeof(T));
    return 0;
}

template <typename T>
std::string realToString(T v)
{
    char buf[64];
    // With no precision given, to_chars writes the shortest text that reads back to the same
    // value. A float holding 0.1 therefore prints as "0.1" rather than a long decimal expansion.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

template <typename T>
std::string intToString(const dbFldDes *pfld, const void *pfield)
{
    T v;
    memcpy(&v, pfield, sizeof(T));
    char buf[32];
    // Hex fields print through the unsigned type of the same width, so an epicsInt16 holding -1
    // prints as "0xffff". Decimal fields print signed or unsigned according to the type.
    if (pfld->base == CT_HEX)
        snprintf(buf, sizeof buf, "0x%llx",
                 (unsigned long long)(std::make_unsigned_t<T>)v);
    else if (std::is_signed_v<T>)
        snprintf(buf, sizeof buf, "%lld", (long long)v);
    else
        snprintf(buf, sizeof buf, "%llu", (unsigned long long)v);
    return buf;
}

// Formats the choices for error messages. Example: {"NO","YES"} gives "NO", "YES", each in double
// quotes, separated by a comma and a blank.
std::string choicesText(char **choices, int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        if (i)
            s += ", ";
        s += '"';
        s += choices[i];
        s += '"';
    }
    return s;
}

/* index of choice, also accepted as a number; -1 if neither */
int findChoice(char **choices, int n, const char *pstring)
{
    // First tries an exact, case-sensitive match of the untrimmed text. Only if none matches is
    // the text read as a decimal index. Example with {"NO","YES"}: "YES" and " 1 " give 1, while
    // "2", "-1" and "yes" give -1.
    for (int i = 0; i < n; i++)
        if (strcmp(choices[i], pstring) == 0)
            return i;
    std::string t = trim(pstring);
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
        long v = strtol(t.c_str(), nullptr, 10);
        if (v >= 0 && v < n)
            return (int)v;
    }
    return -1;
}

// Keeps each type's recList in name order, aliases included. upper_bound finds the first name
// greater than the new one, and the node goes in just before it, or at the end. Example: with "a"
// and "c" listed, "b" lands after "a". The name must not be in byName yet; callers check this
// first.
void insertRecordNode(DBBASE *pdbbase, dbRecordType *prt, dbRecordNode *pnode)
{
    auto &p = pvd(pdbbase);
    auto &sorted = p.sorted[prt];
    auto it = sorted.upper_bound(pnode->recordname);
    if (it == sorted.end())
        ellAdd(&prt->recList, &pnode->node);
    else
        ellInsert(&prt->recList, ellPrevious(&it->second->node), &pnode->node);
    sorted.emplace(pnode->recordname, pnode);
    p.byName.emplace(pnode->recordname, dbPvdEntry{pnode, prt});
}

// Reverses insertRecordNode's list and map entries. The node itself stays allocated, for the
// caller to free or reinsert.
void removeRecordNode(DBBASE *pdbbase, dbRecordType *prt, dbRecordNode *pnode)
{
    auto &p = pvd(pdbbase);
    ellDelete(&prt->recList, &pnode->node);
    p.sorted[prt].erase(pnode->recordname);
    p.byName.erase(pnode->recordname);
}

void freeInfoNode(dbInfoNode *pinfo)
{
    free(pinfo->name);
    free(pinfo->string);
    free(pinfo);
}

// Alias nodes share the real record's memory, so only a real node frees the link strings and the
// record memory. Info items, the extra data, the name and the node itself are always freed. The
// node must already be out of recList, or be discarded together with it.
void freeRecordMemory(dbRecordType *prt, dbRecordNode *pnode)
{
    if (pnode->precord && !pnode->aliasedRecnode) {
        for (int i = 0; i < prt->no_links; i++) {
            dbFldDes *pfld = prt->papFldDes[prt->link_ind[i]];
            freeLinkContents(reinterpret_cast<DBLINK *>(static_cast<char *>(pnode->precord) +
                                                        pfld->offset));
        }
        free(pnode->precord);
    }
    pnode->precord = nullptr;
    while (dbInfoNode *pinfo = reinterpret_cast<dbInfoNode *>(ellGet(&pnode->infoList)))
        freeInfoNode(pinfo);
    delete nodePvt(pnode, false);
    pnode->pvt = nullptr;
    free(pnode->recordname);
    free(pnode);
}

// Accepts 1 to PVNAME_SZ characters containing no '.', blank, tab, quote, apostrophe, newline or
// '$'. why receives the reason for a rejection. Example: "ai.1" is rejected for the '.', which
// dbFindRecordPart would read as the start of a field name.
bool nameIsValid(const char *name, std::string &why)
{
    size_t len = strlen(name);
    if (len == 0) {
        why = "a record name must not be empty";
        return false;
    }
    if (len > PVNAME_SZ) {
        why = std::string("record name \"") + name + "\" is " + std::to_string(len) +
              " characters long; the limit is " + std::to_string(PVNAME_SZ);
        return false;
    }
    for (const char *p = name; *p; p++) {
        if (*p == '.' || *p == ' ' || *p == '\t' || *p == '"' || *p == '\'' || *p == '\n' ||
            *p == '$') {
            why = std::string("record name \"") + name + "\" contains '" +
                  (*p == '\t' ? std::string("\\t") : *p == '\n' ? std::string("\\n")
                                                             : std::string(1, *p)) +
                  "', which a record name must not contain";
            return false;
        }
    }
    return true;
}

} // namespace

/* ------------------------------------------------------------------------------------------ */
/* Base and entries */

extern "C" DBBASE *dbAllocBase(void)
{
    // calloc leaves every count and pointer zero. The lists are then initialized explicitly.
    DBBASE *p = static_cast<DBBASE *>(calloc(1, sizeof(DBBASE)));
    ellInit(&p->menuList);
    ellInit(&p->recordTypeList);
    ellInit(&p->drvList);
    ellInit(&p->registrarList);
    ellInit(&p->functionList);
    ellInit(&p->variableList);
    ellInit(&p->bptList);
    p->pgpHash = new gphPvt;
    p->ppvd = new dbPvd;
    // pathPvt points into the private part. The search path starts with the current directory.
    p->pathPvt = &p->pgpHash->path;
    p->pgpHash->path.push_back(".");
    return p;
}

namespace dbStatic {

// A DTYP field owns its device menu and the choice array. It does not own the strings in that
// array, which belong to the devSup entries. A menu field's ftPvt is a shared dbMenu and is not
// freed here.
void freeFldDes(dbFldDes *pfld)
{
    free(pfld->prompt);
    free(pfld->name);
    free(pfld->extra);
    free(pfld->initial);
    if (pfld->field_type == DBF_DEVICE && pfld->ftPvt) {
        dbDeviceMenu *pdm = static_cast<dbDeviceMenu *>(pfld->ftPvt);
        free(pdm->papChoice);
        free(pdm);
    }
    free(pfld);
}

// Record and alias nodes are taken off the list with ellGet, not removeRecordNode, so the name
// maps still mention them. dbFreeBase deletes those maps right afterwards.
void freeRecordType(dbRecordType *prt)
{
    while (ELLNODE *n = ellGet(&prt->recList)) {
        dbRecordNode *pnode = reinterpret_cast<dbRecordNode *>(n);
        freeRecordMemory(prt, pnode);
    }
    while (dbRecordAttribute *pa = reinterpret_cast<dbRecordAttribute *>(ellGet(&prt->attributeList))) {
        free(pa->name);
        freeFldDes(pa->pdbFldDes);
        free(pa);
    }
    while (devSup *pdev = reinterpret_cast<devSup *>(ellGet(&prt->devList))) {
        free(pdev->name);
        free(pdev->choice);
        free(pdev);
    }
    while (dbText *pt = reinterpret_cast<dbText *>(ellGet(&prt->cdefList))) {
        free(pt->text);
        free(pt);
    }
    for (int i = 0; i < prt->no_fields; i++)
        freeFldDes(prt->papFldDes[i]);
    free(prt->papFldDes);
    free(prt->papsortFldName);
    free(prt->sortFldInd);
    free(prt->link_ind);
    free(prt->name);
    free(prt);
}

// Rebuilds every DTYP field's choice array from devList in list order, so choice i is the devSup
// that currentDevice finds for value i. The array has one more slot than there are choices, left
// null by calloc. The strings are borrowed from the devSup entries, so this must run again
// whenever devList changes.
void rebuildDeviceMenu(dbRecordType *prt)
{
    for (int i = 0; i < prt->no_fields; i++) {
        dbFldDes *pfld = prt->papFldDes[i];
        if (pfld->field_type != DBF_DEVICE)
            continue;
        dbDeviceMenu *pdm = static_cast<dbDeviceMenu *>(pfld->ftPvt);
        if (!pdm) {
            pdm = static_cast<dbDeviceMenu *>(calloc(1, sizeof(dbDeviceMenu)));
            pfld->ftPvt = pdm;
        }
        free(pdm->papChoice);
        pdm->nChoice = ellCount(&prt->devList);
        pdm->papChoice = static_cast<char **>(calloc(pdm->nChoice + 1, sizeof(char *)));
        int n = 0;
        for (ELLNODE *node = ellFirst(&prt->devList); node; node = ellNext(node))
            pdm->papChoice[n++] = reinterpret_cast<devSup *>(node)->choice;
    }
}

} // namespace dbStatic

// Frees a whole base and everything it owns. A null base is ignored.
extern "C" void dbFreeBase(DBBASE *p)
{
    if (!p)
        return;
    // Record types go first, together with their records, field descriptors and device entries.
    // Menus, which field descriptors may point to, are freed after them.
    while (dbRecordType *prt = reinterpret_cast<dbRecordType *>(ellGet(&p->recordTypeList)))
        freeRecordType(prt);
    while (dbMenu *pm = reinterpret_cast<dbMenu *>(ellGet(&p->menuList))) {
        for (int i = 0; i < pm->nChoice; i++) {
            free(pm->papChoiceName[i]);
            free(pm->papChoiceValue[i]);
        }
        free(pm->papChoiceName);
        free(pm->papChoiceValue);
        free(pm->name);
        free(pm);
    }
    while (drvSup *pd = reinterpret_cast<drvSup *>(ellGet(&p->drvList))) {
        free(pd->name);
        free(pd);
    }
    // Registrar and function definitions share the dbText layout.
    for (ELLLIST *l : {&p->registrarList, &p->functionList}) {
        while (dbText *pt = reinterpret_cast<dbText *>(ellGet(l))) {
            free(pt->text);
            free(pt);
        }
    }
    while (dbVariableDef *pv = reinterpret_cast<dbVariableDef *>(ellGet(&p->variableList))) {
        free(pv->name);
        free(pv->type);
        free(pv);
    }
    while (brkTable *pb = reinterpret_cast<brkTable *>(ellGet(&p->bptList))) {
        free(pb->name);
        free(pb->paBrkInt);
        free(pb);
    }
    // The private maps are deleted as a whole, which is why record freeing above skips
    // removeRecordNode.
    delete p->pgpHash;
    delete p->ppvd;
    if (p == pdbbase)
        pdbbase = nullptr;
    free(p);
}

// The entry is malloc'd and then initialized. Release it with dbFreeEntry.
extern "C" DBENTRY *dbAllocEntry(DBBASE *pdbbase)
{
    DBENTRY *p = static_cast<DBENTRY *>(malloc(sizeof(DBENTRY)));
    dbInitEntry(pdbbase, p);
    return p;
}

// Null is ignored.
extern "C" void dbFreeEntry(DBENTRY *pdbentry)
{
    if (!pdbentry)
        return;
    dbFinishEntry(pdbentry);
    free(pdbentry);
}

// Every position pointer and the message start out null; only pdbbase is set.
extern "C" void dbInitEntry(DBBASE *pdbbase, DBENTRY *pdbentry)
{
    memset(pdbentry, 0, sizeof(DBENTRY));
    pdbentry->pdbbase = pdbbase;
}

// Frees only the message, so the entry can be reused afterwards.
extern "C" void dbFinishEntry(DBENTRY *pdbentry)
{
    free(pdbentry->message);
    pdbentry->message = nullptr;
}

// The copy shares the position but starts without a message, so the two entries never free the
// same buffer.
extern "C" DBENTRY *dbCopyEntry(DBENTRY *pdbentry)
{
    DBENTRY *p = dbAllocEntry(pdbentry->pdbbase);
    *p = *pdbentry;
    p->message = nullptr;
    return p;
}

// pto keeps its own message buffer, which still belongs to it, instead of taking pfrom's.
extern "C" void dbCopyEntryContents(DBENTRY *pfrom, DBENTRY *pto)
{
    char *msg = pto->message;
    *pto = *pfrom;
    pto->message = msg;
}

/* ------------------------------------------------------------------------------------------ */
/* Record types */

extern "C" long dbFindRecordType(DBENTRY *pdbentry, const char *name)
{
    // The entry is reset before the search, so a failed lookup leaves it on no type.
    zeroEntry(pdbentry);
    if (!pdbentry->pdbbase || !name)
        return S_dbLib_recordTypeNotFound;
    auto &m = gph(pdbentry->pdbbase).recordTypes;
    auto it = m.find(name);
    if (it == m.end())
        return S_dbLib_recordTypeNotFound;
    // Only the type is set. Record and field stay null until dbFirstRecord, dbFindRecord or a
    // field call sets them.
    pdbentry->precordType = it->second;
    return 0;
}

extern "C" long dbFirstRecordType(DBENTRY *pdbentry)
{
    zeroEntry(pdbentry);
    if (!pdbentry->pdbbase)
        return S_dbLib_recordTypeNotFound;
    pdbentry->precordType =
        reinterpret_cast<dbRecordType *>(ellFirst(&pdbentry->pdbbase->recordTypeList));
    return pdbentry->precordType ? 0 : S_dbLib_recordTypeNotFound;
}

extern "C" long dbNextRecordType(DBENTRY *pdbentry)
{
    dbRecordType *prt = pdbentry->precordType;
    zeroEntry(pdbentry);
    if (!prt)
        return S_dbLib_recordTypeNotFound;
    // Walks recordTypeList in order. After the last type the entry is left empty.
    pdbentry->precordType = reinterpret_cast<dbRecordType *>(ellNext(&prt->node));
    return pdbentry->precordType ? 0 : S_dbLib_recordTypeNotFound;
}

extern "C" char *dbGetRecordTypeName(DBENTRY *pdbentry)
{
    return pdbentry->precordType ? pdbentry->precordType->name : nullptr;
}

extern "C" int dbGetNRecordTypes(DBENTRY *pdbentry)
{
    return pdbentry->pdbbase ? ellCount(&pdbentry->pdbbase->recordTypeList) : 0;
}

extern "C" long dbPutRecordAttribute(DBENTRY *pdbentry, const char *name, const char *value)
{
    dbRecordType *prt = pdbentry->precordType;
    if (!prt)
        return S_dbLib_recordTypeNotFound;
    // The value must fit MAX_STRING_SIZE including its terminator, since it is copied into the
    // attribute's fixed buffer.
    if (strlen(value) >= MAX_STRING_SIZE)
        return S_dbLib_strLen;
    // after ends up as the last attribute whose name sorts before the new one, which keeps the
    // list sorted. With "A" and "C" present, "B" goes after "A". A null after puts the new
    // attribute at the head.
    ELLNODE *after = nullptr;
    for (ELLNODE *n = ellFirst(&prt->attributeList); n; n = ellNext(n)) {
        dbRecordAttribute *pa = reinterpret_cast<dbRecordAttribute *>(n);
        int c = strcmp(pa->name, name);
        if (c == 0) {
            strcpy(pa->value, value);
            return 0;
        }
        if (c < 0)
            after = n;
    }
    dbRecordAttribute *pa = static_cast<dbRecordAttribute *>(calloc(1, sizeof(dbRecordAttribute)));
    pa->name = dupString(name);
    // A new attribute gets its own DBF_STRING field descriptor marked SPC_ATTRIBUTE. dbGetString
    // and dbPutString use that mark to treat it as a read-only value.
    dbFldDes *pfld = static_cast<dbFldDes *>(calloc(1, sizeof(dbFldDes)));
    pfld->name = dupString(name);
    pfld->pdbRecordType = prt;
    pfld->special = SPC_ATTRIBUTE;
    pfld->field_type = DBF_STRING;
    pfld->as_level = ASL1;
    pfld->size = MAX_STRING_SIZE;
    pfld->indRecordType = -1;
    pa->pdbFldDes = pfld;
    strcpy(pa->value, value);
    ellInsert(&prt->attributeList, after, &pa->node);
    return 0;
}

extern "C" long dbGetRecordAttribute(DBENTRY *pdbentry, const char *name)
{
    dbRecordType *prt = pdbentry->precordType;
    // Cleared up front, so a failed lookup leaves no field selected.
    pdbentry->pflddes = nullptr;
    pdbentry->pfield = nullptr;
    if (!prt)
        return S_dbLib_recordTypeNotFound;
    for (ELLNODE *n = ellFirst(&prt->attributeList); n; n = ellNext(n)) {
        dbRecordAttribute *pa = reinterpret_cast<dbRecordAttribute *>(n);
        if (strcmp(pa->name, name) == 0) {
            pdbentry->pflddes = pa->pdbFldDes;
            pdbentry->pfield = pa->value;
            // indfield -1 marks an attribute, which has no index in papFldDes. The value lives in
            // the attribute, not in record memory, so no record is needed.
            pdbentry->indfield = -1;
            return 0;
        }
    }
    return S_dbLib_fieldNotFound;
}

/* ------------------------------------------------------------------------------------------ */
/* Fields */

static long positionField(DBENTRY *pdbentry, int ind)
{
    dbRecordType *prt = pdbentry->precordType;
    // Positions the entry on field ind. realNode makes an alias read the real record's memory.
    // pfield stays null when the entry has no record.
    pdbentry->indfield = (short)ind;
    pdbentry->pflddes = prt->papFldDes[ind];
    pdbentry->pfield = fieldAddress(realNode(pdbentry->precnode), pdbentry->pflddes);
    return 0;
}

extern "C" long dbFirstField(DBENTRY *pdbentry, int dctonly)
{
    dbRecordType *prt = pdbentry->precordType;
    if (!prt)
        return S_dbLib_recordTypeNotFound;
    // With dctonly set, only fields with a nonzero promptgroup count.
    for (int i = 0; i < prt->no_fields; i++)
        if (!dctonly || prt->papFldDes[i]->promptgroup)
            return positionField(pdbentry, i);
    pdbentry->pflddes = nullptr;
    pdbentry->pfield = nullptr;
    return S_dbLib_fieldNotFound;
}

extern "C" long dbNextField(DBENTRY *pdbentry, int dctonly)
{
    dbRecordType *prt = pdbentry->precordType;
    if (!prt || !pdbentry->pflddes)
        return S_dbLib_fieldNotFound;
    // Continues after the current field. At the end pflddes is cleared, so a further call also
    // fails.
    for (int i = pdbentry->indfield + 1; i < prt->no_fields; i++)
        if (!dctonly || prt->papFldDes[i]->promptgroup)
            return positionField(pdbentry, i);
    pdbentry->pflddes = nullptr;
    pdbentry->pfield = nullptr;
    return S_dbLib_fieldNotFound;
}

extern "C" long dbFindField(DBENTRY *pdbentry, const char *pname)
{
    dbRecordType *prt = pdbentry->precordType;
    if (!prt)
        return S_dbLib_recordTypeNotFound;
    if (!pname)
        return S_dbLib_fieldNotFound;
    int ind = fieldIndexByName(prt, pname);
    if (ind >= 0)
        return positionField(pdbentry, ind);
    // A name that is not a field is tried as a record type attribute.
    return dbGetRecordAttribute(pdbentry, pname);
}

extern "C" int dbFoundField(DBENTRY *pdbentry) { return pdbentry->pflddes ? 1 : 0; }

extern "C" int dbGetFieldType(DBENTRY *pdbentry)
{
    return pdbentry->pflddes ? pdbentry->pflddes->field_type : -1;
}

extern "C" int dbGetNFields(DBENTRY *pdbentry, int dctonly)
{
    dbRecordType *prt = pdbentry->precordType;
    if (!prt)
        return -1;
    if (!dctonly)
        return prt->no_fields;
    // With dctonly set, returns the count of prompt fields kept in the type.
    return prt->no_prompt;
}

extern "C" char *dbGetFieldName(DBENTRY *pdbentry)
{
    return pdbentry->pflddes ? pdbentry->pflddes->name : nullptr;
}

extern "C" int dbGetFieldIndex(DBENTRY *pdbentry) { return pdbentry->indfield; }

extern "C" char *dbGetDefault(DBENTRY *pdbentry)
{
    return pdbentry->pflddes ? pdbentry->pflddes->initial : nullptr;
}

extern "C" char *dbGetPrompt(DBENTRY *pdbentry)
{
    return pdbentry->pflddes ? pdbentry->pflddes->prompt : nullptr;
}

extern "C" int dbGetPromptGroup(DBENTRY *pdbentry)
{
    return pdbentry->pflddes ? pdbentry->pflddes->promptgroup : 0;
}

extern "C" void *dbGetFieldAddress(DBENTRY *pdbentry) { return pdbentry->pfield; }

extern "C" char *dbGetString(DBENTRY *pdbentry)
{
    // The result points either into record or attribute memory (for strings) or into the entry's
    // message buffer (for everything formatted). It may change on the next call with this entry
    // and must not be freed.
    dbFldDes *pfld = pdbentry->pflddes;
    void *pfield = pdbentry->pfield;
    if (!pfld)
        return entryMessage(pdbentry, "fldDes not found");
    if (pfld->special == SPC_ATTRIBUTE)
        return static_cast<char *>(pfield);
    if (!pfield) {
        // A field with no storage that is DBF_NOACCESS yields null. Other fields without storage
        // get a message explaining why there is no value.
        if (pfld->field_type == DBF_NOACCESS)
            return nullptr;
        return entryMessage(pdbentry, "Field not allocated (record support not loaded?)");
    }
    switch (pfld->field_type) {
    case DBF_STRING:
        return static_cast<char *>(pfield);
    case DBF_CHAR: return entryMessage(pdbentry, intToString<epicsInt8>(pfld, pfield));
    case DBF_UCHAR: return entryMessage(pdbentry, intToString<epicsUInt8>(pfld, pfield));
    case DBF_SHORT: return entryMessage(pdbentry, intToString<epicsInt16>(pfld, pfield));
    case DBF_USHORT:
    case DBF_ENUM: return entryMessage(pdbentry, intToString<epicsUInt16>(pfld, pfield));
    case DBF_LONG: return entryMessage(pdbentry, intToString<epicsInt32>(pfld, pfield));
    case DBF_ULONG: return entryMessage(pdbentry, intToString<epicsUInt32>(pfld, pfield));
    case DBF_FLOAT: {
        epicsFloat32 v;
        memcpy(&v, pfield, sizeof v);
        return entryMessage(pdbentry, realToString(v));
    }
    case DBF_DOUBLE: {
        epicsFloat64 v;
        memcpy(&v, pfield, sizeof v);
        return entryMessage(pdbentry, realToString(v));
    }
    case DBF_MENU:
    case DBF_DEVICE: {
        epicsEnum16 v;
        memcpy(&v, pfield, sizeof v);
        char **choices = dbGetMenuChoices(pdbentry);
        int n = dbGetNMenuChoices(pdbentry);
        // Menu and DTYP fields print the choice text when the stored index is in range. Otherwise
        // a DTYP of a type without device support prints "", and any other index prints as a
        // number. Example: a menu value of 7 with 3 choices prints "7".
        if (choices && v < n)
            return entryMessage(pdbentry, choices[v]);
        if (pfld->field_type == DBF_DEVICE && n <= 0)
            return entryMessage(pdbentry, "");
        return entryMessage(pdbentry, std::to_string(v));
    }
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK:
        return entryMessage(pdbentry, linkToString(pfld, static_cast<DBLINK *>(pfield)));
    default:
        return nullptr;
    }
}

/* Parses a new value for a link field and, when it is the device link and DTYP changed,
 * re-reads its text. */
static long putLinkText(DBENTRY *pdbentry, int ind, const std::string &text)
{
    // Parses into a temporary first, so a bad text leaves the old link and its strings untouched.
    // The record node and its memory must exist; dbPutString checks this before calling.
    dbRecordType *prt = pdbentry->precordType;
    dbRecordNode *pnode = realNode(pdbentry->precnode);
    DBLINK tmp;
    if (!parseLink(prt, pnode, ind, text, tmp))
        return S_dbLib_badField;
    DBLINK *plink = reinterpret_cast<DBLINK *>(static_cast<char *>(pnode->precord) +
                                               prt->papFldDes[ind]->offset);
    freeLinkContents(plink);
    *plink = tmp;
    // The device link's text is remembered on the node, so that a later DTYP change can parse it
    // again in the new device's form. An empty text forgets it.
    if (ind == devLinkIndex(prt)) {
        if (!text.empty())
            nodePvt(pnode, true)->devLinkText = text;
        else if (dbRecordNodePvt *pp = nodePvt(pnode, false))
            pp->devLinkText.clear();
    }
    return 0;
}

extern "C" long dbPutString(DBENTRY *pdbentry, const char *pstring)
{
    dbFldDes *pfld = pdbentry->pflddes;
    void *pfield = pdbentry->pfield;
    // Cleared so that lastError describes only this call.
    lastError().clear();
    if (!pfld)
        return S_dbLib_flddesNotFound;
    // A null string is treated as empty. That stores 0 for numbers and an empty string for
    // strings.
    if (!pstring)
        pstring = "";
    if (pfld->special == SPC_ATTRIBUTE) {
        setError(std::string("field ") + pfld->name + " is a record type attribute and cannot be set");
        return S_dbLib_badField;
    }
    if (!pfield) {
        if (pfld->field_type == DBF_NOACCESS) {
            setError(std::string("field ") + pfld->name + " is DBF_NOACCESS and cannot be set");
            return S_dbLib_badField;
        }
        setError(std::string("field ") + pfld->name + " has no storage (no record or no record support)");
        return S_dbLib_fieldNotFound;
    }
    switch (pfld->field_type) {
    case DBF_STRING: {
        size_t len = strlen(pstring);
        // size counts the terminator, so a 40-byte field takes at most 39 characters.
        if (pfld->size <= 0 || len >= (size_t)pfld->size) {
            setError(std::string("value \"") + pstring + "\" (" + std::to_string(len) +
                     " characters) is too long for " + pfld->name + ": at most " +
                     std::to_string(pfld->size > 0 ? pfld->size - 1 : 0) + " characters");
            return S_dbLib_strLen;
        }
        memcpy(pfield, pstring, len + 1);
        return 0;
    }
    case DBF_CHAR: return putInteger<epicsInt8>(pfld, pstring, pfield);
    case DBF_UCHAR: return putInteger<epicsUInt8>(pfld, pstring, pfield);
    case DBF_SHORT: return putInteger<epicsInt16>(pfld, pstring, pfield);
    case DBF_USHORT:
    case DBF_ENUM: return putInteger<epicsUInt16>(pfld, pstring, pfield);
    case DBF_LONG: return putInteger<epicsInt32>(pfld, pstring, pfield);
    case DBF_ULONG: return putInteger<epicsUInt32>(pfld, pstring, pfield);
    case DBF_FLOAT: return putReal<epicsFloat32>(pfld, pstring, pfield);
    case DBF_DOUBLE: return putReal<epicsFloat64>(pfld, pstring, pfield);
    case DBF_MENU: {
        // A menu field's ftPvt is its dbMenu. The stored value is the index of the choice.
        dbMenu *pm = static_cast<dbMenu *>(pfld->ftPvt);
        if (!pm) {
            setError(std::string("field ") + pfld->name + " has no menu");
            return S_dbLib_menuNotFound;
        }
        // Matched against the choice values, or given as an index.
        int ind = findChoice(pm->papChoiceValue, pm->nChoice, pstring);
        if (ind < 0) {
            setError(std::string("\"") + pstring + "\" is not a choice of menu " + pm->name +
                     " for field " + pfld->name + "; choices are " +
                     choicesText(pm->papChoiceValue, pm->nChoice) + " or their index 0.." +
                     std::to_string(pm->nChoice - 1));
            return S_dbLib_badField;
        }
        epicsEnum16 v = (epicsEnum16)ind;
        memcpy(pfield, &v, sizeof v);
        return 0;
    }
    case DBF_DEVICE: {
        // A DTYP field's choices come from the type's device menu, built by rebuildDeviceMenu.
        dbDeviceMenu *pdm = static_cast<dbDeviceMenu *>(pfld->ftPvt);
        int n = pdm ? pdm->nChoice : 0;
        int ind = n ? findChoice(pdm->papChoice, n, pstring) : -1;
        if (ind < 0) {
            if (n == 0)
                setError(std::string("record type \"") + pdbentry->precordType->name +
                         "\" has no device support, so DTYP \"" + pstring + "\" cannot be chosen");
            else
                setError(std::string("\"") + pstring + "\" is not a device type (DTYP) of record type \"" +
                         pdbentry->precordType->name + "\"; choices are " +
                         choicesText(pdm->papChoice, n));
            return S_dbLib_badField;
        }
        // The old DTYP is kept so it can be put back if the device link does not fit the new
        // device.
        epicsEnum16 old;
        memcpy(&old, pfield, sizeof old);
        epicsEnum16 v = (epicsEnum16)ind;
        memcpy(pfield, &v, sizeof v);
        /* The device link's address form follows the device support. */
        dbRecordType *prt = pdbentry->precordType;
        dbRecordNode *pnode = realNode(pdbentry->precnode);
        // When the record has memory and a device link, the remembered link text is parsed again
        // in the new device's form. Example: moving from a soft device to a VME_IO one with
        // remembered text "X.VAL" fails, because a VME address must start with '#'; DTYP then
        // reverts and the link is unchanged. With no remembered text, the link becomes an empty
        // address of the new form.
        int dl = pnode ? devLinkIndex(prt) : -1;
        if (dl >= 0 && pnode->precord) {
            std::string text;
            if (dbRecordNodePvt *pp = nodePvt(pnode, false))
                text = pp->devLinkText;
            long status = putLinkText(pdbentry, dl, text);
            if (status) {
                memcpy(pfield, &old, sizeof old);
                return status;
            }
        }
        return 0;
    }
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK: {
        // A link can only be stored into a record, and a type-level entry has none.
        if (!pdbentry->precnode) {
            setError("no record");
            return S_dbLib_recNotFound;
        }
        // Link text is trimmed, so the device link also remembers the trimmed form.
        return putLinkText(pdbentry, pdbentry->indfield, trim(pstring));
    }
    case DBF_NOACCESS:
    default:
        setError(std::string("field ") + pfld->name + " is DBF_NOACCESS and cannot be set");
        return S_dbLib_badField;
    }
}

// Checks whether dbPutString would accept pstring, without changing the record. Returns null when
// it would, otherwise a message held in the entry.
extern "C" char *dbVerify(DBENTRY *pdbentry, const char *pstring)
{
    /* Try the put on a scratch copy of the record. */
    if (!pdbentry->pflddes)
        return entryMessage(pdbentry, "fldDes not found");
    dbRecordNode *pnode = realNode(pdbentry->precnode);
    // Links and DTYP are only parsed here, never put, because a put would touch the record's link
    // strings or device-link text. Links are checked whenever there is a record node. Any other
    // field without a record or record memory is accepted unchecked.
    if (!pnode || !pnode->precord || isLinkField(pdbentry->pflddes) ||
        pdbentry->pflddes->field_type == DBF_DEVICE) {
        /* Links and DTYP: a parse on a throw-away link. */
        if (pnode && isLinkField(pdbentry->pflddes)) {
            DBLINK tmp;
            // The parse succeeded only into tmp, whose strings are freed at once.
            if (!parseLink(pdbentry->precordType, pnode, pdbentry->indfield, trim(pstring), tmp))
                return entryMessage(pdbentry, lastError());
            freeLinkContents(&tmp);
            return nullptr;
        }
        if (pdbentry->pflddes->field_type == DBF_DEVICE) {
            dbDeviceMenu *pdm = static_cast<dbDeviceMenu *>(pdbentry->pflddes->ftPvt);
            int n = pdm ? pdm->nChoice : 0;
            int ind = n ? findChoice(pdm->papChoice, n, pstring) : -1;
            if (ind >= 0) {
                /* the device link must fit the new device's address form */
                dbRecordType *prt = pdbentry->precordType;
                int dl = pnode ? devLinkIndex(prt) : -1;
                if (dl < 0 || !pnode->precord)
                    return nullptr;
                std::string text;
                if (dbRecordNodePvt *pp = nodePvt(pnode, false))
                    text = pp->devLinkText;
                DBLINK tmp;
                // ind counts from 0 and ellNth from 1. The remembered device-link text is parsed
                // as the chosen device would see it.
                devSup *pdev = reinterpret_cast<devSup *>(ellNth(&prt->devList, ind + 1));
                if (!parseLink(prt, pnode, dl, text, tmp, pdev))
                    return entryMessage(pdbentry, lastError());
                freeLinkContents(&tmp);
                return nullptr;
            }
            return entryMessage(pdbentry, std::string("\"") + pstring +
                                              "\" is not a device type (DTYP) of record type \"" +
                                              pdbentry->precordType->name + "\"; choices are " +
                                              choicesText(pdm ? pdm->papChoice : nullptr, n));
        }
        return nullptr;
    }
    // Other fields are put into a scratch buffer of the field's size (8 bytes if the size is not
    // positive), through a copy of the entry, so the real field is never written.
    std::vector<char> scratch(pdbentry->pflddes->size > 0 ? pdbentry->pflddes->size : 8);
    DBENTRY tmp = *pdbentry;
    tmp.message = nullptr;
    tmp.pfield = scratch.data();
    tmp.precnode = nullptr; /* a scratch value: the record itself must not change */
    long status = dbPutString(&tmp, pstring);
    dbFinishEntry(&tmp);
    // The detail text from dbPutString becomes the message, or "Illegal value" if it set none.
    return status ? entryMessage(pdbentry, lastError().empty() ? "Illegal value" : lastError())
                  : nullptr;
}

// Returns 1 when the field holds what its initial value would give, else 0; also 0 with no field
// or no storage. Numbers and menus are compared after conversion, so an initial "1" and a stored
// 1.0 count as equal.
extern "C" int dbIsDefaultValue(DBENTRY *pdbentry)
{
    dbFldDes *pfld = pdbentry->pflddes;
    void *pfield = pdbentry->pfield;
    if (!pfld || !pfield)
        return 0;
    switch (pfld->field_type) {
    case DBF_STRING: {
        // Strings compare as text, with a missing initial counting as "".
        const char *init = pfld->initial ? pfld->initial : "";
        return strcmp(static_cast<char *>(pfield), init) == 0;
    }
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK: {
        DBLINK *plink = static_cast<DBLINK *>(pfield);
        // A link is at its default only while it is a CONSTANT with the same text. Any PV or
        // hardware link counts as changed.
        if (plink->type != CONSTANT)
            return 0;
        const char *s = plink->value.constantStr ? plink->value.constantStr : "";
        const char *init = pfld->initial ? pfld->initial : "";
        return strcmp(s, init) == 0;
    }
    case DBF_NOACCESS:
        // A DBF_NOACCESS field with storage always counts as default, so dumps skip it.
        return 1;
    default: {
        /* Compare with the initial value put into a scratch field. */
        std::vector<char> scratch(pfld->size > 0 ? pfld->size : 8, 0);
        // The initial value goes through the same conversion as a put, into a zeroed scratch
        // buffer. A field without an initial is compared with all-zero bytes. An initial that does
        // not convert counts as non-default.
        if (pfld->initial) {
            DBENTRY tmp = *pdbentry;
            tmp.message = nullptr;
            tmp.pfield = scratch.data();
            tmp.precnode = nullptr;
            long status = dbPutString(&tmp, pfld->initial);
            dbFinishEntry(&tmp);
            if (status)
                return 0;
        }
        size_t n = pfld->size > 0 ? (size_t)pfld->size : 0;
        // A field whose size is not positive never counts as default.
        return n && memcmp(scratch.data(), pfield, n) == 0;
    }
    }
}

/* ------------------------------------------------------------------------------------------ */
/* Records */

extern "C" long dbCreateRecord(DBENTRY *pdbentry, const char *precordName)
{
    // Creates a record of the entry's type, applies the type's initial values, and only then makes
    // the name visible. On success the entry is left on the new record with no field selected.
    DBBASE *pbase = pdbentry->pdbbase;
    dbRecordType *prt = pdbentry->precordType;
    lastError().clear();
    if (!prt)
        return S_dbLib_recordTypeNotFound;
    std::string why;
    if (!nameIsValid(precordName, why)) {
        setError(why);
        // An over-long name reports S_dbLib_nameLength; any other invalid name reports
        // S_dbLib_badField. Either way lastError holds the detail.
        return strlen(precordName) > PVNAME_SZ ? S_dbLib_nameLength : S_dbLib_badField;
    }
    // Records and aliases share one namespace, so an existing alias name also blocks a new record.
    if (pvd(pbase).byName.count(precordName)) {
        setError(std::string("record \"") + precordName + "\" already exists");
        return S_dbLib_recExists;
    }
    // A type whose record support has not been registered has no size, so no memory could be
    // allocated for it.
    if (prt->rec_size == 0 || prt->no_fields == 0) {
        setError(std::string("dbAllocRecord(") + precordName + ") with " + prt->name +
                 " rec_size = 0: record support for record type \"" + prt->name +
                 "\" is not registered (load records only after the registrar has run)");
        errlogPrintf("dbAllocRecord(%s) with %s rec_size = 0\n", precordName, prt->name);
        return S_dbLib_noRecSup;
    }
    dbRecordNode *pnode = static_cast<dbRecordNode *>(calloc(1, sizeof(dbRecordNode)));
    ellInit(&pnode->infoList);
    pnode->recordname = dupString(precordName);
    pnode->precord = calloc(1, prt->rec_size);
    /* NAME is the first field of every record. */
    dbFldDes *pname = prt->papFldDes[0];
    // The name is copied into the NAME field, cut to the field's size less one. The zeroed memory
    // keeps it terminated.
    if (pname->field_type == DBF_STRING && pname->size > 0)
        strncpy(static_cast<char *>(pnode->precord) + pname->offset, precordName, pname->size - 1);
    // Pointing the entry at the new node lets positionField and dbPutString below write into it
    // before it is listed anywhere.
    pdbentry->precnode = pnode;
    /* Initial values, DTYP first so the device link knows its form. */
    std::vector<int> order;
    // Example of why DTYP goes first: with an INST_IO device chosen by DTYP's initial, an INP
    // initial of "@x" becomes an INST_IO link instead of a PV link named "@x".
    for (int i = 0; i < prt->no_fields; i++)
        if (prt->papFldDes[i]->field_type == DBF_DEVICE)
            order.push_back(i);
    for (int i = 0; i < prt->no_fields; i++)
        if (prt->papFldDes[i]->field_type != DBF_DEVICE)
            order.push_back(i);
    for (int i : order) {
        dbFldDes *pfld = prt->papFldDes[i];
        // NAME (index 0) is already set. Fields without an initial value or without storage are
        // skipped.
        if (i == 0 || !pfld->initial || pfld->field_type == DBF_NOACCESS)
            continue;
        positionField(pdbentry, i);
        long status = dbPutString(pdbentry, pfld->initial);
        // The node is not yet in any list or map, so freeing it leaves no trace. The entry is left
        // on the type only, and the message names the initial value and the field.
        if (status) {
            std::string detail = lastError();
            freeRecordMemory(prt, pnode);
            zeroEntry(pdbentry);
            pdbentry->precordType = prt;
            setError(std::string("initial value \"") + pfld->initial + "\" of field " +
                     pfld->name + " of record type \"" + prt->name + "\" is invalid: " + detail);
            return status;
        }
    }
    /* DTYP without an initial value still sets the device link's form. */
    if (const dbFldDes *pdtyp = deviceField(prt)) {
        // When no initial chose a device, DTYP value 0 is in effect. If that device uses a
        // hardware link, the device link gets an empty address of its form rather than staying
        // CONSTANT.
        int dl = devLinkIndex(prt);
        devSup *pdev = currentDevice(prt, pnode);
        if (!pdtyp->initial && dl >= 0 && pdev && pdev->link_type != CONSTANT) {
            positionField(pdbentry, dl);
            putLinkText(pdbentry, dl, "");
        }
    }
    pdbentry->pflddes = nullptr;
    pdbentry->pfield = nullptr;
    pnode->flags = 0;
    // Listed only now, so lookups never see a record whose initial values failed.
    insertRecordNode(pbase, prt, pnode);
    // Inside a load, the record is marked and remembered. A failed load then deletes it, and
    // snapshotRecord does not copy it.
    if (dbJournal *j = journal(pbase)) {
        pnode->flags |= DBRN_FLAGS_LOADING;
        j->created.push_back(pnode);
    }
    return 0;
}

static void deleteAliasNode(DBBASE *pbase, dbRecordType *prt, dbRecordNode *palias)
{
    // Aliases have no record memory or info items of their own, so removing the node and its name
    // is all that is needed.
    removeRecordNode(pbase, prt, palias);
    prt->no_aliases--;
    free(palias->recordname);
    free(palias);
}

extern "C" long dbDeleteRecord(DBENTRY *pdbentry)
{
    DBBASE *pbase = pdbentry->pdbbase;
    dbRecordType *prt = pdbentry->precordType;
    dbRecordNode *pnode = pdbentry->precnode;
    if (!prt || !pnode)
        return S_dbLib_recNotFound;
    // Deleting an alias removes just that name. The real record loses DBRN_FLAGS_HASALIAS only
    // when no other alias of it remains in the type's list.
    if (pnode->aliasedRecnode) {
        dbRecordNode *preal = pnode->aliasedRecnode;
        deleteAliasNode(pbase, prt, pnode);
        bool still = false;
        for (ELLNODE *n = ellFirst(&prt->recList); n && !still; n = ellNext(n))
            still = reinterpret_cast<dbRecordNode *>(n)->aliasedRecnode == preal;
        if (!still)
            preal->flags &= ~DBRN_FLAGS_HASALIAS;
    } else {
        // Aliases go first because they point at the node that is about to be freed.
        if (pnode->flags & DBRN_FLAGS_HASALIAS)
            dbDeleteAliases(pdbentry);
        // The load journal must not keep pointers to the freed node. The node is dropped from the
        // snapshot set and, if it was created in this load, from the created list that endLoad
        // would delete.
        if (dbJournal *j = journal(pbase)) {
            j->snapshotted.erase(pnode);
            if (pnode->flags & DBRN_FLAGS_LOADING) {
                auto &c = j->created;
                c.erase(std::remove(c.begin(), c.end(), pnode), c.end());
            }
        }
        removeRecordNode(pbase, prt, pnode);
        freeRecordMemory(prt, pnode);
    }
    // The entry is left on the type only.
    pdbentry->precnode = nullptr;
    pdbentry->pflddes = nullptr;
    pdbentry->pfield = nullptr;
    return 0;
}

extern "C" int dbDeleteAliases(DBENTRY *pdbentry)
{
    DBBASE *pbase = pdbentry->pdbbase;
    dbRecordType *prt = pdbentry->precordType;
    dbRecordNode *preal = realNode(pdbentry->precnode);
    if (!prt || !preal)
        return 0;
    // next is read before a node is deleted, so the walk can continue. Returns how many aliases
    // were removed; the real record keeps its memory.
    int n = 0;
    ELLNODE *node = ellFirst(&prt->recList);
    while (node) {
        ELLNODE *next = ellNext(node);
        dbRecordNode *p = reinterpret_cast<dbRecordNode *>(node);
        if (p->aliasedRecnode == preal) {
            deleteAliasNode(pbase, prt, p);
            n++;
        }
        node = next;
    }
    preal->flags &= ~DBRN_FLAGS_HASALIAS;
    return n;
}

// Deletes every record and alias of every type but keeps the definitions (types, menus, devices),
// so records can be loaded again.
extern "C" long dbFreeRecords(DBBASE *pbase)
{
    if (!pbase)
        return 0;
    for (ELLNODE *t = ellFirst(&pbase->recordTypeList); t; t = ellNext(t)) {
        dbRecordType *prt = reinterpret_cast<dbRecordType *>(t);
        /* aliases first: they point at the records */
        ELLNODE *n = ellFirst(&prt->recList);
        while (n) {
            ELLNODE *next = ellNext(n);
            dbRecordNode *p = reinterpret_cast<dbRecordNode *>(n);
            if (p->aliasedRecnode)
                deleteAliasNode(pbase, prt, p);
            n = next;
        }
        // The remaining nodes are real records. They are removed from the head one by one, so the
        // name maps stay consistent.
        while (ELLNODE *r = ellFirst(&prt->recList)) {
            dbRecordNode *p = reinterpret_cast<dbRecordNode *>(r);
            removeRecordNode(pbase, prt, p);
            freeRecordMemory(prt, p);
        }
    }
    return 0;
}

extern "C" long dbFindRecordPart(DBENTRY *pdbentry, const char **ppname)
{
    const char *pname = ppname ? *ppname : nullptr;
    if (!pname) {
        zeroEntry(pdbentry);
        return S_dbLib_recNotFound;
    }
    // The record name ends at the first '.', if any. Example: "ai1.VAL" looks up "ai1" and leaves
    // *ppname pointing at ".VAL"; "ai1" leaves it at the terminating null.
    const char *dot = strchr(pname, '.');
    size_t len = dot ? (size_t)(dot - pname) : strlen(pname);
    zeroEntry(pdbentry);
    if (!pdbentry->pdbbase)
        return S_dbLib_recNotFound;
    auto &m = pvd(pdbentry->pdbbase).byName;
    // byName also holds aliases. An alias name positions the entry on the alias node, whose field
    // accesses reach the real record.
    auto it = m.find(std::string(pname, len));
    if (it == m.end())
        return S_dbLib_recNotFound;
    pdbentry->precnode = it->second.precnode;
    pdbentry->precordType = it->second.precordType;
    *ppname = pname + len;
    return 0;
}

extern "C" long dbFindRecord(DBENTRY *pdbentry, const char *pname)
{
    const char *p = pname;
    long status = dbFindRecordPart(pdbentry, &p);
    if (status)
        return status;
    // A field part after the dot selects that field, or a record type attribute of that name.
    if (*p == '.')
        return dbFindField(pdbentry, p + 1);
    return 0;
}

extern "C" long dbFirstRecord(DBENTRY *pdbentry)
{
    dbRecordType *prt = pdbentry->precordType;
    zeroEntry(pdbentry);
    if (!prt)
        return S_dbLib_recordTypeNotFound;
    pdbentry->precordType = prt;
    // recList holds aliases too, sorted by name among the records, so walks that want only records
    // must test dbIsAlias.
    pdbentry->precnode = reinterpret_cast<dbRecordNode *>(ellFirst(&prt->recList));
    return pdbentry->precnode ? 0 : S_dbLib_recNotFound;
}

extern "C" long dbNextRecord(DBENTRY *pdbentry)
{
    dbRecordNode *pnode = pdbentry->precnode;
    dbRecordType *prt = pdbentry->precordType;
    // zeroEntry would also clear the type, so it is put back. The walk can then go on to
    // dbNextRecordType.
    zeroEntry(pdbentry);
    pdbentry->precordType = prt;
    if (!pnode)
        return S_dbLib_recNotFound;
    pdbentry->precnode = reinterpret_cast<dbRecordNode *>(ellNext(&pnode->node));
    return pdbentry->precnode ? 0 : S_dbLib_recNotFound;
}

extern "C" int dbGetNRecords(DBENTRY *pdbentry)
{
    // Counts alias nodes as well as records.
    return pdbentry->precordType ? ellCount(&pdbentry->precordType->recList) : 0;
}

extern "C" int dbGetNAliases(DBENTRY *pdbentry)
{
    return pdbentry->precordType ? pdbentry->precordType->no_aliases : 0;
}

extern "C" char *dbGetRecordName(DBENTRY *pdbentry)
{
    return pdbentry->precnode ? pdbentry->precnode->recordname : nullptr;
}

extern "C" long dbRenameRecord(DBENTRY *pdbentry, const char *newName)
{
    DBBASE *pbase = pdbentry->pdbbase;
    dbRecordType *prt = pdbentry->precordType;
    dbRecordNode *pnode = pdbentry->precnode;
    if (!prt || !pnode)
        return S_dbLib_recNotFound;
    std::string why;
    // Any invalid name is reported here as S_dbLib_nameLength, with the reason in lastError. An
    // existing name returns S_dbLib_recExists without detail text.
    if (!nameIsValid(newName, why)) {
        setError(why);
        return S_dbLib_nameLength;
    }
    if (pvd(pbase).byName.count(newName))
        return S_dbLib_recExists;
    // The node is taken out and put back under the new name, so recList stays sorted and both maps
    // use the new key.
    removeRecordNode(pbase, prt, pnode);
    free(pnode->recordname);
    pnode->recordname = dupString(newName);
    // Aliases share the real record's memory, so only a real record's NAME field is rewritten.
    // Aliases keep pointing at the renamed node.
    if (!pnode->aliasedRecnode) {
        dbFldDes *pname = prt->papFldDes[0];
        char *pf = static_cast<char *>(pnode->precord) + pname->offset;
        memset(pf, 0, pname->size);
        strncpy(pf, newName, pname->size - 1);
    }
    insertRecordNode(pbase, prt, pnode);
    return 0;
}

extern "C" long dbVisibleRecord(DBENTRY *pdbentry)
{
    if (!pdbentry->precnode)
        return S_dbLib_recNotFound;
    pdbentry->precnode->flags |= DBRN_FLAGS_VISIBLE;
    return 0;
}

extern "C" long dbInvisibleRecord(DBENTRY *pdbentry)
{
    if (!pdbentry->precnode)
        return S_dbLib_recNotFound;
    pdbentry->precnode->flags &= ~DBRN_FLAGS_VISIBLE;
    return 0;
}

extern "C" int dbIsVisibleRecord(DBENTRY *pdbentry)
{
    return pdbentry->precnode && (pdbentry->precnode->flags & DBRN_FLAGS_VISIBLE);
}

extern "C" long dbCreateAlias(DBENTRY *pdbentry, const char *alias)
{
    DBBASE *pbase = pdbentry->pdbbase;
    dbRecordType *prt = pdbentry->precordType;
    // An alias of an alias refers to the real record, so alias chains never form.
    dbRecordNode *preal = realNode(pdbentry->precnode);
    lastError().clear();
    if (!prt || !preal)
        return S_dbLib_recNotFound;
    std::string why;
    if (!nameIsValid(alias, why)) {
        setError(why);
        return strlen(alias) > PVNAME_SZ ? S_dbLib_nameLength : S_dbLib_badField;
    }
    if (pvd(pbase).byName.count(alias)) {
        setError(std::string("alias \"") + alias + "\": a record or alias of that name already exists");
        return S_dbLib_recExists;
    }
    // The alias node shares the record memory, has no info items, and is counted in no_aliases.
    dbRecordNode *pnode = static_cast<dbRecordNode *>(calloc(1, sizeof(dbRecordNode)));
    ellInit(&pnode->infoList);
    pnode->recordname = dupString(alias);
    pnode->precord = preal->precord;
    pnode->flags = DBRN_FLAGS_ISALIAS;
    pnode->aliasedRecnode = preal;
    preal->flags |= DBRN_FLAGS_HASALIAS;
    insertRecordNode(pbase, prt, pnode);
    prt->no_aliases++;
    // Inside a load, the undo step looks the alias up by name and deletes it only if the name
    // still belongs to an alias. Lookup is by name because the node may already have been removed
    // together with its record.
    if (dbJournal *j = journal(pbase)) {
        std::string name = alias;
        j->undo.push_back([pbase, name] {
            DBENTRY e;
            dbInitEntry(pbase, &e);
            if (!dbFindRecord(&e, name.c_str()) && dbIsAlias(&e))
                dbDeleteRecord(&e);
            dbFinishEntry(&e);
        });
    }
    return 0;
}

extern "C" int dbIsAlias(DBENTRY *pdbentry)
{
    return pdbentry->precnode && (pdbentry->precnode->flags & DBRN_FLAGS_ISALIAS);
}

/* ------------------------------------------------------------------------------------------ */
/* Info items */

extern "C" long dbFirstInfo(DBENTRY *pdbentry)
{
    // Info items live on the real record, so an alias lists the same items, in the order they were
    // added.
    dbRecordNode *pnode = realNode(pdbentry->precnode);
    pdbentry->pinfonode = nullptr;
    if (!pnode)
        return S_dbLib_recNotFound;
    pdbentry->pinfonode = reinterpret_cast<dbInfoNode *>(ellFirst(&pnode->infoList));
    return pdbentry->pinfonode ? 0 : S_dbLib_infoNotFound;
}

extern "C" long dbNextInfo(DBENTRY *pdbentry)
{
    if (!pdbentry->pinfonode)
        return S_dbLib_infoNotFound;
    pdbentry->pinfonode = reinterpret_cast<dbInfoNode *>(ellNext(&pdbentry->pinfonode->node));
    return pdbentry->pinfonode ? 0 : S_dbLib_infoNotFound;
}

extern "C" long dbFindInfo(DBENTRY *pdbentry, const char *name)
{
    dbRecordNode *pnode = realNode(pdbentry->precnode);
    pdbentry->pinfonode = nullptr;
    if (!pnode)
        return S_dbLib_recNotFound;
    for (ELLNODE *n = ellFirst(&pnode->infoList); n; n = ellNext(n)) {
        dbInfoNode *pi = reinterpret_cast<dbInfoNode *>(n);
        // Names are compared case-sensitively, and the first match wins.
        if (strcmp(pi->name, name) == 0) {
            pdbentry->pinfonode = pi;
            return 0;
        }
    }
    return S_dbLib_infoNotFound;
}

extern "C" long dbDeleteInfo(DBENTRY *pdbentry)
{
    dbRecordNode *pnode = realNode(pdbentry->precnode);
    dbInfoNode *pi = pdbentry->pinfonode;
    if (!pnode)
        return S_dbLib_recNotFound;
    if (!pi)
        return S_dbLib_infoNotFound;
    // Afterwards the entry no longer points at an item, so an iteration must restart with
    // dbFirstInfo.
    ellDelete(&pnode->infoList, &pi->node);
    freeInfoNode(pi);
    pdbentry->pinfonode = nullptr;
    return 0;
}

extern "C" const char *dbGetInfoName(DBENTRY *pdbentry)
{
    return pdbentry->pinfonode ? pdbentry->pinfonode->name : nullptr;
}

extern "C" const char *dbGetInfoString(DBENTRY *pdbentry)
{
    return pdbentry->pinfonode ? pdbentry->pinfonode->string : nullptr;
}

extern "C" long dbPutInfoString(DBENTRY *pdbentry, const char *string)
{
    dbInfoNode *pi = pdbentry->pinfonode;
    if (!pi)
        return S_dbLib_infoNotFound;
    free(pi->string);
    // The old string is freed, so pointers obtained earlier from dbGetInfoString become invalid.
    pi->string = dupString(string ? string : "");
    return 0;
}

extern "C" long dbPutInfoPointer(DBENTRY *pdbentry, void *pointer)
{
    if (!pdbentry->pinfonode)
        return S_dbLib_infoNotFound;
    pdbentry->pinfonode->pointer = pointer;
    return 0;
}

extern "C" void *dbGetInfoPointer(DBENTRY *pdbentry)
{
    return pdbentry->pinfonode ? pdbentry->pinfonode->pointer : nullptr;
}

extern "C" long dbPutInfo(DBENTRY *pdbentry, const char *name, const char *string)
{
    dbRecordNode *pnode = realNode(pdbentry->precnode);
    if (!pnode)
        return S_dbLib_recNotFound;
    // An existing item of that name gets the new string; otherwise a new item is appended. Either
    // way the entry is left on the item.
    if (!dbFindInfo(pdbentry, name))
        return dbPutInfoString(pdbentry, string);
    dbInfoNode *pi = static_cast<dbInfoNode *>(calloc(1, sizeof(dbInfoNode)));
    pi->name = dupString(name);
    pi->string = dupString(string ? string : "");
    ellAdd(&pnode->infoList, &pi->node);
    pdbentry->pinfonode = pi;
    return 0;
}

extern "C" const char *dbGetInfo(DBENTRY *pdbentry, const char *name)
{
    // The result belongs to the info item and stays valid until the item's string is replaced or
    // the item is deleted.
    return dbFindInfo(pdbentry, name) ? nullptr : dbGetInfoString(pdbentry);
}

/* ------------------------------------------------------------------------------------------ */
/* Menus */

extern "C" dbMenu *dbFindMenu(DBBASE *pbase, const char *name)
{
    if (!pbase || !name)
        return nullptr;
    auto &m = gph(pbase).menus;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

extern "C" char **dbGetMenuChoices(DBENTRY *pdbentry)
{
    dbFldDes *pfld = pdbentry->pflddes;
    if (!pfld || !pfld->ftPvt)
        return nullptr;
    // Menu fields give their choice values and DTYP fields their device choice names. Any other
    // field gives null.
    if (pfld->field_type == DBF_MENU)
        return static_cast<dbMenu *>(pfld->ftPvt)->papChoiceValue;
    if (pfld->field_type == DBF_DEVICE)
        return static_cast<dbDeviceMenu *>(pfld->ftPvt)->papChoice;
    return nullptr;
}

extern "C" int dbGetNMenuChoices(DBENTRY *pdbentry)
{
    dbFldDes *pfld = pdbentry->pflddes;
    if (!pfld || !pfld->ftPvt)
        return -1;
    if (pfld->field_type == DBF_MENU)
        return static_cast<dbMenu *>(pfld->ftPvt)->nChoice;
    if (pfld->field_type == DBF_DEVICE)
        return static_cast<dbDeviceMenu *>(pfld->ftPvt)->nChoice;
    return -1;
}

extern "C" int dbGetMenuIndex(DBENTRY *pdbentry)
{
    dbFldDes *pfld = pdbentry->pflddes;
    if (!pfld || !pdbentry->pfield ||
        (pfld->field_type != DBF_MENU && pfld->field_type != DBF_DEVICE))
        return -1;
    epicsEnum16 v;
    memcpy(&v, pdbentry->pfield, sizeof v);
    // Returns -1 when the stored index is outside the choices or the field has none.
    return v < dbGetNMenuChoices(pdbentry) ? v : -1;
}

extern "C" long dbPutMenuIndex(DBENTRY *pdbentry, int index)
{
    // Out-of-range indexes, and fields without choices (a count of -1), fail before the choice
    // list is read.
    if (index < 0 || index >= dbGetNMenuChoices(pdbentry))
        return S_dbLib_badField;
    // Goes through dbPutString with the choice text, so a DTYP change also re-parses the device
    // link, as a put by name does.
    return dbPutString(pdbentry, dbGetMenuChoices(pdbentry)[index]);
}

extern "C" char *dbGetMenuStringFromIndex(DBENTRY *pdbentry, int index)
{
    if (index < 0 || index >= dbGetNMenuChoices(pdbentry))
        return nullptr;
    return dbGetMenuChoices(pdbentry)[index];
}

extern "C" int dbGetMenuIndexFromString(DBENTRY *pdbentry, const char *choice)
{
    char **choices = dbGetMenuChoices(pdbentry);
    int n = dbGetNMenuChoices(pdbentry);
    for (int i = 0; choices && i < n; i++)
        if (strcmp(choices[i], choice) == 0)
            return i;
    return -1;
}

/* ------------------------------------------------------------------------------------------ */
/* Links */

extern "C" int dbGetNLinks(DBENTRY *pdbentry)
{
    return pdbentry->precordType ? pdbentry->precordType->no_links : 0;
}

extern "C" long dbGetLinkField(DBENTRY *pdbentry, int index)
{
    dbRecordType *prt = pdbentry->precordType;
    // index counts link fields only; link_ind maps it to the field's index in papFldDes.
    if (!prt || index < 0 || index >= prt->no_links)
        return S_dbLib_badLink;
    return positionField(pdbentry, prt->link_ind[index]);
}

extern "C" int dbGetLinkType(DBENTRY *pdbentry)
{
    if (!pdbentry->pflddes || !pdbentry->pfield || !isLinkField(pdbentry->pflddes))
        return -1;
    // Three categories: CONSTANT, the three PV kinds, and everything else, which has a hardware
    // address form.
    switch (static_cast<DBLINK *>(pdbentry->pfield)->type) {
    case CONSTANT: return DCT_LINK_CONSTANT;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK: return DCT_LINK_PV;
    default: return DCT_LINK_FORM;
    }
}

extern "C" DBLINK *dbGetDevLink(DBENTRY *pdbentry)
{
    dbRecordType *prt = pdbentry->precordType;
    dbRecordNode *pnode = realNode(pdbentry->precnode);
    // Null without a record, without record memory, or for a type with no INP/OUT link.
    if (!prt || !pnode || !pnode->precord)
        return nullptr;
    int ind = devLinkIndex(prt);
    if (ind < 0)
        return nullptr;
    return reinterpret_cast<DBLINK *>(static_cast<char *>(pnode->precord) +
                                      prt->papFldDes[ind]->offset);
}

/* ------------------------------------------------------------------------------------------ */
/* Other definitions */

extern "C" brkTable *dbFindBrkTable(DBBASE *pbase, const char *name)
{
    if (!pbase || !name)
        return nullptr;
    auto &m = gph(pbase).breaktables;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

extern "C" drvSup *dbFindDriver(DBBASE *pbase, const char *name)
{
    if (!pbase || !name)
        return nullptr;
    auto &m = gph(pbase).drivers;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

extern "C" devSup *dbFindDevSup(dbRecordType *prt, const char *dsetName)
{
    // Matched by device support name. dbFindDeviceSupport below matches the DTYP choice text
    // instead.
    for (ELLNODE *n = prt ? ellFirst(&prt->devList) : nullptr; n; n = ellNext(n))
        if (strcmp(reinterpret_cast<devSup *>(n)->name, dsetName) == 0)
            return reinterpret_cast<devSup *>(n);
    return nullptr;
}

extern "C" devSup *dbFindDeviceSupport(dbRecordType *prt, const char *choice)
{
    for (ELLNODE *n = prt ? ellFirst(&prt->devList) : nullptr; n; n = ellNext(n))
        if (strcmp(reinterpret_cast<devSup *>(n)->choice, choice) == 0)
            return reinterpret_cast<devSup *>(n);
    return nullptr;
}

/* ------------------------------------------------------------------------------------------ */
/* Load transactions */

namespace dbStatic {

// During a load, saves an existing record's state the first time it is touched, so that a failed
// load can restore it. Nothing is saved outside a load, nothing for records created in this load
// (those are deleted instead), and nothing twice for one record.
void snapshotRecord(DBBASE *pbase, dbRecordNode *pnode)
{
    dbJournal *j = journal(pbase);
    pnode = realNode(pnode);
    if (!j || !pnode || (pnode->flags & DBRN_FLAGS_LOADING) || j->snapshotted.count(pnode))
        return;
    j->snapshotted.insert(pnode);
    DBENTRY e;
    dbInitEntry(pbase, &e);
    // The record's type is found through its name. A record no longer in byName is left as it is.
    if (dbFindRecord(&e, pnode->recordname)) {
        dbFinishEntry(&e);
        return;
    }
    dbRecordType *prt = e.precordType;
    dbFinishEntry(&e);
    std::string name = pnode->recordname;
    /* A deep copy of the record's memory: links own their strings. */
    auto mem = std::shared_ptr<char>(static_cast<char *>(malloc(prt->rec_size)), free);
    memcpy(mem.get(), pnode->precord, prt->rec_size);
    // After memcpy the copied links still point at the record's own strings, so each link in the
    // copy gets its own duplicate.
    for (int i = 0; i < prt->no_links; i++) {
        unsigned off = prt->papFldDes[prt->link_ind[i]]->offset;
        copyLink(reinterpret_cast<DBLINK *>(static_cast<char *>(pnode->precord) + off),
                 reinterpret_cast<DBLINK *>(mem.get() + off));
    }
    std::vector<std::pair<std::string, std::string>> infos;
    std::vector<void *> pointers;
    for (ELLNODE *n = ellFirst(&pnode->infoList); n; n = ellNext(n)) {
        dbInfoNode *pi = reinterpret_cast<dbInfoNode *>(n);
        infos.emplace_back(pi->name, pi->string);
        pointers.push_back(pi->pointer);
    }
    // The remembered device-link text is saved too, so DTYP changes behave as before after a
    // restore.
    dbRecordNodePvt linkText;
    if (dbRecordNodePvt *pp = nodePvt(pnode, false))
        linkText = *pp;
    // Set once the undo step has moved the copied link strings into the record; from then on,
    // commit must not free them.
    auto restored = std::make_shared<bool>(false);
    // Undo finds the record by name, since the node may have been deleted; if the record is gone,
    // nothing happens. Otherwise the current link strings are freed, the saved memory is copied
    // back, and the info items (with their pointers) and the extra data are rebuilt.
    j->undo.push_back([pbase, prt, name, mem, infos, pointers, linkText, restored] {
        auto &m = pvd(pbase).byName;
        auto it = m.find(name);
        if (it == m.end())
            return;
        dbRecordNode *p = it->second.precnode;
        for (int i = 0; i < prt->no_links; i++)
            freeLinkContents(reinterpret_cast<DBLINK *>(
                static_cast<char *>(p->precord) + prt->papFldDes[prt->link_ind[i]]->offset));
        memcpy(p->precord, mem.get(), prt->rec_size);
        *restored = true;
        while (dbInfoNode *pi = reinterpret_cast<dbInfoNode *>(ellGet(&p->infoList)))
            freeInfoNode(pi);
        for (size_t k = 0; k < infos.size(); k++) {
            dbInfoNode *pi = static_cast<dbInfoNode *>(calloc(1, sizeof(dbInfoNode)));
            pi->name = dupString(infos[k].first);
            pi->string = dupString(infos[k].second);
            pi->pointer = pointers[k];
            ellAdd(&p->infoList, &pi->node);
        }
        *nodePvt(p, true) = linkText;
    });
    // On a successful load the copy is no longer needed. Its duplicated link strings are freed
    // unless undo already handed them to the record.
    j->commit.push_back([prt, mem, restored] {
        if (*restored)
            return;
        for (int i = 0; i < prt->no_links; i++)
            freeLinkContents(reinterpret_cast<DBLINK *>(
                mem.get() + prt->papFldDes[prt->link_ind[i]]->offset));
    });
}

// Loads can nest. Only the outermost beginLoad creates the journal, which every nested level then
// shares.
void beginLoad(DBBASE *pbase)
{
    gphPvt &g = gph(pbase);
    if (g.loadDepth++ == 0)
        g.journal = std::make_unique<dbJournal>();
}

void endLoad(DBBASE *pbase, bool ok)
{
    gphPvt &g = gph(pbase);
    // On failure, created records are deleted newest first, each only if its name still leads to
    // that very node. Then the undo steps run in reverse order. A nested level gets a fresh
    // journal, so the rest of the outer load is still recorded. Example: at depth 2, a failing
    // inner load also undoes what the outer load did before it, and the outer load's later changes
    // go into the new journal.
    if (!ok && g.journal) {
        /* A failure anywhere fails the outermost load: undo now, keep nothing. */
        auto j = std::move(g.journal);
        for (auto it = j->created.rbegin(); it != j->created.rend(); ++it) {
            DBENTRY e;
            dbInitEntry(pbase, &e);
            if (!dbFindRecord(&e, (*it)->recordname) && e.precnode == *it)
                dbDeleteRecord(&e);
            dbFinishEntry(&e);
        }
        j->created.clear();
        for (auto it = j->undo.rbegin(); it != j->undo.rend(); ++it)
            (*it)();
        j->undo.clear();
        j->commit.clear();
        if (g.loadDepth > 1)
            g.journal = std::make_unique<dbJournal>();
    }
    // At the outermost level, the file cache is emptied and records created by the load stop being
    // marked as loading. The commit steps then release the saved copies.
    if (--g.loadDepth == 0) {
        g.fileCache.clear();
        if (g.journal) {
            auto j = std::move(g.journal);
            for (dbRecordNode *p : j->created)
                p->flags &= ~DBRN_FLAGS_LOADING;
            for (auto &c : j->commit)
                c();
        }
    }
}

} // namespace dbStatic

/* ------------------------------------------------------------------------------------------ */
/* Registration of compiled support */


extern "C" void registerRecordTypes(DBBASE *pbase, int nRecordTypes,
                                    const char *const *recordTypeNames,
                                    const recordTypeLocation *rtl)
{
    // Binds compiled record support to the types defined in the loaded definitions. Names not
    // defined there are reported and skipped.
    for (int i = 0; i < nRecordTypes; i++) {
        const char *name = recordTypeNames[i];
        DBENTRY e;
        dbInitEntry(pbase, &e);
        if (dbFindRecordType(&e, name)) {
            errlogPrintf("registerRecordDeviceDriver failed to find record type %s: it is not "
                         "defined in the loaded .dbd files\n", name);
            dbFinishEntry(&e);
            continue;
        }
        // The name is registered only if it is not yet in the registry. A failed add is reported,
        // but the size is still set.
        if (!registryRecordTypeFind(name) && !registryRecordTypeAdd(name, &rtl[i]))
            errlogPrintf("registryRecordTypeAdd failed %s\n", name);
        /* The layout belongs to this database even if the name was registered before. */
        if (rtl[i].sizeOffset) {
            // rec_size is set only while it is still 0 and the reported size is positive, so an
            // existing size is never replaced.
            int size = rtl[i].sizeOffset(e.precordType);
            if (e.precordType->rec_size == 0 && size > 0)
                e.precordType->rec_size = size;
        }
        dbFinishEntry(&e);
    }
}

extern "C" void registerDevices(DBBASE *pbase, int nDevices,
                                const char *const *deviceSupportNames, const dset *const *devsl)
{
    // A dset name may appear under several record types, and every match gets the dset. A name
    // used by no type is reported and not registered.
    for (int i = 0; i < nDevices; i++) {
        const char *name = deviceSupportNames[i];
        bool defined = false;
        for (ELLNODE *t = pbase ? ellFirst(&pbase->recordTypeList) : nullptr; t; t = ellNext(t)) {
            if (devSup *pdev = dbFindDevSup(reinterpret_cast<dbRecordType *>(t), name)) {
                pdev->pdset = const_cast<dset *>(devsl[i]);
                defined = true;
            }
        }
        if (!defined) {
            errlogPrintf("registerDevices: device support %s is not named by any device() in "
                         "the loaded .dbd files\n", name);
            continue;
        }
        if (!registryDeviceSupportFind(name) && !registryDeviceSupportAdd(name, devsl[i]))
            errlogPrintf("registryDeviceSupportAdd failed %s\n", name);
    }
}

extern "C" void registerDrivers(DBBASE *pbase, int nDrivers,
                                const char *const *driverSupportNames, struct drvet *const *drvsl)
{
    // The driver table is attached to the loaded driver() definition and then registered if not
    // yet known. Undefined drivers are reported and skipped.
    for (int i = 0; i < nDrivers; i++) {
        const char *name = driverSupportNames[i];
        drvSup *pdrv = dbFindDriver(pbase, name);
        if (!pdrv) {
            errlogPrintf("registerDrivers: driver %s is not named by any driver() in the loaded "
                         ".dbd files\n", name);
            continue;
        }
        pdrv->pdrvet = drvsl[i];
        if (!registryDriverSupportFind(name) && !registryDriverSupportAdd(name, drvsl[i]))
            errlogPrintf("registryDriverSupportAdd failed %s\n", name);
    }
}

/* ------------------------------------------------------------------------------------------ */
/* Reports */

namespace {

// Escapes quotes, backslashes and control characters so values can print inside double quotes.
// Example: a"b prints as a\"b, and a byte 0x01 prints as \x01. Null gives "".
std::string escaped(const char *s)
{
    std::string out;
    for (; s && *s; s++) {
        unsigned char c = (unsigned char)*s;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char b[8];
                snprintf(b, sizeof b, "\\x%02x", c);
                out += b;
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

// Prints a hint and returns true when there is no database to report on.
bool noBase(DBBASE *pbase)
{
    if (!pbase) {
        printf("pdbbase not specified (load a database definition with dbLoadDatabase first)\n");
        return true;
    }
    return false;
}

} // namespace

// Prints records in definition syntax; an empty name or "*" means every type. A level above 1
// prints all fields, otherwise only prompt fields, and level 0 or below also leaves out fields at
// their default. Aliases are not printed as records but listed inside the record they name.
extern "C" void dbDumpRecord(DBBASE *pbase, const char *precordTypename, int level)
{
    if (noBase(pbase))
        return;
    if (precordTypename && (!*precordTypename || strcmp(precordTypename, "*") == 0))
        precordTypename = nullptr;
    DBENTRY e;
    dbInitEntry(pbase, &e);
    long status = precordTypename ? dbFindRecordType(&e, precordTypename) : dbFirstRecordType(&e);
    if (status)
        printf("No record type%s%s\n", precordTypename ? " named " : "",
               precordTypename ? precordTypename : "");
    while (!status) {
        dbRecordType *prt = e.precordType;
        // dbFirstRecord and dbNextRecord keep the type, so the field walk can reuse the same
        // entry.
        for (status = dbFirstRecord(&e); !status; status = dbNextRecord(&e)) {
            if (dbIsAlias(&e))
                continue;
            printf("record(%s,\"%s\") {\n", prt->name, dbGetRecordName(&e));
            int dctonly = level > 1 ? 0 : 1;
            for (long fs = dbFirstField(&e, dctonly); !fs; fs = dbNextField(&e, dctonly)) {
                if (e.pflddes->field_type == DBF_NOACCESS)
                    continue;
                if (level <= 0 && dbIsDefaultValue(&e))
                    continue;
                const char *v = dbGetString(&e);
                printf("\tfield(%s,\"%s\")\n", dbGetFieldName(&e), escaped(v).c_str());
            }
            for (long is = dbFirstInfo(&e); !is; is = dbNextInfo(&e))
                printf("\tinfo(\"%s\",\"%s\")\n", dbGetInfoName(&e),
                       escaped(dbGetInfoString(&e)).c_str());
            dbRecordNode *preal = e.precnode;
            if (preal->flags & DBRN_FLAGS_HASALIAS) {
                for (ELLNODE *n = ellFirst(&prt->recList); n; n = ellNext(n)) {
                    dbRecordNode *p = reinterpret_cast<dbRecordNode *>(n);
                    if (p->aliasedRecnode == preal)
                        printf("\talias(\"%s\")\n", p->recordname);
                }
            }
            printf("}\n");
        }
        if (precordTypename)
            break;
        e.precnode = nullptr;
        status = dbNextRecordType(&e);
    }
    dbFinishEntry(&e);
}

extern "C" void dbDumpMenu(DBBASE *pbase, const char *menuName)
{
    if (noBase(pbase))
        return;
    // An empty name or "*" lists every menu. Otherwise only the named menu is listed, with a note
    // when it is missing.
    if (menuName && (!*menuName || strcmp(menuName, "*") == 0))
        menuName = nullptr;
    bool found = false;
    for (ELLNODE *n = ellFirst(&pbase->menuList); n; n = ellNext(n)) {
        dbMenu *pm = reinterpret_cast<dbMenu *>(n);
        if (menuName && strcmp(menuName, pm->name) != 0)
            continue;
        found = true;
        printf("menu(%s) {\n", pm->name);
        for (int i = 0; i < pm->nChoice; i++)
            printf("\tchoice(%s,\"%s\")\n", pm->papChoiceName[i], pm->papChoiceValue[i]);
        printf("}\n");
    }
    if (!found && menuName)
        printf("menu %s not found\n", menuName);
}

extern "C" void dbDumpRecordType(DBBASE *pbase, const char *recordTypeName)
{
    if (noBase(pbase))
        return;
    if (recordTypeName && (!*recordTypeName || strcmp(recordTypeName, "*") == 0))
        recordTypeName = nullptr;
    bool found = false;
    for (ELLNODE *t = ellFirst(&pbase->recordTypeList); t; t = ellNext(t)) {
        dbRecordType *prt = reinterpret_cast<dbRecordType *>(t);
        if (recordTypeName && strcmp(recordTypeName, prt->name) != 0)
            continue;
        found = true;
        // Shows each type's field table next to the sorted name table that fieldIndexByName
        // searches, followed by the link field indices.
        printf("name(%s) no_fields(%hd) no_prompt(%hd) no_links(%hd)\n", prt->name,
               prt->no_fields, prt->no_prompt, prt->no_links);
        printf("index name\tsortind sortname\n");
        for (int i = 0; i < prt->no_fields; i++)
            printf("%5d %s\t%7d %s\n", i, prt->papFldDes[i]->name, prt->sortFldInd[i],
                   prt->papsortFldName[i]);
        printf("link_ind ");
        for (int i = 0; i < prt->no_links; i++)
            printf(" %hd", prt->link_ind[i]);
        printf("\n");
        if (prt->pvalFldDes)
            printf("indvalFlddes %d name %s\n", prt->indvalFlddes, prt->pvalFldDes->name);
        // The record support table comes from the registry; it is null when registerRecordTypes
        // did not register the type.
        recordTypeLocation *loc = registryRecordTypeFind(prt->name);
        printf("struct rset * %p rec_size %d\n", loc ? (void *)loc->prset : nullptr, prt->rec_size);
    }
    if (!found && recordTypeName)
        printf("record type %s not found\n", recordTypeName);
}

extern "C" void dbDumpField(DBBASE *pbase, const char *recordTypeName, const char *fname)
{
    if (noBase(pbase))
        return;
    if (recordTypeName && (!*recordTypeName || strcmp(recordTypeName, "*") == 0))
        recordTypeName = nullptr;
    // An empty field name means every field.
    if (fname && !*fname)
        fname = nullptr;
    for (ELLNODE *t = ellFirst(&pbase->recordTypeList); t; t = ellNext(t)) {
        dbRecordType *prt = reinterpret_cast<dbRecordType *>(t);
        if (recordTypeName && strcmp(recordTypeName, prt->name) != 0)
            continue;
        printf("recordtype(%s)\n", prt->name);
        for (int i = 0; i < prt->no_fields; i++) {
            dbFldDes *f = prt->papFldDes[i];
            if (fname && strcmp(fname, f->name) != 0)
                continue;
            printf("%5s%s\n", "", f->name);
            printf("\t         prompt: %s\n", f->prompt ? f->prompt : "");
            printf("\t          extra: %s\n", f->extra ? f->extra : "");
            printf("\t      indRecordType: %hd\n", f->indRecordType);
            printf("\t        special: %hd\n", f->special);
            printf("\t     field_type: %s\n", pamapdbfType[f->field_type].strvalue);
            printf("\tprocess_passive: %u\n", f->process_passive);
            printf("\t           property: %u\n", f->prop);
            printf("\t           base: %d\n", (int)f->base);
            printf("\t    promptgroup: %hd\n", f->promptgroup);
            printf("\t       interest: %hd\n", f->interest);
            printf("\t       as_level: %d\n", (int)f->as_level);
            printf("\t        initial: %s\n", f->initial ? f->initial : "");
            if (f->field_type == DBF_MENU && f->ftPvt)
                printf("\t\t  menu: %s\n", static_cast<dbMenu *>(f->ftPvt)->name);
            if (f->field_type == DBF_DEVICE && f->ftPvt) {
                dbDeviceMenu *pdm = static_cast<dbDeviceMenu *>(f->ftPvt);
                for (int k = 0; k < pdm->nChoice; k++)
                    printf("\t\t%s\n", pdm->papChoice[k]);
            }
            printf("\t           size: %hd\n", f->size);
            printf("\t         offset: %hu\n", f->offset);
        }
        if (recordTypeName)
            break;
    }
}

extern "C" void dbDumpDevice(DBBASE *pbase, const char *recordTypeName)
{
    if (noBase(pbase))
        return;
    if (recordTypeName && (!*recordTypeName || strcmp(recordTypeName, "*") == 0))
        recordTypeName = nullptr;
    for (ELLNODE *t = ellFirst(&pbase->recordTypeList); t; t = ellNext(t)) {
        dbRecordType *prt = reinterpret_cast<dbRecordType *>(t);
        if (recordTypeName && strcmp(recordTypeName, prt->name) != 0)
            continue;
        printf("recordtype(%s)\n", prt->name);
        for (ELLNODE *n = ellFirst(&prt->devList); n; n = ellNext(n)) {
            devSup *pdev = reinterpret_cast<devSup *>(n);
            printf("\t     name: %s\n", pdev->name);
            printf("\t   choice: %s\n", pdev->choice);
            printf("\tlink_type: %s\n", linkTypeName(pdev->link_type));
            // pdset stays null until registerDevices attaches compiled support.
            printf("\t    pdset: %p\n", (void *)pdev->pdset);
            if (pdev->pdset) {
                printf("\t   number: %ld\n", pdev->pdset->number);
                printf("\t   report: %s\n", pdev->pdset->report ? "yes" : "no");
            }
        }
        if (recordTypeName)
            break;
    }
}

extern "C" void dbDumpDriver(DBBASE *pbase)
{
    if (noBase(pbase))
        return;
    for (ELLNODE *n = ellFirst(&pbase->drvList); n; n = ellNext(n)) {
        drvSup *pdrv = reinterpret_cast<drvSup *>(n);
        printf("driver(%s)\n", pdrv->name);
    }
}

extern "C" void dbDumpRegistrar(DBBASE *pbase)
{
    if (noBase(pbase))
        return;
    for (ELLNODE *n = ellFirst(&pbase->registrarList); n; n = ellNext(n))
        printf("registrar(%s)\n", reinterpret_cast<dbText *>(n)->text);
}

extern "C" void dbDumpFunction(DBBASE *pbase)
{
    if (noBase(pbase))
        return;
    for (ELLNODE *n = ellFirst(&pbase->functionList); n; n = ellNext(n))
        printf("function(%s)\n", reinterpret_cast<dbText *>(n)->text);
}

extern "C" void dbDumpVariable(DBBASE *pbase)
{
    if (noBase(pbase))
        return;
    for (ELLNODE *n = ellFirst(&pbase->variableList); n; n = ellNext(n)) {
        dbVariableDef *pv = reinterpret_cast<dbVariableDef *>(n);
        printf("variable(%s,%s)\n", pv->name, pv->type);
    }
}

extern "C" void dbDumpBreaktable(DBBASE *pbase, const char *name)
{
    if (noBase(pbase))
        return;
    if (name && !*name)
        name = nullptr;
    for (ELLNODE *n = ellFirst(&pbase->bptList); n; n = ellNext(n)) {
        brkTable *pb = reinterpret_cast<brkTable *>(n);
        if (name && strcmp(name, pb->name) != 0)
            continue;
        printf("breaktable(%s) {\n", pb->name);
        // Prints one line per breakpoint interval.
        for (long i = 0; i < pb->number; i++)
            printf("\traw=%f slope=%e eng=%f\n", pb->paBrkInt[i].raw, pb->paBrkInt[i].slope,
                   pb->paBrkInt[i].eng);
        printf("}\n");
    }
}

extern "C" void dbPvdDump(DBBASE *pbase, int verbose)
{
    if (noBase(pbase))
        return;
    auto &m = pvd(pbase).byName;
    printf("Record and alias names: %zu\n", m.size());
    // Names are sorted before printing, so the list comes out in name order whatever order the map
    // holds them in. Alias names are included.
    if (verbose > 0) {
        std::vector<std::string> names;
        for (auto &p : m)
            names.push_back(p.first);
        std::sort(names.begin(), names.end());
        for (auto &n : names)
            printf("    %s\n", n.c_str());
    }
}

extern "C" void dbReportDeviceConfig(DBBASE *pbase, FILE *report)
{
    if (noBase(pbase))
        return;
    // A null report means standard output.
    if (!report)
        report = stdout;
    DBENTRY e;
    dbInitEntry(pbase, &e);
    for (long ts = dbFirstRecordType(&e); !ts; ts = dbNextRecordType(&e)) {
        dbRecordType *prt = e.precordType;
        for (long rs = dbFirstRecord(&e); !rs; rs = dbNextRecord(&e)) {
            if (dbIsAlias(&e))
                continue;
            DBLINK *plink = dbGetDevLink(&e);
            // Only device links with a hardware address form are reported; soft and PV links are
            // skipped.
            if (!plink || plink->type == CONSTANT || plink->type == PV_LINK ||
                plink->type == DB_LINK || plink->type == CA_LINK)
                continue;
            devSup *pdev = currentDevice(prt, e.precnode);
            int ind = devLinkIndex(prt);
            // The columns are the link type, the DTYP choice, the record name, and the address
            // text as linkToString prints it.
            fprintf(report, "%-8s %-20s %-20s %s\n", linkTypeName(plink->type),
                    pdev ? pdev->choice : "", dbGetRecordName(&e),
                    linkToString(prt->papFldDes[ind], plink).c_str());
        }
        e.precnode = nullptr;
    }
    dbFinishEntry(&e);
}

// Prints one line per record of the given type (empty or "*" for all types), followed by the
// values of the listed fields. Works on the global pdbbase.
extern "C" long dbl(const char *precordTypename, const char *fields)
{
    if (noBase(pdbbase))
        return -1;
    if (precordTypename && (!*precordTypename || strcmp(precordTypename, "*") == 0))
        precordTypename = nullptr;
    std::vector<std::string> names;
    if (fields) {
        std::string f = fields;
        size_t i = 0;
        while (i < f.size()) {
            // Field names may be separated by blanks, commas or tabs, and empty pieces are
            // skipped. Example: "VAL, DESC" gives VAL and DESC.
            size_t j = f.find_first_of(" ,\t", i);
            if (j == std::string::npos)
                j = f.size();
            if (j > i)
                names.push_back(f.substr(i, j - i));
            i = j + 1;
        }
    }
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    long status = precordTypename ? dbFindRecordType(&e, precordTypename) : dbFirstRecordType(&e);
    if (status) {
        printf("No record type%s%s\n", precordTypename ? " named " : "",
               precordTypename ? precordTypename : "");
        dbFinishEntry(&e);
        return status;
    }
    while (!status) {
        dbRecordType *prt = e.precordType;
        for (long rs = dbFirstRecord(&e); !rs; rs = dbNextRecord(&e)) {
            if (dbIsAlias(&e))
                continue;
            std::string line = dbGetRecordName(&e);
            dbRecordNode *pnode = e.precnode;
            for (auto &n : names) {
                // The record is set again before each lookup, so every name is looked up on the
                // current record.
                e.precordType = prt;
                e.precnode = pnode;
                if (dbFindField(&e, n.c_str())) {
                    // A name that is not a field prints an empty column. The exception is the
                    // pseudo-name "recordType", which prints the type's name.
                    if (n == "recordType")
                        line += std::string(", \"") + prt->name + "\"";
                    else
                        line += ", ";
                    continue;
                }
                const char *v = dbGetString(&e);
                line += std::string(", \"") + (v ? v : "") + "\"";
            }
            e.pflddes = nullptr;
            e.pfield = nullptr;
            printf("%s\n", line.c_str());
        }
        if (precordTypename)
            break;
        e.precnode = nullptr;
        status = dbNextRecordType(&e);
    }
    dbFinishEntry(&e);
    return 0;
}
