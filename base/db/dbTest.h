/* Report and test commands of the run-time database (also shell commands). */
#ifndef INC_dbTest_H
#define INC_dbTest_H

#ifdef __cplusplus
extern "C" {
#endif

/* Field type and value: "DBF_DOUBLE:         1.5". */
long dbgf(const char *pname);
/* Put as a client would (may process the record), then dbgf. */
long dbpf(const char *pname, const char *pvalue);
/* Fields of interest level <= interest_level, alphabetical, four to a line. */
long dbpr(const char *pname, int interest_level);
/* Process the record now, then dbpr level 3. */
long dbtr(const char *pname);
/* Driver and device-support reports. */
long dbior(const char *pdrvName, int interest_level);
/* Hardware links of every record. */
int dbhcr(void);
/* Records per record type. */
long dbnr(int verbose);

#ifdef __cplusplus
}
#endif

#endif
