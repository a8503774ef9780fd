// Exchanges with a PLC over an open connection: start-up with the identity check, attribute
// reads, and single-tag reads and writes routed through the controller's slot.
#include <cstring>

#include "ether_ip.h"

namespace {

// Sends what the connection buffer holds and decodes the SendRRData reply. `failure` names
// the caller in its messages; the reply and its size are returned through the pointers.
enum class Exchange { ok, send_failed, no_response, bad_reply };

// Runs one request/reply round trip on the connection buffer that the caller has already filled
// through EIP_make_SendRRData and the request builders. Each failing stage gets its own value, so
// every caller can log it in its own words. On ok, *reply points just past the SendRRData items
// inside c->buffer. It stays usable only until the next request is built in that buffer.
Exchange exchange(EIPConnection *c, const CN_USINT **reply, size_t *reply_size)
{
    if (!EIP_send_connection_buffer(c))
        return Exchange::send_failed;
    if (!EIP_read_connection_buffer(c))
        return Exchange::no_response;
    EncapsulationRRData data;
    // The reply's data_length, not the buffer size, bounds the CIP bytes handed back;
    // EIP_unpack_RRData has already checked that it fits inside the encapsulation length.
    const CN_USINT *cip = EIP_unpack_RRData(c->buffer, &data);
    if (!cip)
        return Exchange::bad_reply;
    *reply = cip;
    *reply_size = data.data_length;
    return Exchange::ok;
}

// Checks before any request is built, so a null tag or one whose path exceeds 255 words (as
// counted by tag_path_size) never reaches the request builders. It logs under the caller's name
// given in `who`.
bool path_fits(const ParsedTag *tag, const char *who)
{
    if (tag && tag_path_size(tag) <= 255)
        return true;
    // Starts empty so that a null tag still logs as ''.
    char text[EIP_MAX_TAG_LENGTH] = "";
    if (tag)
        EIP_copy_ParsedTag(text, tag);
    EIP_printf(2, "%s: tag '%s' has no path of at most 255 words\n", who, text);
    return false;
}

} // namespace

// Builds a Get_Attribute_Single request addressed by a class/instance/attribute path, exchanges it
// and checks the reply header. It returns the attribute bytes inside the connection buffer with
// their count in *len, or nullptr on any failure.
extern "C" const CN_USINT *EIP_Get_Attribute_Single(EIPConnection *c, CN_USINT cls,
                                                    CN_USINT instance, CN_USINT attr, size_t *len)
{
    EIP_printf(10, "EIP Reading attribute\n");
    // One word count sizes both the SendRRData length and the request's path-size field, so the
    // two always agree.
    size_t path_words = CIA_path_size(cls, instance, attr);
    CN_USINT *p = EIP_make_SendRRData(c, MR_Request_size(path_words));
    if (!p)
        return nullptr;
    // make_MR_Request returns the position after its header, so the path is written directly
    // behind it.
    p = make_MR_Request(p, S_Get_Attribute_Single, static_cast<CN_USINT>(path_words));
    make_CIA_path(p, cls, instance, attr);
    const CN_USINT *reply = nullptr;
    size_t reply_size = 0;
    switch (exchange(c, &reply, &reply_size)) {
    case Exchange::send_failed:
        EIP_printf(2, "EIP_Get_Attribute_Single: send failed\n");
        return nullptr;
    case Exchange::no_response:
        EIP_printf(2, "EIP_Get_Attribute_Single: No response\n");
        return nullptr;
    case Exchange::bad_reply:
        EIP_printf(2, "EIP_Get_Attribute_Single: error in response\n");
        return nullptr;
    case Exchange::ok: break;
    }
    // The reply header is 4 bytes: the service with bit 0x80 set, a reserved byte, the general
    // status (0 means success) and a count of 16-bit extended-status words. With reply[3] == 1,
    // for example, at least 4 + 2 = 6 bytes are required.
    if (reply_size < 4 || reply[0] != (S_Get_Attribute_Single | 0x80) || reply[2] != 0 ||
        4 + 2 * static_cast<size_t>(reply[3]) > reply_size) {
        EIP_printf(2, "EIP_Get_Attribute_Single: error in response\n");
        if (EIP_verbosity > 2)
            EIP_dump_raw_MR_Response(reply, reply_size);
        return nullptr;
    }
    return EIP_raw_MR_Response_data(reply, reply_size, len);
}

