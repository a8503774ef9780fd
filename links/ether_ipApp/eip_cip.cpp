// CIP Message Router requests and replies: building and checking bytes, no I/O.
#include <cstring>

#include "ether_ip.h"

// Names for the class codes this code builds paths to. Any other code prints as "<unknown>".
extern "C" const char *EIP_class_name(CN_USINT cls)
{
    switch (cls) {
    case C_Identity: return "Identity";
    case C_MessageRouter: return "MessageRouter";
    case C_ConnectionManager: return "ConnectionManager";
    }
    return "<unknown>";
}

// A reply's service code is its request code with bit 0x80 set (0x4C becomes 0xCC), which is why
// callers mask with 0x7F to get the request's name.
extern "C" const char *service_name(CN_USINT service)
{
    switch (service) {
    case 0x01: return "Get_Attribute_All";
    case 0x0A: return "S_CIP_MultiRequest";
    case 0x0E: return "Get_Attribute_Single";
    case 0x4C: return "CIP_ReadData";
    case 0x4D: return "CIP_WriteData";
    case 0x52: return "CM_Unconnected_Send";
    case 0x54: return "CM_Forward_Open";
    case 0x81: return "Get_Attribute_All-Reply";
    case 0x8A: return "S_CIP_MultiRequest-Reply";
    case 0x8E: return "Get_Attribute_Single-Reply";
    case 0xCC: return "CIP_ReadData-Reply";
    case 0xCD: return "CIP_WriteData-Reply";
    case 0xD2: return "CM_Unconnected_Send-Reply";
    case 0xD4: return "CM_Forward_Open-Reply";
    }
    return "<unknown>";
}

// Text for CIP general status codes in trace output; codes not listed print as "<unknown>".
extern "C" const char *CN_error_text(CN_USINT status)
{
    switch (status) {
    case 0x00: return "Ok";
    case 0x01: return "Extended error";
    case 0x04: return "Unknown tag or Path error";
    case 0x05: return "Instance not found";
    case 0x06: return "Buffer too small, partial data only";
    case 0x08: return "Service not supported";
    case 0x09: return "Invalid Attribute";
    case 0x13: return "Not enough data";
    case 0x14: return "Attribute not supported, ext. shows attribute";
    case 0x15: return "Too much data";
    case 0x1E: return "One of the MultiRequests failed";
    }
    return "<unknown>";
}

namespace {

// Explanations for some extended status words, each already indented and newline-terminated.
// nullptr means the caller prints nothing extra for that word.
const char *extended_status_text(CN_UINT word)
{
    switch (word) {
    case 0x0107: return "    (Connection not found)\n";
    case 0x0204: return "    (Unconnected send timed out, no module in slot?)\n";
    case 0x0312: return "    (link not found, no module in slot?)\n";
    case 0x0318: return "    (link to self invalid)\n";
    case 0x2104: return "    (Beginning offset beyond end of template)\n";
    case 0x2105: return "    (Access beyond end of object, wrong array index)\n";
    case 0x2107: return "    (CIP type does not match object type)\n";
    }
    return nullptr;
}

CN_UINT u16(const CN_USINT *p)
{
    CN_UINT v;
    unpack_UINT(p, &v);
    return v;
}

// Size of a reply's header with its extended status, or 0 when the reply is too short for it.
size_t MR_header_size(const CN_USINT *reply, size_t reply_size)
{
    if (!reply || reply_size < 4)
        return 0;
    size_t header = 4 + 2 * static_cast<size_t>(reply[3]);
    return header <= reply_size ? header : 0;
}

} // namespace

// Writes 8-bit logical segments: 0x20 for the class, 0x24 for the instance, and 0x30 for the
// attribute when attr is non-zero. The path is 4 bytes without an attribute and 6 with one. The
// return value points past the last byte, so the next field can follow directly.
extern "C" CN_USINT *make_CIA_path(CN_USINT *path, CN_USINT cls, CN_USINT instance,
                                   CN_USINT attr)
{
    EIP_printf(10, "    Path: Class 0x%X (%s), instance %d", cls, EIP_class_name(cls), instance);
    *path++ = 0x20;
    *path++ = cls;
    *path++ = 0x24;
    *path++ = instance;
    if (attr) {
        EIP_printf(10, ", attribute %d", attr);
        *path++ = 0x30;
        *path++ = attr;
    }
    EIP_printf(10, "\n");
    return path;
}

