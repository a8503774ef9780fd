/* EtherNet/IP client for ControlLogix PLCs: leveled messages, the encapsulation transport,
 * tag names and typed CIP data, and the CIP requests the PLC link sends.
 *
 * Everything that builds or decodes bytes works on plain buffers and has no I/O; only the
 * connect, send and receive routines touch sockets. All wire values are little-endian. */
#ifndef INC_ether_ip_H
#define INC_ether_ip_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define EIP_PRINTF_STYLE(f, a) __attribute__((format(printf, f, a)))
#else
#define EIP_PRINTF_STYLE(f, a)
#endif

typedef int eip_bool;
/* C only: in C++ they are keywords, and redefining them breaks the standard library's
 * constraints (as on the 32-bit target). */
#if !defined(__cplusplus) && !defined(true)
#define true 1
#define false 0
#endif

typedef uint8_t  CN_USINT;
typedef int8_t   CN_SINT;
typedef uint16_t CN_UINT;
typedef int16_t  CN_INT;
typedef uint32_t CN_UDINT;
typedef int32_t  CN_DINT;
typedef float    CN_REAL;

#define ETHERIP_PORT    0xAF12 /* 44818 */
#define ETHERIP_TIMEOUT 5000   /* ms */

/* ---------------------------------------------------------------- messages */

extern int EIP_verbosity;           /* messages of level <= this are printed; default 10 */
extern int EIP_use_mem_string_file; /* nonzero: messages go into the in-memory ring */
extern int EIP_buffer_limit;        /* bytes of one combined transfer; copied at connect */

void EIP_printf(int level, const char *format, ...) EIP_PRINTF_STYLE(2, 3);
void EIP_hexdump(int level, const void *data, int len);

/* ---------------------------------------------------------------- scalars */

CN_USINT *pack_USINT(CN_USINT *buffer, CN_USINT val);
CN_USINT *pack_UINT(CN_USINT *buffer, CN_UINT val);
CN_USINT *pack_UDINT(CN_USINT *buffer, CN_UDINT val);
CN_USINT *pack_REAL(CN_USINT *buffer, CN_REAL val);
const CN_USINT *unpack_UINT(const CN_USINT *buffer, CN_UINT *val);
const CN_USINT *unpack_UDINT(const CN_USINT *buffer, CN_UDINT *val);
const CN_USINT *unpack_REAL(const CN_USINT *buffer, CN_REAL *val);
/* Reads fields by a format string: i UINT, d UDINT, r REAL, s USINT; the capitals skip them.
 * Any other letter gives NULL. */
const CN_USINT *unpack(const CN_USINT *buffer, const char *format, ...);

/* Grow-only buffer; requests of EIP_BUFFER_REFUSE bytes or more are refused. */
#define EIP_BUFFER_REFUSE 600
eip_bool EIP_reserve_buffer(void **buffer, size_t *size, size_t requested);
eip_bool EIP_strdup(char **target, const char *text, size_t len);

/* ---------------------------------------------------------------- encapsulation */

typedef enum {
    EC_Nop               = 0x0000,
    EC_ListServices      = 0x0004,
    EC_ListInterfaces    = 0x0064,
    EC_RegisterSession   = 0x0065,
    EC_UnRegisterSession = 0x0066,
    EC_SendRRData        = 0x006F,
    EC_SendUnitData      = 0x0070
} EncapsulationCommand;

#define sizeof_EncapsulationHeader 24
#define sizeof_EncapsulationRRData 16 /* body after the header, before the CIP message */

typedef struct {
    CN_UINT  command;
    CN_UINT  length; /* bytes after the header */
    CN_UDINT session;
    CN_UDINT status;
    CN_USINT server_context[8];
    CN_UDINT options;
} EncapsulationHeader;

typedef struct {
    EncapsulationHeader header;
    CN_UDINT interface_handle;
    CN_UINT  timeout;
    CN_UINT  count;
    CN_UINT  address_type;
    CN_UINT  address_length;
    CN_UINT  data_type;
    CN_UINT  data_length; /* bytes of the CIP message that follows */
} EncapsulationRRData;

typedef struct {
    CN_UINT  type;
    CN_UINT  length;
    CN_UINT  version;
    CN_UINT  flags;
    CN_USINT name[16];
} ServiceInfo;

typedef struct {
    CN_UINT  vendor;
    CN_UINT  device_type;
    CN_UINT  revision;
    CN_UDINT serial_number;
    char     name[100];
} EIPIdentityInfo;

