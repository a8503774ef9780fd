// Blob sets: one reader waits for the next updates of up to 32 subscribed identifiers at
// once. Every identifier named by a set carries a set-node index in its current receive
// buffer; the index heads the chain of all set members that name it, which the receive
// thread walks when it installs a new blob.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "zupaRecvPvt.h"

namespace {

// Node indices must fit the uint8_t setNodeIdx and free-list slots, so there are 256 of them.
// Index 0 is never handed out, which leaves 255 usable, and a buffer whose setNodeIdx is 0 is
// named by no set.
constexpr unsigned kSetNodes = 256;

// Index 0 heads the free list of 1..255; an assigned index holds its member chain.
ZupaBlobSetMemb *setNodeChain[kSetNodes];
// Free list: setNodeNextFree[0] is the first free index and each free index names the next one. A
// link back to 0 ends the list.
uint8_t setNodeNextFree[kSetNodes];
// Count of free indices. zupaAllocBlobSet compares its needs against this before taking any, so it
// never pops an empty list.
unsigned setNodeAvail;

// Turns the public ZupaBlobSet pointer back into the enclosing header, of which it is the set
// member. This is valid only for sets returned by zupaAllocBlobSet.
ZupaBlobSetHdr *hdrOf(ZupaBlobSet *set)
{
    return reinterpret_cast<ZupaBlobSetHdr *>(reinterpret_cast<char *>(set) -
                                              offsetof(ZupaBlobSetHdr, set));
}

// A member's mask bit is its position in its own set's memb array, e.g. memb[3] gives 0x8. Sets
// hold at most 32 members, so the shift stays in range.
inline ZupaBlobSetMask bitOf(const ZupaBlobSetMemb *m)
{
    return ZupaBlobSetMask(1) << unsigned(m - m->head->set.memb);
}

inline BufHdr *findBuf(ZupaID id) { return static_cast<BufHdr *>(shtblFind(bTbl, id)); }

// Used where the buffer table and the set-node chains disagree. Going on would leave chains
// pointing at members or buffers that no longer match.
[[noreturn]] void fatal(const char *msg)
{
    fputs(msg, stderr);
    abort();
}

} // namespace

void zupaSetNodesInit()
{
    // Rebuilds the free list as 1→2→…→255→0 and empties every chain.
    for (unsigned i = 0; i < kSetNodes; ++i) {
        setNodeChain[i] = nullptr;
        setNodeNextFree[i] = uint8_t(i + 1 < kSetNodes ? i + 1 : 0);
    }
    setNodeAvail = kSetNodes - 1;
}

unsigned zupaSetNodeAvail() { return setNodeAvail; }

void zupaSetUpdate(BufHdr *b)
{
    // Walks every member, of any set, that names b's identifier. It changes only waiter fields
    // that zupaGetBlobSet reads and writes under zpl_tbl.
    for (ZupaBlobSetMemb *m = setNodeChain[b->setNodeIdx]; m; m = m->next) {
        ZupaBlobSetHdr *h = m->head;
        const ZupaBlobSetMask bit = bitOf(m);
        if (!(h->waitfor & bit))
            continue;
        // Each member holds at most one buffer reference: the previous blob is released before the
        // new one is taken.
        if (m->blob)
            zupaBufRelease(blobBuf(m->blob));
        // This reference is kept until a later update replaces it or zupaFreeBlobSet drops it.
        b->refCnt++;
        m->blob = bufBlob(b);
        h->gotsofar |= bit;
        const ZupaBlobSetMask hit = h->gotsofar & h->waitfor;
        // Example: waitfor 0x5 with WAIT_ALL. After member 0 hit is 0x1 and nobody is woken; after
        // member 2 hit is 0x5 and the waiter wakes. Without WAIT_ALL the first hit already wakes
        // it.
        if (h->waitforall ? hit == h->waitfor : hit != 0) {
            // Clearing waitfor is how zupaGetBlobSet learns the condition was met. It also makes
            // this loop skip the set from then on, so the waiter's blobs stay put. If the
            // broadcast fails, waitfor stays set and the waiter runs to its deadline.
            if (pthread_cond_broadcast(&h->cond))
                zupaBump(zp_rx_stats.bad_cond_bcst);
            else
                h->waitfor = 0;
        }
    }
}