// Only the service and the path length in 16-bit words are written; the caller writes the path
// itself right after the returned pointer.
extern "C" CN_USINT *make_MR_Request(CN_USINT *buf, CN_USINT service, CN_USINT path_size)
{
    EIP_printf(10, "MR Request\n");
    EIP_printf(10, "    USINT service   = 0x%X (%s)\n", service, service_name(service));
    EIP_printf(10, "    USINT path size = %d words\n", path_size);
    *buf++ = service;
    *buf++ = path_size;
    return buf;
}

// Expresses a time as ticks * 2^tick_time with ticks below 256 by halving until it fits, which
// drops low bits. For example, 1000 ms becomes 500, then 250, giving tick_time 2 and ticks 250.
// 1001 ms gives the same result. The upper bound 8355840 is 255 * 2^15, which keeps the result at
// tick_time 15 and ticks 255 at most.
extern "C" eip_bool calc_tick_time(long millisec, CN_USINT *tick_time, CN_USINT *ticks)
{
    if (millisec < 0 || millisec > 8355840)
        return false;
    CN_USINT time = 0;
    while (millisec >= 256) {
        millisec >>= 1;
        ++time;
    }
    *tick_time = time;
    *ticks = static_cast<CN_USINT>(millisec);
    return true;
}

// Lays out an Unconnected Send: a 10-byte header, a gap of message_size bytes, a pad byte when
// message_size is odd, and a 4-byte route of one word to backplane port 1 and the given slot. The
// embedded message is not written here. The caller has to write exactly message_size bytes at the
// returned pointer. The whole request takes 14 + message_size bytes, plus 1 if message_size is
// odd.
extern "C" CN_USINT *make_CM_Unconnected_Send(CN_USINT *request, size_t message_size, int slot)
{
    CN_USINT tick_time = 0, ticks = 0;
    // The constant is in range, so the result is not checked; it gives tick_time 10 and ticks 240,
    // since 240 * 1024 = 245760.
    calc_tick_time(245760, &tick_time, &ticks);
    CN_USINT *p = make_MR_Request(request, S_CM_Unconnected_Send, 2);
    p = make_CIA_path(p, C_ConnectionManager, 1, 0);
    EIP_printf(10, "    USINT tick time   = %d\n", tick_time);
    EIP_printf(10, "    USINT ticks       = %d\n", ticks);
    EIP_printf(10, "    UINT message size = %d\n", (int)message_size);
    *p++ = tick_time;
    *p++ = ticks;
    p = pack_UINT(p, static_cast<CN_UINT>(message_size));
    CN_USINT *embedded = p;
    EIP_printf(10, "Embedded Message:\n");
    p += message_size;
    if (message_size & 1)
        *p++ = 0;
    EIP_printf(10, "    USINT path size = %d words\n", 1);
    EIP_printf(10, "    Port 1, link %d (slot)\n", slot);
    *p++ = 1; // route path words
    *p++ = 0;
    *p++ = 1; // backplane port
    *p++ = static_cast<CN_USINT>(slot);
    return embedded;
}

// Counts 2 bytes of service and path length, the path in 16-bit words, and 2 bytes for the element
// count.
extern "C" size_t CIP_ReadData_size(const ParsedTag *tag)
{
    return 2 * tag_path_size(tag) + 4;
}

extern "C" CN_USINT *make_CIP_ReadData(CN_USINT *request, const ParsedTag *tag, size_t elements)
{
    CN_USINT *p = make_MR_Request(request, S_CIP_ReadData,
                                  static_cast<CN_USINT>(tag_path_size(tag)));
    p = make_tag_path(p, tag);
    EIP_printf(10, "    UINT elements = %d\n", (int)elements);
    return pack_UINT(p, static_cast<CN_UINT>(elements));
}

// Counts the same fields as a read, plus 2 bytes for the type code, plus the raw element bytes.
extern "C" size_t CIP_WriteData_size(const ParsedTag *tag, CN_UINT type, size_t elements)
{
    return elements * CIP_Type_size(type) + 2 * tag_path_size(tag) + 6;
}

