/* IOC statistics: the operating-system interface that every build implements once. */
#ifndef INC_devIocStats_H
#define INC_devIocStats_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    long noOfCpus;
    double cpuLoad; /* whole machine, percent */
    double iocLoad; /* this IOC, percent of the whole machine */
} loadInfo;

typedef struct {
    double numBytesTotal;
    double numBytesFree;
    double numBytesAlloc;
    double numBlocksFree;
    double numBlocksAlloc;
    double maxBlockSizeFree;
} memInfo;

typedef struct {
    int used;
    int max;
} fdInfo;

typedef struct {
    int ierrors;
    int oerrors;
} ifErrInfo;

/* Per row: cluster size in bytes, buffers, free, in use; a first-row size of 0: no figures. */
typedef int clustInfo[2][4];

/* Every function returns 0, or -1 when the figure is not available; text getters always set
   their pointer to a text owned by the layer. */
int devIocStatsInitCpuUsage(void);
int devIocStatsGetCpuUsage(loadInfo *pval);
int devIocStatsInitCpuUtilization(loadInfo *pval);
int devIocStatsGetCpuUtilization(loadInfo *pval);
int devIocStatsInitFDUsage(void);
int devIocStatsGetFDUsage(fdInfo *pval);
int devIocStatsInitMemUsage(void);
int devIocStatsGetMemUsage(memInfo *pval);
int devIocStatsInitWorkspaceUsage(void);
int devIocStatsGetWorkspaceUsage(memInfo *pval);
int devIocStatsInitClusterInfo(void);
int devIocStatsGetClusterInfo(int pool, clustInfo *pval);
int devIocStatsGetClusterUsage(int pool, int *pval);
int devIocStatsInitSuspTasks(void);
int devIocStatsGetSuspTasks(int *pval);
int devIocStatsInitIFErrors(void);
int devIocStatsGetIFErrors(ifErrInfo *pval);
int devIocStatsInitBootInfo(void);
int devIocStatsGetBootLine(char **pval);
int devIocStatsGetStartupScript(char **pval);
int devIocStatsInitSystemInfo(void);
int devIocStatsGetBSPVersion(char **pval);
int devIocStatsGetKernelVersion(char **pval);
int devIocStatsInitHostInfo(void);
int devIocStatsGetHostname(char **pval);
int devIocStatsGetPwd(char **pval);

/* Shared by the layers: the script name and command part from the environment. */
int devIocStatsGetStartupScriptDefault(char **pval);

#ifdef __cplusplus
}
#endif

#endif
