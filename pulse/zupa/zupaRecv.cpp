// zupa receiver: one real-time thread decodes every blob of a subscribed identifier straight
// into a pooled, reference-counted buffer and swaps it in for the identifier's previous one;
// readers hold references, so a blob never changes under a reader.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sched.h>

#include "udpComm.h"
#include "zupaRecvPvt.h"

// Receive counters. The stats functions read them with relaxed atomic loads, and receiveBlob and
// zupa_receive update them with zupaBump.
ZupaRxStats zp_rx_stats;
// Identifier table holding one BufHdr per identifier. zupa_recv_init gives it the offset of the
// record's identifier inside each buffer as its key. The table keeps one reference on each buffer
// it holds.
SHTbl bTbl;
// zpl_grp serialises subscribing, unsubscribing and group membership. zpl_tbl guards the table,
// the pools and the reference counts. Code that takes both takes zpl_grp first.
pthread_mutex_t zpl_grp, zpl_tbl;

extern "C" {
// The thread loops while this is nonzero. zupa_recv_fini sets it to 0, and the thread sets it back
// to 1 as it exits.
int zupa_recv_running = 1;
// The receiver's place within the SCHED_FIFO priority range, as a percentage; it is read only when
// the thread starts.
int zupa_rx_priority_percent = 80;
// Nonzero hides the warning printed when real-time scheduling is refused.
int zupa_silent_mode = 0;
}

namespace {

// One size class. Free buffers link through BufHdr::ptr. tot is fixed by makePools, avail counts
// free buffers, and zupa_recv_fini frees the pool only when the two are equal.
struct Pool {
    BufHdr *free_list;
    void *chunks;     // memory blocks carved into buffers, linked through their first word
    unsigned sz, tot, avail, wght;
};

Pool zp_free[kNumPools];
// Subscriptions per GID, guarded by zpl_grp. The group is joined when a count leaves 0 and left
// when it returns to 0.
uint16_t zp_gid_refcnt[ZUPA_GID_MAX + 1];
// True from a successful zupa_recv_init until zupa_recv_fini begins; public calls refuse to work
// while it is false.
bool recvExists;
bool threadRunning;
pthread_t recvThread;

void fatal(const char *what, int err)
{
    fprintf(stderr, "FATAL (ZUPA) %s failed: %s\n", what, strerror(err));
    abort();
}

// A buffer from the first pool whose buffers hold `need` bytes and that has one free.
BufHdr *takeBuf(size_t need)
{
    const int first = zupaPoolFor(need);
    for (int i = first < 0 ? kNumPools : first; i < kNumPools; ++i) {
        Pool &p = zp_free[i];
        if (p.free_list) {
            BufHdr *b = p.free_list;
            p.free_list = static_cast<BufHdr *>(b->ptr);
            p.avail--;
            b->ptr = nullptr;
            b->refCnt = 1;
            b->subCnt = 0;
            b->setNodeIdx = 0;
            b->updCnt = 0;
            return b;
        }
    }
    return nullptr;
}

void freePools()
{
    for (auto &p : zp_free) {
        while (p.chunks) {
            void *next = *static_cast<void **>(p.chunks);
            free(p.chunks);
            p.chunks = next;
        }
        p = Pool{};
    }
}

// Each pool gets nbufs*weight/8 buffers; with 1000 that is 500, 250, 125 and 125. A pool's block
// is 16 bytes of chain link followed by its buffers. A pool whose count rounds to 0 is skipped,
// e.g. nbufs 3 gives one 64-byte buffer and nothing else. Free lists are built in reverse, so the
// last buffer is handed out first.
int makePools(unsigned nbufs)
{
    for (int i = 0; i < kNumPools; ++i) {
        Pool &p = zp_free[i];
        p = Pool{};
        p.sz = kPoolSize[i];
        p.wght = kPoolWeight[i];
        const uint64_t n = uint64_t(nbufs) * p.wght / 8;
        if (!n)
            continue;
        void *blk = nullptr;
        // Pools built so far stay in place; zupa_recv_init frees them on this error.
        if (posix_memalign(&blk, 16, size_t(16 + n * p.sz)))
            return ZUPA_ERR_NO_MEMORY;
        memset(blk, 0, size_t(16 + n * p.sz));
        *static_cast<void **>(blk) = p.chunks;
        p.chunks = blk;
        for (uint64_t k = 0; k < n; ++k) {
            auto *b = reinterpret_cast<BufHdr *>(static_cast<char *>(blk) + 16 + k * p.sz);
            b->size = uint16_t(p.sz);
            b->type = uint8_t(i);
            b->ptr = p.free_list;
            p.free_list = b;
        }
        p.tot = p.avail = unsigned(n);
    }
    return 0;
}

// Priority inheritance lifts a thread that holds a lock the real-time receiver waits for. A
// failure to set the protocol aborts; a failure to initialise the mutex is returned.
int makeMutex(pthread_mutex_t *m)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    const int r = pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    if (r) {
        fprintf(stderr, "FATAL (ZUPA): Unable to set priority inheritance on mutex: %s\n",
                strerror(r));
        abort();
    }
    const int c = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return c;
}

