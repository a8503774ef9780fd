/*
 * Channel Access protocol (version 4.13) codec: no sockets, no threads, only bytes.
 *
 * Three parts:
 *  - encoders: typed builders that write one complete message (header, payload, zero pad to
 *    8 bytes) into a caller's buffer, choosing the extended header when a size or count needs it;
 *  - decoders: an incremental decoder for a TCP byte stream (bytes in any split, messages out)
 *    and a reader for UDP datagrams, both validating every header before any payload is looked
 *    at: a message that cannot be trusted comes back as an error, never as an over-read;
 *  - the DBR codec: host DBR structures (db_access.h) to their big-endian wire form and back.
 *
 * The DBR type is passed as a plain number so this header can sit beside the database's own
 * request codes; db_access.h has the names (DBR_TIME_DOUBLE ...).
 *
 * Every function here is reentrant; a caStreamDecoder belongs to one circuit (one thread at a
 * time).
 */
#ifndef INC_caProto_H
#define INC_caProto_H

#include <stddef.h>

#include "epicsTypes.h"
#include "caerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef epicsUInt8  ca_uint8_t;
typedef epicsUInt16 ca_uint16_t;
typedef epicsUInt32 ca_uint32_t;
typedef epicsFloat32 ca_float32_t;

#define CA_MAJOR_PROTOCOL_REVISION 4
#define CA_MINOR_PROTOCOL_REVISION 13
#define CA_UKN_MINOR_VERSION       0u

/* What each minor revision added; MINOR is the lower of the two peers' revisions. */
#define CA_V41(MINOR)   ((MINOR) >= 1u)     /* client and host names, status in notify replies */
#define CA_V42(MINOR)   ((MINOR) >= 2u)     /* access rights */
#define CA_V43(MINOR)   ((MINOR) >= 3u)     /* echo */
#define CA_V44(MINOR)   ((MINOR) >= 4u)     /* channel name in create channel */
#define CA_V45(MINOR)   ((MINOR) >= 5u)     /* server port in search reply */
#define CA_V46(MINOR)   ((MINOR) >= 6u)
#define CA_V47(MINOR)   ((MINOR) >= 7u)
#define CA_V48(MINOR)   ((MINOR) >= 8u)     /* server address in search reply */
#define CA_V49(MINOR)   ((MINOR) >= 9u)     /* extended header, circuit priority */
#define CA_V410(MINOR)  ((MINOR) >= 10u)    /* beacon counter */
#define CA_V411(MINOR)  ((MINOR) >= 11u)    /* sequence number in UDP version */
#define CA_V412(MINOR)  ((MINOR) >= 12u)    /* searches over TCP */
#define CA_V413(MINOR)  ((MINOR) >= 13u)    /* element count 0 means the current length */

#define CA_PORT_BASE        5056u
#define CA_SERVER_PORT      (CA_PORT_BASE + CA_MAJOR_PROTOCOL_REVISION * 2u)        /* 5064 */
#define CA_REPEATER_PORT    (CA_PORT_BASE + CA_MAJOR_PROTOCOL_REVISION * 2u + 1u)   /* 5065 */

#define MAX_UDP_RECV    (0xffff + 16)   /* largest datagram accepted */
#define MAX_UDP_SEND    1024            /* largest search datagram built */
#define MAX_TCP         (1024 * 16u)    /* the classic message limit (header included) */
#define MAX_MSG_SIZE    MAX_TCP
/* Default EPICS_CA_MAX_ARRAY_BYTES. */
#define CA_DEFAULT_MAX_ARRAY_BYTES 16384u

#define CA_PROTO_PRIORITY_MIN 0u
#define CA_PROTO_PRIORITY_MAX 99u

#define CA_PROTO_ACCESS_RIGHT_READ  (1u << 0)
#define CA_PROTO_ACCESS_RIGHT_WRITE (1u << 1)

/* Search request reply flag (data type field). */
#define DOREPLY   10u
#define DONTREPLY 5u
/* UDP version message data type: its p1 carries a datagram sequence number. */
#define sequenceNoIsValid 1u

