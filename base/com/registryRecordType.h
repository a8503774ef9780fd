/* Record types registered by name: their support entry table and their layout routine. */
#ifndef INC_registryRecordType_H
#define INC_registryRecordType_H

#ifdef __cplusplus
extern "C" {
#endif

struct dbRecordType;
struct rset;

/* Fills in the field sizes and offsets of the type; returns the record size. */
typedef int (*computeSizeOffset)(struct dbRecordType *pdbRecordType);

typedef struct recordTypeLocation {
    struct rset *prset;
    computeSizeOffset sizeOffset;
} recordTypeLocation;

/* Returns 1, or 0 when the name is already registered (the first stays). */
int registryRecordTypeAdd(const char *name, const recordTypeLocation *prtl);
recordTypeLocation *registryRecordTypeFind(const char *name);

#ifdef __cplusplus
}
#endif

#endif
