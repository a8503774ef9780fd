// The simulated buses: VME windows, regions that boards claim, and the accessors through
// which drivers reach them.

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/mman.h>

#include <bsp/VME.h>
#include <bsp/bspExt.h>
#include <bspSim.h>
#include <libcpu/io.h>

#include "bspSimPvt.h"

namespace bspSim {

namespace {

// One VME address space. vmeBase is the first VME address it serves and size is its length in
// bytes. local is the host mapping made by mapWindows and stays null until then.
struct Window {
    const char *name;
    uint32_t vmeBase;
    uint64_t size;
    uint8_t *local = nullptr;
};

enum Space { A16, A24, A32, CRCSR, spaces };

// Indexed by Space. Only A32 starts above VME address 0, so VME address 0x20001000 lands at local
// + 0x1000 in the A32 window, while 0x1000 in A24 lands at local + 0x1000 of the A24 window.
Window windows[spaces] = {
    {"A16", 0, 0x10000},
    {"A24", 0, 0x1000000},
    {"A32", 0x20000000, 0x10000000},
    {"CR/CSR", 0, 0x1000000},
};

std::once_flag windowsMapped;

// Maps every window once, as private anonymous memory with MAP_NORESERVE, so the host commits
// pages only when they are touched. A failed mmap throws out of std::call_once, which leaves the
// flag unset, so a later call tries again.
void mapWindows()
{
    std::call_once(windowsMapped, [] {
        for (auto &w : windows) {
            void *p = mmap(nullptr, size_t(w.size), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED)
                throw std::runtime_error(std::string("bspSim: cannot map the VME ") + w.name +
                                         " window");
            w.local = static_cast<uint8_t *>(p);
        }
    });
}

// Maps a VME address modifier to the window serving it, for example 0x39 to A24, 0x0d to A32 and
// 0x2f to CR/CSR. Any other code gives -1.
int spaceOf(unsigned long am)
{
    switch (am) {
    case 0x29: case 0x2d: case 0x2c:
        return A16;
    case 0x2f:
        return CRCSR;
    case 0x38: case 0x39: case 0x3a: case 0x3b: case 0x3c: case 0x3d: case 0x3e: case 0x3f:
        return A24;
    case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f:
        return A32;
    default:
        return -1;
    }
}

// The mapped window of an address modifier; null for one no window serves.
Window *windowOf(unsigned long am)
{
    // Mapping first guarantees w.local is set before a caller computes addresses from it.
    mapWindows();
    int s = spaceOf(am);
    return s < 0 ? nullptr : &windows[s];
}

/* Every claimed region by local start address. */
struct Regions {
    std::mutex m;
    // The entries are weak, so the map never keeps a board alive. An entry whose Region is being
    // destroyed fails to lock and is treated as absent until ~Region erases it.
    std::map<uintptr_t, std::weak_ptr<Region>> byStart;
    // Counts only reported accesses (busAccess with report set), under m.
    unsigned long busErrors = 0;
};

// Allocated once and never deleted, so a Region destroyed during static teardown still finds the
// map.
Regions &regions()
{
    static auto *r = new Regions;
    return *r;
}

// Tells an empty VME address, which is a bus error, from ordinary host memory. Windows not yet
// mapped are skipped.
bool inWindow(uintptr_t a)
{
    for (auto &w : windows)
        if (w.local && a >= uintptr_t(w.local) && a - uintptr_t(w.local) < w.size)
            return true;
    return false;
}

enum class Found { region, none, busError };

/* The region holding [a, a + size). */
Found lookup(uintptr_t a, unsigned size, std::shared_ptr<Region> &out)
{
    auto &r = regions();
    std::lock_guard guard(r.m);
    // Claimed regions never overlap (makeRegion refuses that), so only the last region starting at
    // or before a can hold it. For example, with regions at 0x1000 (size 0x100) and 0x2000, a =
    // 0x1080 gives upper_bound at 0x2000, and stepping back yields 0x1000.
    auto it = r.byStart.upper_bound(a);
    if (it != r.byStart.begin()) {
        --it;
        if (auto reg = it->second.lock()) {
            uintptr_t start = reg->localAddress();
            if (a - start < reg->size()) {
                // An access that starts inside but ends past the region fails whole. With size
                // 0x100, a 4-byte access at offset 0xfe reaches 0x102, so it is a bus error, not a
                // partial read.
                if (a + size - start > reg->size())
                    return Found::busError;  // runs off the end of the board
                out = std::move(reg);
                return Found::region;
            }
        }
    }
    // Inside a window but on no board, the access is a bus error. Outside every window, a is taken
    // as plain host memory.
    return inWindow(a) ? Found::busError : Found::none;
}

// Big order puts the most significant byte first. For example, 0x1234 with size 2 gives 12 34 when
// big and 34 12 when little. fromBytes is the exact inverse.
void toBytes(uint32_t v, unsigned size, ByteOrder order, uint8_t *b)
{
    for (unsigned i = 0; i < size; i++) {
        unsigned shift = order == ByteOrder::big ? 8 * (size - 1 - i) : 8 * i;
        b[i] = uint8_t(v >> shift);
    }
}

uint32_t fromBytes(const uint8_t *b, unsigned size, ByteOrder order)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        unsigned shift = order == ByteOrder::big ? 8 * (size - 1 - i) : 8 * i;
        v |= uint32_t(b[i]) << shift;
    }
    return v;
}

