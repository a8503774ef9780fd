/*
 * Simulates three boards by attaching read and write hooks to bus regions: two kinds of
 * IndustryPack module in A16 carrier slots and the rumb board in A24. Each constructor claims its
 * region, fills in its ID and calibration contents, and then installs lambdas, so that every bus
 * access goes through the simulation instead of plain storage. Test setters and bus reads share
 * state through a per-board mutex, or through atomics in Ip231. Three BoardKind factories build
 * the boards from crate-line parameters and record the slot regions in static maps. The extern "C"
 * boot-shell helpers then look these up by carrier and slot.
 */
#include "boardSims.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "ipacSim.h"

namespace boardSim {

// Channel n's offset error is 4(n + 1), so channel 0 carries 4 and channel 15 carries 64.
int16_t ip231OffsetErr(unsigned n) { return int16_t(4 * (n + 1)); }
// The gain error is 64n, less 512 for odd channels: channel 2 gives 128 and channel 3 gives 192 −
// 512 = −320.
int16_t ip231GainErr(unsigned n) { return int16_t(64 * n) - (n % 2 ? 512 : 0); }

uint16_t hy8413CalWord(unsigned n, unsigned j)
{
    // There are five calibration points per channel: base[j] + n for j = 0..3, and base[4] − n for
    // the last one. Channel 15 gets 115, 16515, 32815, 49115 and 65385.
    static const uint16_t base[5] = {100, 16500, 32800, 49100, 65400};
    return uint16_t(j == 4 ? base[j] - n : base[j] + n);
}

/* --- IP231 --- */

Ip231::Ip231(uint32_t carrierBase, unsigned slot, unsigned channels)
    : region_(ipacSim::claimSlot(carrierBase, slot))
{
    // The model ID follows the channel count: 0x33 for an 8-channel module and 0x34 otherwise.
    // Each channel's four calibration bytes sit at 0x40 + 4n, with offset then gain, high byte
    // first.
    ipacSim::putIpacId(*region_, 0xA3, channels == 8 ? 0x33 : 0x34);
    for (unsigned n = 0; n < channels; ++n) {
        uint16_t o = uint16_t(ip231OffsetErr(n)), g = uint16_t(ip231GainErr(n));
        region_->put8(0x40 + 4 * n, uint8_t(o >> 8));
        region_->put8(0x41 + 4 * n, uint8_t(o));
        region_->put8(0x42 + 4 * n, uint8_t(g >> 8));
        region_->put8(0x43 + 4 * n, uint8_t(g));
    }
    bspSim::Region *r = region_.get();
    // Only a 16-bit read at 0x26 is a status poll. It is counted and answered from ready_, so a
    // value written to 0x26 is stored but never read back over the bus.
    r->onRead = [this, r](uint32_t off, unsigned size) -> uint32_t {
        if (off == 0x26 && size == 2) {
            ++polls_;
            return ready_.load();
        }
        return r->get(off, size);
    };
    r->onWrite = [r](uint32_t off, unsigned size, uint32_t v) {
        if (off < 0x2A)   // data and mode registers; the calibration bytes are read-only
            r->put(off, size, v);
    };
}

/* --- IP-ADC-8413 --- */

Hy8413::Hy8413(uint32_t carrierBase, unsigned slot, uint16_t calType)
    : region_(ipacSim::claimSlot(carrierBase, slot))
{
    pages_[0][0] = 0x5649;  // "VI"
    pages_[0][1] = 0x5441;  // "TA"
    pages_[0][4] = 0x0080;  // manufacturer
    pages_[0][5] = 0x8413;
    pages_[0][6] = 0x0002;  // revision
    pages_[0][12] = calType;
    pages_[0][13] = 1234;   // serial number
    // Six channels share each calibration page at five words apiece. Channel n is on page 1 + n/6
    // at words 5(n % 6) to 5(n % 6) + 4, so channel 9 sits on page 2, words 15 to 19.
    for (unsigned n = 0; n < 16; ++n)
        for (unsigned j = 0; j < 5; ++j)
            pages_[1 + n / 6][5 * (n % 6) + j] = hy8413CalWord(n, j);
    // These defaults are the same ones the hy8413 crate line falls back to when a data<n> key is
    // absent.
    for (unsigned ch = 0; ch < 16; ++ch)
        setData(ch, uint16_t(0x8000 + 0x100 * ch));
    bspSim::Region *r = region_.get();
    // Reads from idOffset upward come from the currently selected page, one 16-bit word per two
    // bytes. A byte read takes the high half at an even offset and the low half at an odd one.
    r->onRead = [this, r](uint32_t off, unsigned size) -> uint32_t {
        if (off < ipacSim::idOffset)
            return r->get(off, size);
        uint32_t idOff = off - ipacSim::idOffset;
        uint16_t w = idWord(idOff / 2);
        if (size == 1)
            return idOff % 2 ? (w & 0xFF) : (w >> 8);
        return w;
    };
    r->onWrite = [r](uint32_t off, unsigned size, uint32_t v) {
        // Bus writes to 0x10..0x2F are dropped, because those 16 words are the channel data that
        // only setData fills. Writes into the ID space are ignored as well.
        if (off < ipacSim::idOffset && !(off >= 0x10 && off < 0x30))   // data words are the ADC's
            r->put(off, size, v);
    };
}

void Hy8413::setPageWord(unsigned page, unsigned word, uint16_t v)
{
    std::lock_guard<std::mutex> g(lock_);
    pages_[page][word] = v;
}

uint16_t Hy8413::idWord(unsigned word) const
{
    // The page is taken from bits 4 to 6 of the word at 0x34, before the lock is taken. Pages 4 to
    // 7, or words past 63, read as 0xFFFF.
    unsigned page = (region_->get16(0x34) >> 4) & 7;
    std::lock_guard<std::mutex> g(lock_);
    return page < 4 && word < 64 ? pages_[page][word] : 0xFFFF;
}

/* --- rumb --- */

Rumb::Rumb(uint32_t a24, uint32_t firmware, int calDelayPolls)
    : region_(bspSim::claimVme(0x39, a24, 0x100)), firmware_(firmware), calDelay_(calDelayPolls)
{
    bspSim::Region *r = region_.get();
    // Every read is served from the aligned 32-bit word, with the part taken high half first. A
    // 2-byte read at offset 2 shifts by 8 × (4 − 2 − 2) = 0, and one at offset 0 shifts by 16.
    r->onRead = [this](uint32_t off, unsigned size) -> uint32_t {
        uint32_t w = read(off & ~3u);
        if (size == 4)
            return w;
        unsigned shift = 8 * (4 - size - (off & 3));
        return (w >> shift) & (size == 2 ? 0xFFFF : 0xFF);
    };
    // A write to 0xE0 counts a reset and restarts the calibration countdown, and 0xE4 keeps only
    // the low three mode bits. Writes from 0xEC upward are stored, and all other writes, including
    // those to the data, range and AC words, are dropped.
    r->onWrite = [this](uint32_t off, unsigned size, uint32_t v) {
        std::lock_guard<std::mutex> g(lock_);
        if (off == 0xE0) {
            ++resets_;
            statusReads_ = 0;
        } else if (off == 0xE4) {
            mode_ = v & 7;
        } else if (off >= 0xEC) {
            region_->put(off, size, v);
        }
    };
}

uint32_t Rumb::read(uint32_t off)
{
    std::lock_guard<std::mutex> g(lock_);
    if (off < 0x80)
        return mode_ & 2 ? firmware_ : data_[off / 4];
    if (off < 0xA0)
        return range_[(off - 0x80) / 4];
    if (off < 0xE0)
        return ac_[(off - 0xA0) / 4];
    if (off == 0xE4)
        return mode_;
    if (off == 0xE8) {
        // The status read sets bit 3 once earlier reads reach calDelay_. With a delay of 0 the
        // first read already shows it, and with 2 the third read does. A negative delay never
        // calibrates and doesn't count reads.
        bool calibrated = calDelay_ >= 0 && statusReads_++ >= calDelay_;
        return mode_ | (calibrated ? 8u : 0u);
    }
    if (off == 0xE0)
        return 0;
    return region_->get32(off);
}

void Rumb::setData(unsigned ch, float v)
{
    std::lock_guard<std::mutex> g(lock_);
    // The float's bit pattern is stored unchanged, so a driver reading the data word gets its IEEE
    // encoding.
    std::memcpy(&data_[ch], &v, 4);
}

void Rumb::setRange(unsigned ch, uint8_t code)
{
    std::lock_guard<std::mutex> g(lock_);
    unsigned shift = 8 * (ch % 4);
    // Channel ch uses byte ch % 4 of range_[ch / 4], so channel 6 occupies bits 16 to 23 of
    // range_[1].
    range_[ch / 4] = (range_[ch / 4] & ~(0xFFu << shift)) | uint32_t(code) << shift;
}

void Rumb::setAc(unsigned ch, int16_t v)
{
    std::lock_guard<std::mutex> g(lock_);
    unsigned shift = 16 * (ch % 2);
    // Going through uint16_t keeps a negative value to its 16-bit pattern, so it can't spill ones
    // into the other channel's half.
    ac_[ch / 2] = (ac_[ch / 2] & ~(0xFFFFu << shift)) | uint32_t(uint16_t(v)) << shift;
}

} // namespace boardSim

