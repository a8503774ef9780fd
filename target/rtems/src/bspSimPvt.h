/* Shared between the stand-in's bus units. */
#ifndef INC_bspSimPvt_H
#define INC_bspSimPvt_H

#include <bspSim.h>

#include <chrono>

namespace bspSim {
/* A region over base..base+size, entered in the bus map; release runs once it is dropped.
 * Throws when the space overlaps a claimed region. */
std::shared_ptr<Region> makeRegion(uint8_t *base, std::size_t size, ByteOrder order,
                                   std::function<void()> release);

/* Interrupt level is the timers' clock: it calls timersExpire by `due` at the latest. */
void interruptClockAt(std::chrono::steady_clock::time_point due);
/* At interrupt level: runs the routines of the timers due by `now`; returns when the next is due
 * (time_point::max() when none runs). */
std::chrono::steady_clock::time_point timersExpire(std::chrono::steady_clock::time_point now);
} // namespace bspSim

#endif
