// Sequencer run time built without the Channel Access client: instances get no channels
// unless a layer is installed.
#include "seqPvt.h"

namespace seqrt {
PvLayerFactory channelAccessLayerFactory() { return nullptr; }
} // namespace seqrt
