/*
 * Channel Access client interface (protocol 4.13).
 *
 * A context belongs to the thread that creates it (others may attach to it). With preemptive
 * callbacks enabled, connection, get, put, monitor and exception callbacks run in the
 * context's own network thread as soon as their message arrives; otherwise they are held
 * until the owning thread calls ca_pend_event, ca_poll or ca_pend_io.
 *
 * Requests are buffered: ca_flush_io (or any ca_pend_* / ca_poll) sends them. Requests made
 * inside a callback go out when the callback returns.
 *
 * Search destinations come from EPICS_CA_ADDR_LIST (and, with EPICS_CA_AUTO_ADDR_LIST=YES,
 * every interface's broadcast address), on EPICS_CA_SERVER_PORT. Beacons arrive through the
 * repeater on EPICS_CA_REPEATER_PORT; a process that finds that port free serves as the
 * repeater itself.
 *
 * A translation unit that also includes the database headers defines db_accessHFORdb_accessC
 * first (see db_access.h).
 */
#ifndef INC_cadef_H
#define INC_cadef_H

#include <stddef.h>

#include "caerr.h"
#include "caeventmask.h"
#include "db_access.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct oldChannelNotify *chid;
typedef chid chanId;
typedef long chtype;
typedef struct oldSubscription *evid;
typedef double ca_real;
typedef unsigned capri;
typedef unsigned CA_SYNC_GID;
struct ca_client_context;

/* Native type of a channel that is not connected. */
#define TYPENOTCONN (-1)

#define CA_PRIORITY_MAX      99
#define CA_PRIORITY_MIN      0
#define CA_PRIORITY_DEFAULT  CA_PRIORITY_MIN
#define CA_PRIORITY_DB_LINKS 80
#define CA_PRIORITY_ARCHIVE  20
#define CA_PRIORITY_OPI      0

/* Operations named in callbacks. */
#define CA_OP_GET             0
#define CA_OP_PUT             1
#define CA_OP_CREATE_CHANNEL  2
#define CA_OP_ADD_EVENT       3
#define CA_OP_CLEAR_EVENT     4
#define CA_OP_OTHER           5
#define CA_OP_CONN_UP         6
#define CA_OP_CONN_DOWN       7
#define CA_OP_SEARCH          2

enum channel_state { cs_never_conn, cs_prev_conn, cs_conn, cs_closed };

enum ca_preemptive_callback_select {
    ca_disable_preemptive_callback,
    ca_enable_preemptive_callback
};

typedef struct ca_access_rights {
    unsigned read_access : 1;
    unsigned write_access : 1;
} caar;

struct access_rights_handler_args {
    chanId chid;
    caar ar;
};
typedef void caArh(struct access_rights_handler_args args);

struct connection_handler_args {
    struct oldChannelNotify *chid;
    long op;                    /* CA_OP_CONN_UP or CA_OP_CONN_DOWN */
};
typedef void caCh(struct connection_handler_args args);

typedef struct event_handler_args {
    void *usr;                  /* user argument given with the request */
    chanId chid;
    long type;                  /* DBR type of the data */
    long count;                 /* elements in the data */
    const void *dbr;            /* the data; NULL when status is not ECA_NORMAL */
    int status;                 /* ECA_* */
} evargs;
typedef void caEventCallBackFunc(struct event_handler_args);

typedef struct exception_handler_args {
    void *usr;                  /* argument given when the handler was installed */
    chanId chid;                /* may be NULL */
    long type;
    long count;
    void *addr;
    long stat;                  /* ECA_* */
    long op;                    /* CA_OP_* */
    const char *ctx;            /* what happened, in words */
    const char *pFile;          /* may be NULL */
    unsigned lineNo;
} exception_handler_args;
typedef void caExceptionHandler(struct exception_handler_args);

/* ---- contexts ---- */
int ca_context_create(enum ca_preemptive_callback_select select);
void ca_context_destroy(void);
struct ca_client_context *ca_current_context(void);
int ca_attach_context(struct ca_client_context *context);
void ca_detach_context(void);
int ca_preemtive_callback_is_enabled(void);
void ca_context_status(struct ca_client_context *context, unsigned level);
int ca_client_status(unsigned level);
/* The older names: a non-preemptive context for this thread, and its destruction. */
int ca_task_initialize(void);
int ca_task_exit(void);

/* ---- channels ---- */
int ca_create_channel(const char *pChanName, caCh *pConnStateCallback, void *pUserPrivate,
                      capri priority, chid *pChanID);
int ca_search_and_connect(const char *pChanName, chid *pChanID, caCh *pConnStateCallback,
                          void *pUserPrivate);
int ca_clear_channel(chid chanId);
int ca_change_connection_event(chid chanId, caCh *pfunc);
int ca_replace_access_rights_event(chid chan, caArh *pfunc);

