// Module state of the per-pulse setpoint unit shared by its units.
#ifndef INC_qebPvt_H
#define INC_qebPvt_H

#include "drvQeb.h"
#include "epicsMessageQueue.h"

namespace qebPvt {

extern ELLLIST qebList_s;
extern epicsMutexId qebGlobalMutex;
extern epicsMessageQueueId qebQueue;

inline qeb_ts *qebFirst() { return reinterpret_cast<qeb_ts *>(ellFirst(&qebList_s)); }
inline qeb_ts *qebNext(qeb_ts *p) { return reinterpret_cast<qeb_ts *>(ellNext(&p->node)); }
inline mux_ts *muxFirst(qeb_ts *p) { return reinterpret_cast<mux_ts *>(ellFirst(&p->muxList)); }
inline mux_ts *muxNext(mux_ts *m) { return reinterpret_cast<mux_ts *>(ellNext(&m->node)); }

// The processing thread uhcbQeb.
void qebUhcbTask(void *);

} // namespace qebPvt

#endif