extern "C" {

int zupaAllocBlobSet(const ZupaID ids[], unsigned n, ZupaBlobSet **p_set)
{
    if (!p_set)
        return ZUPA_ERR_INVALID_ARG;
    *p_set = nullptr;
    if (n < 1 || n > ZUPA_BLOBSET_MAX)
        return ZUPA_ERR_INVALID_COUNT;
    if (!ids)
        return ZUPA_ERR_INVALID_ARG;
    // Every identifier must be valid and appear once. A repeat would link two members of one set
    // into the same chain.
    for (unsigned i = 0; i < n; ++i) {
        const int st = zupa_check_id(ids[i]);
        if (st)
            return st;
        for (unsigned k = 0; k < i; ++k)
            if (ids[k] == ids[i])
                return ZUPA_ERR_INVALID_ARG;
    }
    if (!zupaRecvExists())
        return ZUPA_ERR_NOT_SUBSCRIBED;
    // calloc zeroes the header and the trailing member array.
    auto *h = static_cast<ZupaBlobSetHdr *>(
        calloc(1, sizeof(ZupaBlobSetHdr) + n * sizeof(ZupaBlobSetMemb)));
    if (!h)
        return ZUPA_ERR_NO_MEMORY;
    if (const int r = pthread_cond_init(&h->cond, nullptr)) {
        free(h);
        return ZUPA_SYSERR(r);
    }
    h->set.nmemb = n;

    int st = 0;
    // Locks are taken as zpl_grp then zpl_tbl, the same order zupaFreeBlobSet uses.
    zupaLock(&zpl_grp);
    zupaLock(&zpl_tbl);
    unsigned need = 0;
    // The first pass only checks that every identifier is subscribed and counts those without a
    // node. Nothing is changed until both checks pass, so a failure needs no undo.
    for (unsigned i = 0; i < n && !st; ++i) {
        const BufHdr *b = findBuf(ids[i]);
        if (!b)
            st = ZUPA_ERR_NOT_SUBSCRIBED;
        else if (!b->setNodeIdx)
            ++need;
    }
    // Example: three identifiers without nodes but setNodeAvail 2 gives ZUPA_ERR_NO_SPACE.
    if (!st && need > setNodeAvail)
        st = ZUPA_ERR_NO_SPACE;
    if (!st) {
        for (unsigned i = 0; i < n; ++i) {
            BufHdr *b = findBuf(ids[i]);
            if (!b)
                fatal("FATAL (ZUPA): BUF DISAPPEARED??\n");
            if (!b->setNodeIdx) {
                // Pops the head of the free list and starts an empty chain for this buffer.
                const uint8_t idx = setNodeNextFree[0];
                setNodeNextFree[0] = setNodeNextFree[idx];
                setNodeAvail--;
                setNodeChain[idx] = nullptr;
                b->setNodeIdx = idx;
            }
            ZupaBlobSetMemb &m = h->set.memb[i];
            m.idnt = ids[i];
            m.blob = nullptr;
            m.head = h;
            // Pushes the member onto the front of the chain shared by all members naming this
            // identifier.
            m.next = setNodeChain[b->setNodeIdx];
            setNodeChain[b->setNodeIdx] = &m;
        }
        zupaBump(zp_rx_stats.n_set);
    }
    zupaUnlock(&zpl_tbl);
    zupaUnlock(&zpl_grp);
    if (st) {
        // On failure the header was never linked into any chain, so destroying and freeing it is
        // enough.
        pthread_cond_destroy(&h->cond);
        free(h);
        return st;
    }
    *p_set = &h->set;
    return 0;
}

int zupaGetBlobSet(ZupaBlobSet *set, ZupaBlobSetMask *got, ZupaBlobSetMask waitfor, int flags,
                   uint32_t timeout_ms)
{
    // A zero timeout or an empty mask is refused.
    if (!set || !waitfor || !timeout_ms)
        return ZUPA_ERR_INVALID_ARG;
    // Bits beyond the members could never be satisfied.
    if (set->nmemb < 32 && (waitfor >> set->nmemb))
        return ZUPA_ERR_INVALID_ARG;
    timespec deadline;
    // The deadline is absolute and computed once, so spurious wakeups and EINTR do not lengthen
    // the wait.
    if (const int d = zupaDeadline(&deadline, timeout_ms))
        return d;
    ZupaBlobSetHdr *h = hdrOf(set);
    int r = 0;
    zupaLock(&zpl_tbl);
    // Only updates that arrive during this call count toward got. Each member's blob may still be
    // one from an earlier wait.
    h->gotsofar = 0;
    h->waitforall = flags & ZUPA_BLOBSET_WAIT_ALL;
    h->waitfor = waitfor;
    // The receive thread clears waitfor once the condition is met.
    while (h->waitfor && r != ETIMEDOUT) {
        // The wait returns holding zpl_tbl again. The loop repeats on spurious wakeups and EINTR,
        // and stops on any other error.
        r = pthread_cond_timedwait(&h->cond, &zpl_tbl, &deadline);
        if (r && r != ETIMEDOUT && r != EINTR)
            break;
    }
    // The condition is met only if the receive thread cleared waitfor. Clearing it here on timeout
    // or error stops further updates to this set.
    const bool met = h->waitfor == 0;
    h->waitfor = 0;
    // got reports the members updated even when the wait failed.
    if (got)
        *got = h->gotsofar;
    zupaUnlock(&zpl_tbl);
    if (met)
        return 0;
    return r == ETIMEDOUT ? ZUPA_ERR_TIMEDOUT : ZUPA_SYSERR(r);
}

int zupaFreeBlobSet(ZupaBlobSet *set)
{
    // A null set is accepted and does nothing.
    if (!set)
        return 0;
    if (!zupaRecvExists())
        return ZUPA_ERR_UNSUPPORTED;
    ZupaBlobSetHdr *h = hdrOf(set);
    zupaLock(&zpl_grp);
    // The condition variable is destroyed first, so if that fails the set is left whole and still
    // linked.
    if (const int r = pthread_cond_destroy(&h->cond)) {
        zupaUnlock(&zpl_grp);
        return ZUPA_SYSERR(r);
    }
    for (unsigned i = 0; i < set->nmemb; ++i) {
        ZupaBlobSetMemb &m = set->memb[i];
        // zpl_tbl is taken per member; zpl_grp is held across the whole teardown.
        zupaLock(&zpl_tbl);
        if (m.blob)
            zupaBufRelease(blobBuf(m.blob));
        m.blob = nullptr;
        BufHdr *b = findBuf(m.idnt);
        if (!b)
            fatal("FATAL (ZUPA): MEMBER OF A SET DISAPPEARED??\n");
        const uint8_t idx = b->setNodeIdx;
        if (!idx)
            fatal("FATAL (ZUPA): MEMBER OF A SET HAS 0 setNodeIdx??\n");
        // Unlinks this member from the chain of its identifier.
        for (ZupaBlobSetMemb **pp = &setNodeChain[idx]; *pp; pp = &(*pp)->next) {
            if (*pp == &m) {
                *pp = m.next;
                break;
            }
        }
        // When the last member naming the identifier is gone, its index returns to the free list
        // and the buffer is marked as named by no set.
        if (!setNodeChain[idx]) {
            setNodeNextFree[idx] = setNodeNextFree[0];
            setNodeNextFree[0] = idx;
            setNodeAvail++;
            b->setNodeIdx = 0;
        }
        zupaUnlock(&zpl_tbl);
    }
    // Undoes the n_set count taken in zupaAllocBlobSet.
    __atomic_fetch_sub(&zp_rx_stats.n_set, 1u, __ATOMIC_RELAXED);
    zupaUnlock(&zpl_grp);
    free(h);
    return 0;
}

} // extern "C"
