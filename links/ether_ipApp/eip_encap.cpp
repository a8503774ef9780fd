// Encapsulation header and SendRRData items: building and checking bytes, no I/O.
#include <cstdlib>
#include <cstring>

#include "ether_ip.h"

namespace {
// Eight bytes copied into the context field of every outgoing header; the array has no terminator
// and is only ever used with memcpy.
const CN_USINT server_context[8] = {'F', 'u', 'n', 's', 't', 'u', 'f', 'f'};
}

// Names a command code for log messages; codes not listed give "<unknown>".
extern "C" const char *EncapsulationHeader_command(CN_UINT command)
{
    switch (command) {
    case EC_Nop: return "Nop\n";
    case EC_ListServices: return "ListServices";
    case EC_ListInterfaces: return "ListInterfaces";
    case EC_RegisterSession: return "RegisterSession";
    case EC_UnRegisterSession: return "UnRegisterSession";
    case EC_SendRRData: return "SendRRData";
    case EC_SendUnitData: return "SendUnitData";
    }
    return "<unknown>";
}

// Names an encapsulation status code for log messages; unlisted codes give "<unknown>".
extern "C" const char *EncapsulationHeader_status(CN_UDINT status)
{
    switch (status) {
    case 0: return "OK";
    case 1: return "invalid/unsupported command";
    case 2: return "no memory on target";
    case 3: return "malformed data in request";
    case 100: return "invalid session ID";
    case 101: return "invalid data length";
    case 105: return "unsupported protocol revision";
    }
    return "<unknown>";
}

// Names a common-packet-format item type for the SendRRData dumps.
extern "C" const char *CPF_ID(CN_UINT id)
{
    switch (id) {
    case 0x0000: return "UCMM";
    case 0x00A1: return "connection based";
    case 0x00B1: return "Connected PDU";
    case 0x00B2: return "Unconnected Message";
    case 0x8000: return "sockaddr, orig->tgt.";
    case 0x8001: return "sockaddr, tgt.->orig";
    case 0x8002: return "sequenced address";
    }
    return "<unknown>";
}

// Writes the fields in wire order: 2 + 2 + 4 + 4 + 8 + 4 = 24 bytes, returning the position just
// past the header.
extern "C" CN_USINT *pack_EncapsulationHeader(CN_USINT *buf, const EncapsulationHeader *header)
{
    buf = pack_UINT(buf, header->command);
    buf = pack_UINT(buf, header->length);
    buf = pack_UDINT(buf, header->session);
    buf = pack_UDINT(buf, header->status);
    std::memcpy(buf, header->server_context, 8);
    buf += 8;
    return pack_UDINT(buf, header->options);
}

// Mirrors pack_EncapsulationHeader field for field. "iidd" reads two UINTs and two UDINTs. The
// caller must supply all 24 header bytes because nothing here checks a length.
extern "C" const CN_USINT *unpack_EncapsulationHeader(const CN_USINT *buf,
                                                      EncapsulationHeader *header)
{
    buf = unpack(buf, "iidd", &header->command, &header->length, &header->session,
                 &header->status);
    std::memcpy(header->server_context, buf, 8);
    buf += 8;
    return unpack_UDINT(buf, &header->options);
}

namespace {
// The context is copied into a nul-terminated array and non-printable bytes become '.'. Nul bytes
// are left alone, so the printed text ends at the first nul.
void print_EncapsulationHeader(int level, const EncapsulationHeader &h)
{
    char context[9];
    std::memcpy(context, h.server_context, 8);
    context[8] = '\0';
    for (char &ch : context)
        if (ch && (ch < 32 || ch > 126))
            ch = '.';
    EIP_printf(level, "EncapsulationHeader:\n");
    EIP_printf(level, "    UINT  command   = 0x%02X (%s)\n", h.command,
               EncapsulationHeader_command(h.command));
    EIP_printf(level, "    UINT  length    = %d\n", h.length);
    EIP_printf(level, "    UDINT session   = 0x%08X\n", (unsigned)h.session);
    EIP_printf(level, "    UDINT status    = 0x%08X  (%s)\n", (unsigned)h.status,
               EncapsulationHeader_status(h.status));
    EIP_printf(level, "    USINT context[8]= '%s'\n", context);
    EIP_printf(level, "    UDINT options   = 0x%08X\n", (unsigned)h.options);
}
} // namespace

extern "C" void dump_EncapsulationHeader(const CN_USINT *buf)
{
    EncapsulationHeader h;
    unpack_EncapsulationHeader(buf, &h);
    print_EncapsulationHeader(0, h);
}

// Grows c->buffer to hold the header plus `length` body bytes, writes a header carrying
// c->session, and returns where the body must be written. `length` counts the body only, never the
// 24 header bytes.
extern "C" CN_USINT *make_EncapsulationHeader(EIPConnection *c, CN_UINT command, CN_UINT length,
                                              CN_UDINT options)
{
    size_t needed = static_cast<size_t>(length) + sizeof_EncapsulationHeader;
    // The buffer pointer travels through a void* so EIP_reserve_buffer can replace it. If the
    // reserve fails, c->buffer keeps its old pointer because the new one is only stored
    // afterwards.
    void *buffer = c->buffer;
    if (!EIP_reserve_buffer(&buffer, &c->size, needed)) {
        EIP_printf(1, "EIP make_EncapsulationHeader: no memory for %d bytes\n", (int)needed);
        return nullptr;
    }
    c->buffer = static_cast<CN_USINT *>(buffer);
    // Value-initialised so every field is zero before the individual assignments.
    EncapsulationHeader h{};
    h.command = command;
    h.length = length;
    h.session = c->session;
    h.status = 0;
    std::memcpy(h.server_context, server_context, 8);
    h.options = options;
    if (EIP_verbosity > 9)
        print_EncapsulationHeader(0, h);
    return pack_EncapsulationHeader(c->buffer, &h);
}