typedef struct {
    int       sock; /* 0: not connected */
    int       slot;
    size_t    transfer_buffer_limit;
    size_t    millisec_timeout;
    CN_UDINT  session;
    size_t    size;
    CN_USINT *buffer;
    EIPIdentityInfo info;
} EIPConnection;

const char *EncapsulationHeader_command(CN_UINT command);
const char *EncapsulationHeader_status(CN_UDINT status);
const char *CPF_ID(CN_UINT id);

/* Header from / to 24 wire bytes. */
CN_USINT *pack_EncapsulationHeader(CN_USINT *buf, const EncapsulationHeader *header);
const CN_USINT *unpack_EncapsulationHeader(const CN_USINT *buf, EncapsulationHeader *header);
void dump_EncapsulationHeader(const CN_USINT *buf);

CN_USINT *make_EncapsulationHeader(EIPConnection *c, CN_UINT command, CN_UINT length,
                                   CN_UDINT options);
CN_USINT *EIP_make_SendRRData(EIPConnection *c, size_t length);
/* The CIP message of a SendRRData reply held in buf (a complete, received message: header
 * length and bytes agree), or NULL when the reply is not a good SendRRData reply or its
 * items do not fit what the header announced. */
const CN_USINT *EIP_unpack_RRData(const CN_USINT *buf, EncapsulationRRData *data);

/* Transport (sockets). */
eip_bool EIP_init_and_connect(EIPConnection *c, const char *ip_addr, unsigned short port,
                              int slot, size_t millisec_timeout);
void EIP_disconnect(EIPConnection *c);
eip_bool EIP_send_connection_buffer(EIPConnection *c);
eip_bool EIP_read_connection_buffer(EIPConnection *c);
eip_bool EIP_list_services(EIPConnection *c);
eip_bool EIP_register_session(EIPConnection *c);
eip_bool EIP_unregister_session(EIPConnection *c);
/* Releases the transfer buffer of a connection that is no longer used. */
void EIP_free_connection_buffer(EIPConnection *c);

/* ---------------------------------------------------------------- tags and typed data */

typedef enum { te_name = 0, te_element = 1 } TagElementType;

typedef struct ParsedTag {
    TagElementType type;
    union {
        char  *name;
        size_t element;
    } value;
    struct ParsedTag *next;
} ParsedTag;

#define EIP_MAX_TAG_LENGTH 100

ParsedTag *EIP_parse_tag(const char *tag);
void EIP_copy_ParsedTag(char *buffer, const ParsedTag *tag);
void EIP_free_ParsedTag(ParsedTag *tag);
size_t tag_path_size(const ParsedTag *tag);
CN_USINT *make_tag_path(CN_USINT *path, const ParsedTag *tag);

typedef enum {
    T_CIP_BOOL   = 0x00C1,
    T_CIP_SINT   = 0x00C2,
    T_CIP_INT    = 0x00C3,
    T_CIP_DINT   = 0x00C4,
    T_CIP_REAL   = 0x00CA,
    T_CIP_BITS   = 0x00D3,
    T_CIP_STRUCT = 0x02A0
} CIP_Type;

#define T_CIP_STRING_HANDLE 4046

size_t CIP_Type_size(CN_UINT type);

eip_bool get_CIP_double(const CN_USINT *raw_type_and_data, size_t element, double *result);
eip_bool get_CIP_UDINT(const CN_USINT *raw_type_and_data, size_t element, CN_UDINT *result);
eip_bool get_CIP_DINT(const CN_USINT *raw_type_and_data, size_t element, CN_DINT *result);
eip_bool get_CIP_USINT(const CN_USINT *raw_type_and_data, size_t element, CN_USINT *result);
eip_bool put_CIP_double(CN_USINT *raw_type_and_data, size_t element, double value);
eip_bool put_CIP_UDINT(CN_USINT *raw_type_and_data, size_t element, CN_UDINT value);
eip_bool put_CIP_DINT(CN_USINT *raw_type_and_data, size_t element, CN_DINT value);
eip_bool get_CIP_STRING(const CN_USINT *raw_type_and_data, char *buffer, size_t size);

void dump_raw_CIP_data(const CN_USINT *raw_type_and_data, size_t elements);
const CN_USINT *dump_raw_path(size_t size, const CN_USINT *path);

/* Typed data of `size` bytes is complete: a type code, and for a STRING the handle, length
 * and characters it announces. */
eip_bool EIP_check_typed_data(const CN_USINT *raw_type_and_data, size_t size);

