// DBR tables (db_access.h) and the conversion of DBR structures to and from the wire.
//
// The host structures have the wire layout (checked below at compile time), so each type is
// described once as a list of fields at their offsets; converting is walking that list and
// byte-swapping each field on its own, never casting the buffer.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "caProto.h"
#include "caProtoPriv.h"
#include "db_access.h"

// ---- wire layout checks: the offsets are the protocol's ----
#define CA_CHECK_LAYOUT(type, member, off, size)                                   \
    static_assert(offsetof(struct type, member) == (off), #type "." #member);     \
    static_assert(sizeof(struct type) == (size), #type " size")

// Each check pins both the offset of value and the whole size of one structure, so the literal
// offsets used by buildLayouts (4, 8, 12, 16 and so on) match the compiler's layout; a padding
// change stops the build instead of converting the wrong bytes.
CA_CHECK_LAYOUT(dbr_sts_string, value, 4, 44);
CA_CHECK_LAYOUT(dbr_sts_short, value, 4, 6);
CA_CHECK_LAYOUT(dbr_sts_float, value, 4, 8);
CA_CHECK_LAYOUT(dbr_sts_enum, value, 4, 6);
CA_CHECK_LAYOUT(dbr_sts_char, value, 5, 6);
CA_CHECK_LAYOUT(dbr_sts_long, value, 4, 8);
CA_CHECK_LAYOUT(dbr_sts_double, value, 8, 16);
CA_CHECK_LAYOUT(dbr_time_string, value, 12, 52);
CA_CHECK_LAYOUT(dbr_time_short, value, 14, 16);
CA_CHECK_LAYOUT(dbr_time_float, value, 12, 16);
CA_CHECK_LAYOUT(dbr_time_enum, value, 14, 16);
CA_CHECK_LAYOUT(dbr_time_char, value, 15, 16);
CA_CHECK_LAYOUT(dbr_time_long, value, 12, 16);
CA_CHECK_LAYOUT(dbr_time_double, value, 16, 24);
CA_CHECK_LAYOUT(dbr_gr_short, value, 24, 26);
CA_CHECK_LAYOUT(dbr_gr_float, value, 40, 44);
CA_CHECK_LAYOUT(dbr_gr_enum, value, 422, 424);
CA_CHECK_LAYOUT(dbr_gr_char, value, 19, 20);
CA_CHECK_LAYOUT(dbr_gr_long, value, 36, 40);
CA_CHECK_LAYOUT(dbr_gr_double, value, 64, 72);
CA_CHECK_LAYOUT(dbr_ctrl_short, value, 28, 30);
CA_CHECK_LAYOUT(dbr_ctrl_float, value, 48, 52);
CA_CHECK_LAYOUT(dbr_ctrl_enum, value, 422, 424);
CA_CHECK_LAYOUT(dbr_ctrl_char, value, 21, 22);
CA_CHECK_LAYOUT(dbr_ctrl_long, value, 44, 48);
CA_CHECK_LAYOUT(dbr_ctrl_double, value, 80, 88);
CA_CHECK_LAYOUT(dbr_stsack_string, value, 8, 48);
// buildLayouts places units at 8 and the first limit at 16 in the float and double display forms;
// these asserts tie those literals to the structures.
static_assert(offsetof(struct dbr_gr_float, units) == 8 && offsetof(struct dbr_gr_float, upper_disp_limit) == 16);
static_assert(offsetof(struct dbr_gr_double, units) == 8 && offsetof(struct dbr_gr_double, upper_disp_limit) == 16);
// buildLayouts puts the char pad at 12 + n; with the eight control limits that is 12 + 8 = 20, the
// offset checked here.
static_assert(offsetof(struct dbr_ctrl_char, RISC_pad) == 20);
// The enum state texts are laid out from offset 6, one slot of MAX_ENUM_STRING_SIZE per state.
static_assert(offsetof(struct dbr_gr_enum, strs) == 6);

// ---- tables ----
extern "C" {

// Indexed by DBR type: the byte size of the structure holding one element. The GR and CTRL string
// types reuse the STS string structure, matching buildLayouts, which gives them only the STS
// fields.
const unsigned short dbr_size[LAST_BUFFER_TYPE + 1] = {
    sizeof(dbr_string_t), sizeof(dbr_short_t), sizeof(dbr_float_t), sizeof(dbr_enum_t),
    sizeof(dbr_char_t), sizeof(dbr_long_t), sizeof(dbr_double_t),

    sizeof(struct dbr_sts_string), sizeof(struct dbr_sts_short), sizeof(struct dbr_sts_float),
    sizeof(struct dbr_sts_enum), sizeof(struct dbr_sts_char), sizeof(struct dbr_sts_long),
    sizeof(struct dbr_sts_double),

    sizeof(struct dbr_time_string), sizeof(struct dbr_time_short), sizeof(struct dbr_time_float),
    sizeof(struct dbr_time_enum), sizeof(struct dbr_time_char), sizeof(struct dbr_time_long),
    sizeof(struct dbr_time_double),

    sizeof(struct dbr_sts_string), sizeof(struct dbr_gr_short), sizeof(struct dbr_gr_float),
    sizeof(struct dbr_gr_enum), sizeof(struct dbr_gr_char), sizeof(struct dbr_gr_long),
    sizeof(struct dbr_gr_double),

    sizeof(struct dbr_sts_string), sizeof(struct dbr_ctrl_short), sizeof(struct dbr_ctrl_float),
    sizeof(struct dbr_ctrl_enum), sizeof(struct dbr_ctrl_char), sizeof(struct dbr_ctrl_long),
    sizeof(struct dbr_ctrl_double),

    sizeof(dbr_put_ackt_t), sizeof(dbr_put_acks_t), sizeof(struct dbr_stsack_string),
    sizeof(dbr_class_name_t),
};

#define CA_VALUE_SIZES                                                                        \
    sizeof(dbr_string_t), sizeof(dbr_short_t), sizeof(dbr_float_t), sizeof(dbr_enum_t),      \
        sizeof(dbr_char_t), sizeof(dbr_long_t), sizeof(dbr_double_t)

// Bytes per value element, indexed by DBR type: five groups of the seven plain sizes (plain, STS,
// TIME, GR, CTRL), then the four special types. caDbrSize64 adds one of these per element beyond
// the first, and convert uses it as the width of each string slot.
const unsigned short dbr_value_size[LAST_BUFFER_TYPE + 1] = {
    CA_VALUE_SIZES, CA_VALUE_SIZES, CA_VALUE_SIZES, CA_VALUE_SIZES, CA_VALUE_SIZES,
    sizeof(dbr_put_ackt_t), sizeof(dbr_put_acks_t), sizeof(dbr_string_t), sizeof(dbr_string_t),
};

// Where the value array starts inside each structure; the plain types and ACKT, ACKS and
// CLASS_NAME hold only their value, so they start at 0.
const unsigned short dbr_value_offset[LAST_BUFFER_TYPE + 1] = {
    0, 0, 0, 0, 0, 0, 0,
    offsetof(struct dbr_sts_string, value), offsetof(struct dbr_sts_short, value),
    offsetof(struct dbr_sts_float, value), offsetof(struct dbr_sts_enum, value),
    offsetof(struct dbr_sts_char, value), offsetof(struct dbr_sts_long, value),
    offsetof(struct dbr_sts_double, value),
    offsetof(struct dbr_time_string, value), offsetof(struct dbr_time_short, value),
    offsetof(struct dbr_time_float, value), offsetof(struct dbr_time_enum, value),
    offsetof(struct dbr_time_char, value), offsetof(struct dbr_time_long, value),
    offsetof(struct dbr_time_double, value),
    offsetof(struct dbr_sts_string, value), offsetof(struct dbr_gr_short, value),
    offsetof(struct dbr_gr_float, value), offsetof(struct dbr_gr_enum, value),
    offsetof(struct dbr_gr_char, value), offsetof(struct dbr_gr_long, value),
    offsetof(struct dbr_gr_double, value),
    offsetof(struct dbr_sts_string, value), offsetof(struct dbr_ctrl_short, value),
    offsetof(struct dbr_ctrl_float, value), offsetof(struct dbr_ctrl_enum, value),
    offsetof(struct dbr_ctrl_char, value), offsetof(struct dbr_ctrl_long, value),
    offsetof(struct dbr_ctrl_double, value),
    0, 0, offsetof(struct dbr_stsack_string, value), 0,
};

#define CA_VALUE_CLASSES                                                                      \
    dbr_class_string, dbr_class_int, dbr_class_float, dbr_class_int, dbr_class_int,           \
        dbr_class_int, dbr_class_float

// Class of the value per DBR type, in the same five groups and four special types as
// dbr_value_size.
const enum dbr_value_class dbr_value_class[LAST_BUFFER_TYPE + 1] = {
    CA_VALUE_CLASSES, CA_VALUE_CLASSES, CA_VALUE_CLASSES, CA_VALUE_CLASSES, CA_VALUE_CLASSES,
    dbr_class_int, dbr_class_int, dbr_class_string, dbr_class_string,
};

// dbf_text_dim records the declared length, LAST_TYPE + 3, so callers can bound an index before
// reading this table.
const char *dbf_text[LAST_TYPE + 3] = {
    "TYPENOTCONN", "DBF_STRING", "DBF_SHORT", "DBF_FLOAT", "DBF_ENUM",
    "DBF_CHAR", "DBF_LONG", "DBF_DOUBLE", "DBF_NO_ACCESS",
};
const short dbf_text_dim = LAST_TYPE + 3;
const char *dbf_text_invalid = "DBF_invalid";

// The names follow the same DBR type order that indexes dbr_size and the other tables, so entry n
// names type n; dbr_text_dim records the length.
const char *dbr_text[LAST_BUFFER_TYPE + 1] = {
    "DBR_STRING", "DBR_SHORT", "DBR_FLOAT", "DBR_ENUM", "DBR_CHAR", "DBR_LONG", "DBR_DOUBLE",
    "DBR_STS_STRING", "DBR_STS_SHORT", "DBR_STS_FLOAT", "DBR_STS_ENUM", "DBR_STS_CHAR",
    "DBR_STS_LONG", "DBR_STS_DOUBLE",
    "DBR_TIME_STRING", "DBR_TIME_SHORT", "DBR_TIME_FLOAT", "DBR_TIME_ENUM", "DBR_TIME_CHAR",
    "DBR_TIME_LONG", "DBR_TIME_DOUBLE",
    "DBR_GR_STRING", "DBR_GR_SHORT", "DBR_GR_FLOAT", "DBR_GR_ENUM", "DBR_GR_CHAR",
    "DBR_GR_LONG", "DBR_GR_DOUBLE",
    "DBR_CTRL_STRING", "DBR_CTRL_SHORT", "DBR_CTRL_FLOAT", "DBR_CTRL_ENUM", "DBR_CTRL_CHAR",
    "DBR_CTRL_LONG", "DBR_CTRL_DOUBLE",
    "DBR_PUT_ACKT", "DBR_PUT_ACKS", "DBR_STSACK_STRING", "DBR_CLASS_NAME",
};
const short dbr_text_dim = LAST_BUFFER_TYPE + 1;
const char *dbr_text_invalid = "DBR_invalid";

} // extern "C"

// ---- layouts ----
namespace {

// How one stretch of bytes is converted: B1 to B8 are values of 1, 2, 4 or 8 bytes swapped as a
// unit, Pad is written as zero, and Str is a fixed-width text slot.
enum class Kind : std::uint8_t { B1, B2, B4, B8, Pad, Str };

// One fixed field of a structure: its byte offset and length. Sixteen bits suffice, as the largest
// checked structure is 424 bytes.
struct Field {
    std::uint16_t off;
    std::uint16_t len;
    Kind kind;
};

// The conversion recipe for one DBR type: the fixed fields in front of the value, plus the kind of
// the value elements, which convert handles as a separate run because their number depends on
// count. Each list must fit the 24 slots of fields; the enum display and control forms need three
// entries plus one per state.
struct Layout {
    std::array<Field, 24> fields{};
    unsigned nfields = 0;
    Kind valueKind = Kind::B1;

    Layout &f(std::size_t off, Kind k, std::size_t len)
    {
        // Offsets and lengths are narrowed to 16 bits; returning *this lets the builders chain, as
        // in b2(0).b2(2).
        fields[nfields++] = Field{std::uint16_t(off), std::uint16_t(len), k};
        return *this;
    }
    Layout &b2(std::size_t off) { return f(off, Kind::B2, 2); }
    Layout &b4(std::size_t off) { return f(off, Kind::B4, 4); }
    Layout &b8(std::size_t off) { return f(off, Kind::B8, 8); }
    Layout &pad(std::size_t off, std::size_t len) { return f(off, Kind::Pad, len); }
    Layout &str(std::size_t off, std::size_t len) { return f(off, Kind::Str, len); }
    // A run of n limits of one width starting at off.
    Layout &limits(std::size_t off, unsigned n, std::size_t width)
    {
        // The width picks the kind: limits(12, 6, 2) appends six B2 fields at 12, 14, 16, 18, 20
        // and 22, ending where the short display form's value starts at 24.
        for (unsigned i = 0; i < n; i++)
            f(off + i * width, width == 1 ? Kind::B1 : width == 2 ? Kind::B2 : width == 4 ? Kind::B4 : Kind::B8,
              width);
        return *this;
    }
};

// Value kind of each of the seven plain types.
constexpr Kind plainKind[7] = {Kind::Str, Kind::B2, Kind::B4, Kind::B2, Kind::B1, Kind::B4, Kind::B8};

// The DBR numbers come in groups of LAST_TYPE + 1 (plain, STS, TIME, GR, CTRL), so base + cls *
// (LAST_TYPE + 1) with cls 1 to 4 reaches the same data type in each richer group, and every one
// of those forms begins with the two 16-bit fields at 0 and 2.
std::array<Layout, LAST_BUFFER_TYPE + 1> buildLayouts()
{
    std::array<Layout, LAST_BUFFER_TYPE + 1> t{};
    for (int base = 0; base <= LAST_TYPE; base++) {
        t[base].valueKind = plainKind[base];
        for (int cls = 1; cls <= 4; cls++) {
            Layout &l = t[base + cls * (LAST_TYPE + 1)];
            l.valueKind = plainKind[base];
            l.b2(0).b2(2); // status, severity
        }
        // Only the TIME group (cls 2) carries the two 32-bit time stamp words, at 4 and 8.
        Layout &tm = t[base + 2 * (LAST_TYPE + 1)];
        tm.b4(4).b4(8); // time stamp
    }
    // Pads of the STS and TIME forms.
    t[DBR_STS_CHAR].pad(offsetof(struct dbr_sts_char, RISC_pad), 1);
    // Pad fields are converted by zeroing, so whatever the source held in these alignment gaps
    // never reaches the output in either direction.
    t[DBR_STS_DOUBLE].pad(offsetof(struct dbr_sts_double, RISC_pad), 4);
    t[DBR_TIME_SHORT].pad(offsetof(struct dbr_time_short, RISC_pad), 2);
    t[DBR_TIME_ENUM].pad(offsetof(struct dbr_time_enum, RISC_pad), 2);
    t[DBR_TIME_CHAR].pad(offsetof(struct dbr_time_char, RISC_pad0), 2)
        .pad(offsetof(struct dbr_time_char, RISC_pad1), 1);
    t[DBR_TIME_DOUBLE].pad(offsetof(struct dbr_time_double, RISC_pad), 4);

    // Display and control forms (the string ones are the STS form).
    for (int ctrl = 0; ctrl <= 1; ctrl++) {
        // Pass 0 fills the GR group (cls 3) with six limits and pass 1 the CTRL group (cls 4) with
        // eight; the string type at off + 0 keeps only the STS fields, matching its dbr_sts_string
        // entries in dbr_size and dbr_value_offset.
        const int cls = ctrl ? 4 : 3;
        const unsigned n = ctrl ? 8 : 6;
        const int off = cls * (LAST_TYPE + 1);
        // Short: units at 4 and 16-bit limits from 12, ending at 12 + 2 * 6 = 24 or 12 + 2 * 8 =
        // 28, the checked value offsets.
        t[off + 1].str(4, MAX_UNITS_SIZE).limits(12, n, 2);
        // Float: 16-bit precision at 4, two pad bytes, units at 8 and 32-bit limits from 16,
        // ending at 16 + 4 * 6 = 40 or 16 + 4 * 8 = 48.
        t[off + 2].b2(4).pad(6, 2).str(8, MAX_UNITS_SIZE).limits(16, n, 4);
        // Enum: the 16-bit state count at 4, then one text slot per state from 6; caDbrFromWire
        // clamps this count after converting.
        t[off + 3].b2(4);
        for (unsigned s = 0; s < MAX_ENUM_STATES; s++)
            t[off + 3].str(6 + s * MAX_ENUM_STRING_SIZE, MAX_ENUM_STRING_SIZE);
        // Char: one-byte limits from 12 and one pad byte right after them, at 18 for GR and 20 for
        // CTRL, just before the values at 19 and 21.
        t[off + 4].str(4, MAX_UNITS_SIZE).limits(12, n, 1).pad(12 + n, 1);
        // Long: 32-bit limits from 12, ending at 36 or 44.
        t[off + 5].str(4, MAX_UNITS_SIZE).limits(12, n, 4);
        // Double: as float but with 64-bit limits, ending at 16 + 8 * 6 = 64 or 16 + 8 * 8 = 80.
        t[off + 6].b2(4).pad(6, 2).str(8, MAX_UNITS_SIZE).limits(16, n, 8);
    }

    // The special types: ACKT and ACKS are a lone 16-bit value, STSACK_STRING has four 16-bit
    // fields before its text at 8, and CLASS_NAME is a text at offset 0.
    t[DBR_PUT_ACKT].valueKind = Kind::B2;
    t[DBR_PUT_ACKS].valueKind = Kind::B2;
    t[DBR_STSACK_STRING].valueKind = Kind::Str;
    t[DBR_STSACK_STRING].b2(0).b2(2).b2(4).b2(6);
    t[DBR_CLASS_NAME].valueKind = Kind::Str;
    return t;
}

const std::array<Layout, LAST_BUFFER_TYPE + 1> &layouts()
{
    // Built on the first call; the language runs a function-local static initialiser once even
    // when first calls race, and every later call returns the same table.
    static const auto t = buildLayouts();
    return t;
}

// The wire is big-endian, so only little-endian hosts swap, using the compiler's byte-swap
// builtins; U must be 2, 4 or 8 bytes, as any other size takes the 64-bit branch.
template <typename U> U swapIfLittle(U v)
{
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof(U) == 2)
            return U(__builtin_bswap16(v));
        else if constexpr (sizeof(U) == 4)
            return U(__builtin_bswap32(v));
        else
            return U(__builtin_bswap64(v));
    }
    return v;
}

// Going through memcpy reads and writes at any alignment and never reinterprets the buffer as U,
// so fields inside a packed wire buffer convert correctly.
template <typename U> void swapCopy(std::uint8_t *dst, const std::uint8_t *src)
{
    U v;
    std::memcpy(&v, src, sizeof v);
    v = swapIfLittle(v);
    std::memcpy(dst, &v, sizeof v);
}

// A text of len bytes: copied up to its terminator, the rest zeroed, the last byte always NUL.
void copyString(std::uint8_t *dst, const std::uint8_t *src, std::size_t len)
{
    // n is the position of the first NUL, or len - 1 when there is none, so a terminator always
    // fits: with len 8, "abc" copies 3 bytes and zeroes 5, and eight bytes without a NUL copy 7
    // and zero the last. len must be at least 1.
    const void *nul = std::memchr(src, 0, len);
    std::size_t n = nul ? std::size_t(static_cast<const std::uint8_t *>(nul) - src) : len - 1;
    if (n > len - 1)
        n = len - 1;
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, len - n);
}

