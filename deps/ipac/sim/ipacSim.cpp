/*
 * Gives tests a simulated slot and ID PROM: claimSlot claims a slot's 256 bytes on the simulated
 * bus, and putIpacId writes the byte-format identifier that drvIpac looks for.
 */
#include "ipacSim.h"

#include <stdexcept>

namespace ipacSim {

std::shared_ptr<bspSim::Region> claimSlot(uint32_t carrierBase, unsigned slot)
{
    if (slot > 3)
        throw std::runtime_error("IndustryPack slot must be 0..3");
    return bspSim::claimVme(0x2d, carrierBase + slotSize * slot, slotSize);
}

void putIpacId(bspSim::Region &r, uint8_t manufacturer, uint8_t model)
{
    const char ipac[] = "IPAC";
    for (unsigned i = 0; i < 4; ++i)
        r.put8(idOffset + 2 * i + 1, uint8_t(ipac[i]));
    r.put8(idOffset + 0x09, manufacturer);
    r.put8(idOffset + 0x0B, model);
}

} // namespace ipacSim
