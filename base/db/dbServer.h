/* Servers of the IOC (the Channel Access server) join iocInit, iocPause and the reports
 * through this table. */
#ifndef INC_dbServer_H
#define INC_dbServer_H

#include <stddef.h>
#include "ellLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dbServer {
    ELLNODE node;
    const char *name;
    void (*report)(unsigned level);
    void (*stats)(unsigned *channels, unsigned *clients);
    int (*client)(char *pbuf, size_t len);
    void (*init)(void);   /* iocBuild: bind sockets, no traffic yet */
    void (*run)(void);    /* iocRun: start answering */
    void (*pause)(void);  /* iocPause */
    void (*stop)(void);   /* IOC shutdown */
} dbServer;

/* Before iocInit; returns non-zero when a server of that name is already registered. */
int dbRegisterServer(dbServer *psrv);
void dbsr(unsigned level);

/* Called by iocInit. */
void dbInitServers(void);
void dbRunServers(void);
void dbPauseServers(void);
void dbStopServers(void);

#ifdef __cplusplus
}
#endif

#endif
