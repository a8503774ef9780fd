// Multiplicative hashing with linear probing downwards; deletion by backward shift, so no
// tombstones ever accumulate.
#include <cstdlib>
#include <cstring>

#include "shtbl.h"

namespace {

inline uint32_t keyOf(const SHTblRec_ *t, const void *entry)
{
    uint32_t k;
    std::memcpy(&k, static_cast<const char *>(entry) + t->koff, sizeof k);
    return k;
}

inline unsigned below(const SHTblRec_ *t, unsigned i) { return (i - 1u) & (t->sz - 1u); }

// The slot holding the key, or the first empty slot of its probe path; -1 when the probe
// returns home without finding either (full).
long search(const SHTblRec_ *t, uint32_t key)
{
    const unsigned home = shtblHash(key, t->ldsz);
    unsigned i = home;
    do {
        if (!t->e[i] || keyOf(t, t->e[i]) == key)
            return long(i);
        i = below(t, i);
    } while (i != home);
    return -1;
}

// Probe distance from the home slot h down to slot i.
inline unsigned dist(const SHTblRec_ *t, unsigned h, unsigned i) { return (h - i) & (t->sz - 1u); }

} // namespace

extern "C" {

unsigned shtblHash(uint32_t key, unsigned ldsz)
{
    return ldsz ? unsigned(uint32_t(key * 0x9E3779B9u) >> (32 - ldsz)) : 0u;
}

SHTbl shtblCreate(unsigned n, size_t koff)
{
    if (n <= 1)
        return nullptr;
    unsigned ld = 0;
    while ((1u << ld) < n && ld < 13)
        ++ld;
    const unsigned sz = 1u << ld;
    if (sz < n || sz < 8 || sz > 4096)
        return nullptr;
    auto *t = static_cast<SHTblRec_ *>(std::calloc(1, sizeof(SHTblRec_) + sz * sizeof(void *)));
    if (!t)
        return nullptr;
    t->koff = koff;
    t->sz = sz;
    t->ldsz = ld;
    return t;
}

void *shtblFind(SHTbl t, uint32_t key)
{
    const long i = search(t, key);
    return i < 0 ? nullptr : t->e[i];
}

int shtblFindAdd(SHTbl t, void **p_entry)
{
    const long i = search(t, keyOf(t, *p_entry));
    if (i < 0)
        return -1;
    if (t->e[i]) {
        *p_entry = t->e[i];
        return -2;
    }
    t->e[i] = *p_entry;
    t->nentries++;
    return 0;
}

int shtblAdd(SHTbl t, void *entry) { return shtblFindAdd(t, &entry); }

int shtblRpl(SHTbl t, void **p_entry, int add_fail)
{
    const long i = search(t, keyOf(t, *p_entry));
    if (i < 0)
        return -1;
    if (t->e[i]) {
        void *old = t->e[i];
        t->e[i] = *p_entry;
        *p_entry = old;
        return 0;
    }
    if (add_fail)
        return -3;
    t->e[i] = *p_entry;
    t->nentries++;
    *p_entry = nullptr;
    return 0;
}

int shtblDel(SHTbl t, void *entry)
{
    const long found = search(t, keyOf(t, entry));
    if (found < 0 || !t->e[found])
        return -3;
    unsigned hole = unsigned(found);
    t->e[hole] = nullptr;
    t->nentries--;
    // Walk the cluster below the hole: an entry whose probe path from its home passes the
    // hole (its home is at or above the hole, counted along the downward probe) moves up.
    for (unsigned i = below(t, hole); t->e[i]; i = below(t, i)) {
        const unsigned h = shtblHash(keyOf(t, t->e[i]), t->ldsz);
        if (dist(t, h, i) >= dist(t, hole, i)) {
            t->e[hole] = t->e[i];
            t->e[i] = nullptr;
            hole = i;
        }
        if (i == unsigned(found))
            break;
    }
    return 0;
}

void shtblStats(SHTbl t, unsigned *p_size, unsigned *p_used)
{
    if (p_size)
        *p_size = t ? t->sz : 0;
    if (p_used)
        *p_used = t ? t->nentries : 0;
}

void shtblDestroy(SHTbl t, void (*cleanup)(void *, void *), void *closure)
{
    if (!t)
        return;
    if (cleanup)
        for (unsigned i = 0; i < t->sz; ++i)
            if (t->e[i])
                cleanup(t->e[i], closure);
    std::free(t);
}

} // extern "C"
