// Tag names as CIP symbolic paths, and the typed data that reads and writes carry.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ether_ip.h"

namespace {

// calloc zeroes the node, so next is null and the value is empty until it is set. Returns null
// when memory runs out.
ParsedTag *new_node(TagElementType type)
{
    auto *node = static_cast<ParsedTag *>(std::calloc(1, sizeof(ParsedTag)));
    if (node)
        node->type = type;
    return node;
}

// Logs the cause, frees the partial list and returns null, so callers can end with `return
// refuse(...)`.
ParsedTag *refuse(ParsedTag *list, const char *tag, const char *cause)
{
    EIP_printf(2, "EIP_parse_tag: tag '%s' %s\n", tag, cause);
    EIP_free_ParsedTag(list);
    return nullptr;
}

} // namespace

// Every character of the text must find its place in the list: a text that would only parse
// in part (an empty name, a second index) is refused rather than cut to another tag.
extern "C" ParsedTag *EIP_parse_tag(const char *tag)
{
    // Null or empty text returns null without a message.
    if (!tag || !*tag)
        return nullptr;
    // `last` always points at the slot the next node goes into: first the list head, then the
    // previous node's next. Each append therefore takes constant time.
    ParsedTag *list = nullptr, **last = &list;
    const char *p = tag;
    for (;;) {
        // The run is the length of the name up to the next '.' or '['; for "a.b[3]" the first run
        // is 1.
        size_t run = std::strcspn(p, ".[");
        // A zero run means a name is missing. "a." ends without a name; "a..b", "[3]" and
        // "a[1][2]" (a second index directly after ']') have an empty name.
        if (run == 0)
            return refuse(list, tag, p[0] ? "has an empty name" : "ends without a name");
        if (run > 255)
            return refuse(list, tag, "has a name longer than 255 characters");
        ParsedTag *node = new_node(te_name);
        // The node is freed here by itself because it is not yet linked into the list.
        if (!node || !EIP_strdup(&node->value.name, p, run)) {
            std::free(node);
            EIP_free_ParsedTag(list);
            return nullptr;
        }
        *last = node;
        last = &node->next;
        p += run;
        if (*p == '\0')
            return list;
        if (*p == '.') {
            ++p;
            continue;
        }
        // "[": the index is read as a decimal number the way atol reads it.
        const char *close = std::strchr(p, ']');
        if (!close)
            return refuse(list, tag, "has no closing ']'");
        // errno is cleared so that an ERANGE seen below can only come from this strtoll call.
        errno = 0;
        char *end;
        long long index = std::strtoll(p + 1, &end, 10);
        // "[]" or an index without digits reads as 0, as atol would.
        if (end == p + 1)
            index = 0;
        // The bound matches the largest element segment, which holds a 32-bit index. A negative
        // value such as "[-1]" is refused here.
        if (index < 0 || errno == ERANGE || index > 0xFFFFFFFFLL)
            return refuse(list, tag, "has an index outside 0..4294967295");
        node = new_node(te_element);
        if (!node) {
            EIP_free_ParsedTag(list);
            return nullptr;
        }
        node->value.element = static_cast<size_t>(index);
        *last = node;
        last = &node->next;
        p = close + 1;
        if (*p == '\0')
            return list;
        // A '.' after ']' is skipped. A '[' makes the next run zero and refuses the tag.
        if (*p == '.')
            ++p;
    }
}