short ca_field_type(chid chan);
unsigned long ca_element_count(chid chan);
const char *ca_name(chid chan);
enum channel_state ca_state(chid chan);
const char *ca_host_name(chid chan);
unsigned ca_get_host_name(chid pChan, char *pBuf, unsigned bufLength);
void *ca_puser(chid chan);
void ca_set_puser(chid chan, void *puser);
unsigned ca_read_access(chid chan);
unsigned ca_write_access(chid chan);
int ca_v42_ok(chid chan);
unsigned ca_get_ioc_connection_count(void);
const char *ca_version(void);

/* ---- data ---- */
int ca_array_get(chtype type, unsigned long count, chid chanId, void *pValue);
int ca_array_get_callback(chtype type, unsigned long count, chid chanId,
                          caEventCallBackFunc *pFunc, void *pArg);
int ca_array_put(chtype type, unsigned long count, chid chanId, const void *pValue);
int ca_array_put_callback(chtype type, unsigned long count, chid chanId, const void *pValue,
                          caEventCallBackFunc *pFunc, void *pArg);

int ca_create_subscription(chtype type, unsigned long count, chid chanId, long mask,
                           caEventCallBackFunc *pFunc, void *pArg, evid *pEventID);
int ca_add_masked_array_event(chtype type, unsigned long count, chid chanId,
                              caEventCallBackFunc *pFunc, void *pArg, ca_real p_delta,
                              ca_real n_delta, ca_real timeout, evid *pEventID, long mask);
int ca_clear_subscription(evid eventID);
chid ca_evid_to_chid(evid id);

/* ---- waiting ---- */
int ca_pend_io(ca_real timeOut);
int ca_pend_event(ca_real timeOut);
int ca_pend(ca_real timeOut, int early);
int ca_poll(void);
int ca_flush_io(void);
int ca_test_io(void);

/* ---- errors ---- */
int ca_add_exception_event(caExceptionHandler *pfunc, void *pArg);
void ca_signal(long ca_status, const char *message);
void ca_signal_with_file_and_lineno(long ca_status, const char *message, const char *pfilenm,
                                    int lineno);

/* ---- synchronous groups ---- */
int ca_sg_create(CA_SYNC_GID *pgid);
int ca_sg_delete(const CA_SYNC_GID gid);
int ca_sg_block(const CA_SYNC_GID gid, ca_real timeout);
int ca_sg_test(const CA_SYNC_GID gid);
int ca_sg_reset(const CA_SYNC_GID gid);
int ca_sg_array_get(const CA_SYNC_GID gid, chtype type, unsigned long count, chid chan,
                    void *pValue);
int ca_sg_array_put(const CA_SYNC_GID gid, chtype type, unsigned long count, chid chan,
                    const void *pValue);

/* ---- the classic shorthands ---- */
#define ca_get(type, chan, pValue) ca_array_get(type, 1u, chan, pValue)
#define ca_put(type, chan, pValue) ca_array_put(type, 1u, chan, pValue)
#define ca_bget(chan, pValue) ca_array_get(DBR_STRING, 1u, chan, (void *)(pValue))
#define ca_rget(chan, pValue) ca_array_get(DBR_FLOAT, 1u, chan, (void *)(pValue))
#define ca_bput(chan, pValue) ca_array_put(DBR_STRING, 1u, chan, (const void *)(pValue))
#define ca_rput(chan, pValue) ca_array_put(DBR_FLOAT, 1u, chan, (const void *)(pValue))
#define ca_get_callback(type, chan, pFunc, pArg) \
    ca_array_get_callback(type, 1u, chan, pFunc, pArg)
#define ca_put_callback(type, chan, pValue, pFunc, pArg) \
    ca_array_put_callback(type, 1u, chan, pValue, pFunc, pArg)
#define ca_search(pChanName, pChanID) ca_search_and_connect(pChanName, pChanID, 0, 0)
#define ca_add_event(type, chan, pFunc, pArg, pEventID) \
    ca_add_masked_array_event(type, 1u, chan, pFunc, pArg, 0.0, 0.0, 0.0, pEventID, \
                              DBE_VALUE | DBE_ALARM)
#define ca_add_delta_event(type, chan, pFunc, pArg, delta, pEventID) \
    ca_add_masked_array_event(type, 1u, chan, pFunc, pArg, delta, delta, 0.0, pEventID, \
                              DBE_VALUE | DBE_ALARM)
#define ca_add_array_event(type, count, chan, pFunc, pArg, p_delta, n_delta, timeout, pEventID) \
    ca_add_masked_array_event(type, count, chan, pFunc, pArg, p_delta, n_delta, timeout, \
                              pEventID, DBE_VALUE | DBE_ALARM)
#define ca_clear_event(evid) ca_clear_subscription(evid)

#define SEVCHK(CA_ERROR_CODE, MESSAGE_STRING)                                              \
    do {                                                                                   \
        int ca_unique_status_name = (CA_ERROR_CODE);                                       \
        if (!(ca_unique_status_name & CA_M_SUCCESS))                                       \
            ca_signal_with_file_and_lineno(ca_unique_status_name, (MESSAGE_STRING),        \
                                           __FILE__, __LINE__);                            \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif /* INC_cadef_H */