/* Commands. */
#define CA_PROTO_VERSION            0u
#define CA_PROTO_EVENT_ADD          1u
#define CA_PROTO_EVENT_CANCEL       2u
#define CA_PROTO_READ               3u  /* deprecated */
#define CA_PROTO_WRITE              4u
#define CA_PROTO_SNAPSHOT           5u  /* obsolete */
#define CA_PROTO_SEARCH             6u
#define CA_PROTO_BUILD              7u  /* obsolete */
#define CA_PROTO_EVENTS_OFF         8u
#define CA_PROTO_EVENTS_ON          9u
#define CA_PROTO_READ_SYNC          10u /* deprecated */
#define CA_PROTO_ERROR              11u
#define CA_PROTO_CLEAR_CHANNEL      12u
#define CA_PROTO_RSRV_IS_UP         13u
#define CA_PROTO_NOT_FOUND          14u
#define CA_PROTO_READ_NOTIFY        15u
#define CA_PROTO_READ_BUILD         16u /* obsolete */
#define REPEATER_CONFIRM            17u
#define CA_PROTO_CREATE_CHAN        18u
#define CA_PROTO_WRITE_NOTIFY       19u
#define CA_PROTO_CLIENT_NAME        20u
#define CA_PROTO_HOST_NAME          21u
#define CA_PROTO_ACCESS_RIGHTS      22u
#define CA_PROTO_ECHO               23u
#define REPEATER_REGISTER           24u
#define CA_PROTO_SIGNAL             25u /* obsolete */
#define CA_PROTO_CREATE_CH_FAIL     26u
#define CA_PROTO_SERVER_DISCONN     27u
#define CA_PROTO_LAST_CMMD          CA_PROTO_SERVER_DISCONN

#define OCT_ROUND(A)            (((A) + 7u) / 8u)
#define CA_MESSAGE_ALIGN(A)     (OCT_ROUND(A) << 3u)

/* The 16-byte header as it is laid out on the wire (fields in host order once decoded). */
typedef struct ca_hdr {
    ca_uint16_t m_cmmd;         /* command */
    ca_uint16_t m_postsize;     /* payload size, or 0xffff for the extended header */
    ca_uint16_t m_dataType;     /* DBR type, priority, port, ... */
    ca_uint16_t m_count;        /* element count, minor revision, ... */
    ca_uint32_t m_cid;          /* parameter 1 */
    ca_uint32_t m_available;    /* parameter 2 */
} caHdr;

/* A header with the extended (32-bit) size and count; what the decoders give and the
   encoders take. */
typedef struct caHdrLargeArray {
    ca_uint32_t m_postsize;     /* payload size in bytes */
    ca_uint32_t m_count;        /* element count */
    ca_uint32_t m_cid;          /* parameter 1 */
    ca_uint32_t m_available;    /* parameter 2 */
    ca_uint16_t m_dataType;
    ca_uint16_t m_cmmd;
} caHdrLargeArray;

#define CA_HDR_SIZE          16u
#define CA_EXTENDED_HDR_SIZE 24u
/* Size or count from which the extended header is needed. */
#define CA_EXTENDED_THRESHOLD 0xffffu

/* Subscription request payload. The three floats are obsolete and sent as zero. */
typedef struct mon_info {
    ca_float32_t m_lval;
    ca_float32_t m_hval;
    ca_float32_t m_toval;
    ca_uint16_t  m_mask;
    ca_uint16_t  m_pad;
} caMonInfo;
#define CA_MON_INFO_SIZE 16u

/* Largest error message payload (embedded header and text). */
#define CA_ERROR_PAYLOAD_MAX 512u

/* ------------------------------------------------------------------------------------------
 * Status of codec calls
 */
typedef enum caProtoStatus {
    caProtoOK = 0,              /* encoder or DBR conversion done */
    caProtoMessage = 1,         /* decoder: a complete message is in *msg */
    caProtoNeedMore = 2,        /* stream decoder: every byte taken, no complete message yet */
    caProtoEnd = 3,             /* datagram reader: no more messages */
    caProtoErrTooLarge = -1,    /* payload above the configured maximum */
    caProtoErrMisaligned = -2,  /* payload size is not a multiple of 8 */
    caProtoErrBadSize = -3,     /* payload size does not suit the command */
    caProtoErrBadCount = -4,    /* element count does not fit the payload for the data type */
    caProtoErrUnknownCommand = -5,
    caProtoErrTruncated = -6,   /* datagram or payload ends inside a message or structure */
    caProtoErrBadType = -7,     /* DBR type out of range */
    caProtoErrNoSpace = -8,     /* output buffer too small */
    caProtoErrBadArgument = -9  /* null pointer, name too long, ... */
} caProtoStatus;

