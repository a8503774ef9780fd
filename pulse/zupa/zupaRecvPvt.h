// Receiver internals shared by the receiver and the blob sets.
#ifndef INC_zupaRecvPvt_H
#define INC_zupaRecvPvt_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "shtbl.h"
#include "zupa.h"
#include "zupaPool.h"

inline ZupaBlob *bufBlob(BufHdr *b)
{
    return reinterpret_cast<ZupaBlob *>(reinterpret_cast<char *>(b) + kBufHdrBytes);
}

inline BufHdr *blobBuf(ZupaBlob *z)
{
    return reinterpret_cast<BufHdr *>(reinterpret_cast<char *>(z) - kBufHdrBytes);
}

struct ZupaRxStats {
    uint32_t bad_msg_version, bad_blb_version, no_bufs, dec_errs, n_msg, n_blb, bad_cond_bcst,
        n_set;
};

extern ZupaRxStats zp_rx_stats;
extern SHTbl bTbl;
extern pthread_mutex_t zpl_grp, zpl_tbl;

inline void zupaBump(uint32_t &c) { __atomic_fetch_add(&c, 1u, __ATOMIC_RELAXED); }

void zupaLock(pthread_mutex_t *m);
void zupaUnlock(pthread_mutex_t *m);
// True from a completed zupa_recv_init until zupa_recv_fini begins.
bool zupaRecvExists();
// Drops one reference (zpl_tbl held); the buffer returns to its pool at 0.
void zupaBufRelease(BufHdr *b);
// Absolute CLOCK_REALTIME deadline timeout_ms from now; 0 or a system-error status.
int zupaDeadline(timespec *ts, uint32_t timeout_ms);
// Priority of the receive thread within a policy's bounds.
int zupaRxPriority(int min, int max, int percent);

// Blob sets (zupaBlobSet.cpp).
struct ZupaBlobSetHdr {
    ZupaBlobSetMask waitfor;
    ZupaBlobSetMask gotsofar;
    int waitforall;
    pthread_cond_t cond;
    ZupaBlobSet set;
};

void zupaSetNodesInit();
unsigned zupaSetNodeAvail();
// The receive thread installed b for an identifier that sets name (zpl_tbl held).
void zupaSetUpdate(BufHdr *b);

#endif
