/* Counters of the timing layer count up to EVR_MAX_INT; the next count starts them at 0 and
 * advances their rollover counter. */
#ifndef INC_evrCount_H
#define INC_evrCount_H

#include "evrMessage.h"

static inline void evrCountUp(epicsUInt32 *count_p, epicsUInt32 *rollover_p)
{
    if (*count_p < EVR_MAX_INT) {
        ++*count_p;
    } else {
        *count_p = 0;
        ++*rollover_p;
    }
}

#endif
