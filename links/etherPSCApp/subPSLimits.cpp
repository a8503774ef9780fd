// Limit pairs around a power supply's setpoint, for a sub record.
#include "epicsExport.h"
#include "registryFunction.h"
#include "subRecord.h"

extern "C" {

long subPSInit(subRecord *)
{
    return 0;
}

// I/L: the D band, J/K: the E band, both with the floor H. Defaults come from B and C.
long subPSLimits(subRecord *prec)
{
    prec->i = prec->j = prec->b + 1.0;
    prec->k = prec->l = prec->c - 1.0;
    if (!(prec->a > 0.01 && prec->f < 0.01 && prec->g > 0.01))
        return 0;
    if (prec->d > 0.0) {
        double w = prec->a * prec->d;
        if (prec->h > w)
            w = prec->h;
        prec->i = prec->a + w;
        prec->l = prec->a - w;
    }
    if (prec->e > 0.0) {
        double w = prec->e * prec->a;
        if (prec->h > w)
            w = prec->h;
        prec->j = prec->a + w;
        prec->k = prec->a - w;
    }
    return 0;
}

void subPSRegister(void)
{
    registryFunctionAdd("subPSInit", reinterpret_cast<REGISTRYFUNCTION>(subPSInit));
    registryFunctionAdd("subPSLimits", reinterpret_cast<REGISTRYFUNCTION>(subPSLimits));
}
epicsExportRegistrar(subPSRegister);

} // extern "C"

