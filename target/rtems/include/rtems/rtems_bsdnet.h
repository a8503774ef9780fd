/* The network stack's configuration results that the IOC reads. */
#ifndef INC_rtems_bsdnet_H
#define INC_rtems_bsdnet_H

#ifdef __cplusplus
extern "C" {
#endif

/* The command line received by BOOTP; NULL when none was received. */
extern char *rtems_bsdnet_bootp_cmdline;

#ifdef __cplusplus
}
#endif

#endif
