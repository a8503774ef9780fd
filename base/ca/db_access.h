/*
 * Channel Access data request types (DBR_*) and the C structures that carry them.
 *
 * These are the CA client's view of data: the type codes a client asks for, and the host
 * structures a value arrives in. The structure layouts equal the wire layouts field for field
 * (the RISC_pad members keep every value naturally aligned), so offsets here are also wire
 * offsets; the bytes on the wire are big-endian. Converting between the two is done by the
 * codec in caProto.h.
 *
 * The database has request codes of its own with the same names and other values
 * (dbFldTypes.h). A translation unit that needs both defines db_accessHFORdb_accessC before
 * including this header: the colliding plain codes (DBR_STRING ... DBR_DOUBLE, DBR_INT,
 * DBR_PUT_ACKT, DBR_PUT_ACKS and the DBF_* codes) are then left out, and everything else
 * (structures, tables, the compound codes DBR_STS_STRING ... DBR_CLASS_NAME) stays.
 */
#ifndef INC_db_access_H
#define INC_db_access_H

#include <stddef.h>

#include "epicsTypes.h"
#include "epicsTime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each GR and CTRL structure keeps 8 bytes for units, terminator included; the server's copyUnits
   writes at most 7 characters and then a NUL. */
#define MAX_UNITS_SIZE          8
/* Each enum state string slot is 26 bytes, terminator included, so a state name can hold up to 25
   characters. */
#define MAX_ENUM_STRING_SIZE    26
/* This is the number of rows in strs of dbr_gr_enum and dbr_ctrl_enum; the server caps no_str at
   this count. */
#define MAX_ENUM_STATES         16

/* These are the same sizes under the dimension names; the description and name dimensions below
   stand on their own and are not used by the structures in this header. */
#define db_strval_dim       MAX_STRING_SIZE
#define db_units_dim        MAX_UNITS_SIZE
#define db_desc_dim         24
#define db_name_dim         36
#define db_state_dim        MAX_ENUM_STATES
#define db_state_text_dim   MAX_ENUM_STRING_SIZE

/* Value types of the plain requests. */
typedef epicsOldString  dbr_string_t;
/* A CA char is unsigned, so clamping a limit into it saturates at 0 and 255. */
typedef epicsUInt8      dbr_char_t;
typedef epicsInt16      dbr_short_t;
typedef epicsUInt16     dbr_ushort_t;
/* dbr_int_t is the same 16-bit signed type as dbr_short_t, which is why every INT code and
   structure equals its SHORT twin. */
typedef epicsInt16      dbr_int_t;
/* An enum value is an unsigned 16-bit index into the strs table of the GR and CTRL enum forms. */
typedef epicsUInt16     dbr_enum_t;
typedef epicsInt32      dbr_long_t;
typedef epicsUInt32     dbr_ulong_t;
typedef epicsFloat32    dbr_float_t;
typedef epicsFloat64    dbr_double_t;
/* These are the values a client writes with the two write-only acknowledgement requests. */
typedef epicsUInt16     dbr_put_ackt_t;
typedef epicsUInt16     dbr_put_acks_t;
/* The STSACK request carries its value as a string, after the four acknowledgement fields. */
typedef epicsOldString  dbr_stsack_string_t;
typedef epicsOldString  dbr_class_name_t;

#ifndef db_accessHFORdb_accessC
/* Field (native) types as a CA client sees them. */
#define DBF_STRING      0
/* INT and SHORT name the same code, so code 1 is always a 16-bit signed value. */
#define DBF_INT         1
#define DBF_SHORT       1
#define DBF_FLOAT       2
#define DBF_ENUM        3
#define DBF_CHAR        4
#define DBF_LONG        5
#define DBF_DOUBLE      6
/* DBF_NO_ACCESS is one past LAST_TYPE, so VALID_DB_FIELD rejects it while dbf_type_to_text still
   names it. */
#define DBF_NO_ACCESS   7

/* Plain value requests. */
#define DBR_STRING      0
/* Each plain request code equals its field code, which is why dbf_type_to_DBR passes a valid type
   through unchanged. */
#define DBR_INT         1
#define DBR_SHORT       1
#define DBR_FLOAT       2
#define DBR_ENUM        3
#define DBR_CHAR        4
#define DBR_LONG        5
#define DBR_DOUBLE      6
/* Codes 35 and 36 lie inside the VALID_DB_REQ range, but they are write-only; the server's read
   path refuses them by number. */
