/* Special-processing codes of a field (the special() attribute). */
#ifndef INC_special_H
#define INC_special_H

#ifdef __cplusplus
extern "C" {
#endif

#define SPC_NOMOD      1   /* not modifiable */
#define SPC_DBADDR     2   /* record support supplies the address (arrays) */
#define SPC_SCAN       3   /* scan-related: the record moves between scan lists */
#define SPC_ATTRIBUTE  4   /* pseudo field such as RTYP */
#define SPC_ALARMACK   5
#define SPC_AS         6   /* access-security group */
#define SPC_MOD        100 /* record support's special() is called */
#define SPC_RESET      101
#define SPC_LINCONV    102
#define SPC_CALC       103
#define SPC_NTYPES     10

typedef struct mapspcType {
    const char *strvalue;
    int         value;
} mapspcType;

extern const mapspcType pamapspcType[SPC_NTYPES];

#ifdef __cplusplus
}
#endif

#endif
