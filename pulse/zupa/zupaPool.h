// Layout of the receiver's buffers and the rule that picks a pool for a blob; no I/O, so the
// big-endian 32-bit build checks the target's figures.
#ifndef INC_zupaPool_H
#define INC_zupaPool_H

#include <cstddef>
#include <cstdint>

#include "zupa.h"

// Header of a receive buffer; the blob record follows at kBufHdrBytes and its element array
// at ZUPA_BLOB_REC_SPAN after the record.
struct BufHdr {
    void *ptr;            // free: next free buffer; in the table: the identifier's condition
    uint16_t subCnt;      // subscriptions of the identifier
    uint16_t refCnt;      // 1 for the table while current, plus one per holder
    uint16_t size;        // buffer bytes
    uint8_t type;         // pool index
    uint8_t setNodeIdx;   // set-node index, 0 when no blob set names the identifier
    uint32_t updCnt;      // updates the identifier received
};

constexpr size_t kBufHdrBytes = (sizeof(BufHdr) + 15u) & ~size_t(15);

constexpr int kNumPools = 4;
// Buffer bytes and weights of the pools; the same figures on every build.
constexpr unsigned kPoolSize[kNumPools] = {64, 128, 512, 2048};
constexpr unsigned kPoolWeight[kNumPools] = {4, 2, 1, 1};
// A blob takes a buffer of at least its decoded size (record and data, as the codec reports
// it) and this much more; a subscription's placeholder one of at least kPlaceholderBytes.
constexpr unsigned kBufSlack = 44;
constexpr unsigned kPlaceholderBytes = 72;

// The rule must leave room for the buffer header in front of the record, whatever the
// build's pointer size.
static_assert(kBufHdrBytes <= kBufSlack, "buffer header larger than the sizing slack");
static_assert(kBufHdrBytes + ZUPA_BLOB_REC_SPAN <= kPlaceholderBytes,
              "placeholder buffer cannot hold header and record");

inline size_t zupaBufNeed(int decodedSize) { return size_t(decodedSize) + kBufSlack; }

// The smallest pool whose buffers hold `need` bytes, or -1 for none; the receiver goes on to
// larger pools when that one has no free buffer.
inline int zupaPoolFor(size_t need)
{
    for (int i = 0; i < kNumPools; ++i)
        if (kPoolSize[i] >= need)
            return i;
    return -1;
}

// The smallest pool a blob of that decoded size may take.
inline int zupaSmallestPool(int decodedSize) { return zupaPoolFor(zupaBufNeed(decodedSize)); }

#endif
