/*
 * The Channel Access server of the IOC (protocol 4.13): name searches over UDP, one TCP
 * circuit per client, beacons, and the casr report.
 *
 * The server joins the IOC through dbServer.h: rsrvRegistrar (named by a registrar() line of
 * rsrv.dbd) registers it, and iocInit then binds its sockets (iocBuild) and starts answering
 * (iocRun). iocShutdown closes every circuit and socket; a later iocInit starts it again.
 *
 * Configuration is read when the server is initialised: EPICS_CAS_SERVER_PORT,
 * EPICS_CAS_INTF_ADDR_LIST, EPICS_CAS_IGNORE_ADDR_LIST, EPICS_CAS_BEACON_ADDR_LIST,
 * EPICS_CAS_AUTO_BEACON_ADDR_LIST, EPICS_CAS_BEACON_PERIOD, EPICS_CAS_BEACON_PORT, each falling
 * back to the matching EPICS_CA_ variable, and EPICS_CA_MAX_ARRAY_BYTES.
 */
#ifndef INC_rsrv_H
#define INC_rsrv_H

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the sockets (no traffic yet). 0 on success. */
int rsrv_init(void);
/* Starts answering searches, accepting circuits and sending beacons. */
int rsrv_run(void);
/* Stops answering searches and sending beacons; circuits stay. */
int rsrv_pause(void);
/* Closes every circuit and socket and waits for the server's threads. */
void rsrv_stop(void);

/* Server report: 0 a summary line per circuit, 1 adds circuit details, 2 adds the channels of
   each circuit and the server's configuration. */
void casr(unsigned level);

/* Number of channels and of client circuits now open. Either pointer may be NULL. */
void casStatsFetch(unsigned *pChanCount, unsigned *pCircuitCount);

/* Registers the server with the IOC and its shell command (casr). Safe to call twice. */
void rsrvRegistrar(void);

#ifdef __cplusplus
}
#endif

#endif
