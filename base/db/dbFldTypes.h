/* Field types of the database definitions and the request types that mirror them. */
#ifndef INC_dbFldTypes_H
#define INC_dbFldTypes_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DBF_STRING,
    DBF_CHAR,
    DBF_UCHAR,
    DBF_SHORT,
    DBF_USHORT,
    DBF_LONG,
    DBF_ULONG,
    DBF_FLOAT,
    DBF_DOUBLE,
    DBF_ENUM,
    DBF_MENU,
    DBF_DEVICE,
    DBF_INLINK,
    DBF_OUTLINK,
    DBF_FWDLINK,
    DBF_NOACCESS
} dbfType;
#define DBF_NTYPES (DBF_NOACCESS + 1)

typedef struct mapdbfType {
    const char *strvalue;
    dbfType     value;
} mapdbfType;

/* "DBF_STRING" ... "DBF_NOACCESS", indexed by dbfType. */
extern const mapdbfType pamapdbfType[DBF_NTYPES];

/* Request buffer types (the run-time and Channel Access see these). */
#define DBR_STRING   0
#define DBR_CHAR     1
#define DBR_UCHAR    2
#define DBR_SHORT    3
#define DBR_USHORT   4
#define DBR_LONG     5
#define DBR_ULONG    6
#define DBR_FLOAT    7
#define DBR_DOUBLE   8
#define DBR_ENUM     9
#define DBR_PUT_ACKT (DBR_ENUM + 1)
#define DBR_PUT_ACKS (DBR_PUT_ACKT + 1)
#define DBR_NOACCESS (DBR_PUT_ACKS + 1)
#define VALID_DB_REQ(x)   ((x) >= 0 && (x) <= DBR_ENUM)
#define INVALID_DB_REQ(x) ((x) < 0 || (x) > DBR_ENUM)

#ifdef __cplusplus
}
#endif

#endif
