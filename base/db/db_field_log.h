/* A value captured when an event was posted, handed to the subscriber with the event. */
#ifndef INC_db_field_log_H
#define INC_db_field_log_H

#include "epicsTypes.h"
#include "epicsTime.h"

union native_value {
    char dbf_string[MAX_STRING_SIZE];
    epicsInt8 dbf_char;
    epicsUInt8 dbf_uchar;
    epicsInt16 dbf_short;
    epicsUInt16 dbf_ushort;
    epicsInt32 dbf_long;
    epicsUInt32 dbf_ulong;
    epicsFloat32 dbf_float;
    epicsFloat64 dbf_double;
    epicsEnum16 dbf_enum;
};

/* Arrays are not captured: a subscriber reads them from the record when it is told. */
typedef struct db_field_log {
    unsigned short stat;
    unsigned short sevr;
    epicsTimeStamp time;
    union native_value field;
} db_field_log;

#endif
