/* Fixed-width types used on the wire, in registers and in record fields. */
#ifndef INC_epicsTypes_H
#define INC_epicsTypes_H

#include <stdint.h>

typedef int8_t   epicsInt8;
typedef uint8_t  epicsUInt8;
typedef int16_t  epicsInt16;
typedef uint16_t epicsUInt16;
typedef int32_t  epicsInt32;
typedef uint32_t epicsUInt32;
typedef int64_t  epicsInt64;
typedef uint64_t epicsUInt64;
typedef float    epicsFloat32;
typedef double   epicsFloat64;
typedef epicsUInt16 epicsEnum16;
typedef int      epicsStatus;

/* Length of a fixed string value, terminator included. */
#define MAX_STRING_SIZE 40
typedef char epicsOldString[MAX_STRING_SIZE];

typedef enum { epicsFalse = 0, epicsTrue = 1 } epicsBoolean;

#endif
