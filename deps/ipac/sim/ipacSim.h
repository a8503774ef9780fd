/* Simulated IndustryPack modules on the carriers of this build (A16, slot n at base + 0x100 n:
 * I/O space 0x00-0x7F, ID space 0x80-0xFF). A module's simulation claims its slot and serves
 * both spaces through the region's hooks. */
#ifndef INC_ipacSim_H
#define INC_ipacSim_H

#include <bspSim.h>

#include <cstdint>
#include <memory>

namespace ipacSim {

constexpr uint32_t slotSize = 0x100, idOffset = 0x80;

/* The slot's 256 bytes of A16 (carrier at carrierBase). */
std::shared_ptr<bspSim::Region> claimSlot(uint32_t carrierBase, unsigned slot);

/* An ID PROM of the byte format: "IPAC", manufacturer and model at the odd bytes. */
void putIpacId(bspSim::Region &r, uint8_t manufacturer, uint8_t model);

} // namespace ipacSim

#endif