#define DBR_PUT_ACKT    35
#define DBR_PUT_ACKS    36
#endif /* db_accessHFORdb_accessC */

/* Each class takes a block of LAST_TYPE + 1 = 7 codes, and a class-k code is base + 7k. For
   example, DOUBLE 6 becomes STS 13, TIME 20, GR 27 and CTRL 34; the dbr_type_is_* and
   dbf_type_to_DBR_* macros below depend on this arithmetic. */
#define LAST_TYPE       6
/* The range 0..6 excludes DBF_NO_ACCESS (7), so a field of that type counts as invalid here. */
#define VALID_DB_FIELD(x)   ((x) >= 0 && (x) <= LAST_TYPE)
#define INVALID_DB_FIELD(x) ((x) < 0 || (x) > LAST_TYPE)

/* Value with alarm status and severity. */
#define DBR_STS_STRING  7
/* The STS codes run from 7 to 34 in steps of the seven-code block; INT and SHORT share each code,
   as in the plain block. */
#define DBR_STS_INT     8
#define DBR_STS_SHORT   8
#define DBR_STS_FLOAT   9
#define DBR_STS_ENUM    10
#define DBR_STS_CHAR    11
#define DBR_STS_LONG    12
#define DBR_STS_DOUBLE  13
/* ... and the time stamp. */
#define DBR_TIME_STRING 14
/* TIME codes are STS codes plus 7, in the same base order. */
#define DBR_TIME_INT    15
#define DBR_TIME_SHORT  15
#define DBR_TIME_FLOAT  16
#define DBR_TIME_ENUM   17
#define DBR_TIME_CHAR   18
#define DBR_TIME_LONG   19
#define DBR_TIME_DOUBLE 20
/* ... status, severity and display information (units, limits, precision, enum strings). */
#define DBR_GR_STRING   21
/* GR codes are TIME codes plus 7. */
#define DBR_GR_INT      22
#define DBR_GR_SHORT    22
#define DBR_GR_FLOAT    23
#define DBR_GR_ENUM     24
#define DBR_GR_CHAR     25
#define DBR_GR_LONG     26
#define DBR_GR_DOUBLE   27
/* ... and control limits. */
#define DBR_CTRL_STRING 28
/* CTRL codes are GR codes plus 7; DBR_CTRL_DOUBLE (34) is the last code the modulo macros below
   accept. */
#define DBR_CTRL_INT    29
#define DBR_CTRL_SHORT  29
#define DBR_CTRL_FLOAT  30
#define DBR_CTRL_ENUM   31
#define DBR_CTRL_CHAR   32
#define DBR_CTRL_LONG   33
#define DBR_CTRL_DOUBLE 34
/* Alarm acknowledgement: two write-only requests and one read-only. */
#define DBR_STSACK_STRING 37
/* Read-only: the record type name. */
#define DBR_CLASS_NAME  38

/* The per-type tables are dimensioned LAST_BUFFER_TYPE + 1 = 39, one entry per code from 0 to 38. */
#define LAST_BUFFER_TYPE    DBR_CLASS_NAME
/* This test accepts every code in 0..38, including the write-only 35 and 36; callers that read
   have to exclude those codes themselves. */
#define VALID_DB_REQ(x)     ((x) >= 0 && (x) <= LAST_BUFFER_TYPE)
#define INVALID_DB_REQ(x)   ((x) < 0 || (x) > LAST_BUFFER_TYPE)

/* ---- status ---- */
struct dbr_sts_string {
    /* Status and severity are signed 16-bit in every form except STSACK; the server narrows the
       database values into them with a cast. */
    dbr_short_t     status;
    dbr_short_t     severity;
    dbr_string_t    value;
};
struct dbr_sts_short {
    dbr_short_t     status;
    dbr_short_t     severity;
    dbr_short_t     value;
};
struct dbr_sts_int {
    dbr_short_t     status;
    dbr_short_t     severity;
    dbr_short_t     value;
};
struct dbr_sts_float {
    dbr_short_t     status;
    dbr_short_t     severity;
    dbr_float_t     value;
};
struct dbr_sts_enum {
    dbr_short_t     status;
    dbr_short_t     severity;
    dbr_enum_t      value;
};
struct dbr_sts_char {
    dbr_short_t     status;
    dbr_short_t     severity;
    /* The single pad byte puts the char value at offset 5, after status (0) and severity (2). */
    dbr_char_t      RISC_pad;
    dbr_char_t      value;
};
struct dbr_sts_long {
    dbr_short_t     status;
    dbr_short_t     severity;
    dbr_long_t      value;
};
struct dbr_sts_double {
    dbr_short_t     status;
    dbr_short_t     severity;
    /* The 4-byte pad moves the double from offset 4 to offset 8, so it is 8-byte aligned. */
    dbr_long_t      RISC_pad;
    dbr_double_t    value;
};

