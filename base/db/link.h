/* Link fields: the link types and the address forms they carry. */
#ifndef INC_link_H
#define INC_link_H

#ifdef __cplusplus
extern "C" {
#endif

#define CONSTANT    0
#define PV_LINK     1
#define VME_IO      2
#define CAMAC_IO    3
#define AB_IO       4
#define GPIB_IO     5
#define BITBUS_IO   6
#define MACRO_LINK  7
/* DB_LINK and CA_LINK are set by the run-time when it resolves a PV_LINK. */
#define DB_LINK     10
#define CA_LINK     11
#define INST_IO     12
#define BBGPIB_IO   13
#define RF_IO       14
#define VXI_IO      15
#define LINK_NTYPES 14

typedef struct maplinkType {
    const char *strvalue;
    int         value;
} maplinkType;

/* Name/value table of the link types above. */
extern const maplinkType pamaplinkType[LINK_NTYPES];

#define VXIDYNAMIC 0
#define VXISTATIC  1

/* Options of a PV_LINK / DB_LINK / CA_LINK (pvlMask) */
#define pvlOptMsMode    0x3   /* maximize-severity mode */
#define pvlOptNMS       0
#define pvlOptMS        1
#define pvlOptMSI       2
#define pvlOptMSS       3
#define pvlOptPP        0x4   /* process passive */
#define pvlOptCA        0x8   /* always a CA link */
#define pvlOptCP        0x10  /* CA, process on every monitor */
#define pvlOptCPP       0x20  /* CA, process on monitor if passive */
#define pvlOptFWD       0x40  /* forward link through CA */
#define pvlOptInpNative 0x80
#define pvlOptInpString 0x100
#define pvlOptOutNative 0x200
#define pvlOptOutString 0x400

typedef long (*LINKCVT)();

struct macro_link {
    char *macroStr;
};

struct pv_link {
    char   *pvname;         /* record[.FIELD] linked to */
    void   *precord;        /* record holding this link */
    void   *pvt;            /* run-time private (DB address or CA data) */
    LINKCVT getCvt;         /* input conversion */
    short   pvlMask;
    short   lastGetdbrType;
};

struct vmeio {
    short card;
    short signal;
    char *parm;
};

struct camacio {
    short b;
    short c;
    short n;
    short a;
    short f;
    char *parm;
};

struct rfio {
    short branch;
    short cryo;
    short micro;
    short dataset;
    short element;
    long  ext;
};

struct abio {
    short link;
    short adapter;
    short card;
    short signal;
    short plcflag;
    char *parm;
};

struct gpibio {
    short link;
    short addr;
    char *parm;
};

struct bitbusio {
    unsigned char link;
    unsigned char node;
    unsigned char port;
    unsigned char signal;
    char *parm;
};

struct bbgpibio {
    unsigned char link;
    unsigned char bbaddr;
    unsigned char gpibaddr;
    unsigned char pad;
    char *parm;
};

struct instio {
    char *string;
};

struct vxiio {
    short flag;     /* VXIDYNAMIC: frame/slot, VXISTATIC: logical address */
    short frame;
    short slot;
    short la;
    short signal;
    char *parm;
};

union value {
    char             *constantStr;
    struct macro_link macro_link;
    struct pv_link    pv_link;
    struct vmeio      vmeio;
    struct camacio    camacio;
    struct rfio       rfio;
    struct abio       abio;
    struct gpibio     gpibio;
    struct bitbusio   bitbusio;
    struct instio     instio;
    struct bbgpibio   bbgpibio;
    struct vxiio      vxiio;
};

struct link {
    union value value;
    short       type;
};
typedef struct link DBLINK;

#ifdef __cplusplus
}
#endif

#endif
