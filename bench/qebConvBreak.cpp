// Breaks the corrector's per-pulse path from outside, to check that qebPulseBench judges it:
// loaded before the object (LD_PRELOAD), it takes the place of one of the object's functions
// as $QEB_BREAK says:
//   wrong   vexaQebConvert gives a constant wrong count
//   skip    vexaQebConvert gives no count on every third pulse (nothing is written)
//   refuse  qebVerifyPulseIdZupaBlob refuses every third blob
// The object's own function is found on the first call, during the bench's warm-up.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "vexaQebUsrConv.h"

namespace {

bool breaking(const char *how)
{
    const char *mode = std::getenv("QEB_BREAK");
    return mode && std::strcmp(mode, how) == 0;
}

bool everyThird()
{
    static std::atomic<unsigned> calls{0};
    return calls.fetch_add(1, std::memory_order_relaxed) % 3 == 2;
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
    static const bool wrong = breaking("wrong"), skip = breaking("skip");
    const vexaQebConvStatus status = real(scaling, Bval, out);
    if (skip && everyThird())
        return vexaQebConvBadValue;
    if (wrong)
        out->dacval = 12345;
    return status;
}

int qebVerifyPulseIdZupaBlob(void *blob, void *mux)
{
    using Fn = int (*)(void *, void *);
    static const Fn real = next<Fn>("qebVerifyPulseIdZupaBlob");
    static const bool refuse = breaking("refuse");
    const int verdict = real(blob, mux);
    return refuse && everyThird() ? -1 : verdict;
}

} // extern "C"
