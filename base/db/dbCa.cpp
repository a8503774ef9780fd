// Channel Access links. Without a Channel Access client in the IOC every such link is
// disconnected; this file is the one place that changes when the client arrives.
#include <cstdio>
#include <cstring>
#include <string>

#include "dbAccess.h"
#include "dbCa.h"
#include "dbRuntimePvt.h"
#include "dbStaticLib.h"

namespace {

struct caLink {
    std::string pvname;
    bool connected = false;
    unsigned long nDisconnect = 0;
    unsigned long nNoWrite = 0;
};

caLink *caOf(const struct link *plink)
{
    return plink->type == CA_LINK ? static_cast<caLink *>(plink->value.pv_link.pvt) : nullptr;
}

} // namespace

extern "C" {

void dbCaLinkInit(void) {}
void dbCaLinkInitWait(void) {}
void dbCaRun(void) {}
void dbCaPause(void) {}
void dbCaShutdown(void) {}

void dbCaAddLink(struct link *plink)
{
    auto *pca = new caLink;
    pca->pvname = plink->value.pv_link.pvname ? plink->value.pv_link.pvname : "";
    plink->value.pv_link.pvt = pca;
    plink->type = CA_LINK;
}

void dbCaRemoveLink(struct link *plink)
{
    delete caOf(plink);
    plink->value.pv_link.pvt = nullptr;
}

long dbCaGetLink(struct link *plink, short dbrType, void *pbuffer, epicsEnum16 *pstat,
                 epicsEnum16 *psevr, long *nRequest)
{
    caLink *pca = caOf(plink);
    if (!pca || !pca->connected) {
        if (nRequest)
            *nRequest = 0;
        return -1;
    }
    return -1;
}

long dbCaPutLink(struct link *plink, short dbrType, const void *pbuffer, long nRequest)
{
    caLink *pca = caOf(plink);
    if (pca && !pca->connected)
        ++pca->nNoWrite;
    return -1;
}

int dbCaIsLinkConnected(const struct link *plink)
{
    caLink *pca = caOf(plink);
    return pca && pca->connected;
}

long dbCaGetNelements(const struct link *plink, long *nelements)
{
    *nelements = 0;
    return -1;
}

long dbCaGetAlarm(const struct link *plink, epicsEnum16 *pstat, epicsEnum16 *psevr)
{
    return -1;
}

long dbCaGetTimeStamp(const struct link *plink, epicsTimeStamp *pstamp) { return -1; }

int dbCaGetLinkDBFtype(const struct link *plink) { return -1; }

long dbcar(const char *recordname, int level)
{
    int nLinks = 0, nConnected = 0;
    unsigned long nNoWrite = 0, nDisconnect = 0;
    bool all = !recordname || !*recordname || std::strcmp(recordname, "*") == 0;
    bool found = all;
    dbRtForEachRecord([&](dbCommon *prec) {
        if (!all && std::strcmp(prec->name, recordname) != 0)
            return;
        found = true;
        dbRtForEachLink(prec, [&](dbFldDes *pfld, DBLINK *plink) {
            caLink *pca = caOf(plink);
            if (!pca)
                return;
            ++nLinks;
            nNoWrite += pca->nNoWrite;
            nDisconnect += pca->nDisconnect;
            if (pca->connected) {
                ++nConnected;
                if (level > 1)
                    printf("%28s.%-4s --> %-28s connected\n", prec->name, pfld->name,
                           pca->pvname.c_str());
            } else if (level > 0) {
                printf("%28s.%-4s --> %-28s not connected\n", prec->name, pfld->name,
                       pca->pvname.c_str());
            }
        });
    });
    if (!found) {
        printf("Record %s not found\n", recordname);
        return -1;
    }
    printf("Total %d CA link%s; %d connected, %d not connected.\n", nLinks,
           nLinks == 1 ? "" : "s", nConnected, nLinks - nConnected);
    printf("    %d can't read, %d can't write.  (%lu disconnects, %lu writes prohibited)\n\n",
           0, 0, nDisconnect, nNoWrite);
    return 0;
}

} // extern "C"