bool validSize(unsigned size) { return size == 1 || size == 2 || size == 4; }

} // namespace

/* --- Region --- */

Region::Region(uint8_t *base, std::size_t size, ByteOrder order, std::function<void()> release)
    : base_(base), size_(size), order_(order), release_(std::move(release))
{
}

// Acts only when the entry at this start is expired, that is, still this dying region. If another
// board has since claimed the same start, its live entry is left alone and release_ is not run, so
// that board's memory is not cleared.
Region::~Region()
{
    auto &r = regions();
    std::lock_guard guard(r.m);
    auto it = r.byStart.find(uintptr_t(base_));
    if (it != r.byStart.end() && it->second.expired()) {
        if (release_)
            release_();
        r.byStart.erase(it);
    }
}

uint32_t Region::get(uint32_t offset, unsigned size) const
{
    // The bounds check is done in 64 bits, so an offset near 2^32 cannot wrap past the check. get
    // and put touch the backing bytes directly, bypassing onRead and onWrite and the access
    // counters.
    if (!validSize(size) || offset + uint64_t(size) > size_)
        throw std::out_of_range("bspSim: region read outside the region");
    return fromBytes(base_ + offset, size, order_);
}

void Region::put(uint32_t offset, unsigned size, uint32_t value)
{
    if (!validSize(size) || offset + uint64_t(size) > size_)
        throw std::out_of_range("bspSim: region write outside the region");
    toBytes(value, size, order_, base_ + offset);
}

// These counters count only bus accesses made through Impl, never get or put.
unsigned long Region::reads() const { return reads_; }
unsigned long Region::writes() const { return writes_; }

// The bus side of a region. lookup has already checked that the access fits, so the offset is in
// range. Hooks see values only for sizes 1, 2 and 4; any other size is copied as raw bytes.
struct Region::Impl {
    static int read(Region &r, uintptr_t a, unsigned size, uint8_t *bytes)
    {
        uint32_t off = uint32_t(a - r.localAddress());
        r.reads_++;
        // The hook's value is laid out in the region's order and then reassembled in the
        // accessor's order. A little-endian read of a big-endian region therefore sees the value
        // byte-swapped.
        if (r.onRead && validSize(size))
            toBytes(r.onRead(off, size), size, r.order_, bytes);
        else
            std::memcpy(bytes, r.base_ + off, size);
        return 0;
    }
    static int write(Region &r, uintptr_t a, unsigned size, const uint8_t *bytes)
    {
        uint32_t off = uint32_t(a - r.localAddress());
        r.writes_++;
        if (r.onWrite && validSize(size))
            r.onWrite(off, size, fromBytes(bytes, size, r.order_));
        else
            std::memcpy(r.base_ + off, bytes, size);
        return 0;
    }
};

