/* Configuration parameters read from the environment, with the defaults Base ships. */
#ifndef INC_envDefs_H
#define INC_envDefs_H

#ifdef __cplusplus
extern "C" {
#endif

struct in_addr;

typedef struct envParam {
    const char *name;  /* name of the environment variable */
    const char *pdflt; /* value when the variable is not set */
} ENV_PARAM;

extern const ENV_PARAM EPICS_CA_ADDR_LIST;
extern const ENV_PARAM EPICS_CA_CONN_TMO;
extern const ENV_PARAM EPICS_CA_AUTO_ADDR_LIST;
extern const ENV_PARAM EPICS_CA_REPEATER_PORT;
extern const ENV_PARAM EPICS_CA_SERVER_PORT;
extern const ENV_PARAM EPICS_CA_MAX_ARRAY_BYTES;
extern const ENV_PARAM EPICS_CA_BEACON_PERIOD;
extern const ENV_PARAM EPICS_CA_MAX_SEARCH_PERIOD;
extern const ENV_PARAM EPICS_CAS_INTF_ADDR_LIST;
extern const ENV_PARAM EPICS_CAS_IGNORE_ADDR_LIST;
extern const ENV_PARAM EPICS_CAS_AUTO_BEACON_ADDR_LIST;
extern const ENV_PARAM EPICS_CAS_BEACON_ADDR_LIST;
extern const ENV_PARAM EPICS_CAS_SERVER_PORT;
extern const ENV_PARAM EPICS_CAS_BEACON_PERIOD;
extern const ENV_PARAM EPICS_CAS_BEACON_PORT;
extern const ENV_PARAM EPICS_TIMEZONE;
extern const ENV_PARAM EPICS_TS_NTP_INET;
extern const ENV_PARAM EPICS_IOC_LOG_PORT;
extern const ENV_PARAM EPICS_IOC_LOG_INET;
extern const ENV_PARAM EPICS_IOC_LOG_FILE_NAME;
extern const ENV_PARAM EPICS_IOC_LOG_FILE_COMMAND;
extern const ENV_PARAM EPICS_IOC_LOG_FILE_LIMIT;
extern const ENV_PARAM EPICS_CMD_PROTO_PORT;
extern const ENV_PARAM EPICS_AR_PORT;
extern const ENV_PARAM IOCSH_PS1;
extern const ENV_PARAM IOCSH_HISTSIZE;

#define EPICS_ENV_VARIABLE_COUNT 26

/* Every parameter above, ended by NULL. */
extern const ENV_PARAM *env_param_list[EPICS_ENV_VARIABLE_COUNT + 1];

/* The variable's value, else the default; NULL when that is empty. */
const char *envGetConfigParamPtr(const ENV_PARAM *pParam);
/* As envGetConfigParamPtr, copied into pBuf (bufDim bytes, always terminated).
   Returns pBuf, or NULL (pBuf untouched) when there is no value. */
char *envGetConfigParam(const ENV_PARAM *pParam, int bufDim, char *pBuf);

/* The typed getters return 0, or -1 when the parameter is empty or does not parse (the second
   case is reported naming the variable); the result is untouched on failure. */
long envGetDoubleConfigParam(const ENV_PARAM *pParam, double *pDouble);
long envGetLongConfigParam(const ENV_PARAM *pParam, long *pLong);
/* *pBool is 1 for "YES" (any case), 0 for anything else. */
long envGetBoolConfigParam(const ENV_PARAM *pParam, int *pBool);
/* A dotted address, a host name or a raw 32-bit number; a ":port" suffix is ignored. */
long envGetInetAddrConfigParam(const ENV_PARAM *pParam, struct in_addr *pAddr);
/* A port above 5000 and below 65536; otherwise (reported) defaultPort. */
unsigned short envGetInetPortConfigParam(const ENV_PARAM *pParam, unsigned short defaultPort);

/* Print "NAME: value" or "NAME is undefined". */
long envPrtConfigParam(const ENV_PARAM *pParam);
/* envPrtConfigParam for every parameter of env_param_list. */
long epicsPrtEnvParams(void);

void epicsEnvSet(const char *name, const char *value);
void epicsEnvUnset(const char *name);
/* name NULL or empty: print the whole environment as NAME=value lines. */
void epicsEnvShow(const char *name);

#ifdef __cplusplus
}
#endif

#endif