extern "C" CN_USINT *make_CIP_WriteData(CN_USINT *buf, const ParsedTag *tag, CN_UINT type,
                                        size_t elements, const CN_USINT *raw_data)
{
    CN_USINT *p = make_MR_Request(buf, S_CIP_WriteData, static_cast<CN_USINT>(tag_path_size(tag)));
    p = make_tag_path(p, tag);
    EIP_printf(10, "    UINT type     = 0x%04X\n", type);
    EIP_printf(10, "    UINT elements = %d\n", (int)elements);
    p = pack_UINT(p, type);
    p = pack_UINT(p, static_cast<CN_UINT>(elements));
    // With zero elements, or a type whose size is 0, memcpy is skipped, so raw_data is not touched
    // in that case.
    size_t bytes = elements * CIP_Type_size(type);
    if (bytes)
        std::memcpy(p, raw_data, bytes);
    return p + bytes;
}

// The header length is computed from reply[3] without checking that it fits the reply; a reply
// shorter than 4 bytes is treated as having a 4-byte header. When the header reaches past
// reply_size, *data_size is 0 and the returned pointer must not be read.
extern "C" const CN_USINT *EIP_raw_MR_Response_data(const CN_USINT *reply, size_t reply_size,
                                                    size_t *data_size)
{
    size_t header = 4 + 2 * static_cast<size_t>(reply_size >= 4 ? reply[3] : 0);
    *data_size = reply_size > header ? reply_size - header : 0;
    return reply + header;
}

extern "C" const CN_USINT *EIP_dump_raw_MR_Response(const CN_USINT *reply, size_t reply_size)
{
    EIP_printf(0, "MR_Response:\n");
    if (reply_size < 4) {
        EIP_printf(0, "    (%d bytes, too short for a reply)\n", (int)reply_size);
        return reply + reply_size;
    }
    EIP_printf(0, "    USINT service         = 0x%02X (Response to %s)\n", reply[0],
               service_name(reply[0] & 0x7F));
    EIP_printf(0, "    USINT reserved        = 0x%02X\n", reply[1]);
    EIP_printf(0, "    USINT status          = 0x%02X (%s)\n", reply[2], CN_error_text(reply[2]));
    EIP_printf(0, "    USINT ext. stat. size = %d\n", reply[3]);
    size_t words = reply[3];
    // Clamps the extended status to the words that fit. With 7 bytes and reply[3] = 3, 10 > 7, so
    // only (7 - 4) / 2 = 1 word is printed.
    if (4 + 2 * words > reply_size) {
        EIP_printf(0, "    (extended status runs past the %d bytes of the reply)\n",
                   (int)reply_size);
        words = (reply_size - 4) / 2;
    }
    for (size_t i = 0; i < words; ++i) {
        CN_UINT word = u16(reply + 4 + 2 * i);
        EIP_printf(0, "    ext. status           = 0x%04X\n", word);
        if (const char *text = extended_status_text(word))
            EIP_printf(0, "%s", text);
    }
    size_t data_size;
    const CN_USINT *data = EIP_raw_MR_Response_data(reply, reply_size, &data_size);
    if (data_size > 0) {
        EIP_printf(0, "    Data (net format) =\n    ");
        EIP_hexdump(0, data, (int)data_size);
    }
    return reply + reply_size;
}

// request[1] has to give the true path length in words, because dump_raw_path reads that many
// words after the 2-byte header.
extern "C" void dump_raw_MR_Request(const CN_USINT *request)
{
    EIP_printf(0, "MR_Request\n");
    EIP_printf(0, "    USINT service   = 0x%02X (%s)\n", request[0], service_name(request[0]));
    EIP_printf(0, "    USINT path size = %d words\n", request[1]);
    EIP_printf(0, "          path      = ");
    dump_raw_path(request[1], request + 2);
}

extern "C" eip_bool is_raw_MRResponse_ok(const CN_USINT *reply, size_t reply_size)
{
    // A reply is OK only if its header fits and its general status is 0. Any other reply is dumped
    // when EIP_verbosity is above 1.
    if (MR_header_size(reply, reply_size) && reply[2] == 0)
        return true;
    if (EIP_verbosity > 1)
        EIP_dump_raw_MR_Response(reply, reply_size);
    return false;
}

