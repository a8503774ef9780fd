// Channel Access message codec: headers, typed builders, the stream decoder and the datagram
// reader. No I/O here; everything works on caller buffers.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "caProto.h"
#include "caProtoPriv.h"
#include "db_access.h"

namespace {

using u8 = std::uint8_t;

// Writes the low 16 bits of v, most significant byte first, at any alignment.
void put16(u8 *p, unsigned v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
void put32(u8 *p, std::uint32_t v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
// The readers mirror put16 and put32: big-endian, byte by byte, so payload pointers need no
// alignment.
unsigned get16(const u8 *p) { return unsigned(p[0]) << 8 | p[1]; }
std::uint32_t get32(const u8 *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
// The 32 bits are taken as the host's float representation without conversion.
float getF32(const u8 *p)
{
    const std::uint32_t bits = get32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16 and 0 stays 0.
constexpr std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t(7); }

// The plain header has 16-bit size and count fields; once either value reaches the threshold the
// 24-byte form is required, which carries both as 32-bit fields.
bool needsExtended(std::uint64_t paddedPayload, std::uint32_t count)
{
    return paddedPayload >= CA_EXTENDED_THRESHOLD || count >= CA_EXTENDED_THRESHOLD;
}

// Writes a header with the sizes exactly as given (the caller has padded already).
std::size_t writeHeader(u8 *p, const caHdrLargeArray &h, bool extended)
{
    // Plain layout: command at 0, size at 2, data type at 4, count at 6, the two 32-bit parameters
    // at 8 and 12. The extended form sets size to 0xffff and count to 0 as a marker and puts the
    // real 32-bit size and count at 16 and 20. In the plain form put16 keeps only the low 16 bits,
    // so callers must choose extended whenever needsExtended says so.
    put16(p, h.m_cmmd);
    put16(p + 4, h.m_dataType);
    put32(p + 8, h.m_cid);
    put32(p + 12, h.m_available);
    if (extended) {
        put16(p + 2, 0xffff);
        put16(p + 6, 0);
        put32(p + 16, h.m_postsize);
        put32(p + 20, h.m_count);
        return CA_EXTENDED_HDR_SIZE;
    }
    put16(p + 2, h.m_postsize);
    put16(p + 6, h.m_count);
    return CA_HDR_SIZE;
}

// The first parameter goes to m_cid and the second to m_available; m_postsize stays 0 for
// caMsgEncode or dbrMsg to set.
caHdrLargeArray makeHdr(unsigned cmmd, unsigned dataType, std::uint32_t count, std::uint32_t p1,
                        std::uint32_t p2)
{
    caHdrLargeArray h{};
    h.m_cmmd = ca_uint16_t(cmmd);
    h.m_dataType = ca_uint16_t(dataType);
    h.m_count = count;
    h.m_cid = p1;
    h.m_available = p2;
    return h;
}

// A message with no payload.
std::size_t emptyMsg(void *buf, std::size_t bufSize, unsigned cmmd, unsigned dataType,
                     std::uint32_t count, std::uint32_t p1, std::uint32_t p2)
{
    // A null payload of length 0 gives a header-only message, plain or extended as count requires.
    const caHdrLargeArray h = makeHdr(cmmd, dataType, count, p1, p2);
    return caMsgEncode(buf, bufSize, &h, nullptr, 0);
}

// A message whose payload is one NUL-terminated text. Texts never take the extended header.
std::size_t textMsg(void *buf, std::size_t bufSize, caHdrLargeArray h, const char *text)
{
    if (!text)
        return 0;
    // The length includes the terminator and caMsgEncode pads it to 8, so "pv" is 3 bytes sent as
    // 8.
    const std::size_t len = std::strlen(text) + 1;
    if (align8(len) >= CA_EXTENDED_THRESHOLD)
        return 0;
    return caMsgEncode(buf, bufSize, &h, text, len);
}

// A message carrying DBR data converted from the host structure (zeros when value is null).
std::size_t dbrMsg(void *buf, std::size_t bufSize, unsigned cmmd, unsigned type, std::uint32_t count,
                   std::uint32_t p1, std::uint32_t p2, const void *value)
{
    // Returns the total message size, or 0 for a bad type, no buffer, too little room or a failed
    // conversion.
    if (type > LAST_BUFFER_TYPE || !buf)
        return 0;
    std::uint64_t dataLen = caDbrSize64(type, count);
    // A lone string goes out as its text and terminator only.
    const bool trimmed = type == 0 && count <= 1;
    // strnlen bounds the scan, so a value with no NUL still gives at most MAX_STRING_SIZE - 1 text
    // bytes; "abc" gives 4 bytes, padded to 8, and a null value gives a single zero byte.
    if (trimmed)
        dataLen = value ? ::strnlen(static_cast<const char *>(value), MAX_STRING_SIZE - 1) + 1 : 1;
    const std::uint64_t padded = align8(dataLen);
    if (padded > std::numeric_limits<std::uint32_t>::max())
        return 0;
    caHdrLargeArray h = makeHdr(cmmd, type, count, p1, p2);
    h.m_postsize = std::uint32_t(padded);
    // The count alone can force the extended header, even for a small payload.
    const bool ext = needsExtended(padded, count);
    const std::uint64_t total = (ext ? CA_EXTENDED_HDR_SIZE : CA_HDR_SIZE) + padded;
    if (total > bufSize)
        return 0;
    u8 *p = static_cast<u8 *>(buf);
    const std::size_t hl = writeHeader(p, h, ext);
    u8 *d = p + hl;
    // A null value, allowed by the reply builders, sends the full size as zero bytes.
    if (!value)
        std::memset(d, 0, dataLen);
    else if (trimmed) {
        // The terminator is written rather than copied, since the strnlen limit may have cut the
        // text before any NUL.
        std::memcpy(d, value, dataLen - 1);
        d[dataLen - 1] = 0;
    } else if (caDbrToWire(type, count, value, d, dataLen) != caProtoOK)
        return 0;
    // The bytes up to the 8-byte boundary are zeroed so no stale buffer contents are sent.
    std::memset(d + dataLen, 0, padded - dataLen);
    return std::size_t(total);
}

// ---- what each command may carry ----
enum class Rule : std::uint8_t {
    Any,        // obsolete or free-form (names): only the general limits apply
    Zero,       // no payload
    Min16,      // a fixed 16-byte structure (subscription request, quoted header of an error)
    Data,       // DBR data of dataType x count
    ReplyData,  // DBR data unless the status says failure or (subscriptions) it is a cancel
};

// Name and payload rule of one command, with separate rules for what clients and servers send
// under the same number.
struct CommandInfo {
    const char *name;
    Rule fromClient;
    Rule fromServer;
};

// Indexed by command number, so entries must stay in protocol order from 0 to CA_PROTO_LAST_CMMD;
// readers bound the number first. CREATE_CHAN shows why the columns differ: a client sends a name
// (Any) while the server's reply has no payload (Zero).
constexpr CommandInfo commands[CA_PROTO_LAST_CMMD + 1] = {
    {"VERSION", Rule::Zero, Rule::Zero},
    {"EVENT_ADD", Rule::Min16, Rule::ReplyData},
    {"EVENT_CANCEL", Rule::Zero, Rule::Zero},
    {"READ", Rule::Zero, Rule::Data},
    {"WRITE", Rule::Data, Rule::Data},
    {"SNAPSHOT", Rule::Any, Rule::Any},
    {"SEARCH", Rule::Any, Rule::Any},
    {"BUILD", Rule::Any, Rule::Any},
    {"EVENTS_OFF", Rule::Zero, Rule::Zero},
    {"EVENTS_ON", Rule::Zero, Rule::Zero},
    {"READ_SYNC", Rule::Zero, Rule::Zero},
    {"ERROR", Rule::Min16, Rule::Min16},
    {"CLEAR_CHANNEL", Rule::Zero, Rule::Zero},
    {"RSRV_IS_UP", Rule::Zero, Rule::Zero},
    {"NOT_FOUND", Rule::Zero, Rule::Zero},
    {"READ_NOTIFY", Rule::Zero, Rule::ReplyData},
    {"READ_BUILD", Rule::Any, Rule::Any},
    {"REPEATER_CONFIRM", Rule::Zero, Rule::Zero},
    {"CREATE_CHAN", Rule::Any, Rule::Zero},
    {"WRITE_NOTIFY", Rule::Data, Rule::Zero},
    {"CLIENT_NAME", Rule::Any, Rule::Any},
    {"HOST_NAME", Rule::Any, Rule::Any},
    {"ACCESS_RIGHTS", Rule::Zero, Rule::Zero},
    {"ECHO", Rule::Zero, Rule::Zero},
    {"REPEATER_REGISTER", Rule::Zero, Rule::Zero},
    {"SIGNAL", Rule::Any, Rule::Any},
    {"CREATE_CH_FAIL", Rule::Zero, Rule::Zero},
    {"SERVER_DISCONN", Rule::Zero, Rule::Zero},
};

// Whether dataType x count fits the payload. An unknown type passes: the receiver answers it
// with ECA_BADTYPE rather than dropping the circuit. Count 0 is the receiver's to judge too.
bool dataFits(const caHdrLargeArray &h)
{
    if (h.m_dataType > LAST_BUFFER_TYPE || h.m_count == 0)
        return true;
    if (h.m_dataType == 0 && h.m_count == 1)
        return true; // a lone string may be trimmed to its text
    // Otherwise the payload must hold the whole structure: DBR_TIME_DOUBLE with count 10 needs 96
    // bytes, so a size of 96 passes and 88 gives caProtoErrBadCount. Bytes beyond the need are
    // accepted.
    return caDbrSize64(h.m_dataType, h.m_count) <= h.m_postsize;
}

// Picks the column by role and applies its rule; commands is indexed directly, so the command must
// already be known, as caProtoValidateHeader ensures.
int checkRule(const caHdrLargeArray &h, caProtoRole role)
{
    const CommandInfo &ci = commands[h.m_cmmd];
    switch (role == caProtoFromServer ? ci.fromServer : ci.fromClient) {
    case Rule::Any:
        return caProtoOK;
    case Rule::Zero:
        return h.m_postsize == 0 ? caProtoOK : caProtoErrBadSize;
    case Rule::Min16:
        return h.m_postsize >= 16 ? caProtoOK : caProtoErrBadSize;
    case Rule::ReplyData:
        // Failed reads may come without usable data; an empty update confirms a cancel.
        if (h.m_cid != ECA_NORMAL)
            return caProtoOK;
        // caMsgEventCancelReply sends exactly this: an EVENT_ADD with no payload.
        if (h.m_cmmd == CA_PROTO_EVENT_ADD && h.m_postsize == 0)
            return caProtoOK;
        [[fallthrough]];
    case Rule::Data:
        return dataFits(h) ? caProtoOK : caProtoErrBadCount;
    }
    return caProtoOK;
}

// Parses a header at p (avail bytes). Returns 0 when more bytes are needed, else the header
// length (16 or 24).
std::size_t parseHeader(const u8 *p, std::size_t avail, bool allowExtended, caHdrLargeArray &h,
                        bool &extended)
{
    // The 0xffff size marker is honoured only with allowExtended; otherwise it is a literal size
    // of 65535. When extended, the 32-bit size and count at 16 and 20 replace the 16-bit ones, and
    // 0 is returned until all 24 bytes are present.
    if (avail < CA_HDR_SIZE)
        return 0;
    h.m_cmmd = ca_uint16_t(get16(p));
    h.m_postsize = get16(p + 2);
    h.m_dataType = ca_uint16_t(get16(p + 4));
    h.m_count = get16(p + 6);
    h.m_cid = get32(p + 8);
    h.m_available = get32(p + 12);
    extended = allowExtended && h.m_postsize == 0xffff;
    if (!extended)
        return CA_HDR_SIZE;
    if (avail < CA_EXTENDED_HDR_SIZE)
        return 0;
    h.m_postsize = get32(p + 16);
    h.m_count = get32(p + 20);
    return CA_EXTENDED_HDR_SIZE;
}

} // namespace

// ---- general ----
extern "C" const char *caProtoStatusText(int status)
{
    switch (status) {
    case caProtoOK: return "success";
    case caProtoMessage: return "message complete";
    case caProtoNeedMore: return "more bytes needed";
    case caProtoEnd: return "end of datagram";
    case caProtoErrTooLarge: return "payload above the configured maximum";
    case caProtoErrMisaligned: return "payload size is not a multiple of 8";
    case caProtoErrBadSize: return "payload size does not suit the command";
    case caProtoErrBadCount: return "element count does not fit the payload for the data type";
    case caProtoErrUnknownCommand: return "unknown command";
    case caProtoErrTruncated: return "message truncated";
    case caProtoErrBadType: return "DBR type out of range";
    case caProtoErrNoSpace: return "output buffer too small";
    case caProtoErrBadArgument: return "bad argument";
    }
    return "unknown status";
}

extern "C" const char *caProtoCommandName(unsigned cmmd)
{
    return cmmd <= CA_PROTO_LAST_CMMD ? commands[cmmd].name : "unknown";
}

extern "C" int caProtoCommandIsKnown(unsigned cmmd) { return cmmd <= CA_PROTO_LAST_CMMD; }

// A 0 limit takes the default. The payload must hold the array bytes plus the largest structure in
// front of them, rounded to 8 each, and is never below MAX_TCP less a plain header, the classic
// payload room.
extern "C" size_t caProtoMaxPayload(size_t maxArrayBytes)
{
    if (maxArrayBytes == 0)
        maxArrayBytes = CA_DEFAULT_MAX_ARRAY_BYTES;
    // Room for the richest metadata (an enum's state strings) in front of the values.
    const std::uint64_t want = align8(std::uint64_t(maxArrayBytes)) + align8(dbr_size[DBR_CTRL_ENUM]);
    const std::uint64_t classic = MAX_TCP - CA_HDR_SIZE;
    const std::uint64_t n = std::max(want, classic);
    // Above 32 bits the result is cut to the largest multiple of 8 that fits, as payload sizes
    // travel as 32-bit values and must be multiples of 8.
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max() & ~7u
                                                          : size_t(n);
}

// The command bound is checked before checkRule, which indexes commands by it.
extern "C" int caProtoValidateHeader(const caHdrLargeArray *hdr, caProtoRole role)
{
    if (!hdr)
        return caProtoErrBadArgument;
    if (hdr->m_cmmd > CA_PROTO_LAST_CMMD)
        return caProtoErrUnknownCommand;
    return checkRule(*hdr, role);
}

// ---- stream decoder ----
struct caStreamDecoder {
    // Selects the client or server column of commands when validating.
    caProtoRole role;
    std::size_t maxPayload;
    // Until caStreamDecoderSetPeerMinor is called, the peer is taken to speak this library's minor
    // revision, which decides whether a 0xffff size marks an extended header.
    unsigned peerMinor = CA_MINOR_PROTOCOL_REVISION;
    std::vector<u8> buf;        // header and payload of the message being gathered
    bool release = false;       // buf holds a message already handed out
    // When set, hdr, hdrLen and extended describe the message being gathered or the header that
    // failed.
    bool haveHdr = false;
    caHdrLargeArray hdr{};
    std::size_t hdrLen = 0;
    bool extended = false;
    // Nonzero once a header fails its checks; it stays until caStreamDecoderReset and makes every
    // later decode return it.
    int status = 0;
    std::string errText;
};

namespace {

// Checks run in order: size against maxPayload, multiple of 8, then the command rules, and the
// first failure wins. A failure records the status, the header and a text for
// caStreamDecoderErrorText, which makes the error sticky.
int checkStreamHeader(caStreamDecoder &d, const caHdrLargeArray &h, bool extended)
{
    int st = caProtoOK;
    if (h.m_postsize > d.maxPayload)
        st = caProtoErrTooLarge;
    else if (h.m_postsize & 7u)
        st = caProtoErrMisaligned;
    else
        st = caProtoValidateHeader(&h, d.role);
    if (st == caProtoOK)
        return st;

    d.status = st;
    d.hdr = h;
    d.haveHdr = true;
    d.extended = extended;
    // snprintf cuts a longer text to the 256-byte buffer.
    char text[256];
    const char *from = d.role == caProtoFromServer ? "server" : "client";
    switch (st) {
    case caProtoErrTooLarge:
        std::snprintf(text, sizeof text,
                      "CA message from %s: %s (command %u) declares a payload of %u bytes, above the "
                      "limit of %zu bytes",
                      from, caProtoCommandName(h.m_cmmd), h.m_cmmd, h.m_postsize, d.maxPayload);
        break;
    case caProtoErrUnknownCommand:
        std::snprintf(text, sizeof text, "CA message from %s: unknown command %u (payload %u bytes)",
                      from, h.m_cmmd, h.m_postsize);
        break;
    case caProtoErrBadCount:
        std::snprintf(text, sizeof text,
                      "CA message from %s: %s (command %u) holds %u elements of %s but only %u "
                      "payload bytes",
                      from, caProtoCommandName(h.m_cmmd), h.m_cmmd, h.m_count,
                      dbr_type_to_text(int(h.m_dataType)), h.m_postsize);
        break;
    default:
        std::snprintf(text, sizeof text, "CA message from %s: %s (command %u) with %u payload bytes: %s",
                      from, caProtoCommandName(h.m_cmmd), h.m_cmmd, h.m_postsize,
                      caProtoStatusText(st));
        break;
    }
    d.errText = text;
    return st;
}

} // namespace

extern "C" caStreamDecoder *caStreamDecoderCreate(caProtoRole role, size_t maxPayload)
{
    // An allocation failure gives nullptr rather than an exception.
    auto *d = new (std::nothrow) caStreamDecoder;
    if (!d)
        return nullptr;
    d->role = role;
    // maxPayload 0 takes the default limit from caProtoMaxPayload(0).
    d->maxPayload = maxPayload ? maxPayload : caProtoMaxPayload(0);
    return d;
}

extern "C" void caStreamDecoderDestroy(caStreamDecoder *dec) { delete dec; }

extern "C" void caStreamDecoderSetPeerMinor(caStreamDecoder *dec, unsigned minor)
{
    if (dec)
        dec->peerMinor = minor;
}

// Drops any partial or handed-out message and the sticky error but keeps the role, limit and
// peerMinor; a payload pointer into buf is no longer valid afterwards.
extern "C" void caStreamDecoderReset(caStreamDecoder *dec)
{
    if (!dec)
        return;
    dec->buf.clear();
    dec->release = false;
    dec->haveHdr = false;
    dec->hdr = caHdrLargeArray{};
    dec->status = 0;
    dec->errText.clear();
}

extern "C" size_t caStreamDecoderPending(const caStreamDecoder *dec)
{
    // A complete message already handed out is not counted as pending.
    return dec && !dec->release ? dec->buf.size() : 0;
}

extern "C" int caStreamDecoderError(const caStreamDecoder *dec) { return dec ? dec->status : 0; }

extern "C" const char *caStreamDecoderErrorText(const caStreamDecoder *dec)
{
    return dec && dec->status ? dec->errText.c_str() : "";
}

// Returns at most one message per call; *consumed tells how many bytes of data were used, and the
// caller passes the rest in the next call. A message wholly inside data is returned as a view into
// data; otherwise it is gathered into buf and its payload stays valid only until the next call or
// a reset.
extern "C" int caStreamDecode(caStreamDecoder *dec, const void *data, size_t len, size_t *consumed,
                              caMessage *msg)
{
    if (consumed)
        *consumed = 0;
    if (!dec || !msg || (!data && len))
        return caProtoErrBadArgument;
    *msg = caMessage{};
    // A recorded error is returned again with its header and nothing consumed, until
    // caStreamDecoderReset.
    if (dec->status) {
        msg->hdr = dec->hdr;
        return dec->status;
    }
    // The message handed out last time lives in buf, so it is released only now, at the start of
    // the following call.
    if (dec->release) {
        dec->buf.clear();
        // Let one huge message not pin its memory for the life of the circuit.
        if (dec->buf.capacity() > (std::size_t(1) << 20))
            std::vector<u8>().swap(dec->buf);
        dec->release = false;
        dec->haveHdr = false;
    }

    const u8 *p = static_cast<const u8 *>(data);
    // Read on each call, so a change of peer minor applies from the next header.
    const bool allowExt = CA_V49(dec->peerMinor);
    std::size_t pos = 0;

    if (dec->buf.empty()) {
        // The usual case: the whole message is in this chunk; hand out a view of it.
        caHdrLargeArray h;
        bool ext;
        // With fewer bytes than a full header, hl is 0 and the loop below gathers the header into
        // buf from pos 0.
        const std::size_t hl = parseHeader(p, len, allowExt, h, ext);
        if (hl) {
            const int st = checkStreamHeader(*dec, h, ext);
            if (st != caProtoOK) {
                msg->hdr = h;
                msg->extended = ext;
                return st;
            }
            // Header and payload are both here: nothing is copied and only this message's bytes
            // count as consumed, leaving any following message in data for the next call.
            if (len - hl >= h.m_postsize) {
                msg->hdr = h;
                msg->extended = ext;
                msg->payload = h.m_postsize ? p + hl : nullptr;
                if (consumed)
                    *consumed = hl + h.m_postsize;
                return caProtoMessage;
            }
            // The header is complete but the payload is not: the header is copied into buf and the
            // loop appends payload bytes.
            dec->hdr = h;
            dec->hdrLen = hl;
            dec->extended = ext;
            dec->haveHdr = true;
            dec->buf.assign(p, p + hl);
            pos = hl;
        }
    }

    while (pos < len) {
        if (!dec->haveHdr) {
            const std::size_t have = dec->buf.size();
            // The first 16 bytes are gathered; if parseHeader still returns 0 with 16 in buf, the
            // header is extended and the target grows to 24. An extended header arriving as 10, 10
            // and 4 bytes fills buf to 10, then to 16 and 20 during the second call, then to 24,
            // when it parses.
            std::size_t target = CA_HDR_SIZE;
            if (have >= CA_HDR_SIZE)
                target = CA_EXTENDED_HDR_SIZE; // only reached for an extended header
            const std::size_t take = std::min(target - have, len - pos);
            dec->buf.insert(dec->buf.end(), p + pos, p + pos + take);
            pos += take;
            caHdrLargeArray h;
            bool ext;
            const std::size_t hl = parseHeader(dec->buf.data(), dec->buf.size(), allowExt, h, ext);
            if (!hl)
                continue;
            const int st = checkStreamHeader(*dec, h, ext);
            if (st != caProtoOK) {
                msg->hdr = h;
                msg->extended = ext;
                // Bytes up to the end of the failed header count as consumed.
                if (consumed)
                    *consumed = pos;
                return st;
            }
            dec->hdr = h;
            dec->hdrLen = hl;
            dec->extended = ext;
            dec->haveHdr = true;
            // Grow with the bytes that arrive, not with what the header claims.
            dec->buf.reserve(std::min<std::size_t>(hl + h.m_postsize, 65536));
        } else {
            // need minus the buffered size cannot go below zero, as the loop leaves as soon as buf
            // is full.
            const std::size_t need = dec->hdrLen + dec->hdr.m_postsize;
            const std::size_t take = std::min(need - dec->buf.size(), len - pos);
            dec->buf.insert(dec->buf.end(), p + pos, p + pos + take);
            pos += take;
        }
        // Stopping at the message boundary leaves the bytes of any following message unconsumed
        // for the next call.
        if (dec->haveHdr && dec->buf.size() == dec->hdrLen + dec->hdr.m_postsize)
            break;
    }

    if (consumed)
        *consumed = pos;
    // A gathered message, including one with no payload, is handed out from buf and marked for
    // release on the next call.
    if (dec->haveHdr && dec->buf.size() == dec->hdrLen + dec->hdr.m_postsize) {
        msg->hdr = dec->hdr;
        msg->extended = dec->extended;
        msg->payload = dec->hdr.m_postsize ? dec->buf.data() + dec->hdrLen : nullptr;
        dec->release = true;
        return caProtoMessage;
    }
    // Every byte of data has been taken into buf but the message is still incomplete.
    return caProtoNeedMore;
}

// ---- datagrams ----
extern "C" void caDatagramReaderInit(caDatagramReader *rd, const void *data, size_t len,
                                     caProtoRole role)
{
    if (!rd)
        return;
    // A null data gives length 0, so the first caDatagramNext returns caProtoEnd.
    rd->data = static_cast<const u8 *>(data);
    rd->len = data ? len : 0;
    rd->pos = 0;
    rd->role = role;
    rd->status = 0;
}

// Steps through the messages of one datagram, one per call, until caProtoEnd; each payload points
// into the datagram.
extern "C" int caDatagramNext(caDatagramReader *rd, caMessage *msg)
{
    if (!rd || !msg)
        return caProtoErrBadArgument;
    *msg = caMessage{};
    if (rd->pos >= rd->len)
        return caProtoEnd;
    const std::size_t avail = rd->len - rd->pos;
    const u8 *p = rd->data + rd->pos;
    caHdrLargeArray h;
    bool ext;
    // Datagrams never carry the extended header.
    if (!parseHeader(p, avail, false, h, ext)) {
        // A short header or a payload running past the end abandons the rest of the datagram: pos
        // jumps to the end and the next call returns caProtoEnd.
        rd->pos = rd->len;
        rd->status = caProtoErrTruncated;
        return caProtoErrTruncated;
    }
    msg->hdr = h;
    if (avail - CA_HDR_SIZE < h.m_postsize) {
        rd->pos = rd->len;
        rd->status = caProtoErrTruncated;
        return caProtoErrTruncated;
    }
    // pos moves past the message before the rule check, so a message failing its rules is skipped
    // while later messages in the datagram are still read.
    rd->pos += CA_HDR_SIZE + h.m_postsize;
    const int st = caProtoValidateHeader(&h, caProtoRole(rd->role));
    if (st != caProtoOK)
        return st;
    msg->payload = h.m_postsize ? p + CA_HDR_SIZE : nullptr;
    return caProtoMessage;
}

// ---- payload readers ----
extern "C" int caMsgGetString(const caMessage *msg, char *out, size_t outSize)
{
    // Copies the payload text up to its first NUL, or the whole payload without one, and always
    // terminates out; a null payload gives an empty string and caProtoOK.
    if (!msg || !out || outSize == 0)
        return caProtoErrBadArgument;
    const std::size_t avail = msg->payload ? msg->hdr.m_postsize : 0;
    const void *nul = avail ? std::memchr(msg->payload, 0, avail) : nullptr;
    const std::size_t len = nul ? std::size_t(static_cast<const u8 *>(nul) - msg->payload) : avail;
    const std::size_t n = std::min(len, outSize - 1);
    if (n)
        std::memcpy(out, msg->payload, n);
    out[n] = 0;
    // Too small an out still gets the cut text but returns caProtoErrBadArgument: payload "PV:a"
    // with outSize 4 leaves "PV:".
    return n == len ? caProtoOK : caProtoErrBadArgument;
}

extern "C" int caMsgGetMonInfo(const caMessage *msg, caMonInfo *info)
{
    if (!msg || !info)
        return caProtoErrBadArgument;
    // The 16-byte payload holds the low, high and timeout floats at 0, 4 and 8 and the mask and
    // pad at 12 and 14, the layout caMsgEventAdd writes.
    if (!msg->payload || msg->hdr.m_postsize < CA_MON_INFO_SIZE)
        return caProtoErrTruncated;
    const u8 *p = msg->payload;
    info->m_lval = getF32(p);
    info->m_hval = getF32(p + 4);
    info->m_toval = getF32(p + 8);
    info->m_mask = ca_uint16_t(get16(p + 12));
    info->m_pad = ca_uint16_t(get16(p + 14));
    return caProtoOK;
}

extern "C" int caMsgGetSearchReply(const caMessage *msg, unsigned *port, ca_uint32_t *addr,
                                   unsigned *serverMinor)
{
    if (!msg)
        return caProtoErrBadArgument;
    // A search reply carries the port in the data type field and the address in the first
    // parameter, as caMsgSearchReply writes them; the minor revision sits in the first two payload
    // bytes and reads as 0 when absent.
    if (port)
        *port = msg->hdr.m_dataType;
    if (addr)
        *addr = msg->hdr.m_cid;
    if (serverMinor)
        *serverMinor = msg->payload && msg->hdr.m_postsize >= 2 ? get16(msg->payload) : 0;
    return caProtoOK;
}

extern "C" int caMsgGetError(const caMessage *msg, caHdrLargeArray *request, int *requestExtended,
                             char *text, size_t textSize)
{
    if (!msg)
        return caProtoErrBadArgument;
    // The payload starts with a copy of the failed request's header, plain or extended, followed
    // by a NUL-terminated text.
    if (!msg->payload || msg->hdr.m_postsize < CA_HDR_SIZE)
        return caProtoErrTruncated;
    caHdrLargeArray h{};
    bool ext = false;
    std::size_t hl = parseHeader(msg->payload, msg->hdr.m_postsize, true, h, ext);
    // parseHeader returns 0 here only for the 0xffff marker with fewer than 24 payload bytes; the
    // plain parse then succeeds, as at least 16 are present, and ext comes back false.
    if (!hl) {
        // 0xffff size but no room for the rest: read it as a plain header.
        hl = parseHeader(msg->payload, msg->hdr.m_postsize, false, h, ext);
    }
    if (request)
        *request = h;
    if (requestExtended)
        *requestExtended = ext;
    // The text ends at its NUL or at the payload end and is cut to textSize - 1 bytes.
    if (text && textSize) {
        const u8 *t = msg->payload + hl;
        const std::size_t avail = msg->hdr.m_postsize - hl;
        const void *nul = std::memchr(t, 0, avail);
        const std::size_t len = nul ? std::size_t(static_cast<const u8 *>(nul) - t) : avail;
        const std::size_t n = std::min(len, textSize - 1);
        std::memcpy(text, t, n);
        text[n] = 0;
    }
    return caProtoOK;
}

// ---- encoding ----
extern "C" size_t caMsgSize(size_t payloadLen, ca_uint32_t count)
{
    // A 13-byte payload with count 1 takes 16 + 16 = 32 bytes.
    const std::uint64_t padded = align8(payloadLen);
    return std::size_t((needsExtended(padded, count) ? CA_EXTENDED_HDR_SIZE : CA_HDR_SIZE) + padded);
}

extern "C" int caMsgNeedsExtended(size_t payloadLen, ca_uint32_t count)
{
    return needsExtended(align8(payloadLen), count);
}

extern "C" size_t caMsgEncodeHeader(void *buf, size_t bufSize, const caHdrLargeArray *hdr,
                                    size_t payloadLen)
{
    // payloadLen must already be padded, or 0 is returned. The header's own m_postsize is replaced
    // by payloadLen, so a caller can build the payload in place after the header and pad it with
    // caMsgPad.
    if (!buf || !hdr || (payloadLen & 7u) || payloadLen > std::numeric_limits<std::uint32_t>::max())
        return 0;
    const bool ext = needsExtended(payloadLen, hdr->m_count);
    if (bufSize < (ext ? CA_EXTENDED_HDR_SIZE : CA_HDR_SIZE))
        return 0;
    caHdrLargeArray h = *hdr;
    h.m_postsize = std::uint32_t(payloadLen);
    return writeHeader(static_cast<u8 *>(buf), h, ext);
}

extern "C" size_t caMsgEncode(void *buf, size_t bufSize, const caHdrLargeArray *hdr,
                              const void *payload, size_t payloadLen)
{
    if (!buf || !hdr || (!payload && payloadLen))
        return 0;
    // padded and total use the same needsExtended test as caMsgEncodeHeader, so the header size
    // counted here is the one it writes.
    const std::uint64_t padded = align8(payloadLen);
    if (padded > std::numeric_limits<std::uint32_t>::max())
        return 0;
    const std::size_t total = caMsgSize(payloadLen, hdr->m_count);
    if (total > bufSize)
        return 0;
    u8 *p = static_cast<u8 *>(buf);
    // Cannot return 0 here, as the pointer, size and room checks above already passed.
    const std::size_t hl = caMsgEncodeHeader(p, bufSize, hdr, std::size_t(padded));
    if (payloadLen)
        std::memmove(p + hl, payload, payloadLen);
    std::memset(p + hl + payloadLen, 0, std::size_t(padded) - payloadLen);
    return total;
}

extern "C" size_t caMsgPad(void *payload, size_t used)
{
    // Zeroes from used up to the next multiple of 8 and returns that size: used 13 pads 3 bytes
    // and returns 16. payload must have room for them; a null payload only computes the size.
    const std::size_t padded = std::size_t(align8(used));
    if (payload)
        std::memset(static_cast<u8 *>(payload) + used, 0, padded - used);
    return padded;
}

extern "C" size_t caMsgVersion(void *buf, size_t bufSize, unsigned priority, unsigned minor)
{
    // Priority travels in the data type field and the minor revision in the count.
    return emptyMsg(buf, bufSize, CA_PROTO_VERSION, priority, minor, 0, 0);
}

extern "C" size_t caMsgVersionUdp(void *buf, size_t bufSize, unsigned minor, ca_uint32_t sequenceNo)
{
    // The sequenceNoIsValid flag goes in the data type field, the minor revision in the count and
    // the sequence number in the first parameter.
    return emptyMsg(buf, bufSize, CA_PROTO_VERSION, sequenceNoIsValid, minor, sequenceNo, 0);
}

extern "C" size_t caMsgSearchRequest(void *buf, size_t bufSize, const char *name, unsigned replyFlag,
                                     unsigned minor, ca_uint32_t cid)
{
    // A null or empty name builds nothing and returns 0.
    if (!name || !*name)
        return 0;
    // replyFlag in the data type, minor revision in the count, cid in both parameters.
    return textMsg(buf, bufSize, makeHdr(CA_PROTO_SEARCH, replyFlag, minor, cid, cid), name);
}

extern "C" size_t caMsgSearchReply(void *buf, size_t bufSize, unsigned port, ca_uint32_t addr,
                                   ca_uint32_t cid, unsigned minor, int withVersion)
{
    const caHdrLargeArray h = makeHdr(CA_PROTO_SEARCH, port, 0, addr, cid);
    if (!withVersion)
        return caMsgEncode(buf, bufSize, &h, nullptr, 0);
    // The optional 8-byte payload holds the minor revision in its first two bytes, read back by
    // caMsgGetSearchReply; the rest is zero.
    u8 payload[8] = {};
    put16(payload, minor);
    return caMsgEncode(buf, bufSize, &h, payload, sizeof payload);
}

extern "C" size_t caMsgNotFound(void *buf, size_t bufSize, unsigned minor, ca_uint32_t cid)
{
    // DOREPLY in the data type, minor revision in the count, cid in both parameters.
    return emptyMsg(buf, bufSize, CA_PROTO_NOT_FOUND, DOREPLY, minor, cid, cid);
}

extern "C" size_t caMsgCreateChanRequest(void *buf, size_t bufSize, const char *name, ca_uint32_t cid,
                                         unsigned minor)
{
    if (!name || !*name)
        return 0;
    // cid in the first parameter, minor revision in the second, the name as payload.
    return textMsg(buf, bufSize, makeHdr(CA_PROTO_CREATE_CHAN, 0, 0, cid, minor), name);
}

extern "C" size_t caMsgCreateChanReply(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                                       ca_uint32_t cid, ca_uint32_t sid)
{
    // The channel's native type and count go in the header with no payload, meeting the server's
    // Zero rule for CREATE_CHAN.
    return emptyMsg(buf, bufSize, CA_PROTO_CREATE_CHAN, dbrType, count, cid, sid);
}

extern "C" size_t caMsgCreateChanFail(void *buf, size_t bufSize, ca_uint32_t cid)
{
    return emptyMsg(buf, bufSize, CA_PROTO_CREATE_CH_FAIL, 0, 0, cid, 0);
}

extern "C" size_t caMsgAccessRights(void *buf, size_t bufSize, ca_uint32_t cid, unsigned rights)
{
    // The rights travel in the second parameter.
    return emptyMsg(buf, bufSize, CA_PROTO_ACCESS_RIGHTS, 0, 0, cid, rights);
}

extern "C" size_t caMsgServerDisconn(void *buf, size_t bufSize, ca_uint32_t cid)
{
    return emptyMsg(buf, bufSize, CA_PROTO_SERVER_DISCONN, 0, 0, cid, 0);
}

extern "C" size_t caMsgClearChannel(void *buf, size_t bufSize, ca_uint32_t sid, ca_uint32_t cid)
{
    return emptyMsg(buf, bufSize, CA_PROTO_CLEAR_CHANNEL, 0, 0, sid, cid);
}

extern "C" size_t caMsgReadNotifyRequest(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                                         ca_uint32_t sid, ca_uint32_t ioid)
{
    return emptyMsg(buf, bufSize, CA_PROTO_READ_NOTIFY, dbrType, count, sid, ioid);
}

extern "C" size_t caMsgReadNotifyReply(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                                       ca_uint32_t status, ca_uint32_t ioid, const void *value)
{
    // The status goes in the first parameter, where checkRule looks for it; with a status other
    // than ECA_NORMAL the reply passes validation whatever its payload.
    return dbrMsg(buf, bufSize, CA_PROTO_READ_NOTIFY, dbrType, count, status, ioid, value);
}

extern "C" size_t caMsgWrite(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                             ca_uint32_t sid, ca_uint32_t cid, const void *value)
{
    // A write needs a value; dbrMsg alone would send zeros.
    if (!value)
        return 0;
    return dbrMsg(buf, bufSize, CA_PROTO_WRITE, dbrType, count, sid, cid, value);
}

extern "C" size_t caMsgWriteNotifyRequest(void *buf, size_t bufSize, unsigned dbrType,
                                          ca_uint32_t count, ca_uint32_t sid, ca_uint32_t ioid,
                                          const void *value)
{
    if (!value)
        return 0;
    return dbrMsg(buf, bufSize, CA_PROTO_WRITE_NOTIFY, dbrType, count, sid, ioid, value);
}

extern "C" size_t caMsgWriteNotifyReply(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                                        ca_uint32_t status, ca_uint32_t ioid)
{
    // The reply has no payload, meeting the server's Zero rule for WRITE_NOTIFY.
    return emptyMsg(buf, bufSize, CA_PROTO_WRITE_NOTIFY, dbrType, count, status, ioid);
}

extern "C" size_t caMsgEventAdd(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                                ca_uint32_t sid, ca_uint32_t subid, unsigned mask)
{
    // The deadband and timeout floats are obsolete: zero is 0.0f on the wire.
    u8 payload[CA_MON_INFO_SIZE] = {};
    // The mask sits at 12, where caMsgGetMonInfo reads it; the 16-byte payload meets the client's
    // Min16 rule.
    put16(payload + 12, mask);
    const caHdrLargeArray h = makeHdr(CA_PROTO_EVENT_ADD, dbrType, count, sid, subid);
    return caMsgEncode(buf, bufSize, &h, payload, sizeof payload);
}

extern "C" size_t caMsgEventReply(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                                  ca_uint32_t status, ca_uint32_t subid, const void *value)
{
    // Monitor updates reuse the EVENT_ADD number, with the status in the first parameter and the
    // subscription id in the second.
    return dbrMsg(buf, bufSize, CA_PROTO_EVENT_ADD, dbrType, count, status, subid, value);
}

extern "C" size_t caMsgEventCancel(void *buf, size_t bufSize, unsigned dbrType, ca_uint32_t count,
                                   ca_uint32_t sid, ca_uint32_t subid)
{
    return emptyMsg(buf, bufSize, CA_PROTO_EVENT_CANCEL, dbrType, count, sid, subid);
}

extern "C" size_t caMsgEventCancelReply(void *buf, size_t bufSize, unsigned dbrType,
                                        ca_uint32_t count, ca_uint32_t sid, ca_uint32_t subid)
{
    // The cancel confirmation is an EVENT_ADD with no payload, which checkRule accepts from a
    // server without checking data.
    return emptyMsg(buf, bufSize, CA_PROTO_EVENT_ADD, dbrType, count, sid, subid);
}

extern "C" size_t caMsgError(void *buf, size_t bufSize, ca_uint32_t cid, ca_uint32_t status,
                             const caHdrLargeArray *request, int requestExtended, const char *text)
{
    // Without a request the payload starts with 16 zero bytes where the quoted header would go,
    // keeping the Min16 rule met.
    u8 payload[CA_ERROR_PAYLOAD_MAX] = {};
    std::size_t used = CA_HDR_SIZE;
    if (request)
        used = writeHeader(payload, *request, requestExtended != 0);
    if (!text)
        text = "";
    // The limit leaves room for the terminator: a plain request with text "bad" uses 16 + 4 = 20
    // bytes, padded to 24.
    const std::size_t n = ::strnlen(text, CA_ERROR_PAYLOAD_MAX - used - 1);
    std::memcpy(payload + used, text, n);
    used += n + 1; // terminator already zero
    const caHdrLargeArray h = makeHdr(CA_PROTO_ERROR, 0, 0, cid, status);
    return caMsgEncode(buf, bufSize, &h, payload, used);
}

extern "C" size_t caMsgEcho(void *buf, size_t bufSize)
{
    return emptyMsg(buf, bufSize, CA_PROTO_ECHO, 0, 0, 0, 0);
}

extern "C" size_t caMsgReadSync(void *buf, size_t bufSize)
{
    return emptyMsg(buf, bufSize, CA_PROTO_READ_SYNC, 0, 0, 0, 0);
}

extern "C" size_t caMsgEventsOff(void *buf, size_t bufSize)
{
    return emptyMsg(buf, bufSize, CA_PROTO_EVENTS_OFF, 0, 0, 0, 0);
}

extern "C" size_t caMsgEventsOn(void *buf, size_t bufSize)
{
    return emptyMsg(buf, bufSize, CA_PROTO_EVENTS_ON, 0, 0, 0, 0);
}

extern "C" size_t caMsgClientName(void *buf, size_t bufSize, const char *user)
{
    return textMsg(buf, bufSize, makeHdr(CA_PROTO_CLIENT_NAME, 0, 0, 0, 0), user);
}

extern "C" size_t caMsgHostName(void *buf, size_t bufSize, const char *host)
{
    return textMsg(buf, bufSize, makeHdr(CA_PROTO_HOST_NAME, 0, 0, 0, 0), host);
}

extern "C" size_t caMsgBeacon(void *buf, size_t bufSize, unsigned minor, unsigned port,
                              ca_uint32_t beaconId, ca_uint32_t addr)
{
    // Minor revision in the data type, port in the count, beacon id in the first parameter and
    // address in the second.
    return emptyMsg(buf, bufSize, CA_PROTO_RSRV_IS_UP, minor, port, beaconId, addr);
}

extern "C" size_t caMsgRepeaterRegister(void *buf, size_t bufSize, ca_uint32_t clientAddr)
{
    // Both repeater messages carry the client address in the second parameter.
    return emptyMsg(buf, bufSize, REPEATER_REGISTER, 0, 0, 0, clientAddr);
}

extern "C" size_t caMsgRepeaterConfirm(void *buf, size_t bufSize, ca_uint32_t clientAddr)
{
    return emptyMsg(buf, bufSize, REPEATER_CONFIRM, 0, 0, 0, clientAddr);
}
