// What the client's API unit and its network thread share.
#ifndef INC_caContextPvt_H
#define INC_caContextPvt_H

#include "caClientPvt.h"

namespace cac {

// Being thread_local, each thread has its own copy of this flag, so a value set in one thread is
// never seen by another.
extern thread_local bool tlsInCallback;

void wake(ca_client_context *ctx);
void emitRaw(Circuit *c, const void *data, std::size_t len);
bool flushCircuit(Circuit *c);
void flushAll(ca_client_context *ctx);
void collect(ca_client_context *ctx, Delivery d);
void reportException(ca_client_context *ctx, const std::shared_ptr<oldChannelNotify> &chan,
                     long type, long count, long stat, long op, const std::string &text,
                     const char *file, unsigned line);
void startSearch(ca_client_context *ctx, oldChannelNotify *chan, double delay);
void sendCreateChan(Circuit *c, oldChannelNotify *chan);
void sendEventAdd(ca_client_context *ctx, oldSubscription *sub);
void disconnectChannel(ca_client_context *ctx, oldChannelNotify *chan, double searchDelay);
// The batch is passed by non-const reference, so this call may change or empty the caller's
// vector.
void runDeliveries(ca_client_context *ctx, std::vector<Delivery> &batch);
void workerMain(ca_client_context *ctx);

} // namespace cac

#endif