/* Alarm acknowledgement state; status and severity are unsigned here. */
struct dbr_stsack_string {
    /* In this form status and severity are unsigned and ackt and acks sit at offsets 4 and 6,
       which puts the string value at offset 8. */
    dbr_ushort_t    status;
    dbr_ushort_t    severity;
    dbr_ushort_t    ackt;
    dbr_ushort_t    acks;
    dbr_string_t    value;
};

/* ---- time ---- */
struct dbr_time_string {
    dbr_short_t     status;
    dbr_short_t     severity;
    /* In every TIME structure the stamp follows status and severity at offset 4; the server copies
       the time block there without looking at the value type. */
    epicsTimeStamp  stamp;
    dbr_string_t    value;
};
struct dbr_time_short {
    dbr_short_t     status;
    dbr_short_t     severity;
    epicsTimeStamp  stamp;
    /* epicsTimeStamp is two 32-bit fields and ends at offset 12; this pad puts the short value at
       offset 14. */
    dbr_short_t     RISC_pad;
    dbr_short_t     value;
};
struct dbr_time_int {
    dbr_short_t     status;
    dbr_short_t     severity;
    epicsTimeStamp  stamp;
    dbr_short_t     RISC_pad;
    dbr_short_t     value;
};
struct dbr_time_float {
    dbr_short_t     status;
    dbr_short_t     severity;
    epicsTimeStamp  stamp;
    dbr_float_t     value;
};
struct dbr_time_enum {
    dbr_short_t     status;
    dbr_short_t     severity;
    epicsTimeStamp  stamp;
    /* The pad places the enum value at offset 14, the same as in the short form. */
    dbr_short_t     RISC_pad;
    dbr_enum_t      value;
};
struct dbr_time_char {
    dbr_short_t     status;
    dbr_short_t     severity;
    epicsTimeStamp  stamp;
    /* Two pad bytes plus the one below put the char value at offset 15. */
    dbr_short_t     RISC_pad0;
    dbr_char_t      RISC_pad1;
    dbr_char_t      value;
};
struct dbr_time_long {
    dbr_short_t     status;
    dbr_short_t     severity;
    epicsTimeStamp  stamp;
    dbr_long_t      value;
};
struct dbr_time_double {
    dbr_short_t     status;
    dbr_short_t     severity;
    epicsTimeStamp  stamp;
    /* The 4-byte pad puts the double at offset 16, a multiple of 8. */
    dbr_long_t      RISC_pad;
    dbr_double_t    value;
};

