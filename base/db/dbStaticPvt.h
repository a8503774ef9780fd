/* Private state of the static database, shared by its own sources only. */
#ifndef INC_dbStaticPvt_H
#define INC_dbStaticPvt_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbStaticLib.h"

/* Record and alias names of the whole database. */
struct dbPvdEntry {
    dbRecordNode *precnode;
    dbRecordType *precordType;
};
struct dbPvd {
    std::unordered_map<std::string, dbPvdEntry> byName;
    /* Per record type, names in order: where a new node goes in recList. */
    std::unordered_map<const dbRecordType *, std::map<std::string, dbRecordNode *>> sorted;
};

/* Changes made by one load, undone if the load fails. Loads nest (a substitution file
 * loads many database files): only the outermost one commits or rolls back. */
struct dbJournal {
    std::vector<dbRecordNode *> created;        /* records made by this load: removed first */
    std::vector<std::function<void()>> undo;    /* run last-first on failure */
    std::vector<std::function<void()>> commit;  /* run on success */
    std::unordered_set<dbRecordNode *> snapshotted;
};

/* dbRecordNode.flags: made by the load in progress. */
#define DBRN_FLAGS_LOADING 0x100

/* Definitions by name, the include path and the load in progress. */
struct gphPvt {
    std::unordered_map<std::string, dbMenu *> menus;
    std::unordered_map<std::string, dbRecordType *> recordTypes;
    std::unordered_map<std::string, drvSup *> drivers;
    std::unordered_map<std::string, brkTable *> breaktables;
    std::unordered_map<std::string, dbText *> registrars;
    std::unordered_map<std::string, dbText *> functions;
    std::unordered_map<std::string, dbVariableDef *> variables;
    std::vector<std::string> path;
    std::unique_ptr<dbJournal> journal;
    int loadDepth = 0;
    std::unordered_map<std::string, std::string> fileCache; /* during a load only */
};

/* Per record: the text the device link (INP, else OUT) was given, so a later DTYP can
 * re-read it in the new device's address form. */
struct dbRecordNodePvt {
    std::string devLinkText;
};

/* Where a message comes from: the file chain and line of the statement being read. */
namespace dbStatic {

gphPvt &gph(DBBASE *pdbbase);
dbPvd &pvd(DBBASE *pdbbase);
/* The journal of the load in progress, NULL outside a load. */
dbJournal *journal(DBBASE *pdbbase);
/* Remember a record's state before a load changes it (once per load). */
void snapshotRecord(DBBASE *pdbbase, dbRecordNode *precnode);

/* Detailed text of the last failure of dbPutString/dbCreateRecord/... in this thread
 * (empty when the status code says it all). */
std::string &lastError();
void setError(std::string text);

/* Closest name in candidates to name, or "" when none is near. */
std::string suggest(const std::string &name, const std::vector<std::string> &candidates);

/* Definition-building helpers used by the parser; each records its undo in the journal. */
dbMenu *addMenu(DBBASE *pdbbase, const std::string &name,
                const std::vector<std::pair<std::string, std::string>> &choices);
void finishRecordType(DBBASE *pdbbase, dbRecordType *prt);
void addRecordType(DBBASE *pdbbase, dbRecordType *prt);
long addDevice(DBBASE *pdbbase, dbRecordType *prt, const std::string &linkType,
               const std::string &dset, const std::string &choice);
void freeRecordType(dbRecordType *prt);
void freeFldDes(dbFldDes *pfld);
void rebuildDeviceMenu(dbRecordType *prt);

/* Transactions around a load. */
void beginLoad(DBBASE *pdbbase);
void endLoad(DBBASE *pdbbase, bool ok);

/* Loads one file (or stream when fp is given) with macros already parsed into pairs.
 * expandMacros: false reads the text as it is. */
long readDatabase(DBBASE **ppdbbase, const char *filename, FILE *fp, const char *path,
                  const std::vector<std::pair<std::string, std::string>> *macros,
                  const char *substitutions);

char *dupString(const std::string &s);

/* Extra lines for every load error reported while the context is pushed. */
void pushErrorContext(const std::string &text);
void popErrorContext();

} // namespace dbStatic

#endif
