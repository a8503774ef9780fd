/* Hand-written layouts of the test record types, as a generated header would give them. */
#ifndef INC_dbStaticTestSupport_H
#define INC_dbStaticTestSupport_H

#include <string>

#include "dbStaticLib.h"
#include "epicsTypes.h"
#include "link.h"

struct tstRecord {
    char name[61];
    char desc[41];
    epicsEnum16 scan;
    epicsEnum16 dtyp;
    epicsInt16 disv;
    DBLINK flnk;
    epicsFloat64 val;
    DBLINK inp;
    DBLINK outl;
    epicsInt8 c;
    epicsUInt8 uc;
    epicsInt16 s;
    epicsUInt16 us;
    epicsInt32 l;
    epicsUInt32 ul;
    epicsUInt32 hx;
    epicsFloat32 f;
    epicsEnum16 e;
    epicsEnum16 mode;
    epicsEnum16 unit;
    char egu[8];
    void *pvt;
};

struct toutRecord {
    char name[61];
    char desc[41];
    epicsEnum16 dtyp;
    DBLINK out;
    epicsInt32 val;
};

struct tselRecord {
    char name[61];
    char desc[41];
    epicsEnum16 dtyp;
    epicsEnum16 selm;
    epicsUInt16 seln;
    DBLINK inpa;
    DBLINK inpb;
    epicsFloat64 val;
};

/* Loads dbStaticTest.dbd into pdbbase and registers both layouts. */
void tstLoadDefinitions();
/* Registers the layouts of the test record types with the loaded database. */
void tstRegisterRecordTypes(DBBASE *pbase);

/* Everything errlog printed while fn ran. */
std::string tstErrlogText();
void tstErrlogStart();

/* Everything written to stdout while fn ran. */
std::string tstCaptureStdout(void (*fn)(void *), void *arg);

#endif
