/* Scanning: periodic threads, events, I/O interrupts, one-shot requests, process at init. */
#ifndef INC_dbScan_H
#define INC_dbScan_H

#include <limits.h>

#define SCAN_PASSIVE      0
#define SCAN_EVENT        1
#define SCAN_IO_EVENT     2
#define SCAN_1ST_PERIODIC 3

#define MAX_PHASE SHRT_MAX
#define MIN_PHASE SHRT_MIN

struct dbCommon;
typedef struct io_scan_list *IOSCANPVT;

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the scan lists and starts the (idle) scan threads. */
long scanInit(void);
/* Lets the scan threads process; interruptAccept becomes true. */
void scanRun(void);
void scanPause(void);
/* Stops every scan thread (used at IOC exit and by tests). */
void scanShutdown(void);

/* Processes the records with SCAN "Event" and this event number (0-255). */
void post_event(int event);
/* Puts a record on the list its SCAN (and PHAS, EVNT, PRIO) selects, or takes it off. */
void scanAdd(struct dbCommon *precord);
void scanDelete(struct dbCommon *precord);
/* Seconds of a periodic SCAN index, 0 for others. */
double scanPeriod(int scan);
/* Processes the record once, soon, from the scanOnce thread. */
int scanOnce(struct dbCommon *precord);
int scanOnceSetQueueSize(int size);

/* Reports: records on periodic lists (rate 0: all), event lists (-1: all), I/O lists. */
int scanppl(double rate);
int scanpel(int event_number);
int scanpiol(void);

/* I/O interrupt lists of device/driver support. */
void scanIoInit(IOSCANPVT *ppios);
/* Processes the list's records from the callback threads; returns the priorities queued. */
unsigned int scanIoRequest(IOSCANPVT pios);

/* Processes the records whose PINI equals pini, lowest PHAS first. */
void dbScanPiniProcess(int pini);

#ifdef __cplusplus
}
#endif

#endif
