// devBusMapped: the three name registries, the built-in access methods, the address-link
// parser, the value accessors and the report.
#include "devBusMapped.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "alarm.h"
#include "cantProceed.h"
#include "dbAccessDefs.h"
#include "drvSup.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "errlog.h"
#include "recGbl.h"

namespace {

// ---------------------------------------------------------------------------------------
// Registries

template <class T> struct Node {
    std::string name;
    T data;
};

// Nodes are held by unique_ptr, so a node's name string stays at one address when the vector
// grows; devBusMappedRegister relies on this for the device name pointer.
template <class T> using Registry = std::vector<std::unique_ptr<Node<T>>>;

struct Registries {
    // One lock guards all three registries; constantLock is what devBusMappedLockOf hands out for
    // addresses with no device.
    epicsMutexId lock = nullptr;
    epicsMutexId constantLock = nullptr;  // outputs on links that name no device
    Registry<DevBusMappedDev> devices;
    Registry<DevBusMappedAccess> methods;
    Registry<IOSCANPVT> scans;
};

Registries &reg()
{
    // A function-local static, so it exists whenever a driver registers, whatever order static
    // construction happens in.
    static Registries r;
    return r;
}

// Atomic so devBusMappedStamp can load it on every read or write without taking the registry lock.
std::atomic<DevBusMappedTSGet> tsGet{&epicsTimeGetCurrent};

epicsThreadOnceId initOnce = EPICS_THREAD_ONCE_INIT;

// Run exactly once through epicsThreadOnce; Must variants abort rather than leave a lock null.
void createLocks(void *)
{
    reg().lock = epicsMutexMustCreate();
    reg().constantLock = epicsMutexMustCreate();
}

// Registration from a driver that ran before the registrar still finds a lock.
void ensureInit() { epicsThreadOnce(&initOnce, createLocks, nullptr); }

struct Guard {
    // ensureInit comes first so the lock exists even when this runs before the registrar.
    Guard() { ensureInit(); epicsMutexMustLock(reg().lock); }
    ~Guard() { epicsMutexUnlock(reg().lock); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

// Linear search by exact name; the caller must hold the registry lock.
template <class T> Node<T> *findNode(Registry<T> &r, std::string_view name)
{
    for (auto &n : r)
        if (n->name == name)
            return n.get();
    return nullptr;
}

// Returns -1 for a null name, a name already present, or failed allocation, and 0 when added; the
// duplicate check and the insert happen under one lock.
template <class T> int addNode(Registry<T> &r, const char *name, T data)
{
    if (!name)
        return -1;
    Guard g;
    if (findNode(r, name))
        return -1;
    try {
        r.push_back(std::make_unique<Node<T>>(Node<T>{name, data}));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Built-in access methods

// Device accesses are ordered on processors that reorder them; plain memory is not.
inline void ioBarrier()
{
#if defined(__PPC__) || defined(__powerpc__)
    // eieio orders the load or store against later device accesses; on other processors this
    // compiles to nothing.
    __asm__ __volatile__("eieio" ::: "memory");
#endif
}

enum class Order { mem, big, little };

// Swaps only when the bus order differs from the host's: be32 on a little-endian host reads the
// bytes 12 34 56 78 as 0x78563412 and returns 0x12345678. The same swap undoes itself, so writes
// use it too.
template <class U, Order O> U fromBus(U v)
{
    if constexpr (sizeof(U) == 1 || O == Order::mem)
        return v;
    else if constexpr ((O == Order::big) == (std::endian::native == std::endian::big))
        return v;
    else if constexpr (sizeof(U) == 2)
        return static_cast<U>(__builtin_bswap16(v));
    else
        return static_cast<U>(__builtin_bswap32(v));
}

template <class U, Order O, bool Signed> int rdMethod(DevBusMappedPvt pvt, epicsUInt32 *pv, int idx,
                                                     dbCommon *)
{
    // idx counts elements of U, not bytes: idx 3 with a 16-bit method reads 6 bytes past addr.
    auto *p = static_cast<volatile U *>(const_cast<void *>(pvt->addr)) + idx;
    U raw = *p;
    if constexpr (O != Order::mem)
        ioBarrier();
    U v = fromBus<U, O>(raw);
    // Sign extension goes through the signed type of U: raw 0xFFFE from m16s becomes -2 and is
    // stored as 0xFFFFFFFE.
    if constexpr (Signed) {
        using S = std::make_signed_t<U>;
        *pv = static_cast<epicsUInt32>(static_cast<epicsInt32>(static_cast<S>(v)));
    } else {
        *pv = v;
    }
    return 0;
}

template <class U, Order O> int wrMethod(DevBusMappedPvt pvt, epicsUInt32 value, int idx, dbCommon *)
{
    auto *p = static_cast<volatile U *>(const_cast<void *>(pvt->addr)) + idx;
    *p = fromBus<U, O>(static_cast<U>(value));
    // Only the ordered methods get the barrier; the m methods treat the address as plain memory.
    if constexpr (O != Order::mem)
        ioBarrier();
    return 0;
}

DevBusMappedAccessRec m32 = {rdMethod<epicsUInt32, Order::mem, false>, wrMethod<epicsUInt32, Order::mem>};
DevBusMappedAccessRec be32 = {rdMethod<epicsUInt32, Order::big, false>, wrMethod<epicsUInt32, Order::big>};
DevBusMappedAccessRec le32 = {rdMethod<epicsUInt32, Order::little, false>,
                              wrMethod<epicsUInt32, Order::little>};
DevBusMappedAccessRec m16 = {rdMethod<epicsUInt16, Order::mem, false>, wrMethod<epicsUInt16, Order::mem>};
DevBusMappedAccessRec m16s = {rdMethod<epicsUInt16, Order::mem, true>, wrMethod<epicsUInt16, Order::mem>};
DevBusMappedAccessRec be16 = {rdMethod<epicsUInt16, Order::big, false>, wrMethod<epicsUInt16, Order::big>};
DevBusMappedAccessRec be16s = {rdMethod<epicsUInt16, Order::big, true>, wrMethod<epicsUInt16, Order::big>};
DevBusMappedAccessRec le16 = {rdMethod<epicsUInt16, Order::little, false>,
                              wrMethod<epicsUInt16, Order::little>};
DevBusMappedAccessRec le16s = {rdMethod<epicsUInt16, Order::little, true>,
                               wrMethod<epicsUInt16, Order::little>};
DevBusMappedAccessRec m8 = {rdMethod<epicsUInt8, Order::mem, false>, wrMethod<epicsUInt8, Order::mem>};
DevBusMappedAccessRec m8s = {rdMethod<epicsUInt8, Order::mem, true>, wrMethod<epicsUInt8, Order::mem>};
DevBusMappedAccessRec be8 = {rdMethod<epicsUInt8, Order::big, false>, wrMethod<epicsUInt8, Order::big>};
DevBusMappedAccessRec be8s = {rdMethod<epicsUInt8, Order::big, true>, wrMethod<epicsUInt8, Order::big>};

struct BuiltIn {
    const char *name;
    DevBusMappedAccess plain;
    // The 32-bit methods have no sign-extended variant, so a trailing 's' after them is ignored.
    DevBusMappedAccess sext;  // chosen by a following 's'; NULL when there is none
};

// Compared by prefix in this order.
const BuiltIn builtIns[] = {
    {"m32", &m32, nullptr},   {"be32", &be32, nullptr}, {"le32", &le32, nullptr},
    {"m16", &m16, &m16s},     {"be16", &be16, &be16s},  {"le16", &le16, &le16s},
    {"m8", &m8, &m8s},        {"be8", &be8, &be8s},
};

// ---------------------------------------------------------------------------------------
// Link parsing

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Whole text (blanks around ignored) as an unsigned number of base 0.
bool parseUnsigned(std::string_view text, unsigned long long &out)
{
    // Only spaces and tabs around the text are ignored.
    std::string s(trim(text));
    // A sign is refused because strtoull would accept "-1" and wrap it to the largest value.
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts "0x1000" as hex, "010" as octal and "8" as decimal; an overflow sets ERANGE
    // and trailing characters leave end off the terminator, both rejected.
    out = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && end && *end == 0;
}

bool parseSigned(std::string_view text, long &out)
{
    std::string s(trim(text));
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtol(s.c_str(), &end, 0);
    return errno == 0 && end && *end == 0;
}

void linkError(dbCommon *prec, const char *what)
{
    recGblRecordError(S_db_badField, prec, what);
}

DevBusMappedAccess findMethod(std::string_view name)
{
    {
        // Registered methods are searched first by exact name, so a registered name shadows a
        // built-in one; a node with null data is passed over.
        Guard g;
        if (auto *n = findNode(reg().methods, name); n && n->data)
            return n->data;
    }
    for (const auto &b : builtIns) {
        std::string_view bn(b.name);
        // Built-ins match by prefix in table order: "be16s" picks be16, then the following 's'
        // selects be16s, while "be16x" gives plain be16.
        if (name.substr(0, bn.size()) != bn)
            continue;
        if (b.sext && name.size() > bn.size() && name[bn.size()] == 's')
            return b.sext;
        return b.plain;
    }
    return nullptr;
}

// The device of a raw address, registered under "0x%X" on first use.
DevBusMappedDev rawDevice(unsigned long long base)
{
    char name[32];
    // 4096 is registered as "0x1000", so later links with the same number, in any base, share one
    // device.
    std::snprintf(name, sizeof name, "0x%llX", base);
    DevBusMappedDev d = devBusMappedFind(name);
    // Register returns null for a name that exists, so losing a race with another thread falls
    // back to finding the winner's device.
    if (!d && !(d = devBusMappedRegister(name, reinterpret_cast<volatile void *>(base))))
        d = devBusMappedFind(name);  // registered meanwhile by another thread
    return d;
}

// Method part: method[(args)][,ioscan]. Errors are reported but leave the address usable.
void parseMethodPart(std::string_view text, DevBusMappedPvt pvt, dbCommon *prec)
{
    size_t paren = text.find('(');
    size_t comma = text.find(',');
    std::string_view name;
    std::string_view rest;
    std::vector<long> args;
    bool haveArgs = false;
    // Parentheses count only before the first comma: "be16(1,-2),scan" has arguments, "be16,scan"
    // has none.
    if (paren != std::string_view::npos && (comma == std::string_view::npos || paren < comma)) {
        size_t close = text.find(')', paren);
        if (close == std::string_view::npos) {
            linkError(prec, "devXXBus (init_record) Invalid access method string - closing ')' missing");
            return;
        }
        name = trim(text.substr(0, paren));
        std::string_view list = text.substr(paren + 1, close - paren - 1);
        // "()" gives haveArgs but no array, so pvt->args stays null and nargs 0.
        if (!trim(list).empty()) {
            while (true) {
                size_t c = list.find(',');
                long v;
                if (!parseSigned(list.substr(0, c), v)) {
                    linkError(prec, "devXXBus (init_record) Non-numerical argument in INP string");
                    return;
                }
                args.push_back(v);
                if (c == std::string_view::npos)
                    break;
                list.remove_prefix(c + 1);
            }
        }
        haveArgs = true;
        rest = trim(text.substr(close + 1));
        if (!rest.empty() && rest.front() != ',') {
            linkError(prec, "devXXBus (init_record) Invalid ACCESS string");
            return;
        }
    } else {
        name = trim(text.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : text.substr(comma);
    }
    // The array is allocated with calloc and its pointer kept in pvt; each error return above
    // leaves acc at the caller's default.
    if (haveArgs && !args.empty()) {
        auto *a = static_cast<long *>(std::calloc(args.size(), sizeof(long)));
        if (!a) {
            linkError(prec, "devXXBus (init_record) No memory for argument array");
            return;
        }
        std::copy(args.begin(), args.end(), a);
        pvt->args = a;
        pvt->nargs = static_cast<int>(args.size());
    }
    DevBusMappedAccess acc = findMethod(name);
    if (!acc) {
        linkError(prec, "devXXBus (init_record) Invalid ACCESS string");
        return;
    }
    pvt->acc = acc;
    if (rest.empty())
        return;
    // rest still starts with the ',' that separated it, so substr(1) drops it before the scan name
    // is looked up.
    std::string scanName(trim(rest.substr(1)));
    IOSCANPVT scan = nullptr;
    {
        Guard g;
        if (auto *n = findNode(reg().scans, scanName))
            scan = n->data;
    }
    if (!scan) {
        linkError(prec, "devXXBus (init_record) Invalid IOSCANPVT string");
        return;
    }
    pvt->scan = scan;
}

// The address of a VME_IO link, or 0 when it cannot be had.
std::uintptr_t parseVme(const vmeio &io, DevBusMappedPvt pvt, dbCommon *prec)
{
    // card is shifted left by signal, so a shift above 31 or a negative card is refused here.
    if (io.card < 0 || io.signal < 0 || io.signal > 31) {
        errlogPrintf("devBusMapped: record %s: card %d / shift %d out of range (shift 0..31)\n",
                     prec->name, io.card, io.signal);
        return 0;
    }
    std::string_view text(io.parm ? io.parm : "");
    // The parameter reads base[+offset][,method...]; the first '+' or ',' ends the base.
    size_t baseEnd = text.find_first_of("+,");
    std::string_view base = trim(text.substr(0, baseEnd));
    unsigned long long offset = 0;
    std::string_view methodPart;
    bool hasMethod = false;
    if (baseEnd != std::string_view::npos && text[baseEnd] == '+') {
        std::string_view after = text.substr(baseEnd + 1);
        size_t comma = after.find(',');
        if (!parseUnsigned(after.substr(0, comma), offset)) {
            linkError(prec, "devXXBus (init_record) Invalid OFFSET string");
            return 0;
        }
        if (comma != std::string_view::npos) {
            methodPart = after.substr(comma + 1);
            hasMethod = true;
        }
    } else if (baseEnd != std::string_view::npos) {
        methodPart = text.substr(baseEnd + 1);
        hasMethod = true;
    }

    unsigned long long raw;
    DevBusMappedDev dev;
    // A base that parses as a number is taken as a raw address; any other text must name a
    // registered device.
    if (parseUnsigned(base, raw))
        dev = rawDevice(raw);
    else
        dev = devBusMappedFind(std::string(base).c_str());
    if (!dev) {
        errlogPrintf("devBusMapped: record %s: no device \"%.*s\" registered\n", prec->name,
                     static_cast<int>(base.size()), base.data());
        return 0;
    }
    pvt->dev = dev;
    if (hasMethod)
        parseMethodPart(methodPart, pvt, prec);
    // Base, then card shifted by signal, then offset: base 0x1000, card 2, shift 8, offset 0x10
    // gives 0x1000 + 0x200 + 0x10 = 0x1210.
    return reinterpret_cast<std::uintptr_t>(dev->baseAddr) +
           (static_cast<std::uintptr_t>(static_cast<unsigned>(io.card)) << io.signal) +
           static_cast<std::uintptr_t>(offset);
}

std::uintptr_t parseConstant(const char *text)
{
    // A null or blank constant gives 0, which the caller treats as no address.
    if (!text || trim(text).empty())
        return 0;
    unsigned long long v;
    if (!parseUnsigned(text, v)) {
        errlogPrintf("devBusVmeLinkInit: Invalid CONSTANT link value\n");
        return 0;
    }
    return static_cast<std::uintptr_t>(v);
}

// Copied under the lock, printed without it.
template <class T> std::vector<std::string> namesOf(Registry<T> &r)
{
    // Names are copied under the lock so errlogPrintf runs without holding it.
    Guard g;
    std::vector<std::string> out;
    for (auto &n : r)
        out.push_back(n->name);
    return out;
}

} // namespace

extern "C" {

void devBusMappedInit(void) { ensureInit(); }

DevBusMappedDev devBusMappedRegister(const char *name, volatile void *baseAddress)
{
    if (!name)
        return nullptr;
    Guard g;
    if (findNode(reg().devices, name))
        return nullptr;
    auto *d = new (std::nothrow) DevBusMappedDevRec{};
    if (!d)
        return nullptr;
    // Each device gets its own mutex, returned by devBusMappedLockOf for records on that device.
    d->mutex = epicsMutexCreate();
    if (!d->mutex) {
        delete d;
        return nullptr;
    }
    d->baseAddr = baseAddress;
    try {
        reg().devices.push_back(std::make_unique<Node<DevBusMappedDev>>(Node<DevBusMappedDev>{name, d}));
    } catch (const std::bad_alloc &) {
        // On a failed insert the mutex and record are freed, so nothing leaks and null is
        // returned.
        epicsMutexDestroy(d->mutex);
        delete d;
        return nullptr;
    }
    // The name points into the node's string, which lives as long as the registry keeps the node.
    d->name = reg().devices.back()->name.c_str();
    return d;
}

DevBusMappedDev devBusMappedFind(const char *name)
{
    if (!name)
        return nullptr;
    Guard g;
    auto *n = findNode(reg().devices, name);
    return n ? n->data : nullptr;
}

int devBusMappedRegisterIO(const char *name, DevBusMappedAccess access)
{
    return addNode(reg().methods, name, access);
}

int devBusMappedRegisterIOScan(const char *name, IOSCANPVT scan)
{
    return addNode(reg().scans, name, scan);
}

DevBusMappedTSGet devBusMappedTSGetInstall(DevBusMappedTSGet newGetTS)
{
    Guard g;
    DevBusMappedTSGet old = tsGet.load();
    // A null argument leaves the current function in place; the previous one is always returned.
    if (newGetTS)
        tsGet.store(newGetTS);
    return old;
}

int devBusVmeLinkInit(DBLINK *l, DevBusMappedPvt pvt, dbCommon *prec)
{
    if (!pvt) {
        // A pvt is allocated when the caller gives none; failure stops the thread through
        // cantProceed.
        pvt = static_cast<DevBusMappedPvt>(std::calloc(1, sizeof(DevBusMappedPvtRec)));
        if (!pvt)
            cantProceed("devBusMapped: no memory for Pvt struct\n");
    }
    prec->dpvt = pvt;
    pvt->prec = prec;
    // Every field is reset before parsing, and be32 is the method used when the link names none or
    // names one that fails.
    pvt->acc = &be32;
    pvt->dev = nullptr;
    pvt->scan = nullptr;
    pvt->udata = nullptr;
    pvt->args = nullptr;
    pvt->nargs = 0;
    pvt->addr = nullptr;

    std::uintptr_t addr = 0;
    if (l) {
        switch (l->type) {
        case CONSTANT: addr = parseConstant(l->value.constantStr); break;
        case VME_IO: addr = parseVme(l->value.vmeio, pvt, prec); break;
        default: break;
        }
    }
    // A computed address of 0 counts as failure too; pact set to 1 keeps the record from
    // processing.
    if (!addr) {
        pvt->addr = nullptr;
        prec->pact = 1;
        return 1;
    }
    pvt->addr = reinterpret_cast<volatile void *>(addr);
    return 0;
}

void devBusMappedStamp(dbCommon *prec)
{
    DevBusMappedTSGet get = tsGet.load();
    // Stamping happens only when the record's TSE asks for device time, through the installed
    // function.
    if (get)
        get(&prec->time);
}

int devBusMappedGetArrVal(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int idx, dbCommon *prec)
{
    int rval = pvt->acc->rd(pvt, pvalue, idx, prec);
    // Any nonzero result from the method sets READ_ALARM with INVALID severity; the value is
    // passed back either way.
    if (rval)
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
    return rval;
}

int devBusMappedPutArrVal(DevBusMappedPvt pvt, epicsUInt32 value, int idx, dbCommon *prec)
{
    int rval = pvt->acc->wr(pvt, value, idx, prec);
    if (rval)
        recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
    return rval;
}

int devBusMappedGetVal(DevBusMappedPvt pvt, epicsUInt32 *pvalue, dbCommon *prec)
{
    int rval = devBusMappedGetArrVal(pvt, pvalue, 0, prec);
    if (prec->tse == epicsTimeEventDeviceTime)
        devBusMappedStamp(prec);
    return rval;
}

int devBusMappedPutVal(DevBusMappedPvt pvt, epicsUInt32 value, dbCommon *prec)
{
    int rval = devBusMappedPutArrVal(pvt, value, 0, prec);
    if (prec->tse == epicsTimeEventDeviceTime)
        devBusMappedStamp(prec);
    return rval;
}

long devBusMappedGetIointInfo(int, dbCommon *prec, IOSCANPVT *ppvt)
{
    auto *pvt = static_cast<DevBusMappedPvt>(prec->dpvt);
    *ppvt = pvt ? pvt->scan : nullptr;
    return 0;
}

epicsMutexId devBusMappedLockOf(DevBusMappedPvt pvt)
{
    // Records on a device share its mutex; every record with no device shares constantLock.
    if (pvt && pvt->dev)
        return pvt->dev->mutex;
    ensureInit();
    return reg().constantLock;
}

int devBusMappedDump(DevBusMappedDev dev)
{
    // Returns 1 for one device and the count for all, which devBusMappedReport uses to print
    // <NONE> on 0.
    if (dev) {
        errlogPrintf("@%p: %s\n", const_cast<void *>(dev->baseAddr), dev->name);
        return 1;
    }
    std::vector<std::pair<void *, std::string>> all;
    {
        Guard g;
        for (auto &n : reg().devices)
            all.emplace_back(const_cast<void *>(n->data->baseAddr), n->name);
    }
    for (auto &[base, name] : all)
        errlogPrintf("  @%p: %s\n", base, name.c_str());
    return static_cast<int>(all.size());
}

long devBusMappedReport(int level)
{
    errlogPrintf("devBusMapped - generic device support for memory-mapped devices\n");
    // Level 0 or less prints only the header line.
    if (level <= 0)
        return 0;
    errlogPrintf("Registered base addresses:\n");
    if (devBusMappedDump(nullptr) == 0)
        errlogPrintf("  <NONE>\n");
    errlogPrintf("Registered IO methods:\n");
    auto methods = namesOf(reg().methods);
    for (auto &n : methods)
        errlogPrintf("  %s\n", n.c_str());
    if (methods.empty())
        errlogPrintf("  <NONE>\n");
    errlogPrintf("Registered IOSCAN lists:\n");
    auto scans = namesOf(reg().scans);
    for (auto &n : scans)
        errlogPrintf("  %s\n", n.c_str());
    if (scans.empty())
        errlogPrintf("  <NONE>\n");
    return 0;
}

// The 2 is the number of function slots that follow: the report and no init.
drvet devBusMapped = {2, reinterpret_cast<DRVSUPFUN>(devBusMappedReport), nullptr};
epicsExportAddress(drvet, devBusMapped);
epicsExportRegistrar(devBusMappedInit);

} // extern "C"
