/* zupa: one-way publish-and-subscribe of small typed arrays ("blobs") over UDP multicast.
 *
 * A blob is named by a 32-bit identifier: version (bits 31..28, always 1), group GID
 * (bits 26..16, 8..2047) and signal SID (bits 15..0, 8..65535). Every group is one
 * multicast address, the link's prefix OR the GID. A consumer subscribes to identifiers and
 * reads the newest blob of each by reference; a producer sends blobs one per message or
 * collects several of one group into one message.
 *
 * Every function returns 0 (or a count) on success and a negative ZUPA_ERR_* status on
 * failure; zupaStrerror gives the text of any status.
 */
#ifndef INC_zupa_H
#define INC_zupa_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ZupaID;
#define ZUPA_ID_NONE ((ZupaID)0)

#define ZUPA_ID_VERSION(id) (((id) >> 28) & 0xfu)
#define ZUPA_ID_GID(id)     (((id) >> 16) & 0x7ffu)
#define ZUPA_ID_SID(id)     ((id) & 0xffffu)
#define ZUPA_ID_MAKE(gid, sid) \
    ((ZupaID)((1u << 28) | (((uint32_t)(gid) & 0x7ffu) << 16) | ((uint32_t)(sid) & 0xffffu)))
#define ZUPA_GID_MIN 8u
#define ZUPA_GID_MAX 2047u
#define ZUPA_SID_MIN 8u

/* Protocol version written into messages and blobs; receivers accept 0x10..0x1f. */
#define ZUPA_VERSION 0x11u
/* Largest UDP payload of one message. */
#define ZUPA_MSG_MAX_BYTES 1472
#define ZUPA_DEFAULT_PORT 4586

/* Element types. */
#define ZUPA_TYPE_FLT 1
#define ZUPA_TYPE_DBL 2
#define ZUPA_TYPE_U32 3
#define ZUPA_TYPE_I32 4
#define ZUPA_TYPE_I08 5

/* Status codes. */
#define ZUPA_ERR_INVALID_ID     (-1)
#define ZUPA_ERR_NO_SPACE       (-2)
#define ZUPA_ERR_INVALID_TYPE   (-3)
#define ZUPA_ERR_INVALID_COUNT  (-4)
#define ZUPA_ERR_INTERNAL       (-5)
#define ZUPA_ERR_NOT_SUBSCRIBED (-6)
#define ZUPA_ERR_ID_NOT_FOUND   (-7)
#define ZUPA_ERR_BAD_VERSION    (-8)
#define ZUPA_ERR_NO_MEMORY      (-9)
#define ZUPA_ERR_INVALID_ARG    (-10)
#define ZUPA_ERR_NO_DATA        (-11)
#define ZUPA_ERR_UNSUPPORTED    (-12)
#define ZUPA_ERR_TIMEDOUT       (-13)
#define ZUPA_ERR_ID_IN_USE      (-14)
/* A system error e (errno, or the magnitude of a UDP-layer error) comes back as
 * -(e | ZUPA_ERR_SYS). */
#define ZUPA_ERR_SYS            0x10000
#define ZUPA_SYSERR(e)          (-((int)(((e) < 0 ? -(e) : (e)) & 0xffff) | ZUPA_ERR_SYS))

typedef struct ZupaBlobHdr {
    uint8_t  vers;   /* high nibble: protocol version 1 */
    uint8_t  type;   /* ZUPA_TYPE_*; 0 in a receive buffer that holds no data yet */
    uint16_t nelm;
    ZupaID   idnt;
    uint32_t res3;   /* carried, not interpreted */
    uint32_t tsHi;   /* EPICS time stamp: seconds */
    uint32_t tsLo;   /* nanoseconds; the low 17 bits carry the pulse identifier */
    uint32_t stat;   /* carried, not interpreted */
} ZupaBlobHdr;

typedef struct ZupaBlob {
    ZupaBlobHdr hdr;
    union {
        void     *p_raw;
        float    *p_flt;
        double   *p_dbl;
        uint32_t *p_u32;
        int32_t  *p_i32;
        int8_t   *p_i08;
    } dref;
} ZupaBlob, *ZupaBlobRef;

/* Distance from a decoded blob record to its element array (the first 16-byte boundary
 * after the record): the overhead of a decoded blob beyond its data. */
#define ZUPA_BLOB_REC_SPAN ((int)((sizeof(ZupaBlob) + 15u) & ~(size_t)15u))

/* Pulse identifier carried by a blob: the low 17 bits of its nanoseconds. */
#define ZUPA_BLOB_PULSEID(blob) ((blob)->hdr.tsLo & 0x1ffffu)

/* ---- Codec (no I/O) ---- */

const char *zupaStrerror(int status);
/* Bytes of one element of a type, 0 for an invalid type. */
int zupa_type_size(unsigned type);
/* Name of a type as the blob dump prints it, NULL for an invalid type. */
const char *zupa_type_name(unsigned type);
/* 0 for a valid identifier, else ZUPA_ERR_BAD_VERSION or ZUPA_ERR_INVALID_ID. */
int zupa_check_id(ZupaID id);

