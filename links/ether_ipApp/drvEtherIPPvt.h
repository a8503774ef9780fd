/* Internals of the PLC link shared by the driver, its commands and its tests. */
#ifndef INC_drvEtherIPPvt_H
#define INC_drvEtherIPPvt_H

#include "drvEtherIP.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds the scan thread waits after a failed connect, and by which a failed list is put
 * back. Tests shorten it. */
extern double drvEtherIP_reconnect_delay;

/* Ends the scan threads (each after its current pass) and closes their connections without
 * calling back into records; drvEtherIP_restart starts them again. Also run at exit. */
void drvEtherIP_stop(void);
/* Forgets every PLC, list, tag and callback and the driver lock, so that drvEtherIP_init
 * starts afresh. Only after drvEtherIP_stop, with no record using the registry any more. */
void drvEtherIP_clear(void);

/* Number of scan threads running. */
int drvEtherIP_running(void);
/* Wakes the sleeping scan threads so that lists made due run at once. */
void drvEtherIP_wake_threads(void);
/* Shuts a PLC's link down and invalidates its tags; the PLC lock must be held. */
void disconnect_PLC(PLC *plc);
/* Learns each tag's request and reply sizes over a fresh connection; PLC lock held. */
eip_bool complete_PLC_ScanList_TagInfos(PLC *plc);
/* Transfers one list in as few combined requests as the buffer limit allows; PLC lock held. */
eip_bool process_ScanList(EIPConnection *c, ScanList *list);
/* Clears a list's statistics and makes it due at once. */
void reset_ScanList(ScanList *list);
/* Waits until the device support's pending link changes are registered. */
void devEtherIP_sync(void);
/* Time in the report format, "%Y/%m/%d %H:%M:%S.%04f". */
void EIP_format_time(const epicsTimeStamp *stamp, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
