// State program sncQeb: turns the feedback administration switch into the multiplexer's
// feedback mode and, while feedback is on, publishes the fast link's slot values as a master
// value (slot 0) and offsets from it. Everything goes through Channel Access.
#include <cstddef>
#include <mutex>

#include "epicsExport.h"
#include "qebSeq.h"
#include "seqCom.h"

namespace {

// The variables that one instance's state sets share. Each channel below binds one of these
// fields.
struct sncQebVars {
    epicsInt32 index;
    epicsInt32 feedback_mode;
    double offset[4];
    double zupa[4];
    double master;
    epicsInt32 admin;
};

enum { CH_FBCK, CH_OFFSET0, CH_ZUPA0 = CH_OFFSET0 + 4, CH_MASTER = CH_ZUPA0 + 4, CH_ADMIN };
// GETZUPA_k sets flag k+1, so flags 1..4 belong to the slots and flag 5 to the admin switch. This
// is why the program asks for 5 flags.
constexpr EV_ID EF_ADMIN = 5;

#define V (reinterpret_cast<sncQebVars *>(p))

seqChan channels[] = {
    SEQ_CHAN(sncQebVars, "{MUX_NAME}:FBCK", feedback_mode, "int", NOEVFLAG, 1),
    SEQ_CHAN(sncQebVars, "{MUX_NAME}:OFFSET_0", offset[0], "double", NOEVFLAG, 0),
    SEQ_CHAN(sncQebVars, "{MUX_NAME}:OFFSET_1", offset[1], "double", NOEVFLAG, 0),
    SEQ_CHAN(sncQebVars, "{MUX_NAME}:OFFSET_2", offset[2], "double", NOEVFLAG, 0),
    SEQ_CHAN(sncQebVars, "{MUX_NAME}:OFFSET_3", offset[3], "double", NOEVFLAG, 0),
    SEQ_CHAN(sncQebVars, "{MUX_NAME}:GETZUPA_0", zupa[0], "double", 1, 1),
    SEQ_CHAN(sncQebVars, "{MUX_NAME}:GETZUPA_1", zupa[1], "double", 2, 1),
    SEQ_CHAN(sncQebVars, "{MUX_NAME}:GETZUPA_2", zupa[2], "double", 3, 1),
    SEQ_CHAN(sncQebVars, "{MUX_NAME}:GETZUPA_3", zupa[3], "double", 4, 1),
    SEQ_CHAN(sncQebVars, "{MUX_NAME}", master, "double", NOEVFLAG, 0),
    SEQ_CHAN(sncQebVars, "{ADMIN_NAME}", admin, "int", EF_ADMIN, 1),
};

enum { ST_init, ST_check_mode, ST_wait_admin };

// An admin value of 2 is written back as 0 before the mode check, which then turns feedback off.
const seqWhen initRows[] = {
    {[](SS_ID, USER_VAR *p) { return seqBool(V->admin == 2); },
     [](SS_ID ss, USER_VAR *p) {
         V->admin = 0;
         seq_pvPut(ss, CH_ADMIN, DEFAULT);
     },
     ST_check_mode},
    {nullptr, nullptr, ST_check_mode},
};

const seqWhen checkModeRows[] = {
    {nullptr,
     [](SS_ID ss, USER_VAR *p) {
         // Values outside 0..2 leave the feedback mode as it was. A value of 1 switches feedback
         // on; 0 and 2 switch it off.
         if (V->admin < 0 || V->admin > 2)
             return;
         V->feedback_mode = V->admin == 1 ? 1 : 0;
         seq_pvPut(ss, CH_FBCK, DEFAULT);
     },
     ST_wait_admin},
};

// Each admin change sets EF_ADMIN, which sends the state set back to check_mode.
const seqWhen waitAdminRows[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, EF_ADMIN); }, nullptr, ST_check_mode},
};

// Slot k's value as an offset from slot 0's, and slot 0's as the master value.
template <int K> void publish(SS_ID ss, USER_VAR *p)
{
    // Example: zupa[0] of 5.0 and zupa[2] of 5.3 publish a master of 5.0 and an offset[2] of about
    // 0.3. For slot 0 the offset is always 0.
    V->master = V->zupa[0];
    V->offset[K] = V->zupa[K] - V->master;
    seq_pvPut(ss, CH_OFFSET0 + K, DEFAULT);
    seq_pvPut(ss, CH_MASTER, DEFAULT);
}

template <int K> seqBool slotChanged(SS_ID ss, USER_VAR *p)
{
    // The flag is tested only while feedback is on. A slot change made with feedback off therefore
    // stays flagged and is published once feedback turns on.
    return seqBool(V->feedback_mode && seq_efTestAndClear(ss, K + 1));
}

const seqWhen bwPropRows[] = {
    {slotChanged<0>, publish<0>, 0},
    {slotChanged<1>, publish<1>, 0},
    {slotChanged<2>, publish<2>, 0},
    {slotChanged<3>, publish<3>, 0},
};

seqState adminStates[] = {
    {.stateName = "init", .pWhen = initRows, .numWhen = 2},
    {.stateName = "check_mode", .pWhen = checkModeRows, .numWhen = 1},
    {.stateName = "wait_admin", .pWhen = waitAdminRows, .numWhen = 1},
};
seqState bwPropStates[] = {
    {.stateName = "calc_bwProp", .pWhen = bwPropRows, .numWhen = 4},
};
// Two state sets run over the same variables: iocAdmin sets feedback_mode, and bwProp reads it.
seqSS stateSets[] = {
    {"iocAdmin", adminStates, 3, 0},
    {"bwProp", bwPropStates, 1, 0},
};

sncQebVars initialVars{};

seqProgram sncQebProgram = qebSeq::program("sncQeb", channels, stateSets, 5, initialVars);

} // namespace

extern "C" {

seqProgram *sncQebGetProgram(void) { return &sncQebProgram; }

void sncQebRegistrar(void)
{
    qebSeq::registerProgram(sncQebProgram);
}
epicsExportRegistrar(sncQebRegistrar);
}
