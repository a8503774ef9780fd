// Report and test commands: dbgf, dbpf, dbpr, dbtr, dbior, dbhcr, dbnr.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbAccess.h"
#include "dbLock.h"
#include "dbRuntimePvt.h"
#include "dbStaticLib.h"
#include "dbTest.h"
#include "devSup.h"
#include "drvSup.h"
#include "errlog.h"
#include "recGbl.h"

namespace {

// Resolves a PV name for the commands below. It prints "not found" for a null, empty or unknown
// name and returns true only when dbNameToAddr returned 0, so callers just return -1 on false.
bool nameToAddr(const char *pname, dbAddr *paddr)
{
    if (!pname || !*pname || dbNameToAddr(pname, paddr)) {
        printf("PV '%s' not found\n", pname ? pname : "");
        return false;
    }
    return true;
}

// Turns a DBR type into a label by keeping the type string after its first four characters behind
// "DBF_". For example, DBR_DOUBLE gives "DBF_DOUBLE:", as in the dbgf output shape.
std::string dbfLabel(short dbrType)
{
    // The label names the type of the printed buffer: DBF_STRING for menus printed as text.
    std::string s = "DBF_";
    const char *n = dbGetDbrTypeString(dbrType);
    s += n + 4;
    s += ':';
    return s;
}

// Prints the same bits as signed decimal and as hex. Casting through the unsigned type of T keeps
// the hex to T's width, so an epicsInt8 of -1 gives "-1 = 0xff" and not sixteen f's.
template <class T> std::string intText(T v)
{
    char buf[64];
    using U = std::make_unsigned_t<T>;
    std::snprintf(buf, sizeof buf, "%lld = 0x%llx", static_cast<long long>(v),
                  static_cast<unsigned long long>(static_cast<U>(v)));
    return buf;
}

// Formats the one element at p by its DBR type. Strings are quoted and cut at MAX_STRING_SIZE even
// without a terminator. Integers go through intText, with DBR_ENUM read as a 16-bit unsigned.
// Float uses 7 and double 15 significant digits, and any other type gives "?".
std::string elementText(short dbrType, const char *p)
{
    char buf[64];
    switch (dbrType) {
    case DBR_STRING: return std::string("\"") + std::string(p, strnlen(p, MAX_STRING_SIZE)) + "\"";
    case DBR_CHAR: return intText(*reinterpret_cast<const epicsInt8 *>(p));
    case DBR_UCHAR: return intText(*reinterpret_cast<const epicsUInt8 *>(p));
    case DBR_SHORT: return intText(*reinterpret_cast<const epicsInt16 *>(p));
    case DBR_USHORT:
    case DBR_ENUM: return intText(*reinterpret_cast<const epicsUInt16 *>(p));
    case DBR_LONG: return intText(*reinterpret_cast<const epicsInt32 *>(p));
    case DBR_ULONG: return intText(*reinterpret_cast<const epicsUInt32 *>(p));
    case DBR_FLOAT:
        std::snprintf(buf, sizeof buf, "%.7g", *reinterpret_cast<const epicsFloat32 *>(p));
        return buf;
    case DBR_DOUBLE:
        std::snprintf(buf, sizeof buf, "%.15g", *reinterpret_cast<const epicsFloat64 *>(p));
        return buf;
    default: return "?";
    }
}

// Cells of at least 20 columns, as many to a line as fit in 80.
struct CellPrinter {
    // The pending output line of padded cells, printed and emptied by flush.
    std::string line;
    void add(const std::string &cell)
    {
        // Rounds the cell up to the next multiple of 20 and always adds at least one space. A
        // 19-character cell takes 20 columns, a 20-character cell 40, and a 25-character cell 40.
        size_t width = (cell.size() / 20 + 1) * 20;
        // The test counts only the cell's text, not its padding. With 60 columns used, a
        // 19-character cell (79) still joins the line; trailing padding is trimmed at flush.
        if (!line.empty() && line.size() + cell.size() > 80)
            flush();
        line += cell;
        line.append(width - cell.size(), ' ');
    }
    void flush()
    {
        // Drops trailing padding. A line that is empty or all spaces prints nothing, but it is
        // still cleared.
        size_t end = line.find_last_not_of(' ');
        if (end != std::string::npos)
            printf("%s\n", line.substr(0, end + 1).c_str());
        line.clear();
    }
};

// Reads a link field back as text through a static-database entry on the global pdbbase, by record
// name and field name. It returns "" when either lookup fails or dbGetString gives no string, and
// the entry is finished on every path.
std::string hardwareLinkText(dbCommon *prec, dbFldDes *pfld)
{
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    std::string s;
    if (dbFindRecord(&entry, prec->name) == 0 && dbFindField(&entry, pfld->name) == 0) {
        const char *p = dbGetString(&entry);
        if (p)
            s = p;
    }
    dbFinishEntry(&entry);
    return s;
}

} // namespace

