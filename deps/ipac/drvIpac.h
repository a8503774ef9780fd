/* The IndustryPack layer: carrier boards registered from the start-up script, and the look-up
 * of the modules on them (identification and address spaces). */
#ifndef INC_drvIpac_H
#define INC_drvIpac_H

#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

#define M_ipac (600 << 16)
#define S_IPAC_badTable   (M_ipac | 1)  /* IPAC carrier table invalid */
#define S_IPAC_tooMany    (M_ipac | 2)  /* too many IPAC carriers */
#define S_IPAC_badAddress (M_ipac | 3)  /* bad IPAC carrier or slot number */
#define S_IPAC_badDriver  (M_ipac | 4)  /* bad IPAC carrier parameters */
#define S_IPAC_noModule   (M_ipac | 5)  /* no IP module installed */
#define S_IPAC_noIpacId   (M_ipac | 6)  /* IPAC identifier not found */
#define S_IPAC_badModule  (M_ipac | 8)  /* IP module type mismatch */
#define S_IPAC_notImplemented (M_ipac | 9)

#define IPAC_MAX_CARRIERS 21

typedef enum {
    ipac_addrID = 0,   /* ID PROM space */
    ipac_addrIO = 1,   /* registers */
    ipac_addrIO32 = 2, /* registers, 32-bit */
    ipac_addrMem = 3   /* memory space */
} ipac_addr_t;

/* A carrier driver. initialise parses the configuration text and keeps what it needs in
 * *cPrivate; baseAddr gives a space's local address, or none. */
typedef struct {
    const char *carrierType;
    unsigned short numberSlots;
    int (*initialise)(const char *cardParams, void **cPrivate, unsigned short carrier);
    const char *(*report)(void *cPrivate, unsigned short slot);
    void *(*baseAddr)(void *cPrivate, unsigned short slot, ipac_addr_t space);
} ipac_carrier_t;

/* Registers a carrier; its number is the count of carriers registered before it. */
int ipacAddCarrier(const ipac_carrier_t *pcarrier, const char *cardParams);
int ipacLatestCarrier(void);

/* 0 when a module answers in that place with a valid identifier (format "IPAC" of bytes or
 * "VITA" of words), else S_IPAC_badAddress, S_IPAC_noModule or S_IPAC_noIpacId. */
int ipmCheck(int carrier, int slot);
/* ipmCheck, then the manufacturer and model: S_IPAC_badModule when they differ. */
int ipmValidate(int carrier, int slot, int manufacturerId, int modelId);
void *ipmBaseAddr(int carrier, int slot, ipac_addr_t space);
/* The identification read from the ID PROM (0 when there is none). */
int ipmIdent(int carrier, int slot, int *manufacturerId, int *modelId);

int ipacReport(int interest);
int ipacInitialise(int after);

/* The carriers of this build: "<A16 base>" of the carrier's I/O and ID spaces. */
extern const ipac_carrier_t xy9660;
extern const ipac_carrier_t hy8002;
int ipacAddXy9660(const char *cardParams);
int ipacAddHy8002(const char *cardParams);

#ifdef __cplusplus
}
#endif

#endif