// Throws rather than let two boards share bytes. Expired entries do not block a claim.
std::shared_ptr<Region> makeRegion(uint8_t *base, std::size_t size, ByteOrder order,
                                   std::function<void()> release)
{
    auto &r = regions();
    std::lock_guard guard(r.m);
    uintptr_t a = uintptr_t(base);
    // lower_bound gives the first region starting at or after a. That region overlaps if it starts
    // before a + size.
    auto it = r.byStart.lower_bound(a);
    if (it != r.byStart.end() && it->first < a + size && !it->second.expired())
        throw std::runtime_error("bspSim: space already claimed by another board");
    // The region before a overlaps if it ends past a. For example, an existing region at 0x1000 of
    // size 0x100 ends at 0x1100, so a claim at 0x10c0 throws.
    if (it != r.byStart.begin()) {
        auto prev = std::prev(it);
        if (auto reg = prev->second.lock(); reg && reg->localAddress() + reg->size() > a)
            throw std::runtime_error("bspSim: space already claimed by another board");
    }
    auto region = std::shared_ptr<Region>(new Region(base, size, order, std::move(release)));
    // Replaces any expired entry at the same start.
    r.byStart[a] = region;
    return region;
}

std::shared_ptr<Region> claimVme(unsigned am, uint32_t vmeAddress, uint32_t size,
                                 ByteOrder order)
{
    Window *pw = windowOf(am);
    if (!pw)
        throw std::runtime_error("bspSim: unknown VME address modifier");
    Window &w = *pw;
    // Checked in 64 bits. For example, am 0x39, base 0x100000 and size 0x1000 fits the A24 window,
    // whose size is 0x1000000. In A32 the address must be at least 0x20000000.
    if (size == 0 || vmeAddress < w.vmeBase ||
        uint64_t(vmeAddress) - w.vmeBase + size > w.size)
        throw std::runtime_error(std::string("bspSim: claim outside the VME ") + w.name +
                                 " window");
    uint8_t *base = w.local + (vmeAddress - w.vmeBase);
    // On release the board's bytes are zeroed, so the next board claiming them starts from zeros.
    return makeRegion(base, size, order, [base, size] { std::memset(base, 0, size); });
}

std::shared_ptr<Region> claimCrCsr(unsigned slot)
{
    // Slot N's CR/CSR space starts at N * crCsrSlotSize.
    if (slot < 1 || slot > 21)
        throw std::runtime_error("bspSim: VME slot out of range");
    return claimVme(0x2f, slot * crCsrSlotSize, crCsrSlotSize);
}

unsigned long busErrors()
{
    auto &r = regions();
    std::lock_guard guard(r.m);
    return r.busErrors;
}

} // namespace bspSim

using namespace bspSim;

namespace {

// Returns 0, or -1 on a bus error. Probes pass report false, so an empty address is neither
// counted nor printed.
int busAccess(uintptr_t a, unsigned size, uint8_t *bytes, bool write, bool report)
{
    std::shared_ptr<Region> reg;
    switch (lookup(a, size, reg)) {
    case Found::region:
        return write ? Region::Impl::write(*reg, a, size, bytes)
                     : Region::Impl::read(*reg, a, size, bytes);
    // The address is on no board and outside every window, so it is used as a host pointer. This
    // lets the accessors reach ordinary memory.
    case Found::none:
        if (write)
            std::memcpy(reinterpret_cast<void *>(a), bytes, size);
        else
            std::memcpy(bytes, reinterpret_cast<const void *>(a), size);
        return 0;
    case Found::busError:
        break;
    }
    if (report) {
        {
            auto &r = regions();
            std::lock_guard guard(r.m);
            r.busErrors++;
        }
        std::fprintf(stderr, "bsp: bus error on %u-byte %s at local address 0x%lx\n", size,
                     write ? "write" : "read", (unsigned long)a);
    }
    // A failed read yields all-ones bytes.
    if (!write)
        std::memset(bytes, 0xff, size);
    return -1;
}

uint32_t busIn(const volatile void *addr, unsigned size, ByteOrder order)
{
    // Callers here pass sizes of at most 4.
    uint8_t b[4];
    bspBusRead(addr, size, b);
    return fromBytes(b, size, order);
}

void busOut(volatile void *addr, unsigned size, ByteOrder order, uint32_t value)
{
    uint8_t b[4];
    toBytes(value, size, order, b);
    bspBusWrite(addr, size, b);
}

} // namespace