/* A short text for a status ("payload above the configured maximum", ...). */
const char *caProtoStatusText(int status);

/* The command's name without prefix ("CREATE_CHAN"), or "unknown". */
const char *caProtoCommandName(unsigned cmmd);

/* Whether a command code is one of 0..27; obsolete codes count as known. */
int caProtoCommandIsKnown(unsigned cmmd);

/* The largest payload a circuit should accept for a given EPICS_CA_MAX_ARRAY_BYTES: room for
   that many value bytes behind the largest DBR metadata, and never less than the classic
   16 kB message. maxArrayBytes 0 means the default. */
size_t caProtoMaxPayload(size_t maxArrayBytes);

/* ------------------------------------------------------------------------------------------
 * Decoding
 */

/* Which side's messages are decoded: a server decodes what clients send, a client (and the
 * repeater) what servers send. Commands carrying data one way and none the other are checked
 * for the direction given. */
typedef enum caProtoRole {
    caProtoFromClient = 0,      /* decoding requests (server side) */
    caProtoFromServer = 1       /* decoding replies (client side) */
} caProtoRole;

/* One decoded message. The payload is a view, valid until the next call on the decoder that
   produced it (stream) or as long as the datagram's bytes (datagram). */
typedef struct caMessage {
    caHdrLargeArray hdr;
    const ca_uint8_t *payload;  /* hdr.m_postsize bytes; NULL when the size is 0 or on error */
    int extended;               /* came with the extended header */
} caMessage;

/* Incremental decoder for one TCP circuit. */
typedef struct caStreamDecoder caStreamDecoder;

/* maxPayload 0 means caProtoMaxPayload(0). Returns NULL only when out of memory. */
caStreamDecoder *caStreamDecoderCreate(caProtoRole role, size_t maxPayload);
void caStreamDecoderDestroy(caStreamDecoder *dec);

/* The peer's minor revision once known (from its VERSION message). Extended headers are
   parsed only from peers at 4.9 or above; before this is called the peer is assumed current. */
void caStreamDecoderSetPeerMinor(caStreamDecoder *dec, unsigned minor);

/* Start over (a new circuit): drops partial input and any error. */
void caStreamDecoderReset(caStreamDecoder *dec);

/*
 * Feed bytes, take out at most one message.
 * Consumes bytes of data[0..len) until a message is complete (caProtoMessage, *msg filled),
 * or all of them without completing one (caProtoNeedMore). *consumed tells how many bytes were
 * taken; call again with the rest. A complete message that lies whole in data is not copied:
 * its payload points into data.
 * On an error (negative status) msg->hdr holds the offending header when one was complete
 * (so an ERROR reply can quote it) and the decoder stays failed: every later call gives the same
 * status until reset. The caller closes the circuit.
 */
int caStreamDecode(caStreamDecoder *dec, const void *data, size_t len, size_t *consumed,
                   caMessage *msg);

/* Bytes held inside the decoder towards an incomplete message. */
size_t caStreamDecoderPending(const caStreamDecoder *dec);

/* The last error's status (0 when none) and a text naming the command and the cause. */
int caStreamDecoderError(const caStreamDecoder *dec);
const char *caStreamDecoderErrorText(const caStreamDecoder *dec);

/* Reader of the messages packed into one UDP datagram. Plain data: initialise, then call
   caDatagramNext until it gives caProtoEnd. An empty datagram gives caProtoEnd at once (the
   repeater takes one as a registration from an old client). */
typedef struct caDatagramReader {
    const ca_uint8_t *data;
    size_t len;
    size_t pos;
    int role;
    int status;                 /* sticky error, 0 while fine */
} caDatagramReader;

void caDatagramReaderInit(caDatagramReader *rd, const void *data, size_t len, caProtoRole role);

/*
 * The next message: caProtoMessage, caProtoEnd, or an error. A message with an unknown command
 * or an unsuitable size gives its error with msg->hdr filled and is skipped: the next call goes
 * on with the following message (a server drops such messages silently). A header or payload
 * running past the end of the datagram gives caProtoErrTruncated and ends the datagram.
 */
int caDatagramNext(caDatagramReader *rd, caMessage *msg);

/* Checks a decoded header against the rules for its command: fixed sizes, and for messages
   carrying DBR data that dataType x count fits the payload (an out-of-range type or a count of 0
   passes: the receiver answers those with ECA_BADTYPE / ECA_BADCOUNT and keeps the circuit).
   Both decoders apply it; exposed for callers that build their own framing. */
