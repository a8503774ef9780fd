/* Inside the IOC statistics module: hooks of the Linux layer for tests, shared texts. */
#ifndef INC_devIocStatsPvt_H
#define INC_devIocStatsPvt_H

#ifdef __cplusplus
extern "C" {
#endif

/* Where the Linux layer reads its files ("/proc" unless set); NULL restores "/proc". */
void devIocStatsSetProcRoot(const char *root);
/* The clock of the load figures, in seconds; NULL restores the monotonic clock. */
void devIocStatsSetClock(double (*now)(void));

/* The up-time text of a number of seconds into d (40 characters). */
void devIocStatsFormatUpTime(unsigned long secs, char *d);

int devIocStatsGetEngineer(char **pval);
int devIocStatsGetLocation(char **pval);

#ifdef __cplusplus
}
#endif

#endif
