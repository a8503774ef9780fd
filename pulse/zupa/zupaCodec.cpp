// zupa wire format: every field a 32-bit big-endian word, elements in network byte order.
// Pure code: no I/O, no allocation, no locks; the same bytes on either byte order.
#include <cstring>

#include "zupa.h"

namespace {

// Word access through bytes: no alignment or host byte-order assumptions.
inline uint32_t getWord(const uint32_t *p)
{
    // Reads the four bytes most significant first, so the same wire bytes give the same value on
    // any host.
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

inline void putWord(uint32_t *p, uint32_t v)
{
    auto *b = reinterpret_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

// Any minor version of major version 1 is accepted.
inline bool versionOk(uint32_t v) { return v >= 0x10 && v <= 0x1f; }

// A blob header is eight words: vers, idnt, res3, tsHi, tsLo, stat, type, nelm.
constexpr int kBlobHdrWords = 8;
constexpr int kBlobHdrBytes = 4 * kBlobHdrWords;

// Data bytes of nelm elements, rounded up to whole words.
inline int paddedBytes(int elsz, uint32_t nelm) { return int((uint32_t(elsz) * nelm + 3u) & ~3u); }

// Elements are copied one by one into network order.
void packElements(uint8_t *dst, const ZupaBlob &blob, int elsz)
{
    // zupa_type_size yields only sizes 1, 4 or 8. Any size other than 1 or 4 is handled as 8
    // bytes, high word first.
    const unsigned n = blob.hdr.nelm;
    const auto *src = static_cast<const uint8_t *>(blob.dref.p_raw);
    for (unsigned i = 0; i < n; ++i) {
        if (elsz == 1) {
            dst[i] = src[i];
        } else if (elsz == 4) {
            uint32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            putWord(reinterpret_cast<uint32_t *>(dst + 4 * i), v);
        } else {
            uint64_t v;
            std::memcpy(&v, src + 8 * i, 8);
            putWord(reinterpret_cast<uint32_t *>(dst + 8 * i), uint32_t(v >> 32));
            putWord(reinterpret_cast<uint32_t *>(dst + 8 * i + 4), uint32_t(v));
        }
    }
    // The tail up to the word boundary is zeroed. Example: three i08 elements use 3 bytes, padded
    // to 4, so one zero byte is written.
    const int used = int(n) * elsz;
    const int padded = paddedBytes(elsz, n);
    std::memset(dst + used, 0, size_t(padded - used));
}

// Reverses packElements into host order. Padding bytes are not copied.
void unpackElements(uint8_t *dst, const uint8_t *src, unsigned n, int elsz)
{
    for (unsigned i = 0; i < n; ++i) {
        if (elsz == 1) {
            dst[i] = src[i];
        } else if (elsz == 4) {
            const uint32_t v = getWord(reinterpret_cast<const uint32_t *>(src + 4 * i));
            std::memcpy(dst + 4 * i, &v, 4);
        } else {
            const uint64_t v =
                (uint64_t(getWord(reinterpret_cast<const uint32_t *>(src + 8 * i))) << 32) |
                getWord(reinterpret_cast<const uint32_t *>(src + 8 * i + 4));
            std::memcpy(dst + 8 * i, &v, 8);
        }
    }
}

// The working header of a message under construction, in host order:
// word 0 = capacity in words << 16 | blob count, word 1 = GID << 16 | words used.
struct WorkHdr {
    // cap and used count words; gid 0 means no group has been fixed yet.
    uint32_t cap, count, gid, used;
};

WorkHdr readWork(const uint32_t *m)
{
    // The working header is read as raw host-order words because only writeWork stores it until
    // zupa_msg_end overwrites it.
    return WorkHdr{m[0] >> 16, m[0] & 0xffffu, m[1] >> 16, m[1] & 0xffffu};
}

void writeWork(uint32_t *m, const WorkHdr &w)
{
    // cap fits 16 bits because size is a uint16_t, so size/4 is at most 16383.
    m[0] = (w.cap << 16) | (w.count & 0xffffu);
    m[1] = (w.gid << 16) | (w.used & 0xffffu);
}

} // namespace

extern "C" {

const char *zupaStrerror(int status)
{
    // Indexed by -status-1, in the order of ZUPA_ERR_INVALID_ID (-1) through ZUPA_ERR_ID_IN_USE
    // (-14).
    static const char *const texts[] = {
        "invalid ZUPA ID",
        "no space (ZUPA)",
        "invalid ZUPA type",
        "invalid element count (ZUPA)",
        "internal ZUPA error",
        "ID not subscribed to ZUPA",
        "ZUPA ID not found",
        "invalid/unsupported ZUPA version",
        "no memory or buffer (ZUPA)",
        "invalid argument (ZUPA)",
        "no data received (ZUPA)",
        "trying to use unsupported ZUPA feature",
        "ZUPA timeout",
        "ID still in use",
    };
    if (status == 0)
        return "No error (ZUPA)";
    if (status > 0)
        return "No error (ZUPA) -- but return-value > 0";
    if (status >= -14)
        return texts[-status - 1];
    // Negate in unsigned arithmetic: INT_MIN has no positive counterpart.
    const uint32_t mag = 0u - uint32_t(status);
    // Only values shaped like ZUPA_SYSERR output are decoded. Example: -0x10005 has magnitude
    // 0x10005, the SYS bit set, and gives strerror(5).
    if ((mag & ~0x1ffffu) == 0 && (mag & ZUPA_ERR_SYS)) {
        const int e = int(mag & 0xffffu);
        return e ? std::strerror(e) : "Unknown system error (ZUPA)";
    }
    return "unknown ZUPA error";
}

int zupa_type_size(unsigned type)
{
    switch (type) {
    case ZUPA_TYPE_FLT:
    case ZUPA_TYPE_U32:
    case ZUPA_TYPE_I32:
        return 4;
    case ZUPA_TYPE_DBL:
        return 8;
    case ZUPA_TYPE_I08:
        return 1;
    default:
        return 0;
    }
}

const char *zupa_type_name(unsigned type)
{
    static const char *const names[] = {"flt", "dbl", "u32", "i32", "i08"};
    // Entries follow ZUPA_TYPE_FLT (1) through ZUPA_TYPE_I08 (5).
    return type >= 1 && type <= 5 ? names[type - 1] : nullptr;
}

int zupa_check_id(ZupaID id)
{
    if (ZUPA_ID_VERSION(id) != 1)
        return ZUPA_ERR_BAD_VERSION;
    // No upper bounds are checked: the 11-bit GID field cannot exceed 2047 and SID cannot exceed
    // 65535.
    const uint32_t gid = ZUPA_ID_GID(id);
    if (gid < ZUPA_GID_MIN || ZUPA_ID_SID(id) < ZUPA_SID_MIN)
        return ZUPA_ERR_INVALID_ID;
    return 0;
}

int zupa_xdr_enc_blob(uint32_t *xdr, ZupaBlobRef blob, int avail, uint32_t *p_gid)
{
    if (!xdr || !blob)
        return ZUPA_ERR_INVALID_ARG;
    if (avail < 4)
        return ZUPA_ERR_NO_SPACE;
    // The version word is written before the checks, so a failing call can leave words at xdr.
    // avail is in bytes throughout.
    putWord(xdr, blob->hdr.vers);
    if ((blob->hdr.vers >> 4) != 1)
        return ZUPA_ERR_BAD_VERSION;
    const ZupaID id = blob->hdr.idnt;
    if (ZUPA_ID_VERSION(id) != 1)
        return ZUPA_ERR_BAD_VERSION;
    if (avail < kBlobHdrBytes)
        return ZUPA_ERR_NO_SPACE;
    if (zupa_check_id(id))
        return ZUPA_ERR_INVALID_ID;
    if (p_gid)
        *p_gid = ZUPA_ID_GID(id);
    putWord(xdr + 1, id);
    putWord(xdr + 2, blob->hdr.res3);
    putWord(xdr + 3, blob->hdr.tsHi);
    putWord(xdr + 4, blob->hdr.tsLo);
    putWord(xdr + 5, blob->hdr.stat);
    putWord(xdr + 6, blob->hdr.type);
    putWord(xdr + 7, blob->hdr.nelm);
    // Example: three dbl elements need 24 padded bytes, so the blob takes 8 + 6 = 14 words.
    const int elsz = zupa_type_size(blob->hdr.type);
    if (!elsz)
        return ZUPA_ERR_INVALID_TYPE;
    const int padded = paddedBytes(elsz, blob->hdr.nelm);
    if (kBlobHdrBytes + padded > avail)
        return ZUPA_ERR_NO_SPACE;
    // A blob of zero elements may have no data pointer.
    if (blob->hdr.nelm && !blob->dref.p_raw)
        return ZUPA_ERR_INVALID_ARG;
    packElements(reinterpret_cast<uint8_t *>(xdr + kBlobHdrWords), *blob, elsz);
    return kBlobHdrWords + padded / 4;
}

int zupa_msg_one_blob(uint32_t *xdrmem, uint16_t size, ZupaBlobRef blob, uint32_t *p_gid)
{
    if (size < 8)
        return ZUPA_ERR_NO_SPACE;
    putWord(xdrmem, ZUPA_VERSION);
    // The message header is the version word and a count of 1; the blob gets the remaining size-8
    // bytes.
    putWord(xdrmem + 1, 1);
    const int w = zupa_xdr_enc_blob(xdrmem + 2, blob, size - 8, p_gid);
    return w < 0 ? w : w + 2;
}

int zupa_msg_init(uint32_t *xdrmem, uint16_t size, uint32_t gid)
{
    // A gid of 0 leaves the group to be taken from the first appended blob.
    if (gid != 0 && (gid < ZUPA_GID_MIN || gid > ZUPA_GID_MAX))
        return ZUPA_ERR_INVALID_ID;
    if (size < 8)
        return ZUPA_ERR_NO_SPACE;
    // Example: size 1472 gives cap 368 words. used starts at 2 to keep room for the message
    // header.
    writeWork(xdrmem, WorkHdr{uint32_t(size / 4), 0, gid, 2});
    return 2;
}

int zupa_msg_append_blob(uint32_t *xdrmem, ZupaBlobRef blob)
{
    WorkHdr w = readWork(xdrmem);
    // Catches a buffer whose working header was not set up by zupa_msg_init.
    if (w.used < 2 || w.used > w.cap)
        return ZUPA_ERR_INTERNAL;
    uint32_t gid = 0;
    const int n = zupa_xdr_enc_blob(xdrmem + w.used, blob, int(4 * (w.cap - w.used)), &gid);
    // On a failing blob the working header is not rewritten, so count and used cover only the
    // blobs added so far.
    if (n < 0)
        return n;
    // A blob of another group is refused after it was encoded. Its words lie beyond used and are
    // not counted.
    if (w.gid != 0 && w.gid != gid)
        return ZUPA_ERR_INVALID_ID;
    w.count += 1;
    w.used += uint32_t(n);
    if (w.gid == 0)
        w.gid = gid;
    writeWork(xdrmem, w);
    return n;
}

int zupa_msg_end(uint32_t *xdrmem, uint32_t *p_gid, uint32_t *p_nblobs)
{
    const WorkHdr w = readWork(xdrmem);
    if (p_gid)
        *p_gid = w.gid;
    if (p_nblobs)
        *p_nblobs = w.count;
    // Replaces the working header with the wire header. The returned word count times 4 is the
    // number of bytes to send.
    putWord(xdrmem, ZUPA_VERSION);
    putWord(xdrmem + 1, w.count);
    return int(w.used);
}

int zupa_xdr_dec_msghdr(const uint32_t *xdrmem, int xdr_bytes, int *p_nblobs)
{
    if (xdr_bytes < 8)
        return ZUPA_ERR_INVALID_COUNT;
    if (!versionOk(getWord(xdrmem)))
        return ZUPA_ERR_BAD_VERSION;
    const uint32_t n = getWord(xdrmem + 1);
    if (p_nblobs)
        *p_nblobs = n > 0x7fffffffu ? 0x7fffffff : int(n);
    return 2;
}

int zupa_xdr_peek_size_id(int *p_sz, ZupaID *p_id, const uint32_t *xdr, int xdr_bytes)
{
    if (xdr_bytes < kBlobHdrBytes)
        return ZUPA_ERR_INVALID_COUNT;
    if (!versionOk(getWord(xdr)))
        return ZUPA_ERR_BAD_VERSION;
    if (p_id)
        *p_id = getWord(xdr + 1);
    const uint32_t type = getWord(xdr + 6);
    // The type must fit the byte-wide type field before its size is looked up.
    const int elsz = type <= 0xff ? zupa_type_size(type) : 0;
    if (!elsz)
        return ZUPA_ERR_INVALID_TYPE;
    // One element count for sizing and decoding: the whole word, which must fit the 16-bit
    // field. Every product below stays far from overflow.
    const uint32_t nelm = getWord(xdr + 7);
    if (nelm > 0xffffu)
        return ZUPA_ERR_INVALID_COUNT;
    const int padded = paddedBytes(elsz, nelm);
    if (kBlobHdrBytes + padded > xdr_bytes)
        return ZUPA_ERR_INVALID_COUNT;
    // sz counts unpadded data bytes. Example: three dbl elements give ZUPA_BLOB_REC_SPAN + 24, and
    // the function returns 14 words.
    if (p_sz)
        *p_sz = ZUPA_BLOB_REC_SPAN + int(nelm) * elsz;
    return kBlobHdrWords + padded / 4;
}

int zupa_xdr_dec_blob(ZupaBlobRef blob, int avail, const uint32_t *xdr, int xdr_bytes)
{
    if (avail < 1)
        return ZUPA_ERR_NO_SPACE;
    int sz = 0;
    // All bounds and type checks come from the peek. Only the room in the record is checked here.
    const int words = zupa_xdr_peek_size_id(&sz, nullptr, xdr, xdr_bytes);
    if (words < 0)
        return words;
    if (sz > avail)
        return ZUPA_ERR_NO_SPACE;
    ZupaBlobHdr &h = blob->hdr;
    // The truncation to a byte is lossless because the peek accepted only 0x10..0x1f.
    h.vers = uint8_t(getWord(xdr));
    h.idnt = getWord(xdr + 1);
    h.res3 = getWord(xdr + 2);
    h.tsHi = getWord(xdr + 3);
    h.tsLo = getWord(xdr + 4);
    h.stat = getWord(xdr + 5);
    h.type = uint8_t(getWord(xdr + 6));
    h.nelm = uint16_t(getWord(xdr + 7));
    // The array goes at a 16-byte-rounded offset from the record, which is the layout that sz
    // accounted for.
    auto *arr = reinterpret_cast<uint8_t *>(blob) + ZUPA_BLOB_REC_SPAN;
    blob->dref.p_raw = arr;
    unpackElements(arr, reinterpret_cast<const uint8_t *>(xdr + kBlobHdrWords), h.nelm,
                   zupa_type_size(h.type));
    return words;
}

} // extern "C"
