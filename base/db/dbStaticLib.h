/* The static database: loading .dbd/.db files and walking and editing what they define.
 *
 * Loading (dbReadDatabase, dbLoadRecords, dbLoadTemplate) is all or nothing: a file that
 * fails leaves the database as it was before that file (for a substitution file: before
 * the substitution file), and the error, printed through errlog, names the file with its
 * include chain, the line and the cause.
 * Records can be created only once their record type's layout is known: registerRecordTypes
 * (registryCommon.h) runs the type's size-and-offset function.
 * A link field's text is parsed when it is put. The device link (INP, else OUT) takes the
 * address form of the device support DTYP selects and is read again when DTYP changes.
 * dbGetString's result belongs to the entry and lasts until the next call on it;
 * dbVerify returns the reason a value would be refused, or NULL. */
#ifndef INC_dbStaticLib_H
#define INC_dbStaticLib_H

#include <stdio.h>
#include "dbFldTypes.h"
#include "dbBase.h"
#include "link.h"
#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef dbBase DBBASE;

/* A cursor on the database: record type, record, field, info item. */
typedef struct {
    DBBASE       *pdbbase;
    dbRecordType *precordType;
    dbFldDes     *pflddes;
    dbRecordNode *precnode;
    dbInfoNode   *pinfonode;
    void         *pfield;
    char         *message;
    short         indfield;
} DBENTRY;

/* The IOC's database. */
extern DBBASE *pdbbase;

/* Any redefinition of a record is an error when non-zero. */
extern int dbRecordsOnceOnly;
/* Breakpoint tables may have non-monotonic raw values when non-zero. */
extern int dbBptNotMonotonic;
/* Most variables one pattern of a substitution file may name. */
extern int dbTemplateMaxVars;

/* Link-type classes reported by dbGetLinkType */
#define DCT_LINK_CONSTANT 0
#define DCT_LINK_FORM     1
#define DCT_LINK_PV       2

DBBASE *dbAllocBase(void);
void dbFreeBase(DBBASE *pdbbase);
DBENTRY *dbAllocEntry(DBBASE *pdbbase);
void dbFreeEntry(DBENTRY *pdbentry);
void dbInitEntry(DBBASE *pdbbase, DBENTRY *pdbentry);
void dbFinishEntry(DBENTRY *pdbentry);
DBENTRY *dbCopyEntry(DBENTRY *pdbentry);
void dbCopyEntryContents(DBENTRY *pfrom, DBENTRY *pto);

/* Loading. path: directories separated by ':' (NULL keeps the current path);
 * substitutions: "A=1,B=2" macros for the file (NULL: no macro expansion). */
long dbReadDatabase(DBBASE **ppdbbase, const char *filename, const char *path,
                    const char *substitutions);
long dbReadDatabaseFP(DBBASE **ppdbbase, FILE *fp, const char *path,
                      const char *substitutions);
long dbPath(DBBASE *pdbbase, const char *path);
long dbAddPath(DBBASE *pdbbase, const char *path);
int dbLoadDatabase(const char *filename, const char *path, const char *substitutions);
int dbLoadRecords(const char *filename, const char *substitutions);
int dbLoadTemplate(const char *sub_file, const char *cmd_collect);

/* Record types */
long dbFindRecordType(DBENTRY *pdbentry, const char *recordTypeName);
long dbFirstRecordType(DBENTRY *pdbentry);
long dbNextRecordType(DBENTRY *pdbentry);
char *dbGetRecordTypeName(DBENTRY *pdbentry);
int dbGetNRecordTypes(DBENTRY *pdbentry);
long dbPutRecordAttribute(DBENTRY *pdbentry, const char *name, const char *value);
long dbGetRecordAttribute(DBENTRY *pdbentry, const char *name);

/* Fields of the current record type (and record) */
long dbFirstField(DBENTRY *pdbentry, int dctonly);
long dbNextField(DBENTRY *pdbentry, int dctonly);
long dbFindField(DBENTRY *pdbentry, const char *pfieldName);
int dbFoundField(DBENTRY *pdbentry);
int dbGetFieldType(DBENTRY *pdbentry);
int dbGetNFields(DBENTRY *pdbentry, int dctonly);
char *dbGetFieldName(DBENTRY *pdbentry);
int dbGetFieldIndex(DBENTRY *pdbentry);
char *dbGetDefault(DBENTRY *pdbentry);
char *dbGetPrompt(DBENTRY *pdbentry);
int dbGetPromptGroup(DBENTRY *pdbentry);
void *dbGetFieldAddress(DBENTRY *pdbentry);
char *dbGetString(DBENTRY *pdbentry);
long dbPutString(DBENTRY *pdbentry, const char *pstring);
char *dbVerify(DBENTRY *pdbentry, const char *pstring);
int dbIsDefaultValue(DBENTRY *pdbentry);

/* Records */
long dbCreateRecord(DBENTRY *pdbentry, const char *precordName);
long dbDeleteRecord(DBENTRY *pdbentry);
long dbFreeRecords(DBBASE *pdbbase);
/* "rec" or "rec.FIELD" (then positioned on the field) */
long dbFindRecord(DBENTRY *pdbentry, const char *pname);
/* Finds the record named by the start of *ppname (up to '.' or the end) and moves
 * *ppname past the name. */
