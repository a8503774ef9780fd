/* Shared pieces of the dependency layers: names that start-up scripts and databases use
 * exist, and say plainly that this build has nothing behind them. */
#ifndef INC_depsLayer_H
#define INC_depsLayer_H

#include "dbCommon.h"
#include "devSup.h"
#include "epicsExport.h"
#include "iocsh.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry table of a device support this build names but does not carry. */
typedef struct depsLayerDset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_write;
    DEVSUPFUN special_linconv;
} depsLayerDset;

/* Refuses a record of a device support that is not carried: prints why, raises an INVALID
 * alarm and keeps the record out of processing. Returns S_dev_noDevSup. */
long depsLayerRefuseRecord(dbCommon *prec, const char *module, const char *dset);

/* A shell command of a module: argument names (all taken as strings) and the text that
 * says what this build lacks. */
typedef struct depsLayerCommand {
    const char *name;
    const char *args[8];
    const char *lacks;
} depsLayerCommand;

/* Registers every command of the table (ended by a null name). */
void depsLayerRegisterCommands(const depsLayerCommand *table);

#ifdef __cplusplus
}
#endif

/* One device-support table whose only work is to refuse its records. */
#define DEPS_LAYER_DSET(module, name)                                                          \
    static long name##_initRecord(void *prec)                                                 \
    {                                                                                         \
        return depsLayerRefuseRecord(static_cast<dbCommon *>(prec), module, #name);           \
    }                                                                                         \
    static long name##_noIo(void *) { return 2; }                                             \
    extern "C" {                                                                              \
    depsLayerDset name = {6, nullptr, nullptr, (DEVSUPFUN)name##_initRecord, nullptr,         \
                          (DEVSUPFUN)name##_noIo, nullptr};                                   \
    epicsExportAddress(dset, name);                                                           \
    }

#endif