/* ---- graphic (display) ---- */
/* A string has no display information: the GR and CTRL forms are the STS form. */
struct dbr_gr_string {
    dbr_short_t     status;
    dbr_short_t     severity;
    dbr_string_t    value;
};
struct dbr_gr_short {
    dbr_short_t     status;
    dbr_short_t     severity;
    /* Units start at offset 4, and the limits then follow in the fixed order: display, alarm,
       warning, warning, alarm. */
    char            units[MAX_UNITS_SIZE];
    dbr_short_t     upper_disp_limit;
    dbr_short_t     lower_disp_limit;
    dbr_short_t     upper_alarm_limit;
    dbr_short_t     upper_warning_limit;
    dbr_short_t     lower_warning_limit;
    dbr_short_t     lower_alarm_limit;
    dbr_short_t     value;
};
struct dbr_gr_int {
    dbr_short_t     status;
    dbr_short_t     severity;
    char            units[MAX_UNITS_SIZE];
    dbr_short_t     upper_disp_limit;
    dbr_short_t     lower_disp_limit;
    dbr_short_t     upper_alarm_limit;
    dbr_short_t     upper_warning_limit;
    dbr_short_t     lower_warning_limit;
    dbr_short_t     lower_alarm_limit;
    dbr_short_t     value;
};
struct dbr_gr_float {
    dbr_short_t     status;
    dbr_short_t     severity;
    /* Precision (offset 4) and its pad put units at offset 8 and the first float limit at 16. */
    dbr_short_t     precision;
    dbr_short_t     RISC_pad0;
    char            units[MAX_UNITS_SIZE];
    dbr_float_t     upper_disp_limit;
    dbr_float_t     lower_disp_limit;
    dbr_float_t     upper_alarm_limit;
    dbr_float_t     upper_warning_limit;
    dbr_float_t     lower_warning_limit;
    dbr_float_t     lower_alarm_limit;
    dbr_float_t     value;
};
struct dbr_gr_enum {
    dbr_short_t     status;
    dbr_short_t     severity;
    /* no_str tells how many rows of strs are filled; strs starts at offset 6 and takes 16 × 26 =
       416 bytes, so value lands at offset 422. */
    dbr_short_t     no_str;
    char            strs[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE];
    dbr_enum_t      value;
};
struct dbr_gr_char {
    dbr_short_t     status;
    dbr_short_t     severity;
    char            units[MAX_UNITS_SIZE];
    dbr_char_t      upper_disp_limit;
    dbr_char_t      lower_disp_limit;
    dbr_char_t      upper_alarm_limit;
    dbr_char_t      upper_warning_limit;
    dbr_char_t      lower_warning_limit;
    dbr_char_t      lower_alarm_limit;
    /* Six char limits fill offsets 12 to 17; this pad puts the value at offset 19. */
    dbr_char_t      RISC_pad;
    dbr_char_t      value;
};
struct dbr_gr_long {
    dbr_short_t     status;
    dbr_short_t     severity;
    char            units[MAX_UNITS_SIZE];
    dbr_long_t      upper_disp_limit;
    dbr_long_t      lower_disp_limit;
    dbr_long_t      upper_alarm_limit;
    dbr_long_t      upper_warning_limit;
    dbr_long_t      lower_warning_limit;
    dbr_long_t      lower_alarm_limit;
    dbr_long_t      value;
};
struct dbr_gr_double {
    dbr_short_t     status;
    dbr_short_t     severity;
    /* As in the float form, precision and its pad put units at 8, so the first double limit sits
       at 16, which is 8-byte aligned. */
    dbr_short_t     precision;
    dbr_short_t     RISC_pad0;
    char            units[MAX_UNITS_SIZE];
    dbr_double_t    upper_disp_limit;
    dbr_double_t    lower_disp_limit;
    dbr_double_t    upper_alarm_limit;
    dbr_double_t    upper_warning_limit;
    dbr_double_t    lower_warning_limit;
    dbr_double_t    lower_alarm_limit;
    dbr_double_t    value;
};