// The caller holds zpl_tbl.
inline BufHdr *findBuf(ZupaID id) { return static_cast<BufHdr *>(shtblFind(bTbl, id)); }

// Each zupa_receive call waits at most 500 ms, so a stop request is seen after the current wait
// ends. Setting the flag back to 1 on exit leaves it ready for the next zupa_recv_init.
void *zp_recvr(void *)
{
    while (__atomic_load_n(&zupa_recv_running, __ATOMIC_ACQUIRE))
        zupa_receive(500);
    __atomic_store_n(&zupa_recv_running, 1, __ATOMIC_RELEASE);
    return nullptr;
}

// Asks for SCHED_FIFO at the priority zupaRxPriority derives. Only EPERM leads to a retry that
// inherits the creator's scheduling; any other failure aborts.
void startThread()
{
    pthread_attr_t a;
    int r;
    if ((r = pthread_attr_init(&a)))
        fatal("pthread_attr_init", r);
    if ((r = pthread_attr_setdetachstate(&a, PTHREAD_CREATE_JOINABLE)))
        fatal("pthread_attr_setdetachstate", r);
    if ((r = pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED)))
        fatal("pthread_attr_setinheritsched", r);
    if ((r = pthread_attr_setschedpolicy(&a, SCHED_FIFO)))
        fatal("pthread_attr_setschedpolicy", r);
    const int pmin = sched_get_priority_min(SCHED_FIFO);
    const int pmax = sched_get_priority_max(SCHED_FIFO);
    if (pmin < 0 || pmax < 0)
        fatal("sched_get_priority_min/max", errno);
    sched_param sp{};
    sp.sched_priority = zupaRxPriority(pmin, pmax, zupa_rx_priority_percent);
    if ((r = pthread_attr_setschedparam(&a, &sp)))
        fatal("pthread_attr_setschedparam", r);
    r = pthread_create(&recvThread, &a, zp_recvr, nullptr);
    if (r == EPERM) {
        if (!zupa_silent_mode) {
            fprintf(stderr, "Warning (ZUPA): NOT using real-time scheduler \n");
            fprintf(stderr, "                due to lack of privilege (EPERM)\n");
        }
        if ((r = pthread_attr_setinheritsched(&a, PTHREAD_INHERIT_SCHED)))
            fatal("pthread_attr_setinheritsched", r);
        r = pthread_create(&recvThread, &a, zp_recvr, nullptr);
    }
    if (r)
        fatal("pthread_create", r);
    pthread_attr_destroy(&a);
#ifdef __linux__
    pthread_setname_np(recvThread, "zp_recvr");
#endif
    threadRunning = true;
}

// Table step of an unsubscription (zpl_grp held).
int unsubscribeTable(ZupaID id)
{
    pthread_cond_t *cond = nullptr;
    zupaLock(&zpl_tbl);
    BufHdr *b = findBuf(id);
    if (!b || !b->subCnt) {
        zupaUnlock(&zpl_tbl);
        return ZUPA_ERR_INVALID_ID;
    }
    if (--b->subCnt) {
        zupaUnlock(&zpl_tbl);
        return 0;
    }
    if (b->setNodeIdx) {
        // The count goes back to the 1 it had before the decrement, so the identifier stays
        // subscribed while the set uses it.
        b->subCnt = 1;
        zupaUnlock(&zpl_tbl);
        return ZUPA_ERR_ID_IN_USE;
    }
    if (b->ptr) {
        cond = static_cast<pthread_cond_t *>(b->ptr);
        // Timed readers re-check the table once they have the lock again.
        pthread_cond_broadcast(cond);
        const int r = pthread_cond_destroy(cond);
        if (r) {
            // If the condition cannot be destroyed, the entry is left in place with one
            // subscription.
            b->subCnt = 1;
            zupaUnlock(&zpl_tbl);
            return ZUPA_SYSERR(r);
        }
        b->ptr = nullptr;
    }
    const int d = shtblDel(bTbl, b);
    // The table's reference is dropped only once the entry is removed. Readers' references keep
    // the buffer out of its pool until they release it.
    if (d == 0)
        zupaBufRelease(b);
    zupaUnlock(&zpl_tbl);
    // Freed after the lock is released; cond is null when there was no condition.
    delete cond;
    return d == 0 ? 0 : ZUPA_ERR_INTERNAL;
}