void convertOne(Kind k, std::uint8_t *dst, const std::uint8_t *src, std::size_t len)
{
    // The same switch serves both directions; B1 needs no swap and Pad ignores src.
    switch (k) {
    case Kind::B1: *dst = *src; break;
    case Kind::B2: swapCopy<std::uint16_t>(dst, src); break;
    case Kind::B4: swapCopy<std::uint32_t>(dst, src); break;
    case Kind::B8: swapCopy<std::uint64_t>(dst, src); break;
    case Kind::Pad: std::memset(dst, 0, len); break;
    case Kind::Str: copyString(dst, src, len); break;
    }
}

// Converts one direction; both are the same walk since a byte swap is its own inverse.
void convert(unsigned type, std::size_t count, std::uint8_t *dst, const std::uint8_t *src)
{
    // Fixed fields first, each at the same offset in source and destination, then the value run
    // from dbr_value_offset. dst and src must each hold caDbrSize64(type, count) bytes.
    const Layout &l = layouts()[type];
    for (unsigned i = 0; i < l.nfields; i++) {
        const Field &f = l.fields[i];
        convertOne(f.kind, dst + f.off, src + f.off, f.len);
    }
    const std::size_t vsize = dbr_value_size[type];
    std::uint8_t *d = dst + dbr_value_offset[type];
    const std::uint8_t *s = src + dbr_value_offset[type];
    // Count 0 converts one element, matching caDbrSize64, which sizes count 0 like count 1.
    const std::size_t n = count ? count : 1;
    switch (l.valueKind) {
    // Single bytes have no order, so the whole char run is one copy.
    case Kind::B1: std::memcpy(d, s, n); break;
    case Kind::B2:
        for (std::size_t i = 0; i < n; i++)
            swapCopy<std::uint16_t>(d + 2 * i, s + 2 * i);
        break;
    case Kind::B4:
        for (std::size_t i = 0; i < n; i++)
            swapCopy<std::uint32_t>(d + 4 * i, s + 4 * i);
        break;
    case Kind::B8:
        for (std::size_t i = 0; i < n; i++)
            swapCopy<std::uint64_t>(d + 8 * i, s + 8 * i);
        break;
    // Only Str reaches here as a value kind: each of the n slots of vsize bytes gets its own
    // terminator, so DBR_STRING with count 3 converts three slots independently.
    default:
        for (std::size_t i = 0; i < n; i++)
            copyString(d + vsize * i, s + vsize * i, vsize);
        break;
    }
}

} // namespace