/* ---- control ---- */
struct dbr_ctrl_string {
    dbr_short_t     status;
    dbr_short_t     severity;
    dbr_string_t    value;
};
struct dbr_ctrl_short {
    dbr_short_t     status;
    dbr_short_t     severity;
    char            units[MAX_UNITS_SIZE];
    dbr_short_t     upper_disp_limit;
    dbr_short_t     lower_disp_limit;
    dbr_short_t     upper_alarm_limit;
    dbr_short_t     upper_warning_limit;
    dbr_short_t     lower_warning_limit;
    dbr_short_t     lower_alarm_limit;
    /* The control limits come after the four alarm and warning limits and before the value. */
    dbr_short_t     upper_ctrl_limit;
    dbr_short_t     lower_ctrl_limit;
    dbr_short_t     value;
};
struct dbr_ctrl_int {
    dbr_short_t     status;
    dbr_short_t     severity;
    char            units[MAX_UNITS_SIZE];
    dbr_short_t     upper_disp_limit;
    dbr_short_t     lower_disp_limit;
    dbr_short_t     upper_alarm_limit;
    dbr_short_t     upper_warning_limit;
    dbr_short_t     lower_warning_limit;
    dbr_short_t     lower_alarm_limit;
    dbr_short_t     upper_ctrl_limit;
    dbr_short_t     lower_ctrl_limit;
    dbr_short_t     value;
};
struct dbr_ctrl_float {
    dbr_short_t     status;
    dbr_short_t     severity;
    /* This field sits where the GR form's precision does, so the CTRL and GR prefixes line up. */
    dbr_short_t     precision;
    dbr_short_t     RISC_pad;
    char            units[MAX_UNITS_SIZE];
    dbr_float_t     upper_disp_limit;
    dbr_float_t     lower_disp_limit;
    dbr_float_t     upper_alarm_limit;
    dbr_float_t     upper_warning_limit;
    dbr_float_t     lower_warning_limit;
    dbr_float_t     lower_alarm_limit;
    dbr_float_t     upper_ctrl_limit;
    dbr_float_t     lower_ctrl_limit;
    dbr_float_t     value;
};
struct dbr_ctrl_enum {
    dbr_short_t     status;
    dbr_short_t     severity;
    /* The CTRL enum form has the same fields as the GR form, so one filler serves both. */
    dbr_short_t     no_str;
    char            strs[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE];
    dbr_enum_t      value;
};
struct dbr_ctrl_char {
    dbr_short_t     status;
    dbr_short_t     severity;
    char            units[MAX_UNITS_SIZE];
    dbr_char_t      upper_disp_limit;
    dbr_char_t      lower_disp_limit;
    dbr_char_t      upper_alarm_limit;
    dbr_char_t      upper_warning_limit;
    dbr_char_t      lower_warning_limit;
    dbr_char_t      lower_alarm_limit;
    dbr_char_t      upper_ctrl_limit;
    dbr_char_t      lower_ctrl_limit;
    /* Eight char limits fill offsets 12 to 19; this pad puts the value at offset 21. */
    dbr_char_t      RISC_pad;
    dbr_char_t      value;
};
struct dbr_ctrl_long {
    dbr_short_t     status;
    dbr_short_t     severity;
    char            units[MAX_UNITS_SIZE];
    dbr_long_t      upper_disp_limit;
    dbr_long_t      lower_disp_limit;
    dbr_long_t      upper_alarm_limit;
    dbr_long_t      upper_warning_limit;
    dbr_long_t      lower_warning_limit;
    dbr_long_t      lower_alarm_limit;
    dbr_long_t      upper_ctrl_limit;
    dbr_long_t      lower_ctrl_limit;
    dbr_long_t      value;
};
struct dbr_ctrl_double {
    dbr_short_t     status;
    dbr_short_t     severity;
    dbr_short_t     precision;
    dbr_short_t     RISC_pad0;
    char            units[MAX_UNITS_SIZE];
    dbr_double_t    upper_disp_limit;
    dbr_double_t    lower_disp_limit;
    dbr_double_t    upper_alarm_limit;
    dbr_double_t    upper_warning_limit;
    dbr_double_t    lower_warning_limit;
    dbr_double_t    lower_alarm_limit;
    dbr_double_t    upper_ctrl_limit;
    dbr_double_t    lower_ctrl_limit;
    /* After eight doubles from offset 16, the value sits at offset 80. */
    dbr_double_t    value;
};

/* Any request's buffer. */
union db_access_val {
    /* A union is as large as its largest member, so one db_access_val holds a single element of
       any request type. */
    dbr_string_t                strval;
    dbr_short_t                 shrtval;
    dbr_short_t                 intval;
    dbr_float_t                 fltval;
    dbr_enum_t                  enmval;
    dbr_char_t                  charval;
    dbr_long_t                  longval;
    dbr_double_t                doubleval;
    struct dbr_sts_string       sstrval;
    struct dbr_sts_short        sshrtval;
    struct dbr_sts_int          sintval;
    struct dbr_sts_float        sfltval;
    struct dbr_sts_enum         senmval;
    struct dbr_sts_char         schrval;
    struct dbr_sts_long         slngval;
    struct dbr_sts_double       sdblval;
    struct dbr_time_string      tstrval;
    struct dbr_time_short       tshrtval;
    struct dbr_time_int         tintval;
    struct dbr_time_float       tfltval;
    struct dbr_time_enum        tenmval;
    struct dbr_time_char        tchrval;
    struct dbr_time_long        tlngval;
    struct dbr_time_double      tdblval;
    /* The GR and CTRL string members use the STS structure, matching the note that string forms
       carry no display information. */
    struct dbr_sts_string       gstrval;
    struct dbr_gr_short         gshrtval;
    struct dbr_gr_int           gintval;
    struct dbr_gr_float         gfltval;
    struct dbr_gr_enum          genmval;
    struct dbr_gr_char          gchrval;
    struct dbr_gr_long          glngval;
    struct dbr_gr_double        gdblval;
    struct dbr_sts_string       cstrval;
    struct dbr_ctrl_short       cshrtval;
    struct dbr_ctrl_int         cintval;
    struct dbr_ctrl_float       cfltval;
    struct dbr_ctrl_enum        cenmval;
    struct dbr_ctrl_char        cchrval;
    struct dbr_ctrl_long        clngval;
    struct dbr_ctrl_double      cdblval;
    /* The two acknowledgement puts are single unsigned 16-bit values. */
    dbr_put_ackt_t              putackt;
    dbr_put_acks_t              putacks;
    struct dbr_stsack_string    sastrval;
    dbr_string_t                classname;
};

