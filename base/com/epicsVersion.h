/* The release text of the EPICS Base build the IOC is linked with. */
#ifndef INC_epicsVersion_H
#define INC_epicsVersion_H

#ifdef __cplusplus
extern "C" {
#endif

/* "EPICS R3.14.12" with this build's suffix and date. Defined once, so that every module
 * that shows it (statistics, restore listing) shows the same text. */
extern const char epicsReleaseVersion[];

#ifdef __cplusplus
}
#endif

#define EPICS_VERSION_STRING epicsReleaseVersion

#endif