int caProtoValidateHeader(const caHdrLargeArray *hdr, caProtoRole role);

/* ---- payload readers (all bounded by the payload size) ---- */

/* The NUL-terminated text at the start of a payload (names, error text) into out (always
   terminated). caProtoErrBadArgument when out is too small to hold the whole text. */
int caMsgGetString(const caMessage *msg, char *out, size_t outSize);

/* Subscription request payload. */
int caMsgGetMonInfo(const caMessage *msg, caMonInfo *info);

/* Search reply: the server's TCP port (data type field), its IPv4 address in host order
   (0xffffffff: use the datagram's source), and the minor revision from the payload (0 when the
   payload is too short to hold one). */
int caMsgGetSearchReply(const caMessage *msg, unsigned *port, ca_uint32_t *addr,
                        unsigned *serverMinor);

/* ERROR message: the quoted request header (and whether it was extended), and the text copied
   into text (always terminated, cut to textSize; "" when there is none). Any output may be
   NULL. */
int caMsgGetError(const caMessage *msg, caHdrLargeArray *request, int *requestExtended,
                  char *text, size_t textSize);

/* ------------------------------------------------------------------------------------------
 * Encoding. Every builder writes one whole message into buf and returns its length in bytes,
 * or 0 when bufSize is too small or an argument is unusable (nothing useful is written then).
 * Addresses are IPv4 addresses in host order (0x7f000001 is 127.0.0.1); they go out in network
 * order.
 */

/* Length of a message with this payload length and element count. */
size_t caMsgSize(size_t payloadLen, ca_uint32_t count);

/* Whether such a message needs the extended header (which peers below 4.9 cannot read). */
int caMsgNeedsExtended(size_t payloadLen, ca_uint32_t count);

/* Generic: hdr->m_postsize is ignored (the padded payloadLen is sent), the other fields are
   sent as given. payload may be NULL with payloadLen 0. */
size_t caMsgEncode(void *buf, size_t bufSize, const caHdrLargeArray *hdr,
                   const void *payload, size_t payloadLen);

/* Header only, for a payload the caller writes right behind it (then pads with caMsgPad).
   payloadLen must already be a multiple of 8. Returns 16 or 24, or 0. */
size_t caMsgEncodeHeader(void *buf, size_t bufSize, const caHdrLargeArray *hdr,
                         size_t payloadLen);

/* VERSION on a circuit: priority (client; 0 from a server) and minor revision. */
size_t caMsgVersion(void *buf, size_t bufSize, unsigned priority, unsigned minor);
/* VERSION leading a datagram: sequence number valid, minor revision, sequence number. */
size_t caMsgVersionUdp(void *buf, size_t bufSize, unsigned minor, ca_uint32_t sequenceNo);

/* SEARCH request: name, DOREPLY/DONTREPLY, client minor, CID in both parameters. */
size_t caMsgSearchRequest(void *buf, size_t bufSize, const char *name, unsigned replyFlag,
                          unsigned minor, ca_uint32_t cid);
/* SEARCH reply: server TCP port, server address (0xffffffff: the datagram's source), CID.
   withVersion: append the 8-byte payload holding the server minor (UDP replies); without it
   the payload is empty (replies on a circuit). */
size_t caMsgSearchReply(void *buf, size_t bufSize, unsigned port, ca_uint32_t addr,
                        ca_uint32_t cid, unsigned minor, int withVersion);
/* NOT_FOUND answering a DOREPLY search. */
size_t caMsgNotFound(void *buf, size_t bufSize, unsigned minor, ca_uint32_t cid);

size_t caMsgCreateChanRequest(void *buf, size_t bufSize, const char *name, ca_uint32_t cid,
                              unsigned minor);
/* Native type and count; a count of 0xffff or more takes the extended header, so for a client
   below 4.9 the caller clamps the count to 0xfffe first. */
size_t caMsgCreateChanReply(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                            ca_uint32_t cid, ca_uint32_t sid);
size_t caMsgCreateChanFail(void *buf, size_t bufSize, ca_uint32_t cid);
size_t caMsgAccessRights(void *buf, size_t bufSize, ca_uint32_t cid, unsigned rights);
size_t caMsgServerDisconn(void *buf, size_t bufSize, ca_uint32_t cid);
/* Request and reply have the same shape. */
size_t caMsgClearChannel(void *buf, size_t bufSize, ca_uint32_t sid, ca_uint32_t cid);

