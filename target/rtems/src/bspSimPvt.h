/* Shared between the stand-in's bus units. */
#ifndef INC_bspSimPvt_H
#define INC_bspSimPvt_H

#include <bspSim.h>

namespace bspSim {
/* A region over base..base+size, entered in the bus map; release runs once it is dropped.
 * Throws when the space overlaps a claimed region. */
std::shared_ptr<Region> makeRegion(uint8_t *base, std::size_t size, ByteOrder order,
                                   std::function<void()> release);
} // namespace bspSim

#endif
