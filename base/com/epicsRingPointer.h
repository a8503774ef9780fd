/* Rings of pointers. The plain ring is lock-free for one pusher and one popper at a time
 * (either may run at interrupt level); the locked ring may have any number of each. */
#ifndef INC_epicsRingPointer_H
#define INC_epicsRingPointer_H

typedef void *epicsRingPointerId;
typedef void const *epicsRingPointerIdConst;

#ifdef __cplusplus
extern "C" {
#endif

/* NULL (with a message) for a size below 1 or beyond 2^28 pointers. */
epicsRingPointerId epicsRingPointerCreate(int size);
epicsRingPointerId epicsRingPointerLockedCreate(int size);
void epicsRingPointerDelete(epicsRingPointerId id);
/* 1 when the pointer was put on the ring, 0 when the ring was full. */
int epicsRingPointerPush(epicsRingPointerId id, void *p);
/* The oldest pointer, or NULL when the ring is empty. */
void *epicsRingPointerPop(epicsRingPointerId id);
/* Empties the ring; on a plain ring, only the popper may call it. */
void epicsRingPointerFlush(epicsRingPointerId id);
int epicsRingPointerGetFree(epicsRingPointerId id);
int epicsRingPointerGetUsed(epicsRingPointerId id);
int epicsRingPointerGetSize(epicsRingPointerId id);
int epicsRingPointerIsEmpty(epicsRingPointerId id);
int epicsRingPointerIsFull(epicsRingPointerId id);

#ifdef __cplusplus
}
#endif

#endif