/* Size of one request of each type (metadata and one value). */
extern const unsigned short dbr_size[LAST_BUFFER_TYPE + 1];
/* Size of one value element of each type. */
extern const unsigned short dbr_value_size[LAST_BUFFER_TYPE + 1];
/* Where the first value element starts in each type. */
extern const unsigned short dbr_value_offset[LAST_BUFFER_TYPE + 1];

/* Each code is sorted into integer, floating or string value class, which tells a converter how to
   treat its elements. */
enum dbr_value_class {
    dbr_class_int,
    dbr_class_float,
    dbr_class_string,
    dbr_class_max
};
/* This table is indexed by request code, 0 to 38. */
extern const enum dbr_value_class dbr_value_class[LAST_BUFFER_TYPE + 1];

/* Bytes for COUNT elements of TYPE; a count of 0 still takes one element's room. */
#define dbr_size_n(TYPE, COUNT) \
    ((unsigned)((COUNT) <= 0 ? dbr_size[TYPE] \
                             : dbr_size[TYPE] + ((COUNT) - 1) * dbr_value_size[TYPE]))

/* Address of the first value element inside a request buffer. */
#define dbr_value_ptr(PDBR, DBR_TYPE) \
    ((void *)(((char *)(PDBR)) + dbr_value_offset[DBR_TYPE]))
/* This is the const twin of dbr_value_ptr; it adds the value offset recorded for DBR_TYPE to the
   buffer address. */
#define dbr_value_ptr_const(PDBR, DBR_TYPE) \
    ((const void *)(((const char *)(PDBR)) + dbr_value_offset[DBR_TYPE]))

/* There are LAST_TYPE + 3 = 9 entries: index 0 names -1, indexes 1 to 7 name field types 0 to 6,
   and index 8 names DBF_NO_ACCESS. */
extern const char *dbf_text[LAST_TYPE + 3];
/* This is the number of entries in dbf_text. */
extern const short dbf_text_dim;
/* This string is returned for any field type outside -1 to 7. */
extern const char *dbf_text_invalid;

/* There is one name per request code, 0 to 38. */
extern const char *dbr_text[LAST_BUFFER_TYPE + 1];
extern const short dbr_text_dim;
/* This string is returned for any request code outside 0 to 38. */
extern const char *dbr_text_invalid;

/* dbf_text[0] names the "not connected" type -1. */
#define dbf_type_to_text(type) \
    (((type) >= -1 && (type) <= LAST_TYPE + 1) ? dbf_text[(type) + 1] : dbf_text_invalid)

/* An out-of-range code gives dbr_text_invalid rather than reading past the table. */
#define dbr_type_to_text(type) \
    (((type) >= 0 && (type) <= LAST_BUFFER_TYPE) ? dbr_text[type] : dbr_text_invalid)

/* This is the same test as VALID_DB_FIELD, so DBF_NO_ACCESS fails it. */
#define dbf_type_is_valid(type)  ((type) >= 0 && (type) <= LAST_TYPE)
#define dbr_type_is_valid(type)  ((type) >= 0 && (type) <= LAST_BUFFER_TYPE)
/* The plain request codes occupy the same numbers as the valid field types. */
#define dbr_type_is_plain(type)  ((type) >= 0 && (type) <= LAST_TYPE)
/* Each class test checks only that the code falls in its seven-code block. */
#define dbr_type_is_STS(type)    ((type) >= DBR_STS_STRING && (type) <= DBR_STS_DOUBLE)
#define dbr_type_is_TIME(type)   ((type) >= DBR_TIME_STRING && (type) <= DBR_TIME_DOUBLE)
#define dbr_type_is_GR(type)     ((type) >= DBR_GR_STRING && (type) <= DBR_GR_DOUBLE)
#define dbr_type_is_CTRL(type)   ((type) >= DBR_CTRL_STRING && (type) <= DBR_CTRL_DOUBLE)
/* The test matches on the remainder modulo 7 within 0 to 34. For example, 21 (GR_STRING) gives
   remainder 0 and is true, while 35 also gives remainder 0 but fails the upper bound, and 37
   (STSACK_STRING) is likewise false. */
