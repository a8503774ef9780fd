// Private interfaces shared by the run-time database's own sources.
#ifndef INC_dbRuntimePvt_H
#define INC_dbRuntimePvt_H

#include <functional>
#include <string>

#include "dbAccess.h"
#include "dbStaticLib.h"

struct dbCommon;
struct rset;

// Every record of the database (aliases skipped), in record-type then name order.
void dbRtForEachRecord(const std::function<void(dbCommon *)> &fn);
// Every record reached from prec through a database link (INP, OUT, FLNK, ...).
void dbRtForEachDbLinkTarget(dbCommon *prec, const std::function<void(dbCommon *)> &fn);
// Every link field of a record, with its field description.
void dbRtForEachLink(dbCommon *prec, const std::function<void(dbFldDes *, DBLINK *)> &fn);

// Element-wise conversion between a field's storage and a request buffer.
long dbRtGetConvert(const dbAddr *paddr, const void *pfrom, short dbrType, void *pto, long n);
long dbRtPutConvert(const dbAddr *paddr, void *pto, short dbrType, const void *pfrom, long n);
// A constant link's text loaded into storage of a field type.
long dbRtConvertString(const char *text, short dbfType, short size, void *pdest);
// Field value as text for the report commands (menus as choices, links as their text).
std::string dbRtFieldString(const dbAddr *paddr);

// Resolution of one link field at iocInit (or after a run-time change).
void dbRtInitLink(dbCommon *prec, dbFldDes *pfld, DBLINK *plink);
// Undo of dbRtInitLink before a link field is rewritten.
void dbRtRemoveLink(dbCommon *prec, DBLINK *plink);

// Processing of a target reached through a link, with put-notify bookkeeping.
long dbRtProcessTarget(dbCommon *psrc, dbCommon *pdst);

// Report helper: the record and field name text "rec.FIELD".
std::string dbRtAddrName(const dbAddr *paddr);

// Put-notify bookkeeping (dbNotify.cpp).
void dbNotifyAddPvt(dbCommon *pfrom, dbCommon *pto);

// Event subscriptions are gone for a record that is about to be freed.
void dbRtScanInitRecord(dbCommon *prec);

#endif
