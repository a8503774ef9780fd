/* General definitions shared by the database and its support modules. */
#ifndef INC_dbDefs_H
#define INC_dbDefs_H

#include <stddef.h>

#include "epicsTypes.h"

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifndef LOCAL
#define LOCAL static
#endif

/* Number of elements of a true array (not of a pointer). */
#ifndef NELEMENTS
#define NELEMENTS(array) (sizeof(array) / sizeof((array)[0]))
#endif

/* Byte offset of a member, as an int (the shape record support tables use). */
#define OFFSET(structure, member) ((int)offsetof(structure, member))

/* The enclosing structure of a member pointer. */
#ifndef CONTAINER
#define CONTAINER(ptr, structure, member) \
    ((structure *)((char *)(ptr) - offsetof(structure, member)))
#endif

/* Record and PV name sizes: 60 characters plus the terminator. */
#define PVNAME_STRINGSZ 61
#define PVNAME_SZ (PVNAME_STRINGSZ - 1)

/* Longest link text, terminator included. */
#define PVLINK_STRINGSZ 1024

/* Most choices of a DBF_ENUM/menu field held for CA (16 states of mbbi/mbbo plus spare). */
#define DB_MAX_CHOICES 30

#endif