// The structure holds one element and each further element adds dbr_value_size bytes:
// DBR_TIME_DOUBLE with count 10 gives 24 + 9 * 8 = 96, while counts 0 and 1 both give 24. An
// unknown type gives 0, and 64-bit arithmetic cannot overflow for a 32-bit count.
std::uint64_t caDbrSize64(unsigned type, std::uint64_t count)
{
    if (type > LAST_BUFFER_TYPE)
        return 0;
    return dbr_size[type] + (count ? count - 1 : 0) * std::uint64_t(dbr_value_size[type]);
}

// A size too big for a 32-bit size_t comes back as the largest size_t, so a caller comparing it
// with a buffer sees too little room instead of a wrapped small size.
extern "C" size_t caDbrSize(unsigned dbrType, ca_uint32_t count)
{
    const std::uint64_t n = caDbrSize64(dbrType, count);
    return n > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max() : size_t(n);
}

// Checks the type, the pointers and the room, in that order, then writes exactly caDbrSize64 bytes
// to wire; host must hold as many bytes.
extern "C" int caDbrToWire(unsigned dbrType, ca_uint32_t count, const void *host, void *wire,
                           size_t wireSize)
{
    if (dbrType > LAST_BUFFER_TYPE)
        return caProtoErrBadType;
    if (!host || !wire)
        return caProtoErrBadArgument;
    if (caDbrSize64(dbrType, count) > wireSize)
        return caProtoErrNoSpace;
    convert(dbrType, count, static_cast<std::uint8_t *>(wire), static_cast<const std::uint8_t *>(host));
    return caProtoOK;
}

