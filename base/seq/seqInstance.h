// The run time's own view of a running instance: its state sets, channels and event flags.
// Shared by the execution, channel and shell parts of the run time.
#ifndef INC_seqInstance_H
#define INC_seqInstance_H

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "epicsThread.h"
#include "seqCom.h"
#include "seqPvt.h"

namespace seqrt {

struct Instance;

enum class VarKind { I16, U16, I32, U32, I8, U8, F64, STR };

struct VarType {
    const char *name;
    VarKind kind;
    size_t size;     // bytes of one element in the variable block
    short dbrType;   // plain DBR type requested from the layer
};
// The type named by a seqChan's varType, or NULL.
const VarType *findVarType(const char *name);

// Per state set: the state of its get and put requests on one channel.
struct Request {
    bool getPending = false;
    bool getOk = true;
    bool putPending = false;
    bool putOk = true;
};

struct Channel final : PvUser {
    Instance *inst = nullptr;
    unsigned index = 0;
    const seqChan *def = nullptr;
    const VarType *type = nullptr;
    std::string name;            // after macro substitution; "" when unassigned
    std::unique_ptr<PvChannel> pv;
    bool connected = false;
    bool monitored = false;      // wanted
    bool monitorOn = false;      // asked of the layer
    bool gotMonitor = false;     // a monitor value arrived since the connection
    EV_ID efId = NOEVFLAG;
    unsigned long nativeCount = 0;
    int status = pvStatDISCONN;
    int severity = pvSevrINVALID;
    std::string message = "not connected";
    epicsTimeStamp stamp{};
    std::vector<Request> req;    // one per state set

    void *var() const;
    unsigned long requestCount() const;

    void pvConnection(bool up, unsigned long nativeCount) override;
    void pvGetDone(void *arg, const PvValue *value) override;
    void pvPutDone(void *arg, bool ok) override;
    void pvMonitor(const PvValue &value) override;
};

struct Instance {
    const seqProgram *prog = nullptr;
    std::string name;
    std::map<std::string, std::string> macros;
    char *pVar = nullptr;
    bool ownVar = false;
    unsigned priority = epicsThreadPriorityLow;
    unsigned stackSize = 0;
    int debug = 0;

    std::mutex lock;
    std::condition_variable cv;       // wakes state sets and waiting requests
    std::condition_variable idleCv;   // wakes observers of the state sets
    bool stopping = false;
    bool started = false;             // every state set runs
    bool finished = false;            // torn down
    epicsThreadId firstThread = nullptr;

    std::vector<std::unique_ptr<struct ::state_set_control>> sets;
    std::vector<std::unique_ptr<Channel>> chans;
    std::vector<char> flags;          // index 1 .. numEvFlags
    std::unique_ptr<PvLayer> layer;

    ~Instance() { if (ownVar) std::free(pVar); }
    // Under lock: wake every state set.
    void wakeAll();
    unsigned connectCount() const;
    unsigned assignCount() const;
};

double now();
// Creates the layer channel of a channel whose name is set (instance lock not held).
void connectChannel(Instance &in, Channel &c);
std::vector<std::shared_ptr<Instance>> listInstances();
std::shared_ptr<Instance> instanceByName(const char *name);

} // namespace seqrt

struct state_set_control {
    seqrt::Instance *inst = nullptr;
    unsigned index = 0;
    const seqSS *def = nullptr;
    std::string threadName;
    epicsThreadId tid = nullptr;
    int current = -1;
    int previous = -1;
    double timeEntered = 0;
    std::vector<double> delays;     // seconds; < 0 when not armed
    std::vector<EV_ID> tested;      // flags tested in the current evaluation
    bool wake = false;
    bool idle = false;
    bool done = false;
};

#endif
