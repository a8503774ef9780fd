/* The address of one field of one record, as resolved by dbNameToAddr. */
#ifndef INC_dbAddr_H
#define INC_dbAddr_H

struct dbCommon;
struct dbFldDes;

typedef struct dbAddr {
    struct dbCommon *precord;   /* the record */
    void *pfield;               /* the field's storage (or what cvt_dbaddr pointed it at) */
    struct dbFldDes *pfldDes;   /* its definition */
    void *asPvt;                /* access-security member */
    long no_elements;           /* capacity in elements */
    short field_type;           /* DBF_xxx */
    short field_size;           /* bytes of one element */
    short special;              /* SPC_xxx */
    short dbr_field_type;       /* the DBR type the field is served as */
} dbAddr;

typedef dbAddr DBADDR;

#endif