// Converts received data into host, which must hold caDbrSize64 bytes; only a lone DBR_STRING may
// arrive shorter than that.
extern "C" int caDbrFromWire(unsigned dbrType, ca_uint32_t count, const void *wire, size_t wireLen,
                             void *host, size_t hostSize)
{
    if (dbrType > LAST_BUFFER_TYPE)
        return caProtoErrBadType;
    // A null wire is accepted only with wireLen 0, which then either takes the short-string path
    // below or fails as truncated.
    if (!host || (!wire && wireLen))
        return caProtoErrBadArgument;
    const std::uint64_t need = caDbrSize64(dbrType, count);
    if (need > hostSize)
        return caProtoErrNoSpace;
    auto *h = static_cast<std::uint8_t *>(host);
    // What was received is copied into a zeroed slot: a wire of 8 bytes holding "ab" and padding
    // fills the first 8 bytes and the rest stays zero, so copyString finds a terminator and the
    // whole host slot is defined.
    if (wireLen < need) {
        // A lone string may arrive trimmed to its text: the rest of the slot reads as zero.
        if (dbrType != 0 || count > 1)
            return caProtoErrTruncated;
        std::uint8_t slot[MAX_STRING_SIZE] = {};
        if (wireLen)
            std::memcpy(slot, wire, wireLen);
        convert(dbrType, 1, h, slot);
        return caProtoOK;
    }
    convert(dbrType, count, h, static_cast<const std::uint8_t *>(wire));
    // Both enum forms keep the state count at offset 4, as buildLayouts writes it, so the
    // dbr_gr_enum offset serves DBR_CTRL_ENUM too; the count is read after conversion, in host
    // order. A count of -3 becomes 0 and one above MAX_ENUM_STATES becomes MAX_ENUM_STATES.
    if (dbrType == DBR_GR_ENUM || dbrType == DBR_CTRL_ENUM) {
        // Readers index strs[] by no_str: keep a hostile count inside the array.
        dbr_short_t n;
        std::memcpy(&n, h + offsetof(struct dbr_gr_enum, no_str), sizeof n);
        n = std::clamp<dbr_short_t>(n, 0, MAX_ENUM_STATES);
        std::memcpy(h + offsetof(struct dbr_gr_enum, no_str), &n, sizeof n);
    }
    return caProtoOK;
}