extern "C" const CN_USINT *check_CIP_ReadData_Response(const CN_USINT *reply, size_t reply_size,
                                                       size_t *data_size)
{
    // The header must fit, the masked service must be CIP_ReadData, and the status must be 0. On
    // these early failures *data_size is left as it was. Only the typed-data check below sets it
    // to 0.
    if (!MR_header_size(reply, reply_size) || (reply[0] & 0x7F) != S_CIP_ReadData ||
        reply[2] != 0)
        return nullptr;
    const CN_USINT *data = EIP_raw_MR_Response_data(reply, reply_size, data_size);
    if (!EIP_check_typed_data(data, *data_size)) {
        EIP_printf(2, "EIP: CIP_ReadData reply carries %d bytes of incomplete typed data\n",
                   (int)*data_size);
        *data_size = 0;
        return nullptr;
    }
    return data;
}

extern "C" eip_bool check_CIP_WriteData_Response(const CN_USINT *reply, size_t reply_size)
{
    if (!MR_header_size(reply, reply_size))
        return false;
    // The general status is checked only after the service matches; a write reply carries no data
    // to check.
    if ((reply[0] & 0x7F) != S_CIP_WriteData) {
        if (EIP_verbosity > 1) {
            EIP_printf(2, "EIP: Expected Response to CIP_WriteData, got:\n");
            EIP_dump_raw_MR_Response(reply, reply_size);
        }
        return false;
    }
    return reply[2] == 0;
}

// Layout: service, path length 2, a 4-byte path to Message Router instance 1, the count, then one
// offset per item measured from the count field. The first offset is 2 + 2 * count, the end of the
// table; with count 3 the table holds 8, 0, 0. The remaining zeros are filled in by
// CIP_MultiRequest_item.
extern "C" CN_USINT *prepare_CIP_MultiRequest(CN_USINT *request, size_t count)
{
    CN_USINT *p = make_MR_Request(request, S_CIP_MultiRequest, 2);
    p = make_CIA_path(p, C_MessageRouter, 1, 0);
    EIP_printf(10, "    UINT count %d\n", (int)count);
    p = pack_UINT(p, static_cast<CN_UINT>(count));
    for (size_t i = 0; i < count; ++i)
        p = pack_UINT(p, static_cast<CN_UINT>(i == 0 ? 2 + 2 * count : 0));
    return p;
}

extern "C" CN_USINT *CIP_MultiRequest_item(CN_USINT *request, size_t request_no,
                                           size_t single_request_size)
{
    // The count sits 6 bytes in, after the 2-byte header and the 4-byte path written by
    // prepare_CIP_MultiRequest.
    CN_USINT *count_field = request + 6;
    size_t count = u16(count_field);
    if (request_no >= count) {
        EIP_printf(2, "CIP_MultiRequest_item: item #%d > count (%d)\n", (int)request_no,
                   (int)count);
        return nullptr;
    }
    CN_USINT *offsets = count_field + 2;
    size_t offset = u16(offsets + 2 * request_no);
    // A zero offset means the previous item was never placed. Items must be taken in order 0, 1,
    // 2, …, each with its final size. For example, with count 3, item 0 of 10 bytes starts at
    // offset 8 and sets item 1's offset to 18.
    if (offset == 0) {
        EIP_printf(2, "CIP_MultiRequest_item (request_no %d): not called in order\n",
                   (int)request_no);
        return nullptr;
    }
    if (request_no + 1 < count)
        pack_UINT(offsets + 2 * (request_no + 1),
                  static_cast<CN_UINT>(offset + single_request_size));
    return count_field + offset;
}

