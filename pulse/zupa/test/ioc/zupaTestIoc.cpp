// A soft IOC shell with the fast link, for tests driven from outside: runs the start-up
// script given, then reads commands from standard input. Two test commands reach the
// reader's side of the link, which the system's own shell commands do not offer.
#include <cstdio>
#include <cstdlib>

#include "iocsh.h"
#include "zupa.h"

namespace {

const iocshArg subArg0 = {"ZUPA ID", iocshArgInt};
const iocshArg subArg1 = {"sync", iocshArgInt};
const iocshArg *const subArgs[] = {&subArg0, &subArg1};
const iocshFuncDef subDef = {"zupaTestSubscribe", 2, subArgs};
void subCall(const iocshArgBuf *a)
{
    const int st = zupaSubscribe(ZupaID(unsigned(a[0].ival)), a[1].ival);
    std::printf("zupaSubscribe 0x%08x: %s\n", unsigned(a[0].ival), zupaStrerror(st));
}

const iocshArg getArg0 = {"ZUPA ID", iocshArgInt};
const iocshArg *const getArgs[] = {&getArg0};
const iocshFuncDef getDef = {"zupaTestGetBlob", 1, getArgs};
void getCall(const iocshArgBuf *a)
{
    const ZupaID id = ZupaID(unsigned(a[0].ival));
    ZupaBlobRef b = nullptr;
    const int st = zupaGetBlob(id, &b, 0);
    if (st) {
        std::printf("zupaGetBlob 0x%08x: %s\n", unsigned(id), zupaStrerror(st));
        return;
    }
    std::printf("zupaGetBlob 0x%08x: type %u nelm %u value %.6f pulse id %u\n", unsigned(id),
                unsigned(b->hdr.type), unsigned(b->hdr.nelm),
                b->hdr.type == ZUPA_TYPE_DBL && b->hdr.nelm ? b->dref.p_dbl[0] : 0.0,
                unsigned(ZUPA_BLOB_PULSEID(b)));
    zupaReleaseBlob(&b);
}

} // namespace

int main(int argc, char **argv)
{
    iocshRegisterCommon();
    zupaRegistrar();
    iocshRegister(&subDef, subCall);
    iocshRegister(&getDef, getCall);
    if (argc > 1 && iocsh(argv[1]) != 0)
        return 1;
    iocsh(nullptr);
    const int st = zupa_exit();
    std::printf("zupa_exit: %s\n", zupaStrerror(st));
    return st ? 1 : 0;
}
