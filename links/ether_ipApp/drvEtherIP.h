/* The driver side of the PLC link: named PLCs, their scan lists by period, the tags in them
 * with the typed data of their last read, and the callbacks the scan thread calls after each
 * transfer. Nothing is ever deleted; a tag may move to a faster list.
 *
 * Lock order: driver lock, then a PLC's lock, then a tag's data lock. Record locks are taken
 * by the scan thread after the PLC lock and never inside a data lock. */
#ifndef INC_drvEtherIP_H
#define INC_drvEtherIP_H

#include "epicsMutex.h"
#include "epicsThread.h"
#include "epicsTime.h"

#include "ether_ip.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ETHERIP_MAJOR 2
#define ETHERIP_MINOR 16

/* Intrusive doubly linked lists: a node's first member is its DLL_Node. */
typedef struct DLL_Node {
    struct DLL_Node *prev;
    struct DLL_Node *next;
} DLL_Node;

typedef struct DL_List {
    DLL_Node *first;
    DLL_Node *last;
} DL_List;

void DLL_init(DL_List *list);
void DLL_append(DL_List *list, DLL_Node *node);
void DLL_unlink(DL_List *list, DLL_Node *node);
#define DLL_first(type, list) ((type *)(list)->first)
#define DLL_next(type, node) ((type *)((DLL_Node *)(node))->next)

typedef void (*EIPCallback)(void *arg);

typedef struct TagCallback {
    DLL_Node node;
    EIPCallback callback;
    void *arg;
} TagCallback;

struct ScanList;

typedef struct TagInfo {
    DLL_Node node;
    struct ScanList *scanlist;   /* NULL while being moved */
    char *string_tag;            /* as registered; the key */
    ParsedTag *tag;
    size_t elements;             /* only ever increased */
    size_t cip_r_request_size;   /* 0: not readable (or not yet learned) */
    size_t cip_r_response_size;
    size_t cip_w_request_size;
    size_t cip_w_response_size;
    epicsMutexId data_lock;
    size_t data_size;            /* capacity of data */
    size_t valid_data_size;      /* 0: no valid data */
    eip_bool do_write;           /* device support asks for data to be written */
    eip_bool is_writing;         /* the transfer being built or in flight writes this tag */
    CN_USINT *data;              /* UINT type code, then the elements */
    double transfer_time;        /* seconds of the last round trip that carried the tag */
    size_t oversize_told;        /* limit the tag was last said to exceed, 0 when it fits;
                                    the scan thread's own */
    DL_List callbacks;
} TagInfo;

struct PLC;

typedef struct ScanList {
    DLL_Node node;
    struct PLC *plc;
    eip_bool enabled;
    double period;
    size_t list_errors;
    size_t sched_errors;
    epicsTimeStamp scan_time;
    epicsTimeStamp scheduled_time;
    double min_scan_time;
    double max_scan_time;
    double last_scan_time;
    DL_List taginfos;
} ScanList;

typedef struct PLC {
    DLL_Node node;
    epicsMutexId lock;
    char *name;
    char *ip_addr;
    int slot;
    size_t plc_errors;
    size_t slow_scans;
    EIPConnection connection;
    DL_List scanlists;
    epicsThreadId scan_task_id;
} PLC;

typedef struct DrvEtherIP_Private {
    DL_List PLCs;
    epicsMutexId lock; /* NULL until drvEtherIP_init */
} DrvEtherIP_Private;

extern DrvEtherIP_Private drvEtherIP_private;
extern double drvEtherIP_default_rate;

void drvEtherIP_init(void);
eip_bool drvEtherIP_define_PLC(const char *PLC_name, const char *ip_addr, int slot);
PLC *drvEtherIP_find_PLC(const char *PLC_name);
TagInfo *drvEtherIP_add_tag(PLC *plc, double period, const char *string_tag, size_t elements);
void drvEtherIP_add_callback(PLC *plc, TagInfo *info, EIPCallback callback, void *arg);
void drvEtherIP_remove_callback(PLC *plc, TagInfo *info, EIPCallback callback, void *arg);

/* Disconnects every PLC and starts the scan threads that do not run yet; their number. */
int drvEtherIP_restart(void);

/* Shell commands and reports. */
void drvEtherIP_Register(void);
void drvEtherIP_help(void);
long drvEtherIP_report(int level);
void drvEtherIP_dump(void);
void drvEtherIP_reset_statistics(void);
int drvEtherIP_read_tag(const char *ip_addr, int slot, const char *tag_name, int elements,
                        int timeout);
void dump_ScanList(const ScanList *list, int level);
void dump_TagInfo(const TagInfo *info, int level);

#ifdef __cplusplus
}
#endif

#endif
