// Breaks the corrector's per-pulse path from outside, to check that qebPulseBench judges it:
// loaded before the object (LD_PRELOAD), it takes the place of one of the object's functions
// as $QEB_BREAK says:
//   wrong     vexaQebConvert gives a constant wrong count
//   skip      vexaQebConvert gives no count on every third pulse (nothing is written)
//   refuse    qebVerifyPulseIdZupaBlob refuses every third blob
//   recovery  vexaQebConvert gives a wrong count on the first pulse after invalid patterns
//   invalid   evrTimeGetFromPipeline shows every third current pattern as a timeout's, with
//             no timeout
// Every third counts only pulses on valid patterns, as the bench's unit QEB1 recorded them (or,
// for invalid, as the pipeline holds them): those the bench judges, however many the host's
// disruptions set apart. The object's own functions are found on the first call, during the
// bench's warm-up.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "drvQeb.h"
#include "evrTime.h"
#include "vexaQebUsrConv.h"

namespace {

bool breaking(const char *how)
{
    const char *mode = std::getenv("QEB_BREAK");
    return mode && std::strcmp(mode, how) == 0;
}

bool validPulse()
{
    using Find = qeb_ts *(*)(const char *);
    static const Find find = reinterpret_cast<Find>(dlsym(RTLD_DEFAULT, "findQeb"));
    static const qeb_ts *unit = find ? find("QEB1") : nullptr;
    if (!unit)
        return true;
    const patternMatches_ts &c = unit->current;
    return c.patternStatus == PATTERN_OK &&
           PULSEID(c.prev_timestamp[c.matchedDataSlot]) != PULSEID_INVALID;
}

bool everyThird(bool valid)
{
    static std::atomic<unsigned> calls{0};
    return valid && calls.fetch_add(1, std::memory_order_relaxed) % 3 == 2;
}

// Only the pull function calls the conversion, once a pulse.
bool firstAfterInvalid()
{
    static bool invalidBefore = false;
    const bool valid = validPulse(), first = valid && invalidBefore;
    invalidBefore = !valid;
    return first;
}

template <class Fn> Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

vexaQebConvStatus vexaQebConvert(const vexaQebScaling *scaling, double Bval, vexaQebConv *out)
{
    using Fn = vexaQebConvStatus (*)(const vexaQebScaling *, double, vexaQebConv *);
    static const Fn real = next<Fn>("vexaQebConvert");
    static const bool wrong = breaking("wrong"), skip = breaking("skip"),
                      recovery = breaking("recovery");
    const vexaQebConvStatus status = real(scaling, Bval, out);
    if (skip && everyThird(validPulse()))
        return vexaQebConvBadValue;
    if (wrong || (recovery && firstAfterInvalid()))
        out->dacval = 12345;
    return status;
}

int qebVerifyPulseIdZupaBlob(const struct ZupaBlob *blob, mux_ts *mux)
{
    using Fn = decltype(&qebVerifyPulseIdZupaBlob);
    static const Fn real = next<Fn>("qebVerifyPulseIdZupaBlob");
    static const bool refuse = breaking("refuse");
    const int verdict = real(blob, mux);
    return refuse && everyThird(validPulse()) ? -1 : verdict;
}

int evrTimeGetFromPipeline(epicsTimeStamp *time, evrTimeId_te id, evrModifier_ta modifier_a,
                           epicsUInt32 *patternStatus_p, epicsUInt32 *edefAvgDoneMask_p,
                           epicsUInt32 *edefMinorMask_p, epicsUInt32 *edefMajorMask_p)
{
    static const auto real = next<decltype(&evrTimeGetFromPipeline)>("evrTimeGetFromPipeline");
    static const bool invalid = breaking("invalid");
    const int status = real(time, id, modifier_a, patternStatus_p, edefAvgDoneMask_p,
                            edefMinorMask_p, edefMajorMask_p);
    if (invalid && id == evrTimeCurrent && time && patternStatus_p &&
        everyThird(*patternStatus_p == PATTERN_OK && PULSEID(*time) != PULSEID_INVALID)) {
        *patternStatus_p = PATTERN_TIMEOUT;
        time->nsec |= PULSEID_INVALID;
    }
    return status;
}

} // extern "C"
