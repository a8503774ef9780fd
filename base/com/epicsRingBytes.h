/* Byte rings. The plain ring is lock-free for one writer and one reader at a time (either may
 * run at interrupt level); the locked ring may have any number of each. */
#ifndef INC_epicsRingBytes_H
#define INC_epicsRingBytes_H

typedef void *epicsRingBytesId;
typedef void const *epicsRingBytesIdConst;

#ifdef __cplusplus
extern "C" {
#endif

/* NULL (with a message) for a size below 1 or beyond 2^30 bytes. */
epicsRingBytesId epicsRingBytesCreate(int nbytes);
epicsRingBytesId epicsRingBytesLockedCreate(int nbytes);
void epicsRingBytesDelete(epicsRingBytesId id);
/* Takes up to nbytes; returns how many were taken. */
int epicsRingBytesGet(epicsRingBytesId id, char *value, int nbytes);
/* All or nothing: returns nbytes when they fitted, otherwise 0 and the ring is unchanged. */
int epicsRingBytesPut(epicsRingBytesId id, char *value, int nbytes);
/* Empties the ring; on a plain ring, only the reader may call it. */
void epicsRingBytesFlush(epicsRingBytesId id);
int epicsRingBytesFreeBytes(epicsRingBytesId id);
int epicsRingBytesUsedBytes(epicsRingBytesId id);
int epicsRingBytesSize(epicsRingBytesId id);
int epicsRingBytesIsEmpty(epicsRingBytesId id);
int epicsRingBytesIsFull(epicsRingBytesId id);

#ifdef __cplusplus
}
#endif

#endif