extern "C" {

// Returns -1 for a null out pointer, an unknown modifier, or an address outside the window. For
// example, with am 0x0d, VME address 0x20000010 gives A32 local + 0x10, while 0x10 is below
// vmeBase and gives -1.
int BSP_vme2local_adrs(unsigned long am, unsigned long vmeaddr, unsigned long *plocaladdr)
{
    Window *pw = plocaladdr ? windowOf(am) : nullptr;
    if (!pw)
        return -1;
    Window &w = *pw;
    if (vmeaddr < w.vmeBase || vmeaddr - w.vmeBase >= w.size)
        return -1;
    *plocaladdr = (unsigned long)(w.local + (vmeaddr - w.vmeBase));
    return 0;
}

// The inverse of BSP_vme2local_adrs, checked against the window's local range.
int BSP_local2vme_adrs(unsigned long am, unsigned long localaddr, unsigned long *pvmeaddr)
{
    Window *pw = pvmeaddr ? windowOf(am) : nullptr;
    if (!pw)
        return -1;
    Window &w = *pw;
    uintptr_t base = uintptr_t(w.local);
    if (localaddr < base || localaddr - base >= w.size)
        return -1;
    *pvmeaddr = (unsigned long)(w.vmeBase + (localaddr - base));
    return 0;
}

// A write probe writes the bytes at pval. A read probe fills them, with all-ones on failure.
rtems_status_code bspExtMemProbe(void *addr, int write, int size, void *pval)
{
    if (size != 1 && size != 2 && size != 4)
        return RTEMS_INVALID_SIZE;
    if (!pval)
        return RTEMS_INVALID_ADDRESS;
    int st = busAccess(uintptr_t(addr), unsigned(size), static_cast<uint8_t *>(pval), write != 0,
                       false);
    return st ? RTEMS_INVALID_ADDRESS : RTEMS_SUCCESSFUL;
}

int bspBusRead(const volatile void *addr, unsigned size, void *bytes)
{
    return busAccess(uintptr_t(addr), size, static_cast<uint8_t *>(bytes), false, true);
}

int bspBusWrite(volatile void *addr, unsigned size, const void *bytes)
{
    return busAccess(uintptr_t(addr), size,
                     const_cast<uint8_t *>(static_cast<const uint8_t *>(bytes)), true, true);
}

// The suffix selects the byte order in which the bus bytes are assembled or laid out. in_8 and
// out_8 are unaffected by it.
uint8_t in_8(const volatile uint8_t *addr) { return uint8_t(busIn(addr, 1, ByteOrder::big)); }
void out_8(volatile uint8_t *addr, uint8_t val) { busOut(addr, 1, ByteOrder::big, val); }
uint16_t in_be16(const volatile uint16_t *addr) { return uint16_t(busIn(addr, 2, ByteOrder::big)); }
uint16_t in_le16(const volatile uint16_t *addr) { return uint16_t(busIn(addr, 2, ByteOrder::little)); }
void out_be16(volatile uint16_t *addr, uint16_t val) { busOut(addr, 2, ByteOrder::big, val); }
void out_le16(volatile uint16_t *addr, uint16_t val) { busOut(addr, 2, ByteOrder::little, val); }
uint32_t in_be32(const volatile uint32_t *addr) { return busIn(addr, 4, ByteOrder::big); }
uint32_t in_le32(const volatile uint32_t *addr) { return busIn(addr, 4, ByteOrder::little); }
void out_be32(volatile uint32_t *addr, uint32_t val) { busOut(addr, 4, ByteOrder::big, val); }
void out_le32(volatile uint32_t *addr, uint32_t val) { busOut(addr, 4, ByteOrder::little, val); }

// A full fence orders the simulated accesses between threads.
void eieio(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

} // extern "C"