// Reads attributes 1, 2, 4, 6 and 7 of Identity instance 1 in turn, each with its exact expected
// length. It stops at the first failure, leaving the fields read so far in c->info. Each value is
// unpacked before the next call because the next request reuses the buffer the data points into.
extern "C" eip_bool EIP_check_interface(EIPConnection *c)
{
    size_t len;
    const CN_USINT *data;
    if (!(data = EIP_Get_Attribute_Single(c, C_Identity, 1, 1, &len)) || len != 2)
        return false;
    unpack_UINT(data, &c->info.vendor);
    if (!(data = EIP_Get_Attribute_Single(c, C_Identity, 1, 2, &len)) || len != 2)
        return false;
    unpack_UINT(data, &c->info.device_type);
    if (!(data = EIP_Get_Attribute_Single(c, C_Identity, 1, 4, &len)) || len != 2)
        return false;
    unpack_UINT(data, &c->info.revision);
    if (!(data = EIP_Get_Attribute_Single(c, C_Identity, 1, 6, &len)) || len != 4)
        return false;
    unpack_UDINT(data, &c->info.serial_number);
    if (!(data = EIP_Get_Attribute_Single(c, C_Identity, 1, 7, &len)) || len < 1)
        return false;
    // Attribute 7 is a length-prefixed name: one count byte followed by the characters.
    size_t name_length = data[0];
    // The count must leave room for the terminating nul in info.name and must fit in the
    // attribute. With len 6, a count of 5 passes and a count of 6 is refused.
    if (name_length >= sizeof c->info.name || name_length > len - 1) {
        EIP_printf(2, "EIP_check_interface: name of %d characters in a %d-byte attribute\n",
                   (int)name_length, (int)len);
        return false;
    }
    std::memcpy(c->info.name, data + 1, name_length);
    c->info.name[name_length] = '\0';
    EIP_printf(9, "------------------------------\n");
    EIP_printf(9, "Identity information of target:\n");
    EIP_printf(9, "    UINT vendor         = 0x%04X\n", c->info.vendor);
    EIP_printf(9, "    UINT device_type    = 0x%04X\n", c->info.device_type);
    EIP_printf(9, "    UINT revision       = 0x%04X\n", c->info.revision);
    EIP_printf(9, "    UDINT serial_number = 0x%08X\n", (unsigned)c->info.serial_number);
    EIP_printf(9, "    USINT name          = '%s'\n", c->info.name);
    EIP_printf(9, "------------------------------\n");
    return true;
}

// Connects, then requires ListServices and RegisterSession to succeed, and disconnects if either
// fails. An identity check failure is only logged and startup still returns true, so c->info may
// be incomplete afterwards.
extern "C" eip_bool EIP_startup(EIPConnection *c, const char *ip_addr, unsigned short port,
                                int slot, size_t millisec_timeout)
{
    if (!EIP_init_and_connect(c, ip_addr, port, slot, millisec_timeout))
        return false;
    if (!EIP_list_services(c) || !EIP_register_session(c)) {
        EIP_printf(1, "EIP_startup: target %s does not respond\n", ip_addr);
        EIP_disconnect(c);
        return false;
    }
    if (!EIP_check_interface(c))
        EIP_printf(1, "EIP_startup: cannot determine target's identity\n");
    return true;
}

extern "C" void EIP_shutdown(EIPConnection *c)
{
    // A session is unregistered only while a socket exists; the disconnect runs in every case.
    if (c->sock > 0)
        EIP_unregister_session(c);
    EIP_disconnect(c);
}

