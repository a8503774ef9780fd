/* zupaUtil: fast-link identifiers derived from process-variable names, so that a producer
 * and its consumers on different IOCs agree without configuration.
 *
 * Names follow DEV:AREA:UNIT:ATTRIB, optionally followed by ":" and NAME_SLOT. The group
 * follows from the setpoint flag of the attribute, the device type and the area; the signal
 * from the unit number and, for RF signals and correctors, the data slot.
 */
#ifndef INC_zupaUtil_H
#define INC_zupaUtil_H

#include "zupa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name buffers: at most ZUPA_UTIL_NAME_LEN - 1 characters are used. */
#define ZUPA_UTIL_NAME_LEN 64

extern int zupaUtilFlag;

ZupaID zupaZELKPV2ZupaID(const char *pvName);
/* Each output takes ZUPA_UTIL_NAME_LEN bytes; slot may be NULL. 1, or -1 when the name does
 * not follow the convention or an output is NULL. */
int zupaParseZELKPvName(const char *pvName, char *deviceType, char *area, char *unit,
                        char *attrib, char *slot);
char *zupaStrtok_r(char *s, const char *delim, char **save);
/* The name to derive the identifier from: the site's nonconformist names renamed. */
const char *zupaConvertSpecialCases(const char *pvName, char *buf);
void zupaUtilGetZupaID(const char *pvName);
void zupaUtilSetIPADDR1(const char *postfix);
char *zupaUtilGethostbyname(const char *name, unsigned port);

/* Site data: the installation's areas, RF signals and renamed signals. */
extern const char *const zupaUtilAreas[];
extern const unsigned zupaUtilNumAreas;
extern const char *const zupaUtilRfNames[];
extern const unsigned zupaUtilNumRfNames;
typedef struct {
    const char *prefix;
    const char *name;
} ZupaUtilRename;
extern const ZupaUtilRename zupaUtilRenames[];
extern const unsigned zupaUtilNumRenames;

#ifdef __cplusplus
}
#endif

#endif
