/* Event subscriptions: the interface the Channel Access server builds its monitors on.
 * Each context has its own thread and queue; posting never blocks on a subscriber. */
#ifndef INC_dbEvent_H
#define INC_dbEvent_H

#include "db_field_log.h"

#ifndef DBE_VALUE
#define DBE_VALUE    (1 << 0)
#define DBE_ARCHIVE  (1 << 1)
#define DBE_LOG      DBE_ARCHIVE
#define DBE_ALARM    (1 << 2)
#define DBE_PROPERTY (1 << 3)
#endif

struct dbAddr;
struct dbCommon;

#ifdef __cplusplus
extern "C" {
#endif

typedef void EVENTFUNC(void *user_arg, struct dbAddr *paddr, int eventsRemaining,
                       struct db_field_log *pfl);
typedef void EXTRALABORFUNC(void *extralabor_arg);
typedef void *dbEventCtx;
typedef void *dbEventSubscription;

#define DB_EVENT_OK    0
#define DB_EVENT_ERROR (-1)

/* Posts to every enabled subscription of the field (pfield NULL: of any field) whose mask
 * meets select. Values are captured now. */
int db_post_events(void *precord, void *pfield, unsigned int select);

dbEventCtx db_init_events(void);
/* Starts the context's thread; init_func(init_func_arg) runs first in it. */
int db_start_events(dbEventCtx ctx, const char *taskname, void (*init_func)(void *),
                    void *init_func_arg, unsigned int osiPriority);
/* Stops the thread and frees the context with any subscriptions left in it. */
void db_close_events(dbEventCtx ctx);
/* In flow-control mode each subscription keeps only its latest queued value. */
void db_event_flow_ctrl_mode_on(dbEventCtx ctx);
void db_event_flow_ctrl_mode_off(dbEventCtx ctx);
/* Work the context's thread does on request (the CA server sends its replies there). */
int db_add_extra_labor_event(dbEventCtx ctx, EXTRALABORFUNC *func, void *arg);
int db_post_extra_labor(dbEventCtx ctx);
/* Waits until requested extra labor has run. */
void db_flush_extra_labor_event(dbEventCtx ctx);

/* A new subscription starts disabled: db_event_enable puts it on the record. */
dbEventSubscription db_add_event(dbEventCtx ctx, struct dbAddr *paddr, EVENTFUNC *user_sub,
                                 void *user_arg, unsigned int select);
/* When it returns the subscription's callback is not running and will not run again. */
void db_cancel_event(dbEventSubscription es);
/* Queues the current value to this subscription only. */
void db_post_single_event(dbEventSubscription es);
void db_event_enable(dbEventSubscription es);
void db_event_disable(dbEventSubscription es);

/* Report of a record's subscriptions. */
long dbel(const char *pname, unsigned int level);

#ifdef __cplusplus
}
#endif

#endif
