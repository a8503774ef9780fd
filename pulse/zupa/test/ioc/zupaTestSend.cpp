// Sends one blob of doubles on the fast link, time-stamped with a given pulse identifier.
// usage: zupaTestSend prefix[:port] id pulse value...
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "epicsTime.h"
#include "zupa.h"
#include "zupaPulseId.h"

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s prefix[:port] id pulse value...\n", argv[0]);
        return 2;
    }
    std::vector<double> v;
    for (int i = 4; i < argc; ++i)
        v.push_back(std::strtod(argv[i], nullptr));
    epicsTimeStamp ts = zupaTestPulseStamp(unsigned(std::strtoul(argv[3], nullptr, 0)));
    ZupaBlob b{};
    b.hdr.vers = ZUPA_VERSION;
    b.hdr.type = ZUPA_TYPE_DBL;
    b.hdr.nelm = uint16_t(v.size());
    b.hdr.idnt = ZupaID(std::strtoul(argv[2], nullptr, 0));
    b.hdr.tsHi = ts.secPastEpoch;
    b.hdr.tsLo = ts.nsec;
    b.dref.p_dbl = v.data();
    int st = zupaInit(argv[1], 0);
    if (!st)
        st = zupaPutBlob(&b);
    std::printf("zupaPutBlob: %s\n", zupaStrerror(st));
    zupa_exit();
    return st ? 1 : 0;
}