long dbFindRecordPart(DBENTRY *pdbentry, const char **ppname);
long dbFirstRecord(DBENTRY *pdbentry);
long dbNextRecord(DBENTRY *pdbentry);
int dbGetNRecords(DBENTRY *pdbentry);
int dbGetNAliases(DBENTRY *pdbentry);
char *dbGetRecordName(DBENTRY *pdbentry);
long dbRenameRecord(DBENTRY *pdbentry, const char *newName);
long dbVisibleRecord(DBENTRY *pdbentry);
long dbInvisibleRecord(DBENTRY *pdbentry);
int dbIsVisibleRecord(DBENTRY *pdbentry);
long dbCreateAlias(DBENTRY *pdbentry, const char *paliasName);
int dbIsAlias(DBENTRY *pdbentry);
int dbDeleteAliases(DBENTRY *pdbentry);

/* Info items of the current record */
long dbFirstInfo(DBENTRY *pdbentry);
long dbNextInfo(DBENTRY *pdbentry);
long dbFindInfo(DBENTRY *pdbentry, const char *name);
long dbDeleteInfo(DBENTRY *pdbentry);
const char *dbGetInfoName(DBENTRY *pdbentry);
const char *dbGetInfoString(DBENTRY *pdbentry);
long dbPutInfoString(DBENTRY *pdbentry, const char *string);
long dbPutInfoPointer(DBENTRY *pdbentry, void *pointer);
void *dbGetInfoPointer(DBENTRY *pdbentry);
long dbPutInfo(DBENTRY *pdbentry, const char *name, const char *string);
const char *dbGetInfo(DBENTRY *pdbentry, const char *name);

/* Menus and DTYP choices */
dbMenu *dbFindMenu(DBBASE *pdbbase, const char *name);
char **dbGetMenuChoices(DBENTRY *pdbentry);
int dbGetNMenuChoices(DBENTRY *pdbentry);
int dbGetMenuIndex(DBENTRY *pdbentry);
long dbPutMenuIndex(DBENTRY *pdbentry, int index);
char *dbGetMenuStringFromIndex(DBENTRY *pdbentry, int index);
int dbGetMenuIndexFromString(DBENTRY *pdbentry, const char *choice);

/* Links of the current record */
int dbGetNLinks(DBENTRY *pdbentry);
long dbGetLinkField(DBENTRY *pdbentry, int index);
int dbGetLinkType(DBENTRY *pdbentry);
/* The link field that DTYP's device support addresses: INP, else OUT (NULL if none). */
DBLINK *dbGetDevLink(DBENTRY *pdbentry);

/* Other definitions */
brkTable *dbFindBrkTable(DBBASE *pdbbase, const char *name);
drvSup *dbFindDriver(DBBASE *pdbbase, const char *name);
devSup *dbFindDevSup(dbRecordType *prdes, const char *dsetName);
devSup *dbFindDeviceSupport(dbRecordType *prdes, const char *choice);

/* Reports */
void dbDumpPath(DBBASE *pdbbase);
void dbDumpRecord(DBBASE *pdbbase, const char *precordTypename, int level);
void dbDumpMenu(DBBASE *pdbbase, const char *menuName);
void dbDumpRecordType(DBBASE *pdbbase, const char *recordTypeName);
void dbDumpField(DBBASE *pdbbase, const char *recordTypeName, const char *fname);
void dbDumpDevice(DBBASE *pdbbase, const char *recordTypeName);
void dbDumpDriver(DBBASE *pdbbase);
void dbDumpRegistrar(DBBASE *pdbbase);
void dbDumpFunction(DBBASE *pdbbase);
void dbDumpVariable(DBBASE *pdbbase);
void dbDumpBreaktable(DBBASE *pdbbase, const char *name);
void dbPvdDump(DBBASE *pdbbase, int verbose);
void dbReportDeviceConfig(DBBASE *pdbbase, FILE *report);
/* Record names, of one type or all; with fields: "FIELD FIELD..." values too. */
long dbl(const char *precordTypename, const char *fields);

#define S_dbLib_recordTypeNotFound (M_dbLib | 1)  /* Record Type does not exist */
#define S_dbLib_recExists          (M_dbLib | 3)  /* Record Already exists */
#define S_dbLib_recNotFound        (M_dbLib | 5)  /* Record Not Found */
#define S_dbLib_flddesNotFound     (M_dbLib | 7)  /* Field Description Not Found */
#define S_dbLib_fieldNotFound      (M_dbLib | 9)  /* Field Not Found */
#define S_dbLib_badField           (M_dbLib | 11) /* Bad Field value */
#define S_dbLib_menuNotFound       (M_dbLib | 13) /* Menu not found */
#define S_dbLib_badLink            (M_dbLib | 15) /* Bad Link Field */
#define S_dbLib_nameLength         (M_dbLib | 17) /* Record Name is too long */
#define S_dbLib_noRecSup           (M_dbLib | 19) /* Record support not found */
#define S_dbLib_strLen             (M_dbLib | 21) /* String is too long */
#define S_dbLib_noSizeOffset       (M_dbLib | 23) /* Missing SizeOffset Routine - No record support? */
#define S_dbLib_noForm             (M_dbLib | 25) /* dbAllocForm was not called */
#define S_dbLib_outMem             (M_dbLib | 27) /* Out of memory */
#define S_dbLib_infoNotFound       (M_dbLib | 29) /* Info item Not Found */

#ifdef __cplusplus
}
#endif

#endif