/* ---------------------------------------------------------------- CIP requests */

typedef enum {
    C_Identity          = 0x01,
    C_MessageRouter     = 0x02,
    C_ConnectionManager = 0x06
} CN_Classes;

typedef enum {
    S_Get_Attribute_All    = 0x01,
    S_CIP_MultiRequest     = 0x0A,
    S_Get_Attribute_Single = 0x0E,
    S_CIP_ReadData         = 0x4C,
    S_CIP_WriteData        = 0x4D,
    S_CM_Forward_Close     = 0x4E,
    S_CM_Unconnected_Send  = 0x52,
    S_CM_Forward_Open      = 0x54
} CN_Services;

const char *EIP_class_name(CN_USINT cls);
const char *service_name(CN_USINT service);
const char *CN_error_text(CN_USINT status);

#define MR_Request_size(path_words) (2 + 2 * (path_words))
#define CIA_path_size(cls, ins, attr) ((attr) ? 3 : 2)

CN_USINT *make_CIA_path(CN_USINT *path, CN_USINT cls, CN_USINT instance, CN_USINT attr);
CN_USINT *make_MR_Request(CN_USINT *buf, CN_USINT service, CN_USINT path_size);
eip_bool calc_tick_time(long millisec, CN_USINT *tick_time, CN_USINT *ticks);

#define CM_Unconnected_Send_size(m) ((m) + ((m) & 1) + 14)
CN_USINT *make_CM_Unconnected_Send(CN_USINT *request, size_t message_size, int slot);

size_t CIP_ReadData_size(const ParsedTag *tag);
CN_USINT *make_CIP_ReadData(CN_USINT *request, const ParsedTag *tag, size_t elements);
size_t CIP_WriteData_size(const ParsedTag *tag, CN_UINT type, size_t elements);
CN_USINT *make_CIP_WriteData(CN_USINT *buf, const ParsedTag *tag, CN_UINT type,
                             size_t elements, const CN_USINT *raw_data);

/* Message Router replies. Every decoder takes the reply's size and refuses what does not fit. */
const CN_USINT *EIP_raw_MR_Response_data(const CN_USINT *reply, size_t reply_size,
                                         size_t *data_size);
eip_bool is_raw_MRResponse_ok(const CN_USINT *reply, size_t reply_size);
const CN_USINT *EIP_dump_raw_MR_Response(const CN_USINT *reply, size_t reply_size);
void dump_raw_MR_Request(const CN_USINT *request);
const CN_USINT *check_CIP_ReadData_Response(const CN_USINT *reply, size_t reply_size,
                                            size_t *data_size);
eip_bool check_CIP_WriteData_Response(const CN_USINT *reply, size_t reply_size);

#define CIP_MultiRequest_size(count, requests_size) (2 * (count) + (requests_size) + 8)
#define CIP_MultiResponse_size(count, responses_size) (2 * (count) + (responses_size) + 6)
CN_USINT *prepare_CIP_MultiRequest(CN_USINT *request, size_t count);
CN_USINT *CIP_MultiRequest_item(CN_USINT *request, size_t request_no, size_t single_request_size);
eip_bool check_CIP_MultiRequest_Response(const CN_USINT *reply, size_t reply_size);
const CN_USINT *get_CIP_MultiRequest_Response(const CN_USINT *reply, size_t reply_size,
                                              size_t request_no, size_t *single_response_size);
void dump_CIP_MultiRequest_Response_Error(const CN_USINT *reply, size_t reply_size);

/* Exchanges over a connection. */
eip_bool EIP_startup(EIPConnection *c, const char *ip_addr, unsigned short port, int slot,
                     size_t millisec_timeout);
void EIP_shutdown(EIPConnection *c);
const CN_USINT *EIP_Get_Attribute_Single(EIPConnection *c, CN_USINT cls, CN_USINT instance,
                                         CN_USINT attr, size_t *len);
eip_bool EIP_check_interface(EIPConnection *c);
const CN_USINT *EIP_read_tag(EIPConnection *c, const ParsedTag *tag, size_t elements,
                             size_t *data_size, size_t *request_size, size_t *response_size);
eip_bool EIP_write_tag(EIPConnection *c, const ParsedTag *tag, CN_UINT type, size_t elements,
                       const CN_USINT *data, size_t *request_size, size_t *response_size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
/* While set, EIP_printf on this thread appends what it would print to this text instead. */
extern thread_local std::string *EIP_printf_capture;
#endif

#endif