std::string dbRtFieldString(const dbAddr *paddrIn)
{
    // Copied because paddrIn is const and dbGet takes a non-const dbAddr.
    dbAddr addr = *paddrIn;
    short dbf = addr.field_type;
    // Link fields: constant, PV, DB and CA links are formatted from the run-time link; any other
    // link type is read back as its text from the static database.
    if (dbf >= DBF_INLINK && dbf <= DBF_FWDLINK) {
        auto *plink = static_cast<DBLINK *>(addr.pfield);
        if (plink->type == CONSTANT || plink->type == PV_LINK || plink->type == DB_LINK ||
            plink->type == CA_LINK) {
            char buf[256];
            dbLinkToString(plink, buf, sizeof buf);
            return buf;
        }
        return hardwareLinkText(addr.precord, addr.pfldDes);
    }
    if (dbf == DBF_NOACCESS)
        return "";
    long n = addr.no_elements;
    // A char array of more than one element is read as one DBR_STRING and shown in quotes. If that
    // get fails, the code goes on to list the elements one by one.
    if (n > 1 && (dbf == DBF_CHAR || dbf == DBF_UCHAR)) {
        char buf[MAX_STRING_SIZE];
        long one = 1;
        if (dbGet(&addr, DBR_STRING, buf, nullptr, &one, nullptr) == 0)
            return std::string("\"") + buf + "\"";
    }
    // Sized at MAX_STRING_SIZE per element, with at least one element, so it can hold either
    // strings or any numeric type.
    std::vector<char> buf(MAX_STRING_SIZE * std::max<long>(n, 1));
    long options = 0;
    long count = n;
    short dbr = DBR_STRING;
    // Types from DBF_CHAR to DBF_DOUBLE are read in their native DBR type; menus, devices and
    // strings are read as strings.
    bool numeric = dbf >= DBF_CHAR && dbf <= DBF_DOUBLE;
    if (numeric)
        dbr = addr.dbr_field_type;
    // A failed get gives "?", except for menu and device fields, which still go on to the printing
    // loop.
    if (dbGet(&addr, dbr, buf.data(), &options, &count, nullptr) != 0 && dbf != DBF_MENU &&
        dbf != DBF_DEVICE)
        return "?";
    std::string s;
    // Shows at most 20 elements, and " ..." is appended when count exceeds 20.
    for (long i = 0; i < count && i < 20; ++i) {
        if (i)
            s += ' ';
        if (numeric) {
            const char *p = buf.data() + i * dbValueSize(dbr);
            char tmp[64];
            switch (dbr) {
            case DBR_FLOAT:
                std::snprintf(tmp, sizeof tmp, "%.7g", *reinterpret_cast<const epicsFloat32 *>(p));
                break;
            case DBR_DOUBLE:
                std::snprintf(tmp, sizeof tmp, "%.15g", *reinterpret_cast<const epicsFloat64 *>(p));
                break;
            default: {
                std::string t = elementText(dbr, p);
                // Keeps only the decimal part of elementText, up to its first space, so "-1 =
                // 0xff" becomes "-1".
                std::snprintf(tmp, sizeof tmp, "%s", t.substr(0, t.find(' ')).c_str());
            }
            }
            s += tmp;
        } else {
            // String elements sit MAX_STRING_SIZE apart, and each is cut at its terminator or at
            // MAX_STRING_SIZE.
            s += std::string(buf.data() + i * MAX_STRING_SIZE,
                             strnlen(buf.data() + i * MAX_STRING_SIZE, MAX_STRING_SIZE));
        }
    }
    if (count > 20)
        s += " ...";
    return s;
}

