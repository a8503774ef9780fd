/* Simulated boards of subsystem 7 on the stand-in's VME bus: the IP231 and IP-ADC-8413
 * IndustryPack modules (on the A16 carriers of ipac) and the rumb board (A24). Each keeps its
 * registers in its region; tests and the boot shell read and drive them.
 *
 * Crate lines:  ip231 carrier=0x0000 slot=0 [channels=16]
 *               hy8413 carrier=0x0000 slot=1 [cal=2] [data<n>=<word>]
 *               rumb base=0x100000 [fw=0x0203] [caldelay=0] [data<n>=<float>]
 * Boot-shell helpers:  ipSimShow(carrier, slot, offset) prints an I/O word,
 *                      ipSimSet(carrier, slot, offset, value) writes one,
 *                      ipSimReady(carrier, slot, mask) sets an IP231's write-status bits. */
#ifndef INC_boardSims_H
#define INC_boardSims_H

#include <bspSim.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace boardSim {

/* The calibration bytes the IP231 simulation carries for channel n. */
int16_t ip231OffsetErr(unsigned n);
int16_t ip231GainErr(unsigned n);
/* The calibration words the IP-ADC-8413 simulation carries for channel n (offset binary). */
uint16_t hy8413CalWord(unsigned n, unsigned j);

class Ip231 {
public:
    Ip231(uint32_t carrierBase, unsigned slot, unsigned channels = 16);
    uint16_t data(unsigned ch) const { return region_->get16(2 * ch); }
    uint16_t reg(uint32_t off) const { return region_->get16(off); }
    /* Write-status bits the module shows (all ready by default). */
    void setReady(uint16_t mask) { ready_ = mask; }
    unsigned long statusPolls() const { return polls_; }
    std::shared_ptr<bspSim::Region> region() const { return region_; }
private:
    std::shared_ptr<bspSim::Region> region_;
    std::atomic<uint16_t> ready_{0xFFFF};
    std::atomic<unsigned long> polls_{0};
};

class Hy8413 {
public:
    Hy8413(uint32_t carrierBase, unsigned slot, uint16_t calType = 2);
    void setData(unsigned ch, uint16_t v) { region_->put16(0x10 + 2 * ch, v); }
    uint16_t io(unsigned word) const { return region_->get16(2 * word); }
    void setIo(unsigned word, uint16_t v) { region_->put16(2 * word, v); }
    /* A calibration word as the module holds it (page 1..3, word within the page). */
    void setPageWord(unsigned page, unsigned word, uint16_t v);
    void setIdWord(unsigned word, uint16_t v) { std::lock_guard<std::mutex> g(lock_); pages_[0][word] = v; }
    std::shared_ptr<bspSim::Region> region() const { return region_; }
private:
    uint16_t idWord(unsigned word) const;
    std::shared_ptr<bspSim::Region> region_;
    mutable std::mutex lock_;
    uint16_t pages_[4][64] = {};
};

class Rumb {
public:
    Rumb(uint32_t a24, uint32_t firmware = 0x0203, int calDelayPolls = 0);
    void setData(unsigned ch, float v);
    void setRange(unsigned ch, uint8_t code);
    void setAc(unsigned ch, int16_t v);
    /* A register as a driver reads it. */
    uint32_t reg(uint32_t off) { return read(off & ~3u); }
    unsigned resets() const { return resets_; }
    std::shared_ptr<bspSim::Region> region() const { return region_; }
private:
    uint32_t read(uint32_t off);
    std::shared_ptr<bspSim::Region> region_;
    mutable std::mutex lock_;
    uint32_t firmware_;
    int calDelay_, statusReads_ = 0;
    uint32_t data_[32] = {}, range_[8] = {}, ac_[16] = {};
    uint32_t mode_ = 0;
    std::atomic<unsigned> resets_{0};
};

} // namespace boardSim

#endif
