/* Synchronous Modbus/TCP client: one link is one TCP connection to one server with a fixed
 * unit identifier. Every request is sent and answered in the calling thread under the link's
 * mutex; transport and protocol faults close the connection and leave their error word in
 * the link, exception replies keep it. Reconnecting is the caller's business. */
#ifndef INC_ModBusTCPClnt_H
#define INC_ModBusTCPClnt_H

#include <netinet/in.h>

#include "epicsMutex.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef BOOL
typedef int BOOL;
#endif

/* Link states kept in linkStat: a refused connect leaves MBT_LINK_REFUSED, while a connect that
   times out and any request that fails on the transport or protocol leave MBT_LINK_NOT_CONNECTED. */
enum {
    MBT_LINK_NOT_CONNECTED = 0,
    MBT_LINK_CONNECTED = 1,
    MBT_LINK_CONNECTING = 2,
    MBT_LINK_REFUSED = 3,
};

typedef struct ModBusTCP_CB {
    epicsMutexId semMbt;
    char *name;
    struct sockaddr_in addr;
    /* Socket descriptor; it is -1 whenever the link holds no connection, both after MBT_Init and
       after a fault has closed it. */
    int sFd;
    int linkStat;
    /* Counts successful connects; calling MBT_Connect on a link that is already connected neither
       reconnects nor counts. */
    unsigned NthOfConn;
    /* Holds an MBTC_ERR_ word from mbtCodec.h. A request on a closed link sets it to
       MBTC_ERR_NO_CONNECTION, and a successful connect sets it to 0. */
    unsigned lastErr;
    /* Counts exception replies; this count and NofPackets both restart at 0 on each connect. */
    unsigned remoteErrCnt;
    unsigned NofPackets;
    /* Transaction identifier, advanced once per request with a 16-bit wrap: starting from 0xFFFE,
       four requests leave it at 2. */
    unsigned short LtID;
    unsigned char UNIT;
} ModBusTCP_CB;

typedef ModBusTCP_CB *ModBusTCP_Link;

extern int MBT_DRV_DEBUG;

ModBusTCP_Link MBT_Init(char *deviceName, char *deviceIP, unsigned short port, unsigned char UNIT);
int MBT_Connect(ModBusTCP_Link link, unsigned toutsec);
/* An errCode of 0 closes the connection but leaves lastErr as it was. */
int MBT_Disconnect(ModBusTCP_Link link, unsigned errCode);
int MBT_Release(ModBusTCP_Link link);

const char *MBT_GetName(ModBusTCP_Link link);
int MBT_GetLinkStat(ModBusTCP_Link link, int *pLinkStat);
int MBT_GetNthOfConn(ModBusTCP_Link link, unsigned *pNthOfConn);
int MBT_GetLastErr(ModBusTCP_Link link, unsigned *pLastErr);
int MBT_GetRemoteErrCnt(ModBusTCP_Link link, unsigned *pRemoteErrCnt);
int MBT_GetNofPackets(ModBusTCP_Link link, unsigned *pNofPackets);
int MBT_GetUNIT(ModBusTCP_Link link, unsigned char *pUNIT);
int MBT_GetAddr(ModBusTCP_Link link, struct sockaddr_in *pAddr);

/* With a count of zero this returns 0 without looking at the link, as functions 3, 16 and 23 also
   do; a null link gives -1. */
int MBT_Function1(ModBusTCP_Link link, unsigned short bROoffset, unsigned short RBitCount,
                  unsigned char *pRByteData, unsigned toutsec);
int MBT_Function2(ModBusTCP_Link link, unsigned short bRIoffset, unsigned short RBitCount,
                  unsigned char *pRByteData, unsigned toutsec);
int MBT_Function3(ModBusTCP_Link link, unsigned short wRIORoffset, unsigned short RWordCount,
                  unsigned short *pRWordData, unsigned toutsec);
int MBT_Function4(ModBusTCP_Link link, unsigned short wRIRoffset, unsigned short RWordCount,
                  unsigned short *pRWordData, unsigned toutsec);
int MBT_Function5(ModBusTCP_Link link, unsigned short bWOoffset, BOOL state, unsigned toutsec);
int MBT_Function6(ModBusTCP_Link link, unsigned short wWORoffset, unsigned short Wworddata,
                  unsigned toutsec);
int MBT_Function8(ModBusTCP_Link link, unsigned short subFunction, unsigned short WDworddata,
                  unsigned short *pRDworddata, unsigned toutsec);
int MBT_Function15(ModBusTCP_Link link, unsigned short bWOoffset, unsigned short WBitCount,
                   unsigned char *pWByteData, unsigned toutsec);
int MBT_Function16(ModBusTCP_Link link, unsigned short wWORoffset, unsigned short WWordCount,
                   unsigned short *pWWordData, unsigned toutsec);
int MBT_Function23(ModBusTCP_Link link, unsigned short wRIRoffset, unsigned short RWordCount,
                   unsigned short *pRWordData, unsigned short wWORoffset,
                   unsigned short WWordCount, unsigned short *pWWordData, unsigned toutsec);

/* Writes at most len - 1 characters plus the terminator, so len 5 gives "MBTC". A code it cannot
   place returns -1 and leaves the buffer untouched. */
int MBT_ErrCodeToString(unsigned errCode, char *errString, int len);

int MBT_Test(char *IPAddr);

#ifdef __cplusplus
}
#endif

#endif