// Rebuilds the text form: names joined by '.', elements as [n]. For example, the nodes a, [3], b
// give "a[3].b". The result is cut to EIP_MAX_TAG_LENGTH - 1 characters plus a nul, so buffer must
// hold EIP_MAX_TAG_LENGTH bytes.
extern "C" void EIP_copy_ParsedTag(char *buffer, const ParsedTag *tag)
{
    std::string text;
    for (; tag; tag = tag->next) {
        if (tag->type == te_name) {
            // A dot goes before every name except the first, including a name that follows an
            // element.
            if (!text.empty())
                text += '.';
            text += tag->value.name;
        } else {
            text += '[' + std::to_string(tag->value.element) + ']';
        }
    }
    if (text.size() > EIP_MAX_TAG_LENGTH - 1)
        text.resize(EIP_MAX_TAG_LENGTH - 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// Name nodes own their strings, so each is freed before its node.
extern "C" void EIP_free_ParsedTag(ParsedTag *tag)
{
    while (tag) {
        ParsedTag *next = tag->next;
        if (tag->type == te_name)
            std::free(tag->value.name);
        std::free(tag);
        tag = next;
    }
}

namespace {
// Bytes one segment takes in the path. A name takes a kind byte, a length byte and the characters,
// padded to an even count ("abc" gives 2 + 3 + 1 = 6). An element takes 2, 4 or 6 bytes for 8-,
// 16- and 32-bit indexes. This must stay in step with make_tag_path.
size_t segment_bytes(const ParsedTag *tag)
{
    if (tag->type == te_name) {
        size_t n = std::strlen(tag->value.name);
        return 2 + n + (n & 1);
    }
    if (tag->value.element <= 0xFF)
        return 2;
    if (tag->value.element <= 0xFFFF)
        return 4;
    return 6;
}
} // namespace

// Every segment has an even byte count, so halving gives whole 16-bit words. For example,
// "abc[300]" takes 6 + 4 = 10 bytes, which is 5 words.
extern "C" size_t tag_path_size(const ParsedTag *tag)
{
    size_t bytes = 0;
    for (; tag; tag = tag->next)
        bytes += segment_bytes(tag);
    return bytes / 2;
}

// Writes the segments that segment_bytes counts, so `path` must have room for 2 *
// tag_path_size(tag) bytes. Returns the position after the last segment.
extern "C" CN_USINT *make_tag_path(CN_USINT *path, const ParsedTag *tag)
{
    for (; tag; tag = tag->next) {
        if (tag->type == te_name) {
            size_t n = std::strlen(tag->value.name);
            *path++ = 0x91;
            *path++ = static_cast<CN_USINT>(n);
            std::memcpy(path, tag->value.name, n);
            path += n;
            if (n & 1)
                *path++ = 0;
        } else if (tag->value.element <= 0xFF) {
            *path++ = 0x28;
            *path++ = static_cast<CN_USINT>(tag->value.element);
        } else if (tag->value.element <= 0xFFFF) {
            *path++ = 0x29;
            *path++ = 0;
            path = pack_UINT(path, static_cast<CN_UINT>(tag->value.element));
        } else {
            *path++ = 0x2A;
            *path++ = 0;
            path = pack_UDINT(path, static_cast<CN_UDINT>(tag->value.element));
        }
    }
    return path;
}

// Bytes per element for the scalar types. Every other type, structures included, gives 0, which
// callers treat as having no element size.
extern "C" size_t CIP_Type_size(CN_UINT type)
{
    switch (type) {
    case T_CIP_BOOL:
    case T_CIP_SINT: return 1;
    case T_CIP_INT: return 2;
    case T_CIP_DINT:
    case T_CIP_REAL:
    case T_CIP_BITS: return 4;
    }
    return 0;
}

namespace {

// Pairs the type code read from the data with the address of one element.
struct Element {
    CN_UINT type;
    const CN_USINT *at;
};

// Typed data begins with a 2-byte type code followed by the elements, so DINT element 3 is at raw
// + 2 + 12 = raw + 14. An unknown type has size 0 and puts every element at raw + 2; the callers'
// switches then refuse it. The index is not checked against the data size.
Element locate(const CN_USINT *raw, size_t element)
{
    CN_UINT type;
    unpack_UINT(raw, &type);
    return {type, raw + 2 + element * CIP_Type_size(type)};
}

// These helpers return unpacked values directly so that each switch case stays one line.
CN_UINT u16(const CN_USINT *p)
{
    CN_UINT v;
    unpack_UINT(p, &v);
    return v;
}

CN_UDINT u32(const CN_USINT *p)
{
    CN_UDINT v;
    unpack_UDINT(p, &v);
    return v;
}

CN_REAL real(const CN_USINT *p)
{
    CN_REAL v;
    unpack_REAL(p, &v);
    return v;
}

// Truncates toward zero into [lo, hi]; NaN gives 0. The callers keep the low bits.
long long truncate_clamped(double value, long long lo, long long hi)
{
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(lo))
        return lo;
    if (value >= static_cast<double>(hi))
        return hi;
    // For example, -2.9 gives -2, and 70000.7 with the range -32768..65535 gives 65535.
    return static_cast<long long>(value);
}

} // namespace

// Converts one element to double. BOOL takes the raw byte, SINT is sign-extended and REAL is
// widened.
extern "C" eip_bool get_CIP_double(const CN_USINT *raw, size_t element, double *result)
{
    Element e = locate(raw, element);
    switch (e.type) {
    case T_CIP_BOOL: *result = e.at[0]; return true;
    case T_CIP_SINT: *result = static_cast<CN_SINT>(e.at[0]); return true;
    case T_CIP_INT: *result = u16(e.at); return true;
    case T_CIP_DINT:
    case T_CIP_BITS: *result = u32(e.at); return true;
    case T_CIP_REAL: *result = real(e.at); return true;
    }
    EIP_printf(1, "EIP get_CIP_double: unknown type %d\n", e.type);
    return false;
}

// A REAL is truncated toward zero and clamped, then its low 32 bits are kept.
extern "C" eip_bool get_CIP_UDINT(const CN_USINT *raw, size_t element, CN_UDINT *result)
{
    Element e = locate(raw, element);
    switch (e.type) {
    case T_CIP_BOOL:
    case T_CIP_SINT: *result = e.at[0]; return true; // the bits as they are
    case T_CIP_INT: *result = u16(e.at); return true;
    case T_CIP_DINT:
    case T_CIP_BITS: *result = u32(e.at); return true;
    case T_CIP_REAL:
        *result = static_cast<CN_UDINT>(truncate_clamped(real(e.at), LLONG_MIN, LLONG_MAX));
        return true;
    }
    EIP_printf(1, "EIP get_CIP_UDINT: unknown type %d\n", e.type);
    return false;
}

// SINT and INT are sign-extended, while DINT and BITS reinterpret their 32 bits as signed.
extern "C" eip_bool get_CIP_DINT(const CN_USINT *raw, size_t element, CN_DINT *result)
{
    Element e = locate(raw, element);
    switch (e.type) {
    case T_CIP_BOOL: *result = e.at[0]; return true;
    case T_CIP_SINT: *result = static_cast<CN_SINT>(e.at[0]); return true;
    case T_CIP_INT: *result = static_cast<CN_INT>(u16(e.at)); return true;
    case T_CIP_DINT:
    case T_CIP_BITS: *result = static_cast<CN_DINT>(u32(e.at)); return true;
    case T_CIP_REAL:
        *result = static_cast<CN_DINT>(
            static_cast<CN_UDINT>(truncate_clamped(real(e.at), LLONG_MIN, LLONG_MAX)));
        return true;
    }
    EIP_printf(1, "EIP get_CIP_UDINT: unknown type %d\n", e.type);
    return false;
}

// Only one-byte types are accepted; wider types are refused rather than narrowed.
extern "C" eip_bool get_CIP_USINT(const CN_USINT *raw, size_t element, CN_USINT *result)
{
    Element e = locate(raw, element);
    if (e.type == T_CIP_BOOL || e.type == T_CIP_SINT) {
        *result = e.at[0];
        return true;
    }
    EIP_printf(1, "EIP get_CIP_USINT: cannot handle type %d\n", e.type);
    return false;
}

// Overwrites one element in place, so raw must already carry the type code. BOOL and SINT store
// the low byte of the clamped value (-1.5 gives -1, stored as 0xFF). DINT and BITS are clamped to
// INT32_MIN..UINT32_MAX so that both signed and unsigned inputs keep their 32 bits.
extern "C" eip_bool put_CIP_double(CN_USINT *raw, size_t element, double value)
{
    Element e = locate(raw, element);
    // locate serves both reading and writing and hands back a const pointer; here the data itself
    // is writable.
    CN_USINT *at = const_cast<CN_USINT *>(e.at);
    switch (e.type) {
    case T_CIP_BOOL:
    case T_CIP_SINT:
        at[0] = static_cast<CN_USINT>(truncate_clamped(value, -32768, 65535));
        return true;
    case T_CIP_INT:
        pack_UINT(at, static_cast<CN_UINT>(truncate_clamped(value, -32768, 65535)));
        return true;
    case T_CIP_DINT:
    case T_CIP_BITS:
        pack_UDINT(at, static_cast<CN_UDINT>(truncate_clamped(value, INT32_MIN, UINT32_MAX)));
        return true;
    case T_CIP_REAL: pack_REAL(at, static_cast<CN_REAL>(value)); return true;
    }
    EIP_printf(1, "EIP put_CIP_double: unknown type %d\n", e.type);
    return false;
}

// Narrower types keep the low bits of the value, and REAL converts it to float.
extern "C" eip_bool put_CIP_UDINT(CN_USINT *raw, size_t element, CN_UDINT value)
{
    Element e = locate(raw, element);
    CN_USINT *at = const_cast<CN_USINT *>(e.at);
    switch (e.type) {
    case T_CIP_BOOL:
    case T_CIP_SINT: at[0] = static_cast<CN_USINT>(value); return true;
    case T_CIP_INT: pack_UINT(at, static_cast<CN_UINT>(value)); return true;
    case T_CIP_DINT:
    case T_CIP_BITS: pack_UDINT(at, value); return true;
    case T_CIP_REAL: pack_REAL(at, static_cast<CN_REAL>(value)); return true;
    }
    EIP_printf(1, "EIP put_CIP_UDINT: unknown type %d\n", e.type);
    return false;
}

// As in put_CIP_UDINT, narrower types keep the low bits; a negative value becomes its
// two's-complement bits.
extern "C" eip_bool put_CIP_DINT(CN_USINT *raw, size_t element, CN_DINT value)
{
    Element e = locate(raw, element);
    CN_USINT *at = const_cast<CN_USINT *>(e.at);
    switch (e.type) {
    case T_CIP_BOOL:
    case T_CIP_SINT: at[0] = static_cast<CN_USINT>(value); return true;
    case T_CIP_INT: pack_UINT(at, static_cast<CN_UINT>(value)); return true;
    case T_CIP_DINT:
    case T_CIP_BITS: pack_UDINT(at, static_cast<CN_UDINT>(value)); return true;
    case T_CIP_REAL: pack_REAL(at, static_cast<CN_REAL>(value)); return true;
    }
    EIP_printf(1, "EIP put_CIP_DINT: unknown type %d\n", e.type);
    return false;
}

// The string layout is: struct type code, string handle, a 4-byte length of which the low 16 bits
// count, then the characters from offset 8. The text is cut to size - 1 characters plus a nul, so
// length 10 with size 5 copies 4 characters. Size 0 is refused because it leaves no room for the
// nul.
extern "C" eip_bool get_CIP_STRING(const CN_USINT *raw, char *buffer, size_t size)
{
    CN_UINT type = u16(raw);
    if (type != T_CIP_STRUCT) {
        EIP_printf(1, "EIP get_CIP_STRING: unknown type %d\n", type);
        return false;
    }
    CN_UINT handle = u16(raw + 2);
    if (handle != T_CIP_STRING_HANDLE) {
        EIP_printf(1, "EIP get_CIP_STRING: unknown subtype %d\n", handle);
        return false;
    }
    if (size == 0)
        return false;
    size_t length = u32(raw + 4) & 0xFFFF;
    if (length > size - 1)
        length = size - 1;
    std::memcpy(buffer, raw + 8, length);
    buffer[length] = '\0';
    return true;
}

// A string must hold its 8 header bytes plus its length, and other structures are accepted on
// their 4-byte header alone. Scalars must hold whole elements: an INT with 7 bytes leaves 5 data
// bytes, which is not a multiple of 2, so it fails. Unknown types are accepted.
extern "C" eip_bool EIP_check_typed_data(const CN_USINT *raw, size_t size)
{
    if (!raw || size < 2)
        return false;
    CN_UINT type = u16(raw);
    if (type == T_CIP_STRUCT) {
        if (size < 4)
            return false;
        if (u16(raw + 2) == T_CIP_STRING_HANDLE)
            return size >= 8 && (u32(raw + 4) & 0xFFFF) <= size - 8;
        return true;
    }
    size_t element = CIP_Type_size(type);
    return element == 0 || (size - 2) % element == 0;
}

extern "C" void dump_raw_CIP_data(const CN_USINT *raw, size_t elements)
{
    // Prints the type name and `elements` values at level 0; the caller must ensure that many
    // elements are present.
    CN_UINT type = u16(raw);
    const CN_USINT *data = raw + 2;
    switch (type) {
    case T_CIP_BOOL:
    case T_CIP_SINT:
        EIP_printf(0, type == T_CIP_BOOL ? "BOOL" : "SINT");
        for (size_t i = 0; i < elements; ++i) {
            if (type == T_CIP_SINT)
                EIP_printf(0, " %d", static_cast<CN_SINT>(data[i]));
            else
                EIP_printf(0, " %d", data[i]);
        }
        break;
    case T_CIP_INT:
        EIP_printf(0, "INT");
        for (size_t i = 0; i < elements; ++i)
            EIP_printf(0, " %d", u16(data + 2 * i));
        break;
    case T_CIP_DINT:
        EIP_printf(0, "DINT");
        for (size_t i = 0; i < elements; ++i)
            EIP_printf(0, " %d", static_cast<CN_DINT>(u32(data + 4 * i)));
        break;
    case T_CIP_REAL:
        EIP_printf(0, "REAL");
        for (size_t i = 0; i < elements; ++i)
            EIP_printf(0, " %f", real(data + 4 * i));
        break;
    case T_CIP_BITS:
        EIP_printf(0, "BITS");
        for (size_t i = 0; i < elements; ++i)
            EIP_printf(0, " 0x%08X", (unsigned)u32(data + 4 * i));
        break;
    case T_CIP_STRUCT: {
        CN_UINT handle = u16(data);
        if (handle == T_CIP_STRING_HANDLE) {
            // `data` is already past the type code, so the handle sits at +0, the length at +2 and
            // the characters at +6, matching offset 8 from raw in get_CIP_STRING.
            size_t length = u32(data + 2) & 0xFFFF;
            EIP_printf(0, "STRING '%.*s'\n", (int)length, reinterpret_cast<const char *>(data + 6));
            return;
        }
        EIP_printf(0, "Unknown CIP struct (type 0x%04X) 0x%04X: ", type, handle);
        return; // a structure has no element size: nothing more to show
    }
    default:
        EIP_printf(0, "raw CIP data, unknown type 0x%04X: ", type);
        return;
    }
    EIP_printf(0, "\n");
}

// `size` counts 16-bit words. Each case checks the bytes left so a segment never reads past the
// end, and decoding stops at an unknown or truncated segment. The end of the path is returned
// either way, so callers can continue after it.
extern "C" const CN_USINT *dump_raw_path(size_t size, const CN_USINT *path)
{
    const CN_USINT *p = path, *end = path + 2 * size;
    while (p < end) {
        CN_USINT kind = *p;
        size_t left = static_cast<size_t>(end - p);
        if (kind >= 0x01 && kind <= 0x0E && left >= 2) {
            EIP_printf(0, "Port %d, link %d ", kind, p[1]);
            p += 2;
        } else if (kind == 0x20 && left >= 2) {
            EIP_printf(0, "Class 0x%02X (%s) ", p[1], EIP_class_name(p[1]));
            p += 2;
        } else if (kind == 0x24 && left >= 2) {
            EIP_printf(0, "Inst. %d ", p[1]);
            p += 2;
        } else if (kind == 0x30 && left >= 2) {
            EIP_printf(0, "Attr. %d ", p[1]);
            p += 2;
        } else if (kind == 0x28 && left >= 2) {
            EIP_printf(0, "Element %d", p[1]);
            p += 2;
        } else if (kind == 0x29 && left >= 4) {
            EIP_printf(0, "Element %d", u16(p + 2));
            p += 4;
        } else if (kind == 0x2A && left >= 6) {
            EIP_printf(0, "Element %u", (unsigned)u32(p + 2));
            p += 6;
        } else if (kind == 0x91 && left >= 2 && 2u + p[1] <= left) {
            size_t n = p[1];
            EIP_printf(0, "'%.*s'", (int)n, reinterpret_cast<const char *>(p + 2));
            p += 2 + n + (n & 1);
        } else {
            EIP_printf(0, "<unknown>");
            break;
        }
    }
    EIP_printf(0, "\n");
    return end;
}