// Writes a SendRRData header and its item list: interface handle 0, timeout 0, two items, a null
// address item of type 0 and length 0, and an unconnected-message item 0xB2 whose length is the
// CIP message size. It returns where that message must be written.
extern "C" CN_USINT *EIP_make_SendRRData(EIPConnection *c, size_t length)
{
    // The header length field is a UINT, so the message plus its item bytes must not exceed
    // 0xFFFF. A message of 65535 bytes is therefore refused.
    if (length + sizeof_EncapsulationRRData > 0xFFFF) {
        EIP_printf(1, "EIP_make_SendRRData: %d bytes do not fit one message\n", (int)length);
        return nullptr;
    }
    CN_USINT *buf = make_EncapsulationHeader(
        c, EC_SendRRData, static_cast<CN_UINT>(length + sizeof_EncapsulationRRData), 0);
    if (!buf)
        return nullptr;
    EIP_printf(10, "Send RR Data\n");
    EIP_printf(10, "    UDINT interface handle  = %u\n", 0u);
    EIP_printf(10, "    UINT  timeout           = %u\n", 0u);
    EIP_printf(10, "    UINT  count (addr., data) = %u\n", 2u);
    EIP_printf(10, "    UINT  address_type      = 0x%04X (%s)\n", 0u, CPF_ID(0));
    EIP_printf(10, "    UINT  address_length    = %u\n", 0u);
    EIP_printf(10, "    UINT  data_type         = 0x%04X (%s)\n", 0xB2u, CPF_ID(0xB2));
    EIP_printf(10, "    UINT  data_length       = %u\n", (unsigned)length);
    // The packing order must match the item layout that EIP_unpack_RRData reads back.
    buf = pack_UDINT(buf, 0);
    buf = pack_UINT(buf, 0);
    buf = pack_UINT(buf, 2);
    buf = pack_UINT(buf, 0x0000);
    buf = pack_UINT(buf, 0);
    buf = pack_UINT(buf, 0x00B2);
    return pack_UINT(buf, static_cast<CN_UINT>(length));
}

// Accepts only a SendRRData reply with status 0 whose items have the layout EIP_make_SendRRData
// sends. It returns a pointer to the CIP reply bytes, whose count is left in data->data_length.
extern "C" const CN_USINT *EIP_unpack_RRData(const CN_USINT *buf, EncapsulationRRData *data)
{
    const CN_USINT *p = unpack_EncapsulationHeader(buf, &data->header);
    if (data->header.command != EC_SendRRData || data->header.status != 0) {
        EIP_printf(2, "EIP_unpack_RRData: reply is %s with status 0x%X (%s)\n",
                   EncapsulationHeader_command(data->header.command),
                   (unsigned)data->header.status,
                   EncapsulationHeader_status(data->header.status));
        return nullptr;
    }
    // This check must come first: the item check below subtracts sizeof_EncapsulationRRData from
    // header.length, and a shorter header would make that difference wrap around.
    if (data->header.length < sizeof_EncapsulationRRData) {
        EIP_printf(2, "EIP_unpack_RRData: reply of %d bytes is too short for its items\n",
                   data->header.length);
        return nullptr;
    }
    p = unpack(p, "diiiiii", &data->interface_handle, &data->timeout, &data->count,
               &data->address_type, &data->address_length, &data->data_type,
               &data->data_length);
    EIP_printf(10, "Received RR Data\n");
    EIP_printf(10, "    UDINT interface handle  = %u\n", (unsigned)data->interface_handle);
    EIP_printf(10, "    UINT  timeout           = %u\n", data->timeout);
    EIP_printf(10, "    UINT  count (addr., data) = %u\n", data->count);
    EIP_printf(10, "    UINT  address_type      = 0x%04X (%s)\n", data->address_type,
               CPF_ID(data->address_type));
    EIP_printf(10, "    UINT  address_length    = %u\n", data->address_length);
    EIP_printf(10, "    UINT  data_type         = 0x%04X (%s)\n", data->data_type,
               CPF_ID(data->data_type));
    EIP_printf(10, "    UINT  data_length       = %u\n", data->data_length);
    // Only the null address item followed by one unconnected message fits these offsets.
    if (data->count != 2 || data->address_length != 0 || data->data_type != 0x00B2 ||
        data->data_length > data->header.length - sizeof_EncapsulationRRData) {
        EIP_printf(2, "EIP_unpack_RRData: malformed reply items (count %u, address length %u, "
                      "data type 0x%04X, data length %u of %u bytes)\n",
                   data->count, data->address_length, data->data_type, data->data_length,
                   (unsigned)(data->header.length - sizeof_EncapsulationRRData));
        return nullptr;
    }
    return p;
}

// Resetting size to 0 together with the pointer makes the next make_EncapsulationHeader reserve a
// new buffer.
extern "C" void EIP_free_connection_buffer(EIPConnection *c)
{
    std::free(c->buffer);
    c->buffer = nullptr;
    c->size = 0;
}