/* --- crate kinds and boot-shell helpers --- */

namespace {

using bspSim::Params;

// This is a function-local static, so the map exists whenever a factory or shell helper first uses
// it, whatever order globals are initialised in.
std::map<std::pair<unsigned long, unsigned long>, std::shared_ptr<bspSim::Region>> &ipSlots()
{
    static std::map<std::pair<unsigned long, unsigned long>, std::shared_ptr<bspSim::Region>> m;
    return m;
}

// The map holds weak pointers so it doesn't keep a board alive; ipSimReady locks one before use.
std::map<std::pair<unsigned long, unsigned long>, std::weak_ptr<boardSim::Ip231>> &ip231s()
{
    static std::map<std::pair<unsigned long, unsigned long>, std::weak_ptr<boardSim::Ip231>> m;
    return m;
}

// Carrier and slot both default to 0, and slot must be 0 to 3.
bool placeOf(const Params &p, unsigned long &carrier, unsigned long &slot, std::string &error)
{
    if (!bspSim::paramNumber(p, "carrier", 0, carrier) || !bspSim::paramNumber(p, "slot", 0, slot) ||
        slot > 3) {
        error = "needs carrier=<A16 base> slot=<0..3>";
        return false;
    }
    return true;
}

// This turns an exception thrown while building a board into error text and a null result, so the
// crate line fails instead of the process.
template <typename Make>
std::shared_ptr<void> tryMake(std::string &error, Make make)
{
    try {
        return make();
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
}

const bspSim::BoardKind ip231Kind("ip231", [](const Params &p, std::string &error) -> std::shared_ptr<void> {
    unsigned long carrier, slot, channels;
    if (!placeOf(p, carrier, slot, error))
        return nullptr;
    if (!bspSim::paramNumber(p, "channels", 16, channels) || (channels != 8 && channels != 16)) {
        error = "ip231 channels= must be 8 or 16";
        return nullptr;
    }
    return tryMake(error, [&] {
        auto b = std::make_shared<boardSim::Ip231>(uint32_t(carrier), unsigned(slot), unsigned(channels));
        // The maps are filled only after the constructor has succeeded, and a later board in the
        // same place replaces the entry.
        ipSlots()[{carrier, slot}] = b->region();
        ip231s()[{carrier, slot}] = b;
        return std::static_pointer_cast<void>(b);
    });
});

const bspSim::BoardKind hy8413Kind("hy8413", [](const Params &p, std::string &error) -> std::shared_ptr<void> {
    unsigned long carrier, slot, cal;
    if (!placeOf(p, carrier, slot, error))
        return nullptr;
    if (!bspSim::paramNumber(p, "cal", 2, cal) || cal > 0xFFFF) {
        error = "hy8413 cal= must be a calibration type";
        return nullptr;
    }
    return tryMake(error, [&]() -> std::shared_ptr<void> {
        auto b = std::make_shared<boardSim::Hy8413>(uint32_t(carrier), unsigned(slot), uint16_t(cal));
        for (unsigned ch = 0; ch < 16; ++ch) {
            unsigned long v;
            std::string key = "data" + std::to_string(ch);
            // An out-of-range data word throws inside tryMake, so the error is reported and the
            // board just built is released.
            if (!bspSim::paramNumber(p, key.c_str(), 0x8000 + 0x100 * ch, v) || v > 0xFFFF)
                throw std::runtime_error("hy8413 " + key + "= must be a 16-bit word");
            b->setData(ch, uint16_t(v));
        }
        ipSlots()[{carrier, slot}] = b->region();
        return b;
    });
});

const bspSim::BoardKind rumbKind("rumb", [](const Params &p, std::string &error) -> std::shared_ptr<void> {
    unsigned long base, fw, delay;
    // The base has the default ~0ul only to detect its absence, which makes base= required; fw
    // defaults to 0x0203 and caldelay to 0.
    if (!bspSim::paramNumber(p, "base", ~0ul, base) || base == ~0ul ||
        !bspSim::paramNumber(p, "fw", 0x0203, fw) || !bspSim::paramNumber(p, "caldelay", 0, delay)) {
        error = "rumb needs base=<A24 address> (fw= and caldelay= optional)";
        return nullptr;
    }
    return tryMake(error, [&]() -> std::shared_ptr<void> {
        auto b = std::make_shared<boardSim::Rumb>(uint32_t(base), uint32_t(fw), int(delay));
        for (unsigned ch = 0; ch < 32; ++ch) {
            auto it = p.find("data" + std::to_string(ch));
            if (it != p.end())
                b->setData(ch, std::stof(it->second));
        }
        return b;
    });
});

} // namespace

extern "C" int ipSimShow(unsigned long carrier, unsigned long slot, unsigned long offset)
{
    auto it = ipSlots().find({carrier, slot});
    // Only whole I/O words below the ID space can be shown, so the last valid offset is idOffset −
    // 2.
    if (it == ipSlots().end() || offset + 2 > ipacSim::idOffset) {
        printf("ipSimShow: no simulated module at carrier 0x%lx slot %lu offset 0x%lx\n", carrier, slot, offset);
        return -1;
    }
    unsigned v = it->second->get16(uint32_t(offset));
    printf("ipSim carrier 0x%lx slot %lu io 0x%02lx = 0x%04x (%u)\n", carrier, slot, offset, v, v);
    fflush(stdout);
    return int(v);
}

extern "C" int ipSimSet(unsigned long carrier, unsigned long slot, unsigned long offset, unsigned long value)
{
    auto it = ipSlots().find({carrier, slot});
    if (it == ipSlots().end() || offset + 2 > ipacSim::idOffset)
        return -1;
    it->second->put16(uint32_t(offset), uint16_t(value));
    return 0;
}

extern "C" int ipSimReady(unsigned long carrier, unsigned long slot, unsigned long mask)
{
    auto it = ip231s().find({carrier, slot});
    // A missing entry and a board that no longer exists both end up as a null board and return -1.
    auto board = it == ip231s().end() ? nullptr : it->second.lock();
    if (!board) {
        printf("ipSimReady: no simulated IP231 at carrier 0x%lx slot %lu\n", carrier, slot);
        return -1;
    }
    board->setReady(uint16_t(mask));
    return 0;
}