size_t caMsgReadNotifyRequest(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                              ca_uint32_t sid, ca_uint32_t ioid);
/*
 * Replies and writes carrying DBR data take the host structure (db_access.h layout) of `count`
 * elements and convert it. value NULL sends zeroed data (a failed read). A DBR_STRING of one
 * element is sent trimmed to its text and terminator, padded to 8, as Base does.
 * Answering a request for count 0 (the current length), pass the number of elements the field
 * holds now: the reply's header carries it. With none, pass 0: one zeroed element's room is
 * sent (value must then still hold one element).
 */
size_t caMsgReadNotifyReply(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                            ca_uint32_t status, ca_uint32_t ioid, const void *value);
size_t caMsgWrite(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                  ca_uint32_t sid, ca_uint32_t cid, const void *value);
size_t caMsgWriteNotifyRequest(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                               ca_uint32_t sid, ca_uint32_t ioid, const void *value);
size_t caMsgWriteNotifyReply(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                             ca_uint32_t status, ca_uint32_t ioid);

/* EVENT_ADD request with its 16-byte payload (mask in the DBE_* bits). */
size_t caMsgEventAdd(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                     ca_uint32_t sid, ca_uint32_t subid, unsigned mask);
/* Subscription update (EVENT_ADD from the server) carrying data. */
size_t caMsgEventReply(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                       ca_uint32_t status, ca_uint32_t subid, const void *value);
size_t caMsgEventCancel(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                        ca_uint32_t sid, ca_uint32_t subid);
/* Confirmation of a cancel: an EVENT_ADD with no payload echoing the subscription. */
size_t caMsgEventCancelReply(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                             ca_uint32_t sid, ca_uint32_t subid);

/* ERROR: the offending request's header quoted (24 bytes when it was extended), then the text,
   cut so that the payload stays within CA_ERROR_PAYLOAD_MAX. cid is the channel's CID or
   0xffffffff. */
size_t caMsgError(void *buf, size_t bufSize, ca_uint32_t cid, ca_uint32_t status,
                  const caHdrLargeArray *request, int requestExtended, const char *text);

size_t caMsgEcho(void *buf, size_t bufSize);
size_t caMsgReadSync(void *buf, size_t bufSize);
size_t caMsgEventsOff(void *buf, size_t bufSize);
size_t caMsgEventsOn(void *buf, size_t bufSize);
size_t caMsgClientName(void *buf, size_t bufSize, const char *user);
size_t caMsgHostName(void *buf, size_t bufSize, const char *host);

/* Beacon: server minor, server TCP port, beacon counter, server address (0: the source). */
size_t caMsgBeacon(void *buf, size_t bufSize, unsigned minor, unsigned port,
                   ca_uint32_t beaconId, ca_uint32_t addr);
size_t caMsgRepeaterRegister(void *buf, size_t bufSize, ca_uint32_t clientAddr);
size_t caMsgRepeaterConfirm(void *buf, size_t bufSize, ca_uint32_t clientAddr);

/* Zero bytes from `used` up to the next multiple of 8; returns the padded length. */
size_t caMsgPad(void *payload, size_t used);

/* ------------------------------------------------------------------------------------------
 * DBR codec
 */

/* Size in bytes of `count` elements of a DBR type, in host and wire form alike (count 0 takes
   one element's room, as on the wire); 0 for a type out of range. */
size_t caDbrSize(unsigned dbrType, ca_uint32_t count);

/* Host structure to wire bytes. wireSize must hold caDbrSize(type, count). Pad members go out
   as zero; strings (values, units, enum states) go out with every byte after the terminator
   zeroed and always end in a NUL. */
int caDbrToWire(unsigned dbrType, ca_uint32_t count, const void *host, void *wire,
                size_t wireSize);

/* Wire bytes to host structure. hostSize must hold caDbrSize(type, count). A DBR_STRING of one
   element may be shorter than its 40-byte slot (the rest reads as zero); anything else shorter
   than caDbrSize gives caProtoErrTruncated. Every string comes back NUL-terminated, pad members
   come back zero, and no_str is kept within 0..MAX_ENUM_STATES. */
int caDbrFromWire(unsigned dbrType, ca_uint32_t count, const void *wire, size_t wireLen,
                  void *host, size_t hostSize);

#ifdef __cplusplus
}
#endif

#endif /* INC_caProto_H */