namespace {

// The offsets table of a Multiple Service reply: n, then where each sub-reply starts, all
// measured from the n field. Every sub-reply must lie inside the reply, in order, and be long
// enough for its own header.
struct MultiReply {
    const CN_USINT *base = nullptr; // the n field
    size_t size = 0;                // bytes from the n field to the end of the reply
    size_t count = 0;
};

// Checks the header, the count, and that the table fits. It then checks that each sub-reply starts
// no earlier than the table's end and the previous sub-reply's end, lies within the reply, and
// holds its own MR header. For example, with count 2 and 30 bytes after the header, the table ends
// at 6, and starts of 6 and 16 give sub-replies [6,16) and [16,30).
bool locate_multi(const CN_USINT *reply, size_t reply_size, MultiReply *m)
{
    size_t header = MR_header_size(reply, reply_size);
    if (!header || reply_size - header < 2)
        return false;
    m->base = reply + header;
    m->size = reply_size - header;
    m->count = u16(m->base);
    if (2 + 2 * m->count > m->size)
        return false;
    size_t previous = 2 + 2 * m->count;
    for (size_t i = 0; i < m->count; ++i) {
        size_t start = u16(m->base + 2 + 2 * i);
        size_t end = i + 1 < m->count ? u16(m->base + 2 + 2 * (i + 1)) : m->size;
        if (start < previous || end > m->size || end < start ||
            !MR_header_size(m->base + start, end - start))
            return false;
        previous = end;
    }
    return true;
}

} // namespace

extern "C" eip_bool check_CIP_MultiRequest_Response(const CN_USINT *reply, size_t reply_size)
{
    MultiReply m;
    // The service has to be exactly the multi-request reply code, 0x8A. A non-zero general status
    // fails here even when some of the sub-replies would be readable.
    if (!MR_header_size(reply, reply_size) || reply[0] != (S_CIP_MultiRequest | 0x80) ||
        reply[2] != 0)
        return false;
    if (!locate_multi(reply, reply_size, &m)) {
        EIP_printf(2, "EIP: CIP_MultiRequest reply of %d bytes has a malformed offset table\n",
                   (int)reply_size);
        return false;
    }
    if (EIP_verbosity > 9) {
        EIP_dump_raw_MR_Response(reply, reply_size);
        EIP_printf(0, "    %d subreplies:\n", (int)m.count);
    }
    return true;
}

extern "C" const CN_USINT *get_CIP_MultiRequest_Response(const CN_USINT *reply,
                                                         size_t reply_size, size_t request_no,
                                                         size_t *single_response_size)
{
    MultiReply m;
    // The whole table is validated again on every call, so each lookup walks all the offsets.
    // *single_response_size is left untouched when nullptr is returned.
    if (!locate_multi(reply, reply_size, &m) || request_no >= m.count)
        return nullptr;
    size_t start = u16(m.base + 2 + 2 * request_no);
    size_t end = request_no + 1 < m.count ? u16(m.base + 2 + 2 * (request_no + 1)) : m.size;
    *single_response_size = end - start;
    return m.base + start;
}

extern "C" void dump_CIP_MultiRequest_Response_Error(const CN_USINT *reply, size_t reply_size)
{
    // Meant for replies whose general status is not 0; only the service and the header length are
    // required here.
    if (!MR_header_size(reply, reply_size) || reply[0] != (S_CIP_MultiRequest | 0x80)) {
        EIP_printf(0, "CIP_MultiRequest reply: invalid service 0x%02X\n",
                   reply_size > 0 ? reply[0] : 0);
        return;
    }
    EIP_printf(0, "CIP_MultiRequest reply: general status 0x%02X (%s)\n", reply[2],
               CN_error_text(reply[2]));
    size_t header = MR_header_size(reply, reply_size);
    size_t count = reply_size - header >= 2 ? u16(reply + header) : 0;
    // Only as many sub-replies as the offsets table could hold within the reply.
    size_t listed = reply_size - header >= 2 ? (reply_size - header - 2) / 2 : 0;
    if (count > listed)
        count = listed;
    EIP_printf(0, "   %d subreplies:\n", (int)count);
    for (size_t i = 0; i < count; ++i) {
        size_t size;
        // get_CIP_MultiRequest_Response validates the whole table, so a malformed table makes
        // every item print as "empty". sub[0] is a reply code, so its name carries the "-Reply"
        // suffix.
        const CN_USINT *sub = get_CIP_MultiRequest_Response(reply, reply_size, i, &size);
        if (sub)
            EIP_printf(0, "   %d) service 0x%02X (%s), status 0x%02X (%s)\n", (int)i, sub[0],
                       service_name(sub[0]), sub[2], CN_error_text(sub[2]));
        else
            EIP_printf(0, "   %d) empty\n", (int)i);
    }
}