// Wraps a CIP ReadData request in an Unconnected Send routed through c->slot. *request_size
// receives the inner request size, and *response_size is written only when a reply was decoded.
// The returned data starts with the 2-byte type code and *data_size counts all of its bytes; both
// refer to the connection buffer.
extern "C" const CN_USINT *EIP_read_tag(EIPConnection *c, const ParsedTag *tag, size_t elements,
                                        size_t *data_size, size_t *request_size,
                                        size_t *response_size)
{
    if (!path_fits(tag, "EIP_read_tag"))
        return nullptr;
    size_t m = CIP_ReadData_size(tag);
    if (request_size)
        *request_size = m;
    EIP_printf(10, "EIP read tag\n");
    CN_USINT *p = EIP_make_SendRRData(c, CM_Unconnected_Send_size(m));
    if (!p)
        return nullptr;
    // make_CM_Unconnected_Send writes the routing wrapper and returns where the embedded ReadData
    // request must go.
    p = make_CM_Unconnected_Send(p, m, c->slot);
    make_CIP_ReadData(p, tag, elements);

    const CN_USINT *reply = nullptr, *data = nullptr;
    size_t reply_size = 0, size = 0;
    switch (exchange(c, &reply, &reply_size)) {
    case Exchange::send_failed: EIP_printf(1, "EIP_read_tag: send failed\n"); return nullptr;
    case Exchange::no_response: EIP_printf(1, "EIP_read_tag: No response\n"); return nullptr;
    // A malformed reply leaves data null, so it ends in the same 'Failed tag' path as a rejected
    // read.
    case Exchange::bad_reply: break;
    case Exchange::ok:
        if (EIP_verbosity > 9)
            EIP_dump_raw_MR_Response(reply, reply_size);
        data = check_CIP_ReadData_Response(reply, reply_size, &size);
        if (response_size)
            *response_size = reply_size;
        break;
    }
    if (data) {
        // The reply must carry every element asked for.
        CN_UINT type;
        unpack_UINT(data, &type);
        size_t element = CIP_Type_size(type);
        // For example, 3 INT elements (2 bytes each) need 2 + 6 = 8 bytes. Types with no element
        // size, such as structures, skip this check.
        if (element && size < 2 + elements * element) {
            EIP_printf(2, "EIP_read_tag: %d bytes of data cannot hold %d elements\n", (int)size,
                       (int)elements);
            data = nullptr;
        }
    }
    if (!data) {
        // The tag text is rebuilt only when level-1 messages can be shown.
        if (EIP_verbosity > 0) {
            char text[EIP_MAX_TAG_LENGTH];
            EIP_copy_ParsedTag(text, tag);
            EIP_printf(1, "EIP_read_tag: Failed tag '%s'\n", text);
        }
        return nullptr;
    }
    if (EIP_verbosity > 9) {
        EIP_printf(10, "    Data =  ");
        // The dump runs only after the size check, so the requested element count is covered by
        // the data.
        dump_raw_CIP_data(data, elements);
    }
    if (data_size)
        *data_size = size;
    return data;
}

// Builds a CIP WriteData request carrying `elements` values of `type` from `data`, routes it
// through c->slot and returns true only when check_CIP_WriteData_Response accepts the reply. The
// size outputs follow the same rules as in EIP_read_tag.
extern "C" eip_bool EIP_write_tag(EIPConnection *c, const ParsedTag *tag, CN_UINT type,
                                  size_t elements, const CN_USINT *data, size_t *request_size,
                                  size_t *response_size)
{
    if (!path_fits(tag, "EIP_write_tag"))
        return false;
    size_t m = CIP_WriteData_size(tag, type, elements);
    if (request_size)
        *request_size = m;
    EIP_printf(10, "EIP write tag\n");
    CN_USINT *p = EIP_make_SendRRData(c, CM_Unconnected_Send_size(m));
    if (!p)
        return false;
    p = make_CM_Unconnected_Send(p, m, c->slot);
    make_CIP_WriteData(p, tag, type, elements, data);

    const CN_USINT *reply = nullptr;
    size_t reply_size = 0;
    bool ok = false;
    switch (exchange(c, &reply, &reply_size)) {
    case Exchange::send_failed: EIP_printf(1, "EIP_write_tag: send failed\n"); return false;
    case Exchange::no_response: EIP_printf(1, "EIP_write_tag: No response\n"); return false;
    case Exchange::bad_reply: break;
    case Exchange::ok:
        if (EIP_verbosity > 9)
            EIP_dump_raw_MR_Response(reply, reply_size);
        ok = check_CIP_WriteData_Response(reply, reply_size);
        if (response_size)
            *response_size = reply_size;
        break;
    }
    // This covers a send that succeeded but was malformed or rejected; send and receive failures
    // have already returned with their own message.
    if (!ok) {
        char text[EIP_MAX_TAG_LENGTH];
        EIP_copy_ParsedTag(text, tag);
        EIP_printf(1, "EIP_write_tag: Failed tag '%s'\n", text);
    }
    return ok;
}
