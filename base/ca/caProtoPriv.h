// Shared between the codec's own sources; not part of the interface.
#ifndef INC_caProtoPriv_H
#define INC_caProtoPriv_H

#include <cstdint>

// caDbrSize without the size_t limit, for checks against 32-bit counts.
std::uint64_t caDbrSize64(unsigned type, std::uint64_t count);

#endif