// The datagram's length as its UDP header gives it, less the header itself; for a datagram
// longer than the packet buffer that is more than the buffer holds.
int payloadBytes(UdpCommPkt pkt)
{
    const auto *h = static_cast<const uint8_t *>(udpCommBufPtr(pkt)) - UDPCOMM_HDR_BYTES;
    // Two bytes read big-endian from the area before the payload, less 8. Example: 0x01 0x08 gives
    // 264 - 8 = 256. A result below zero becomes 0.
    const int len = ((h[40] << 8) | h[41]) - 8;
    return len < 0 ? 0 : len;
}

// One blob of a received message; false ends the message.
bool receiveBlob(const uint32_t *x, int left, int &words)
{
    int sz = 0;
    ZupaID id = 0;
    // Returns the blob's length in words and reports its decoded size and identifier; a negative
    // result is an error code.
    words = zupa_xdr_peek_size_id(&sz, &id, x, left);
    if (words == ZUPA_ERR_BAD_VERSION || words == ZUPA_ERR_INVALID_TYPE) {
        zupaBump(zp_rx_stats.bad_blb_version);
        return false;
    }
    if (words < 0) {
        // The blob runs past the datagram.
        zupaBump(zp_rx_stats.dec_errs);
        return false;
    }
    zupaLock(&zpl_tbl);
    // A buffer is taken only for an identifier in the table, sized decoded size plus slack.
    // Example: sz 60 needs 104 bytes and comes from the 128-byte pool.
    BufHdr *nb = findBuf(id) ? takeBuf(zupaBufNeed(sz)) : nullptr;
    const bool subscribed = nb || findBuf(id);
    zupaUnlock(&zpl_tbl);
    // A blob nobody subscribed to is skipped, but the rest of the message is still walked.
    if (!subscribed)
        return true;
    if (!nb) {
        zupaBump(zp_rx_stats.no_bufs);
        return true;
    }
    // Decodes without the lock: until the swap below, only this thread knows the new buffer. It
    // may fill the buffer except its header.
    if (zupa_xdr_dec_blob(bufBlob(nb), int(nb->size - kBufHdrBytes), x, left) < 0) {
        zupaBump(zp_rx_stats.dec_errs);
        zupaLock(&zpl_tbl);
        zupaBufRelease(nb);
        zupaUnlock(&zpl_tbl);
        return true;
    }
    zupaLock(&zpl_tbl);
    void *e = nb;
    // Swaps the new buffer into the table under the same identifier and returns the old one in e.
    // A failure or a null old entry means the identifier left the table during decoding.
    if (shtblRpl(bTbl, &e, 1) != 0 || !e) {
        // Unsubscribed meanwhile.
        zupaBufRelease(nb);
    } else {
        auto *old = static_cast<BufHdr *>(e);
        // Subscription state moves to the new buffer. The old one keeps only readers' references
        // and becomes a fixed snapshot.
        nb->setNodeIdx = old->setNodeIdx;
        nb->subCnt = old->subCnt;
        nb->ptr = old->ptr;
        // A changed update count is what releases timed waiters in zupaGetBlob.
        nb->updCnt = old->updCnt + 1;
        old->setNodeIdx = 0;
        old->subCnt = 0;
        old->ptr = nullptr;
        if (nb->ptr && pthread_cond_broadcast(static_cast<pthread_cond_t *>(nb->ptr)))
            zupaBump(zp_rx_stats.bad_cond_bcst);
        if (nb->setNodeIdx)
            zupaSetUpdate(nb);
        // Drops the table's reference; the old buffer returns to its pool once its last reader
        // releases it.
        zupaBufRelease(old);
    }
    zupaUnlock(&zpl_tbl);
    return true;
}

} // namespace

// Callers have no error path for a lock failure, so it aborts.
void zupaLock(pthread_mutex_t *m)
{
    const int r = pthread_mutex_lock(m);
    if (r) {
        fprintf(stderr, "FATAL (ZUPA): Unable to lock mutex: %s\n", strerror(r));
        abort();
    }
}

void zupaUnlock(pthread_mutex_t *m)
{
    const int r = pthread_mutex_unlock(m);
    if (r) {
        fprintf(stderr, "FATAL (ZUPA): Unable to unlock mutex: %s\n", strerror(r));
        abort();
    }
}

bool zupaRecvExists() { return __atomic_load_n(&recvExists, __ATOMIC_ACQUIRE); }

// The caller must hold zpl_tbl, which guards the counts and free lists. On the last reference the
// buffer goes back to the pool named by its type, with ptr reused as the free link.
void zupaBufRelease(BufHdr *b)
{
    if (--b->refCnt)
        return;
    Pool &p = zp_free[b->type];
    b->ptr = p.free_list;
    p.free_list = b;
    p.avail++;
}

