// The database seen through Channel Access types: a CA request (plain, STS, TIME, GR, CTRL,
// STSACK, CLASS_NAME) becomes a database get with option blocks, and the blocks and values are
// moved into the CA structure. Database request codes share names with the plain CA codes, so
// this unit names CA types by number and class.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#define db_accessHFORdb_accessC
#include "db_access.h"
// The database's option bits reuse four CA type names.
#undef DBR_GR_LONG
#undef DBR_GR_DOUBLE
#undef DBR_CTRL_LONG
#undef DBR_CTRL_DOUBLE
#undef VALID_DB_REQ
#undef INVALID_DB_REQ

#include "dbAccess.h"
#include "dbBase.h"
#include "caerr.h"
#include "rsrvPvt.h"
#include "special.h"

namespace rsrv {

namespace {

// CA value types (the plain codes).
enum CaBase { caString = 0, caShort = 1, caFloat = 2, caEnum = 3, caChar = 4, caLong = 5,
              // These values equal the CA plain codes, and any CA code from 0 to 34 is base + 7 ×
              // class, which is how dbGetAsCa splits it.
              caDouble = 6 };
// The codes past the class blocks are named by number, because including the header with
// db_accessHFORdb_accessC leaves the CA macros for 35 and 36 out.
constexpr unsigned caPutAckt = 35, caPutAcks = 36, caStsackString = 37, caClassName = 38;

// Database request type for each CA value type.
constexpr short dbrOfBase[7] = {DBR_STRING, DBR_SHORT, DBR_FLOAT, DBR_ENUM, DBR_UCHAR, DBR_LONG,
                                DBR_DOUBLE};

// A limit is narrowed by saturating instead of wrapping. NaN gives 0,
// clampTo<dbr_short_t>(40000.0) gives 32767, clampTo<dbr_char_t>(-5.0) gives 0, and an infinity
// gives the type's extreme.
template <class T> T clampTo(double v)
{
    if (std::isnan(v))
        return 0;
    double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (v <= lo)
        return std::numeric_limits<T>::lowest();
    if (v >= hi)
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Units are cut to what a client has room for.
void copyUnits(char *dst, const char *src)
{
    // strnlen stops at 7 characters, so dst[n] lands at index 7 at most, inside the 8-byte units
    // field.
    std::size_t n = strnlen(src, MAX_UNITS_SIZE - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// What the option blocks of one get held, read back in their fixed order.
struct Blocks {
    // The status block also holds ackt and acks, which the STSACK reply reads.
    dbr_status st{};
    // Units are kept at the database's size here and are cut down only by copyUnits.
    char units[DB_UNITS_SIZE]{};
    long precision = 0;
    epicsTimeStamp time{};
    // This points into the get buffer, not a copy, so it is valid only while that buffer lives.
    const dbr_enumStrs *strs = nullptr;
    dbr_grDouble gr{};
    dbr_ctrlDouble ctrl{};
    dbr_alDouble al{};
};

// The walk steps through the blocks in the order they are tested. Every bit set in opts advances p
// by that block's size, whether or not the block's contents are kept, and any bit set here that
// the buffer lacks, or the reverse, shifts every later block and the returned value pointer.
// Blocks are copied with memcpy, so p needs no alignment. The LONG forms of the graphic, control
// and alarm blocks are skipped because only the double forms are read.
const char *walk(const char *p, long opts, Blocks &b)
{
    if (opts & DBR_STATUS) {
        std::memcpy(&b.st, p, sizeof b.st);
        p += dbr_status_size;
    }
    if (opts & DBR_UNITS) {
        std::memcpy(b.units, p, sizeof b.units);
        // This forces termination so that copyUnits can call strnlen without running past the
        // field.
        b.units[DB_UNITS_SIZE - 1] = 0;
        p += dbr_units_size;
    }
    if (opts & DBR_PRECISION) {
        dbr_precision pr;
        std::memcpy(&pr, p, sizeof pr);
        // Only the dp member of the precision block is kept.
        b.precision = pr.precision.dp;
        p += dbr_precision_size;
    }
    if (opts & DBR_TIME) {
        std::memcpy(&b.time, p, sizeof b.time);
        p += dbr_time_size;
    }
    if (opts & DBR_ENUM_STRS) {
        b.strs = reinterpret_cast<const dbr_enumStrs *>(p);
        p += dbr_enumStrs_size;
    }
    if (opts & DBR_GR_LONG)
        p += dbr_grLong_size;
    if (opts & DBR_GR_DOUBLE) {
        std::memcpy(&b.gr, p, sizeof b.gr);
        p += dbr_grDouble_size;
    }
    if (opts & DBR_CTRL_LONG)
        p += dbr_ctrlLong_size;
    if (opts & DBR_CTRL_DOUBLE) {
        std::memcpy(&b.ctrl, p, sizeof b.ctrl);
        p += dbr_ctrlDouble_size;
    }
    if (opts & DBR_AL_LONG)
        p += dbr_alLong_size;
    if (opts & DBR_AL_DOUBLE) {
        std::memcpy(&b.al, p, sizeof b.al);
        p += dbr_alDouble_size;
    }
    return p;
}

// Display, alarm and control limits into a GR or CTRL structure of value type T.
template <class S, class T> void fillLimits(S *s, const Blocks &b)
{
    // Display limits come from the graphic block and alarm and warning limits from the alarm
    // block, each saturated to T. For example, a display limit of 1e6 lands in a short structure
    // as 32767.
    s->upper_disp_limit = clampTo<T>(b.gr.upper_disp_limit);
    s->lower_disp_limit = clampTo<T>(b.gr.lower_disp_limit);
    s->upper_alarm_limit = clampTo<T>(b.al.upper_alarm_limit);
    s->upper_warning_limit = clampTo<T>(b.al.upper_warning_limit);
    s->lower_warning_limit = clampTo<T>(b.al.lower_warning_limit);
    s->lower_alarm_limit = clampTo<T>(b.al.lower_alarm_limit);
}
// The control structures share the GR limit names, so the GR fill is reused and the two control
// limits are added.
template <class S, class T> void fillCtrl(S *s, const Blocks &b)
{
    fillLimits<S, T>(s, b);
    s->upper_ctrl_limit = clampTo<T>(b.ctrl.upper_ctrl_limit);
    s->lower_ctrl_limit = clampTo<T>(b.ctrl.lower_ctrl_limit);
}

void fillEnumStrs(dbr_gr_enum *s, const Blocks &b)
{
    // Without an enum strings block, no_str and strs stay as the caller left them; the callers'
    // host buffers are zero-filled, so no_str stays 0.
    if (!b.strs)
        return;
    // Clients have room for 16 states of 25 characters.
    unsigned n = std::min<unsigned>(b.strs->no_str, MAX_ENUM_STATES);
    // A record with more than 16 states shows only the first 16, and no_str reports that cut
    // count.
    s->no_str = static_cast<dbr_short_t>(n);
    for (unsigned i = 0; i < n; ++i) {
        // strncpy copies at most 25 bytes and does not terminate a longer name, so the last byte
        // is set to 0 by hand.
        std::strncpy(s->strs[i], b.strs->strs[i], MAX_ENUM_STRING_SIZE - 1);
        s->strs[i][MAX_ENUM_STRING_SIZE - 1] = 0;
    }
}

// The metadata of a CA class-3/4 request (GR, CTRL) of value type base.
void fillGraphic(void *host, unsigned base, bool ctrl, const Blocks &b)
{
    // Each base uses the GR or CTRL structure of its value type; the ctrl flag picks the cast, and
    // the fields both forms share are filled the same way.
    switch (base) {
    case caString:
        break;  // the STS layout: status and severity only
    case caShort:
        if (ctrl) {
            auto *s = static_cast<dbr_ctrl_short *>(host);
            copyUnits(s->units, b.units);
            fillCtrl<dbr_ctrl_short, dbr_short_t>(s, b);
        } else {
            auto *s = static_cast<dbr_gr_short *>(host);
            copyUnits(s->units, b.units);
            fillLimits<dbr_gr_short, dbr_short_t>(s, b);
        }
        break;
    case caFloat:
        if (ctrl) {
            auto *s = static_cast<dbr_ctrl_float *>(host);
            s->precision = static_cast<dbr_short_t>(b.precision);
            copyUnits(s->units, b.units);
            fillCtrl<dbr_ctrl_float, dbr_float_t>(s, b);
        } else {
            auto *s = static_cast<dbr_gr_float *>(host);
            s->precision = static_cast<dbr_short_t>(b.precision);
            copyUnits(s->units, b.units);
            fillLimits<dbr_gr_float, dbr_float_t>(s, b);
        }
        break;
    case caEnum:
        // The GR and CTRL enum structures have identical fields, so the GR cast serves both.
        fillEnumStrs(static_cast<dbr_gr_enum *>(host), b);  // GR and CTRL are alike
        break;
    case caChar:
        if (ctrl) {
            auto *s = static_cast<dbr_ctrl_char *>(host);
            copyUnits(s->units, b.units);
            fillCtrl<dbr_ctrl_char, dbr_char_t>(s, b);
        } else {
            auto *s = static_cast<dbr_gr_char *>(host);
            copyUnits(s->units, b.units);
            fillLimits<dbr_gr_char, dbr_char_t>(s, b);
        }
        break;
    case caLong:
        if (ctrl) {
            auto *s = static_cast<dbr_ctrl_long *>(host);
            copyUnits(s->units, b.units);
            fillCtrl<dbr_ctrl_long, dbr_long_t>(s, b);
        } else {
            auto *s = static_cast<dbr_gr_long *>(host);
            copyUnits(s->units, b.units);
            fillLimits<dbr_gr_long, dbr_long_t>(s, b);
        }
        break;
    case caDouble:
        if (ctrl) {
            auto *s = static_cast<dbr_ctrl_double *>(host);
            s->precision = static_cast<dbr_short_t>(b.precision);
            copyUnits(s->units, b.units);
            fillCtrl<dbr_ctrl_double, dbr_double_t>(s, b);
        } else {
            auto *s = static_cast<dbr_gr_double *>(host);
            s->precision = static_cast<dbr_short_t>(b.precision);
            copyUnits(s->units, b.units);
            fillLimits<dbr_gr_double, dbr_double_t>(s, b);
        }
        break;
    }
}

} // namespace

// Database field types are mapped to the CA base type a client sees. Links are shown as strings,
// USHORT is widened to the 32-bit long and ULONG to double so the whole range fits, and menus and
// device choices are shown as enums. A result of -1 makes channel creation and search treat the
// name as not found.
int nativeType(const dbAddr &addr)
{
    switch (addr.field_type) {
    case DBF_STRING:
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK: return caString;
    case DBF_CHAR:
    case DBF_UCHAR: return caChar;
    case DBF_SHORT: return caShort;
    case DBF_USHORT:
    case DBF_LONG: return caLong;
    case DBF_ULONG:
    case DBF_DOUBLE: return caDouble;
    case DBF_FLOAT: return caFloat;
    case DBF_ENUM:
    case DBF_MENU:
    case DBF_DEVICE: return caEnum;
    default: return -1;
    }
}

bool fieldWritable(const dbAddr &addr)
{
    // A field is writable unless it is marked not modifiable, is an attribute, or has no access;
    // createChan turns the answer into the channel's write right.
    return addr.special != SPC_NOMOD && addr.special != SPC_ATTRIBUTE &&
           addr.field_type != DBF_NOACCESS;
}

bool dbPutTypeOfCa(unsigned caType, short *dbrType)
{
    // Only the plain codes 0 to 6 and the two acknowledgement puts can be written; every other
    // code returns false, which preparePut reports as ECA_BADTYPE.
    if (caType <= caDouble) {
        *dbrType = dbrOfBase[caType];
        return true;
    }
    if (caType == caPutAckt || caType == caPutAcks) {
        *dbrType = caType == caPutAckt ? DBR_PUT_ACKT : DBR_PUT_ACKS;
        return true;
    }
    return false;
}

int dbGetAsCa(dbAddr &addr, unsigned caType, std::uint32_t count, void *host, std::uint32_t *got,
              db_field_log *pfl)
{
    *got = 0;
    // The class-name request reads no field data: the record type's name is copied, truncated to
    // MAX_STRING_SIZE - 1 characters plus a terminator, and counted as one element.
    if (caType == caClassName) {
        auto *out = static_cast<char *>(host);
        const dbRecordType *prt = addr.precord ? addr.precord->rdes : nullptr;
        if (!prt || !prt->name)
            return ECA_GETFAIL;
        std::strncpy(out, prt->name, MAX_STRING_SIZE - 1);
        out[MAX_STRING_SIZE - 1] = 0;
        *got = 1;
        return ECA_NORMAL;
    }

    unsigned base, cls;
    // STSACK is read as a string of class 1, so the status block, which also carries ackt and
    // acks, is requested.
    if (caType == caStsackString) {
        base = caString;
        cls = 1;
    } else if (caType <= DBR_CTRL_STRING + caDouble) {
        base = caType % 7;
        cls = caType / 7;
    } else {
        return ECA_BADTYPE;
    }

    // Options are built by class. For example, CTRL_FLOAT (30) gives base 2 and class 4, so it
    // asks for status, units, graphic, alarm, precision and control blocks; a GR or CTRL string
    // asks for status only, and an enum asks for its strings only.
    long opts = 0;
    if (cls >= 1)
        opts |= DBR_STATUS;
    if (cls == 2)
        opts |= DBR_TIME;
    if (cls >= 3) {
        if (base == caEnum)
            opts |= DBR_ENUM_STRS;
        else if (base != caString) {
            opts |= DBR_UNITS | DBR_GR_DOUBLE | DBR_AL_DOUBLE;
            if (base == caFloat || base == caDouble)
                opts |= DBR_PRECISION;
            if (cls == 4)
                opts |= DBR_CTRL_DOUBLE;
        }
    }
    short dbrType = dbrOfBase[base];
    // The option blocks are sized with an element count of 0, and the value bytes are added
    // separately for count elements.
    long optSize = dbBufferSize(dbrType, opts, 0);
    std::size_t valueSize = static_cast<std::size_t>(dbValueSize(dbrType));
    // A vector of doubles gives an 8-byte-aligned buffer, and the 2 spare elements cover the
    // rounding down of the division.
    std::vector<double> buf((optSize + valueSize * count) / sizeof(double) + 2, 0.0);

    // The requested set is kept because dbGetField may clear bits in opts. The walk follows the
    // requested layout, and the returned opts is consulted only to blank units the database did
    // not supply.
    long reqOpts = opts;
    long n = static_cast<long>(count);
    long status = dbGetField(&addr, dbrType, buf.data(), &opts, &n, pfl);
    if (status)
        return ECA_GETFAIL;
    // The element count the database returns is held within 0 to count before it sizes the copy
    // below.
    if (n < 0)
        n = 0;
    if (n > static_cast<long>(count))
        n = static_cast<long>(count);
    *got = static_cast<std::uint32_t>(n);

    Blocks b;
    const char *values = walk(reinterpret_cast<const char *>(buf.data()), reqOpts, b);
    if (!(opts & DBR_UNITS))
        b.units[0] = 0;

    if (caType == caStsackString) {
        auto *s = static_cast<dbr_stsack_string *>(host);
        s->status = b.st.status;
        s->severity = b.st.severity;
        s->ackt = b.st.ackt;
        s->acks = b.st.acks;
    } else if (cls >= 1) {
        // Every class starts with status and severity.
        auto *s = static_cast<dbr_sts_short *>(host);
        s->status = static_cast<dbr_short_t>(b.st.status);
        s->severity = static_cast<dbr_short_t>(b.st.severity);
        // In every TIME structure the stamp sits at offset 4, right after status and severity.
        if (cls == 2)
            std::memcpy(static_cast<char *>(host) + 4, &b.time, sizeof b.time);
        if (cls >= 3)
            fillGraphic(host, base, cls == 4, b);
    }
    // Values are copied byte for byte, n elements of valueSize each, to the CA value offset, so
    // each database type in dbrOfBase must have the same element size as its CA type.
    char *dst = static_cast<char *>(host) + dbr_value_offset[caType];
    std::memcpy(dst, values, valueSize * static_cast<std::size_t>(n));
    // The last byte of each string element is set to 0, so no element is left without a
    // terminator.
    if (base == caString)
        for (long i = 0; i < n; ++i)
            dst[i * MAX_STRING_SIZE + MAX_STRING_SIZE - 1] = 0;
    return ECA_NORMAL;
}

} // namespace rsrv