#define dbr_type_is_STRING(type) \
    ((type) >= 0 && (type) <= DBR_CTRL_DOUBLE && (type) % (LAST_TYPE + 1) == 0)
/* Remainder 1 is SHORT/INT; for example, 29 (CTRL_SHORT) % 7 = 1. */
#define dbr_type_is_SHORT(type) \
    ((type) >= 0 && (type) <= DBR_CTRL_DOUBLE && (type) % (LAST_TYPE + 1) == 1)
/* Remainder 2 is FLOAT; for example, 16 (TIME_FLOAT) is true. */
#define dbr_type_is_FLOAT(type) \
    ((type) >= 0 && (type) <= DBR_CTRL_DOUBLE && (type) % (LAST_TYPE + 1) == 2)
/* Remainder 3 is ENUM; for example, 24 (GR_ENUM) is true. */
#define dbr_type_is_ENUM(type) \
    ((type) >= 0 && (type) <= DBR_CTRL_DOUBLE && (type) % (LAST_TYPE + 1) == 3)
/* Remainder 4 is CHAR; for example, 11 (STS_CHAR) is true. */
#define dbr_type_is_CHAR(type) \
    ((type) >= 0 && (type) <= DBR_CTRL_DOUBLE && (type) % (LAST_TYPE + 1) == 4)
/* Remainder 5 is LONG; for example, 33 (CTRL_LONG) is true. */
#define dbr_type_is_LONG(type) \
    ((type) >= 0 && (type) <= DBR_CTRL_DOUBLE && (type) % (LAST_TYPE + 1) == 5)
/* Remainder 6 is DOUBLE; for example, 34 (CTRL_DOUBLE) is true. */
#define dbr_type_is_DOUBLE(type) \
    ((type) >= 0 && (type) <= DBR_CTRL_DOUBLE && (type) % (LAST_TYPE + 1) == 6)

/* The plain field type a request of one of the five classes carries; -1 for the others. */
#define dbr_type_to_DBF(type) \
    (((type) >= 0 && (type) <= DBR_CTRL_DOUBLE) ? (type) % (LAST_TYPE + 1) : -1)

/* The request of each class for a field type; -1 for a type that has none. */
#define dbf_type_to_DBR(type) \
    (((type) >= 0 && (type) <= LAST_TYPE) ? (type) : -1)
/* This adds one block of 7; for example, DBF_LONG 5 becomes 12 (DBR_STS_LONG). It gives -1 for
   DBF_NO_ACCESS and for anything out of range. */
#define dbf_type_to_DBR_STS(type) \
    (((type) >= 0 && (type) <= LAST_TYPE) ? (type) + (LAST_TYPE + 1) : -1)
/* This adds two blocks; for example, DBF_LONG 5 becomes 19 (DBR_TIME_LONG). */
#define dbf_type_to_DBR_TIME(type) \
    (((type) >= 0 && (type) <= LAST_TYPE) ? (type) + (LAST_TYPE + 1) * 2 : -1)
/* This adds three blocks; for example, DBF_LONG 5 becomes 26 (DBR_GR_LONG). */
#define dbf_type_to_DBR_GR(type) \
    (((type) >= 0 && (type) <= LAST_TYPE) ? (type) + (LAST_TYPE + 1) * 3 : -1)
/* This adds four blocks; for example, DBF_LONG 5 becomes 33 (DBR_CTRL_LONG). */
#define dbf_type_to_DBR_CTRL(type) \
    (((type) >= 0 && (type) <= LAST_TYPE) ? (type) + (LAST_TYPE + 1) * 4 : -1)

#ifdef __cplusplus
}
#endif

#endif /* INC_db_access_H */
