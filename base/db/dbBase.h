/* The database definitions in memory: menus, record types and their fields, device and
 * driver support, registrars, functions, variables, breakpoint tables, and the records. */
#ifndef INC_dbBase_H
#define INC_dbBase_H

#include "ellLib.h"
#include "epicsTypes.h"
#include "dbFldTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dbMenu {
    ELLNODE node;
    char   *name;
    int     nChoice;
    char  **papChoiceName;   /* C identifiers: menuScanPassive ... */
    char  **papChoiceValue;  /* strings users see: "Passive" ... */
} dbMenu;

typedef struct drvSup {
    ELLNODE       node;
    char         *name;
    struct drvet *pdrvet;    /* set when the driver is registered */
} drvSup;

typedef struct devSup {
    ELLNODE      node;
    char        *name;       /* dset name */
    char        *choice;     /* DTYP string */
    int          link_type;  /* CONSTANT, VME_IO, ... */
    struct dset *pdset;      /* set when the device support is registered */
    struct dsxt *pdsxt;
} devSup;

/* The choices of a DTYP field: one per devSup of the record type, in order. */
typedef struct dbDeviceMenu {
    int    nChoice;
    char **papChoice;
} dbDeviceMenu;

typedef enum { CT_DECIMAL, CT_HEX } ctType;
typedef enum { ASL0, ASL1 } asLevel;

typedef struct brkInt {
    double raw;    /* raw value at the start of the interval */
    double slope;
    double eng;    /* engineering value at the start of the interval */
} brkInt;

typedef struct brkTable {
    ELLNODE        node;
    char          *name;
    long           number;
    struct brkInt *paBrkInt;
} brkTable;

typedef struct dbFldDes {
    char                *prompt;
    char                *name;
    char                *extra;          /* C declaration of a DBF_NOACCESS field */
    struct dbRecordType *pdbRecordType;
    short                indRecordType;  /* index in pdbRecordType->papFldDes */
    short                special;
    dbfType              field_type;
    unsigned int         process_passive : 1;
    unsigned int         prop : 1;
    ctType               base;
    short                promptgroup;
    short                interest;
    asLevel              as_level;
    char                *initial;
    void                *ftPvt;          /* DBF_MENU: dbMenu*, DBF_DEVICE: dbDeviceMenu* */
    short                size;           /* bytes of the field; strings know it from the .dbd */
    unsigned short       offset;         /* from the start of the record */
} dbFldDes;

typedef struct dbInfoNode {
    ELLNODE node;
    char   *name;
    char   *string;
    void   *pointer;
} dbInfoNode;

#define DBRN_FLAGS_VISIBLE  1
#define DBRN_FLAGS_ISALIAS  2
#define DBRN_FLAGS_HASALIAS 4

typedef struct dbRecordNode {
    ELLNODE              node;
    void                *precord;
    char                *recordname;
    ELLLIST              infoList;
    int                  flags;
    struct dbRecordNode *aliasedRecnode; /* an alias: the record it names */
    void                *pvt;            /* static database private */
} dbRecordNode;

/* Pseudo fields of a record type such as RTYP. */
typedef struct dbRecordAttribute {
    ELLNODE   node;
    char     *name;
    dbFldDes *pdbFldDes;
    char      value[MAX_STRING_SIZE];
} dbRecordAttribute;

typedef struct dbText {
    ELLNODE node;
    char   *text;
} dbText;

typedef struct dbVariableDef {
    ELLNODE node;
    char   *name;
    char   *type;   /* "int" or "double" */
} dbVariableDef;

typedef struct dbRecordType {
    ELLNODE    node;
    ELLLIST    attributeList;   /* dbRecordAttribute */
    ELLLIST    recList;         /* dbRecordNode, sorted by name */
    ELLLIST    devList;         /* devSup */
    ELLLIST    cdefList;        /* dbText: the '%' lines of the definition */
    char      *name;
    short      no_fields;
    short      no_prompt;       /* fields with a prompt group */
    short      no_links;
    short      no_aliases;
    short     *link_ind;        /* papFldDes indexes of the link fields */
    char     **papsortFldName;  /* field names in sorted order */
    short     *sortFldInd;      /* papFldDes index of each sorted name */
    dbFldDes  *pvalFldDes;      /* the VAL field, if any */
    short      indvalFlddes;
    dbFldDes **papFldDes;       /* fields in definition order */
    int        rec_size;        /* set by the record type's size-and-offset function */
} dbRecordType;

struct dbPvd;
struct gphPvt;

typedef struct dbBase {
    ELLLIST        menuList;
    ELLLIST        recordTypeList;
    ELLLIST        drvList;
    ELLLIST        registrarList;   /* dbText */
    ELLLIST        functionList;    /* dbText */
    ELLLIST        variableList;    /* dbVariableDef */
    ELLLIST        bptList;         /* brkTable */
    void          *pathPvt;
    struct dbPvd  *ppvd;            /* record names */
    struct gphPvt *pgpHash;         /* definitions by name */
    short          ignoreMissingMenus;
    short          loadCdefs;
} dbBase;

#ifdef __cplusplus
}
#endif

#endif