/* Encodes one blob into avail bytes at xdr; returns the words written and its GID. */
int zupa_xdr_enc_blob(uint32_t *xdr, ZupaBlobRef blob, int avail, uint32_t *p_gid);
/* A complete message holding one blob; returns its words. */
int zupa_msg_one_blob(uint32_t *xdrmem, uint16_t size, ZupaBlobRef blob, uint32_t *p_gid);
/* A message of several blobs of one group, built in place. */
int zupa_msg_init(uint32_t *xdrmem, uint16_t size, uint32_t gid);
int zupa_msg_append_blob(uint32_t *xdrmem, ZupaBlobRef blob);
int zupa_msg_end(uint32_t *xdrmem, uint32_t *p_gid, uint32_t *p_nblobs);

/* Decoding takes the number of bytes that follow the given word in the received datagram
 * (xdr_bytes) and never reads beyond them: a blob that does not fit there is refused with
 * ZUPA_ERR_INVALID_COUNT. */
/* Returns 2 (header words) and the announced blob count. */
int zupa_xdr_dec_msghdr(const uint32_t *xdrmem, int xdr_bytes, int *p_nblobs);
/* Returns the words the blob occupies, its identifier and the bytes its decoded form
 * needs (ZUPA_BLOB_REC_SPAN + data). */
int zupa_xdr_peek_size_id(int *p_sz, ZupaID *p_id, const uint32_t *xdr, int xdr_bytes);
/* Decodes one blob into a record with avail bytes of room, its array placed at
 * ZUPA_BLOB_REC_SPAN after the record; returns the words consumed. */
int zupa_xdr_dec_blob(ZupaBlobRef blob, int avail, const uint32_t *xdr, int xdr_bytes);

/* ---- Receiver ---- */

extern int zupa_recv_running;
extern int zupa_rx_priority_percent;
extern int zupa_silent_mode;

int zupa_recv_init(unsigned nbufs);
int zupa_recv_fini(void);
int zupaSubscribe(ZupaID id, int supp_sync);
int zupaUnsubscribe(ZupaID id);
int zupaGetBlob(ZupaID id, ZupaBlobRef *p_blob, uint32_t timeout_ms);
int zupaReleaseBlob(ZupaBlobRef *p_blob);
int zupa_receive(int timeout_ms);
int zupa_get_rx_stat(uint32_t key, uint64_t *p_value);
void zupa_recv_stats(FILE *f);
int zupaDumpIDStats(ZupaID id, int level, FILE *f);
int zupaDumpBlob(ZupaBlobRef blob, int level, FILE *f);

/* ---- Blob sets ---- */

typedef uint32_t ZupaBlobSetMask;
struct ZupaBlobSetHdr;

typedef struct ZupaBlobSetMemb {
    ZupaID idnt;
    ZupaBlobRef blob;               /* received for this member during the last wait */
    struct ZupaBlobSetHdr *head;
    struct ZupaBlobSetMemb *next;   /* next member, of any set, naming the same identifier */
} ZupaBlobSetMemb;

typedef struct ZupaBlobSet {
    unsigned nmemb;
    ZupaBlobSetMemb memb[];
} ZupaBlobSet;

#define ZUPA_BLOBSET_MAX 32
/* zupaGetBlobSet flags: wait until all awaited members were updated (else any). */
#define ZUPA_BLOBSET_WAIT_ALL 1

int zupaAllocBlobSet(const ZupaID ids[], unsigned n, ZupaBlobSet **p_set);
int zupaGetBlobSet(ZupaBlobSet *set, ZupaBlobSetMask *got, ZupaBlobSetMask waitfor, int flags,
                   uint32_t timeout_ms);
int zupaFreeBlobSet(ZupaBlobSet *set);

/* ---- Initialisation and sending ---- */

typedef struct ZupaGroupRec_ *ZupaGroup;

extern uint32_t zupa_g_prefix;
extern int zupa_port;
extern int zupa_xsd;
extern int zupa_rsd;

int zupaInit(const char *ip_group, unsigned n_bufs);
int zupa_exit(void);
int zupaPutBlob(ZupaBlobRef blob);
int zupaAllocGroup(ZupaID id, ZupaGroup *p_grp);
int zupaAddGroup(ZupaGroup grp, ZupaBlobRef blob);
int zupaPutGroup(ZupaGroup grp);
void zupaFreeGroup(ZupaGroup grp);
void zupaDumpStats(FILE *f);
int zupaGetState(int n_keys, const uint32_t *keys, uint64_t *values);
unsigned zupa_nzbits(uint32_t x);

int zupa_send_init(void);
int zupa_send_fini(void);
void zupa_send_stats(FILE *f);
int zupa_get_tx_stat(uint32_t key, uint64_t *p_value);

void zupaRegistrar(void);

#ifdef __cplusplus
}
#endif

#endif
