/* Inside the Ethernet power-supply controller link: shared by the driver and its device
 * supports, and by the tests. */
#ifndef INC_drvEtherPSCPvt_H
#define INC_drvEtherPSCPvt_H

#include "etherPSC.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stops both threads, closes the socket and detaches every record (their dpvt becomes
 * null); the node list is freed. Lets a test process start a new IOC afterwards. */
void drvEtherPSCShutdown(void);

/* The record types a slot can carry, known from the record at attachment. */
typedef enum { pscKindOther, pscKindAi, pscKindAo, pscKindBi, pscKindBo, pscKindLi, pscKindMbbo,
               pscKindSi } etherPSCKind;
etherPSCKind etherPSCKindOf(const struct dbCommon *precord);

#ifdef __cplusplus
}
#endif

#endif
