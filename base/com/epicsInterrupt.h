/* Interrupt locking. On a host there are no interrupts: the lock is one process-wide recursive
 * lock and no code runs at interrupt level. */
#ifndef INC_epicsInterrupt_H
#define INC_epicsInterrupt_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the key to give back to epicsInterruptUnlock. */
int epicsInterruptLock(void);
void epicsInterruptUnlock(int key);
int epicsInterruptIsInterruptContext(void);
/* Prints straight to the console, bypassing the message buffer. */
void epicsInterruptContextMessage(const char *message);

#ifdef __cplusplus
}
#endif

#endif
