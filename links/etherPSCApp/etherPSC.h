/* Ethernet power-supply controller link: nodes, signal slots and the driver's entry points.
 *
 * Each controller is a node reached over UDP port 2000; a node has 64 signal slots and one
 * record attaches to each used slot. Outputs only mark their slot pending; the send thread
 * delivers it. Inputs are completed by the receive thread when a reply changes their slot.
 */
#ifndef INC_etherPSC_H
#define INC_etherPSC_H

#include <netinet/in.h>

#include "epicsMutex.h"
#include "epicsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dbCommon;
struct bitbusio;
struct etherPSCNode;

#define ETHERPSC_PORT      2000
#define ETHERPSC_NSIGNALS  64
#define ETHERPSC_TEXTLEN   40
#define ETHERPSC_MAXREPLY  512
#define ETHERPSC_COMM_NSTA 9 /* communication alarm */

/* Signal slot. The node lock guards nsta, set and val; precord only changes during record
 * initialisation. */
typedef struct PSCRECORD {
    struct dbCommon *precord;
    int nsta;
    int set; /* 0 nothing pending, 1 new value to send, 2 sent, awaiting acknowledgement */
    union {
        float ai;
        struct {
            double next; /* value to send */
            double last; /* value last sent */
        } ao;
        int bi;
        int bo;
        long li;
        char si[ETHERPSC_TEXTLEN];
    } val;
    struct etherPSCNode *pnode; /* owner, for its lock */
    unsigned char signal;
    unsigned char filled; /* val holds something the controller or the driver stored */
} PSCRECORD;

typedef struct etherPSCNode {
    struct etherPSCNode *pnode; /* next node */
    struct sockaddr_in sockAddr;
    unsigned sockAddrSize;
    epicsUInt16 present;
    epicsUInt16 busy;
    epicsUInt16 unanswered;
    epicsMutexId lock; /* hands slot values and flags between record writes and the threads */
    PSCRECORD record[ETHERPSC_NSIGNALS];
} ETHERPSCNODE;

typedef struct {
    int sock;
    ETHERPSCNODE *pnode; /* list head; grows only during record initialisation */
} ETHERPSC;

/* A request as built by the driver: datalength bytes from cmd onwards go on the wire. */
typedef struct {
    epicsUInt16 datalength;
    epicsUInt16 port;
    epicsUInt8 cmd;
    epicsUInt8 rsp;
    epicsUInt8 data[256];
} ETHERPSCMSG;

extern ETHERPSC etherpsc;
/* Poll period of the send thread in seconds. */
extern double EtherPSCDelay;

/* Attaches a record to its node's signal slot; 2 on success, -1 when refused. */
long etherPSCdrvInitRecord(struct bitbusio *link, struct dbCommon *record);
long Ether_io_report(int level);

#ifdef __cplusplus
}
#endif

#endif
