/* A small fixed-size open-addressing hash table of pointers to caller-owned records, keyed
 * by a 32-bit key stored inside each record at a fixed byte offset. It never grows, never
 * allocates after creation and takes no lock.
 */
#ifndef INC_shtbl_H
#define INC_shtbl_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SHTblRec_ {
    size_t koff;      /* byte offset of the key inside an entry */
    unsigned sz;      /* slots, a power of two */
    unsigned ldsz;    /* log2(sz) */
    unsigned nentries;
    void *nullEntry;  /* not used */
    void *e[];
} SHTblRec_, *SHTbl;

/* The smallest power of two >= n slots; NULL when n is 1 or that is below 8 or above 4096. */
SHTbl shtblCreate(unsigned n, size_t koff);
void *shtblFind(SHTbl t, uint32_t key);
/* 0 inserted; -2 an entry with the key exists (returned through p_entry); -1 full. */
int shtblFindAdd(SHTbl t, void **p_entry);
int shtblAdd(SHTbl t, void *entry);
/* Replaces the entry with the same key, returning the old one through p_entry (0); when the
 * key is absent: -3 if add_fail, else inserts and returns NULL (0); -1 full and absent. */
int shtblRpl(SHTbl t, void **p_entry, int add_fail);
/* 0, or -3 when absent. */
int shtblDel(SHTbl t, void *entry);
void shtblStats(SHTbl t, unsigned *p_size, unsigned *p_used);
void shtblDestroy(SHTbl t, void (*cleanup)(void *entry, void *closure), void *closure);

/* Home slot of a key in a table of 2^ldsz slots. */
unsigned shtblHash(uint32_t key, unsigned ldsz);

#ifdef __cplusplus
}
#endif

#endif