extern "C" {

// Returns 1 on a usage error, -1 for an unknown or unreadable field, the dbGetField status on a
// failed read, and 0 after printing.
long dbgf(const char *pname)
{
    if (!pname || !*pname) {
        printf("Usage: dbgf \"pv name\"\n");
        return 1;
    }
    dbAddr addr;
    if (!nameToAddr(pname, &addr))
        return -1;
    short dbr = addr.dbr_field_type;
    if (dbr == DBR_ENUM)
        dbr = DBR_STRING;  // menus and enums print as their strings
    if (dbr == DBR_NOACCESS) {
        printf("%s: field cannot be read\n", pname);
        return -1;
    }
    long n = addr.no_elements;
    if (dbr == DBR_STRING && n > 1 && (addr.field_type == DBF_CHAR || addr.field_type == DBF_UCHAR))
        dbr = addr.dbr_field_type;
    // Holds max(no_elements, 1) elements plus one byte.
    std::vector<char> buf(dbValueSize(dbr) * std::max<long>(n, 1) + 1);
    long options = 0;
    // n is passed by pointer and is the count the loop then prints.
    long status = dbGetField(&addr, dbr, buf.data(), &options, &n, nullptr);
    if (status) {
        char text[128];
        errSymLookup(status, text, sizeof text);
        printf("dbgf: %s: %s\n", pname, text);
        return status;
    }
    std::string line;
    char label[32];
    // The label is padded to 20 columns before the values, as in "DBF_DOUBLE:" followed by spaces
    // and "1.5".
    std::snprintf(label, sizeof label, "%-20s", dbfLabel(dbr).c_str());
    line = label;
    for (long i = 0; i < n; ++i) {
        if (i)
            line += ' ';
        line += elementText(dbr, buf.data() + i * dbValueSize(dbr));
    }
    printf("%s\n", line.c_str());
    return 0;
}

long dbpf(const char *pname, const char *pvalue)
{
    if (!pname || !*pname || !pvalue) {
        printf("Usage: dbpf \"pv name\", \"value\"\n");
        return 1;
    }
    dbAddr addr;
    if (!nameToAddr(pname, &addr))
        return -1;
    long status;
    // A value made only of digits, written to an enum field, is put as the choice index: "2"
    // selects index 2. "2a", a choice name or an empty value is put as a string.
    if (addr.dbr_field_type == DBR_ENUM && *pvalue &&
        pvalue[std::strspn(pvalue, "0123456789")] == 0) {
        epicsEnum16 v = static_cast<epicsEnum16>(std::strtoul(pvalue, nullptr, 10));
        status = dbPutField(&addr, DBR_ENUM, &v, 1);
    } else {
        // Zeroed buffer: longer values are truncated and the string always stays terminated.
        char buf[MAX_STRING_SIZE] = {};
        std::strncpy(buf, pvalue, sizeof buf - 1);
        status = dbPutField(&addr, DBR_STRING, buf, 1);
    }
    if (status) {
        char text[128];
        errSymLookup(status, text, sizeof text);
        printf("dbpf: put to %s failed: %s\n", pname, text);
        return status;
    }
    // On success, reads the field back and prints it, returning dbgf's status.
    return dbgf(pname);
}

long dbpr(const char *pname, int interest_level)
{
    if (!pname || !*pname) {
        printf("Usage: dbpr \"record name\", interest_level\n");
        return 1;
    }
    dbAddr addr;
    if (!nameToAddr(pname, &addr))
        return -1;
    dbCommon *prec = addr.precord;
    dbRecordType *prt = prec->rdes;
    // When the record has no rdes, its type is found by record name in the static database; with
    // no type found, dbpr returns -1.
    if (!prt) {
        DBENTRY entry;
        dbInitEntry(pdbbase, &entry);
        if (dbFindRecord(&entry, prec->name) == 0)
            prt = entry.precordType;
        dbFinishEntry(&entry);
    }
    if (!prt)
        return -1;
    std::vector<dbFldDes *> fields(prt->papFldDes, prt->papFldDes + prt->no_fields);
    std::sort(fields.begin(), fields.end(),
              [](dbFldDes *a, dbFldDes *b) { return std::strcmp(a->name, b->name) < 0; });
    CellPrinter out;
    // The scan lock is held while every field is read, so the cells show one state of the record;
    // they are printed after the unlock.
    dbScanLock(prec);
    for (dbFldDes *pfld : fields) {
        if (pfld->interest > interest_level || pfld->field_type == DBF_NOACCESS)
            continue;
        std::string name = std::string(prec->name) + "." + pfld->name;
        dbAddr faddr;
        // Each field is resolved by its "record.FIELD" name, and fields that do not resolve are
        // skipped.
        if (dbNameToAddr(name.c_str(), &faddr))
            continue;
        out.add(std::string(pfld->name) + ": " + dbRtFieldString(&faddr));
    }
    dbScanUnlock(prec);
    out.flush();
    return 0;
}

long dbtr(const char *pname)
{
    if (!pname || !*pname) {
        printf("Usage: dbtr \"record name\"\n");
        return 1;
    }
    dbAddr addr;
    if (!nameToAddr(pname, &addr))
        return -1;
    dbCommon *prec = addr.precord;
    // A record with pact set is not processed again; dbtr returns 1 without printing fields.
    if (prec->pact) {
        printf("record active\n");
        return 1;
    }
    dbScanLock(prec);
    long status = dbProcess(prec);
    dbScanUnlock(prec);
    // A processing error is reported but still falls through to printing the fields at level 3 and
    // returning 0.
    if (status)
        recGblRecordError(status, prec, "dbtr(dbProcess)");
    dbpr(pname, 3);
    return 0;
}

long dbior(const char *pdrvName, int interest_level)
{
    if (!pdbbase) {
        printf("No database loaded\n");
        return 0;
    }
    // A null or empty name reports every driver and every device support. Otherwise the name must
    // equal a driver's name or a device support's name.
    bool all = !pdrvName || !*pdrvName;
    for (auto *pdrv = reinterpret_cast<drvSup *>(ellFirst(&pdbbase->drvList)); pdrv;
         pdrv = reinterpret_cast<drvSup *>(ellNext(&pdrv->node))) {
        if (!all && std::strcmp(pdrvName, pdrv->name) != 0)
            continue;
        drvet *pdrvet = pdrv->pdrvet;
        if (!pdrvet) {
            printf("No driver entry table is present for %s\n", pdrv->name);
            continue;
        }
        if (!pdrvet->report) {
            printf("Driver: %s No report available\n", pdrv->name);
        } else {
            printf("Driver: %s\n", pdrv->name);
            reinterpret_cast<long (*)(int)>(pdrvet->report)(interest_level);
        }
    }
    for (auto *prt = reinterpret_cast<dbRecordType *>(ellFirst(&pdbbase->recordTypeList)); prt;
         prt = reinterpret_cast<dbRecordType *>(ellNext(&prt->node))) {
        for (auto *pds = reinterpret_cast<devSup *>(ellFirst(&prt->devList)); pds;
             pds = reinterpret_cast<devSup *>(ellNext(&pds->node))) {
            // Device supports without a dset or a report function are skipped silently, while
            // drivers without a table or report print a line.
            if (!pds->pdset || !pds->pdset->report)
                continue;
            if (!all && std::strcmp(pdrvName, pds->name) != 0)
                continue;
            printf("Device Support: %s\n", pds->name);
            reinterpret_cast<long (*)(int)>(pds->pdset->report)(interest_level);
        }
    }
    return 0;
}

int dbhcr(void)
{
    if (!pdbbase) {
        printf("No database loaded\n");
        return 0;
    }
    dbRtForEachRecord([](dbCommon *prec) {
        dbRtForEachLink(prec, [&](dbFldDes *pfld, DBLINK *plink) {
            // Soft link types are skipped, so only hardware links are listed as record, DTYP
            // choice, field and link text.
            if (plink->type == CONSTANT || plink->type == PV_LINK || plink->type == DB_LINK ||
                plink->type == CA_LINK || plink->type == MACRO_LINK)
                return;
            const char *dtyp = "";
            if (prec->rdes) {
                // ellNth counts from 1, so dtyp + 1 selects the device-support node for the
                // record's DTYP index. With no such node, the DTYP column stays empty.
                auto *pds = reinterpret_cast<devSup *>(ellNth(&prec->rdes->devList, prec->dtyp + 1));
                if (pds)
                    dtyp = pds->choice;
            }
            printf("%-30s %-20s %-4s %s\n", prec->name, dtyp, pfld->name,
                   hardwareLinkText(prec, pfld).c_str());
        });
    });
    return 0;
}

long dbnr(int verbose)
{
    if (!pdbbase) {
        printf("No database loaded\n");
        return 0;
    }
    int total = 0, totalAliases = 0;
    printf("Records  Aliases  Record Type\n");
    for (auto *prt = reinterpret_cast<dbRecordType *>(ellFirst(&pdbbase->recordTypeList)); prt;
         prt = reinterpret_cast<dbRecordType *>(ellNext(&prt->node))) {
        int nRec = 0, nAlias = 0;
        for (auto *pn = reinterpret_cast<dbRecordNode *>(ellFirst(&prt->recList)); pn;
             pn = reinterpret_cast<dbRecordNode *>(ellNext(&pn->node))) {
            // Alias nodes sit in the same recList as records and are counted apart by
            // DBRN_FLAGS_ISALIAS.
            if (pn->flags & DBRN_FLAGS_ISALIAS)
                ++nAlias;
            else
                ++nRec;
        }
        total += nRec;
        totalAliases += nAlias;
        // Types with no records and no aliases are listed only when verbose is nonzero; the totals
        // are always printed.
        if (nRec || nAlias || verbose)
            printf(" %5d    %5d    %s\n", nRec, nAlias, prt->name);
    }
    printf("Total %d records, %d aliases\n", total, totalAliases);
    return 0;
}

} // extern "C"
