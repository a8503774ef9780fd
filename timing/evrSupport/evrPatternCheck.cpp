// Matching a pattern against a beam code, a time slot and inclusion and exclusion masks.
#include "evrPattern.h"
#include "evrTime.h"

extern "C" int evrPatternCheck(epicsUInt32 beamCode, epicsUInt32 timeSlot,
                               const evrModifier_ta inclusion_a, const evrModifier_ta exclusion_a,
                               const evrModifier_ta modifier_a)
{
    if (beamCode && beamCode != BEAMCODE(modifier_a))
        return 0;
    if (timeSlot && timeSlot != TIMESLOT(modifier_a))
        return 0;
    // Word 0 carries the beam code and flags, not masks.
    for (int k = 1; k < EVR_MODIFIER_MAX; ++k) {
        if ((modifier_a[k] & inclusion_a[k]) != inclusion_a[k])
            return 0;
        if (modifier_a[k] & exclusion_a[k])
            return 0;
    }
    return 1;
}