// An absolute CLOCK_REALTIME time, the clock that conditions made with default attributes time out
// against. Example: now 5.9 s plus 1250 ms gives 6 s and 1.15e9 ns, carried to 7.15 s.
int zupaDeadline(timespec *ts, uint32_t timeout_ms)
{
    if (clock_gettime(CLOCK_REALTIME, ts))
        return ZUPA_SYSERR(errno);
    ts->tv_sec += time_t(timeout_ms / 1000);
    ts->tv_nsec += long(timeout_ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
    }
    return 0;
}

// Integer arithmetic: min 1, max 99, 80 percent gives 1 + 98*80/100 = 79.
int zupaRxPriority(int min, int max, int percent) { return min + (max - min) * percent / 100; }

extern "C" {

// Sets up, in order: mutexes, table, pools, set nodes, counters, flags, thread. A count of 0 means
// 1000 buffers. A call while the receiver runs, or while pools remain from an unfinished stop,
// returns ZUPA_ERR_INTERNAL.
int zupa_recv_init(unsigned nbufs)
{
    // Pools still exist after a stop that found buffers held by readers.
    if (zupaRecvExists() || zp_free[0].sz)
        return ZUPA_ERR_INTERNAL;
    if (nbufs == 0)
        nbufs = 1000;
    if (makeMutex(&zpl_tbl))
        return ZUPA_ERR_INTERNAL;
    if (makeMutex(&zpl_grp)) {
        pthread_mutex_destroy(&zpl_tbl);
        return ZUPA_ERR_INTERNAL;
    }
    // Whatever this call made is undone when a later step fails. The table goes first: its
    // limits bound the pools' size.
    int status = 0;
    // Four buckets per buffer, capped at 4096. So 1000 gives 4000 buckets, while 1025 gives 4100,
    // creates no table and fails.
    const uint64_t buckets = 4ull * nbufs;
    bTbl = buckets <= 4096 ? shtblCreate(unsigned(buckets), kBufHdrBytes + offsetof(ZupaBlob, hdr.idnt))
                           : nullptr;
    if (!bTbl) {
        fprintf(stderr, "Fatal Error: Unable to create ZUPA hash table\n");
        status = ZUPA_ERR_INTERNAL;
    } else {
        status = makePools(nbufs);
    }
    if (status) {
        shtblDestroy(bTbl, nullptr, nullptr);
        bTbl = nullptr;
        freePools();
        pthread_mutex_destroy(&zpl_grp);
        pthread_mutex_destroy(&zpl_tbl);
        return status;
    }
    zupaSetNodesInit();
    memset(zp_gid_refcnt, 0, sizeof zp_gid_refcnt);
    zp_rx_stats = ZupaRxStats{};
    // Both flags are set before the thread starts, so its loop runs and public calls work from its
    // first receive.
    __atomic_store_n(&zupa_recv_running, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&recvExists, true, __ATOMIC_RELEASE);
    startThread();
    return 0;
}

// Stops and joins the thread. Then it empties the table, leaves groups whose counts reach 0, wakes
// and frees conditions, and drops the table's references. Pools and mutexes are freed only once
// every buffer is back. Otherwise it returns ZUPA_ERR_INTERNAL and leaves them, and a later call
// retries only the pool check.
int zupa_recv_fini(void)
{
    if (threadRunning) {
        __atomic_store_n(&zupa_recv_running, 0, __ATOMIC_RELEASE);
        pthread_join(recvThread, nullptr);
        threadRunning = false;
    }
    if (bTbl) {
        // Cleared before locking, so public calls that begin now return early.
        __atomic_store_n(&recvExists, false, __ATOMIC_RELEASE);
        zupaLock(&zpl_grp);
        zupaLock(&zpl_tbl);
        for (unsigned i = 0; i < bTbl->sz; ++i) {
            auto *b = static_cast<BufHdr *>(bTbl->e[i]);
            if (!b)
                continue;
            // The counter holds one count per subscription, not per identifier.
            const uint32_t gid = ZUPA_ID_GID(bufBlob(b)->hdr.idnt);
            const unsigned subs = b->subCnt;
            // Subtracts this identifier's subscriptions, stopping at 0.
            zp_gid_refcnt[gid] = uint16_t(zp_gid_refcnt[gid] > subs ? zp_gid_refcnt[gid] - subs : 0);
            // A failed leave leaves the count at 1, recording that the group is still joined.
            if (zp_gid_refcnt[gid] == 0 && subs &&
                udpCommLeaveMcast(zupa_rsd, zupa_g_prefix | gid) < 0)
                zp_gid_refcnt[gid] = 1;
            if (b->ptr) {
                auto *cond = static_cast<pthread_cond_t *>(b->ptr);
                pthread_cond_broadcast(cond);
                pthread_cond_destroy(cond);
                delete cond;
                b->ptr = nullptr;
            }
            zupaBufRelease(b);
        }
        shtblDestroy(bTbl, nullptr, nullptr);
        bTbl = nullptr;
        zupaUnlock(&zpl_tbl);
        zupaUnlock(&zpl_grp);
    } else if (!zp_free[0].sz) {
        return 0;
    }
    for (auto &p : zp_free) {
        if (p.tot && p.avail != p.tot) {
            fprintf(stderr, "%u buffers (out of %u) of size %u still in use\n", p.tot - p.avail,
                    p.tot, p.sz);
            return ZUPA_ERR_INTERNAL;
        }
    }
    freePools();
    pthread_mutex_destroy(&zpl_grp);
    pthread_mutex_destroy(&zpl_tbl);
    return 0;
}

// Under zpl_grp, an identifier already in the table gets one more subscription. A new one gets a
// placeholder buffer whose type 0 means no data yet. supp_sync adds the condition that timed
// zupaGetBlob calls wait on. The first subscription of a GID joins its group.
int zupaSubscribe(ZupaID id, int supp_sync)
{
    int st = zupa_check_id(id);
    if (st)
        return st;
    if (!zupaRecvExists())
        return ZUPA_ERR_UNSUPPORTED;
    const uint32_t gid = ZUPA_ID_GID(id);
    zupaLock(&zpl_grp);
    zupaLock(&zpl_tbl);
    BufHdr *b = findBuf(id);
    if (b) {
        // An entry in the table must have subscriptions and a counted GID; a count of 0xffff would
        // overflow the 16-bit field.
        if (!b->subCnt || !zp_gid_refcnt[gid] || b->subCnt == 0xffff) {
            zupaUnlock(&zpl_tbl);
            zupaUnlock(&zpl_grp);
            return ZUPA_ERR_INTERNAL;
        }
    } else {
        // kPlaceholderBytes (72) fits the 128-byte pool first.
        b = takeBuf(kPlaceholderBytes);
        if (b) {
            ZupaBlob *z = bufBlob(b);
            memset(z, 0, sizeof *z);
            z->hdr.idnt = id;
            z->hdr.vers = ZUPA_VERSION;
            z->hdr.type = 0;
            // The data pointer points at the element area after the record, as in decoded buffers.
            z->dref.p_raw = reinterpret_cast<char *>(z) + ZUPA_BLOB_REC_SPAN;
            if (shtblAdd(bTbl, b) != 0) {
                zupaBufRelease(b);
                b = nullptr;
            }
        }
        if (!b) {
            zupaUnlock(&zpl_tbl);
            zupaUnlock(&zpl_grp);
            return ZUPA_ERR_NO_MEMORY;
        }
    }
    b->subCnt++;
    // The condition is made without zpl_tbl held. zpl_grp keeps other subscribers out, but the
    // receiver may swap the buffer meanwhile, so it is looked up again before ptr is set.
    const bool needCond = supp_sync && !b->ptr;
    zupaUnlock(&zpl_tbl);

    if (needCond) {
        auto *cond = new (std::nothrow) pthread_cond_t;
        if (!cond) {
            st = ZUPA_ERR_NO_MEMORY;
        } else if (int r = pthread_cond_init(cond, nullptr)) {
            delete cond;
            st = ZUPA_SYSERR(r);
        } else {
            zupaLock(&zpl_tbl);
            b = findBuf(id);
            if (!b || b->ptr) {
                st = ZUPA_ERR_INTERNAL;
            } else {
                b->ptr = cond;
                cond = nullptr;
            }
            zupaUnlock(&zpl_tbl);
            if (cond) {
                pthread_cond_destroy(cond);
                delete cond;
            }
        }
        if (st) {
            // Undoes the count added above while zpl_grp is still held.
            unsubscribeTable(id);
            zupaUnlock(&zpl_grp);
            return st;
        }
    }
    if (zp_gid_refcnt[gid] == 0) {
        const int r = udpCommJoinMcast(zupa_rsd, zupa_g_prefix | gid);
        if (r < 0) {
            unsubscribeTable(id);
            zupaUnlock(&zpl_grp);
            return ZUPA_SYSERR(r);
        }
    }
    zp_gid_refcnt[gid]++;
    zupaUnlock(&zpl_grp);
    return 0;
}

// The GID count drops only when the table step succeeded. An identifier still named by a blob set
// stays subscribed and gives ZUPA_ERR_ID_IN_USE.
int zupaUnsubscribe(ZupaID id)
{
    const int chk = zupa_check_id(id);
    if (chk)
        return chk;
    if (!zupaRecvExists())
        return ZUPA_ERR_UNSUPPORTED;
    const uint32_t gid = ZUPA_ID_GID(id);
    zupaLock(&zpl_grp);
    int st = unsubscribeTable(id);
    if (st == 0 && zp_gid_refcnt[gid] && --zp_gid_refcnt[gid] == 0) {
        const int r = udpCommLeaveMcast(zupa_rsd, zupa_g_prefix | gid);
        if (r < 0) {
            // A failed leave keeps the count at 1, so the group is still recorded as joined.
            zp_gid_refcnt[gid] = 1;
            st = ZUPA_SYSERR(r);
        }
    }
    zupaUnlock(&zpl_grp);
    return st;
}

// A timeout of 0 returns the current blob at once. A nonzero timeout waits for the next update and
// needs a subscription made with supp_sync. On success the caller holds a reference and must pass
// it to zupaReleaseBlob.
int zupaGetBlob(ZupaID id, ZupaBlobRef *p_blob, uint32_t timeout_ms)
{
    const int chk = zupa_check_id(id);
    if (chk)
        return chk;
    if (!p_blob)
        return ZUPA_ERR_INVALID_ARG;
    if (!zupaRecvExists())
        return ZUPA_ERR_NOT_SUBSCRIBED;
    timespec deadline{};
    if (timeout_ms) {
        const int d = zupaDeadline(&deadline, timeout_ms);
        if (d)
            return d;
    }
    zupaLock(&zpl_tbl);
    BufHdr *b = findBuf(id);
    if (timeout_ms) {
        if (!b || !b->ptr) {
            zupaUnlock(&zpl_tbl);
            return ZUPA_ERR_NOT_SUBSCRIBED;
        }
        // Wait for the next update; the identifier may get a new buffer or vanish meanwhile.
        const uint32_t seen = b->updCnt;
        for (;;) {
            const int r =
                pthread_cond_timedwait(static_cast<pthread_cond_t *>(b->ptr), &zpl_tbl, &deadline);
            b = findBuf(id);
            if (!b || !b->ptr) {
                zupaUnlock(&zpl_tbl);
                return ZUPA_ERR_NOT_SUBSCRIBED;
            }
            // An update that arrived with the timeout still counts as success.
            if (b->updCnt != seen)
                break;
            if (r == ETIMEDOUT) {
                zupaUnlock(&zpl_tbl);
                return ZUPA_ERR_TIMEDOUT;
            }
            if (r && r != EINTR) {
                zupaUnlock(&zpl_tbl);
                return ZUPA_SYSERR(r);
            }
        }
    }
    if (!b) {
        zupaUnlock(&zpl_tbl);
        return ZUPA_ERR_NOT_SUBSCRIBED;
    }
    ZupaBlob *z = bufBlob(b);
    // A placeholder that no blob has replaced yet gives ZUPA_ERR_NO_DATA.
    if (z->hdr.type == 0) {
        zupaUnlock(&zpl_tbl);
        *p_blob = nullptr;
        return ZUPA_ERR_NO_DATA;
    }
    // The count is 16 bits wide, so a further reference is refused.
    if (b->refCnt == 0xffff) {
        zupaUnlock(&zpl_tbl);
        return ZUPA_ERR_NO_MEMORY;
    }
    b->refCnt++;
    *p_blob = z;
    zupaUnlock(&zpl_tbl);
    return 0;
}

int zupaReleaseBlob(ZupaBlobRef *p_blob)
{
    if (!p_blob)
        return ZUPA_ERR_INVALID_ARG;
    // A null blob is accepted and does nothing.
    if (!*p_blob)
        return 0;
    zupaLock(&zpl_tbl);
    zupaBufRelease(blobBuf(*p_blob));
    zupaUnlock(&zpl_tbl);
    *p_blob = nullptr;
    return 0;
}

// Handles one datagram: checks its length, decodes the message header, then walks its blobs.
// Returns the blob count from the header, or 0 when nothing arrived or the message was dropped.
int zupa_receive(int timeout_ms)
{
    UdpCommPkt pkt = udpCommRecv(zupa_rsd, timeout_ms);
    if (!pkt)
        return 0;
    const auto *x = static_cast<const uint32_t *>(udpCommBufPtr(pkt));
    const int len = payloadBytes(pkt);
    // No sender makes a longer message; what arrives longer is not decoded at all, and no
    // longer one is read (the packet buffer holds at least a message).
    static_assert(ZUPA_MSG_MAX_BYTES <= UDPCOMM_PKT_BYTES - UDPCOMM_HDR_BYTES,
                  "a message does not fit the packet buffer");
    if (len > ZUPA_MSG_MAX_BYTES) {
        zupaBump(zp_rx_stats.dec_errs);
        udpCommFreePacket(pkt);
        return 0;
    }
    int nblobs = 0;
    const int st = zupa_xdr_dec_msghdr(x, len, &nblobs);
    if (st < 0) {
        if (st == ZUPA_ERR_BAD_VERSION)
            zupaBump(zp_rx_stats.bad_msg_version);
        else
            zupaBump(zp_rx_stats.dec_errs);
        udpCommFreePacket(pkt);
        return 0;
    }
    zupaBump(zp_rx_stats.n_msg);
    // Blobs start 8 bytes in. Example: a first blob of 5 words puts the second at byte 28.
    int off = 8;
    for (int i = 0; i < nblobs; ++i) {
        zupaBump(zp_rx_stats.n_blb);
        int words = 0;
        if (!receiveBlob(x + off / 4, len - off, words))
            break;
        off += 4 * words;
    }
    udpCommFreePacket(pkt);
    return nblobs;
}

// The upper 16 bits pick the value. For pool keys the lower 16 bits are a pool index; for other
// keys they must be 0. Example: 0x110C0002 gives the buffer total of the 512-byte pool, while
// 0x11010001 is unsupported.
int zupa_get_rx_stat(uint32_t key, uint64_t *p_value)
{
    const uint32_t t = key & 0xffffu;
    const uint32_t k = key & 0xffff0000u;
    auto rd = [](const uint32_t &c) { return uint64_t(__atomic_load_n(&c, __ATOMIC_RELAXED)); };
    uint64_t v = 0;
    switch (k) {
    case 0x11010000: v = rd(zp_rx_stats.n_blb); break;
    case 0x11020000: v = rd(zp_rx_stats.n_msg); break;
    case 0x11030000: v = rd(zp_rx_stats.no_bufs); break;
    case 0x11040000: v = rd(zp_rx_stats.dec_errs); break;
    case 0x11050000: v = rd(zp_rx_stats.bad_blb_version); break;
    case 0x11060000: v = rd(zp_rx_stats.bad_msg_version); break;
    case 0x11070000: v = rd(zp_rx_stats.bad_cond_bcst); break;
    case 0x11080000:
    case 0x11090000: {
        unsigned size = 0, used = 0;
        if (zupaRecvExists()) {
            zupaLock(&zpl_tbl);
            shtblStats(bTbl, &size, &used);
            zupaUnlock(&zpl_tbl);
        }
        v = k == 0x11080000 ? used : size;
        break;
    }
    case 0x110A0000: v = kNumPools; break;
    case 0x110B0000:
    case 0x110C0000:
    case 0x110D0000:
    case 0x110E0000: {
        if (t >= unsigned(kNumPools))
            return ZUPA_ERR_UNSUPPORTED;
        const bool lock = zupaRecvExists();
        if (lock)
            zupaLock(&zpl_tbl);
        const Pool &p = zp_free[t];
        v = k == 0x110B0000 ? p.sz : k == 0x110C0000 ? p.tot : k == 0x110D0000 ? p.avail
                                                                                : kBufHdrBytes;
        if (lock)
            zupaUnlock(&zpl_tbl);
        break;
    }
    default:
        return ZUPA_ERR_UNSUPPORTED;
    }
    // This also covers the two table keys, which sort below 0x110A0000.
    if (k < 0x110A0000 && t)
        return ZUPA_ERR_UNSUPPORTED;
    if (p_value)
        *p_value = v;
    return 0;
}

void zupa_recv_stats(FILE *f)
{
    if (!f)
        f = stdout;
    // Pools and table figures are copied under the lock, then printed after it is released.
    const bool lock = zupaRecvExists();
    unsigned tsize = 0, tused = 0;
    Pool pools[kNumPools];
    if (lock)
        zupaLock(&zpl_tbl);
    for (int i = 0; i < kNumPools; ++i)
        pools[i] = zp_free[i];
    shtblStats(bTbl, &tsize, &tused);
    const unsigned setAvail = zupaSetNodeAvail();
    if (lock)
        zupaUnlock(&zpl_tbl);
    fprintf(f, "ZUPA Buffer Statistics:\n");
    for (const auto &p : pools)
        fprintf(f, "Size %4u: Tot %4u -- Available %4u -- Used %4u\n", p.sz, p.tot, p.avail,
                p.tot - p.avail);
    const ZupaRxStats &s = zp_rx_stats;
    auto rd = [](const uint32_t &c) { return (unsigned long)__atomic_load_n(&c, __ATOMIC_RELAXED); };
    fprintf(f, "ZUPA Rx Statistics:\n");
    fprintf(f, "  messages with unsupported version received: %4lu\n", rd(s.bad_msg_version));
    fprintf(f, "  blobs with unsupported version received:  %6lu\n", rd(s.bad_blb_version));
    fprintf(f, "  failed to allocate buffer:                %6lu\n", rd(s.no_bufs));
    fprintf(f, "  XDR decoding errors:                      %6lu\n", rd(s.dec_errs));
    fprintf(f, "  messages processed:                    %9lu\n", rd(s.n_msg));
    fprintf(f, "  blobs processed:                       %9lu\n", rd(s.n_blb));
    fprintf(f, "  failed syncget or set member bcasts:   %9lu\n", rd(s.bad_cond_bcst));
    fprintf(f, "  set vector table entries available: %3u (of %3u)\n", setAvail, 255u);
    fprintf(f, "  allocated blob sets:                   %9lu\n", rd(s.n_set));
    if (bTbl)
        fprintf(f, "  hash table size/entries/load: %u/%u/%.0f%%\n", tsize, tused,
                tsize ? double(tused) / tsize * 100.0 : 0.0);
}

// Returns the number of characters printed. level above 0 adds buffer size, reference count,
// version and each element. Elements print only for a type zupa_type_name knows. The caller must
// hold a reference on the blob.
int zupaDumpBlob(ZupaBlobRef blob, int level, FILE *f)
{
    if (!blob)
        return ZUPA_ERR_INVALID_ARG;
    if (!f)
        f = stdout;
    const BufHdr *b = blobBuf(blob);
    const ZupaBlobHdr &h = blob->hdr;
    int n = 0;
    n += fprintf(f, "Statistics for ZUPA ID 0x%08lx:\n", (unsigned long)h.idnt);
    n += fprintf(f, "  Subscriptions :       %4u\n", unsigned(b->subCnt));
    n += fprintf(f, "  Buffer updates:       %4lu\n", (unsigned long)b->updCnt);
    if (level > 0) {
        n += fprintf(f, "  Buffer size   :       %4u\n", unsigned(b->size));
        n += fprintf(f, "  Buffer refcnt :       %4u\n", unsigned(b->refCnt));
    }
    if (level > 0 || b->setNodeIdx) {
        n += fprintf(f, "  Blobset member: ");
        n += b->setNodeIdx ? fprintf(f, "YES [@%3u]\n", unsigned(b->setNodeIdx))
                           : fprintf(f, "      NONE\n");
    }
    if (h.type == 0)
        return n + fprintf(f, "  Blob payload  : ***NO DATA RECEIVED***\n");
    if (level > 0)
        n += fprintf(f, "  Proto version :       0x%02x\n", unsigned(h.vers));
    n += fprintf(f, "  Blob status   : 0x%08lx\n", (unsigned long)h.stat);
    n += fprintf(f, "  Blob timestmpH: 0x%08lx\n", (unsigned long)h.tsHi);
    n += fprintf(f, "  Blob timestmpL: 0x%08lx\n", (unsigned long)h.tsLo);
    const char *tn = zupa_type_name(h.type);
    n += fprintf(f, "  Blob payload  :   %s[%3u]\n", tn ? tn : "***", unsigned(h.nelm));
    if (level > 0 && tn) {
        for (unsigned i = 0; i < h.nelm; ++i) {
            switch (h.type) {
            case ZUPA_TYPE_FLT: n += fprintf(f, "    %.4e\n", double(blob->dref.p_flt[i])); break;
            case ZUPA_TYPE_DBL: n += fprintf(f, "    %.6e\n", blob->dref.p_dbl[i]); break;
            case ZUPA_TYPE_U32:
                n += fprintf(f, "    0x%08lx(%9lu)\n", (unsigned long)blob->dref.p_u32[i],
                             (unsigned long)blob->dref.p_u32[i]);
                break;
            case ZUPA_TYPE_I32:
                n += fprintf(f, "    0x%08lx(%10li)\n", (unsigned long)uint32_t(blob->dref.p_i32[i]),
                             (long)blob->dref.p_i32[i]);
                break;
            default:
                n += fprintf(f, "    0x%02x(%4i)\n", unsigned(uint8_t(blob->dref.p_i08[i])),
                             int(blob->dref.p_i08[i]));
                break;
            }
        }
    }
    return n;
}

// Takes a reference under the lock, dumps without it, then releases. If the identifier is not in
// the table, it prints a not-subscribed line and returns that line's length.
int zupaDumpIDStats(ZupaID id, int level, FILE *f)
{
    if (!f)
        f = stdout;
    BufHdr *b = nullptr;
    if (zupaRecvExists() && zupa_check_id(id) == 0) {
        zupaLock(&zpl_tbl);
        b = findBuf(id);
        if (b)
            b->refCnt++;
        zupaUnlock(&zpl_tbl);
    }
    if (!b)
        return fprintf(f, "zupaDumpIDStats: %s\n", zupaStrerror(ZUPA_ERR_NOT_SUBSCRIBED));
    // The dump reads the buffer it holds a reference to; no lock is needed for that.
    const int n = zupaDumpBlob(bufBlob(b), level, f);
    zupaLock(&zpl_tbl);
    zupaBufRelease(b);
    zupaUnlock(&zpl_tbl);
    return n;
}

} // extern "C"
